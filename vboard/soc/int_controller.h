// Interrupt controller (0x01E00000): INTCON +0x00, INTPND +0x04, INTMOD +0x08, INTMSK +0x0C,
// I_PSLV +0x10, I_PMST +0x14, I_CSLV +0x18, I_CMST +0x1C, I_ISPR +0x20, I_ISPC +0x24,
// F_ISPR +0x38, F_ISPC +0x3C.
//
// Sources are the 26 bit numbers of INTPND (0 ADC ... 8 timer 5, 11 timer 2, 13 timer 0,
// 25 EINT0); INTMSK bit 26 is the global mask. A source raised by a model sets its
// INTPND bit. The IRQ line towards the CPU is high while a source is pending, unmasked
// (its own bit and the global bit of INTMSK clear) and in IRQ mode (INTMOD bit 0); the FIQ
// line likewise for sources in FIQ mode.
// Reading chosen for I_ISPR: it shows every pending, unmasked IRQ-mode source (the
// chip's priority logic is not modelled); writing I_ISPC clears those bits from INTPND.
#pragma once

#include <functional>

#include "core/device.h"

namespace vb {

class IntController : public Device {
 public:
  static constexpr uint32_t kBase = 0x01E00000;
  enum Source { kTimer5 = 8, kTimer4 = 9, kTimer3 = 10, kTimer2 = 11, kTimer1 = 12, kTimer0 = 13 };

  explicit IntController(Sim& sim);

  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;

  void raise(int source);  // a model's interrupt request: sets the INTPND bit
  bool irq_line() const;
  bool fiq_line() const;
  uint32_t intpnd() const { return intpnd_; }
  uint32_t intmsk() const { return intmsk_; }
  // Called whenever irq_line() or fiq_line() may have changed.
  std::function<void()> on_lines_changed;

 private:
  void update();
  uint32_t intcon_ = 0, intpnd_ = 0, intmod_ = 0, intmsk_ = 0;
  uint32_t i_pslv_ = 0, i_pmst_ = 0;
};

}  // namespace vb
