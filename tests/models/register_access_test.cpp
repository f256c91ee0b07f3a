// Which accesses each model on the bus answers and which it refuses (so that the bus reports
// them with address, size and PC): one table over every chip model and the display latch.
// A refused access is paired with an answered one beside it, so that a model refusing
// everything fails as surely as one answering everything.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "board.h"
#include "registers.h"

namespace vb {
namespace {

using namespace vb::test::reg;

enum Answer { kAnswers, kRefuses };
enum Dir { kRead, kWrite };

struct AccessCase {
  const char* name;   // the test's name
  const char* model;  // Device::name()
  uint32_t offset;
  unsigned size;
  Dir dir;
  Answer answer;
  uint32_t value = 0;  // written
};

const AccessCase kCases[] = {
    // Memory controller: 13 words.
    {"MemctlRefreshWord", "memctl", memctl::REFRESH, 4, kWrite, kAnswers},
    {"MemctlRefreshHalfword", "memctl", memctl::REFRESH, 2, kWrite, kRefuses},
    {"MemctlBwsconByte", "memctl", memctl::BWSCON, 1, kRead, kRefuses},
    {"MemctlUnaligned", "memctl", memctl::REFRESH + 2, 4, kRead, kRefuses},
    {"MemctlLastRegister", "memctl", memctl::MRSRB7, 4, kRead, kAnswers},
    {"MemctlPastTheEnd", "memctl", memctl::MRSRB7 + 4, 4, kWrite, kRefuses},
    // Clock and power.
    {"ClockPllconWord", "clock", clock::PLLCON, 4, kWrite, kAnswers, 0x48032},
    {"ClockPllconHalfword", "clock", clock::PLLCON, 2, kWrite, kRefuses},
    {"ClockClkslowByte", "clock", clock::CLKSLOW, 1, kRead, kRefuses},
    {"ClockLocktime", "clock", clock::LOCKTIME, 4, kRead, kAnswers},
    {"ClockPastTheEndRead", "clock", clock::LOCKTIME + 4, 4, kRead, kRefuses},
    {"ClockPastTheEndWrite", "clock", clock::LOCKTIME + 4, 4, kWrite, kRefuses},
    // Watchdog.
    {"WatchdogWtconWord", "watchdog", watchdog::WTCON, 4, kWrite, kAnswers},
    {"WatchdogWtconHalfword", "watchdog", watchdog::WTCON, 2, kWrite, kRefuses},
    {"WatchdogWtcnt", "watchdog", watchdog::WTCNT, 4, kRead, kAnswers},
    {"WatchdogPastTheEnd", "watchdog", watchdog::WTCNT + 4, 4, kRead, kRefuses},
    // Interrupt controller: read-only and write-only registers.
    {"IntcIntpndRead", "intc", intc::INTPND, 4, kRead, kAnswers},
    {"IntcIntpndIsReadOnly", "intc", intc::INTPND, 4, kWrite, kRefuses},
    {"IntcIIsprIsReadOnly", "intc", intc::I_ISPR, 4, kWrite, kRefuses},
    {"IntcIIspcWrite", "intc", intc::I_ISPC, 4, kWrite, kAnswers},
    {"IntcIIspcIsWriteOnly", "intc", intc::I_ISPC, 4, kRead, kRefuses},
    {"IntcFIspcIsWriteOnly", "intc", intc::F_ISPC, 4, kRead, kRefuses},
    {"IntcIntmskWord", "intc", intc::INTMSK, 4, kWrite, kAnswers, 0x07FFFFFF},
    {"IntcIntmskByte", "intc", intc::INTMSK, 1, kWrite, kRefuses},
    {"IntcHole", "intc", 0x28, 4, kRead, kRefuses},
    {"IntcPastTheEnd", "intc", 0x40, 4, kWrite, kRefuses},
    // UART 1 (one model serves both channels).
    {"UartUtxhByteWrite", "uart1", uart::UTXH, 1, kWrite, kAnswers, 'A'},
    {"UartUtxhIsWriteOnly", "uart1", uart::UTXH, 1, kRead, kRefuses},
    {"UartUrxhByteRead", "uart1", uart::URXH, 1, kRead, kAnswers},
    {"UartUrxhIsReadOnly", "uart1", uart::URXH, 1, kWrite, kRefuses},
    {"UartUtrstatIsReadOnly", "uart1", uart::UTRSTAT, 4, kWrite, kRefuses},
    {"UartUtxhWord", "uart1", uart::UTXH, 4, kWrite, kRefuses},
    {"UartUrxhWord", "uart1", uart::URXH, 4, kRead, kRefuses},
    {"UartUbrdivWord", "uart1", uart::UBRDIV, 4, kWrite, kAnswers, 10},
    {"UartUbrdivByte", "uart1", uart::UBRDIV, 1, kWrite, kRefuses},
    {"UartPastTheEnd", "uart1", uart::UBRDIV + 4, 4, kRead, kRefuses},
    {"UartInsideUtxhWord", "uart1", uart::UTXH + 2, 1, kWrite, kRefuses},
    // Only non-FIFO operation is modelled: enabling the FIFO is refused, not ignored.
    {"UartFifoOff", "uart0", uart::UFCON, 4, kWrite, kAnswers, 0x0},
    {"UartFifoOnIsRefused", "uart0", uart::UFCON, 4, kWrite, kRefuses, 0x1},
    // I/O ports.
    {"PortsPdatgWord", "ioports", ports::PDATG, 4, kWrite, kAnswers},
    {"PortsPdatgByte", "ioports", ports::PDATG, 1, kWrite, kRefuses},
    {"PortsPdatgHalfword", "ioports", ports::PDATG, 2, kRead, kRefuses},
    {"PortsExtint", "ioports", ports::EXTINT, 4, kRead, kAnswers},
    {"PortsPastTheEnd", "ioports", ports::EXTINT + 4, 4, kRead, kRefuses},
    {"PortsUnaligned", "ioports", ports::PCONA + 2, 4, kWrite, kRefuses},
    {"PortsFarOutside", "ioports", 0x100, 4, kWrite, kRefuses},
    // Timers: the observation registers are read-only.
    {"TimersTcnto2Read", "timers", timers::TCNTO(2), 4, kRead, kAnswers},
    {"TimersTcnto2IsReadOnly", "timers", timers::TCNTO(2), 4, kWrite, kRefuses},
    {"TimersTcnto5IsReadOnly", "timers", timers::TCNTO(5), 4, kWrite, kRefuses},
    {"TimersPastTheEnd", "timers", timers::TCNTO(5) + 4, 4, kRead, kRefuses},
    {"TimersTconWord", "timers", timers::TCON, 4, kWrite, kAnswers},
    {"TimersTconHalfword", "timers", timers::TCON, 2, kWrite, kRefuses},
    {"TimersUnaligned", "timers", timers::TCNTB(2) + 1, 4, kRead, kRefuses},
    // System configuration.
    {"SysconfNcachbe1", "sysconf", sysconf::NCACHBE1, 4, kRead, kAnswers},
    {"SysconfPastTheEnd", "sysconf", sysconf::NCACHBE1 + 4, 4, kRead, kRefuses},
    {"SysconfSyscfgByte", "sysconf", sysconf::SYSCFG, 1, kWrite, kRefuses},
    // Bridge DMA: only the two destination registers are modelled.
    {"BdmaBdides0", "bdma", bdma::BDIDES0, 4, kWrite, kAnswers},
    {"BdmaBdides1", "bdma", bdma::BDIDES1, 4, kWrite, kAnswers},
    {"BdmaBdides0Halfword", "bdma", bdma::BDIDES0, 2, kRead, kRefuses},
    {"BdmaBdcon0", "bdma", 0x00, 4, kWrite, kRefuses},
    {"BdmaBdisrc0", "bdma", 0x04, 4, kWrite, kRefuses},
    {"BdmaBdicnt0", "bdma", 0x0C, 4, kWrite, kRefuses},
    {"BdmaBdcon1", "bdma", 0x20, 4, kWrite, kRefuses},
    {"BdmaBdisrc1", "bdma", 0x24, 4, kWrite, kRefuses},
    {"BdmaBdicnt1", "bdma", 0x2C, 4, kWrite, kRefuses},
    // The display latch: a 16-bit write at offset 0 and nothing else.
    {"LatchHalfwordWrite", "latch", 0, 2, kWrite, kAnswers, 0xFE06},
    {"LatchHasNoReadPath", "latch", 0, 2, kRead, kRefuses},
    {"LatchByteWrite", "latch", 0, 1, kWrite, kRefuses},
    {"LatchWordWrite", "latch", 0, 4, kWrite, kRefuses},
    {"LatchOtherOffset", "latch", 2, 2, kWrite, kRefuses},
};

Device* model_named(Board& b, const std::string& name) {
  if (name == b.latch().name()) return &b.latch();
  for (Device* d : b.chip_models())
    if (d->name() == name) return d;
  return nullptr;
}

class RegisterAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(RegisterAccess, IsAnsweredOrRefusedAsTheChipDoes) {
  const AccessCase& c = GetParam();
  Board b;
  Device* d = model_named(b, c.model);
  ASSERT_NE(d, nullptr) << c.model;
  uint32_t v = 0;
  const bool answered = c.dir == kWrite ? d->write(c.offset, c.size, c.value) : d->read(c.offset, c.size, v);
  EXPECT_EQ(answered, c.answer == kAnswers) << c.model << (c.dir == kWrite ? " write" : " read") << " of "
                                            << c.size << " bytes at +0x" << std::hex << c.offset;
}

INSTANTIATE_TEST_SUITE_P(, RegisterAccess, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table covers every model on the bus, each with an access it answers and one it refuses.
TEST(RegisterAccessTable, CoversEveryModelOnTheBus) {
  Board b;
  std::set<std::string> answers, refuses;
  for (const AccessCase& c : kCases) (c.answer == kAnswers ? answers : refuses).insert(c.model);
  std::vector<const Device*> models(b.chip_models().begin(), b.chip_models().end());
  models.push_back(&b.latch());
  for (const Device* d : models) {
    if (d->name() == "uart0") continue;  // the same model as uart1, which the table covers
    EXPECT_TRUE(answers.count(d->name())) << d->name() << " has no answered access in the table";
    EXPECT_TRUE(refuses.count(d->name())) << d->name() << " has no refused access in the table";
  }
}

}  // namespace
}  // namespace vb
