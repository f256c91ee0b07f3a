// The fast paths: long waits that the machine runs in one step, giving exactly the cycles,
// registers and reads that running them instruction by instruction would give.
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

// Poll fast-forward: the same instruction reading the same register and getting the same
// value, with only a few instructions and no store in between, is a polling loop; when
// the model promises that the value holds until some cycle, the loop is advanced by whole
// periods to just before it.
void Machine::Impl::after_read(Device* d, uint32_t addr, uint32_t off, uint32_t value) {
  uint32_t pc = sim->current_pc;
  uint64_t insn = m->insn_count_;
  if (fast_forward && !observer && poll.valid && poll.addr == addr && poll.pc == pc && poll.value == value &&
      insn - poll.insn <= 4 && sim->cpu_cycles() > poll.cycle) {
    Cycle period = sim->cpu_cycles() - poll.cycle;
    Cycle until = d->stable_until(off);
    Cycle limit = deadline;
    if (until < limit) limit = until;
    if (limit > sim->cpu_cycles()) {
      uint64_t n = (limit - sim->cpu_cycles()) / period;
      if (n > 0) {
        sim->cpu_cycles() += n * period;
        m->skipped_cycles_ += n * period;
        m->insn_count_ += n * (insn - poll.insn);
        insn = m->insn_count_;
      }
    }
  }
  poll = {true, addr, pc, value, sim->cpu_cycles(), insn};
}

}  // namespace vb
