// Test-armed aborts: the ABORT input of the core, driven by a test. The armed words' pages
// are closed, so the run stops on any access to them; an access to an armed word enters
// the abort, any other access in those pages is run as the plain access it is, with its
// page open for that one instruction. Nothing here runs unless an abort is armed.
#include "core/machine_impl.h"

namespace vb {

namespace {
uint32_t pages_start(uint32_t addr) { return page_of(addr); }
uint32_t pages_end(uint32_t addr, uint32_t len) { return page_of(addr + len + kPageSize - 1); }
}  // namespace

void Machine::Impl::protect_abort_pages(const AbortRange& a, uint32_t prot) {
  uint32_t s = pages_start(a.addr), e = pages_end(a.addr, a.len);
  uc_mem_protect(uc, s, e - s, prot);
}

void Machine::arm_abort(uint32_t addr, uint32_t len, int count) {
  if (count <= 0 || len == 0) return;
  impl_->aborts.push_back({addr, len, count});
  impl_->protect_abort_pages(impl_->aborts.back(), UC_PROT_NONE);
}

bool Machine::Impl::claim_protection_stop(uint32_t addr) {
  prot_addr = addr;
  for (auto& a : aborts)
    if (a.count > 0 && addr - a.addr < a.len) return true;  // the run loop enters the abort
  for (auto& a : aborts) {
    // Protection works on whole pages: an access beside the armed words is a plain one.
    if (a.count > 0 && page_of(addr) >= pages_start(a.addr) && page_of(addr) < pages_end(a.addr, a.len)) {
      pass_through = true;
      return true;
    }
  }
  return false;
}

bool Machine::Impl::handle_abort_stop(uc_err err, RunResult& bad) {
  bool fetch = err == UC_ERR_FETCH_PROT;
  if (pass_through) {
    // Run the one instruction with its page open, then close the page again.
    pass_through = false;
    uint32_t at = fetch ? prot_addr : sim->current_pc;
    if (!fetch) {
      sim->cpu_cycles() -= last_cycles;  // charged again when it runs
      --m->insn_count_;
    }
    uint32_t page = page_of(prot_addr);
    uc_mem_protect(uc, page, kPageSize, normal_protection(page));
    // One instruction: the hook stops the run at the next instruction boundary.
    Cycle budget = budget_end;
    budget_end = sim->cpu_cycles() + 1;
    update_deadline();
    Impl* const outer = running;
    running = this;
    uc_err step = uc_emu_start(uc, at, 0xFFFFFFFFull, 0, 0);
    running = outer;
    budget_end = budget;
    uc_mem_protect(uc, page, kPageSize, UC_PROT_NONE);
    if (!fault.empty()) {
      bad = {StopReason::Fault, sim->current_pc, fault};
      return false;
    }
    if (step != UC_ERR_OK) {
      bad = {StopReason::Fault, at, std::string("CPU stopped: ") + uc_strerror(step) + " at " + hex(at)};
      return false;
    }
    return true;
  }
  for (auto it = aborts.begin(); it != aborts.end(); ++it) {
    if (it->count > 0 && prot_addr - it->addr < it->len) {
      if (--it->count == 0) {
        protect_abort_pages(*it, normal_protection(it->addr));
        aborts.erase(it);
        // Pages shared with another armed abort stay closed.
        for (auto& other : aborts)
          if (other.count > 0) protect_abort_pages(other, UC_PROT_NONE);
      }
      break;
    }
  }
  // The aborted instruction has been charged; a prefetch abort returns to it (+4 in the
  // link register), a data abort to the instruction after it (+8).
  if (fetch) {
    m->enter_exception(Exception::PrefetchAbort, prot_addr + 4);
  } else {
    m->enter_exception(Exception::DataAbort, sim->current_pc + 8);
  }
  return true;
}

}  // namespace vb
