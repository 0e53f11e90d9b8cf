#include "pd_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "file_reading.hpp"
#include "pd_threads.hpp"

namespace zeq_test {

PdProcess::PdProcess() : PdProcess(Options{}) {}

PdProcess::PdProcess(const Options& options) {
  char scratch[] = "/tmp/zeq-pd-XXXXXX";
  if (mkdtemp(scratch) == nullptr) throw std::runtime_error("mkdtemp");
  directory_ = scratch;
  chmod(scratch, 0777);  // an unprivileged PD writes data.log here
  if (options.prepare) options.prepare(directory_);

  gid_t group = 0;
  if (options.runAsUser) {
    const passwd* user = getpwuid(*options.runAsUser);
    group = user ? user->pw_gid : *options.runAsUser;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int input[2] = {-1, -1};
  if (options.input && pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv = {const_cast<char*>(options.binary.c_str())};
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Made before the fork: the child of a process with threads only execs.
  std::vector<std::string> added = options.environment;
#ifdef ZEQ_COVERAGE_PRELOAD
  // The preloaded test library writes the PD's coverage counters when the test ends it.
  const bool preloads = std::any_of(added.begin(), added.end(),
                                    [](const std::string& entry) { return entry.rfind("LD_PRELOAD=", 0) == 0; });
  if (options.binary == ZEQ_BINARY && !preloads) added.push_back(std::string("LD_PRELOAD=") + ZEQ_COVERAGE_PRELOAD);
#endif
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(added.begin(), added.end(),
                                      [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    const bool serviceManagers = name == "NOTIFY_SOCKET" || name == "WATCHDOG_USEC" || name == "WATCHDOG_PID";
    if (!replaced && !serviceManagers) environment.push_back(text);
  }
  environment.insert(environment.end(), added.begin(), added.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(options.standardOutput.value_or(ends[1]), STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    if (options.input) dup2(input[0], STDIN_FILENO);
    if (chdir(scratch) != 0) _exit(120);
    // The test process blocks SIGRTMIN for its own threads; the PD starts as a fresh process.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    for (const int ignored : options.ignoredSignals) signal(ignored, SIG_IGN);
    if (options.cpu) {
      cpu_set_t only;
      CPU_ZERO(&only);
      CPU_SET(*options.cpu, &only);
      if (sched_setaffinity(0, sizeof only, &only) != 0) _exit(123);
    }
    for (const auto& [resource, value] : options.limits) {
      const struct rlimit limit = {value, value};
      if (setrlimit(resource, &limit) != 0) _exit(124);
    }
    if (options.runAsUser) {
      if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
          setresuid(*options.runAsUser, *options.runAsUser, *options.runAsUser) != 0) {
        _exit(121);
      }
    }
    execve(options.binary.c_str(), argv.data(), envp.data());
    _exit(122);
  }
  close(ends[1]);
  if (options.input) {
    close(input[0]);
    inputFd_ = input[1];
  }
  outputFd_ = ends[0];
  reader_ = std::thread([this] { drain(); });
}

PdProcess::~PdProcess() {
#ifdef ZEQ_COVERAGE_PRELOAD
  // Given a moment to write its coverage counters.
  if (running()) {
    kill(pid_, SIGTERM);
    waitForExit(std::chrono::seconds(5));
  }
#endif
  if (running()) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  reader_.join();
  close(outputFd_);
  closeInput();
  // The PD and the tools are built with the tests' sanitizer. ThreadSanitizer only warns and
  // goes on, and the PD never exits by itself, so a report is looked for in what it printed: a
  // race or a memory fault in the process fails the test that ran it.
  for (const char* report : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                             ": runtime error: "}) {
    const size_t at = output_.find(report);
    if (at != std::string::npos) {
      ADD_FAILURE() << "the process under test reported:\n" << output_.substr(output_.rfind('\n', at) + 1, 6000);
      break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void PdProcess::drain() {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(outputFd_, chunk, sizeof chunk);
    if (got <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      outputClosed_ = true;
      grown_.notify_all();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(chunk, static_cast<size_t>(got));
    grown_.notify_all();
  }
}

std::string PdProcess::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool PdProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Text already searched cannot hold the needle, only begin it, so a long output is searched once.
  size_t searchFrom = from;
  return grown_.wait_for(lock, timeout, [&] {
    if (output_.find(needle, searchFrom) != std::string::npos) return true;
    if (output_.size() >= needle.size()) searchFrom = std::max(searchFrom, output_.size() - needle.size() + 1);
    return false;
  });
}

size_t PdProcess::outputSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_.size();
}

bool PdProcess::running() {
  if (exitStatus_) return false;
  int status;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> PdProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What it printed last is read before its exit is reported.
  std::unique_lock<std::mutex> lock(mutex_);
  grown_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                    [&] { return outputClosed_; });
  return exitStatus_;
}

bool PdProcess::writeInput(const std::string& text) {
  // A child that has ended makes the write fail, not the test process end.
  signal(SIGPIPE, SIG_IGN);
  return inputFd_ >= 0 && write(inputFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void PdProcess::closeInput() {
  if (inputFd_ >= 0) close(inputFd_);
  inputFd_ = -1;
}

std::string PdProcess::readFile(const std::string& name) const { return readWholeFile(directory_ + "/" + name); }

}  // namespace zeq_test
