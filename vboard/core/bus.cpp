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
  if (!d || !d->read(addr - d->base(), size, v)) {
    self->fail(self->access_report(UC_MEM_READ, addr, size, 0, "no model handles this register"));
    return 0;
  }
  self->log_access(addr, size, false, v);
  self->after_read(d, addr, addr - d->base(), v);
  return v;
}

void Machine::Impl::sfr_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  uint32_t addr = kSfrBase + static_cast<uint32_t>(offset);
  Device* d = self->slots[offset >> kSlotShift];
  uint32_t v = static_cast<uint32_t>(value);
  self->poll.valid = false;
  self->log_access(addr, size, true, v);
  if (!d || !d->write(addr - d->base(), size, v)) {
    self->fail(self->access_report(UC_MEM_WRITE, addr, size, v, "no model handles this register"));
  } else if (d->on_written) {
    d->on_written(addr - d->base());
  }
  // A model may have scheduled an event or changed the interrupt lines.
  self->update_deadline();
}

uint64_t Machine::Impl::latch_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  uint32_t addr = kLatchBase + static_cast<uint32_t>(offset);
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
