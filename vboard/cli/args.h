// Command line of the vboard command: options, times, escaped text, timed inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"

namespace vbcli {

using vb::Picos;

// Bad input from the user: printed as one line, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "2s", "500ms", "1.5s", "250us", "100ns", "2min"; throws UsageError naming `what`.
Picos parse_time(const std::string& text, const std::string& what);
// a + b for times the user gave; throws UsageError naming `what` when the sum passes the
// range of virtual time.
Picos sum_time(Picos a, Picos b, const std::string& what);
extern const char* const kMaxTimeText;
// Text with the escapes \e (ESC), \n, \r, \t, \0, \\, \", \xHH.
std::string parse_escapes(const std::string& text, const std::string& what);
std::string format_time(Picos t);      // "1.234567 s"
std::string format_duration(Picos t);  // "20.00 ms"

// Where a server listens: "PORT" or "HOST:PORT" (IPv6 hosts in brackets); 127.0.0.1 unless
// a host is named. Throws UsageError naming `what`.
struct ListenAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};
ListenAddress parse_listen_address(const std::string& text, const std::string& what);

struct KeyPress {
  int key;
  Picos at;
  Picos hold;
};

struct Options {
  std::string image;
  vb::BootMode boot = vb::BootMode::Rom;
  std::optional<Picos> deadline;
  std::vector<std::string> inputs;  // typed when the console first speaks
  std::vector<std::pair<std::string, Picos>> timed_inputs;
  std::vector<KeyPress> keys;
  std::string script;
  std::string transcript;
  std::string events;
  std::optional<uint8_t> hc595_init;
  bool bounce = false;
  int stuck_key = 0;        // --stuck-key N: key N stuck closed from power-on
  Picos line_noise = 0;     // --line-noise PERIOD: a noise byte on the console every PERIOD
  bool cpu_exceptions = false;
  bool fast_forward = true;
  // Debugging: the GDB remote, waveforms, instruction trace.
  std::optional<ListenAddress> gdb;
  bool gdb_wait = false;
  std::string vcd;
  std::vector<std::string> vcd_lines;  // patterns; empty: every line
  std::string trace;
  std::string trace_from;  // a symbol or an address; empty: from the start
  uint64_t trace_count = 0;  // 0: no limit
  enum class Mode { Auto, Interactive, Batch } mode = Mode::Auto;
  std::string web;  // --web [HOST:]PORT: serve the board as a page
  bool quiet = false;
  bool help = false;
  bool version = false;
};

Options parse_args(int argc, char** argv);
std::string help_text();

}  // namespace vbcli
