#include "core/register_file.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vb {

namespace {

int reg_id(int n) {
  switch (n) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    default: return UC_ARM_REG_R0 + n;
  }
}

struct Region {
  uintptr_t start, end;
};

// Writable, readable memory of this process that the library may have allocated from.
std::vector<Region> writable_regions(uintptr_t near) {
  std::vector<Region> out;
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long s, e;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &s, &e, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || perms[2] == 'x') continue;
    std::string rest = line;
    // Skip files and the stacks: the library's state lives in the heap or anonymous memory.
    if (rest.find('/') != std::string::npos || rest.find("[stack") != std::string::npos ||
        rest.find("[v") != std::string::npos)
      continue;
    // Areas that large are shadow or reserved memory, unless the engine itself is there (a
    // heap grown large).
    if (e - s >= (64ul << 20) && !(near >= s && near < e)) continue;
    out.push_back({s, e});
  }
  std::fclose(f);
  // Nearest the engine first: the core is allocated with it, or in a neighbouring arena.
  auto distance = [near](const Region& r) -> uintptr_t {
    if (near >= r.start && near < r.end) return 0;
    return near < r.start ? r.start - near : near - r.end + 1;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const Region& a, const Region& b) { return distance(a) < distance(b); });
  return out;
}

std::atomic<uint32_t> g_salt{0x2468ACE1u};

// The first place in [start, end) that holds the 15 words of `marks`. The scan reads
// memory that no object of ours owns (the library's allocations and what lies between
// them), which another thread may even unmap meanwhile: so it reads through
// /proc/self/mem, where a page that is gone is an error to skip, not a fault, and no
// sanitizer takes the reads for ours.
uint32_t* find_marks(int mem, uintptr_t start, uintptr_t end, const uint32_t* marks) {
  constexpr size_t kChunk = 64u << 10;
  constexpr size_t kMarks = 15 * sizeof(uint32_t);
  std::vector<uint32_t> buf((kChunk + kMarks) / 4);
  for (uintptr_t at = start; at < end; at += kChunk) {
    // Each chunk overlaps the next by the marks' length, so no match falls between.
    size_t len = std::min<uintptr_t>(kChunk + kMarks, end - at);
    ssize_t got = pread(mem, buf.data(), len, static_cast<off_t>(at));
    if (got <= 0) continue;
    size_t words = static_cast<size_t>(got) / 4;
    for (size_t i = 0; i + 15 <= words; ++i) {
      if (buf[i] != marks[0] || std::memcmp(&buf[i], marks, kMarks) != 0) continue;
      auto* p = reinterpret_cast<uint32_t*>(at + 4 * i);
      if (p != marks) return p;
    }
  }
  return nullptr;
}

// Reads n words at p into out through /proc/self/mem; false if they cannot all be read.
bool read_words(int mem, const uint32_t* p, uint32_t* out, size_t n) {
  ssize_t want = static_cast<ssize_t>(n * sizeof(uint32_t));
  return pread(mem, out, static_cast<size_t>(want), static_cast<off_t>(reinterpret_cast<uintptr_t>(p))) == want;
}

}  // namespace

