// The bus: memory on the host side, MMIO dispatch to the chip models in 16 KB slots, the
// access log, and the reports of accesses that nothing answers.
#include <cstring>
#include <stdexcept>

#include "core/machine_impl.h"

namespace vb {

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
  impl_->idle_cancel();
  uint8_t* p = host_ptr(addr, len);
  if (!p) throw std::out_of_range("load of " + std::to_string(len) + " bytes at " + hex(addr) + " outside memory");
  std::memcpy(p, data, len);
  // Written past the library (a debugger's write, a test's code): what it had translated
  // from these bytes is stale.
  uc_ctl_remove_cache(impl_->uc, addr, uint64_t{addr} + len);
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
  // Armed aborts inside SDRAM keep their pages closed.
  for (auto& a : impl_->aborts)
    if (a.count > 0) impl_->protect_abort_pages(a, UC_PROT_NONE);
}

uint32_t Machine::Impl::normal_protection(uint32_t addr) const {
  if (addr - kSdramBase < kSdramSize) return m->sdram_ready() ? UC_PROT_ALL : UC_PROT_NONE;
  return UC_PROT_READ | UC_PROT_EXEC;  // boot memory
}

void Machine::Impl::log_access(uint32_t addr, unsigned size, bool write, uint32_t value) {
  if (sim->access_log_enabled)
    sim->accesses.push_back({sim->cpu_cycles(), sim->current_pc, addr, static_cast<uint8_t>(size), write, value});
}

std::string Machine::Impl::access_report(uc_mem_type type, uint32_t addr, unsigned size, uint32_t value,
                                         const char* why) {
  bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  bool write = type == UC_MEM_WRITE || type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  uint32_t pc = sim->current_pc;
  std::string msg;
  if (fetch) {
    msg = "instruction fetch at " + hex(addr) + ": " + why + " (last instruction at " + hex(pc) + ": " +
          m->disassemble(pc) + ")";
  } else {
    msg = std::string(write ? "write" : "read") + " of " + std::to_string(size) + " byte" + (size == 1 ? "" : "s") +
          " at " + hex(addr);
    if (write) msg += " (value " + hex(value) + ")";
    msg += std::string(": ") + why + ", by the instruction at " + hex(pc) + ": " + m->disassemble(pc);
  }
  return msg;
}

void Machine::Impl::fail(const std::string& message) {
  fault = message;
  sim->report_fault(message);
  uc_emu_stop(uc);
}

uint64_t Machine::Impl::sfr_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  uint32_t addr = kSfrBase + static_cast<uint32_t>(offset);
  Device* d = self->slots[offset >> kSlotShift];
  uint32_t v = 0;
  if (d && self->poll.valid) self->before_read(d, addr, addr - d->base(), size);
  if (!d || !d->read(addr - d->base(), size, v)) {
    self->fail(self->access_report(UC_MEM_READ, addr, size, 0, "no model handles this register"));
    return 0;
  }
  self->log_access(addr, size, false, v);
  self->after_read(addr, v);
  if (self->idle.recording) {
    Cycle now = self->sim->cpu_cycles(), until = d->stable_until(addr - d->base());
    if (until < now) self->idle.bad = true;
    self->idle.reads.push_back({d, addr - d->base(), now, until});
  }
  return v;
}

void Machine::Impl::sfr_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  uint32_t addr = kSfrBase + static_cast<uint32_t>(offset);
  Device* d = self->slots[offset >> kSlotShift];
  uint32_t v = static_cast<uint32_t>(value);
  self->poll.valid = false;
  self->log_access(addr, size, true, v);
  if (self->idle.recording) {
    if (!d || !d->write_repeats(addr - d->base())) self->idle.bad = true;
    self->idle.writes.push_back({addr, v, self->sim->cpu_cycles() - self->idle.start, size});
  }
  uint32_t hz = self->sim->mclk_hz();
  if (!d || !d->write(addr - d->base(), size, v)) {
    self->fail(self->access_report(UC_MEM_WRITE, addr, size, v, "no model handles this register"));
  } else if (d->on_written) {
    d->on_written(addr - d->base());
  }
  // The run stops at the next instruction boundary, not inside this write (the library
  // would run the writing instruction again).
  if (self->stop_on_clock_change && self->sim->mclk_hz() != hz) self->clock_changed = true;
  // A model may have scheduled an event or changed the interrupt lines.
  self->update_deadline();
}

uint64_t Machine::Impl::latch_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  uint32_t addr = kLatchBase + static_cast<uint32_t>(offset);
  self->idle.bad = true;  // a part, not a chip model
  uint32_t v = 0;
  if (!self->latch || !self->latch->read(static_cast<uint32_t>(offset), size, v)) {
    self->fail(self->access_report(UC_MEM_READ, addr, size, 0, "no model handles this register"));
    return 0;
  }
  self->log_access(addr, size, false, v);
  return v;
}

void Machine::Impl::latch_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  uint32_t addr = kLatchBase + static_cast<uint32_t>(offset);
  uint32_t v = static_cast<uint32_t>(value);
  self->poll.valid = false;
  self->idle.bad = true;  // a part, not a chip model
  self->log_access(addr, size, true, v);
  if (!self->latch || !self->latch->write(static_cast<uint32_t>(offset), size, v))
    self->fail(self->access_report(UC_MEM_WRITE, addr, size, v, "no model handles this register"));
}

