// Faults a user injects into the board: a key stuck closed and noise on the console line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "soc_test_util.h"

namespace vb {
namespace {

TEST(StuckKey, IsClosedWhateverIsScheduledAndTheOtherKeysAreNotAffected) {
  Sim sim;
  Keypad pad(sim);
  pad.set_stuck(6);  // matrix row 1, column 1
  pad.tap(6, ms_to_ps(10), ms_to_ps(5));
  pad.tap(7, ms_to_ps(10), ms_to_ps(5));
  pad.release(6, ms_to_ps(30));
  for (Picos t : {Picos{0}, ms_to_ps(12), ms_to_ps(20), ms_to_ps(40)}) {
    test::step_to(sim, sim.cycle_at(t));
    const bool seven = t == ms_to_ps(12);
    EXPECT_EQ(pad.pressed_mask(), (1u << 5) | (seven ? 1u << 6 : 0)) << "at " << t;
    pad.set_drive(1, false);
    EXPECT_EQ(pad.return_line(1), 0) << "row 1 reads the stuck key through column 1";
    pad.set_drive(1, true);
    EXPECT_EQ(pad.return_line(1), -1) << "but only while its column is driven low";
  }
}

// Noise on UART 0 from a board option; the CPU's place is taken by stepping the clock.
struct NoisyBoard {
  mutable Board b;
  explicit NoisyBoard(Picos period) : b(options(period)) {}
  static Board::Options options(Picos period) {
    Board::Options o;
    o.line_noise = period;
    return o;
  }
  void run_to(Picos t) { test::step_to(b.sim(), b.sim().cycle_at(t)); }
  std::vector<int64_t> noise() const {
    std::vector<int64_t> out;
    for (const Event& e : b.machine().sim().events)
      if (e.source == Source::Uart0Rx && e.kind == Kind::Noise) out.push_back(e.value);
    return out;
  }
};

TEST(LineNoise, ABadByteEveryPeriodIsAFramingErrorAndTheSameOnEveryRun) {
  NoisyBoard one(ms_to_ps(10)), two(ms_to_ps(10));
  one.run_to(ms_to_ps(105));
  two.run_to(ms_to_ps(105));
  EXPECT_EQ(one.b.uart0().framing_errors(), 10u);
  // Nothing reads the UART here: each noise byte also overwrites the one before.
  EXPECT_EQ(one.b.faults().text(), "9 UART 0 receive overruns (bytes lost), 10 UART 0 framing errors");
  ASSERT_EQ(one.noise().size(), 10u);
  EXPECT_EQ(one.noise(), two.noise());
  EXPECT_NE(one.noise()[0], one.noise()[1]) << "noise is not one byte over and over";
  // What the firmware finds: the last noise byte, with the frame error bit.
  uint32_t status = test::rd(one.b.uart0(), 0x14);
  EXPECT_EQ(status & 4u, 4u);
  EXPECT_EQ(test::rd(one.b.uart0(), 0x24, 1), static_cast<uint32_t>(one.noise().back()));
}

TEST(LineNoise, NoNoiseIsAddedWhileBytesAreStillArriving) {
  NoisyBoard quiet(ms_to_ps(1)), busy(ms_to_ps(1));
  // At the reset divisor a byte takes 16 us: 500 bytes keep the line busy for 8 ms.
  busy.b.type(std::string(500, 'u'), us_to_ps(500));
  quiet.run_to(ms_to_ps(20) + 1);
  busy.run_to(ms_to_ps(20) + 1);
  EXPECT_EQ(quiet.noise().size(), 20u);
  EXPECT_EQ(busy.noise().size(), 20u - 8u);
  EXPECT_EQ(busy.b.uart0().pending_input(), 0u);
}

}  // namespace
}  // namespace vb
