#include "cli/args.h"

#include <cstdio>

#include "core/input_file.h"

#include "cli/keymap.h"

namespace vbcli {

namespace {

struct Unit {
  const char* name;
  Picos ps;
};
constexpr Unit kUnits[] = {{"ns", 1000ull},
                           {"us", 1000000ull},
                           {"ms", 1000000000ull},
                           {"s", 1000000000000ull},
                           {"min", 60ull * 1000000000000ull}};

}  // namespace

const char* const kMaxTimeText = "106 days";

Picos sum_time(Picos a, Picos b, const std::string& what) {
  auto sum = vb::add_time(a, b);
  if (!sum) throw UsageError(what + ": times add up past the end of virtual time (" + kMaxTimeText + ")");
  return *sum;
}

Picos parse_time(const std::string& text, const std::string& what) {
  auto bad = [&]() {
    return UsageError(what + ": bad time '" + vb::excerpt(text) + "' (expected a number and a unit: ns, us, ms, s, min; e.g. 500ms)");
  };
  size_t i = 0;
  unsigned __int128 whole = 0;
  bool digits = false;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    if (whole > (unsigned __int128)1 << 80) throw bad();
    digits = true;
    ++i;
  }
  unsigned __int128 frac = 0, scale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
      if (scale < 1000000000000000ull) {
        frac = frac * 10 + static_cast<unsigned>(text[i] - '0');
        scale *= 10;
      }
      digits = true;
      ++i;
    }
  }
  if (!digits) throw bad();
  std::string unit = text.substr(i);
  for (const Unit& u : kUnits) {
    if (unit == u.name) {
      unsigned __int128 ps = whole * u.ps + frac * u.ps / scale;
      if (ps > vb::kMaxTime) throw UsageError(what + ": time '" + vb::excerpt(text) + "' is too large (" + kMaxTimeText + " at most)");
      return static_cast<Picos>(ps);
    }
  }
  throw bad();
}

std::string parse_escapes(const std::string& text, const std::string& what) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) throw UsageError(what + ": text ends with a lone backslash");
    switch (text[i]) {
      case 'e': out += '\x1b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': {
        std::string hex = text.substr(i + 1, 2);
        if (hex.size() != 2 || !isxdigit(static_cast<unsigned char>(hex[0])) ||
            !isxdigit(static_cast<unsigned char>(hex[1])))
          throw UsageError(what + ": \\x needs two hex digits");
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      default: throw UsageError(what + ": unknown escape '\\" + vb::excerpt(text.substr(i, 1)) + "' (known: \\e \\n \\r \\t \\0 \\\\ \\\" \\xHH)");
    }
  }
  return out;
}

std::string format_time(Picos t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu.%06llu s", static_cast<unsigned long long>(t / vb::kPicosPerSecond),
                static_cast<unsigned long long>(t % vb::kPicosPerSecond / 1000000));
  return buf;
}

std::string format_duration(Picos t) {
  char buf[64];
  if (t >= vb::kPicosPerSecond)
    std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(t) / 1e12);
  else if (t >= 1000000000ull)
    std::snprintf(buf, sizeof buf, "%.2f ms", static_cast<double>(t) / 1e9);
  else
    std::snprintf(buf, sizeof buf, "%.2f us", static_cast<double>(t) / 1e6);
  return buf;
}

ListenAddress parse_listen_address(const std::string& text, const std::string& what) {
  ListenAddress a;
  std::string port = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) a.host = "127.0.0.1";
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    throw UsageError(what + ": \"" + text.substr(0, 40) + "\" is not [HOST:]PORT (PORT 0..65535; 0 picks a free one)");
  a.port = static_cast<uint16_t>(std::stoul(port));
  return a;
}

