// Register access and clock stepping for the chip model tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/device.h"
#include "core/sim.h"

namespace vb::test {

// A register read or write that the model must accept.
inline uint32_t rd(Device& d, uint32_t offset, unsigned size = 4) {
  uint32_t v = 0xDEADBEEF;
  EXPECT_TRUE(d.read(offset, size, v)) << d.name() << " refused a read of +0x" << std::hex << offset;
  return v;
}
inline void wr(Device& d, uint32_t offset, uint32_t value, unsigned size = 4) {
  EXPECT_TRUE(d.write(offset, size, value)) << d.name() << " refused a write of +0x" << std::hex << offset;
}

// Moves virtual time to cycle `c` and runs what has come due, as the machine does at an
// instruction boundary.
inline void step_to(Sim& sim, Cycle c) {
  sim.cpu_cycles() = c;
  sim.run_due();
}

}  // namespace vb::test
