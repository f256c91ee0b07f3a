// Firmware images: an ARM ELF (with its symbols) or a raw binary, as the boot contract
// wants it: one block of bytes, RO followed by the RW initial values, to be placed at
// address 0 (boot memory) or at the link address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vb {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Image {
  std::string path;
  uint32_t link_base = 0x0C008000;  // where raw[0] belongs when run at its link address
  std::vector<uint8_t> raw;         // RO + RW initial values
  bool has_symbols = false;         // ELF
  std::map<std::string, uint32_t> symbols;
  struct Section {
    std::string name;
    uint32_t addr;
    uint32_t size;
    bool nobits;
  };
  std::vector<Section> sections;

  // Loads `path` as an ELF (ARM, 32-bit little-endian executable) or, when it does not
  // start with the ELF magic, as a raw image linked at `raw_link_base`.
  // Throws ImageError with a one-line message naming the file on any problem.
  static Image load(const std::string& path, uint32_t raw_link_base = 0x0C008000);

  std::optional<uint32_t> find(const std::string& name) const;
  uint32_t symbol(const std::string& name) const;  // throws ImageError when missing
  // The name of the function or object containing addr ("name+0x1c"), or "" when unknown.
  std::string describe(uint32_t addr) const;
};

}  // namespace vb
