#include "core/machine.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/arm_cost.h"

namespace vb {

namespace {

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

constexpr uint32_t kSlotShift = 14;  // 16 KB register slots in the SFR area
constexpr uint32_t kSlots = Machine::kSfrSize >> kSlotShift;

// Vector offsets and modes of the exceptions.
struct ExceptionInfo {
  uint32_t vector;
  uint32_t mode;
  bool sets_f;
  const char* name;
};
constexpr ExceptionInfo info_of(Exception e) {
  switch (e) {
    case Exception::Reset: return {0x00, 0x13, true, "reset"};
    case Exception::Undefined: return {0x04, 0x1B, false, "undefined instruction"};
    case Exception::Swi: return {0x08, 0x13, false, "software interrupt"};
    case Exception::PrefetchAbort: return {0x0C, 0x17, false, "prefetch abort"};
    case Exception::DataAbort: return {0x10, 0x17, false, "data abort"};
    case Exception::Irq: return {0x18, 0x12, false, "IRQ"};
    case Exception::Fiq: return {0x1C, 0x11, true, "FIQ"};
  }
  return {0, 0x13, true, "?"};
}

bool condition_passes(uint32_t cond, uint32_t cpsr) {
  bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    case 0xE: return true;
    default: return false;
  }
}

// Unicorn numbers r0..r12 in a row, but not SP, LR and PC.
int uc_reg_of(int n) {
  switch (n) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case 15: return UC_ARM_REG_PC;
    default: return UC_ARM_REG_R0 + n;
  }
}

}  // namespace

struct Machine::Impl {
  Machine* m;
  Sim* sim;
  uc_engine* uc = nullptr;
  csh cs = 0;
  std::vector<uint8_t> rom, sdram;
  std::array<Device*, kSlots> slots{};
  Device* latch = nullptr;

  // Decode cache, direct mapped by word address.
  struct Entry {
    uint32_t addr = 1;  // never a valid instruction address
    uint32_t word = 0;
    ArmCost cost;
  };
  std::vector<Entry> cache = std::vector<Entry>(1 << 16);

  // The instruction charged last, for the adjustments known only once the next one begins.
  uint32_t prev_addr = 0;
  ArmCost prev{};
  bool prev_valid = false;

  // Run control.
  Cycle deadline = kNever;  // the earliest of the next scheduled event and the budget end
  Cycle budget_end = kNever;
  bool irq_line = false, fiq_line = false;
  bool reset_requested = false;
  std::atomic<bool> stop_requested{false};
  bool take_cpu_exceptions = false;
  int stalls = 0;
  bool pass_through = false;

  // A pending exception found inside a hook, entered by the run loop.
  bool pending = false;
  Exception pending_kind = Exception::Reset;
  uint32_t pending_lr = 0;
  std::string fault;  // a fault report ends the run

  // Test-armed aborts.
  struct AbortRange {
    uint32_t addr, len;
    int count;
  };
  std::vector<AbortRange> aborts;
  uint32_t prot_addr = 0;

  // Poll fast-forward.
  struct Poll {
    bool valid = false;
    uint32_t addr = 0, pc = 0, value = 0;
    Cycle cycle = 0;
    uint64_t insn = 0;
  } poll;
  bool fast_forward = true;

  void update_deadline() {
    Cycle e = sim->next_event();
    deadline = e < budget_end ? e : budget_end;
  }

  const ArmCost& decode(uint32_t addr) {
    Entry& e = cache[(addr >> 2) & 0xFFFF];
    const uint8_t* p = m->host_ptr(addr, 8);
    uint32_t word = 0, next = 0;
    if (p) {
      std::memcpy(&word, p, 4);
      std::memcpy(&next, p + 4, 4);
    }
    if (e.addr == addr && e.word == word) return e.cost;
    e.addr = addr;
    e.word = word;
    e.cost = arm_cost(word, next);
    return e.cost;
  }

  void stop_with(Exception kind, uint32_t lr) {
    pending = true;
    pending_kind = kind;
    pending_lr = lr;
    uc_emu_stop(uc);
  }

