// The two timer services on the virtual board: the registers they program, the bits of
// the shared registers they leave alone, the tick they make and the beeper's waveform.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/fixture.h"

namespace vb::test {
namespace {

constexpr uint32_t kTcfg0 = 0x01D50000, kTcfg1 = 0x01D50004, kTcon = 0x01D50008, kTcntb2 = 0x01D50024,
                   kTcmpb2 = 0x01D50028, kTcntb5 = 0x01D50048;
constexpr uint32_t kTimerBlockEnd = 0x01D50050;
constexpr uint32_t kIntpndTimer5 = 1u << 8;
constexpr uint32_t kMclk = 20000000;
constexpr uint32_t kPcone = 0x28;  // port E control, offset in the ports block

class TimerServices : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    clock_and_ports();
    // Every zero crossing of timer 5 that reaches the interrupt controller, with its cycle.
    auto raise = board.timers().on_interrupt;
    board.timers().on_interrupt = [this, raise](int timer) {
      if (timer == 5) ticks.push_back(board.sim().now());
      raise(timer);
    };
    board.sim().accesses.clear();
  }
  // Lets virtual time pass in the firmware's own counting loop (4 cycles a pass).
  void idle(Cycle cycles) { call("sysUtilsDelay", {static_cast<uint32_t>(cycles / 4)}); }
  // The cycle of the last write to a register.
  Cycle last_write(uint32_t addr) {
    const std::vector<Access>& log = board.sim().accesses;
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->write && it->addr == addr) return it->cycle;
    ADD_FAILURE() << "no write to 0x" << std::hex << addr;
    return 0;
  }

  std::vector<Cycle> ticks;
};

// --- what SetBeepPwm programs -----------------------------------------------------------------

struct TimerAccess {
  uint32_t addr;
  bool write;
  uint32_t value;
  bool operator==(const TimerAccess&) const = default;
};
// The timer-block accesses of one SetBeepPwm call on a board fresh from main's set-up.
std::vector<TimerAccess> beep_accesses(uint32_t freq, uint32_t ratio) {
  Board b;
  b.load_for_calls(image());
  EXPECT_TRUE(b.call("sysUtilsSetPllValue", {24, 6, 1}).returned());
  EXPECT_TRUE(b.call("IoConfig").returned());
  b.sim().accesses.clear();
  EXPECT_TRUE(b.call("SetBeepPwm", {freq, ratio}).returned());
  EXPECT_TRUE(b.sim().faults.empty());
  std::vector<TimerAccess> out;
  for (const Access& a : b.sim().accesses)
    if (a.addr >= kTcfg0 && a.addr < kTimerBlockEnd) out.push_back({a.addr, a.write, a.value});
  return out;
}

struct ClampCase {
  uint32_t freq, ratio;            // out of range
  uint32_t same_freq, same_ratio;  // the limits they stand for
};
class TimersBeepClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(TimersBeepClamp, OutOfRangeArgumentsProgramExactlyWhatTheLimitsDo) {
  const ClampCase& c = GetParam();
  std::vector<TimerAccess> clamped = beep_accesses(c.freq, c.ratio);
  ASSERT_FALSE(clamped.empty());
  EXPECT_EQ(clamped, beep_accesses(c.same_freq, c.same_ratio));
}

INSTANTIATE_TEST_SUITE_P(Timers, TimersBeepClamp,
                         ::testing::Values(ClampCase{30000, 50, 20000, 50}, ClampCase{1000, 150, 1000, 100},
                                           ClampCase{65535, 255, 20000, 100},
                                           ClampCase{20001, 101, 20000, 100}),
                         [](const auto& info) {
                           return "Freq" + std::to_string(info.param.freq) + "Ratio" +
                                  std::to_string(info.param.ratio);
                         });

struct BeepCase {
  uint32_t freq, ratio;
  uint32_t count, compare;
};
class TimersBeepValues : public TimerServices, public ::testing::WithParamInterface<BeepCase> {};

