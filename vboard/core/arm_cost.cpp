#include "core/arm_cost.h"

namespace vb {

namespace {

ArmCost table_cost(uint32_t w, uint32_t next) {
  ArmCost c;
  c.cond = static_cast<uint8_t>(w >> 28);
  if (c.cond == 0xF) {
    // The "never" condition of ARMv4: the instruction does nothing.
    c.cond = 0xF;
    c.cycles = 1;
    return c;
  }
  uint32_t rd = (w >> 12) & 0xF;
  switch ((w >> 25) & 7) {
    case 0:
      if ((w & 0x0FFFFFF0) == 0x012FFF10) {  // BX
        c.cycles = 3;
        c.flags = ArmCost::kPcWrite | ArmCost::kCondCost;
      } else if ((w & 0x0FC000F0) == 0x00000090) {  // MUL, MLA: 1S + mI (+1I)
        c.cycles = static_cast<uint8_t>(1 + ((w >> 21) & 1));
        c.reg = (w >> 8) & 0xF;
        c.flags = ArmCost::kMultiply | ArmCost::kSignedMul | ArmCost::kCondCost;
      } else if ((w & 0x0F8000F0) == 0x00800090) {  // UMULL, UMLAL, SMULL, SMLAL: 1S + (m+1)I (+1I)
        c.cycles = static_cast<uint8_t>(2 + ((w >> 21) & 1));
        c.reg = (w >> 8) & 0xF;
        c.flags = ArmCost::kMultiply | ArmCost::kCondCost;
        if (w & (1u << 22)) c.flags |= ArmCost::kSignedMul;
      } else if ((w & 0x0FB00FF0) == 0x01000090) {  // SWP: 1S + 2N + 1I
        c.cycles = 4;
        c.flags = ArmCost::kStore | ArmCost::kCondCost;
      } else if ((w & 0x0E000090) == 0x00000090) {  // halfword and signed transfers
        // LDRH, STRH and LDRSH move halfwords; LDRSB a byte.
        if (((w >> 5) & 3) != 2) c.flags |= ArmCost::kAlignCheck;
        if (w & (1u << 20)) {
          c.cycles = rd == 15 ? 5 : 3;
          c.flags |= ArmCost::kCondCost | (rd == 15 ? ArmCost::kPcWrite : 0);
        } else {
          c.cycles = 2;
          c.flags |= ArmCost::kStore | ArmCost::kCondCost;
        }
      } else if ((w & 0x0FBF0FFF) == 0x010F0000 || (w & 0x0FB0FFF0) == 0x0120F000) {  // MRS, MSR
        c.cycles = 1;
      } else {  // data processing, register operand
        uint32_t op = (w >> 21) & 0xF;
        bool writes_rd = op < 8 || op > 11;
        c.cycles = static_cast<uint8_t>(1 + ((w >> 4) & 1));  // +1I for a shift by register
        if (writes_rd && rd == 15) {
          c.cycles += 2;
          c.flags = ArmCost::kPcWrite;
        }
        if (c.cycles > 1) c.flags |= ArmCost::kCondCost;
      }
      break;
    case 1:
      if ((w & 0x0FB0F000) == 0x0320F000) {  // MSR immediate
        c.cycles = 1;
      } else {
        uint32_t op = (w >> 21) & 0xF;
        bool writes_rd = op < 8 || op > 11;
        c.cycles = 1;
        if (writes_rd && rd == 15) {
          c.cycles = 3;
          c.flags = ArmCost::kPcWrite | ArmCost::kCondCost;
        }
        // The counting loop: subs rN, rN, #1 then bcs/bne back to it, both always-executed
        // subs and a conditional branch with offset -3 words.
        if ((w & 0xFFF00FFF) == 0xE2500001 && ((w >> 16) & 0xF) == rd && rd != 15 &&
            (next & 0x0FFFFFFF) == 0x0AFFFFFD && ((next >> 28) == 0x2 || (next >> 28) == 0x1)) {
          c.flags |= ArmCost::kDelayLoop;
          c.reg = static_cast<uint8_t>(rd);
          if ((next >> 28) == 0x1) c.flags |= ArmCost::kLoopNe;
        }
      }
      break;
    case 2:
    case 3:
      if (((w >> 25) & 7) == 3 && (w & 0x10)) {  // the architecturally undefined space
        c.flags = ArmCost::kCoprocessor;
        break;
      }
      if (w & (1u << 20)) {  // LDR: 1S + 1N + 1I, into the PC +1S +1N
        c.cycles = rd == 15 ? 5 : 3;
        c.flags = ArmCost::kCondCost | (rd == 15 ? ArmCost::kPcWrite : 0);
      } else {  // STR: 2N
        c.cycles = 2;
        c.flags = ArmCost::kStore | ArmCost::kCondCost;
      }
      if (!(w & (1u << 22))) {  // a word: its address may be misaligned
        bool literal = ((w >> 16) & 0xF) == 15 && !(w & (1u << 25)) && (w & 3) == 0;
        if (!literal) c.flags |= ArmCost::kAlignCheck;
      }
      break;
    case 4: {
      uint32_t n = __builtin_popcount(w & 0xFFFF);
      if (n == 0) n = 1;
      if (w & (1u << 20)) {  // LDM: nS + 1N + 1I, with the PC +1S +1N
        bool pc = w & (1u << 15);
        c.cycles = static_cast<uint8_t>(n + 2 + (pc ? 2 : 0));
        c.flags = ArmCost::kCondCost | (pc ? ArmCost::kPcWrite : 0);
      } else {  // STM: (n-1)S + 2N
        c.cycles = static_cast<uint8_t>(n + 1);
        c.flags = ArmCost::kStore | ArmCost::kCondCost;
      }
      break;
    }
    case 5:  // B, BL: 2S + 1N
      c.cycles = 3;
      c.flags = ArmCost::kPcWrite | ArmCost::kCondCost;
      if (!(w & (1u << 24)) && (w & 0x00800000u)) c.flags |= ArmCost::kBranch;  // B backwards
      break;
    case 6:  // LDC, STC
      c.flags = ArmCost::kCoprocessor;
      break;
    case 7:
      if (w & (1u << 24)) {  // SWI: 2S + 1N
        c.cycles = 3;
        c.flags = ArmCost::kPcWrite | ArmCost::kCondCost;
      } else {  // CDP, MCR, MRC
        c.flags = ArmCost::kCoprocessor;
      }
      break;
  }
  return c;
}

}  // namespace

ArmCost arm_cost(uint32_t w, uint32_t next) {
  ArmCost c = table_cost(w, next);
  // An unconditional word or halfword transfer with an immediate offset from a base other
  // than the PC (the common case) has its alignment checked in line by the hook.
  uint32_t rn = (w >> 16) & 0xF;
  bool word_imm = ((w >> 25) & 7) == 2;
  bool half_imm = ((w >> 25) & 7) == 0 && (w & (1u << 22));
  if ((c.flags & ArmCost::kAlignCheck) && c.cond == 0xE && rn != 15 && (word_imm || half_imm) &&
      !(c.flags & (ArmCost::kSpecial | ArmCost::kBranch))) {
    c.flags |= ArmCost::kImmAddr;
    if (w & (1u << 24)) c.flags |= ArmCost::kPre;
    if (w & (1u << 23)) c.flags |= ArmCost::kUp;
    c.reg = static_cast<uint8_t>(rn);
    c.imm = static_cast<uint16_t>(word_imm ? (w & 0xFFF) : (((w >> 4) & 0xF0) | (w & 0xF)));
    c.align = word_imm ? 3 : 1;
    return c;
  }
  if ((c.cond != 0xE && (c.flags & ArmCost::kCondCost)) ||
      (c.flags & (ArmCost::kSpecial | ArmCost::kAlignCheck | ArmCost::kBranch)))
    c.flags |= ArmCost::kSlow;
  return c;
}

}  // namespace vb
