// The machine on hand-assembled code: cycle costs, the fast paths, exceptions, faults.
#include <gtest/gtest.h>

#include <vector>

#include "core/arm_cost.h"
#include "core/machine.h"

namespace vb {
namespace {

constexpr uint32_t kCode = 0x0C000000;
constexpr uint32_t kReturn = 0x0BFFFFF0;  // outside the map: the run stops on reaching it

// A register block whose status word turns 1 at a given cycle.
class FakeStatus : public Device {
 public:
  explicit FakeStatus(Sim& sim) : Device(sim, "fake", 0x01D00000, 0x100) {}
  Cycle ready_at = 0;
  int reads = 0;
  bool read(uint32_t offset, unsigned, uint32_t& v) override {
    if (offset != 0x10) return false;
    ++reads;
    v = sim_.now() >= ready_at ? 1 : 0;
    return true;
  }
  bool write(uint32_t offset, unsigned, uint32_t) override { return offset == 0x20; }
  void reset() override {}
  Cycle stable_until(uint32_t) override { return sim_.now() >= ready_at ? kNever : ready_at - 1; }
};

struct Rig {
  Machine m;
  FakeStatus dev{m.sim()};
  Rig() {
    m.attach(dev);
    m.set_sdram_ready(true);
    m.sim().set_mclk_hz(20000000);
  }
  void code(const std::vector<uint32_t>& words, uint32_t at = kCode) {
    m.load(at, words.data(), static_cast<uint32_t>(words.size() * 4));
  }
  RunResult call(uint32_t r0 = 0, uint64_t budget = 100000000) {
    m.set_reg(0, r0);
    m.set_reg(13, 0x0C7FFB00);
    m.set_reg(14, kReturn);
    m.set_pc(kCode);
    return m.run(budget, kReturn);
  }
};

// delay: 1: subs r0, r0, #1 ; bcs 1b ; bx lr
const std::vector<uint32_t> kDelay = {0xE2500001, 0x2AFFFFFD, 0xE12FFF1E};

TEST(MachineCycles, CountingLoopIsFourCyclesPerPassWithOrWithoutFastForward) {
  for (bool fast : {true, false}) {
    for (uint32_t n : {0u, 1u, 2u, 7u, 100000u}) {
      Rig r;
      r.m.set_fast_forward(fast);
      r.code(kDelay);
      Cycle start = r.m.sim().now();
      RunResult res = r.call(n);
      ASSERT_EQ(res.reason, StopReason::Returned) << res.message;
      // n taken passes (SUBS 1 + B 3), the final SUBS and the branch not taken (1 + 1), BX 3.
      EXPECT_EQ(r.m.sim().now() - start, 4ull * n + 2 + 3) << "n=" << n << " fast=" << fast;
      EXPECT_EQ(r.m.reg(0), 0xFFFFFFFFu);
    }
  }
}

TEST(MachineCycles, InstructionCostsFollowTheManual) {
  struct Case {
    const char* what;
    std::vector<uint32_t> body;  // followed by bx lr (3 cycles)
    uint64_t cycles;
  } cases[] = {
      {"mov", {0xE3A01001}, 1},
      {"ldr", {0xE59D1000}, 3},                   // ldr r1, [sp]
      {"str", {0xE58D1000}, 2},                   // str r1, [sp]
      {"stmdb 3 regs", {0xE92D000E}, 4},          // push {r1-r3}: (n-1)S + 2N
      {"ldmia 3 regs", {0xE89D000E}, 5},          // ldm sp, {r1-r3}: nS + N + I
      {"mov by register shift", {0xE1A01211}, 2}, // mov r1, r1, lsl r2
      {"failed ldrne", {0xE3500000, 0x159D1000}, 2},  // cmp r0,#0 ; ldrne (fails: 1S)
      {"taken beq", {0xE3500000, 0x0A000000, 0xE3A01001}, 4},    // cmp ; beq over the mov (3)
      {"untaken bne", {0xE3500000, 0x1A000000, 0xE3A01001}, 3},  // cmp ; bne not taken (1) ; mov
      {"mul small", {0xE3A02003, 0xE0010291}, 3},     // mov r2,#3 ; mul r1,r1,r2: 1S + 1I
  };
  for (const Case& c : cases) {
    Rig r;
    std::vector<uint32_t> words = c.body;
    words.push_back(0xE12FFF1E);
    r.code(words);
    Cycle start = r.m.sim().now();
    RunResult res = r.call(0);
    ASSERT_EQ(res.reason, StopReason::Returned) << c.what << ": " << res.message;
    EXPECT_EQ(r.m.sim().now() - start, c.cycles + 3) << c.what;
  }
}

TEST(MachineFastForward, PollingLoopEndsAtTheSameCycleAsWhenRunInFull) {
  // ldr r1, =0x01D00000 ; 1: ldr r2, [r1, #0x10] ; tst r2, #1 ; beq 1b ; bx lr ; .word
  const std::vector<uint32_t> poll = {0xE59F100C, 0xE5912010, 0xE3120001, 0x0AFFFFFC, 0xE12FFF1E, 0x01D00000};
  Cycle end[2];
  int reads[2];
  for (bool fast : {false, true}) {
    Rig r;
    r.m.set_fast_forward(fast);
    r.dev.ready_at = 123457;
    r.code(poll);
    RunResult res = r.call();
    ASSERT_EQ(res.reason, StopReason::Returned) << res.message;
    end[fast] = r.m.sim().now();
    reads[fast] = r.dev.reads;
  }
  EXPECT_EQ(end[0], end[1]);
  EXPECT_GT(reads[0], 1000);
  EXPECT_LT(reads[1], 10);
}

TEST(MachineFaults, AccessesOutsideTheMapAndUnhandledRegistersStopWithAReport) {
  struct Case {
    const char* what;
    std::vector<uint32_t> code;
    const char* expect;
  } cases[] = {
      // ldr r1, =0x05000000 ; ldr r2, [r1]
      {"outside the map", {0xE59F1004, 0xE5912000, 0xE12FFF1E, 0x05000000}, "0x05000000: outside the memory map"},
      // ldr r1, =0x01D00000 ; ldr r2, [r1, #4]   (offset 4 is no register of the fake)
      {"unhandled register", {0xE59F1004, 0xE5912004, 0xE12FFF1E, 0x01D00000}, "read of 4 bytes at 0x01d00004: no model handles this register"},
      // ldr r1, =0x00000100 ; str r1, [r1]   (boot memory is read-only)
      {"write to boot memory", {0xE59F1004, 0xE5811000, 0xE12FFF1E, 0x00000100}, "boot memory is read-only"},
      {"undefined instruction", {0xE7F000F0}, "undefined instruction at 0x0c000000"},
      {"coprocessor instruction", {0xEE010F10}, "undefined instruction at 0x0c000000"},
  };
  for (const Case& c : cases) {
    Rig r;
    r.code(c.code);
    RunResult res = r.call();
    EXPECT_EQ(res.reason, StopReason::Fault) << c.what;
    EXPECT_NE(res.message.find(c.expect), std::string::npos) << c.what << ": " << res.message;
  }
}

TEST(MachineFaults, SdramIsReportedUntilTheMemoryControllerIsSet) {
  Machine m;
  // At 0: ldr r1, =0x0C000000 ; ldr r2, [r1]
  const std::vector<uint32_t> code = {0xE59F1000, 0xE5912000, 0x0C000000};
  m.load(0, code.data(), 12);
  m.reset_cpu(0);
  RunResult res = m.run(1000);
  EXPECT_EQ(res.reason, StopReason::Fault);
  EXPECT_NE(res.message.find("before the memory controller"), std::string::npos) << res.message;
}

TEST(MachineExceptions, EntryBanksRegistersAndSetsTheVector) {
  struct Case {
    Exception e;
    uint32_t mode, vector;
    bool f;
  } cases[] = {
      {Exception::Undefined, 0x1B, 0x04, false}, {Exception::Swi, 0x13, 0x08, false},
      {Exception::PrefetchAbort, 0x17, 0x0C, false}, {Exception::DataAbort, 0x17, 0x10, false},
      {Exception::Irq, 0x12, 0x18, false}, {Exception::Fiq, 0x11, 0x1C, true},
  };
  for (const Case& c : cases) {
    Machine m;
    m.set_cpsr(0x60000013);  // supervisor, flags Z and C, interrupts enabled
    m.set_reg(14, 0x1111);
    m.enter_exception(c.e, 0x2224);
    EXPECT_EQ(m.pc(), c.vector);
    EXPECT_EQ(m.cpsr() & 0x1F, c.mode);
    EXPECT_TRUE(m.cpsr() & 0x80);
    EXPECT_EQ(bool(m.cpsr() & 0x40), c.f);
    EXPECT_EQ(m.spsr(), 0x60000013u);
    EXPECT_EQ(m.reg(14), 0x2224u);
    if (c.mode != 0x13) {
      m.set_cpsr(0x60000013);
      EXPECT_EQ(m.reg(14), 0x1111u) << "supervisor LR must be untouched";
    }
  }
}

TEST(MachineExceptions, IrqIsTakenOnlyWhileEnabledAndReturnsToTheInterruptedInstruction) {
  Rig r;
  // Vector at 0x18 holds `subs pc, lr, #4` in boot memory.
  uint32_t ret = 0xE25EF004;
  r.m.load(0x18, &ret, 4);
  // mov r1, #0 ; msr cpsr_c, #0x13 (enable) ; add r1, r1, #1 ; add r1, r1, #1 ; msr cpsr_c, #0xD3 ; bx lr
  r.code({0xE3A01000, 0xE321F013, 0xE2811001, 0xE2811001, 0xE321F0D3, 0xE12FFF1E});
  r.m.set_irq_line(true);
  r.m.set_cpsr(0xD3);
  // The line stays high, so the handler would be re-entered for ever: lower it on entry.
  r.m.sim().schedule(0, [] {});
  int entries = 0;
  r.m.sim().on_event = [&](const Event& e) {
    if (e.kind == Kind::ExceptionIrq) {
      ++entries;
      r.m.set_irq_line(false);
    }
  };
  RunResult res = r.call(0, 10000);
  ASSERT_EQ(res.reason, StopReason::Returned) << res.message;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(r.m.reg(1), 2u) << "both adds ran once: the interrupted one was resumed";
}

TEST(MachineExceptions, ArmedAbortsEnterTheirVectors) {
  Rig r;
  // Data abort handler at 0x10: subs pc, lr, #4 (resumes after the aborted load).
  // Prefetch abort handler at 0x0C: subs pc, lr, #4 (fetches the aborted instruction again).
  uint32_t ret = 0xE25EF004;
  r.m.load(0x10, &ret, 4);
  r.m.load(0x0C, &ret, 4);
  // ldr r1, =0x0C001000 ; ldr r2, [r1] ; mov r3, #7 ; bx lr
  r.code({0xE59F1008, 0xE5912000, 0xE3A03007, 0xE12FFF1E, 0x0C001000});
  r.m.write32(0x0C001000, 0x55);
  r.m.set_reg(2, 0x99);
  r.m.arm_abort(0x0C001000, 4, 1);
  RunResult res = r.call();
  ASSERT_EQ(res.reason, StopReason::Returned) << res.message;
  EXPECT_EQ(r.m.reg(2), 0x99u) << "the aborted load is not repeated";
  EXPECT_EQ(r.m.reg(3), 7u);

  Rig p;
  p.m.load(0x0C, &ret, 4);
  p.code({0xE3A03007, 0xE12FFF1E});
  p.m.arm_abort(kCode, 4, 1);
  res = p.call();
  ASSERT_EQ(res.reason, StopReason::Returned) << res.message;
  EXPECT_EQ(p.m.reg(3), 7u) << "the aborted instruction is fetched again";
}

TEST(MachineExceptions, AccessesBesideAnArmedWordInItsPageAreOrdinary) {
  Rig r;
  uint32_t ret = 0xE25EF004;  // data abort handler: subs pc, lr, #4
  r.m.load(0x10, &ret, 4);
  // ldr r1, =0x0C001010 ; ldr r2, [r1] ; str r2, [r1, #4] ; ldr r3, [r1, #-0x10] ; bx lr
  r.code({0xE59F100C, 0xE5912000, 0xE5812004, 0xE5113010, 0xE12FFF1E, 0x0C001010});
  r.m.write32(0x0C001010, 0x1234);
  r.m.arm_abort(0x0C001000, 4, 1);  // the same 1 KB page, another word
  r.m.set_reg(3, 0x99);
  Cycle start = r.m.sim().now();
  RunResult res = r.call();
  ASSERT_EQ(res.reason, StopReason::Returned) << res.message;
  EXPECT_EQ(r.m.reg(2), 0x1234u);
  EXPECT_EQ(r.m.read32(0x0C001014), 0x1234u);
  EXPECT_EQ(r.m.reg(3), 0x99u) << "the load of the armed word aborted and was skipped";
  // ldr 3 + ldr 3 + str 2 + (aborted ldr 3 + entry 3 + subs pc 3) + bx 3
  EXPECT_EQ(r.m.sim().now() - start, 20u) << "each instruction is charged once";
}

TEST(MachineRun, CodeAtAnEarlierStopAddressRunsInALaterRun) {
  Rig r;
  const uint32_t there = kCode + 0x100;
  r.code({0xE3A00001, 0xE12FFF1E});           // mov r0, #1 ; bx lr
  r.code({0xE3A01005, 0xEAFFFFFE}, there);    // mov r1, #5 ; b .
  r.m.set_reg(14, there);
  r.m.set_pc(kCode);
  ASSERT_EQ(r.m.run(1000, there).reason, StopReason::Returned);
  EXPECT_EQ(r.m.reg(1), 0u);
  RunResult res = r.m.run(1000);
  EXPECT_EQ(res.reason, StopReason::Budget) << res.message;
  EXPECT_EQ(r.m.reg(1), 5u) << "the instruction at the old stop address executed";
}

TEST(MachineRun, BudgetStopsARunawayLoop) {
  Rig r;
  r.code({0xEAFFFFFE});  // b .
  RunResult res = r.call(0, 5000);
  EXPECT_EQ(res.reason, StopReason::Budget);
  EXPECT_EQ(res.pc, kCode);
}

}  // namespace
}  // namespace vb
