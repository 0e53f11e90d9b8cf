// The PD confined to one CPU under an unpaced flood of malformed datagrams from another: its
// logging is rate-limited, so the receiver keeps up and the lower-priority main thread and the
// Ticker still get the CPU. As the PF manager sees it: no false time-out of the PF manager, every
// status request answered within a second, no data.log tick more than a second late.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "ELI_Message.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "pd_process.hpp"
#include "peer_view.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

TEST(FloodOneCpu, FloodFromAnotherCpuCostsNoTimeOutAnswerOrTick) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two CPUs: one for the PD, one for the flood";
  int pdCpu = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) pdCpu = cpu;
  cpu_set_t others = allowed;
  CPU_CLR(pdCpu, &others);

  FakePfManager pf;
  PdProcess::Options options;
  options.cpu = pdCpu;
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  // Two ticks before the flood, so that the schedule is known from the first.
  for (int wait = 0; wait < 100 && zeq_test::ticksOf(pd.readFile("data.log")).size() < 2; ++wait)
    std::this_thread::sleep_for(100ms);

  constexpr auto SPAN = 15s;
  size_t sent = 0;
  std::thread flood([&] {
    sched_setaffinity(0, sizeof others, &others);
    sent = zeq_test::floodWith(zeq_test::refusedDatagrams(), 1000000000, SPAN).sent;
  });
  const zeq_test::PeerView view = zeq_test::watchAsPeer(pf, SPAN, 1000ms, true);
  flood.join();

  EXPECT_EQ(view.unanswered, 0u) << "of " << view.requests << " requests";
  EXPECT_LE(view.slowestAnswer(), 1.0);
  EXPECT_THAT(pd.output(), Not(HasSubstr("PD Timeout for PD 0")));
  const auto ticks = zeq_test::ticksOf(pd.readFile("data.log"));
  ASSERT_GE(ticks.size(), 6u);
  double latest = 0;
  for (size_t k = 0; k < ticks.size(); ++k) {
    const double late = ticks[k].time - ticks[0].time - 3.0 * static_cast<double>(k);
    EXPECT_LT(late, 1.0) << "tick " << k + 1;
    latest = std::max(latest, late);
  }
  fprintf(stderr,
          "one CPU (%d): %zu datagrams in %.0f s; %zu requests, slowest answer %.4f s; longest heartbeat gap %.3f s; "
          "%zu ticks, the latest %.4f s late\n",
          pdCpu, sent, std::chrono::duration<double>(SPAN).count(), view.requests, view.slowestAnswer(),
          view.longestHeartbeatGap(), ticks.size(), latest);
  EXPECT_LE(view.longestHeartbeatGap(), 6.0);
}