  // The hook runs before each instruction executes.
  static void on_code(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* user) {
    auto* self = static_cast<Impl*>(user);
    Sim& sim = *self->sim;
    uint32_t addr = static_cast<uint32_t>(address);

    // What the previous instruction really cost, now that we know where it went.
    if (self->prev_valid && self->prev.cond != 0xE) {
      bool executed;
      if (self->prev.flags & ArmCost::kPcWrite) {
        executed = addr != self->prev_addr + 4;
      } else if (self->prev.flags & ArmCost::kCondCost) {
        uint32_t cpsr;
        uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
        executed = condition_passes(self->prev.cond, cpsr);
      } else {
        executed = true;  // same cost either way
      }
      if (!executed) sim.cycle -= self->prev.cycles - 1;
    }
    self->prev_valid = false;

    if (sim.cycle >= self->deadline) {
      sim.run_due();
      self->update_deadline();
      if (sim.cycle >= self->budget_end) {
        uc_emu_stop(uc);
        return;
      }
    }
    if (self->reset_requested) {
      self->stop_with(Exception::Reset, 0);
      return;
    }
    if (self->irq_line || self->fiq_line) {
      uint32_t cpsr;
      uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
      if (self->fiq_line && !(cpsr & 0x40)) {
        self->stop_with(Exception::Fiq, addr + 4);
        return;
      }
      if (self->irq_line && !(cpsr & 0x80)) {
        self->stop_with(Exception::Irq, addr + 4);
        return;
      }
    }
    if (self->stop_requested.load(std::memory_order_relaxed)) {
      uc_emu_stop(uc);
      return;
    }

    const ArmCost& c = self->decode(addr);
    sim.current_pc = addr;
    self->m->insn_count_++;
    uint32_t cycles = c.cycles;
    if (c.flags & ArmCost::kSpecial) {
      if (c.flags & ArmCost::kCoprocessor) {
        // No coprocessor answers on this core: the instruction is undefined. (The
        // emulated core model has CP15, so the machine must not let it execute.)
        uint32_t cpsr;
        uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
        if (condition_passes(c.cond, cpsr)) {
          self->stop_with(Exception::Undefined, addr + 4);
          return;
        }
      }
      if (c.flags & ArmCost::kMultiply) {
        uint32_t rs;
        uc_reg_read(uc, uc_reg_of(c.reg), &rs);
        cycles += arm_multiplier_cycles(rs, c.flags & ArmCost::kSignedMul);
      }
      if ((c.flags & ArmCost::kDelayLoop) && self->fast_forward) self->skip_delay_loop(c);
    }
    if (c.flags & ArmCost::kStore) self->poll.valid = false;
    sim.cycle += cycles;
    self->prev = c;
    self->prev.cycles = static_cast<uint8_t>(cycles);
    self->prev_addr = addr;
    self->prev_valid = true;
  }

  // The counting loop `subs rN, rN, #1 / bcs|bne back`: run all but the last passes at once.
  void skip_delay_loop(const ArmCost& c) {
    int reg = uc_reg_of(c.reg);
    uint32_t v;
    uc_reg_read(uc, reg, &v);
    // Taken passes still to come from this value on.
    uint64_t taken = (c.flags & ArmCost::kLoopNe) ? (v == 0 ? 0xFFFFFFFFull : v - 1) : v;
    if (taken < 2) return;
    uint64_t k = taken - 1;  // leave one ordinary pass and the exit
    Cycle room = deadline > sim->cycle ? deadline - sim->cycle : 0;
    if (k * 4 > room) k = room / 4;
    if (k == 0) return;
    uint32_t nv = static_cast<uint32_t>(v - k);
    uc_reg_write(uc, reg, &nv);
    sim->cycle += k * 4;
    m->skipped_cycles_ += k * 4;
    m->insn_count_ += k * 2;
  }

