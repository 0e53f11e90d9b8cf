// The supervision cadence of the real executable: an alive line every 5 s plus the cycle's work.
#include <gtest/gtest.h>

#include <chrono>

#include "pd_process.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;

TEST(SpineTiming, AliveLineWithinASecondThenEveryFiveSeconds) {
  zeq_test::UdpPort monitoring(60421);
  const auto started = std::chrono::steady_clock::now();
  zeq_test::PdProcess pd;
  std::vector<std::chrono::steady_clock::time_point> alive;
  while (alive.size() < 3) {
    const auto line = monitoring.receiveText(8s);
    ASSERT_TRUE(line) << pd.output();
    if (line->find("alive - sent PD status") != std::string::npos) alive.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_LT(alive[0] - started, 1s);
  for (size_t i = 1; i < alive.size(); ++i) {
    EXPECT_GE(alive[i] - alive[i - 1], 4900ms);
    EXPECT_LT(alive[i] - alive[i - 1], 5500ms);
  }
}
