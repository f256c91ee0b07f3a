// Direct access to the emulated core's registers.
//
// Why: Unicorn answers uc_reg_read through a dispatch that costs about 10 ns, and the
// per-instruction hook needs a register or the flags for many instructions (conditions,
// multipliers, transfer addresses, the fast paths); at tens of nanoseconds per guest
// instruction that call alone would be a large share. So the machine finds where the
// library keeps r0..r14 and the condition flags, once per engine, and reads them with a
// plain load.
//
// How: marker values are written through the library's interface and the process's
// writable memory is searched for them through /proc/self/mem (a page unmapped meanwhile
// by another thread is an error, not a fault; no sanitizer sees the reads); the place found
// is verified both ways (a write through the library shows at the place, a write at the
// place reads back through the library), and each flag's word is found and checked against
// every flag combination the library reports.
//
// On another Unicorn version or layout, or where /proc/self/mem cannot be read, nothing is
// found or a check fails, and every access goes through uc_reg_read and the CPSR:
// slower, with the same results (direct() and direct_flags() tell which).
//
// Valid inside hooks, where the library has stored its cached registers to memory; r15 is
// not kept there per instruction and is never read or written through this.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace vb {

class RegisterFile {
 public:
  explicit RegisterFile(uc_engine* uc);

  bool direct() const { return regs_ != nullptr; }
  bool direct_flags() const { return nf_ != nullptr; }

  uint32_t get(int n) const {  // n in 0..14
    if (regs_) return regs_[n];
    return slow_get(n);
  }
  void set(int n, uint32_t v) {  // n in 0..14
    if (regs_) {
      regs_[n] = v;
    } else {
      slow_set(n, v);
    }
  }
  // N, Z, C and V in their CPSR places, the rest 0.
  uint32_t nzcv() const {
    if (nf_)
      return (*nf_ & 0x80000000u) | (*zf_ == 0 ? 0x40000000u : 0) | (*cf_ ? 0x20000000u : 0) |
             ((*vf_ & 0x80000000u) >> 3);
    return slow_nzcv();
  }
  // r0..r14 as the library keeps them (nullptr without direct access).
  const uint32_t* raw() const { return regs_; }

 private:
  uint32_t slow_get(int n) const;
  void slow_set(int n, uint32_t v);
  uint32_t slow_nzcv() const;
  uc_engine* uc_;
  uint32_t* regs_ = nullptr;
  const uint32_t *nf_ = nullptr, *zf_ = nullptr, *cf_ = nullptr, *vf_ = nullptr;
};

}  // namespace vb