  // Poll fast-forward: the same instruction reading the same register and getting the same
  // value, with only a few instructions and no store in between, is a polling loop; when
  // the model promises that the value holds until some cycle, the loop is advanced by whole
  // periods to just before it.
  void after_read(Device* d, uint32_t addr, uint32_t off, uint32_t value) {
    uint32_t pc = sim->current_pc;
    uint64_t insn = m->insn_count_;
    if (fast_forward && poll.valid && poll.addr == addr && poll.pc == pc && poll.value == value &&
        insn - poll.insn <= 4 && sim->cycle > poll.cycle) {
      Cycle period = sim->cycle - poll.cycle;
      Cycle until = d->stable_until(off);
      Cycle limit = deadline;
      if (until < limit) limit = until;
      if (limit > sim->cycle) {
        uint64_t n = (limit - sim->cycle) / period;
        if (n > 0) {
          sim->cycle += n * period;
          m->skipped_cycles_ += n * period;
          m->insn_count_ += n * (insn - poll.insn);
          insn = m->insn_count_;
        }
      }
    }
    poll = {true, addr, pc, value, sim->cycle, insn};
  }

  void log_access(uint32_t addr, unsigned size, bool write, uint32_t value) {
    if (sim->access_log_enabled)
      sim->accesses.push_back({sim->cycle, sim->current_pc, addr, static_cast<uint8_t>(size), write, value});
  }

  void unhandled(const char* what, uint32_t addr, unsigned size, uint32_t value, bool write) {
    std::string msg = std::string("unhandled ") + what + " of " + std::to_string(size) + " byte" +
                      (size == 1 ? "" : "s") + " at " + hex(addr);
    if (write) msg += " (value " + hex(value) + ")";
    msg += " by the instruction at " + hex(sim->current_pc) + ": " + m->disassemble(sim->current_pc);
    fault = msg;
    sim->report_fault(msg);
    uc_emu_stop(uc);
  }

  static uint64_t sfr_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t addr = kSfrBase + static_cast<uint32_t>(offset);
    Device* d = self->slots[offset >> kSlotShift];
    uint32_t v = 0;
    if (!d || !d->read(addr - d->base(), size, v)) {
      self->unhandled("read", addr, size, 0, false);
      return 0;
    }
    self->log_access(addr, size, false, v);
    self->after_read(d, addr, addr - d->base(), v);
    return v;
  }

  static void sfr_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t addr = kSfrBase + static_cast<uint32_t>(offset);
    Device* d = self->slots[offset >> kSlotShift];
    uint32_t v = static_cast<uint32_t>(value);
    self->poll.valid = false;
    self->log_access(addr, size, true, v);
    if (!d || !d->write(addr - d->base(), size, v)) {
      self->unhandled("write", addr, size, v, true);
    } else if (d->on_written) {
      d->on_written(addr - d->base());
    }
    // A model may have scheduled an event or changed the interrupt lines.
    self->update_deadline();
  }

  static uint64_t latch_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t addr = kLatchBase + static_cast<uint32_t>(offset);
    uint32_t v = 0;
    if (!self->latch || !self->latch->read(static_cast<uint32_t>(offset), size, v)) {
      self->unhandled("read", addr, size, 0, false);
      return 0;
    }
    self->log_access(addr, size, false, v);
    return v;
  }

  static void latch_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t addr = kLatchBase + static_cast<uint32_t>(offset);
    uint32_t v = static_cast<uint32_t>(value);
    self->poll.valid = false;
    self->log_access(addr, size, true, v);
    if (!self->latch || !self->latch->write(static_cast<uint32_t>(offset), size, v))
      self->unhandled("write", addr, size, v, true);
  }

  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t addr = static_cast<uint32_t>(address);
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch"
                       : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                       : "read";
    std::string msg = std::string(what) + " of " + std::to_string(size) + " bytes at " + hex(addr) +
                      ", outside the memory map";
    if (type == UC_MEM_WRITE_UNMAPPED) msg += " (value " + hex(static_cast<uint32_t>(value)) + ")";
    if (type != UC_MEM_FETCH_UNMAPPED)
      msg += ", by the instruction at " + hex(self->sim->current_pc) + ": " + self->m->disassemble(self->sim->current_pc);
    else
      msg += " (last instruction at " + hex(self->sim->current_pc) + ": " + self->m->disassemble(self->sim->current_pc) + ")";
    self->fault = msg;
    self->sim->report_fault(msg);
    return false;
  }

  static bool on_prot(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t addr = static_cast<uint32_t>(address);
    self->prot_addr = addr;
    for (auto& a : self->aborts) {
      if (a.count > 0 && addr - a.addr < a.len) return false;  // the run loop enters the abort
    }
    for (auto& a : self->aborts) {
      // Protection works on whole pages: an access beside the armed words is a plain one,
      // which the run loop performs with the page open.
      if (a.count > 0 && (addr & ~0x3FFu) - (a.addr & ~0x3FFu) <= a.len) {
        self->pass_through = true;
        return false;
      }
    }
    std::string msg;
    uint32_t pc = self->sim->current_pc;
    bool in_sdram = addr - kSdramBase < kSdramSize;
    const char* what = type == UC_MEM_FETCH_PROT ? "instruction fetch" : type == UC_MEM_WRITE_PROT ? "write" : "read";
    if (in_sdram) {
      msg = std::string("SDRAM ") + what + " at " + hex(addr) +
            " before the memory controller has set up banks 6/7 and the refresh";
    } else {
      msg = std::string(what) + " of " + std::to_string(size) + " bytes at " + hex(addr) + " (value " +
            hex(static_cast<uint32_t>(value)) + "): boot memory is read-only";
    }
    if (type != UC_MEM_FETCH_PROT) msg += ", by the instruction at " + hex(pc) + ": " + self->m->disassemble(pc);
    self->fault = msg;
    self->sim->report_fault(msg);
    return false;
  }

  static void on_intr(uc_engine* uc, uint32_t intno, void* user) {
    auto* self = static_cast<Impl*>(user);
    uint32_t pc;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    if (intno == 2) {  // SWI: the PC already addresses the next instruction
      self->stop_with(Exception::Swi, pc);
    } else if (intno == 1) {
      self->stop_with(Exception::Undefined, self->sim->current_pc + 4);
    } else {
      self->fault = "CPU exception " + std::to_string(intno) + " at " + hex(self->sim->current_pc);
      uc_emu_stop(uc);
    }
  }
};

