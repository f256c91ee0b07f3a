// Benchmarks of the virtual board: virtual seconds per wall second on the workloads that
// set the pace of the firmware, cycle figures, and the image size. A report, not a test.
//
//   vboard_bench [FIRMWARE_DIR]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "core/image.h"

using namespace vb;

namespace {

double wall_seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figure {
  double virtual_s;
  double wall_s;
  double ratio() const { return wall_s > 0 ? virtual_s / wall_s : 0; }
};

void print(const char* what, const Figure& f, double target) {
  std::printf("%-44s %9.3f virtual s in %7.3f wall s = %9.1fx real time (target %gx)\n", what, f.virtual_s,
              f.wall_s, f.ratio(), target);
}

void must(const Board::CallResult& r, const char* what) {
  if (!r.returned()) {
    std::fprintf(stderr, "bench: %s did not return: %s\n", what, r.run.message.c_str());
    std::exit(1);
  }
}

// The image ready for calls at 20 MHz, with the logs off (they are for tests).
void prepare_calls(Board& b, const Image& img, bool fast) {
  b.machine().set_fast_forward(fast);
  b.sim().event_log_enabled = false;
  b.sim().access_log_enabled = false;
  b.load_for_calls(img);
  must(b.call("sysUtilsSetPllValue", {24, 6, 1}), "sysUtilsSetPllValue");
}

// sysUtilsUSecDelay(500000) at 20 MHz, repeated.
Figure delay_bound(const Image& img, bool fast = true, int calls = 20000) {
  Board b;
  prepare_calls(b, img, fast);
  Picos v0 = b.sim().time();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) must(b.call("sysUtilsUSecDelay", {500000}), "sysUtilsUSecDelay");
  return {double(b.sim().time() - v0) / kPicosPerSecond, wall_seconds(t0)};
}

// A long printf at 115200 baud: 255 characters per call, repeated.
Figure console_bound(const Image& img, size_t* bytes, bool fast = true) {
  Board b;
  prepare_calls(b, img, fast);
  must(b.call("console_init", {115200}), "console_init");
  std::string text;
  for (int i = 0; text.size() < 254; ++i) text += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + ". ";
  text.resize(254);
  text += "\n";
  const uint32_t at = 0x0C700000;  // free SDRAM between ZI and the stacks
  b.machine().load(at, text.c_str(), static_cast<uint32_t>(text.size() + 1));
  Picos v0 = b.sim().time();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) must(b.call("printf", {at}), "printf");
  *bytes = b.uart0().transmitted().size();
  return {double(b.sim().time() - v0) / kPicosPerSecond, wall_seconds(t0)};
}

// The key test from reset with nothing pressed.
Figure idle_key_test(const Image& img, Cycle* reset_to_main, Cycle* pass_cycles) {
  Board b;
  b.sim().event_log_enabled = false;
  b.boot(img, BootMode::Rom);
  uint32_t main_addr = img.symbol("main");
  RunResult r = b.machine().run(2'000'000'000ull, main_addr);
  if (r.reason != StopReason::Returned) {
    std::fprintf(stderr, "bench: boot did not reach main: %s\n", r.message.c_str());
    std::exit(1);
  }
  *reset_to_main = b.sim().now();
  // Let the banner go out, then time the idle passes.
  b.run_for(ms_to_ps(100));
  b.sim().accesses.clear();
  Picos v0 = b.sim().time();
  auto t0 = std::chrono::steady_clock::now();
  b.run_for(ms_to_ps(2000));
  Figure f{double(b.sim().time() - v0) / kPicosPerSecond, wall_seconds(t0)};
  // One pass starts with the first drive pattern written to port G.
  Cycle first = 0, last = 0;
  uint64_t passes = 0;
  for (const Access& a : b.sim().accesses) {
    if (a.write && a.addr == 0x01D20044 && a.value == 0xEF) {
      if (passes == 0) first = a.cycle;
      last = a.cycle;
      ++passes;
    }
  }
  *pass_cycles = passes > 1 ? (last - first) / (passes - 1) : 0;
  return f;
}

Cycle boot_ram_to_main(const Image& img) {
  Board b;
  b.boot(img, BootMode::Ram);
  RunResult r = b.machine().run(2'000'000'000ull, img.symbol("main"));
  return r.reason == StopReason::Returned ? b.sim().now() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : FIRMWARE_DIR;
  if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::printf("usage: vboard_bench [FIRMWARE_DIR]\nReports virtual-time ratios, cycle figures and the image size.\n");
    return 0;
  }
  Image img;
  try {
    img = Image::load(dir + "/firmware.elf");
  } catch (const ImageError& e) {
    std::fprintf(stderr, "vboard_bench: %s\n", e.what());
    return 2;
  }
  uint32_t text = 0, data = 0, bss = 0;
  for (const auto& s : img.sections) {
    if (s.nobits) bss += s.size;
    else if (s.addr >= img.symbol("Image$$RW$$Base")) data += s.size;
    else text += s.size;
  }
  std::printf("image: %zu bytes raw (RO %u + RW %u), ZI %u bytes\n", img.raw.size(), text, data, bss);

  print("delay-bound: sysUtilsUSecDelay(500000)", delay_bound(img), 100);
  size_t bytes = 0;
  Figure c = console_bound(img, &bytes);
  print("console: printf of 255 characters, 115200", c, 10);
  std::printf("%-44s %zu bytes, %.0f bytes per virtual second\n", "  sent", bytes, bytes / c.virtual_s);
  print("  the same, fast paths off: delay", delay_bound(img, false, 2), 100);
  print("  the same, fast paths off: console", console_bound(img, &bytes, false), 10);
  Cycle to_main = 0, pass = 0;
  print("idle key test from reset", idle_key_test(img, &to_main, &pass), 1);
  std::printf("%-44s %llu cycles\n", "key-test pass with nothing pressed", static_cast<unsigned long long>(pass));
  std::printf("%-44s %llu cycles\n", "reset to main, boot from 0", static_cast<unsigned long long>(to_main));
  std::printf("%-44s %llu cycles\n", "reset to main, boot at the link address",
              static_cast<unsigned long long>(boot_ram_to_main(img)));
  return 0;
}
