// The register file is found in the library's memory on the Unicorn this board is built
// with, and reads and writes there agree with the library's own interface.
#include "core/register_file.h"

#include <gtest/gtest.h>

namespace vb {
namespace {

struct Engine {
  uc_engine* uc = nullptr;
  Engine() {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
  }
  ~Engine() { uc_close(uc); }
};

TEST(RegisterFile, IsFoundAndAgreesWithTheLibrary) {
  Engine e;
  RegisterFile rf(e.uc);
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  if (major == 2 && minor == 0) {
    EXPECT_TRUE(rf.direct()) << "the fast register path is found on this Unicorn";
    EXPECT_TRUE(rf.direct_flags());
  }
  for (int n = 0; n < 15; ++n) {
    rf.set(n, 0x1000u * n + 7);
    uint32_t v = 0;
    uc_reg_read(e.uc, n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + n, &v);
    EXPECT_EQ(v, 0x1000u * n + 7) << "r" << n;
    uint32_t w = 0xCAFE0000u + n;
    uc_reg_write(e.uc, n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + n, &w);
    EXPECT_EQ(rf.get(n), w) << "r" << n;
  }
  for (uint32_t flags = 0; flags < 16; ++flags) {
    uint32_t cpsr = flags << 28 | 0xD3;
    uc_reg_write(e.uc, UC_ARM_REG_CPSR, &cpsr);
    EXPECT_EQ(rf.nzcv(), flags << 28);
  }
}

TEST(RegisterFile, TwoEnginesKeepTheirOwnRegisters) {
  Engine a, b;
  RegisterFile ra(a.uc), rb(b.uc);
  ra.set(3, 111);
  rb.set(3, 222);
  EXPECT_EQ(ra.get(3), 111u);
  EXPECT_EQ(rb.get(3), 222u);
}

}  // namespace
}  // namespace vb