Machine::Machine() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.m = this;
  i.sim = &sim_;
  auto check = [](uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
  };
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &i.uc), "open");
  check(uc_ctl_set_cpu_model(i.uc, UC_CPU_ARM_TI925T), "cpu model");
  i.rom.assign(kRomSize, 0xFF);  // erased flash
  i.sdram.assign(kSdramSize, 0);
  check(uc_mem_map_ptr(i.uc, kRomBase, kRomSize, UC_PROT_READ | UC_PROT_EXEC, i.rom.data()), "map boot memory");
  check(uc_mem_map_ptr(i.uc, kSdramBase, kSdramSize, UC_PROT_NONE, i.sdram.data()), "map SDRAM");
  check(uc_mmio_map(i.uc, kSfrBase, kSfrSize, &Impl::sfr_read, &i, &Impl::sfr_write, &i), "map registers");
  check(uc_mmio_map(i.uc, kLatchBase, kLatchSize, &Impl::latch_read, &i, &Impl::latch_write, &i), "map latch");
  uc_hook h;
  check(uc_hook_add(i.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_code), &i, 1, 0), "code hook");
  check(uc_hook_add(i.uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Impl::on_unmapped), &i, 1, 0),
        "unmapped hook");
  check(uc_hook_add(i.uc, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Impl::on_prot), &i, 1, 0), "prot hook");
  check(uc_hook_add(i.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_intr), &i, 1, 0), "intr hook");
  if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &i.cs) != CS_ERR_OK) i.cs = 0;
  sim_.on_fault = [this] { uc_emu_stop(impl_->uc); };
  reset_cpu(0);
}

Machine::~Machine() {
  if (impl_->cs) cs_close(&impl_->cs);
  if (impl_->uc) uc_close(impl_->uc);
}