RegisterFile::RegisterFile(uc_engine* uc) : uc_(uc) {
  // Markers unique to this engine, so that another machine's registers never match.
  uint32_t salt = g_salt.fetch_add(0x9E3779B9u) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uc) >> 4);
  uint32_t saved[15], marks[15];
  for (int n = 0; n < 15; ++n) {
    uc_reg_read(uc, reg_id(n), &saved[n]);
    marks[n] = (salt * (2 * n + 1)) ^ (0x5A17C0DEu + static_cast<uint32_t>(n) * 0x01010101u);
    uc_reg_write(uc, reg_id(n), &marks[n]);
  }
  uint32_t* found = nullptr;
  int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{mem};
  for (const Region& r : writable_regions(reinterpret_cast<uintptr_t>(uc))) {
    if (mem < 0) break;
    // The registers are an aligned array: compare word by word, nearest the engine first
    // (the core is allocated soon after it), in a growing window, then the whole region.
    uintptr_t near = reinterpret_cast<uintptr_t>(uc) & ~uintptr_t{3};
    if (near >= r.start && near < r.end) {
      for (uintptr_t span = 256u << 10; !found && span < r.end - r.start; span <<= 2) {
        found = find_marks(mem, near, std::min(r.end, near + span), marks);
        if (!found) found = find_marks(mem, near - std::min(span, near - r.start), std::min(r.end, near + 64), marks);
      }
    }
    if (!found) found = find_marks(mem, r.start, r.end, marks);
    if (found) break;
  }
  if (found) {
    // Verify both ways on every register.
    bool ok = true;
    for (int n = 0; n < 15 && ok; ++n) {
      uint32_t v = ~marks[n], seen = 0;
      uc_reg_write(uc, reg_id(n), &v);
      if (!read_words(mem, found + n, &seen, 1) || seen != v) ok = false;
      if (!ok) break;
      found[n] = marks[n] + 7;
      uint32_t back = 0;
      uc_reg_read(uc, reg_id(n), &back);
      if (back != marks[n] + 7) ok = false;
    }
    if (ok) regs_ = found;
  }
  for (int n = 0; n < 15; ++n) uc_reg_write(uc, reg_id(n), &saved[n]);
  if (!regs_) return;

  // The flags: find the words that each flag alone changes, near the registers.
  uint32_t cpsr;
  uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
  constexpr int kWindow = 1024;  // words after r0 searched
  auto snapshot = [&](uint32_t flags, std::vector<uint32_t>& out) {
    uint32_t v = (cpsr & 0x0FFFFFFFu) | flags;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &v);
    out.assign(kWindow, 0);
    if (!read_words(mem, regs_, out.data(), kWindow)) out.clear();
  };
  std::vector<uint32_t> none, with[4];
  snapshot(0, none);
  const uint32_t bit[4] = {0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u};  // N Z C V
  for (int f = 0; f < 4; ++f) snapshot(bit[f], with[f]);
  bool read_all = !none.empty();
  for (const auto& w : with) read_all = read_all && !w.empty();
  if (!read_all) {
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    return;
  }
  // A flag's own word is the one where what the flag reads from (bit 31 for N and V, zero
  // or not for Z and C) changes with that flag and with no other.
  auto sig = [](int f, uint32_t x) -> bool { return f == 0 || f == 3 ? x >> 31 : f == 1 ? x == 0 : x != 0; };
  const uint32_t* place[4] = {};
  for (int f = 0; f < 4; ++f) {
    int changed = -1, count = 0;
    for (int w = 16; w < kWindow; ++w) {
      if (sig(f, with[f][w]) == sig(f, none[w])) continue;
      bool others = false;
      for (int g = 0; g < 4; ++g)
        if (g != f && sig(f, with[g][w]) != sig(f, none[w])) others = true;
      if (others) continue;
      changed = w;
      ++count;
    }
    if (count == 1) place[f] = regs_ + changed;
  }
  uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
  if (!place[0] || !place[1] || !place[2] || !place[3]) return;
  nf_ = place[0];
  zf_ = place[1];
  cf_ = place[2];
  vf_ = place[3];
  // Check every combination against the library's own answer.
  for (uint32_t combo = 0; combo < 16; ++combo) {
    uint32_t v = (cpsr & 0x0FFFFFFFu) | combo << 28;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &v);
    if (nzcv() != (combo << 28)) {
      nf_ = zf_ = cf_ = vf_ = nullptr;
      break;
    }
  }
  uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
}

uint32_t RegisterFile::slow_get(int n) const {
  uint32_t v;
  uc_reg_read(uc_, reg_id(n), &v);
  return v;
}

void RegisterFile::slow_set(int n, uint32_t v) { uc_reg_write(uc_, reg_id(n), &v); }

uint32_t RegisterFile::slow_nzcv() const {
  uint32_t v;
  uc_reg_read(uc_, UC_ARM_REG_CPSR, &v);
  return v & 0xF0000000u;
}

}  // namespace vb
