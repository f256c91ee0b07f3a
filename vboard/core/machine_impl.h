// The machine's insides, shared by its parts: the CPU and run loop (machine.cpp), the bus
// (bus.cpp: MMIO dispatch, access log, fault reports), the fast paths (fast_paths.cpp) and
// the test-armed aborts (test_abort.cpp). Not for use outside vboard/core.
#pragma once

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/arm_cost.h"
#include "core/machine.h"
#include "core/register_file.h"

namespace vb {

// CPSR bits of the ARMv4T program status register.
constexpr uint32_t kCpsrN = 1u << 31, kCpsrZ = 1u << 30, kCpsrC = 1u << 29, kCpsrV = 1u << 28;
constexpr uint32_t kCpsrI = 1u << 7;  // IRQ disabled
constexpr uint32_t kCpsrF = 1u << 6;  // FIQ disabled
constexpr uint32_t kCpsrT = 1u << 5;  // Thumb state
constexpr uint32_t kCpsrModeMask = 0x1F;
constexpr uint32_t kModeSvc = 0x13;
// The emulated core reports an asynchronous-abort mask bit that ARMv4T does not have.
constexpr uint32_t kCpsrEmulatedA = 1u << 8;

// The page in which the library protects memory and translates code. Its ARM target uses
// 1 KB pages unless told otherwise; the machine sets 4 KB: a translated block ends at a
// page's end and only jumps within a page chain from block to block directly, so larger
// pages mean fewer, longer blocks and fewer look-ups.
constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t page_of(uint32_t addr) { return addr & ~(kPageSize - 1); }

// Unicorn 2.0.1 exactly: the version whose internals the store path relies on.
inline bool unicorn_2_0_1() {
  unsigned major = 0, minor = 0;
  unsigned v = uc_version(&major, &minor);
  // The result packs major, minor, patch and extra a byte each.
  return major == 2 && minor == 0 && ((v >> 8) & 0xFF) == 1;
}

constexpr uint32_t kSlotShift = 14;  // 16 KB register slots in the SFR area
constexpr uint32_t kSlots = Machine::kSfrSize >> kSlotShift;

std::string hex(uint32_t v);
bool condition_passes(uint32_t cond, uint32_t cpsr);

// Unicorn numbers r0..r12 in a row, but not SP, LR and PC.
inline int uc_reg_of(int n) {
  switch (n) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case 15: return UC_ARM_REG_PC;
    default: return UC_ARM_REG_R0 + n;
  }
}

struct Machine::Impl {
  Machine* m;
  Sim* sim;
  uc_engine* uc = nullptr;
  csh cs = 0;
  std::vector<uint8_t> rom, sdram;

  // ---- CPU and run loop (machine.cpp) ----

  // Decode cache, direct mapped by word address.
  struct Entry {
    uint32_t addr = 1;  // never a valid instruction address
    uint32_t word = 0;
    ArmCost cost;
  };
  std::vector<Entry> cache = std::vector<Entry>(1 << 16);
  uint8_t *rom_ptr = nullptr, *sdram_ptr = nullptr;
  // The word at a code address, read from host memory (0 where there is none).
  uint32_t code_word(uint32_t addr) const {
    uint32_t w = 0;
    if (addr - Machine::kSdramBase <= Machine::kSdramSize - 8) {
      std::memcpy(&w, sdram_ptr + (addr - Machine::kSdramBase), 4);
    } else if (addr <= Machine::kRomSize - 8) {
      std::memcpy(&w, rom_ptr + addr, 4);
    }
    return w;
  }
  const ArmCost& decode(uint32_t addr) {
    Entry& e = cache[(addr >> 2) & 0xFFFF];
    if (e.addr == addr && e.word == code_word(addr)) return e.cost;
    return decode_miss(addr, e);
  }
  const ArmCost& decode_miss(uint32_t addr, Entry& e);

  std::unique_ptr<RegisterFile> regs;
  uint32_t last_cycles = 0;  // what the instruction charged last cost
  // The decisions that need more than the table (conditions, multiplies, fast paths,
  // misaligned transfers); 0: the run stops before the instruction.
  uint32_t charge_slow(const ArmCost& c, uint32_t addr);

  // Run control. Every per-instruction check hides behind one compare: the hook looks
  // further only once the cycle reaches `attention`, which is the earliest of the next
  // scheduled event and the budget end, or 0 while anything else wants a look at every
  // instruction (an interrupt line high, a reset or stop request, an observer).
  std::atomic<Cycle> attention{0};
  Cycle deadline = kNever;  // the earliest of the next scheduled event and the budget end
  Cycle budget_end = kNever;
  bool irq_line = false, fiq_line = false;
  bool reset_requested = false;
  std::atomic<bool> stop_requested{false};
  bool take_cpu_exceptions = false;
  bool stop_on_clock_change = false, clock_changed = false;
  int stalls = 0;
  InstructionObserver observer;
  std::function<bool(uint32_t, uint32_t)> observer_may_skip;  // set: the fast paths stay on
  bool observer_stopped = false;
  // No observer, or one that lets the fast paths run.
  bool skips_allowed() const { return !observer || observer_may_skip; }

  // A pending exception found inside a hook, entered by the run loop.
  bool pending = false;
  Exception pending_kind = Exception::Reset;
  uint32_t pending_lr = 0;
  std::string fault;  // a fault report ends the run

  void update_deadline();  // after the event queue or the lines changed
  bool attend(uint32_t addr);  // the slow checks; false: the instruction must not run
  void stop_with(Exception kind, uint32_t lr);
  static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void on_intr(uc_engine* uc, uint32_t intno, void* user);