std::string help_text() {
  return std::string(R"(Usage: vboard [options] IMAGE

Runs a firmware image (ARM ELF or raw .bin) on the virtual S3C44B0X board.

Options:
  --boot rom|ram        rom (default): the raw image in the boot memory at 0, started from
                        the reset vector; ram: the image at its link address 0x0C008000 in
                        SDRAM, as a loader leaves it, started there
  --deadline TIME       stop at this virtual time (e.g. 2s, 500ms, 1.5s, 250us, 2min);
                        batch default: 10s or 1s after the last scheduled input, whichever
                        is later; interactive default: none
  --input TEXT          bytes typed on the console (UART 0) as soon as the firmware first
                        sends on it; escapes \e (ESC) \n \r \t \0 \\ \" \xHH
  --input TEXT@TIME     the same, typed at a given virtual time
  --key N@TIME[:HOLD]   press board key N (1..20) at TIME for HOLD (default 100ms);
                        repeatable. Keys 1..16: the 4x4 matrix, 4 x row + column + 1;
                        17..20: the single keys
  --script FILE         timed steps, one per line (see below)
  --transcript FILE     write the console output (UART 0) to FILE; batch default: stdout
  --events FILE         write the board event log to FILE, one line per event:
                        TIME_S CYCLE SOURCE WHAT VALUE
  --595-init HEX        power-on content of the 74HC595 (default 00: all columns selected)
  --bounce              keys bounce for about 2 ms at every press and release
  --stuck-key N         key N (1..20) is stuck closed from power-on, whatever is pressed
  --line-noise PERIOD   noise on the console line: every PERIOD (e.g. 100ms) a byte with a
                        bad stop bit arrives at UART 0 (a framing error), unless bytes are
                        still arriving
  --cpu-exceptions      undefined instructions and SWI enter their vectors as on the
                        processor (default: they stop the run with a fault report, since
                        this firmware never raises them)
  --no-fast-forward     run every instruction: no loop or wait is skipped (the events,
                        cycles and instruction count are the same; only slower)
  --gdb [HOST:]PORT     serve the GDB remote protocol (gdb-multiarch: target remote
                        :PORT) on 127.0.0.1 unless HOST is named; PORT 0 picks a free
                        one (printed); the board runs until a debugger attaches and halts it
  --gdb-wait            with --gdb: hold the CPU at the reset vector until the debugger
                        continues
  --vcd FILE            write a waveform (VCD, 1 ps timescale) of every board line to FILE
  --vcd-lines PATTERN   only the lines whose names match PATTERN ('*' and '?' wildcards,
                        comma-separated or repeated), e.g. 'uart0.*,speaker'
  --trace FILE          write one line per executed instruction to FILE: cycle, PC,
                        the instruction, the registers it changed
  --trace-from WHERE    start the trace at a symbol or address (e.g. Test_key, 0x0C008000)
  --trace-count N       stop tracing after N instructions
  --interactive         paced to real time in this terminal (default when stdin is a
                        terminal and no --script/--key is given)
  --batch               run as fast as possible without a terminal (CI)
  --web [HOST:]PORT     run paced to real time and serve the board as a web page on
                        HOST (default 127.0.0.1) and PORT (0: a free one); prints the
                        address to open. The page has the keys, the displays, the
                        speaker, the console and the run controls
  --quiet               batch: no progress and no summary
  --help                this text
  --version             the version

Script (--script FILE): one step per line, '#' starts a comment.
  at TIME key N [hold TIME]      tap board key N (hold default 100ms)
  at TIME press N | release N    press or release key N
  at TIME type "TEXT"            bytes on the console, with the escapes above
  at TIME expect "TEXT"          by then the console has printed TEXT (after the
                                 previous expected text)
  at TIME expect display "TEXT"  the seven-segment digits seen over the last 100 ms
                                 (digit 0 first, trailing blanks ignored), e.g. "1"
  at TIME expect leds "TEXT"     LED states, LED1 first: the digit when lit, '-' when dark
  at TIME expect clicks N        the speaker has clicked N times so far
  at TIME stop                   end the run
  TIME may be +TIME: relative to the previous step.

Interactive keys:
)") + keymap_help() + R"(
Exit status: 0 the run reached its end; 1 a CPU fault, a failed expect or a stop by
signal; 2 bad input (options, files, image).
)";
}

