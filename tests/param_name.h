// Names of parameterised test cases made from their values, so that CTest lists a case by
// what it tries (Word_FE06, Key16Drive7F) rather than by its index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vb::test {

// `v` in upper-case hex, at least `digits` digits, without a prefix: "FE06".
inline std::string hex_name(uint64_t v, int digits = 2) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace vb::test
