// The running PD's schedule through a flood of hostile and valid datagrams on its port: the
// supervision loop's heartbeat keeps its 5-second cadence and the Ticker its 3-second schedule
// while the receive thread is busy, and modA writes every tick to data.log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "flood.hpp"
#include "pd_process.hpp"

using namespace std::chrono_literals;
using zeq_test::PdProcess;

namespace {

// The PD's own time stamps of its "alive" lines, in seconds: each heartbeat is sent just before.
std::vector<double> aliveTimes(const std::string& output) {
  const std::string alive = ":alive - sent PD status\n";
  const std::string head = "$4_zeq~Level1/";
  std::vector<double> times;
  for (size_t at = output.find(alive); at != std::string::npos; at = output.find(alive, at + 1)) {
    const size_t start = output.rfind(head, at);
    if (start == std::string::npos) continue;
    unsigned long seconds = 0;
    unsigned long nanoseconds = 0;
    if (sscanf(output.c_str() + start + head.size(), "%lu %lu", &seconds, &nanoseconds) == 2)
      times.push_back(static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9);
  }
  return times;
}

}  // namespace

TEST(FloodTiming, HeartbeatKeepsItsCadenceThroughAFlood) {
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  const auto result = zeq_test::flood(1000000, 8, 120s);
  ASSERT_GE(result.sent, 1000000u);
  ASSERT_TRUE(zeq_test::waitUntilHandled(pd, 60s)) << "the PD stopped answering";
  // Two more heartbeats after the flood, so that the gaps span all of it, and at least three gaps
  // in all however quickly the flood went by.
  for (int more = 0; more < 2 || aliveTimes(pd.output()).size() < 4; ++more)
    ASSERT_TRUE(pd.waitForOutput(":alive - sent PD status\n", 7s, pd.outputSize())) << "the heartbeat stopped";
  const std::vector<double> times = aliveTimes(pd.output());
  ASSERT_GE(times.size(), 4u);
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], 4.9) << "gap " << i;
    EXPECT_LE(gaps[i], 5.4) << "gap " << i;
  }

  // Every tick of the Ticker reached data.log through the flood, each on its 3-second schedule.
  const auto ticks = zeq_test::ticksOf(pd.readFile("data.log"));
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_GT(ticks.back().time, times[times.size() - 3]) << "no tick after the flood";
  double worst = 0;
  for (size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_EQ(ticks[k].seq, k + 1);
    const double offset = ticks[k].time - ticks[0].time - 3.0 * static_cast<double>(k);
    EXPECT_LT(std::abs(offset), 0.05) << "tick " << k + 1 << " is " << offset << " s off its schedule";
    worst = std::max(worst, std::abs(offset));
  }
  fprintf(stderr, "flood timing: %zu ticks, the farthest %.4f s off its schedule\n", ticks.size(), worst);

  const auto [least, most] = std::minmax_element(gaps.begin(), gaps.end());
  fprintf(stderr, "flood timing: %zu datagrams in %.2f s; %zu heartbeats, gaps from %.4f to %.4f s\n", result.sent,
          result.took.count(), times.size(), *least, *most);
}
