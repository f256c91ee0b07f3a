// `vboard --trace FILE`: one line per executed instruction, as it executes:
//
//   CYCLE PC WORD INSTRUCTION ; the registers it changed (new values)
//
// CYCLE is the cycle at which the instruction began. `--trace-from SYMBOL|ADDR` starts at the
// first instruction at that address (or its boot-memory copy before the image has copied
// itself), `--trace-count N` stops after N instructions. Exception entries (IRQ, FIQ,
// aborts, SWI, undefined, reset) get their own marked line. While the trace watches,
// the machine runs instruction by instruction: the loops that the fast paths would skip run
// in full and every pass is in the file; once the count is reached the board runs at full
// speed again.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "cli/gdb_server.h"
#include "cli/session.h"

namespace vbcli {

class TraceWriter : public Observer {
 public:
  // Opens the file (UsageError when it cannot, or when --trace-from names nothing).
  TraceWriter(Session& s, DebugPort& port, const Options& o);
  ~TraceWriter() override;
  bool finish();  // flushes; false after a write error

  void on_event(Session& s, const vb::Event& e) override;
  void on_slice(Session& s) override;
  void on_end(Session& s, const Outcome& o) override;

 private:
  void step(uint32_t pc);
  void write_pending();
  void snapshot(std::array<uint32_t, 17>& r);

  Session& s_;
  DebugPort& port_;
  FILE* f_ = nullptr;
  bool ok_ = true;
  bool started_;
  uint32_t from_ = 0, from_alias_ = 0;
  bool has_alias_ = false;
  uint64_t limit_;
  uint64_t written_ = 0;
  bool done_ = false;
  // The instruction that began last, written when the next one begins.
  bool pending_ = false;
  uint32_t pc_ = 0;
  uint64_t cycle_ = 0;
  std::array<uint32_t, 17> before_{};  // r0..r15, cpsr
};

}  // namespace vbcli
