// The real executable seen from outside: its supervision line, its threads, and an unprivileged
// run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <map>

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

TEST(Spine, ThreadsRunFirstInFirstOutAtTheirPriorities) {
  if (!zeq_test::realTimeSchedulingAllowed()) GTEST_SKIP() << "no privilege for real-time scheduling here";
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status", 10s)) << pd.output();
  bool signalThreadSeen = false;
  int ordinaryThreads = 0;
  for (const auto& thread : zeq_test::threadsOf(pd.pid())) {
    if (thread.policy != SCHED_FIFO) ++ordinaryThreads;
    if (thread.tid == pd.pid()) {
      EXPECT_EQ(thread.priority, 19) << "main thread";
    }
    if (thread.priority == 93) {
      signalThreadSeen = true;
      EXPECT_EQ(thread.name, "zeq") << "the timer signal thread keeps the executable's name";
    }
  }
  EXPECT_TRUE(signalThreadSeen);
#ifdef __SANITIZE_THREAD__
  EXPECT_LE(ordinaryThreads, 1) << "only ThreadSanitizer's own background thread";
#else
  EXPECT_EQ(ordinaryThreads, 0);
#endif
}

TEST(Spine, UnprivilegedRunStillStartsAndSupervises) {
  const auto nobody = zeq_test::unprivilegedUser();
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and a user 'nobody' to drop to";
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
