// Batch runs: as fast as possible up to the deadline, for CI.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cli/run.h"
#include "cli/script.h"

namespace vbcli {

namespace {

constexpr Picos kDefaultDeadline = 10 * vb::kPicosPerSecond;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Virtual time against the deadline on stderr, at most ten times a second.
class Progress : public Observer {
 public:
  explicit Progress(Picos deadline) : deadline_(deadline) {}
  ~Progress() override { clear(); }
  void on_slice(Session& s) override {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r\033[K[vboard] %s / %s", format_time(s.board().sim().time()).c_str(),
                 format_time(deadline_).c_str());
    std::fflush(stderr);
  }
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  Picos deadline_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

Picos batch_deadline(const Session& s) {
  const Options& o = s.options();
  return o.deadline ? *o.deadline : std::max(kDefaultDeadline, s.last_scheduled() + vb::kPicosPerSecond);
}

int run_batch(Session& s) {
  const Options& o = s.options();
  const Picos deadline = batch_deadline(s);
  auto t0 = std::chrono::steady_clock::now();

  Progress progress(deadline);
  const bool show_progress = !o.quiet && isatty(STDERR_FILENO);
  if (show_progress) s.add_observer(&progress);
  vb::RunResult fault{};
  struct FaultWatch : Observer {
    vb::RunResult* r;
    explicit FaultWatch(vb::RunResult* out) : r(out) {}
    void on_stop(Session&, const vb::RunResult& res) override { *r = res; }
  } watch(&fault);
  s.add_observer(&watch);
  s.at(deadline, [&s] { s.end(0, "deadline reached"); });

  // Script steps: inputs go to the board, checks and stops become checkpoints.
  std::vector<Step> steps;
  if (!o.script.empty()) steps = load_script(o.script);
  vb::Board& b = s.board();
  size_t console_pos = 0;  // where the next expected console text is looked for
  size_t checked = 0;      // checks done
  size_t checks = 0;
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
        got = rtrim(b.display().seen().digits_text());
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
  for (const Step& st : steps) {
    switch (st.kind) {
      case Step::Kind::Key: s.tap(st.key, st.at, st.hold); break;
      case Step::Kind::Press: s.schedule({Input::Kind::Press, st.at, st.key, {}}); break;
      case Step::Kind::Release: s.schedule({Input::Kind::Release, st.at, st.key, {}}); break;
      case Step::Kind::Type: s.schedule({Input::Kind::Console, st.at, 0, st.text}); break;
      case Step::Kind::Stop: s.at(st.at, [&s, &st] { s.end(0, "stopped by " + st.where); }); break;
      default:
        ++checks;
        s.at(st.at, [&, st] {
          if (s.ended()) return;
          ++checked;
          if (!check(st)) s.end(1, "expect failed");
        });
    }
  }

  Outcome out = s.run();
  if (out.status == 0 && out.why == "deadline reached" && checked < checks) {
    for (const Step& st : steps)
      if (st.kind >= Step::Kind::ExpectConsole && st.kind != Step::Kind::Stop && st.at > b.sim().time()) {
        std::fprintf(stderr, "vboard: %s: not reached before the deadline (%s)\n", st.where.c_str(),
                     format_time(deadline).c_str());
        break;
      }
    out = {1, "expect not reached"};
  }
  if (show_progress) {
    s.remove_observer(&progress);
    progress.clear();
  }
  s.remove_observer(&watch);
  // The outputs first, through their own checks: a plain flush of stdout here would take
  // a write error (and its reason) away from them.
  const std::string output_error = s.close_outputs();
  if (fault.reason == vb::StopReason::Fault) std::fprintf(stderr, "%s\n", s.fault_report(fault).c_str());
  // Keep the console text and the summary apart when both go to the terminal.
  const std::string console = s.board().console();
  if (!o.quiet && o.transcript.empty() && !console.empty() && console.back() != '\n') {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (!output_error.empty()) {
    if (out.status == 0) out = {1, "output failed"};
    out.status = 1;
  }
  if (!o.quiet) std::fputs(s.summary(out.why, seconds_since(t0)).c_str(), stderr);
  if (!output_error.empty()) std::fprintf(stderr, "vboard: %s\n", output_error.c_str());
  return out.status;
}

}  // namespace vbcli
