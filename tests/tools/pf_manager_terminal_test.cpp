// pf_manager on a terminal, as a user types into it: the test holds the master side of a
// pseudo-terminal whose other side is the tool's standard input (and output), and plays the PD.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ELI_Message.hpp"
#include "fake_pf_manager.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using FakePd = zeq_test::FakePfManager;

// pf_manager with its standard input on a pseudo-terminal; its output there too, or into a pipe as
// ./run has it.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& arguments, bool outputOnTerminal) {
    int output[2] = {-1, -1};
    if (!outputOnTerminal && pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    std::vector<char*> argv = {const_cast<char*>(ZEQ_PF_MANAGER_BINARY)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      if (!outputOnTerminal) {
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], argv.data());
      _exit(122);
    }
    if (!outputOnTerminal) {
      close(output[1]);
      output_ = output[0];
    }
  }
  ~OnTerminal() {
    if (!exitStatus_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    if (output_ >= 0) close(output_);
  }

  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // What the tool wrote where its output goes (the terminal, with the echo of what was typed, or
  // the pipe), once it holds the pattern.
  bool waitFor(const std::regex& pattern, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::regex_search(shown_, pattern)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      readSome(static_cast<int>(left.count()));
    }
    return true;
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(std::regex(std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), timeout);
  }
  const std::string& shown() const { return shown_; }

  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitStatus_;
      }
      readSome(20);
    }
    return std::nullopt;
  }

  termios modes() const {
    termios modes{};
    tcgetattr(master_, &modes);
    return modes;
  }

 private:
  void readSome(int timeoutMs) {
    const int from = output_ >= 0 ? output_ : master_;
    pollfd ready = {from, POLLIN, 0};
    // The terminal's echo is read off too, so that the tool never blocks on a full terminal.
    if (output_ >= 0) {
      char echo[4096];
      pollfd typed = {master_, POLLIN, 0};
      while (poll(&typed, 1, 0) > 0 && (typed.revents & POLLIN) && read(master_, echo, sizeof echo) > 0) {
      }
    }
    if (poll(&ready, 1, std::min(timeoutMs, 50)) <= 0) return;
    char chunk[4096];
    const ssize_t got = read(from, chunk, sizeof chunk);
    if (got > 0) shown_.append(chunk, static_cast<size_t>(got));
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int output_ = -1;
  std::optional<int> exitStatus_;
  std::string shown_;
};

constexpr const char* LEFT = "\x1b[D";
constexpr const char* UP = "\x1b[A";

}  // namespace

TEST(PfManagerTerminal, EditsCommandsWithHistoryBehindAPromptThatPrintedLinesLeaveWhole) {
  FakePd pd(60000, 60001);
  OnTerminal tool({"--heartbeat", "0"}, true);
  ASSERT_TRUE(pd.receive(5s));
  ASSERT_TRUE(tool.waitFor("\npf> ", 5s)) << tool.shown();

  tool.type(std::string("reqest") + LEFT + LEFT + LEFT + "u\r");
  auto message = pd.receive(5s);
  ASSERT_TRUE(message) << tool.shown();
  EXPECT_EQ(message->id(), PLATFORM_STATUS_REQUEST) << "the line as edited";
  tool.type(std::string(UP) + "\r");
  message = pd.receive(5s);
  ASSERT_TRUE(message) << tool.shown();
  EXPECT_EQ(message->id(), PLATFORM_STATUS_REQUEST) << "the line from the history";

  // A line arrives while a command is half typed: it is printed on a line of its own, and the
  // prompt with the half-typed command comes back below it.
  tool.type("pul");
  ASSERT_TRUE(tool.waitFor("pf> pul", 5s)) << tool.shown();
  pd.send(zeq_test::platformStatus(PD_STATUS_UP, OWN_PD_ID), OWN_PD_ID, 1);
  EXPECT_TRUE(tool.waitFor(std::regex("\r\x1b\\[J[0-9:.]{12} rx BEGIN-END#0 PD PLATFORM_STATUS from PD 1: status UP "
                                      "\\(1\\), deployment 97314\r\npf> pul"),
                           5s))
      << tool.shown();
  tool.type("l\r");
  message = pd.receive(5s);
  ASSERT_TRUE(message) << tool.shown();
  EXPECT_EQ(message->id(), VERSIONED_DATA_PULL) << "what was typed before the line came is kept";

  EXPECT_FALSE(tool.modes().c_lflag & ICANON) << "libedit reads key by key";
  tool.type("\x03");  // Ctrl-C
  EXPECT_EQ(tool.waitForExit(5s), 0) << tool.shown();
  const termios after = tool.modes();
  EXPECT_TRUE((after.c_lflag & ICANON) && (after.c_lflag & ECHO)) << "the terminal is left as it was found";
}

TEST(PfManagerTerminal, ReadsPlainLinesWhenItsOutputIsNoTerminal) {
  FakePd pd(60000, 60001);
  OnTerminal tool({"--heartbeat", "0"}, false);
  ASSERT_TRUE(pd.receive(5s));
  ASSERT_TRUE(tool.waitFor("type help for the commands\n", 5s)) << tool.shown();
  EXPECT_TRUE(tool.modes().c_lflag & ICANON) << "the terminal edits the line itself";
  tool.type("request\r");
  const auto message = pd.receive(5s);
  ASSERT_TRUE(message) << tool.shown();
  EXPECT_EQ(message->id(), PLATFORM_STATUS_REQUEST);
  EXPECT_TRUE(tool.waitFor(" tx BEGIN-END#1 PD PLATFORM_STATUS_REQUEST from PD 0\n", 5s)) << tool.shown();
  tool.type("\x03");
  EXPECT_EQ(tool.waitForExit(5s), 0);
  EXPECT_THAT(tool.shown(), Not(HasSubstr("pf> ")));
  EXPECT_THAT(tool.shown(), Not(HasSubstr("\x1b"))) << "no escape sequence where a labeller reads";
}
