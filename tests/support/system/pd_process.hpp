#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pd_threads.hpp"

namespace zeq_test {

// The real zeq executable, started in a scratch working directory of its own with its standard
// output and standard error captured. The caller's network namespace (a test's private one) is
// inherited. The project's tools run the same way (another binary, arguments, standard input).
class PdProcess {
 public:
  struct Options {
    std::optional<uid_t> runAsUser;  // drop to this user (and its group) before exec
    std::string binary = ZEQ_BINARY;
    std::vector<std::string> arguments;
    bool input = false;  // standard input a pipe fed by writeInput, otherwise the test's own
    // Called with the working directory before the process starts, to put there what it is to
    // find (a data.log of the test's making, a file system mounted on it).
    std::function<void(const std::string& directory)> prepare;
    // Standard output on this descriptor instead (a pipe or file of the test); standard error is
    // still captured.
    std::optional<int> standardOutput;
    std::optional<int> cpu;                      // confined to this CPU, every thread of it
    std::vector<std::pair<int, rlim_t>> limits;  // resource limits (setrlimit) to run under
    // NAME=VALUE entries added to the test's environment. A service manager's variables that
    // the test itself may have been given (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID) are
    // passed on only from here.
    std::vector<std::string> environment;
    std::vector<int> ignoredSignals;  // set to SIG_IGN before exec, as a shell does for a background job
  };
  PdProcess();
  explicit PdProcess(const Options& options);
  ~PdProcess();  // ends the process by its PID if it still runs, and removes the directory
  PdProcess(const PdProcess&) = delete;
  PdProcess& operator=(const PdProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }
  std::string output();
  size_t outputSize();
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0);
  // Waits for the process to end by itself and for what it printed; its exit status, or nothing
  // on time-out.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool running();
  std::string readFile(const std::string& name) const;
  bool writeInput(const std::string& text);
  void closeInput();

 private:
  void drain();
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int outputFd_ = -1;
  int inputFd_ = -1;
  std::string directory_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string output_;
  bool outputClosed_ = false;
  std::thread reader_;
};

}  // namespace zeq_test
