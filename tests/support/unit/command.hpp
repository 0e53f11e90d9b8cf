#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zeq_test {

// Starts `arguments` (the program looked up on PATH) with standard input from /dev/null and
// standard output and standard error going to the two files, and with no signal blocked.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& outPath, const std::string& errPath);

// Waits for a spawned process to end, at most `timeout`, and ends it by its PID after that.
// Its exit status, or -1 if it was killed or ended by a signal.
int waitForProcess(pid_t pid, std::chrono::milliseconds timeout);

struct CommandResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (bounded by `timeout`) and returns what it printed.
CommandResult runCommand(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

// A new empty file under /tmp whose name starts with zeq-<what>-.
std::string scratchFile(const char* what);

}  // namespace zeq_test
