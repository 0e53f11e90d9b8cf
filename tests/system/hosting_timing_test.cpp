// The Ticker in the running PD does not drift: the clock reading in the k-th data.log line is the
// first one's plus 3(k-1) seconds, within scheduling latency.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.hpp"

using namespace std::chrono_literals;

TEST(HostingTiming, TicksStayOnTheirThreeSecondScheduleWithoutDrift) {
  zeq_test::PdProcess pd;
  std::vector<int64_t> stamps;  // nanoseconds of each tick's clock reading
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (stamps.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    stamps.clear();
    const std::string log = pd.readFile("data.log");
    const std::regex line("[0-9]+:([0-9]+)\\.([0-9]{9}):");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      stamps.push_back(std::stoll((*it)[1]) * 1000000000 + std::stoll((*it)[2]));
    }
  }
  ASSERT_GE(stamps.size(), 10u) << pd.output();
  for (size_t k = 1; k < stamps.size(); ++k) {
    const int64_t offset = stamps[k] - stamps[0] - static_cast<int64_t>(k) * 3000000000;
    EXPECT_LT(std::abs(offset), 30000000) << "tick " << k + 1 << " is " << offset << " ns off its schedule";
  }
}
