// What batch and interactive runs share: the board with the image booted, the inputs
// scheduled, the transcript and event outputs, fault reports and the end summary.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "cli/args.h"
#include "cli/script.h"

namespace vbcli {

class Session {
 public:
  // Loads the image and the script, opens the outputs, boots and schedules every input.
  // Throws UsageError (or vb::ImageError) on bad input.
  explicit Session(const Options& options, bool batch);
  ~Session();

  vb::Board& board() { return *board_; }
  const vb::Image& image() const { return image_; }
  const Options& options() const { return opt_; }
  const std::vector<Step>& steps() const { return steps_; }
  // Last virtual time of a scheduled input or step (0 when there is none).
  Picos last_scheduled() const { return last_scheduled_; }

  // Console bytes: written to the transcript file, and to `echo` when set.
  std::function<void(uint8_t)> echo;
  // Board events: written to the events file, and to `observe` when set.
  std::function<void(const vb::Event&)> observe;

  std::string fault_report(const vb::RunResult& r);
  // The end summary: virtual time, cycles, instructions, displays, LEDs, relay, speaker.
  std::string summary(const std::string& why, double wall_seconds);

  static std::string format_event(const vb::Event& e);

 private:
  Options opt_;
  vb::Image image_;
  std::unique_ptr<vb::Board> board_;
  std::vector<Step> steps_;
  FILE* transcript_ = nullptr;
  bool own_transcript_ = false;
  FILE* events_ = nullptr;
  bool console_spoke_ = false;
  Picos last_scheduled_ = 0;
};

// The console transcript with every "\r\n" as "\n", for matching expected text.
std::string plain_console(const std::string& transcript);
// Trailing blanks removed.
std::string rtrim(std::string s);

}  // namespace vbcli
