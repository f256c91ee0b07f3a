// The chip's registers as the tests name them, in the chip's own names: offsets within each
// block (what a model test passes to a model's read and write) and addresses on the bus
// (what a firmware test finds in the access log). Every test takes them from here.
#pragma once

#include <cstdint>

#include "parts/display_latch.h"
#include "soc/bdma.h"
#include "soc/clock.h"
#include "soc/int_controller.h"
#include "soc/io_ports.h"
#include "soc/mem_controller.h"
#include "soc/sys_config.h"
#include "soc/timers.h"
#include "soc/uart.h"
#include "soc/watchdog.h"

namespace vb::test {

// Offsets within each block.
namespace reg {

namespace memctl {
constexpr uint32_t BWSCON = 0x00, BANKCON0 = 0x04, BANKCON6 = 0x1C, BANKCON7 = 0x20, REFRESH = 0x24,
                   BANKSIZE = 0x28, MRSRB6 = 0x2C, MRSRB7 = 0x30;
}
namespace clock {
constexpr uint32_t PLLCON = 0x00, CLKCON = 0x04, CLKSLOW = 0x08, LOCKTIME = 0x0C;
}
namespace watchdog {
constexpr uint32_t WTCON = 0x00, WTDAT = 0x04, WTCNT = 0x08;
}
namespace intc {
constexpr uint32_t INTCON = 0x00, INTPND = 0x04, INTMOD = 0x08, INTMSK = 0x0C, I_PSLV = 0x10, I_PMST = 0x14,
                   I_CSLV = 0x18, I_CMST = 0x1C, I_ISPR = 0x20, I_ISPC = 0x24, F_ISPR = 0x38, F_ISPC = 0x3C;
}
namespace uart {
constexpr uint32_t ULCON = 0x00, UCON = 0x04, UFCON = 0x08, UMCON = 0x0C, UTRSTAT = 0x10, UERSTAT = 0x14,
                   UFSTAT = 0x18, UMSTAT = 0x1C, UTXH = 0x20, URXH = 0x24, UBRDIV = 0x28;
}
namespace ports {
constexpr uint32_t PCONA = 0x00, PDATA = 0x04, PCONB = 0x08, PDATB = 0x0C, PCONC = 0x10, PDATC = 0x14,
                   PUPC = 0x18, PCOND = 0x1C, PDATD = 0x20, PUPD = 0x24, PCONE = 0x28, PDATE = 0x2C,
                   PUPE = 0x30, PCONF = 0x34, PDATF = 0x38, PUPF = 0x3C, PCONG = 0x40, PDATG = 0x44,
                   PUPG = 0x48, SPUCR = 0x4C, EXTINT = 0x50;
// By port number (IoPorts::A .. G); ports A and B have no pull-up register (0).
constexpr uint32_t PCON[IoPorts::kPorts] = {PCONA, PCONB, PCONC, PCOND, PCONE, PCONF, PCONG};
constexpr uint32_t PDAT[IoPorts::kPorts] = {PDATA, PDATB, PDATC, PDATD, PDATE, PDATF, PDATG};
constexpr uint32_t PUP[IoPorts::kPorts] = {0, 0, PUPC, PUPD, PUPE, PUPF, PUPG};
}  // namespace ports
namespace timers {
constexpr uint32_t TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08;
// Timers 0..4 have a buffer, a compare and an observation register each; timer 5 no compare.
constexpr uint32_t TCNTB(int n) {
  return n == 5 ? 0x48 : 0x0C + 0x0C * n;
}
constexpr uint32_t TCMPB(int n) {
  return 0x10 + 0x0C * n;
}
constexpr uint32_t TCNTO(int n) {
  return n == 5 ? 0x4C : 0x14 + 0x0C * n;
}
}  // namespace timers
namespace sysconf {
constexpr uint32_t SYSCFG = 0x00, NCACHBE0 = 0x04, NCACHBE1 = 0x08;
}
namespace bdma {
constexpr uint32_t BDIDES0 = 0x08, BDIDES1 = 0x28;
}

}  // namespace reg

// Addresses on the bus.
namespace addr {

constexpr uint32_t MEMCTL = MemController::kBase;
constexpr uint32_t BWSCON = MEMCTL + reg::memctl::BWSCON;
constexpr uint32_t REFRESH = MemController::kBase + reg::memctl::REFRESH;
constexpr uint32_t PLLCON = ClockPower::kBase + reg::clock::PLLCON;
constexpr uint32_t CLKCON = ClockPower::kBase + reg::clock::CLKCON;
constexpr uint32_t LOCKTIME = ClockPower::kBase + reg::clock::LOCKTIME;
constexpr uint32_t WTCON = Watchdog::kBase + reg::watchdog::WTCON;
constexpr uint32_t INTCON = IntController::kBase + reg::intc::INTCON;
constexpr uint32_t INTPND = IntController::kBase + reg::intc::INTPND;
constexpr uint32_t INTMSK = IntController::kBase + reg::intc::INTMSK;
constexpr uint32_t I_ISPR = IntController::kBase + reg::intc::I_ISPR;
constexpr uint32_t I_ISPC = IntController::kBase + reg::intc::I_ISPC;
constexpr uint32_t UART0 = Uart::kBase0, UART1 = Uart::kBase1;
constexpr uint32_t UTRSTAT0 = UART0 + reg::uart::UTRSTAT;
constexpr uint32_t UTXH0 = UART0 + reg::uart::UTXH;
constexpr uint32_t URXH0 = UART0 + reg::uart::URXH;
constexpr uint32_t PCONE = IoPorts::kBase + reg::ports::PCONE;
constexpr uint32_t PDATC = IoPorts::kBase + reg::ports::PDATC;
constexpr uint32_t PDATD = IoPorts::kBase + reg::ports::PDATD;
constexpr uint32_t PDATE = IoPorts::kBase + reg::ports::PDATE;
constexpr uint32_t PDATF = IoPorts::kBase + reg::ports::PDATF;
constexpr uint32_t PDATG = IoPorts::kBase + reg::ports::PDATG;
constexpr uint32_t TIMERS = Timers::kBase, TIMERS_END = Timers::kBase + 0x50;
constexpr uint32_t TCFG0 = Timers::kBase + reg::timers::TCFG0;
constexpr uint32_t TCFG1 = Timers::kBase + reg::timers::TCFG1;
constexpr uint32_t TCON = Timers::kBase + reg::timers::TCON;
constexpr uint32_t TCNTB(int n) {
  return Timers::kBase + reg::timers::TCNTB(n);
}
constexpr uint32_t TCMPB(int n) {
  return Timers::kBase + reg::timers::TCMPB(n);
}
constexpr uint32_t BDIDES0 = Bdma::kBase + reg::bdma::BDIDES0;
constexpr uint32_t BDIDES1 = Bdma::kBase + reg::bdma::BDIDES1;
constexpr uint32_t LATCH = DisplayLatch::kBase;

}  // namespace addr
}  // namespace vb::test
