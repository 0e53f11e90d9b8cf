// The real executable started as a service manager starts it: NOTIFY_SOCKET naming a socket the
// test holds, and WATCHDOG_USEC. What arrives there (READY=1 once start-up is through, WATCHDOG=1
// once a cycle while every platform thread makes progress, STOPPING=1 at a stop), and that
// without NOTIFY_SOCKET the PD makes no socket of its own for it and prints what it always did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "container_log.hpp"
#include "faults.hpp"
#include "pd_process.hpp"
#include "pd_threads.hpp"
#include "text_lines.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using zeq_test::PdProcess;

namespace {

// A datagram socket of the service manager's kind, bound to a path or an abstract name ('@').
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, waiting at most `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char datagram[256];
    const ssize_t got = recv(fd_, datagram, sizeof datagram, 0);
    if (got < 0) return std::nullopt;
    return std::string(datagram, static_cast<size_t>(got));
  }
  // Everything that has arrived.
  std::vector<std::string> received() {
    std::vector<std::string> all;
    while (auto datagram = receive(0ms)) all.push_back(*datagram);
    return all;
  }

 private:
  int fd_ = -1;
};

std::string uniqueName(const char* what) {
  static int made = 0;
  return std::string("zeq-test-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++made);
}

size_t count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

struct Form_Row {
  const char* name;
  // NOTIFY_SOCKET: PATH and ABSTRACT stand for a path below /tmp and an abstract name of the test's
  // own; any other name is given as it is, and the test binds it below the PD's directory.
  const char* notifySocket;
  const char* watchdogMicroseconds;  // WATCHDOG_USEC, or none
  std::vector<std::string> datagrams;
  std::vector<std::string> lines;  // zeq container lines, or plain lines after "plain:"
};
std::ostream& operator<<(std::ostream& out, const Form_Row& row) { return out << row.name; }

const Form_Row FORM_ROWS[] = {
    {"Path", "PATH", "10000000", {"READY=1", "WATCHDOG=1", "STOPPING=1"}, {}},
    // No WATCHDOG_USEC: the service manager expects no pings.
    {"AbstractName", "ABSTRACT", nullptr, {"READY=1", "STOPPING=1"}, {}},
    // Neither a path from the root nor an abstract name: refused, said once, and nothing reaches
    // the socket of that name in the PD's working directory.
    {"RelativePath", "notify", "10000000", {}, {"plain:service manager notification READY=1 not sent - errno = 22"}},
    {"WatchdogNotAboveTheLoop",
     "PATH",
     "5000000",
     {"READY=1", "WATCHDOG=1", "STOPPING=1"},
     {"WATCHDOG_USEC=5000000 is not above the supervision loop's 5 s: the service manager will end the PD"}},
};

class NotifySocketForm : public ::testing::TestWithParam<Form_Row> {};

}  // namespace

TEST_P(NotifySocketForm, ReadyOnceAfterStartUpAPingEachCycleAndStoppingAtTheStop) {
  const Form_Row& row = GetParam();
  std::string given = row.notifySocket;
  std::optional<NotifySocket> notify;
  PdProcess::Options options;
  if (given == "PATH" || given == "ABSTRACT") {
    given = (given == "PATH" ? "/tmp/" : "@") + uniqueName("notify");
    notify.emplace(given);
  } else {
    options.prepare = [&](const std::string& directory) { notify.emplace(directory + "/" + given); };
  }
  options.environment.push_back("NOTIFY_SOCKET=" + given);
  if (row.watchdogMicroseconds) options.environment.push_back(std::string("WATCHDOG_USEC=") + row.watchdogMicroseconds);
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  // The cycle's ping follows its alive line at once; the next cycle is 5 s away.
  std::this_thread::sleep_for(300ms);
  kill(pd.pid(), SIGTERM);
  EXPECT_EQ(pd.waitForExit(5s), 128 + SIGTERM) << "ended by the signal";
  EXPECT_THAT(notify->received(), ElementsAreArray(row.datagrams)) << pd.output();
  if (given[0] == '/') std::filesystem::remove(given);
  const auto zeqLines = zeq_test::containerTexts(pd.output(), "zeq");
  const auto plainLines = zeq_test::linesOf(pd.output());
  for (const std::string& line : row.lines) {
    if (line.rfind("plain:", 0) == 0) {
      EXPECT_EQ(count(plainLines, line.substr(6)), 1u) << line << "\n" << pd.output();
    } else {
      EXPECT_EQ(count(zeqLines, line + "\n"), 1u) << line << "\n" << pd.output();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, NotifySocketForm, ::testing::ValuesIn(FORM_ROWS),
                         [](const ::testing::TestParamInfo<Form_Row>& info) { return info.param.name; });

// The Ticker held inside its first tick (the fault library holds a semaphore wait it makes there)
// for 13 s, from 3 s to 16 s after the start: the look of the cycle at 15 s finds it in the call it
// was in at 5 s and says so, and that cycle sends no ping; the cycle at 20 s finds it going again.
TEST(ServiceManager, APingEveryCycleWhileEveryThreadMakesProgressAndNoneWhileOneIsHeld) {
#ifndef ZEQ_FAULT_PRELOAD
  GTEST_SKIP() << "the fault library holds the thread: default build only";
#else
  const std::string name = "@" + uniqueName("watchdog");
  NotifySocket notify(name);
  zeq_test::UdpPort monitoring(60421);
  PdProcess::Options options = zeq_test::withFaults({"sem_wait=hold,for=13,thread=FlimFlamFlum_TO"});
  options.environment.push_back("NOTIFY_SOCKET=" + name);
  options.environment.push_back("WATCHDOG_USEC=10000000");
  PdProcess pd(options);
  // Per cycle, from its alive line on the monitoring port: whether every part was healthy after
  // the lines of its look.
  std::vector<bool> cycles;
  std::vector<std::string> health;
  bool healthy = true;
  while (cycles.size() < 5 || !healthy) {
    const auto line = monitoring.receiveText(8s);
    ASSERT_TRUE(line) << pd.output();
    if (line->find(":alive - sent PD status\n") != std::string::npos) {
      if (!cycles.empty()) cycles.back() = healthy;
      cycles.push_back(true);
    } else if (line->find(":health: ") != std::string::npos) {
      health.push_back(line->substr(line->find(":health: ") + 1));
      healthy = line->find(" stuck ") == std::string::npos;
    }
    ASSERT_LT(cycles.size(), 8u) << pd.output();
  }
  cycles.back() = healthy;
  std::this_thread::sleep_for(300ms);
  kill(pd.pid(), SIGTERM);
  EXPECT_EQ(pd.waitForExit(5s), 128 + SIGTERM);

  ASSERT_EQ(health.size(), 2u) << pd.output();
  EXPECT_THAT(health[0], ::testing::MatchesRegex("health: Ticker thread stuck in one call for 1[0-4] s\n"));
  EXPECT_EQ(health[1], "health: Ticker thread making progress again\n");
  const size_t healthyCycles = static_cast<size_t>(std::count(cycles.begin(), cycles.end(), true));
  EXPECT_EQ(healthyCycles, cycles.size() - 1) << "exactly one cycle found the Ticker held";
  std::vector<std::string> expected = {"READY=1"};
  expected.insert(expected.end(), healthyCycles, "WATCHDOG=1");
  expected.push_back("STOPPING=1");
  EXPECT_THAT(notify.received(), ElementsAreArray(expected)) << pd.output();
  EXPECT_FALSE(zeq_test::injectedFaults(pd).empty());
#endif
}

// A part start-up had to go without is unhealthy from the first look on: the PD says it is ready
// (start-up is through) but never pings, so that the service manager's watchdog ends it and starts
// it again, while the alive line goes on saying what the loop did.
TEST(ServiceManager, NoPingFromAPdThatStartedWithoutAPart) {
#ifndef ZEQ_FAULT_PRELOAD
  GTEST_SKIP() << "the fault library refuses the thread: default build only";
#else
  if (!zeq_test::realTimeSchedulingAllowed()) GTEST_SKIP() << "needs the privilege of real-time scheduling";
  const std::string name = "@" + uniqueName("missing");
  NotifySocket notify(name);
  PdProcess::Options options = zeq_test::withFaults({"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=4"});
  options.environment.push_back("NOTIFY_SOCKET=" + name);
  options.environment.push_back("WATCHDOG_USEC=10000000");
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  const size_t first = pd.output().find("alive - sent PD status\n");
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 7s, first + 1)) << "a second cycle";
  std::this_thread::sleep_for(300ms);
  kill(pd.pid(), SIGTERM);
  EXPECT_EQ(pd.waitForExit(5s), 128 + SIGTERM);
  EXPECT_THAT(notify.received(), ElementsAreArray({"READY=1", "STOPPING=1"})) << pd.output();
  const auto zeqLines = zeq_test::containerTexts(pd.output(), "zeq");
  EXPECT_EQ(count(zeqLines, "started without: Ticker thread\n"), 1u) << pd.output();
  EXPECT_EQ(count(zeqLines, "health: Ticker thread missing since start\n"), 1u) << pd.output();
  EXPECT_EQ(count(zeqLines, "alive - sent PD status\n"), 2u) << pd.output();
#endif
}

// Without NOTIFY_SOCKET (WATCHDOG_USEC alone asks for nothing): no socket but the two of the ELI
// circuits, and the console of a healthy start as ever: its first cycle's alive line alone.
TEST(ServiceManager, WithoutNotifySocketNoSocketIsMadeAndTheConsoleIsAsEver) {
  PdProcess::Options options;
  options.environment.push_back("WATCHDOG_USEC=10000000");
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  std::this_thread::sleep_for(300ms);
  size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pd.pid()) + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) ++sockets;
  }
  EXPECT_EQ(sockets, 2u);
  const std::regex alive("\\$4_zeq~Level1/[0-9]+ [0-9]+:alive - sent PD status");
  const auto lines = zeq_test::linesOf(pd.output());
  ASSERT_EQ(lines.size(), 1u) << pd.output();
  EXPECT_TRUE(std::regex_match(lines[0], alive)) << lines[0];
}
