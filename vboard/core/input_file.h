// Files a user hands to the board (images, scripts, scenarios) and the way bad input is
// quoted back. One rule for every such file: a regular file of bounded size, read whole.
// A FIFO or a terminal would block or never end, a device such as /dev/zero never ends,
// and a folder is not a file at all: each is refused with its reason.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vb {

// Bad input from a file the user gave: printed as one line, exit status 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of `path`. `what` names the file's role in messages ("image",
// "script"). Throws InputError "PATH: cannot read the WHAT: REASON" when the file is
// missing, unreadable, not a regular file or larger than `max_bytes`.
std::string read_input_file(const std::string& path, const std::string& what, size_t max_bytes);

// At most `max` characters of `text` fit to quote in a one-line message: control and
// non-ASCII bytes shown as '?', and "..." when cut.
std::string excerpt(std::string_view text, size_t max = 40);

}  // namespace vb
