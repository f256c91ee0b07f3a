#include "cli/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

namespace vbcli {

// ---- DebugPort ------------------------------------------------------------------------

DebugPort::DebugPort(Session& s) : s_(s) {
  rebuild(s.board());
  s.add_observer(this);
}

DebugPort::~DebugPort() { s_.remove_observer(this); }

void DebugPort::rebuild(vb::Board& b) {
  debug_.reset();
  debug_ = std::make_unique<vb::Debug>(b.machine());
  // Booted from 0, the image runs from boot memory until it has copied itself to its link
  // address: a breakpoint at a link address stops at the boot-memory copy of it too.
  if (b.boot_mode() == vb::BootMode::Rom)
    debug_->set_alias(0, s_.image().link_base, static_cast<uint32_t>(s_.image().raw.size()));
  if (tracer_) debug_->set_tracer(tracer_);
}

void DebugPort::set_tracer(std::function<void(uint32_t)> tracer) {
  tracer_ = std::move(tracer);
  debug_->set_tracer(tracer_);
}

void DebugPort::on_reset(Session& s) {
  rebuild(s.board());
  if (on_rebuilt) on_rebuilt(*debug_);
}

// ---- GdbServer ------------------------------------------------------------------------

GdbServer::GdbServer(Session& s, DebugPort& port, const ListenAddress& address, bool hold)
    : s_(s), dp_(port), host_(address.host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(address.port);
  int e = getaddrinfo(address.host.c_str(), service.c_str(), &hints, &res);
  if (e != 0) throw UsageError("--gdb: cannot listen on \"" + address.host.substr(0, 40) + "\": " + gai_strerror(e));
  std::string err = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 1) == 0) {
      listen_fd_ = fd;
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      break;
    }
    err = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(res);
  if (listen_fd_ < 0)
    throw UsageError("--gdb: cannot listen on " + address.host.substr(0, 40) + ":" + service + ": " + err);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(listen_fd_);
    throw UsageError(std::string("--gdb: ") + std::strerror(errno));
  }
  stub_ = std::make_unique<vbgdb::Stub>(s.board(), dp_.debug());
  stub_->power_on_reset = [this] { s_.reset(); };
  dp_.on_rebuilt = [this](vb::Debug& d) { stub_->rebind(s_.board(), d); };
  s.add_observer(this);
  if (hold) s.pause();
}

GdbServer::~GdbServer() {
  quit_ = true;
  if (wake_[1] >= 0) {
    char c = 'q';
    (void)!write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  s_.remove_observer(this);
  dp_.on_rebuilt = nullptr;
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void GdbServer::start() { thread_ = std::thread([this] { serve(); }); }

// Work on the run thread, waited for; false when the server is told to quit first. A run
// that has ended does no more posted work, so waiting for it could last for ever: the quit
// that follows the end of the run releases the wait, and the task, never run, is dropped.
bool GdbServer::on_board(const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  s_.post([&fn, done] {
    fn();
    done->set_value();
  });
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (quit_) return false;
  return true;
}

// ---- run thread: stops to report --------------------------------------------------------

void GdbServer::halt_reply(vbgdb::Stub::Halt halt) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !connected_) return;
    running_ = false;
    pending_ = stub_->stop_reply(halt);
  }
  char c = 's';
  (void)!write(wake_[1], &c, 1);
}

void GdbServer::on_stop(Session&, const vb::RunResult& r) {
  if (r.reason == vb::StopReason::Fault) faulted_ = true;
  halt_reply(r.reason == vb::StopReason::Fault ? vbgdb::Stub::Halt::Fault : vbgdb::Stub::Halt::Debug);
}

void GdbServer::on_pause(Session&, bool paused) {
  if (paused) halt_reply(vbgdb::Stub::Halt::Interrupt);
}

void GdbServer::on_end(Session&, const Outcome&) { halt_reply(vbgdb::Stub::Halt::Exited); }

void GdbServer::on_reset(Session&) {}

