// Interactive runs: the board paced to real time in this terminal. Console output scrolls
// in the upper part of the screen; a panel at the bottom shows what the board shows (dot
// matrix, seven-segment digits, LEDs, relay, speaker, keys) as it changes.
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cli/keymap.h"
#include "cli/run.h"

namespace vbcli {

namespace {

constexpr Picos kSlice = vb::ms_to_ps(10);      // virtual time run between terminal checks
constexpr Picos kPressTime = vb::ms_to_ps(150); // long enough for the firmware's 20 ms debounce
constexpr Picos kSeenWindow = vb::ms_to_ps(30); // what the eye integrates
constexpr int kPanelRows = 10;

termios g_saved;
bool g_raw = false;
bool g_panel = false;

void out(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void restore_terminal() {
  if (g_panel) {
    out("\0337\033[r\0338\r\n");  // give the whole screen back
    g_panel = false;
  }
  if (g_raw) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_raw = false;
  }
}

void on_fatal_signal(int sig) {
  restore_terminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool enter_raw() {
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
  termios raw = g_saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  g_raw = true;
  std::atexit(restore_terminal);
  std::signal(SIGSEGV, on_fatal_signal);
  std::signal(SIGABRT, on_fatal_signal);
  std::signal(SIGQUIT, on_fatal_signal);
  return true;
}

struct Size {
  int rows = 24, cols = 80;
};
Size terminal_size() {
  winsize w{};
  Size s;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row > 0) {
    s.rows = w.ws_row;
    s.cols = w.ws_col;
  }
  return s;
}

class Panel {
 public:
  explicit Panel(Size size) : size_(size) {
    big_ = size.rows >= kPanelRows + 6 && size.cols >= 60;
    height_ = big_ ? kPanelRows : 1;
    // Make room at the bottom, then keep the console in the region above.
    std::string s(height_, '\n');
    s += "\033[" + std::to_string(height_) + "A";
    s += "\0337\033[1;" + std::to_string(size.rows - height_) + "r\0338";
    out(s);
    g_panel = true;
  }

  void draw(const std::array<std::string, kPanelRows>& lines) {
    std::string s = "\0337";
    for (int i = 0; i < height_; ++i) {
      const std::string& l = big_ ? lines[i] : lines[kPanelRows - 1];
      if (!force_ && l == shown_[i]) continue;
      shown_[i] = l;
      s += "\033[" + std::to_string(size_.rows - height_ + 1 + i) + ";1H\033[2K";
      s += l.substr(0, static_cast<size_t>(size_.cols - 1));
    }
    s += "\0338";
    force_ = false;
    out(s);
  }
  bool big() const { return big_; }

 private:
  Size size_;
  bool big_;
  int height_;
  bool force_ = true;
  std::array<std::string, kPanelRows> shown_;
};

std::string pad(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

}  // namespace

int run_interactive(Session& s) {
  vb::Board& b = s.board();
  const Options& o = s.options();
  if (!enter_raw()) {
    std::fprintf(stderr, "vboard: cannot put the terminal into raw mode (use --batch)\n");
    return 2;
  }
  out("vboard: " + o.image + " (" + (o.boot == vb::BootMode::Rom ? "rom" : "ram") +
      " boot). Board keys: ` then 1234/qwer/asdf/zxcv/hjkl; Ctrl-K key mode; Ctrl-] quits.\r\n");
  Panel panel(terminal_size());

  std::string pending_console;
  s.echo = [&](uint8_t c) { pending_console += static_cast<char>(c); };
  std::string last_key = "-";
  std::string last_note;
  s.observe = [&](const vb::Event& e) {
    if (e.source == vb::Source::Key)
      last_key = std::to_string(e.value) + " " + std::string(vb::text(e.kind)) + " at " + format_time(e.time);
  };

  bool prefix = false, key_mode = false;
  std::array<bool, 21> held{};
  auto press_key = [&](vb::Keypad& pad, const KeyChar& k) {
    Picos now = b.sim().time();
    if (k.hold) {
      held[k.key] = !held[k.key];
      held[k.key] ? pad.press(k.key, now) : pad.release(k.key, now);
    } else {
      pad.tap(k.key, now, kPressTime);
    }
  };

  auto t0 = std::chrono::steady_clock::now();
  const Picos v0 = b.sim().time();
  int status = 0;
  std::string why = "ended by the user";
  bool quit = false;
  while (!quit) {
    // Keyboard.
    char buf[64];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) {
      std::string to_console;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == kQuit || c == kInterrupt) {
          quit = true;
          break;
        }
        if (c == kKeyModeToggle) {
          key_mode = !key_mode;
          prefix = false;
          continue;
        }
        if (prefix) {
          prefix = false;
          if (c == kKeyPrefix) {
            to_console += c;
            continue;
          }
          KeyChar k = key_of_char(c);
          if (k.key) press_key(b.keypad(), k);
          else last_note = std::string("no board key on '") + c + "'";
          continue;
        }
        if (c == kKeyPrefix) {
          prefix = true;
          continue;
        }
        if (key_mode) {
          KeyChar k = key_of_char(c);
          if (k.key) {
            press_key(b.keypad(), k);
            continue;
          }
        }
        to_console += c;
      }
      if (!to_console.empty()) b.type(to_console);
      if (quit) break;
    }
    if (quit) break;
    if (g_signal) {
      why = "ended by signal " + std::to_string(g_signal);
      break;
    }
    Picos now = b.sim().time();
    if (o.deadline && now >= *o.deadline) {
      why = "deadline reached";
      break;
    }
    Picos until = now + kSlice;
    if (o.deadline) until = std::min(until, *o.deadline);
    vb::RunResult r = b.run_until(until);
    if (!pending_console.empty()) {
      out(pending_console);
      pending_console.clear();
    }
    if (r.reason == vb::StopReason::Fault) {
      restore_terminal();
      std::fprintf(stderr, "%s\n", s.fault_report(r).c_str());
      return 1;
    }

