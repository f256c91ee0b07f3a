// Firmware images: an ARM ELF (with its symbols) or a raw binary, as the boot contract
// wants it: one block of bytes, RO followed by the RW initial values, to be placed at
// address 0 (boot memory) or at the link address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/input_file.h"

namespace vb {

class ImageError : public InputError {
 public:
  using InputError::InputError;
};

struct Image {
  std::string path;
  uint32_t link_base = 0x0C008000;  // where raw[0] belongs when run at its link address
  std::vector<uint8_t> raw;         // RO + RW initial values
  bool has_symbols = false;         // ELF
  std::map<std::string, uint32_t> symbols;
  // The symbols that name a place in the image's memory (functions, objects, labels of an
  // allocated section), by address: what describe() names. Absolute constants (register
  // addresses, mode numbers) are symbols too, but name no code.
  std::map<uint32_t, std::string> places;
  struct Section {
    std::string name;
    uint32_t addr;
    uint32_t size;
    bool nobits;
  };
  std::vector<Section> sections;
  // What the image puts in memory, by link address: the ELF's loadable segments (named
  // after their first section), or the whole raw image as one segment.
  struct Segment {
    int index;
    std::string name;
    uint32_t addr;       // link (run) address
    uint64_t size;       // bytes it occupies there, zero-initialised part included
    uint32_t load_addr;  // where its initial bytes are stored
    uint64_t load_size;
  };
  std::vector<Segment> segments;
  struct Region {
    uint32_t base;
    uint64_t size;
  };
  // Throws ImageError naming the first segment linked outside every one of `regions`:
  // "IMAGE: segment 0 (.text) is linked at 0x01D00000..0x01D00010, outside MEMORY".
  void require_inside(const std::vector<Region>& regions, const std::string& memory) const;

  // Loads `path` as an ELF (ARM, 32-bit little-endian executable) or, when it does not
  // start with the ELF magic, as a raw image linked at `raw_link_base`.
  // Throws ImageError with a one-line message naming the file on any problem.
  static Image load(const std::string& path, uint32_t raw_link_base = 0x0C008000);
  // The same for the bytes of a file already read; `path` names it in messages.
  static Image parse(const std::string& bytes, const std::string& path, uint32_t raw_link_base = 0x0C008000);

  std::optional<uint32_t> find(const std::string& name) const;
  uint32_t symbol(const std::string& name) const;  // throws ImageError when missing
  // The name of the function or object containing addr ("name+0x1c"), or "" when unknown.
  std::string describe(uint32_t addr) const;
  // The same for an address of the image's bytes placed at `placed_at` rather than at their
  // link address (a boot from boot memory runs them at 0 until the image has copied itself):
  // the name is that of the same bytes at the link address.
  std::string describe_placed(uint32_t addr, uint32_t placed_at) const;
};

}  // namespace vb
