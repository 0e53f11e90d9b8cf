// modA's Flam chains in the running PD: four chains start 10 to 13 s after tick 5 of each 21-tick
// cycle, each link comes no earlier than the delay it asked for, and the reset on the cycle's
// 21st tick cancels what is pending until the next cycle starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "flam_chains.hpp"

using namespace std::chrono_literals;
using namespace zeq_test;

TEST(DelayedEvents, FlamChainsRunWithTheirDelaysUntilTheResetAndStartAgain) {
  PdProcess pd;
  // The second cycle starts on tick 26, 78 s after the Ticker; its first four links follow 10 to
  // 13 s later.
  const auto [flams, ticks] = watchChains(pd, 130s, [](const ChainsSeen& seen) {
    return seen.ticks.count(26) != 0 && !seen.flams.empty() &&
           seen.flams.back().time > seen.ticks.at(26) + 13 * SECOND;
  });
  ASSERT_TRUE(ticks.count(26) != 0 && flams.size() > 4) << pd.output();

  const int64_t reset = ticks.at(21);
  const auto beforeReset = std::count_if(flams.begin(), flams.end(), [&](const FlamLine& f) { return f.time < reset; });
  ASSERT_GE(beforeReset, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(flams[i].time, ticks.at(5) + (10 + i) * SECOND) << "first link " << i;
  }
  // Every Flam steps the one shared delay by 2 s (mod 30) from 1 s, whichever chain it belongs to.
  for (size_t i = 0; i < flams.size(); ++i) EXPECT_EQ(flams[i].next, (1 + 2 * (i + 1)) % 30) << "Flam " << i;

  followChains(flams, ticks);
  EXPECT_THAT(pd.output(), ::testing::HasSubstr("FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a"));
  EXPECT_EQ(pd.output().find("out of timers"), std::string::npos);
  EXPECT_EQ(pd.output().find("failed to allocate a timer"), std::string::npos);
}
