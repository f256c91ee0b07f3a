#include "cli/session.h"

#include <cinttypes>
#include <sstream>

namespace vbcli {

using vb::Board;

std::string plain_console(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    out += t[i];
  }
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Session::Session(const Options& options, bool batch) : opt_(options) {
  image_ = vb::Image::load(opt_.image);
  if (!opt_.script.empty()) steps_ = load_script(opt_.script);

  Board::Options bo;
  if (opt_.hc595_init) bo.hc595_power_on = *opt_.hc595_init;
  bo.key_bounce = opt_.bounce;
  board_ = std::make_unique<Board>(bo);
  board_->machine().set_cpu_exceptions(opt_.cpu_exceptions);
  vb::Sim& sim = board_->sim();
  // A command-line run keeps no logs in memory: events stream to their file.
  sim.access_log_enabled = false;
  sim.event_log_enabled = false;

  if (!opt_.transcript.empty()) {
    transcript_ = std::fopen(opt_.transcript.c_str(), "wb");
    if (!transcript_) throw UsageError(opt_.transcript + ": cannot write the transcript");
    own_transcript_ = true;
  } else if (batch) {
    transcript_ = stdout;
  }
  if (!opt_.events.empty()) {
    events_ = std::fopen(opt_.events.c_str(), "w");
    if (!events_) throw UsageError(opt_.events + ": cannot write the event log");
  }

  board_->boot(image_, opt_.boot);

  board_->uart0().on_transmit = [this](uint8_t byte) {
    if (transcript_) std::fputc(byte, transcript_);
    if (echo) echo(byte);
    if (!console_spoke_) {
      console_spoke_ = true;
      // Untimed input is typed once the console is up.
      for (const std::string& s : opt_.inputs) board_->type(s);
    }
  };
  sim.on_event = [this](const vb::Event& e) {
    if (events_) std::fputs(format_event(e).c_str(), events_);
    if (observe) observe(e);
  };

  for (const auto& [text, at] : opt_.timed_inputs) {
    board_->type(text, at);
    last_scheduled_ = std::max(last_scheduled_, at);
  }
  for (const KeyPress& k : opt_.keys) {
    board_->keypad().tap(k.key, k.at, k.hold);
    last_scheduled_ = std::max(last_scheduled_, k.at + k.hold);
  }
  for (const Step& s : steps_) {
    switch (s.kind) {
      case Step::Kind::Key: board_->keypad().tap(s.key, s.at, s.hold); break;
      case Step::Kind::Press: board_->keypad().press(s.key, s.at); break;
      case Step::Kind::Release: board_->keypad().release(s.key, s.at); break;
      case Step::Kind::Type: board_->type(s.text, s.at); break;
      default: break;
    }
    last_scheduled_ = std::max(last_scheduled_, s.at + (s.kind == Step::Kind::Key ? s.hold : 0));
  }
}

Session::~Session() {
  if (transcript_) std::fflush(transcript_);
  if (own_transcript_) std::fclose(transcript_);
  if (events_) std::fclose(events_);
  if (board_) {
    board_->sim().on_event = nullptr;
    board_->uart0().on_transmit = nullptr;
  }
}

std::string Session::format_event(const vb::Event& e) {
  char buf[256];
  bool hex = e.source == vb::Source::Latch || e.source == vb::Source::Hc595;
  std::string_view source = vb::text(e.source), kind = vb::text(e.kind);
  std::snprintf(buf, sizeof buf, hex ? "%" PRIu64 ".%012" PRIu64 " %" PRIu64 " %.*s %.*s 0x%04" PRIX64 "\n"
                                     : "%" PRIu64 ".%012" PRIu64 " %" PRIu64 " %.*s %.*s %" PRId64 "\n",
                e.time / vb::kPicosPerSecond, e.time % vb::kPicosPerSecond, e.cycle, static_cast<int>(source.size()),
                source.data(), static_cast<int>(kind.size()), kind.data(), e.value);
  return buf;
}

std::string Session::fault_report(const vb::RunResult& r) {
  std::string where = image_.describe(r.pc);
  std::string s = "vboard: CPU fault at " + format_time(board_->sim().time()) + ": " + r.message;
  if (!where.empty()) s += " (in " + where + ")";
  return s;
}

std::string Session::summary(const std::string& why, double wall) {
  Board& b = *board_;
  vb::Sim& sim = b.sim();
  std::ostringstream o;
  double virt = static_cast<double>(sim.time()) / 1e12;
  char buf[256];
  std::snprintf(buf, sizeof buf, "vboard: %s at %s: %" PRIu64 " cycles, %" PRIu64 " instructions, %.2f s wall",
                why.c_str(), format_time(sim.time()).c_str(), sim.now(), b.machine().instructions(), wall);
  o << buf;
  if (wall > 0.001) {
    std::snprintf(buf, sizeof buf, " (%.1fx real time)", virt / wall);
    o << buf;
  }
  o << "\n";
  vb::Display::Duty d = b.display().recent(vb::ms_to_ps(100));
  o << "  seven-segment (last 100 ms): \"" << rtrim(d.digits_text()) << "\"\n";
  auto rows = d.matrix_rows();
  o << "  dot matrix (last 100 ms, row 7 at the top, column 7 at the left):\n";
  for (const std::string& r : rows) o << "    " << r << "\n";
  o << "  LEDs: " << b.leds().text() << "   relay: " << (b.relay().on() ? "on" : "off")
    << "   speaker: " << b.speaker().clicks() << " click(s)";
  auto clicks = b.speaker().click_lengths();
  if (!clicks.empty()) {
    o << " (";
    for (size_t i = 0; i < clicks.size() && i < 4; ++i) o << (i ? ", " : "") << format_duration(clicks[i]);
    if (clicks.size() > 4) o << ", ...";
    o << ")";
  }
  o << "\n  console: " << b.uart0().transmitted().size() << " byte(s) sent\n";
  return o.str();
}

}  // namespace vbcli
