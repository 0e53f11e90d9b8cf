// The real PD with the project's own peers: pf_manager and zeq_monitor as a user runs them, and
// the README's run command that starts all three.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "pd_process.hpp"
#include "text_lines.hpp"
#include "tool_process.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::occurrences;
using zeq_test::PdProcess;

namespace {

// Polls the whole output so far every 50 ms, so earlier occurrences count too; a caller waiting
// for a repeat asks for the total, not for one more. The text is checked before the clock, so even
// a zero timeout looks once.
bool waitForOccurrences(PdProcess& process, const std::string& needle, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (occurrences(process.output(), needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Every process below `pid`, from the parent links in /proc.
std::vector<pid_t> descendantsOf(pid_t pid) {
  // One pass over /proc builds a map from parent to children, which the walk below then follows.
  // It is a snapshot: a process whose own parent has already ended hangs under another PID and is
  // not found here.
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips entries such as /proc/self or /proc/net, whose names are not PIDs.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The line reads "pid (name) state ppid ...", and the name may itself hold spaces or
    // parentheses, so the last ')' is the one that ends it.
    const size_t close = text.rfind(')');
    // A process that ended after the directory was listed leaves the text empty, and is passed
    // over.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> found;
  // Depth first from `pid`, which is itself not part of the result.
  std::vector<pid_t> open = {pid};
  while (!open.empty()) {
    const pid_t next = open.back();
    open.pop_back();
    for (const pid_t child : children[next]) {
      found.push_back(child);
      open.push_back(child);
    }
  }
  return found;
}

// Follows the exe link, which gives the program file whatever name the process shows. If the link
// cannot be read, as for a process already gone, the result is an empty string and not an
// exception.
std::string executableOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename();
}

// Signal 0 only asks whether the PID exists. A refusal for lack of permission (EPERM) means that
// it does, so just ESRCH counts as gone.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(Peers, ThePdAndBothToolsTalkAndTheSilentManagerIsTimedOutAndBackUp) {
  PdProcess monitor(zeq_test::zeqMonitor({}));
  PdProcess pf(zeq_test::pfManager({"--heartbeat", "1"}, true));
  // Both peers must have their ports open before the PD starts: a UDP datagram sent to a closed
  // port is lost, and the lines below include the very first message, number 0.
  ASSERT_TRUE(zeq_test::waitForUdpPort(60421, 5s) && zeq_test::waitForUdpPort(60001, 5s));
  PdProcess pd;

  for (const char* line : {"rx BEGIN-END#0 PD PLATFORM_STATUS from PD 1: status DOWN (0), deployment 97314\n",
                           "rx BEGIN-END#1 PD PLATFORM_STATUS from PD 1: status UP (1), deployment 97314\n",
                           "rx BEGIN-END#2 PD PLATFORM_STATUS from PD 1: status UP (1), deployment 97314\n"}) {
    EXPECT_TRUE(pf.waitForOutput(line, 10s)) << line << pf.output();
  }
  ASSERT_TRUE(pd.waitForOutput(":PD 0 is now up\n", 5s)) << pd.output();
  for (const char* instance : {"modA", "modB"}) {
    for (const char* state : {"READY", "RUNNING"}) {
      const std::string line = std::string(" lifecycle $3_FlimFlamFlum/FlimFlamFlum_") + instance + "_Instance:" + state + "\n";
      EXPECT_TRUE(monitor.waitForOutput(line, 5s)) << line << monitor.output();
    }
  }
  EXPECT_TRUE(monitor.waitForOutput(" container $4_zeq~Level1/", 5s)) << monitor.output();
  EXPECT_TRUE(monitor.waitForOutput(":PD 0 is now up\n", 5s)) << monitor.output();
  EXPECT_TRUE(monitor.waitForOutput(":alive - sent PD status\n", 5s)) << monitor.output();

  // A silence of 12 s, long enough for the PD to miss the one-second heartbeats and report a
  // timeout, after which the manager speaks again.
  ASSERT_TRUE(pf.writeInput("silent 12\n"));
  EXPECT_TRUE(pd.waitForOutput(":PD Timeout for PD 0\n", 15s)) << pd.output();
  EXPECT_TRUE(monitor.waitForOutput(":PD Timeout for PD 0\n", 2s)) << monitor.output();
  // The first "is now up" from start-up is still in the output, so the return is the second
  // occurrence; waiting for the text alone would succeed at once.
  EXPECT_TRUE(waitForOccurrences(pd, ":PD 0 is now up\n", 2, 10s)) << "back up after the silence\n" << pd.output();
  EXPECT_THAT(pf.output(), HasSubstr(" -- silence over\n"));
}

TEST(RunCommand, StartsThePdWithBothPeersAndAnInterruptStopsEveryOne) {
  char directory[] = "/tmp/zeq-run-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  PdProcess::Options options;
  options.binary = ZEQ_SOURCE_DIR "/run";
  options.arguments = {"--no-build", "--bin", std::filesystem::path(ZEQ_BINARY).parent_path(), "--dir", directory};
  options.input = true;  // the terminal pf_manager reads its commands from
  PdProcess run(options);

  // Declared after `run` and before `cleanup`: destruction goes in reverse order, so Cleanup still
  // finds both the list and the running process.
  std::vector<pid_t> started;
  // Whatever a failed run leaves behind is ended by its PID, so that the output pipe closes.
  struct Cleanup {
    PdProcess& run;
    std::vector<pid_t>& started;
    std::string directory;
    ~Cleanup() {
      for (const pid_t pid : descendantsOf(run.pid())) kill(pid, SIGKILL);
      // Once the script has exited, its children can no longer be found through it, so the PIDs
      // recorded earlier are needed as well.
      for (const pid_t pid : started) kill(pid, SIGKILL);
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  } cleanup{run, started, directory};

  ASSERT_TRUE(run.waitForOutput("run: zeq (PID ", 20s)) << run.output();
  // The PD's console, the decoded ELI traffic, the monitoring lines, and data.log from the
  // first tick on, 3 s after the Ticker starts.
  for (const char* line : {"\npf      ", "rx BEGIN-END#0 PD PLATFORM_STATUS from PD 1: status DOWN (0)",
                           "\nzeq     $4_zeq~Level1/", "\nmonitor ", " container $4_zeq~Level1/",
                           " lifecycle $3_FlimFlamFlum/FlimFlamFlum_modA_Instance:RUNNING\n", "\ndata    1:"}) {
    EXPECT_TRUE(run.waitForOutput(line, 10s)) << line << "\n" << run.output();
  }
  std::smatch pids;
  // A named copy, because the matches in `pids` point into this string.
  const std::string output = run.output();
  ASSERT_TRUE(std::regex_search(output, pids,
                                std::regex("zeq \\(PID ([0-9]+)\\), pf_manager \\(PID ([0-9]+)\\) and zeq_monitor "
                                           "\\(PID ([0-9]+)\\)")));
  EXPECT_EQ(executableOf(std::stoi(pids[1])), "zeq");
  EXPECT_EQ(executableOf(std::stoi(pids[2])), "pf_manager");
  EXPECT_EQ(executableOf(std::stoi(pids[3])), "zeq_monitor");
  // Recorded while the script still runs, since the parent links lead nowhere after it exits.
  started = descendantsOf(run.pid());
  EXPECT_TRUE(std::filesystem::exists(std::string(directory) + "/data.log"));
  ASSERT_TRUE(run.writeInput("request\n"));
  EXPECT_TRUE(run.waitForOutput(" PD PLATFORM_STATUS_REQUEST from PD 0\n", 5s))
      << "pf_manager reads the commands typed to the run command\n" << run.output();

  // Ctrl-C reaches the script; the programs it started in the background ignore SIGINT, as
  // background jobs of a script do, so the script must end each of them itself.
  kill(run.pid(), SIGINT);
  EXPECT_EQ(run.waitForExit(10s), 0) << run.output();
  EXPECT_THAT(run.output(), HasSubstr("run: stopped; data.log and the PD's files are in "));
  // Checked once without waiting, so the script must not exit before its programs have ended.
  for (const pid_t pid : started) EXPECT_TRUE(gone(pid)) << pid << " " << executableOf(pid);
}