void Machine::attach(Device& d) {
  if (d.base() < kSfrBase || d.base() + d.size() > kSfrBase + kSfrSize)
    throw std::logic_error(d.name() + ": outside the register area");
  for (uint32_t a = d.base(); a < d.base() + d.size(); a += 1u << kSlotShift) {
    Device*& slot = impl_->slots[(a - kSfrBase) >> kSlotShift];
    if (slot) throw std::logic_error(d.name() + ": register slot taken by " + slot->name());
    slot = &d;
  }
}

void Machine::attach_latch(Device& d) { impl_->latch = &d; }

uint8_t* Machine::host_ptr(uint32_t addr, uint32_t len) {
  if (addr < kRomSize && len <= kRomSize - addr) return impl_->rom.data() + addr;
  if (addr - kSdramBase < kSdramSize && len <= kSdramSize - (addr - kSdramBase))
    return impl_->sdram.data() + (addr - kSdramBase);
  return nullptr;
}

void Machine::load(uint32_t addr, const void* data, uint32_t len) {
  uint8_t* p = host_ptr(addr, len);
  if (!p) throw std::out_of_range("load of " + std::to_string(len) + " bytes at " + hex(addr) + " outside memory");
  std::memcpy(p, data, len);
}

void Machine::read_bytes(uint32_t addr, void* out, uint32_t len) {
  uint8_t* p = host_ptr(addr, len);
  if (!p) throw std::out_of_range("read of " + std::to_string(len) + " bytes at " + hex(addr) + " outside memory");
  std::memcpy(out, p, len);
}

uint32_t Machine::read32(uint32_t addr) {
  uint32_t v;
  read_bytes(addr, &v, 4);
  return v;
}

void Machine::write32(uint32_t addr, uint32_t value) { load(addr, &value, 4); }

void Machine::set_sdram_ready(bool ready) {
  sdram_ready_ = ready;
  uc_mem_protect(impl_->uc, kSdramBase, kSdramSize, ready ? UC_PROT_ALL : UC_PROT_NONE);
  // Re-apply the protections of armed aborts inside SDRAM.
  for (auto& a : impl_->aborts)
    if (a.count > 0) arm_abort(a.addr, a.len, 0);
}

uint32_t Machine::reg(int n) {
  uint32_t v;
  uc_reg_read(impl_->uc, uc_reg_of(n), &v);
  return v;
}
void Machine::set_reg(int n, uint32_t value) {
  uc_reg_write(impl_->uc, uc_reg_of(n), &value);
}
uint32_t Machine::pc() { return reg(15); }
void Machine::set_pc(uint32_t pc) { set_reg(15, pc); }
uint32_t Machine::cpsr() {
  uint32_t v;
  uc_reg_read(impl_->uc, UC_ARM_REG_CPSR, &v);
  return v & ~0x100u;  // the emulated core reports an abort-mask bit that ARMv4T does not have
}
void Machine::set_cpsr(uint32_t value) { uc_reg_write(impl_->uc, UC_ARM_REG_CPSR, &value); }
uint32_t Machine::spsr() {
  uint32_t v;
  uc_reg_read(impl_->uc, UC_ARM_REG_SPSR, &v);
  return v;
}

uint32_t Machine::banked_sp(uint32_t mode) {
  uint32_t saved;
  uc_reg_read(impl_->uc, UC_ARM_REG_CPSR, &saved);
  uint32_t probe = (saved & ~0x1Fu) | mode;
  set_cpsr(probe);
  uint32_t sp = reg(13);
  uc_reg_write(impl_->uc, UC_ARM_REG_CPSR, &saved);
  return sp;
}

void Machine::reset_cpu(uint32_t pc) {
  set_cpsr(0xD3);
  set_pc(pc);
  impl_->prev_valid = false;
  impl_->poll.valid = false;
}

void Machine::set_irq_line(bool level) { impl_->irq_line = level; }
void Machine::set_fiq_line(bool level) { impl_->fiq_line = level; }
void Machine::request_reset() { impl_->reset_requested = true; }
void Machine::set_cpu_exceptions(bool take) { impl_->take_cpu_exceptions = take; }
void Machine::set_fast_forward(bool on) { impl_->fast_forward = on; }