  // ---- Bus (bus.cpp) ----
  std::array<Device*, kSlots> slots{};
  Device* latch = nullptr;
  void log_access(uint32_t addr, unsigned size, bool write, uint32_t value);
  // A misaligned LDR/STR/LDRH/STRH/LDRSH, found by the hook, done as the ARM7TDMI does:
  // a word load returns the aligned word rotated right by 8 times the low address bits, a
  // word store writes the aligned word, a halfword access ignores bit 0.
  bool misaligned = false;
  bool misaligned_transfer(uint32_t pc);
  bool bus_read(uint32_t addr, unsigned size, uint32_t& value);
  bool bus_write(uint32_t addr, unsigned size, uint32_t value);
  // One builder for every report of a bad access: what, where, why and by which instruction.
  std::string access_report(uc_mem_type type, uint32_t addr, unsigned size, uint32_t value, const char* why);
  void fail(const std::string& message);  // records the report and ends the run
  uint32_t normal_protection(uint32_t addr) const;
  static uint64_t sfr_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void sfr_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);
  static uint64_t latch_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void latch_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);
  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static bool on_prot(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);

  // ---- Fast paths (fast_paths.cpp) ----
  bool fast_forward = true;
  bool idle_pass_skip = true;
  bool interrupts_held = false;  // a debugger's single step
  void skip_delay_loop(const ArmCost& c);
  struct Poll {
    bool valid = false;
    uint32_t addr = 0, pc = 0, value = 0;
    Cycle cycle = 0;
    uint64_t insn = 0;
  } poll;
  void before_read(Device* d, uint32_t addr, uint32_t off, unsigned size);
  void after_read(uint32_t addr, uint32_t value);

  // The idle pass: from the target of a taken backward branch (the head) back to it. A
  // pass that leaves the registers, the flags and every RAM word it stored as it found
  // them, raises no event, takes no exception, touches no part directly, writes only model
  // registers whose writes repeat (the same writes as the pass before it) and reads only
  // registers whose models promise their value, repeats exactly: whole passes are skipped
  // up to the promise or the next boundary. Off while the access log is kept (its entries
  // would be missing) or an observer is set.
  struct IdlePass {
    bool recording = false;
    bool bad = false;
    uint32_t head = 0;
    int failures = 0;
    uint32_t regs[15] = {};
    uint32_t cpsr = 0;
    Cycle start = 0;
    uint64_t insn0 = 0, skipped0 = 0, logged0 = 0;
    struct Read {
      Device* d;
      uint32_t off;
      Cycle at, until;
    };
    struct Write {
      uint32_t addr, value;
      Cycle at;
      unsigned size;
      bool operator==(const Write& o) const {
        return addr == o.addr && value == o.value && at == o.at && size == o.size;
      }
    };
    std::vector<Read> reads;
    std::vector<Write> writes, last_writes;
    bool have_last = false;
    std::vector<std::pair<uint32_t, uint32_t>> stores;  // word address, value before the pass
    uint64_t passes_skipped = 0;
    // Heads whose passes did not repeat are tried again only after a growing number of
    // arrivals, so that busy loops cost little.
    struct Backoff {
      uint32_t head = 1, wait = 0, next = 1;
    };
    std::array<Backoff, 64> backoff{};
    Backoff& backoff_of(uint32_t head) { return backoff[(head >> 2) & 63]; }
  } idle;
  void idle_branch(uint32_t addr, uint32_t target, uint32_t cost);
  void idle_start(uint32_t head, uint32_t cost);
  bool idle_close(uint32_t cost);  // true: the pass was as found (and maybe skipped)
  void idle_store(uint32_t addr, uint32_t word);
  void idle_cancel() { idle.recording = false; idle.have_last = false; }

  // ---- Stores to RAM (store_path.cpp) ----
  // Unicorn 2.0.1 keeps no record of which RAM has been written, so it sends every store
  // to RAM through its slow path and its check for translated code there. On that version
  // the machine tells the library which pages may take the fast path: SDRAM pages that are
  // open, have no armed abort and have never held an executed instruction. A page becomes
  // a code page when the hook first meets an instruction there, before that instruction
  // runs (translated, it may be rewritten before it runs, by an interrupt handler say), and
  // its fast path is withdrawn then, so a store that rewrites code is always seen. (A
  // protection change drops the library's whole TLB, so every page is decided again.)
  std::vector<uint8_t> code_pages = std::vector<uint8_t>(Machine::kSdramSize / kPageSize);
  void* cpu_state = nullptr;  // the library's CPU, learnt at a TLB fill during a run
  static thread_local Impl* running;  // the machine whose run is under way on this thread
  void note_code_page(uint32_t addr);
  bool store_fast_allowed(uint32_t page) const;

  // ---- Test-armed aborts (test_abort.cpp), off the hot path ----
  struct AbortRange {
    uint32_t addr, len;
    int count;
  };
  std::vector<AbortRange> aborts;
  uint32_t prot_addr = 0;
  bool pass_through = false;
  void protect_abort_pages(const AbortRange& a, uint32_t prot);
  // From on_prot: true when the access belongs to an armed abort (the run loop handles it).
  bool claim_protection_stop(uint32_t addr);
  // After the run stopped on a protection error that an armed abort claimed: enter the
  // abort, or run the one ordinary access beside it. Returns false with a fault set.
  bool handle_abort_stop(uc_err err, RunResult& fault_result);
};

}  // namespace vb