// ---- server thread ----------------------------------------------------------------------

bool GdbServer::send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void GdbServer::serve() {
  while (!quit_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve_client(fd);
    close(fd);
  }
}

void GdbServer::serve_client(int fd) {
  if (s_.ended()) return;
  // A debugger meets a halted board: halt it if it runs (the pause is done by the time the
  // second call runs, since posted work is done in order).
  bool up = on_board([this] {
    // While a debugger is attached a fault or a stop halts the board for it to look at.
    s_.set_keep_going_on_stop(true);
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    running_ = false;
    faulted_ = false;
    pending_.clear();
  });
  up = up && on_board([this] { s_.pause(); }) && on_board([] {});
  if (!up) return;

  vbgdb::PacketReader reader;
  std::vector<vbgdb::PacketReader::Item> items;
  std::string last_reply;  // framed, for a '-'
  bool open = true;
  bool running = false;
  while (open && !quit_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply.swap(pending_);
      }
      if (!reply.empty() && running) {
        running = false;
        last_reply = vbgdb::frame(reply);
        if (!send_all(fd, last_reply)) break;
        if (reply[0] == 'W') break;  // the run is over
      }
      if (quit_) break;
    }
    if (!fds[0].revents) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the debugger went away
    items.clear();
    reader.feed(buf, static_cast<size_t>(n), items);
    for (auto& it : items) {
      using K = vbgdb::PacketReader::Kind;
      if (it.kind == K::Ack) continue;
      if (it.kind == K::Nak) {
        if (!last_reply.empty() && !send_all(fd, last_reply)) open = false;
        continue;
      }
      if (it.kind == K::Interrupt) {
        if (running) s_.pause();  // the stop reply follows from on_pause
        continue;
      }
      if (it.kind == K::BadChecksum || it.kind == K::Overlong) {
        if (!send_all(fd, "-")) open = false;
        continue;
      }
      if (!send_all(fd, "+")) {
        open = false;
        break;
      }
      if (running) continue;  // all-stop: nothing but Ctrl-C is expected while running
      if (s_.ended()) {
        // The run is over: only the exit can be reported.
        last_reply = vbgdb::frame("W00");
        send_all(fd, last_reply);
        open = false;
        break;
      }
      std::string reply;
      vbgdb::Stub::Action action = vbgdb::Stub::Action::Kill;
      bool done = on_board([&] {
        vbgdb::Stub::Action a = stub_->handle(it.data, reply);
        if (a == vbgdb::Stub::Action::Continue || a == vbgdb::Stub::Action::Step) {
          std::lock_guard<std::mutex> lock(mutex_);
          running_ = true;
        }
        if (a == vbgdb::Stub::Action::Continue || a == vbgdb::Stub::Action::Step || a == vbgdb::Stub::Action::Detach)
          s_.resume();
        if (a == vbgdb::Stub::Action::Kill) s_.end(1, "killed by the debugger");
        action = a;
      });
      if (!done) {
        open = false;
        break;
      }
      if (action == vbgdb::Stub::Action::Continue || action == vbgdb::Stub::Action::Step) {
        running = true;
        continue;
      }
      if (action == vbgdb::Stub::Action::Kill) {
        if (!reply.empty()) send_all(fd, vbgdb::frame(reply));
        open = false;
        break;
      }
      last_reply = vbgdb::frame(reply);
      if (!send_all(fd, last_reply)) open = false;
      if (action == vbgdb::Stub::Action::Detach) open = false;
    }
  }
  // Gone: the board runs on without the debugger.
  if (!s_.ended()) {
    on_board([this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
        running_ = false;
      }
      dp_.debug().clear();
      s_.set_keep_going_on_stop(false);
      // A board that faulted cannot run on: the run ends as it would have without us.
      if (faulted_) {
        s_.end(1, "CPU fault");
      } else {
        s_.resume();
      }
    });
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
  }
}

}  // namespace vbcli
