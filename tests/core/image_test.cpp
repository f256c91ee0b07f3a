// The image loader and the boot on crafted files: every size and end of the file is
// checked, and an image must be linked inside the memory it is booted into.
#include "core/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "board.h"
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

INSTANTIATE_TEST_SUITE_P(Crafted, BadImageTest, ::testing::ValuesIn(bad_images()),
                         [](const auto& info) { return std::string(info.param.name); });

// The well-formed crafted image is a real image: it loads with its symbol and runs in both
// boot modes, and one linked in boot memory runs from there.
TEST(CraftedImage, LoadsAndRunsWhereItIsLinked) {
  struct Case {
    uint32_t link;
    BootMode mode;
    uint32_t pc;  // where it spins
  } cases[] = {
      {0x0C008000, BootMode::Rom, 0}, {0x0C008000, BootMode::Ram, 0x0C008000}, {0, BootMode::Rom, 0}};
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
