// ARM7TDMI instruction timing, from the processor manual's S/N/I cycle counts, with
// every cycle one MCLK (no wait states), and the facts the machine needs per instruction.
#pragma once

#include <cstdint>

namespace vb {

struct ArmCost {
  enum : uint16_t {
    kPcWrite = 1 << 0,     // may write the PC: its cost assumes it does
    kCondCost = 1 << 2,    // costs more than 1S when executed: a failed condition is checked
    kStore = 1 << 3,       // writes memory
    kCoprocessor = 1 << 4, // no coprocessor on this core: undefined
    kMultiply = 1 << 5,    // add arm_multiplier_cycles(Rs)
    kSignedMul = 1 << 6,
    kDelayLoop = 1 << 7,   // subs rN, rN, #1 followed by a branch back to it
    kLoopNe = 1 << 8,      // ... the branch is bne (else bcs)
    kSpecial = kCoprocessor | kMultiply | kDelayLoop,
  };
  uint8_t cycles = 1;  // when executed (and, for kPcWrite, when the PC is written)
  uint8_t cond = 0xE;
  uint8_t reg = 0;     // Rs of a multiply, the counter of a delay loop
  uint16_t flags = 0;
};

// `next` is the word after `word`, for recognising the counting loop.
ArmCost arm_cost(uint32_t word, uint32_t next);

// The m internal cycles of a multiply: 1 to 4, by how many top bytes of the multiplier are
// all zeros (or, for signed multiplies, all ones).
inline uint32_t arm_multiplier_cycles(uint32_t rs, bool is_signed) {
  auto all = [&](uint32_t mask) { return (rs & mask) == 0 || (is_signed && (rs & mask) == mask); };
  if (all(0xFFFFFF00u)) return 1;
  if (all(0xFFFF0000u)) return 2;
  if (all(0xFF000000u)) return 3;
  return 4;
}

}  // namespace vb