void Machine::arm_abort(uint32_t addr, uint32_t len, int count) {
  if (count > 0) impl_->aborts.push_back({addr, len, count});
  uint32_t page = 0x400;
  uint32_t start = addr & ~(page - 1), end = (addr + len + page - 1) & ~(page - 1);
  uc_mem_protect(impl_->uc, start, end - start, UC_PROT_NONE);
}

void Machine::stop() {
  impl_->stop_requested = true;
  uc_emu_stop(impl_->uc);
}

std::string Machine::disassemble(uint32_t addr) {
  uint8_t* p = host_ptr(addr, 4);
  if (!p) return "(no code there)";
  uint32_t word;
  std::memcpy(&word, p, 4);
  std::string out = hex(word);
  if (impl_->cs) {
    cs_insn* insn = nullptr;
    size_t n = cs_disasm(impl_->cs, p, 4, addr, 1, &insn);
    if (n == 1) {
      out += std::string(" ") + insn[0].mnemonic + " " + insn[0].op_str;
    } else {
      out += " (undefined)";
    }
    if (insn) cs_free(insn, n);
  }
  return out;
}

void Machine::enter_exception(Exception e, uint32_t lr) {
  ExceptionInfo x = info_of(e);
  uint32_t old;
  uc_reg_read(impl_->uc, UC_ARM_REG_CPSR, &old);
  old &= ~0x100u;
  uint32_t now = (old & ~0x3Fu) | x.mode | 0x80 | (x.sets_f ? 0x40 : 0);  // ARM state, I set
  // The CPSR first: the write switches to the new mode's register bank.
  set_cpsr(now);
  if (e != Exception::Reset) {
    uc_reg_write(impl_->uc, UC_ARM_REG_SPSR, &old);
    set_reg(14, lr);
  }
  set_pc(x.vector);
  // 2S + 1N, like a branch; a SWI has paid them as its own cost.
  if (e != Exception::Swi) sim_.cycle += 3;
  sim_.log("cpu", std::string("exception ") + x.name, lr);
}

uint32_t Machine::normal_protection(uint32_t addr) const {
  if (addr - kSdramBase < kSdramSize) return sdram_ready_ ? UC_PROT_ALL : UC_PROT_NONE;
  return UC_PROT_READ | UC_PROT_EXEC;  // boot memory
}

