/*
 * Runs the installed tshark as a child process and turns what it writes into data for tests. For a
 * dissection, spawn() sends both output streams to scratch files, waitFor() bounds the run, and
 * the text is then split into rows by line and columns by tab. The expert messages are requested
 * as the last column, where luaErrors() looks them up through Dissection::at(). A live capture
 * uses the same helpers, but keeps its process and its error file between calls.
 */
#include "tshark.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zeq_test {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// mkstemp() writes the final name over the X characters in place and creates the file. It has to
// exist before spawn(), whose child opens its outputs without O_CREAT.
std::string scratchFile(const char* what) {
  std::string path = std::string("/tmp/zeq-") + what + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  return path;
}

// Starts `arguments` with standard output and standard error going to the two files.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& out, const std::string& err) {
  // These pointers borrow from `arguments`, which outlives the exec; execvp() needs the null entry
  // to find the end.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int outFd = open(out.c_str(), O_WRONLY | O_TRUNC);
    const int errFd = open(err.c_str(), O_WRONLY | O_TRUNC);
    // The child leaves by _exit(), so that it neither runs the test process's exit handlers nor
    // flushes its copied stdio buffers. 126 means an output could not be opened, 127 that the
    // program could not be started.
    if (outFd < 0 || errFd < 0) _exit(126);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    // The signal mask survives exec: a SIGINT blocked in the test process would stay blocked in
    // tshark, and stop() relies on that signal.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the process to end, at most `timeout`; ends it by its PID after that.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // A blocking wait after SIGKILL reaps the child, which would otherwise remain a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each kept line is written back with a newline, including a last line that had none.
std::string withoutRootWarning(const std::string& text) {
  std::istringstream lines(text);
  std::string line, kept;
  while (std::getline(lines, line)) {
    if (line.find("Running as user \"root\"") != std::string::npos) continue;
    kept += line + "\n";
  }
  return kept;
}

// Empty parts are kept, so columns hold their positions: "a", tab, tab, "b" gives three parts, the
// middle one empty. An empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

const char* const EXPERT_MESSAGES = "_ws.expert.message";

}  // namespace

std::optional<std::string> tsharkPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const auto& dir : split(path, ':')) {
    // An empty PATH entry stands for the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/tshark";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string eliDissectorPath() { return std::string(ZEQ_SOURCE_DIR) + "/tools/wireshark/eli.lua"; }

// The column is looked up first, so a field that was not requested throws whatever the frame
// number. A frame outside 1 to rows.size(), or a row too short, gives the static empty string,
// which keeps the returned reference valid.
const std::string& Dissection::at(int number, const std::string& field) const {
  static const std::string none;
  for (size_t column = 0; column < fields.size(); ++column) {
    if (fields[column] != field) continue;
    if (number < 1 || static_cast<size_t>(number) > rows.size()) return none;
    const auto& row = rows[static_cast<size_t>(number) - 1];
    return column < row.size() ? row[column] : none;
  }
  throw std::invalid_argument("field not requested: " + field);
}

Dissection dissect(const std::string& capture, const std::vector<std::string>& fields, bool twoPass) {
  Dissection result;
  result.fields = fields;
  // result.fields has the same order as the -e options and so as the columns; at() depends on
  // that.
  result.fields.push_back(EXPERT_MESSAGES);
  std::vector<std::string> arguments = {"tshark", "-X", "lua_script:" + eliDissectorPath(), "-r", capture,
                                        "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"};
  if (twoPass) arguments.push_back("-2");
  for (const auto& field : result.fields) {
    arguments.push_back("-e");
    arguments.push_back(field);
  }
  const std::string out = scratchFile("tshark-out"), err = scratchFile("tshark-err");
  result.exitStatus = waitFor(spawn(arguments, out, err), 120s);
  for (const auto& line : split(readAll(out), '\n')) {
    // The newline that ends the output makes split() return a last empty part, which would
    // otherwise count as a frame.
    if (!line.empty()) result.rows.push_back(split(line, '\t'));
  }
  result.errors = withoutRootWarning(readAll(err));
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

namespace {

// An installed copy of the dissector that is not the source's: tshark loads it first, and the
// source's copy then steps aside, so a run would test the installed one.
std::string staleInstalledCopy() {
  const std::string out = scratchFile("tshark-folders"), err = scratchFile("tshark-folders-err");
  waitFor(spawn({"tshark", "-G", "folders"}, out, err), 60s);
  const std::string folders = readAll(out);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  const std::string source = readAll(eliDissectorPath());
  std::string stale;
  for (const char* kind : {"Global Lua Plugins:", "Personal Lua Plugins:"}) {
    const size_t at = folders.find(kind);
    if (at == std::string::npos) continue;
    // The folder is what follows the label and its blanks, up to the line end. A label missing
    // from the output is skipped.
    const size_t start = folders.find_first_not_of(" \t", at + strlen(kind));
    const std::string dir = folders.substr(start, folders.find('\n', start) - start);
    const std::string installed = dir + "/eli.lua";
    if (std::filesystem::exists(installed) && readAll(installed) != source) {
      stale += "an installed " + installed + " differs from the source and would be tested instead\n";
    }
  }
  return stale;
}

}  // namespace

std::string luaErrors(const Dissection& dissection) {
  // The installed copies are compared once per process, on the first call; each later result
  // starts with the same text.
  static const std::string stale = staleInstalledCopy();
  std::string errors = stale;
  if (dissection.errors.find("Lua") != std::string::npos) errors += dissection.errors;
  for (size_t frame = 1; frame <= dissection.rows.size(); ++frame) {
    const auto& experts = dissection.at(static_cast<int>(frame), EXPERT_MESSAGES);
    if (experts.find("Lua Error") != std::string::npos) {
      errors += "frame " + std::to_string(frame) + ": " + experts + "\n";
    }
  }
  return errors;
}

LiveCapture::LiveCapture(const std::string& path) : errorPath_(scratchFile("tshark-capture")) {
  // spawn() truncates the error file, so started() finds only this run's messages in it.
  pid_ = spawn({"tshark", "-i", "lo", "-w", path, "-q"}, "/dev/null", errorPath_);
}

LiveCapture::~LiveCapture() {
  // tshark must have ended before its error file is removed.
  stop();
  std::filesystem::remove(errorPath_);
}

bool LiveCapture::started(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // tshark says "Capturing on" before dumpcap has opened the interface; "Capture started"
    // comes once packets are taken.
    if (readAll(errorPath_).find("Capture started") != std::string::npos) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has reaped the process, so its PID may be reused; -1 keeps stop() from
      // signalling a stranger.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void LiveCapture::stop() {
  // A second stop(), such as the destructor's after an explicit one, does nothing.
  if (pid_ < 0) return;
  // dumpcap hands packets on a block of its ring at a time, at the latest after its 250 ms poll;
  // what is still in a block at the interrupt would be lost.
  std::this_thread::sleep_for(1s);
  kill(pid_, SIGINT);
  // SIGINT lets tshark finish the file; only after 10 s without an end does waitFor() kill it.
  waitFor(pid_, 10s);
  pid_ = -1;
}

std::string LiveCapture::errors() const { return withoutRootWarning(readAll(errorPath_)); }

}  // namespace zeq_test
