#include "core/image.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vb {

namespace {

constexpr uint32_t kMaxImage = 0x00800000;  // nothing larger fits any memory of the board

template <typename T>
T get(const std::vector<uint8_t>& f, size_t off, const std::string& path) {
  if (off + sizeof(T) > f.size()) throw ImageError(path + ": truncated ELF file");
  T v;
  std::memcpy(&v, f.data() + off, sizeof(T));
  return v;
}

struct Shdr {
  uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};

void load_elf(Image& img, const std::vector<uint8_t>& f) {
  const std::string& p = img.path;
  if (f.size() < 52) throw ImageError(p + ": truncated ELF header");
  if (f[4] != 1) throw ImageError(p + ": not a 32-bit ELF file");
  if (f[5] != 1) throw ImageError(p + ": not a little-endian ELF file");
  if (get<uint16_t>(f, 18, p) != 40) throw ImageError(p + ": not an ARM ELF file");
  if (get<uint16_t>(f, 16, p) != 2) throw ImageError(p + ": not an executable ELF file");
  uint32_t phoff = get<uint32_t>(f, 28, p), shoff = get<uint32_t>(f, 32, p);
  uint16_t phentsize = get<uint16_t>(f, 42, p), phnum = get<uint16_t>(f, 44, p);
  uint16_t shentsize = get<uint16_t>(f, 46, p), shnum = get<uint16_t>(f, 48, p);
  uint16_t shstrndx = get<uint16_t>(f, 50, p);

  // The image is what the loadable segments put in memory, by load address, from the
  // lowest one on: RO followed by the RW initial values.
  struct Seg {
    uint32_t paddr, offset, filesz;
  };
  std::vector<Seg> segs;
  for (uint16_t i = 0; i < phnum; ++i) {
    size_t o = phoff + size_t{i} * phentsize;
    if (get<uint32_t>(f, o, p) != 1) continue;  // PT_LOAD
    Seg s{get<uint32_t>(f, o + 12, p), get<uint32_t>(f, o + 4, p), get<uint32_t>(f, o + 16, p)};
    if (s.filesz == 0) continue;
    if (size_t{s.offset} + s.filesz > f.size()) throw ImageError(p + ": segment outside the file");
    segs.push_back(s);
  }
  if (segs.empty()) throw ImageError(p + ": ELF file has no loadable contents");
  std::sort(segs.begin(), segs.end(), [](const Seg& a, const Seg& b) { return a.paddr < b.paddr; });
  img.link_base = segs.front().paddr;
  uint32_t end = 0;
  for (const Seg& s : segs) end = std::max(end, s.paddr + s.filesz);
  if (end - img.link_base > kMaxImage) throw ImageError(p + ": image spans more than 8 MB");
  img.raw.assign(end - img.link_base, 0);
  for (const Seg& s : segs)
    std::memcpy(img.raw.data() + (s.paddr - img.link_base), f.data() + s.offset, s.filesz);

  // Sections and symbols.
  std::vector<Shdr> sh;
  for (uint16_t i = 0; i < shnum; ++i) {
    size_t o = shoff + size_t{i} * shentsize;
    Shdr h;
    std::memcpy(&h, f.data() + o, std::min<size_t>(sizeof h, f.size() > o ? f.size() - o : 0));
    if (o + sizeof h > f.size()) throw ImageError(p + ": section header outside the file");
    sh.push_back(h);
  }
  auto str = [&](uint32_t table, uint32_t off) -> std::string {
    if (table >= sh.size()) return {};
    size_t at = size_t{sh[table].offset} + off;
    if (at >= f.size()) return {};
    const char* s = reinterpret_cast<const char*>(f.data() + at);
    return std::string(s, strnlen(s, f.size() - at));
  };
  for (const Shdr& h : sh) {
    if (h.flags & 2)  // SHF_ALLOC
      img.sections.push_back({str(shstrndx, h.name), h.addr, h.size, h.type == 8});
    if (h.type != 2) continue;  // SHT_SYMTAB
    for (uint32_t o = 0; o + 16 <= h.size; o += 16) {
      size_t at = size_t{h.offset} + o;
      uint32_t name = get<uint32_t>(f, at, p), value = get<uint32_t>(f, at + 4, p);
      uint8_t info = f[at + 12];
      uint16_t shndx = get<uint16_t>(f, at + 14, p);
      std::string n = str(h.link, name);
      uint8_t type = info & 0xF;
      if (n.empty() || type == 4 /*FILE*/ || type == 3 /*SECTION*/) continue;
      if (shndx == 0) continue;  // undefined
      if (n[0] == '$') continue;  // ARM mapping symbols
      bool global = (info >> 4) != 0;
      if (global || !img.symbols.count(n)) img.symbols[n] = value;
    }
  }
  img.has_symbols = true;
}

}  // namespace

Image Image::load(const std::string& path, uint32_t raw_link_base) {
  Image img;
  img.path = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw ImageError(path + ": cannot read file: it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(path + ": cannot open file: " + std::strerror(errno));
  std::vector<uint8_t> f;
  try {
    f.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    throw ImageError(path + ": cannot read file");
  }
  if (in.bad()) throw ImageError(path + ": cannot read file");
  if (f.empty()) throw ImageError(path + ": empty file, not an image");
  if (f.size() >= 4 && f[0] == 0x7F && f[1] == 'E' && f[2] == 'L' && f[3] == 'F') {
    load_elf(img, f);
  } else {
    if (f.size() > kMaxImage) throw ImageError(path + ": raw image larger than 8 MB");
    if (f.size() % 4 != 0) throw ImageError(path + ": raw image size is not a multiple of 4, not an ARM image");
    // An ARM image starts with its reset vector: a branch or a load into the PC.
    uint32_t first = f[0] | f[1] << 8 | f[2] << 16 | uint32_t{f[3]} << 24;
    bool branch = (first & 0x0F000000) == 0x0A000000;
    bool ldr_pc = (first & 0x0F7FF000) == 0x051FF000;
    if (!branch && !ldr_pc) throw ImageError(path + ": not an ARM image (first word is no branch)");
    img.raw = std::move(f);
    img.link_base = raw_link_base;
  }
  return img;
}

std::optional<uint32_t> Image::find(const std::string& name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

uint32_t Image::symbol(const std::string& name) const {
  auto v = find(name);
  if (!v) throw ImageError(path + ": no symbol '" + name + "'");
  return *v;
}

std::string Image::describe(uint32_t addr) const {
  std::string best;
  uint32_t best_addr = 0;
  for (const auto& [n, a] : symbols) {
    if (a <= addr && a >= best_addr && addr - a < 0x10000) {
      best = n;
      best_addr = a;
    }
  }
  if (best.empty()) return {};
  char buf[32];
  snprintf(buf, sizeof buf, "+0x%x", addr - best_addr);
  return best + (addr == best_addr ? "" : buf);
}

}  // namespace vb