RunResult Machine::run(uint64_t max_cycles, uint32_t return_addr) {
  Impl& i = *impl_;
  i.stop_requested = false;
  i.fault.clear();
  i.budget_end = max_cycles >= kNever - sim_.cycle ? kNever : sim_.cycle + max_cycles;
  for (;;) {
    i.update_deadline();
    i.pending = false;
    uint32_t start = pc();
    if (return_addr && start == return_addr) return {StopReason::Returned, start, ""};
    i.prev_valid = false;
    uint64_t insns_before = insn_count_;
    Cycle cycle_before = sim_.cycle;
    uc_err err = uc_emu_start(i.uc, start, return_addr ? return_addr : 0xFFFFFFFFull, 0, 0);
    uint32_t now_pc = pc();
    // Unicorn turns the code at a stop address into an exit when it translates it, and keeps
    // that translation: forget it, so that a later run may execute there.
    if (return_addr) uc_ctl_remove_cache(i.uc, return_addr, return_addr + 4);
    if (err == UC_ERR_OK && !i.pending && now_pc == start && insn_count_ == insns_before &&
        sim_.cycle == cycle_before && !i.stop_requested && sim_.cycle < i.budget_end) {
      // Nothing ran: a stale translation of an earlier stop address. Forget it and go on.
      uc_ctl_remove_cache(i.uc, start, start + 4);
      if (++i.stalls > 2) {
        std::string msg = "CPU makes no progress at " + hex(start);
        sim_.report_fault(msg);
        return {StopReason::Fault, start, msg};
      }
      continue;
    }
    i.stalls = 0;
    if (!i.fault.empty()) return {StopReason::Fault, sim_.current_pc, i.fault};
    if (err == UC_ERR_INSN_INVALID) {
      i.pending = true;
      i.pending_kind = Exception::Undefined;
      i.pending_lr = now_pc + 4;
      sim_.current_pc = now_pc;
    } else if ((err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT || err == UC_ERR_FETCH_PROT) &&
               i.pass_through) {
      // Run the one instruction with its page open, then close the page again.
      i.pass_through = false;
      bool fetch = err == UC_ERR_FETCH_PROT;
      uint32_t at = fetch ? i.prot_addr : sim_.current_pc;
      if (!fetch && i.prev_valid) {
        sim_.cycle -= i.prev.cycles;  // charged again when it runs
        --insn_count_;
      }
      uint32_t page = i.prot_addr & ~0x3FFu;
      uc_mem_protect(i.uc, page, 0x400, normal_protection(page));
      i.prev_valid = false;
      // One instruction: the hook stops the run at the next instruction boundary.
      Cycle budget = i.budget_end;
      i.budget_end = sim_.cycle + 1;
      i.update_deadline();
      uc_err step = uc_emu_start(i.uc, at, 0xFFFFFFFFull, 0, 0);
      i.budget_end = budget;
      uc_mem_protect(i.uc, page, 0x400, UC_PROT_NONE);
      if (!i.fault.empty()) return {StopReason::Fault, sim_.current_pc, i.fault};
      if (step != UC_ERR_OK) {
        std::string msg = std::string("CPU stopped: ") + uc_strerror(step) + " at " + hex(at);
        return {StopReason::Fault, at, msg};
      }
      continue;
    } else if (err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT || err == UC_ERR_FETCH_PROT) {
      bool fetch = err == UC_ERR_FETCH_PROT;
      for (auto& a : i.aborts) {
        if (a.count > 0 && i.prot_addr - a.addr < a.len) {
          if (--a.count == 0) {
            uint32_t page = 0x400;
            uint32_t s = a.addr & ~(page - 1), e = (a.addr + a.len + page - 1) & ~(page - 1);
            uc_mem_protect(i.uc, s, e - s, normal_protection(s));
          }
          break;
        }
      }
      // The aborted instruction has been charged; a prefetch abort returns to it (+4 in
      // the link register), a data abort to the instruction after it (+8).
      if (fetch) {
        enter_exception(Exception::PrefetchAbort, i.prot_addr + 4);
      } else {
        enter_exception(Exception::DataAbort, sim_.current_pc + 8);
      }
      continue;
    } else if (err != UC_ERR_OK) {
      std::string msg = std::string("CPU stopped: ") + uc_strerror(err) + " at " + hex(now_pc);
      return {StopReason::Fault, now_pc, msg};
    }

    if (i.pending) {
      i.pending = false;
      switch (i.pending_kind) {
        case Exception::Reset:
          i.reset_requested = false;
          if (on_chip_reset) on_chip_reset();
          sim_.log("cpu", "reset", 0);
          reset_cpu(0);
          continue;
        case Exception::Undefined:
        case Exception::Swi:
          if (!i.take_cpu_exceptions) {
            uint32_t at = i.pending_kind == Exception::Swi ? i.pending_lr - 4 : sim_.current_pc;
            std::string msg = std::string(i.pending_kind == Exception::Swi ? "software interrupt"
                                                                           : "undefined instruction") +
                              " at " + hex(at) + ": " + disassemble(at);
            sim_.report_fault(msg);
            return {StopReason::Fault, at, msg};
          }
          enter_exception(i.pending_kind, i.pending_lr);
          continue;
        default:
          enter_exception(i.pending_kind, i.pending_lr);
          continue;
      }
    }
    if (return_addr && now_pc == return_addr) return {StopReason::Returned, now_pc, ""};
    if (i.stop_requested) return {StopReason::Stopped, now_pc, ""};
    if (sim_.cycle >= i.budget_end) return {StopReason::Budget, now_pc, ""};
    // Stopped for another reason (an event that changed the lines): go on.
  }
}

}  // namespace vb
