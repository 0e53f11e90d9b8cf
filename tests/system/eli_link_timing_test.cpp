// The schedule of the running PD's ELI link: the heartbeat and the time-out of a silent peer.
#include <gtest/gtest.h>

#include <thread>

#include "ELI_Message.hpp"
#include "fake_pf_manager.hpp"
#include "pd_process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

TEST(EliLinkTiming, HeartbeatEveryFiveSecondsPlusTheLoopsWork) {
  FakePfManager pf;
  PdProcess pd;
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 5; ++i) {
    auto status = pf.receive(20s);
    ASSERT_TRUE(status) << pd.output();
    EXPECT_EQ(status->id(), PLATFORM_STATUS);
    arrivals.push_back(Clock::now());
  }
  // Arrivals 0 and 1 are start-up's down and up, 2 to 4 the loop's heartbeats.
  for (size_t i = 3; i < arrivals.size(); ++i) {
    const auto gap = arrivals[i] - arrivals[i - 1];
    EXPECT_GE(gap, 4900ms) << i;
    EXPECT_LE(gap, 5400ms) << i;
  }
}

TEST(EliLinkTiming, SilentPeerTimesOutFiveToElevenSecondsAfterItsLastStatus) {
  FakePfManager pf;
  PdProcess pd;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pf.receive(20s)) << pd.output();
  // Half-way into a cycle, so that the two checks that follow bracket the time-out.
  std::this_thread::sleep_for(2500ms);
  pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  const auto lastStatus = Clock::now();
  ASSERT_TRUE(pd.waitForOutput(":PD 0 is now up\n", 2s)) << pd.output();
  ASSERT_TRUE(pd.waitForOutput(":PD Timeout for PD 0\n", 15s)) << pd.output();
  const auto silence = Clock::now() - lastStatus;
  EXPECT_GE(silence, 5s);
  EXPECT_LE(silence, 11500ms);
}