Options parse_args(int argc, char** argv) {
  Options o;
  auto need = [&](int& i, const std::string& opt) -> std::string {
    if (i + 1 >= argc) throw UsageError(opt + " needs a value (see --help)");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string val;
    size_t eq = a.find('=');
    bool has_eq = a.rfind("--", 0) == 0 && eq != std::string::npos;
    std::string name = has_eq ? a.substr(0, eq) : a;
    auto value = [&]() { return has_eq ? a.substr(eq + 1) : need(i, name); };
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--boot") {
      val = value();
      if (val == "rom") o.boot = vb::BootMode::Rom;
      else if (val == "ram") o.boot = vb::BootMode::Ram;
      else throw UsageError("--boot: expected rom or ram, not '" + vb::excerpt(val) + "'");
    } else if (name == "--deadline") {
      o.deadline = parse_time(value(), "--deadline");
    } else if (name == "--input") {
      val = value();
      size_t at = val.rfind('@');
      if (at != std::string::npos && at + 1 < val.size() && isdigit(static_cast<unsigned char>(val[at + 1]))) {
        o.timed_inputs.emplace_back(parse_escapes(val.substr(0, at), "--input"),
                                    parse_time(val.substr(at + 1), "--input"));
      } else {
        o.inputs.push_back(parse_escapes(val, "--input"));
      }
    } else if (name == "--key") {
      val = value();
      size_t at = val.find('@');
      if (at == std::string::npos) throw UsageError("--key: expected N@TIME[:HOLD], not '" + vb::excerpt(val) + "'");
      std::string n = val.substr(0, at), rest = val.substr(at + 1), hold;
      size_t colon = rest.find(':');
      if (colon != std::string::npos) {
        hold = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
      }
      int key = 0;
      try {
        size_t used = 0;
        key = std::stoi(n, &used);
        if (used != n.size()) key = 0;
      } catch (...) {
        key = 0;
      }
      if (!vb::Keypad::valid(key)) throw UsageError("--key: key number must be 1..20, not '" + vb::excerpt(n) + "'");
      KeyPress k{key, parse_time(rest, "--key"),
                 hold.empty() ? vb::Keypad::kDefaultHold : parse_time(hold, "--key hold")};
      sum_time(k.at, k.hold, "--key " + vb::excerpt(val));  // its release must be in range too
      o.keys.push_back(k);
    } else if (name == "--script") {
      o.script = value();
    } else if (name == "--transcript") {
      o.transcript = value();
    } else if (name == "--events") {
      o.events = value();
    } else if (name == "--595-init") {
      val = value();
      std::string h = val.rfind("0x", 0) == 0 || val.rfind("0X", 0) == 0 ? val.substr(2) : val;
      if (h.empty() || h.size() > 2 || h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("--595-init: expected a hex byte such as FF or 0x00, not '" + vb::excerpt(val) + "'");
      o.hc595_init = static_cast<uint8_t>(std::stoi(h, nullptr, 16));
    } else if (name == "--bounce") {
      o.bounce = true;
    } else if (name == "--stuck-key") {
      val = value();
      int key = 0;
      try {
        size_t used = 0;
        key = std::stoi(val, &used);
        if (used != val.size()) key = 0;
      } catch (...) {
        key = 0;
      }
      if (!vb::Keypad::valid(key))
        throw UsageError("--stuck-key: key number must be 1..20, not '" + vb::excerpt(val) + "'");
      o.stuck_key = key;
    } else if (name == "--line-noise") {
      o.line_noise = parse_time(value(), "--line-noise");
      if (o.line_noise == 0) throw UsageError("--line-noise: the period must be longer than 0");
    } else if (name == "--cpu-exceptions") {
      o.cpu_exceptions = true;
    } else if (name == "--no-fast-forward") {
      o.fast_forward = false;
    } else if (name == "--gdb") {
      o.gdb = parse_listen_address(value(), "--gdb");
    } else if (name == "--gdb-wait") {
      o.gdb_wait = true;
    } else if (name == "--vcd") {
      o.vcd = value();
    } else if (name == "--vcd-lines") {
      val = value();
      for (size_t start = 0; start <= val.size();) {
        size_t comma = val.find(',', start);
        std::string pat = val.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (pat.empty()) throw UsageError("--vcd-lines: empty pattern in '" + val.substr(0, 40) + "'");
        o.vcd_lines.push_back(pat);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (name == "--trace") {
      o.trace = value();
    } else if (name == "--trace-from") {
      o.trace_from = value();
      if (o.trace_from.empty()) throw UsageError("--trace-from: give a symbol or an address");
    } else if (name == "--trace-count") {
      val = value();
      if (val.empty() || val.size() > 18 || val.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(val) == 0)
        throw UsageError("--trace-count: expected a number of instructions above 0, not '" + val.substr(0, 40) + "'");
      o.trace_count = std::stoull(val);
    } else if (name == "--interactive") {
      o.mode = Options::Mode::Interactive;
    } else if (name == "--batch") {
      o.mode = Options::Mode::Batch;
    } else if (name == "--web") {
      o.web = value();
      if (o.web.empty()) throw UsageError("--web: expected [HOST:]PORT");
    } else if (name == "--quiet" || name == "-q") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option '" + vb::excerpt(a) + "' (see --help)");
    } else if (o.image.empty()) {
      o.image = a;
    } else {
      throw UsageError("more than one image given: '" + vb::excerpt(o.image) + "' and '" + vb::excerpt(a) + "'");
    }
  }
  if (o.gdb_wait && !o.gdb) throw UsageError("--gdb-wait needs --gdb [HOST:]PORT");
  if (!o.vcd_lines.empty() && o.vcd.empty()) throw UsageError("--vcd-lines needs --vcd FILE");
  if ((!o.trace_from.empty() || o.trace_count) && o.trace.empty())
    throw UsageError("--trace-from and --trace-count need --trace FILE");
  if (!o.help && !o.version && o.image.empty()) throw UsageError("no image given (usage: vboard [options] IMAGE; see --help)");
  return o;
}

}  // namespace vbcli
