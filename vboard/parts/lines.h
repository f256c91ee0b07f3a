// Board parts on plain port lines: the speaker, the relay and the eight discrete LEDs.
//
// Each part watches the level of its line (the board feeds it every change) and records
// every transition in virtual time, so that tests can ask what was heard or seen: the
// click lengths of the speaker (its high pulses), the relay's on phases, the LED states.
// Bounded (bound_history), a part keeps only its newest transitions: the pulse lengths and
// levels are then those of that window, while the counts (rising edges, clicks) still
// cover the whole run.
// Nothing is modelled beyond the level: no speaker cone, no relay bounce, no LED current.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/sim.h"

namespace vb {

struct Transition {
  Cycle cycle;
  Picos time;
  bool level;
};

// One line with its history. `source` names it in the event log (Source::Speaker, ...):
// every change is logged as (source, Kind::Level, 0 or 1).
class LineMonitor {
 public:
  LineMonitor(Sim& sim, Source source, bool initial = false);

  // The line is at `level` from now on; a call without a change records nothing.
  void set(bool level);
  // Sets the level without recording a transition (power-on, before anything runs).
  void init(bool level);

  bool level() const { return level_; }
  // The level before the first transition kept.
  bool initial_level() const { return initial_; }
  const History<Transition>& transitions() const { return transitions_; }
  // Rising edges since power-on or the last clear_history(), kept or not.
  size_t rising_edges() const { return static_cast<size_t>(rises_); }
  void bound_history(size_t transitions) { transitions_.bound(transitions); }
  // Durations of the completed high pulses (rising edge to the next falling edge) among the
  // transitions kept, in order.
  std::vector<Picos> high_pulses() const;
  // Time the line spent high within [t0, t1); the part of the window after now is not counted.
  Picos high_time(Picos t0, Picos t1) const;
  // The level the line had at time t.
  bool level_at(Picos t) const;
  void clear_history();

 private:
  Sim& sim_;
  Source source_;
  bool initial_;
  bool level_;
  uint64_t rises_ = 0;
  History<Transition> transitions_;
};

// The speaker: high = current through the coil. A key click is one high pulse.
class Speaker : public LineMonitor {
 public:
  explicit Speaker(Sim& sim) : LineMonitor(sim, Source::Speaker) {}
  std::vector<Picos> click_lengths() const { return high_pulses(); }
  size_t clicks() const { return rising_edges(); }
};

// The relay: high = energised (on).
class Relay : public LineMonitor {
 public:
  explicit Relay(Sim& sim) : LineMonitor(sim, Source::Relay) {}
  bool on() const { return level(); }
  std::vector<Picos> on_phases() const { return high_pulses(); }
};

// Eight LEDs, LED n (1..8) on line n-1, lit while its line is low. Changes are logged as
// (Source::Led, Kind::On or Kind::Off, n).
class Leds {
 public:
  explicit Leds(Sim& sim);

  void set_line(int index, bool level);   // index 0..7, the line level
  void init_line(int index, bool level);  // power-on level, not recorded
  bool lit(int led) const;                // led 1..8
  uint8_t lit_mask() const;               // bit n-1 set when LED n is lit
  std::string text() const;               // "12345678" with '-' for a dark LED
  struct Change {
    Cycle cycle;
    Picos time;
    int led;
    bool lit;
  };
  const History<Change>& changes() const { return changes_; }
  void bound_history(size_t changes) { changes_.bound(changes); }
  void clear_history() { changes_.clear(); }

 private:
  Sim& sim_;
  std::array<bool, 8> line_{};
  History<Change> changes_;
};

}  // namespace vb
