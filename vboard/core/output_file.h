// Files a run writes as it goes: the console transcript, the event log, a waveform, a
// trace. A write that fails (a full disk, a reader that closed its end of a pipe) must end
// the run with a message, not leave a silently empty or cut file: every write is checked,
// the first error is kept, and the run asks failed() between slices and close() at its end.
//
// Writing into a pipe whose reader has gone raises SIGPIPE, which would end the process
// without a word: a command that writes outputs ignores it (ignore_sigpipe()) so that the
// write fails with EPIPE and is reported here instead.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vb {

class OutputFile {
 public:
  // Creates (truncates) `path`. `what` names the output in messages ("transcript",
  // "event log"). Throws InputError "PATH: cannot write the WHAT: REASON" when the file
  // cannot be created: a bad path is bad input.
  OutputFile(const std::string& path, const std::string& what);
  // Writes to the process's standard output (not closed at the end).
  static OutputFile standard_output(const std::string& what);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  void write(std::string_view bytes);
  void put(char c);
  // Pushes buffered bytes to the file, so that a full disk or closed pipe shows now.
  void flush();
  // Flushes and closes; returns false when any write failed (error() says why).
  bool close();

  bool failed() const { return !error_.empty(); }
  // "PATH: cannot write the WHAT: No space left on device", or "" while all is well.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  OutputFile(FILE* f, std::string path, std::string what, bool own);
  void check(bool ok);

  FILE* f_ = nullptr;
  std::string path_, what_, error_;
  bool own_ = false;
};

// SIGPIPE ignored for the whole process: writes into a closed pipe fail with EPIPE.
void ignore_sigpipe();

}  // namespace vb
