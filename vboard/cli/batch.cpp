#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "cli/run.h"

namespace vbcli {

volatile int g_signal = 0;

namespace {
void on_signal(int sig) { g_signal = sig; }

// Virtual time run between two progress updates or signal checks.
constexpr Picos kSlice = vb::ms_to_ps(50);
constexpr Picos kDefaultDeadline = 10 * vb::kPicosPerSecond;
constexpr Picos kSeenWindow = vb::ms_to_ps(100);

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

int run_batch(Session& s) {
  vb::Board& b = s.board();
  const Options& o = s.options();
  Picos deadline = o.deadline ? *o.deadline : std::max(kDefaultDeadline, s.last_scheduled() + vb::kPicosPerSecond);
  const bool progress = !o.quiet && isatty(STDERR_FILENO);
  auto t0 = std::chrono::steady_clock::now();
  size_t console_pos = 0;  // where the next expected console text is looked for
  size_t next = 0;         // next step to check
  const auto& steps = s.steps();
  std::string why = "deadline reached";
  int status = 0;

  auto check = [&](const Step& st) -> bool {
    std::string got;
    switch (st.kind) {
      case Step::Kind::ExpectConsole: {
        std::string text = plain_console(b.console());
        size_t at = text.find(st.text, console_pos);
        if (at != std::string::npos) {
          console_pos = at + st.text.size();
          return true;
        }
        std::string tail = text.substr(text.size() > 60 ? text.size() - 60 : 0);
        std::string shown;
        for (char c : tail) shown += c == '\n' ? std::string("\\n") : c == '\x1b' ? std::string("\\e") : std::string(1, c);
        std::fprintf(stderr, "vboard: %s: expected console text \"%s\" by %s; the console ends with \"%s\"\n",
                     st.where.c_str(), st.text.c_str(), format_time(st.at).c_str(), shown.c_str());
        return false;
      }
      case Step::Kind::ExpectDisplay:
        got = rtrim(b.display().recent(kSeenWindow).digits_text());
        if (got == rtrim(st.text)) return true;
        std::fprintf(stderr, "vboard: %s: expected the seven-segment display to show \"%s\" at %s; it shows \"%s\"\n",
                     st.where.c_str(), st.text.c_str(), format_time(st.at).c_str(), got.c_str());
        return false;
      case Step::Kind::ExpectLeds:
        got = b.leds().text();
        if (got == st.text) return true;
        std::fprintf(stderr, "vboard: %s: expected LEDs \"%s\" at %s; they are \"%s\"\n", st.where.c_str(),
                     st.text.c_str(), format_time(st.at).c_str(), got.c_str());
        return false;
      case Step::Kind::ExpectClicks:
        if (static_cast<long>(b.speaker().clicks()) == st.number) return true;
        std::fprintf(stderr, "vboard: %s: expected %ld speaker click(s) by %s; there were %zu\n", st.where.c_str(),
                     st.number, format_time(st.at).c_str(), b.speaker().clicks());
        return false;
      default: return true;
    }
  };

  for (;;) {
    // Steps that are due now.
    bool stop = false;
    while (next < steps.size() && steps[next].at <= b.sim().time()) {
      const Step& st = steps[next++];
      if (st.kind == Step::Kind::Stop) {
        stop = true;
        why = "stopped by " + st.where;
        break;
      }
      if (!check(st)) {
        why = "expect failed";
        status = 1;
        stop = true;
        break;
      }
    }
    if (stop) break;
    Picos now = b.sim().time();
    if (now >= deadline) break;
    if (g_signal) {
      why = std::string("interrupted by signal ") + std::to_string(g_signal);
      status = 1;
      break;
    }
    Picos until = std::min(deadline, now + kSlice);
    // Land exactly on the next step's time.
    for (size_t i = next; i < steps.size(); ++i)
      if (steps[i].kind != Step::Kind::Key && steps[i].kind != Step::Kind::Press &&
          steps[i].kind != Step::Kind::Release && steps[i].kind != Step::Kind::Type) {
        until = std::min(until, std::max(steps[i].at, now));
        break;
      }
    vb::RunResult r = b.run_until(until);
    if (r.reason == vb::StopReason::Fault) {
      if (progress) std::fputs("\r\033[K", stderr);
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", s.fault_report(r).c_str());
      why = "CPU fault";
      status = 1;
      break;
    }
    if (r.reason == vb::StopReason::Stopped) {
      why = "stopped";
      status = 1;
      break;
    }
    if (progress) {
      std::fprintf(stderr, "\r\033[K[vboard] %s / %s", format_time(b.sim().time()).c_str(),
                   format_time(deadline).c_str());
      std::fflush(stderr);
    }
  }
  if (progress) std::fputs("\r\033[K", stderr);
  if (status == 0 && why == "deadline reached") {
    for (size_t i = next; i < steps.size(); ++i) {
      if (steps[i].kind < Step::Kind::ExpectConsole || steps[i].kind == Step::Kind::Stop) continue;
      std::fprintf(stderr, "vboard: %s: not reached before the deadline (%s)\n", steps[i].where.c_str(),
                   format_time(deadline).c_str());
      status = 1;
      why = "expect not reached";
      break;
    }
  }
  std::fflush(stdout);
  if (!o.quiet) {
    // Keep the console text and the summary apart when both go to the terminal.
    if (o.transcript.empty() && !b.console().empty() && b.console().back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
    std::fputs(s.summary(why, seconds_since(t0)).c_str(), stderr);
  }
  return status;
}

}  // namespace vbcli
