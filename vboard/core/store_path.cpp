// Unicorn 2.0.1's store path. That version keeps no record of which RAM has been written
// since code was translated from it, so every guest store to RAM leaves the translated
// code for the library's slow path and its check for translations the store overwrites
// (about 75 ns a store). Two remedies, both only on that version (any other version gets
// the library's own functions):
//
// - The check builds a "page collection", allocating and freeing a tree each time, which
//   the ARM target never reads (it only passes it back to be freed; no ARM code path
//   restarts a block from it). The machine supplies the two functions the library calls
//   through its symbol table and hands out one empty collection; the check itself runs
//   unchanged.
// - Pages that hold no code need no check at all. When the library fills a TLB entry,
//   the machine marks it for the fast path (the library's own `tlb_set_dirty`, which it
//   uses for the same purpose once it knows a page is free of code) if the page is SDRAM,
//   open, without an armed abort, and has never held an executed instruction. The hook's
//   first meeting with an instruction on a page makes it a code page and drops its TLB
//   entry before the instruction runs, so stores there take the check again.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>

#include "core/machine_impl.h"

struct uc_struct;
struct page_collection;
struct CPUState;

extern "C" {
void tlb_set_dirty_arm(CPUState* cpu, uint32_t vaddr);
void tlb_flush_page_arm(CPUState* cpu, uint32_t addr);
}

namespace {

bool lean_version() {
  static const bool lean = vb::unicorn_2_0_1();
  return lean;
}

using LockFn = page_collection* (*)(uc_struct*, uint64_t, uint64_t);
using UnlockFn = void (*)(page_collection*);

struct Empty {
  void* tree = nullptr;
  void* max = nullptr;
} g_empty;

std::atomic<uint64_t> g_lean_stores{0};

// The library's TLB fill and the calls that mark and drop entries (32-bit guest
// addresses; the transaction attributes are one word of bit fields, passed through).
struct MemTxAttrsWord {
  uint32_t bits;
};
using SetPageFn = void (*)(CPUState*, uint32_t, uint64_t, MemTxAttrsWord, int, int, uint32_t);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) page_collection* page_collection_lock_arm(uc_struct* uc, uint64_t start,
                                                                                 uint64_t end) {
  if (lean_version()) {
    g_lean_stores.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<page_collection*>(&g_empty);
  }
  static const LockFn real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
  return real(uc, start, end);
}

__attribute__((visibility("default"))) void page_collection_unlock_arm(page_collection* set) {
  if (reinterpret_cast<void*>(set) == &g_empty) return;
  static const UnlockFn real = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
  real(set);
}

__attribute__((visibility("default"))) void tlb_set_page_with_attrs_arm(CPUState* cpu, uint32_t vaddr, uint64_t paddr,
                                                                        MemTxAttrsWord attrs, int prot, int mmu_idx,
                                                                        uint32_t size) {
  static const SetPageFn real = reinterpret_cast<SetPageFn>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
  real(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
  vb::Machine::Impl* m = vb::Machine::Impl::running;
  if (!m || !lean_version()) return;
  m->cpu_state = cpu;
  if (size <= vb::kPageSize && m->store_fast_allowed(vb::page_of(vaddr))) tlb_set_dirty_arm(cpu, vaddr);
}

}  // extern "C"

namespace vb {

thread_local Machine::Impl* Machine::Impl::running = nullptr;

uint64_t Machine::lean_store_checks() { return g_lean_stores.load(std::memory_order_relaxed); }

bool Machine::Impl::store_fast_allowed(uint32_t page) const {
  uint32_t off = page - Machine::kSdramBase;
  if (off >= Machine::kSdramSize || !m->sdram_ready() || code_pages[off / kPageSize]) return false;
  for (const AbortRange& a : aborts)
    if (a.count > 0 && uint64_t{page} + kPageSize > a.addr && page < uint64_t{a.addr} + a.len) return false;
  return true;
}

void Machine::Impl::note_code_page(uint32_t addr) {
  uint32_t off = addr - Machine::kSdramBase;
  if (off >= Machine::kSdramSize || code_pages[off / kPageSize]) return;
  code_pages[off / kPageSize] = 1;
  if (cpu_state && lean_version()) tlb_flush_page_arm(static_cast<CPUState*>(cpu_state), page_of(addr));
}

}  // namespace vb
