#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zeq_test {

// Captures everything written to file descriptor 1 (and so to stdout) while it lives. Descriptor
// 1 points at an unlinked file, so whatever was written before a call to text() is in it; the
// platform's console is drained first, so every line the code printed before the call is too.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // restores standard output; replays the capture if the test has failed
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything captured so far, byte for byte.
  std::string text() const;
  // The complete lines captured so far, each without its newline.
  std::vector<std::string> lines() const;
  // Waits until the captured text contains `needle` at or after `from`.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0) const;
  // Number of occurrences of `needle` in the captured text.
  size_t count(const std::string& needle) const;

 private:
  int savedStdout_ = -1;
  int readFd_ = -1;
};

}  // namespace zeq_test