    // Panel.
    vb::Display::Duty d = b.display().recent(kSeenWindow);
    std::array<std::string, kPanelRows> L;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double virt = static_cast<double>(b.sim().time() - v0) / 1e12;
    char head[160];
    std::snprintf(head, sizeof head, "-- vboard  %s  x%.2f%s%s ", format_time(b.sim().time()).c_str(),
                  wall > 0 ? virt / wall : 1.0, key_mode ? "  [KEY MODE]" : "", prefix ? "  [key?]" : "");
    L[0] = pad(head, 60);
    auto mx = d.matrix_rows();
    auto art = vb::SevenSeg::art(d.digits());
    std::string spk = b.speaker().level() ? "SOUNDING" : "quiet";
    auto clicks = b.speaker().click_lengths();
    std::string last_click = clicks.empty() ? "" : ", last " + format_duration(clicks.back());
    std::array<std::string, 8> right = {
        art[0],
        art[1],
        art[2],
        "digits: [" + d.digits_text() + "]",
        "LEDs: " + b.leds().text() + "   relay: " + (b.relay().on() ? "ON" : "off"),
        "speaker: " + spk + ", " + std::to_string(b.speaker().clicks()) + " click(s)" + last_click,
        "last key: " + last_key,
        last_note,
    };
    for (int i = 0; i < 8; ++i) L[1 + i] = " " + mx[i] + "    " + right[i];
    std::string held_list;
    for (int k = 1; k <= 20; ++k)
      if (held[k]) held_list += " " + std::to_string(k);
    // The last line is the whole panel on a small terminal, the key summary on a big one.
    std::string compact = panel.big() ? std::string("held:") + (held_list.empty() ? " none" : held_list) +
                                            "   keys: ` + 1234/qwer/asdf/zxcv/hjkl, Ctrl-K key mode, Ctrl-] quit"
                                      : format_time(b.sim().time()) + " 7seg[" + rtrim(d.digits_text()) +
                                            "] LEDs " + b.leds().text() + " relay " +
                                            (b.relay().on() ? "ON" : "off") + " spk " + spk + " clicks " +
                                            std::to_string(b.speaker().clicks()) + " key " + last_key;
    L[9] = compact;
    panel.draw(L);

    // Pace: sleep until the wall clock catches up with virtual time, waking for typing.
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double ahead = virt - wall;
    if (ahead > 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(STDIN_FILENO, &fds);
      timeval tv{0, static_cast<suseconds_t>(std::min(ahead, 0.1) * 1e6)};
      select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &tv);
    }
  }
  restore_terminal();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fputs(s.summary(why, wall).c_str(), stderr);
  return status;
}

}  // namespace vbcli