TEST_P(TimersBeepValues, CountAndCompareFollowTheClockTheToneAndTheHighShare) {
  call("SetBeepPwm", {GetParam().freq, GetParam().ratio});
  EXPECT_EQ(writes_to(board.sim(), kTcntb2), std::vector<uint32_t>{GetParam().count});
  EXPECT_EQ(writes_to(board.sim(), kTcmpb2), std::vector<uint32_t>{GetParam().compare});
  EXPECT_EQ(reads_of(board.sim(), kTcntb2), 1u) << "the compare is taken from the count read back";
}

INSTANTIATE_TEST_SUITE_P(Timers, TimersBeepValues,
                         ::testing::Values(BeepCase{1000, 50, 1250, 625}, BeepCase{20000, 50, 62, 31},
                                           BeepCase{30000, 50, 62, 31}, BeepCase{1000, 100, 1250, 0},
                                           BeepCase{1000, 150, 1250, 0}, BeepCase{1000, 0, 1250, 1250},
                                           BeepCase{1000, 1, 1250, 1237}, BeepCase{20, 50, 62500, 31250}),
                         [](const auto& info) {
                           return "Freq" + std::to_string(info.param.freq) + "Ratio" +
                                  std::to_string(info.param.ratio);
                         });

// --- the shared registers ---------------------------------------------------------------------

struct ServiceCase {
  const char* name;
  const char* fn;
  uint32_t a0, a1;
  uint32_t tcon_bits, tcon_update, tcon_run;
  uint32_t tcfg0_field, tcfg0_value;  // the service's prescaler field and what it holds after
  uint32_t tcfg1_field, tcfg1_value;  // its divider field
  uint32_t count_reg, count;
  // The other service, run first so that its timer's bits are set.
  const char* other_fn;
  uint32_t other_a0, other_a1;
};
class TimersService : public TimerServices, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(TimersService, EndsWithUpdateClearStartAndLeavesEveryOtherBitAsItWas) {
  const ServiceCase& c = GetParam();
  call(c.other_fn, {c.other_a0, c.other_a1});
  // Bits of timers 0, 1, 3 and 4 and of the other fields, set through the model.
  Timers& t = board.timers();
  ASSERT_TRUE(t.write(0x08, 4, t.tcon() | (0x00A50B0Du & ~c.tcon_bits)));
  ASSERT_TRUE(t.write(0x00, 4, t.tcfg0() | (0x5A3C1E2Du & ~c.tcfg0_field)));
  ASSERT_TRUE(t.write(0x04, 4, t.tcfg1() | (0x04321432u & ~c.tcfg1_field)));
  const uint32_t tcon = t.tcon(), tcfg0 = t.tcfg0(), tcfg1 = t.tcfg1();
  ASSERT_NE(tcon & ~c.tcon_bits, 0u) << "the other timer's bits are there to be kept";
  board.sim().accesses.clear();

  call(c.fn, {c.a0, c.a1});

  const uint32_t stopped = tcon & ~c.tcon_bits;
  EXPECT_EQ(writes_to(board.sim(), kTcon),
            (std::vector<uint32_t>{stopped, stopped | c.tcon_update, stopped, stopped | c.tcon_run}))
      << "stop first; at the end manual update, the timer's bits cleared, the final bits";
  EXPECT_EQ(t.tcon(), stopped | c.tcon_run);
  EXPECT_EQ(t.tcfg0() & ~c.tcfg0_field, tcfg0 & ~c.tcfg0_field);
  EXPECT_EQ(t.tcfg0() & c.tcfg0_field, c.tcfg0_value);
  EXPECT_EQ(t.tcfg1() & ~c.tcfg1_field, tcfg1 & ~c.tcfg1_field);
  EXPECT_EQ(t.tcfg1() & c.tcfg1_field, c.tcfg1_value);
  EXPECT_EQ(writes_to(board.sim(), c.count_reg), std::vector<uint32_t>{c.count});
}

