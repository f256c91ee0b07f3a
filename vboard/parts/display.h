// The two multiplexed displays behind the display latch and the 74HC595, and what a person
// sees of them.
//
// SevenSeg: 8 digits. Digit k is enabled while latch bit 8+k is 0; segment s (bit s: a, b,
// c, d, e, f, g, decimal point) is lit on every enabled digit while latch bit s is 1.
// DotMatrix: 8 x 8 dots. Dot (row r, column c) is lit while row line r (latch bit r) is 1
// and column line c (595 output c) is 0, the column being selected. Rendered with row 7 at
// the top and column 7 at the left, the orientation in which the scrolled text reads.
//
// Display integrates over virtual time how long every segment of every digit and every dot
// was lit, so that a window [t0, t1) gives each one's duty (0..1). The firmware multiplexes
// by enabling one digit or column after the other; the eye sees every one whose duty is
// above a small threshold (kVisibleDuty) as lit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sim.h"
#include "parts/display_latch.h"
#include "parts/hc595.h"

namespace vb {

using Segments = std::array<uint8_t, 8>;  // per digit: bit s = segment s lit
using DotRows = std::array<uint8_t, 8>;   // per row: bit c = dot in column c lit

class SevenSeg {
 public:
  explicit SevenSeg(const DisplayLatch& latch) : latch_(latch) {}
  static Segments segments_of(uint16_t latch_word);
  Segments lit() const { return segments_of(latch_.word()); }
  bool lit(int digit, int segment) const { return (lit()[digit & 7] >> (segment & 7)) & 1; }

  // The character a segment pattern shows (decimal point ignored): ' ' for none, '?' for a
  // pattern that is no character.
  static char glyph(uint8_t segments);
  // One character per digit, digit 0 first; a lit decimal point adds '.' after it.
  static std::string text(const Segments& digits);
  // Three text lines drawing the digits (digit 0 at the left) with '_' and '|'.
  static std::array<std::string, 3> art(const Segments& digits);

 private:
  const DisplayLatch& latch_;
};

class DotMatrix {
 public:
  DotMatrix(const DisplayLatch& latch, const Hc595& columns) : latch_(latch), columns_(columns) {}
  static DotRows dots_of(uint8_t row_lines, uint8_t column_lines);
  DotRows lit() const { return dots_of(static_cast<uint8_t>(latch_.word()), columns_.outputs()); }
  bool lit(int row, int column) const { return (lit()[row & 7] >> (column & 7)) & 1; }
  // Eight strings, row 7 first, column 7 leftmost: `on` for a lit dot, `off` for a dark one.
  static std::vector<std::string> render(const DotRows& rows, char on = '#', char off = '.');

 private:
  const DisplayLatch& latch_;
  const Hc595& columns_;
};

class Display {
 public:
  static constexpr double kVisibleDuty = 0.01;

  Display(Sim& sim, const DisplayLatch& latch, const Hc595& columns);

  // The latch or the 595 outputs changed at the current time.
  void changed();

  struct Duty {
    Picos t0 = 0, t1 = 0;  // the window actually integrated (t1 clamped to now)
    std::array<std::array<double, 8>, 8> segment{};  // [digit][segment]
    std::array<std::array<double, 8>, 8> dot{};      // [row][column]

    // What a person sees: every segment or dot lit for more than `threshold` of the window.
    Segments digits(double threshold = kVisibleDuty) const;
    DotRows matrix(double threshold = kVisibleDuty) const;
    std::string digits_text(double threshold = kVisibleDuty) const { return SevenSeg::text(digits(threshold)); }
    std::vector<std::string> matrix_rows(double threshold = kVisibleDuty) const {
      return DotMatrix::render(matrix(threshold));
    }
  };
  // Duty of every segment and dot over [t0, t1); the part of the window after now is left out.
  Duty duty(Picos t0, Picos t1) const;
  // Over the last `window` picoseconds up to now.
  Duty recent(Picos window) const;

  struct State {
    Cycle cycle;
    Picos time;
    uint16_t latch;
    uint8_t columns;
  };
  // Every distinct (latch word, 595 outputs) state from power-on, in time order.
  const std::vector<State>& history() const { return history_; }

 private:
  Sim& sim_;
  const DisplayLatch& latch_;
  const Hc595& columns_;
  std::vector<State> history_;
};

}  // namespace vb
