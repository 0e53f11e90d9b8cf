#pragma once

#include <chrono>
#include <string>

namespace zeq_test {

// A pipe of 4 KiB for the PD's standard output that the test reads only when it says so; `full`
// fills it first, as a stalled log collector leaves it.
class ConsolePipe {
 public:
  explicit ConsolePipe(bool full);
  ~ConsolePipe();
  ConsolePipe(const ConsolePipe&) = delete;
  ConsolePipe& operator=(const ConsolePipe&) = delete;
  int writeEnd() const { return ends_[1]; }
  void closeWriteEnd();
  void closeReadEnd();
  // Reads until `needle` has come (true) or `timeout` has passed.
  bool readUntil(const std::string& needle, std::chrono::milliseconds timeout);
  const std::string& text() const { return read_; }

 private:
  int ends_[2] = {-1, -1};
  std::string read_;
};

}  // namespace zeq_test
