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
    kAlignCheck = 1 << 9,  // word or halfword load/store whose address may be misaligned
    kBranch = 1 << 10,     // B (not BL) to a lower address: taken, it closes a loop pass
    // An unconditional transfer at base + or - an immediate (`reg` is the base, `imm` the
    // offset, kPre and kUp how it applies): its alignment is checked in line.
    kImmAddr = 1 << 11,
    kPre = 1 << 12,        // ... the offset applies before the access
    kUp = 1 << 13,         // ... and is added
    kSpecial = kCoprocessor | kMultiply | kDelayLoop,
    // The hook looks further than the table's cycles: a conditional instruction whose cost
    // depends on whether it executes, or any of the above.
    kSlow = 1 << 15,
  };
  uint8_t cycles = 1;  // when executed (and, for kPcWrite, when the PC is written)
  uint8_t cond = 0xE;
  uint8_t reg = 0;     // Rs of a multiply, the counter of a delay loop, a kImmAddr base
  uint16_t flags = 0;
  uint16_t imm = 0;    // a kImmAddr offset
  uint8_t align = 0;   // a kImmAddr access's alignment mask (1 or 3)
};

// `next` is the word after `word`, for recognising the counting loop.
ArmCost arm_cost(uint32_t word, uint32_t next);

// The address a single data transfer (LDR/STR, LDRH/STRH/LDRSB/LDRSH) accesses, given
// its base and offset registers' values (`reg(n)`, with `carry()` asked only for RRX), and the base
// after write-back.
struct TransferAddress {
  uint32_t addr;
  uint32_t writeback;  // the base register's new value (when wb)
  bool wb;
};
template <class RegFn, class CarryFn>
TransferAddress transfer_address(uint32_t w, uint32_t pc, RegFn reg, CarryFn carry);

// The m internal cycles of a multiply: 1 to 4, by how many top bytes of the multiplier are
// all zeros (or, for signed multiplies, all ones).
inline uint32_t arm_multiplier_cycles(uint32_t rs, bool is_signed) {
  auto all = [&](uint32_t mask) { return (rs & mask) == 0 || (is_signed && (rs & mask) == mask); };
  if (all(0xFFFFFF00u)) return 1;
  if (all(0xFFFF0000u)) return 2;
  if (all(0xFF000000u)) return 3;
  return 4;
}

template <class RegFn, class CarryFn>
TransferAddress transfer_address(uint32_t w, uint32_t pc, RegFn reg, CarryFn carry) {
  uint32_t rn = (w >> 16) & 0xF;
  uint32_t base = rn == 15 ? pc + 8 : reg(rn);
  uint32_t off;
  bool halfword = ((w >> 25) & 7) == 0;
  if (halfword) {
    off = (w & (1u << 22)) ? (((w >> 4) & 0xF0) | (w & 0xF)) : reg(w & 0xF);
  } else if (!(w & (1u << 25))) {
    off = w & 0xFFF;
  } else {
    uint32_t rm = reg(w & 0xF), amount = (w >> 7) & 0x1F;
    switch ((w >> 5) & 3) {
      case 0: off = rm << amount; break;
      case 1: off = amount ? rm >> amount : 0; break;
      case 2: off = amount ? static_cast<uint32_t>(static_cast<int32_t>(rm) >> amount)
                           : (rm & 0x80000000u ? 0xFFFFFFFFu : 0); break;
      default: off = amount ? (rm >> amount | rm << (32 - amount)) : ((carry() ? 0x80000000u : 0) | rm >> 1); break;
    }
  }
  bool pre = w & (1u << 24), up = w & (1u << 23);
  uint32_t moved = up ? base + off : base - off;
  if (pre) return {moved, moved, (w & (1u << 21)) != 0};
  return {base, moved, true};
}

}  // namespace vb