INSTANTIATE_TEST_SUITE_P(
    Timers, TimersService,
    ::testing::Values(ServiceCase{"SysTimer100", "InitSysTimer", 100, 0, 0x0F000000, 0x02000000, 0x05000000,
                                  0x00FF0000, 0x000F0000, 0x00F00000, 0x00200000, kTcntb5, 1562, "SetBeepPwm",
                                  1000, 50},
                      ServiceCase{"Beep1000", "SetBeepPwm", 1000, 50, 0x0000F000, 0x00002000, 0x0000D000,
                                  0x0000FF00, 0x00000000, 0x00000F00, 0x00000300, kTcntb2, 1250,
                                  "InitSysTimer", 100, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the system tick ----------------------------------------------------------------------------

struct TickCase {
  uint32_t freq;
  uint32_t count;
  Cycle period;       // MCLK cycles between ticks: count x 128
  size_t per_second;  // ticks in the first second
};
class TimersTick : public TimerServices, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TimersTick, RaisesTheTimer5RequestOnceAPeriodOf128TimesTheCount) {
  const TickCase& c = GetParam();
  call("InitSysTimer", {c.freq});
  EXPECT_EQ(writes_to(board.sim(), kTcntb5), std::vector<uint32_t>{c.count});
  const Cycle started = last_write(kTcon);
  EXPECT_EQ(board.intc().intpnd() & kIntpndTimer5, 0u);

  idle(kMclk + c.period / 2);  // one second and half a period

  // The model's zero crossings: one period after the start, then one period apart.
  Cycle z = board.timers().next_zero(5, started);
  EXPECT_EQ(z, started + c.period);
  for (int k = 0; k < 5; ++k) {
    Cycle next = board.timers().next_zero(5, z + 1);
    EXPECT_EQ(next - z, c.period);
    z = next;
  }
  // The requests that reached the interrupt controller: one per crossing, at its cycle
  // (taken at the next instruction boundary), and the pending bit set though masked. The
  // window ends half a period after the first second: it holds that second's ticks.
  EXPECT_EQ(ticks.size(), c.per_second);
  for (size_t k = 0; k < ticks.size(); ++k) {
    Cycle crossing = started + (k + 1) * c.period;
    EXPECT_GE(ticks[k], crossing);
    EXPECT_LT(ticks[k], crossing + 8) << "tick " << k;
  }
  EXPECT_NE(board.intc().intpnd() & kIntpndTimer5, 0u);
  EXPECT_NE(board.intc().intmsk() & kIntpndTimer5, 0u) << "the source stays masked";

  const double hz = static_cast<double>(kMclk) / static_cast<double>(c.period);
  RecordProperty("tick_period_cycles", std::to_string(c.period));
  RecordProperty("tick_hz", std::to_string(hz));
  EXPECT_GE(hz, c.freq) << "the truncated count ticks at or just above the asked rate";
  EXPECT_LT(hz, c.freq * 1.01);
}

INSTANTIATE_TEST_SUITE_P(Timers, TimersTick,
                         ::testing::Values(TickCase{50, 3125, 400000, 50},    // exactly 50 Hz
                                           TickCase{100, 1562, 199936, 100},  // 100.03 Hz
                                           TickCase{255, 612, 78336, 255}),   // 255.31 Hz
                         [](const auto& info) { return "Freq" + std::to_string(info.param.freq); });

// --- no frequency -----------------------------------------------------------------------------

struct StopCase {
  const char* name;
  const char* fn;
  uint32_t freq, ratio;
  int timer;
  uint32_t tcon_bits;
};
class TimersZeroFreq : public TimerServices, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TimersZeroFreq, StopsTheRunningTimerInsteadOfDividingByZero) {
  const StopCase& c = GetParam();
  call(c.fn, {c.freq, c.ratio});
  idle(kMclk / 100);
  ASSERT_TRUE(board.timers().running(c.timer));

  call(c.fn, {0, c.ratio});  // returns: no trap, no fault (TearDown checks)
  EXPECT_FALSE(board.timers().running(c.timer));
  EXPECT_EQ(board.timers().tcon() & c.tcon_bits, 0u);
  const size_t ticks_then = ticks.size();
  const Cycle from = board.sim().now();
  idle(kMclk / 10);
  EXPECT_EQ(ticks.size(), ticks_then);
  EXPECT_TRUE(board.timers().output_edges(c.timer, from, board.sim().now()).empty());
}

INSTANTIATE_TEST_SUITE_P(Timers, TimersZeroFreq,
                         ::testing::Values(StopCase{"SysTimer", "InitSysTimer", 50, 0, 5, 0x0F000000},
                                           StopCase{"Beep", "SetBeepPwm", 1000, 50, 2, 0x0000F000}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the beeper's waveform --------------------------------------------------------------------

struct PwmCase {
  uint32_t freq, ratio;
  Cycle period, high;  // MCLK cycles
};
class TimersPwm : public TimerServices, public ::testing::WithParamInterface<PwmCase> {
 protected:
  struct Sample {
    bool line, timer;
  };
  // Runs 10 ms and samples the speaker pin and timer 2's output every 50 us.
  std::vector<Sample> sample_10ms() {
    std::vector<Sample> s;
    for (int i = 0; i < 200; ++i) {
      idle(1000);
      s.push_back({board.ports().level(IoPorts::E, 5), board.timers().output(2)});
    }
    return s;
  }
};

TEST_P(TimersPwm, ReachesTheSpeakerLineOnlyThroughTheTimerFunctionOfItsPin) {
  const PwmCase& c = GetParam();
  call("SetBeepPwm", {c.freq, c.ratio});
  const Cycle started = last_write(kTcon);
  IoPorts& p = board.ports();
  ASSERT_TRUE(p.write(kPcone, 4, (p.control_reg(IoPorts::E) & ~0xC00u) | 0x800u));  // E5: timer 2 output
  ASSERT_EQ(p.mode(IoPorts::E, 5), IoPorts::Mode::Function1);

  std::vector<Sample> samples = sample_10ms();
  const Cycle ended = board.sim().now();
  std::vector<std::pair<Cycle, bool>> edges = board.timers().output_edges(2, started + 1, ended);

  // Frequency and duty from the timer's edges: rises one period apart, high for the share.
  std::vector<Cycle> rises, highs;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (!edges[i].second) continue;
    rises.push_back(edges[i].first);
    if (i + 1 < edges.size()) highs.push_back(edges[i + 1].first - edges[i].first);
  }
  ASSERT_GE(rises.size(), 9u);
  for (size_t i = 1; i < rises.size(); ++i) EXPECT_EQ(rises[i] - rises[i - 1], c.period) << "period " << i;
  for (Cycle h : highs) EXPECT_EQ(h, c.high);
  RecordProperty("pwm_hz", std::to_string(static_cast<double>(kMclk) / static_cast<double>(c.period)));
  RecordProperty("pwm_duty_percent",
                 std::to_string(100.0 * static_cast<double>(c.high) / static_cast<double>(c.period)));

  // The pin carries the timer's output, both levels of it.
  size_t high_samples = 0;
  for (const Sample& s : samples) {
    EXPECT_EQ(s.line, s.timer);
    high_samples += s.line;
  }
  EXPECT_GT(high_samples, 0u);
  EXPECT_LT(high_samples, samples.size());
}

TEST_P(TimersPwm, StaysOffTheSpeakerLineWhileThePinIsAPlainOutput) {
  const size_t speaker_changes = board.speaker().transitions().size();  // IoConfig's, to low
  call("SetBeepPwm", {GetParam().freq, GetParam().ratio});
  ASSERT_EQ(board.ports().mode(IoPorts::E, 5), IoPorts::Mode::Output);
  size_t timer_high = 0;
  for (const Sample& s : sample_10ms()) {
    EXPECT_FALSE(s.line);
    timer_high += s.timer;
  }
  EXPECT_GT(timer_high, 0u) << "the timer runs all the same";
  EXPECT_EQ(board.speaker().transitions().size(), speaker_changes);
  EXPECT_FALSE(board.speaker().level());
}

INSTANTIATE_TEST_SUITE_P(Timers, TimersPwm,
                         ::testing::Values(PwmCase{1000, 50, 20000, 10000},  // 1 kHz, 50 %
                                           PwmCase{1000, 25, 20000, 5008},   // compare 937: 313 counts high
                                           PwmCase{20000, 50, 992, 496}),    // 20161 Hz
                         [](const auto& info) {
                           return "Freq" + std::to_string(info.param.freq) + "Ratio" +
                                  std::to_string(info.param.ratio);
                         });

}  // namespace
}  // namespace vb::test
