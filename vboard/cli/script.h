// Scripts of timed steps for batch runs (vboard --script FILE).
//
//   # comment
//   at 200ms key 5 hold 80ms
//   at 1s type "abc\e"
//   at +500ms expect "Key Test"
//   at 3s expect display "5"
//   at 4s stop
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"

namespace vbcli {

struct Step {
  enum class Kind { Key, Press, Release, Type, ExpectConsole, ExpectDisplay, ExpectLeds, ExpectClicks, Stop };
  Kind kind;
  Picos at;
  int key = 0;
  Picos hold = 0;
  std::string text;
  long number = 0;
  std::string where;  // "FILE:LINE", for reports
};

// Throws UsageError "FILE:LINE: message" on any problem, or "FILE: cannot read".
std::vector<Step> load_script(const std::string& path);
std::vector<Step> parse_script(const std::string& text, const std::string& path);

}  // namespace vbcli
