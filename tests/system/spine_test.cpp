// The real executable seen from outside: its supervision line, its threads, and an unprivileged
// run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "fake_pf_manager.hpp"
#include "pd_process.hpp"
#include "pd_threads.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

namespace {
const char* const ALIVE = "\\$4_zeq~Level1/[0-9]+ [0-9]+:alive - sent PD status\n";
}

TEST(Spine, AliveLineGoesToConsoleAndMonitoring) {
  UdpPort monitoring(60421);
  PdProcess pd;
  std::optional<std::string> line;
  // Skip whatever else start-up logs until the supervision line.
  for (int i = 0; i < 200 && !(line && line->find("alive - sent PD status") != std::string::npos); ++i) {
    line = monitoring.receiveText(10s);
    ASSERT_TRUE(line) << pd.output();
  }
  EXPECT_THAT(*line, MatchesRegex(ALIVE));
  ASSERT_TRUE(pd.waitForOutput(*line, 5s)) << "the console carries the same bytes:\n" << pd.output();
}

TEST(Spine, EachCycleSendsItsStatusBeforeItsAliveLine) {
  UdpPort pf(60001);
  UdpPort monitoring(60421);
  pf.stampArrivals();
  monitoring.stampArrivals();
  PdProcess pd;
  // Each event as one letter in the order of arrival: the status down (D) or up (U) on the PF
  // manager's port, the alive line (A) on the monitoring port.
  std::map<std::pair<time_t, long>, char> events;
  for (int alive = 0; alive < 2;) {
    timespec arrival;
    const auto line = monitoring.receive(8s, arrival);
    ASSERT_TRUE(line) << pd.output();
    if (std::string(line->begin(), line->end()).find(":alive - sent PD status\n") == std::string::npos) continue;
    events[{arrival.tv_sec, arrival.tv_nsec}] = 'A';
    ++alive;
  }
  for (timespec arrival; const auto status = pf.receive(0ms, arrival);) {
    ASSERT_EQ(status->size(), 32u);
    events[{arrival.tv_sec, arrival.tv_nsec}] = (*status)[27] == 1 ? 'U' : 'D';
  }
  std::string order;
  for (const auto& [arrival, event] : events) order += event;
  EXPECT_EQ(order, "DUUAUA") << "start-up's down and up, then per cycle the status and the alive line";
}

TEST(Spine, ATakenPortSixtyThousandEndsThePdWithBindFailedAndStatusZero) {
  for (const char* holder : {"127.0.0.1", "0.0.0.0"}) {
    UdpPort taken(60000, holder);
    PdProcess pd;
    EXPECT_EQ(pd.waitForExit(10s), 0) << holder;
    EXPECT_EQ(pd.output(), "Bind failed\n") << holder;
  }
}

// Every thread of the process as the table of threads gives it: its name in /proc (given by
// prctl, or inherited from the main thread, which carries "FlimFlamFlum_MQ" from the last
// controller's Initialise on), and, where real-time scheduling is allowed, SCHED_FIFO at the
// Linux priority its platform priority maps to; the console writer, the stop thread and the file
// writer run with ordinary scheduling.
TEST(Spine, EveryThreadHasTheNameAndPriorityOfTheThreadTable) {
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status", 10s)) << pd.output();
  const bool realTime = zeq_test::realTimeSchedulingAllowed();
  struct Row {
    std::string thread;
    int priority;  // 0: not SCHED_FIFO
    size_t count;
  };
  const std::vector<Row> table = {
      {"main FlimFlamFlum_MQ", 19, 1},  // platform priority 49
      {"zeq", 93, 1},                   // the timer signal thread (240), started before any name is set
      {"FlimFlamFlum_MQ", 20, 6},       // DL_Trig1 to DL_Trig3 (52), modA, modB, timer event handler (50)
      {"FlimFlamFlum_TO", 20, 1},       // the Ticker (51)
      {"ELI_RX", 20, 1},                // the ELI receiver (50)
      {"zeq_console", 0, 1},            // the console writer, on no real-time path
      {"zeq_stop", 0, 1},               // the stop thread, which takes SIGTERM and SIGINT
      {"zeq_files", 0, 1},              // the file writer, which appends data.log's lines
  };
  std::vector<std::string> expected;
  for (const Row& row : table) {
    const std::string scheduling = row.priority > 0 ? " FIFO " : " not FIFO ";
    const std::string entry = row.thread + (realTime ? scheduling + std::to_string(row.priority) : "");
    expected.insert(expected.end(), row.count, entry);
  }
  std::sort(expected.begin(), expected.end());

  // The Ticker and the ELI receiver name themselves as they start.
  std::vector<std::string> threads;
  for (int tries = 0; tries < 100 && threads != expected; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(20ms);
    auto found = zeq_test::threadsOf(pd.pid());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.tid < b.tid; });
#ifdef __SANITIZE_THREAD__
    if (found.size() > 1) found.erase(found.begin() + 1);  // ThreadSanitizer's own, started first
#endif
    threads.clear();
    for (const auto& thread : found) {
      std::string entry = (thread.tid == pd.pid() ? "main " : "") + thread.name;
      if (realTime) {
        entry += (thread.policy == SCHED_FIFO ? " FIFO " : " not FIFO ") + std::to_string(thread.priority);
      }
      threads.push_back(entry);
    }
    std::sort(threads.begin(), threads.end());
  }
  EXPECT_THAT(threads, ::testing::ElementsAreArray(expected));
}

TEST(Spine, UnprivilegedRunStillStartsAndSupervises) {
  const auto nobody = zeq_test::unprivilegedUser();
  // Without the privilege every PD of every test already runs this way.
  if (!nobody) GTEST_SKIP() << "needs real-time privilege to give up and a user 'nobody' to drop to";
  UdpPort monitoring(60421);
  zeq_test::FakePfManager pf;
  PdProcess::Options options;
  options.runAsUser = *nobody;
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  // Start-up's down and up, the first cycle's heartbeat, and the next cycle's 5 s later.
  for (const uint32_t status : {0, 1, 1, 1}) {
    const auto message = pf.receive(8s);
    ASSERT_TRUE(message) << pd.output();
    EXPECT_EQ(message->firstPayloadField(), status);
  }
  EXPECT_THAT(pd.output(), ::testing::HasSubstr(":ERROR - (SELF) pthread_setschedparam\n"));
  EXPECT_THAT(pd.output(), ::testing::HasSubstr("ERROR 1 - pthread_create\n"));
  for (const auto& thread : zeq_test::threadsOf(pd.pid())) EXPECT_NE(thread.policy, SCHED_FIFO) << thread.name;
}
