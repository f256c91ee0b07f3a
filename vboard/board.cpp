#include "board.h"

#include <algorithm>

namespace vb {

namespace {

// Board lines on the chip's ports.
constexpr int kRelayPort = IoPorts::C, kRelayPin = 12;
constexpr int k595DataPort = IoPorts::C, k595DataPin = 14;
constexpr int k595ShiftPort = IoPorts::C, k595ShiftPin = 15;
constexpr int k595LatchPort = IoPorts::E, k595LatchPin = 0;
constexpr int kSpeakerPort = IoPorts::E, kSpeakerPin = 5;
constexpr int kLedPort = IoPorts::D;        // pins 0..7: LED1..LED8
constexpr int kReturnPort = IoPorts::F;     // pins 5..8: keypad return lines 0..3
constexpr int kReturnPin0 = 5;
constexpr int kKeyPort = IoPorts::G;        // pins 0..3 single keys, 4..7 drive lines 0..3
constexpr int kDrivePin0 = 4;
constexpr int kSpeakerTimer = 2;            // its output is port E 5's first special function
constexpr int kWatchdogSource = 15;         // INTPND bit of the watchdog

// ldr pc, [pc, #0x18]: each of the eight vectors loads the word 32 bytes after it.
constexpr uint32_t kLdrPcPlus0x18 = 0xE59FF018;

}  // namespace

Board::Board() : Board(Options{}) {}

Board::Board(const Options& options)
    : options_(options),
      ports_(machine_.sim()),
      uart0_(machine_.sim(), 0),
      uart1_(machine_.sim(), 1),
      intc_(machine_.sim()),
      clock_(machine_.sim()),
      memctl_(machine_.sim()),
      watchdog_(machine_.sim()),
      timers_(machine_.sim()),
      sysconf_(machine_.sim()),
      bdma_(machine_.sim()),
      latch_(machine_.sim(), options.latch_power_on),
      hc595_(machine_.sim(), options.hc595_power_on),
      seven_seg_(latch_),
      dot_matrix_(latch_, hc595_),
      display_(machine_.sim(), latch_, hc595_),
      keypad_(machine_.sim(), options.key_bounce),
      speaker_(machine_.sim()),
      relay_(machine_.sim()),
      leds_(machine_.sim()) {
  wire();
}

void Board::wire() {
  machine_.attach(ports_);
  machine_.attach(uart0_);
  machine_.attach(uart1_);
  machine_.attach(intc_);
  machine_.attach(clock_);
  machine_.attach(memctl_);
  machine_.attach(watchdog_);
  machine_.attach(timers_);
  machine_.attach(sysconf_);
  machine_.attach(bdma_);
  machine_.attach_latch(latch_);

  intc_.on_lines_changed = [this] {
    machine_.set_irq_line(intc_.irq_line());
    machine_.set_fiq_line(intc_.fiq_line());
  };
  timers_.on_interrupt = [this](int timer) { intc_.raise(IntController::kTimer0 - timer); };
  memctl_.on_sdram_ready = [this](bool ready) { machine_.set_sdram_ready(ready); };
  watchdog_.on_reset = [this] { machine_.request_reset(); };
  watchdog_.on_interrupt = [this] { intc_.raise(kWatchdogSource); };
  machine_.on_chip_reset = [this] { chip_reset(); };

  // Outputs towards the parts.
  ports_.on_output_change([this](int port, int pin, bool level) { on_output(port, pin, level); });
  ports_.set_function_output(kSpeakerPort, kSpeakerPin, [this] { return timers_.output(kSpeakerTimer); });
  // The pin's mode or the timer may change what reaches the speaker line.
  ports_.on_written = [this](uint32_t) { follow_speaker_function(); };
  timers_.on_written = [this](uint32_t) { follow_speaker_function(); };
  latch_.on_write = [this](uint16_t) { display_.changed(); };
  hc595_.on_outputs_change = [this](uint8_t) { display_.changed(); };

  // Keys towards the ports.
  keypad_.drive_is_low = [this](int column) { return ports_.drives_low(kKeyPort, kDrivePin0 + column); };
  for (int r = 0; r < 4; ++r)
    ports_.set_input(kReturnPort, kReturnPin0 + r, [this, r] { return keypad_.return_line(r); });
  for (int k = 0; k < 4; ++k) ports_.set_input(kKeyPort, k, [this, k] { return keypad_.single_line(k); });
  ports_.next_input_change = [this] { return keypad_.next_change(); };

  init_lines();
}

void Board::on_output(int port, int pin, bool level) {
  if (port == kRelayPort && pin == kRelayPin) relay_.set(level);
  if (port == k595DataPort && pin == k595DataPin) hc595_.set_data(level);
  if (port == k595ShiftPort && pin == k595ShiftPin) hc595_.set_shift_clock(level);
  if (port == k595LatchPort && pin == k595LatchPin) hc595_.set_latch_clock(level);
  if (port == kSpeakerPort && pin == kSpeakerPin) speaker_.set(level);
  if (port == kLedPort && pin < 8) leds_.set_line(pin, level);
}

// While the speaker pin is in its timer function the line carries timer 2's output, which
// no port write announces: the speaker is moved to each edge of the waveform as it comes,
// one scheduled edge at a time. As a plain output (the firmware's setting) nothing is
// scheduled.
void Board::follow_speaker_function() {
  if (speaker_edge_) {
    sim().cancel(speaker_edge_);
    speaker_edge_ = 0;
  }
  if (ports_.mode(kSpeakerPort, kSpeakerPin) != IoPorts::Mode::Function1) return;
  speaker_.set(ports_.level(kSpeakerPort, kSpeakerPin));
  Cycle tick = timers_.tick_cycles(kSpeakerTimer);
  if (tick == 0) return;  // the timer has no clock
  Cycle now = sim().now();
  // The rest of this period and the whole next one hold an edge if the output changes at all.
  Cycle window = tick * (timers_.count(kSpeakerTimer) + timers_.tcntb(kSpeakerTimer) + 2);
  auto edges = timers_.output_edges(kSpeakerTimer, now + 1, now + window);
  if (edges.empty()) return;
  speaker_edge_ = sim().schedule(edges.front().first, [this] {
    speaker_edge_ = 0;
    follow_speaker_function();
  });
}

void Board::init_lines() {
  relay_.init(ports_.level(kRelayPort, kRelayPin));
  speaker_.init(ports_.level(kSpeakerPort, kSpeakerPin));
  for (int i = 0; i < 8; ++i) leds_.init_line(i, ports_.level(kLedPort, i));
  hc595_.init_lines(ports_.level(k595DataPort, k595DataPin), ports_.level(k595ShiftPort, k595ShiftPin),
                    ports_.level(k595LatchPort, k595LatchPin));
}

void Board::sync_lines() {
  // Data before the clocks: a clock that rises at the reset takes the data line as it is now.
  hc595_.set_data(ports_.level(k595DataPort, k595DataPin));
  hc595_.set_shift_clock(ports_.level(k595ShiftPort, k595ShiftPin));
  hc595_.set_latch_clock(ports_.level(k595LatchPort, k595LatchPin));
  relay_.set(ports_.level(kRelayPort, kRelayPin));
  speaker_.set(ports_.level(kSpeakerPort, kSpeakerPin));
  for (int i = 0; i < 8; ++i) leds_.set_line(i, ports_.level(kLedPort, i));
}

void Board::chip_reset() {
  ports_.reset();
  uart0_.reset();
  uart1_.reset();
  intc_.reset();
  clock_.reset();
  memctl_.reset();
  watchdog_.reset();
  timers_.reset();
  sysconf_.reset();
  bdma_.reset();
  machine_.set_irq_line(false);
  machine_.set_fiq_line(false);
  // The SDRAM of a RAM boot stays usable: the loader's set-up is what the image relies on.
  machine_.set_sdram_ready(boot_mode_ == BootMode::Ram);
  sync_lines();
}

void Board::boot(const Image& image, BootMode mode) {
  boot_mode_ = mode;
  const uint32_t size = static_cast<uint32_t>(image.raw.size());
  if (mode == BootMode::Rom) {
    if (image.raw.size() > Machine::kRomSize)
      throw ImageError(image.path + ": image of " + std::to_string(image.raw.size()) +
                       " bytes is larger than the boot memory (2 MB)");
    machine_.load(Machine::kRomBase, image.raw.data(), size);
    machine_.reset_cpu(Machine::kRomBase);
    return;
  }
  if (image.raw.size() > kSvcStackTop - kLinkBase)
    throw ImageError(image.path + ": image of " + std::to_string(image.raw.size()) +
                     " bytes does not fit in SDRAM below the stacks");
  machine_.set_sdram_ready(true);
  machine_.load(kLinkBase, image.raw.data(), size);
  uint32_t loader[16];
  for (uint32_t i = 0; i < 8; ++i) {
    loader[i] = kLdrPcPlus0x18;
    loader[8 + i] = kLinkBase + 4 * i;
  }
  machine_.load(Machine::kRomBase, loader, sizeof loader);
  machine_.reset_cpu(kLinkBase);
}

void Board::load_for_calls(const Image& image) {
  boot_mode_ = BootMode::Ram;
  if (image.raw.size() > kSvcStackTop - image.link_base)
    throw ImageError(image.path + ": image does not fit in SDRAM below the stacks");
  machine_.set_sdram_ready(true);
  // The start-up code would have switched the watchdog off; without it a call that runs
  // longer than the time-out (about a second) would end in a chip reset.
  watchdog_.write(0x0, 4, 0);
  machine_.load(image.link_base, image.raw.data(), static_cast<uint32_t>(image.raw.size()));
  for (const Image::Section& s : image.sections) {
    if (!s.nobits || s.size == 0) continue;
    if (s.addr < Machine::kSdramBase || s.addr + s.size > Machine::kSdramBase + Machine::kSdramSize) continue;
    std::vector<uint8_t> zero(s.size, 0);
    machine_.load(s.addr, zero.data(), s.size);
  }
  machine_.reset_cpu(image.link_base);
  machine_.set_reg(13, kSvcStackTop);
  symbols_ = image;
}

Board::CallResult Board::call(uint32_t addr, std::initializer_list<uint32_t> args, uint64_t max_cycles) {
  int n = 0;
  for (uint32_t a : args) {
    if (n < 4) machine_.set_reg(n, a);
    ++n;
  }
  machine_.set_reg(13, kSvcStackTop);
  machine_.set_reg(14, kCallReturn);
  machine_.set_pc(addr);
  RunResult r = machine_.run(max_cycles, kCallReturn);
  return {r, machine_.reg(0)};
}

Board::CallResult Board::call(const std::string& symbol, std::initializer_list<uint32_t> args,
                              uint64_t max_cycles) {
  return call(symbols_.symbol(symbol), args, max_cycles);
}

RunResult Board::run_until(Picos t) {
  // In slices of at most 1 ms at the current clock, so that a slower clock set on the way
  // cannot carry the run far past `t`.
  for (;;) {
    Sim& s = sim();
    if (s.time() >= t) return {StopReason::Budget, machine_.pc(), ""};
    Cycle target = s.cycle_at(t);
    Cycle slice = std::max<Cycle>(1, s.mclk_hz() / 1000);
    Cycle budget = std::min<Cycle>(target > s.now() ? target - s.now() : 1, slice);
    RunResult r = machine_.run(budget);
    if (r.reason != StopReason::Budget) return r;
  }
}

}  // namespace vb
