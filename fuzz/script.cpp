// Fuzz target: the script of timed steps (--script FILE). The only allowed refusal is a
// UsageError naming the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)vbcli::parse_script(std::string(reinterpret_cast<const char*>(data), size), "fuzz.vbs");
  } catch (const vbcli::UsageError&) {
  }
  return 0;
}
