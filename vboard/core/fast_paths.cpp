// The fast paths: long waits that the machine runs in one step, giving exactly the cycles,
// registers and reads that running them instruction by instruction would give.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/machine_impl.h"

namespace vb {

// The counting loop `subs rN, rN, #1 / bcs|bne back`: run all but the last passes at once.
void Machine::Impl::skip_delay_loop(const ArmCost& c) {
  uint32_t v = regs->get(c.reg);
  // Taken passes still to come from this value on.
  uint64_t taken = (c.flags & ArmCost::kLoopNe) ? (v == 0 ? 0xFFFFFFFFull : v - 1) : v;
  if (taken < 2) return;
  uint64_t k = taken - 1;  // leave one ordinary pass and the exit
  Cycle room = deadline > sim->cpu_cycles() ? deadline - sim->cpu_cycles() : 0;
  // Land strictly before the deadline: the instruction boundary at the deadline must be
  // met by the hook, as a run in full meets it.
  if (k * 4 >= room) k = room ? (room - 1) / 4 : 0;
  if (k == 0) return;
  uint32_t nv = static_cast<uint32_t>(v - k);
  regs->set(c.reg, nv);
  sim->cpu_cycles() += k * 4;
  m->skipped_cycles_ += k * 4;
  m->insn_count_ += k * 2;
}

// Poll fast-forward: the same instruction reading the same register, with only a few
// instructions and no store in between, is a polling loop. When the model promises that
// the value it gave last holds until some cycle, the loop is advanced by whole periods
// before this read, so that this read is the first one after the promise (the first that
// may see a change), or the last one before the next boundary. `peek` tells, without the
// read's side effects, that this read would give the same value.
void Machine::Impl::before_read(Device* d, uint32_t addr, uint32_t off, unsigned size) {
  uint32_t pc = sim->current_pc;
  uint64_t insn = m->insn_count_;
  Cycle now = sim->cpu_cycles();
  if (!fast_forward || !skips_allowed() || !poll.valid || poll.addr != addr || poll.pc != pc || insn - poll.insn > 4 ||
      now <= poll.cycle)
    return;
  Cycle period = now - poll.cycle;
  Cycle until = d->stable_until(off);
  if (until < now) return;
  // The loop repeats only if this read gives what the last one gave.
  uint32_t v;
  if (!d->peek(off, size, v) || v != poll.value) return;
  uint64_t n = (until - now) / period + 1;
  // The instruction doing this read began last_cycles ago; moved on by n periods, it must
  // still begin before the deadline, where the hook would have stopped.
  Cycle begin = now - last_cycles;
  if (deadline <= begin + 1) return;
  n = std::min<uint64_t>(n, (deadline - begin - 1) / period);
  if (n == 0) return;
  sim->cpu_cycles() += n * period;
  m->skipped_cycles_ += n * period;
  m->insn_count_ += n * (insn - poll.insn);
}

void Machine::Impl::after_read(uint32_t addr, uint32_t value) {
  poll = {true, addr, sim->current_pc, value, sim->cpu_cycles(), m->insn_count_};
}

uint64_t Machine::idle_passes_skipped() const { return impl_->idle.passes_skipped; }

void Machine::Impl::idle_branch(uint32_t addr, uint32_t target, uint32_t cost) {
  if (!fast_forward || !idle_pass_skip || !skips_allowed() || sim->access_log_enabled || target > addr) return;
  IdlePass& p = idle;
  if (p.recording && target == p.head) {
    IdlePass::Backoff& b = p.backoff_of(target);
    if (idle_close(cost)) {
      p.failures = 0;
      if (b.head == target) b.next = 1;
    } else if (++p.failures > 1) {
      // Not an idle loop (or not yet): try it again later, and look for another head.
      if (b.head != target) b = {target, 0, 1};
      b.next = std::min<uint32_t>(b.next * 2, 1u << 14);
      b.wait = b.next;
      p.recording = false;
      p.failures = 0;
      return;
    }
    idle_start(target, cost);
    return;
  }
  // An inner loop of the pass goes on being recorded; a pass too long to be idle gives way.
  if (p.recording && m->insn_count_ - p.insn0 < 4096) return;
  IdlePass::Backoff& b = p.backoff_of(target);
  if (b.head == target && b.wait > 0) {
    --b.wait;
    p.recording = false;
    return;
  }
  p.have_last = false;
  p.failures = 0;
  idle_start(target, cost);
}

void Machine::Impl::idle_start(uint32_t head, uint32_t cost) {
  IdlePass& p = idle;
  p.recording = true;
  p.bad = false;
  p.head = head;
  for (int n = 0; n < 15; ++n) p.regs[n] = regs->get(n);
  uc_reg_read(uc, UC_ARM_REG_CPSR, &p.cpsr);
  p.start = sim->cpu_cycles() + cost;  // the pass begins when the branch has run
  p.insn0 = m->insn_count_;
  p.skipped0 = m->skipped_cycles_;
  p.logged0 = sim->logged();
  p.reads.clear();
  p.stores.clear();
  std::swap(p.writes, p.last_writes);
  p.writes.clear();
}

bool Machine::Impl::idle_close(uint32_t cost) {
  IdlePass& p = idle;
  Cycle now = sim->cpu_cycles();
  bool ok = !p.bad && sim->logged() == p.logged0 && m->skipped_cycles_ == p.skipped0;
  for (int n = 0; ok && n < 15; ++n) ok = regs->get(n) == p.regs[n];
  if (ok) {
    uint32_t cpsr;
    uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
    ok = cpsr == p.cpsr;
  }
  for (size_t i = 0; ok && i < p.stores.size(); ++i) {
    const uint8_t* h = m->host_ptr(p.stores[i].first, 4);
    uint32_t v;
    std::memcpy(&v, h, 4);
    ok = v == p.stores[i].second;
  }
  // Writes must be those of the pass before, at the same places in the pass.
  bool writes_ok = p.writes.empty() || (p.have_last && p.writes == p.last_writes);
  p.have_last = !p.bad;
  if (!ok) return false;
  if (!writes_ok) return true;  // as found; the next pass may repeat these writes
  Cycle period = now + cost - p.start;
  uint64_t insns = m->insn_count_ - p.insn0;
  if (period == 0 || deadline <= now + 1) return true;
  // The branch of the last skipped pass must begin before the deadline.
  uint64_t n = (deadline - now - 1) / period;
  for (const IdlePass::Read& r : p.reads) {
    Cycle until = std::min(r.until, r.d->stable_until(r.off));
    Cycle offset = r.at - p.start;
    if (until < p.start + period + offset) return true;
    n = std::min<uint64_t>(n, (until - p.start - offset) / period);
  }
  if (n == 0) return true;
  sim->cpu_cycles() += n * period;
  m->skipped_cycles_ += n * period;
  m->insn_count_ += n * insns;
  p.passes_skipped += n;
  return true;
}

void Machine::Impl::idle_store(uint32_t addr, uint32_t w) {
  // The words this store may write, and what they held before it.
  uint32_t first, words;
  if (((w >> 25) & 7) == 4) {  // STM
    uint32_t n = __builtin_popcount(w & 0xFFFF), base = regs->get((w >> 16) & 0xF);
    bool up = w & (1u << 23);
    first = up ? base : base - 4 * n;
    words = n + 1;  // with the word beside, whichever way the pre/post bit puts it
  } else if ((w & 0x0FB00FF0) == 0x01000090) {  // SWP
    first = regs->get((w >> 16) & 0xF);
    words = 1;
  } else {
    TransferAddress t = transfer_address(
        w, addr, [this](uint32_t n) { return regs->get(static_cast<int>(n)); }, [this] { return (regs->nzcv() & kCpsrC) != 0; });
    first = t.addr;
    words = 2;  // a misaligned word spans two
  }
  first &= ~3u;
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t a = first + 4 * i;
    const uint8_t* h = m->host_ptr(a, 4);
    if (!h) continue;  // a register or outside: the bus sees it
    bool known = false;
    for (const auto& s : idle.stores) known = known || s.first == a;
    if (known) continue;
    uint32_t v;
    std::memcpy(&v, h, 4);
    idle.stores.push_back({a, v});
  }
}

}  // namespace vb
