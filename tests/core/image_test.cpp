// The image loader and the boot on crafted files: every size and end of the file is
// checked, and an image must be linked inside the memory it is booted into.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "board.h"
#include "core/image.h"
#include "crafted_elf.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;

fs::path write_temp(const std::string& name, const std::string& bytes) {
  fs::path p = fs::temp_directory_path() / ("vboard_image_test_" + std::to_string(getpid()) + "_" + name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

struct Removed {
  fs::path p;
  ~Removed() {
    std::error_code ec;
    fs::remove(p, ec);
  }
};

enum class Use { Load, BootRom, BootRam };

struct BadImage {
  const char* name;
  std::function<std::string()> file;
  Use use;
  const char* message;  // part of the one-line error
};

std::string two_segments(uint32_t second_vaddr, uint32_t second_paddr, const char* second = ".data") {
  CraftedElf e = spinning_at(0x0C008000);
  e.segments.push_back({second_vaddr, second_paddr, std::string(16, '\x11'), 0, second});
  return e.build();
}

const BadImage kBadImages[] = {
    {"SegmentEndPastFourGigabytes",
     [] {
       CraftedElf e = spinning_at(0xFFFFFFF0);
       e.segments[0].bytes.resize(0x20);
       return e.build();
     },
     Use::Load, "segment 0 at 0xFFFFFFF0 runs past the end of the 4 GB address space"},
    {"SegmentMemoryPastFourGigabytes",
     [] {
       CraftedElf e = spinning_at(0xFFFFFF00);
       e.segments[0].memsz = 0x1000;
       return e.build();
     },
     Use::Load, "runs past the end of the 4 GB address space"},
    {"SegmentsSpanMoreThanAnyMemory", [] { return two_segments(0x0D000000, 0x0D000000); }, Use::Load,
     "image spans more than 8 MB"},
    {"SegmentBytesPastTheFile",
     [] {
       std::string f = spinning_at(0x0C008000).build();
       poke(f, CraftedElf::kPhoff + 16, 0x10000000);  // p_filesz
       poke(f, CraftedElf::kPhoff + 20, 0x10000000);  // p_memsz
       return f;
     },
     Use::Load, "segment 0 runs past the end of the file"},
    {"SegmentOffsetWrapsPastTheFile",
     [] {
       std::string f = spinning_at(0x0C008000).build();
       poke(f, CraftedElf::kPhoff + 4, 0xFFFFFFF8);  // p_offset
       return f;
     },
     Use::Load, "segment 0 runs past the end of the file"},
    {"SegmentSmallerInMemoryThanInTheFile",
     [] {
       std::string f = spinning_at(0x0C008000).build();
       poke(f, CraftedElf::kPhoff + 20, 4);  // p_memsz below p_filesz
       return f;
     },
     Use::Load, "segment 0 occupies less memory than its bytes in the file"},
    {"ProgramHeadersPastTheFile",
     [] {
       std::string f = spinning_at(0x0C008000).build();
       poke(f, 28, 0xFFFFFF00);  // e_phoff
       return f;
     },
     Use::Load, "program headers run past the end of the file"},
    {"ProgramHeaderEntriesTooShort",
     [] {
       std::string f = spinning_at(0x0C008000).build();
       poke(f, 42, 4, 2);  // e_phentsize
       return f;
     },
     Use::Load, "program header entries of 4 bytes"},
    {"SectionHeadersPastTheFile",
     [] {
       std::string f = spinning_at(0x0C008000).build();
       poke(f, 48, 0xFFFF, 2);  // e_shnum
       return f;
     },
     Use::Load, "section headers run past the end of the file"},
    {"CutSymbolTable",
     [] {
       CraftedElf e = spinning_at(0x0C008000);
       std::string f = e.build();
       f.resize(e.symtab_off + 16 + 13);  // inside the first real symbol, after its value
       return f;
     },
     Use::Load, "symbol table at file offset"},
    {"SymbolTableLargerThanTheFile",
     [] {
       CraftedElf e = spinning_at(0x0C008000);
       std::string f = e.build();
       poke(f, e.symtab_header + 20, 0xFFFFFFF0);  // sh_size
       return f;
     },
     Use::Load, "runs past the end of the file"},
    {"LinkedAtTheChipRegisters", [] { return spinning_at(0x01D00000).build(); }, Use::BootRom,
     "segment 0 (.text) is linked at 0x01D00000..0x01D00010, outside the boot memory and SDRAM"},
    {"LinkedOutsideTheMap", [] { return spinning_at(0x30000000).build(); }, Use::BootRom,
     "segment 0 (.text) is linked at 0x30000000..0x30000010, outside"},
    {"DataLinkedAtTheChipRegisters", [] { return two_segments(0x01D00000, 0x0C008010); }, Use::BootRom,
     "segment 1 (.data) is linked at 0x01D00000..0x01D00010, outside the boot memory and SDRAM"},
    {"StoredAtTheChipRegisters",
     [] {
       CraftedElf e = spinning_at(0x0C008000);
       e.segments[0].paddr = 0x01D00000;
       return e.build();
     },
     Use::BootRom, "segment 0 (.text) is stored at 0x01D00000..0x01D00010, outside the boot memory and SDRAM"},
    {"LinkedAtZeroBootedFromRam", [] { return spinning_at(0).build(); }, Use::BootRam,
     "linked at 0x00000000, but a RAM boot places the image at 0x0C008000"},
    {"RamImageRunningPastSdram",
     [] {
       CraftedElf e = spinning_at(0x0C008000);
       e.segments[0].memsz = 0x00800000;  // its zero-initialised part passes the end of SDRAM
       return e.build();
     },
     Use::BootRam, "segment 0 (.text) is linked at 0x0C008000..0x0C808000, outside SDRAM"},
};

class BadImageTest : public ::testing::TestWithParam<BadImage> {};

TEST_P(BadImageTest, IsRefusedWithAMessageNamingTheFile) {
  const BadImage& c = GetParam();
  Removed file{write_temp(c.name, c.file())};
  std::string error;
  try {
    Image img = Image::load(file.p.string());
    if (c.use != Use::Load) {
      Board b;
      b.boot(img, c.use == Use::BootRom ? BootMode::Rom : BootMode::Ram);
    }
  } catch (const ImageError& e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind(file.p.string() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Crafted, BadImageTest, ::testing::ValuesIn(kBadImages),
                         [](const auto& info) { return std::string(info.param.name); });

// The well-formed crafted image is a real image: it loads with its symbol and runs in both
// boot modes, and one linked in boot memory runs from there.
TEST(CraftedImage, LoadsAndRunsWhereItIsLinked) {
  struct Case {
    uint32_t link;
    BootMode mode;
    uint32_t pc;  // where it spins
  } cases[] = {{0x0C008000, BootMode::Rom, 0}, {0x0C008000, BootMode::Ram, 0x0C008000}, {0, BootMode::Rom, 0}};
  for (const Case& c : cases) {
    Removed file{write_temp("good.elf", spinning_at(c.link).build())};
    Image img = Image::load(file.p.string());
    EXPECT_EQ(img.symbol("spin"), c.link);
    ASSERT_EQ(img.segments.size(), 1u);
    EXPECT_EQ(img.segments[0].name, ".text");
    Board b;
    b.boot(img, c.mode);
    RunResult r = b.machine().run(1000);
    EXPECT_EQ(r.reason, StopReason::Budget) << r.message;
    EXPECT_EQ(b.machine().pc(), c.pc);
  }
}

// Names are looked up inside their string table only: a name offset past it gives no name
// rather than bytes from elsewhere in the file.
TEST(CraftedImage, SymbolNamesOutsideTheirTableAreDropped) {
  CraftedElf e = spinning_at(0x0C008000);
  std::string f = e.build();
  poke(f, e.symtab_off + 16, 0x7FFFFFF0);  // st_name of "spin"
  Removed file{write_temp("names.elf", f)};
  Image img = Image::load(file.p.string());
  EXPECT_FALSE(img.find("spin"));
  EXPECT_EQ(img.raw.size(), 16u);
}

// A raw image is one segment at its link base: the RAM boot takes it, and one too large
// for the boot memory is refused as before.
TEST(CraftedImage, RawImagesAreOneSegmentAtTheLinkBase) {
  std::string raw = std::string("\xFE\xFF\xFF\xEA", 4) + std::string(12, '\0');
  Removed file{write_temp("raw.bin", raw)};
  Image img = Image::load(file.p.string());
  ASSERT_EQ(img.segments.size(), 1u);
  EXPECT_EQ(img.segments[0].addr, Board::kLinkBase);
  EXPECT_EQ(img.segments[0].size, raw.size());
  Board b;
  EXPECT_NO_THROW(b.boot(img, BootMode::Ram));
}

}  // namespace
}  // namespace vb::test
