// Unicorn 2.0.1's store path: every guest store to a RAM page that holds translated code
// (here, all of SDRAM: the firmware's code and data share pages) builds a "page
// collection" for the code check, allocating and freeing a tree each time, and the ARM
// target never reads it (it only passes it back to be freed; no ARM code path restarts a
// block from it). On that version the machine supplies the two functions the library
// calls through its symbol table, handing out one empty collection: the code check itself
// (which drops translations the store overwrites) runs unchanged. On any other version the
// library's own functions are used.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>

#include "core/machine_impl.h"

struct uc_struct;
struct page_collection;

namespace {

bool lean_version() {
  static const bool lean = [] {
    unsigned major = 0, minor = 0;
    unsigned v = uc_version(&major, &minor);
    // The result packs major, minor, patch and extra a byte each: 2.0.1 only.
    return major == 2 && minor == 0 && ((v >> 8) & 0xFF) == 1;
  }();
  return lean;
}

using LockFn = page_collection* (*)(uc_struct*, uint64_t, uint64_t);
using UnlockFn = void (*)(page_collection*);

struct Empty {
  void* tree = nullptr;
  void* max = nullptr;
} g_empty;

std::atomic<uint64_t> g_lean_stores{0};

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

}  // extern "C"

namespace vb {

uint64_t Machine::lean_store_checks() { return g_lean_stores.load(std::memory_order_relaxed); }

}  // namespace vb
