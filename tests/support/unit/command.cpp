/*
 * Runs an external program and collects its exit status and output. runCommand() joins the steps:
 * scratch files take the two streams, spawn() starts the child, waitForProcess() bounds it, and
 * the files are read and removed afterwards.
 */
#include "command.hpp"

#include "file_reading.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zeq_test {

std::string scratchFile(const char* what) {
  // The six X characters are replaced in place by mkstemp(), so the path has to be a writable
  // string.
  std::string path = std::string("/tmp/zeq-") + what + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  return path;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::string& outPath, const std::string& errPath) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int outFd = open(outPath.c_str(), O_WRONLY | O_TRUNC);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    // Between fork and exec the child ends only through _exit(), which skips the parent's exit
    // handlers. A caller sees 126 for an output that cannot be opened and 127 for a program that
    // cannot be started.
    if (outFd < 0 || errFd < 0) _exit(126);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    // The test process blocks SIGRTMIN for its own threads; a tool starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int waitForProcess(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // WNOHANG returns 0 while the child runs, so the loop looks again every 20 ms until the
  // deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CommandResult runCommand(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  const std::string out = scratchFile("command-out"), err = scratchFile("command-err");
  CommandResult result;
  // The files are complete only once the process has ended, so this wait comes before reading
  // them.
  result.exitStatus = waitForProcess(spawn(arguments, out, err), timeout);
  result.out = readWholeFile(out);
  result.err = readWholeFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

}  // namespace zeq_test