bool Machine::Impl::on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value,
                                void* user) {
  auto* self = static_cast<Impl*>(user);
  std::string msg = self->access_report(type, static_cast<uint32_t>(address), static_cast<unsigned>(size),
                                        static_cast<uint32_t>(value), "outside the memory map");
  self->fault = msg;
  self->sim->report_fault(msg);
  return false;
}

bool Machine::Impl::on_prot(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  uint32_t addr = static_cast<uint32_t>(address);
  if (self->claim_protection_stop(addr)) return false;  // the run loop handles the armed abort
  bool in_sdram = addr - kSdramBase < kSdramSize;
  const char* why = in_sdram ? "SDRAM before the memory controller has set up banks 6/7 and the refresh"
                             : "boot memory is read-only";
  std::string msg = self->access_report(type, addr, static_cast<unsigned>(size), static_cast<uint32_t>(value), why);
  self->fault = msg;
  self->sim->report_fault(msg);
  return false;
}

}  // namespace vb

namespace vb {

bool Machine::Impl::bus_read(uint32_t addr, unsigned size, uint32_t& value) {
  value = 0;
  if (addr - kSdramBase < kSdramSize && !m->sdram_ready()) {
    fail(access_report(UC_MEM_READ_PROT, addr, size, 0,
                       "SDRAM before the memory controller has set up banks 6/7 and the refresh"));
    return false;
  }
  if (const uint8_t* p = m->host_ptr(addr, size)) {
    std::memcpy(&value, p, size);
    return true;
  }
  if (addr - kSfrBase < kSfrSize) {
    Device* d = slots[(addr - kSfrBase) >> kSlotShift];
    if (!d || !d->read(addr - d->base(), size, value)) {
      fail(access_report(UC_MEM_READ, addr, size, 0, "no model handles this register"));
      return false;
    }
    log_access(addr, size, false, value);
    return true;
  }
  if (addr - kLatchBase < kLatchSize) {
    if (!latch || !latch->read(addr - kLatchBase, size, value)) {
      fail(access_report(UC_MEM_READ, addr, size, 0, "no model handles this register"));
      return false;
    }
    log_access(addr, size, false, value);
    return true;
  }
  fail(access_report(UC_MEM_READ_UNMAPPED, addr, size, 0, "outside the memory map"));
  return false;
}

bool Machine::Impl::bus_write(uint32_t addr, unsigned size, uint32_t value) {
  if (addr < kRomSize) {
    fail(access_report(UC_MEM_WRITE_PROT, addr, size, value, "boot memory is read-only"));
    return false;
  }
  if (addr - kSdramBase < kSdramSize) {
    if (!m->sdram_ready()) {
      fail(access_report(UC_MEM_WRITE_PROT, addr, size, value,
                         "SDRAM before the memory controller has set up banks 6/7 and the refresh"));
      return false;
    }
    // Through the library, so that code translated from these bytes is dropped.
    uc_mem_write(uc, addr, &value, size);
    return true;
  }
  if (addr - kSfrBase < kSfrSize) {
    sfr_write(uc, addr - kSfrBase, size, value, this);
    return fault.empty();
  }
  if (addr - kLatchBase < kLatchSize) {
    latch_write(uc, addr - kLatchBase, size, value, this);
    return fault.empty();
  }
  fail(access_report(UC_MEM_WRITE_UNMAPPED, addr, size, value, "outside the memory map"));
  return false;
}

bool Machine::Impl::misaligned_transfer(uint32_t pc) {
  misaligned = false;
  uint32_t w = 0;
  if (const uint8_t* p = m->host_ptr(pc, 4)) std::memcpy(&w, p, 4);
  auto reg = [this, pc](uint32_t n) { return n == 15 ? pc + 8 : regs->get(static_cast<int>(n)); };
  TransferAddress t = transfer_address(w, pc, reg, [this] { return (regs->nzcv() & kCpsrC) != 0; });
  uint32_t rd = (w >> 12) & 0xF, rn = (w >> 16) & 0xF;
  bool load = w & (1u << 20);
  bool halfword = ((w >> 25) & 7) == 0;
  uint32_t value = 0;
  if (halfword) {
    uint32_t at = t.addr & ~1u;
    if (load) {
      if (!bus_read(at, 2, value)) return false;
      if (((w >> 5) & 3) == 3) value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
    } else if (!bus_write(at, 2, (rd == 15 ? pc + 12 : reg(rd)) & 0xFFFF)) {
      return false;
    }
  } else {
    uint32_t at = t.addr & ~3u, rot = (t.addr & 3) * 8;
    if (load) {
      if (!bus_read(at, 4, value)) return false;
      value = value >> rot | value << (32 - rot);
    } else if (!bus_write(at, 4, rd == 15 ? pc + 12 : reg(rd))) {
      return false;
    }
  }
  // Write-back first: a load into the base register keeps the loaded value.
  if (t.wb && rn != 15) regs->set(static_cast<int>(rn), t.writeback);
  uint32_t next = pc + 4;
  if (load) {
    if (rd == 15) {
      next = value & ~3u;
    } else {
      regs->set(static_cast<int>(rd), value);
    }
  }
  m->set_pc(next);
  return true;
}

}  // namespace vb
