// How close to its due time each Flam of the running PD comes: the first cycle, up to its reset.
#include <gtest/gtest.h>

#include <chrono>

#include "flam_chains.hpp"

using namespace std::chrono_literals;
using namespace zeq_test;

TEST(DelayedEventsTiming, EveryLinkComesWithinAQuarterSecondOfItsDueTime) {
  PdProcess pd;
  const auto [flams, ticks] = watchChains(pd, 90s, [](const ChainsSeen& seen) { return seen.ticks.count(21) != 0; });
  ASSERT_TRUE(ticks.count(21) != 0) << pd.output();
  const std::vector<int64_t> lateness = followChains(flams, ticks);
  ASSERT_FALSE(lateness.empty());
  for (size_t i = 0; i < lateness.size(); ++i) EXPECT_LT(lateness[i], SECOND / 4) << "Flam " << i;
}
