// The periodic trigger on the real clock with a short period: ticks on an absolute schedule and
// the catch-up after the thread was held up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "periodic_trigger.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto PERIOD = 50ms;
// Has to stay well below PERIOD, or a tick a whole period late could pass for one on time.
constexpr auto LATENCY = 15ms;  // what the shared machine may add to a wake-up

std::vector<Time_Type> sent;
// 0 means no stall, since send compares it after the push, when the size is at least 1.
size_t stallAfter = 0;

struct Short_Table {
  static constexpr const char* initialiseThreadName = "Short_TQ";
  static constexpr const char* threadName = "Short_TO";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  // The same 50 ms as PERIOD; the two must change together, because the tests work out due times
  // from PERIOD.
  static constexpr Timeout_Type period = {0, 50000000};
  static constexpr auto readClock = &Get_Absolute_Local_Time;
  static constexpr auto sleep = &Sleep;
  static void send() {
    Time_Type now;
    Time_Status_Type status;
    Get_Absolute_Local_Time(&now, &status);
    sent.push_back(now);
    if (sent.size() == stallAfter) std::this_thread::sleep_for(PERIOD * 5 / 2);
  }
};

std::chrono::nanoseconds since(Time_Type start, Time_Type time) {
  // The signed casts let the nanosecond part go negative: from 10.9 s to 11.1 s is 1 s minus 800
  // ms, which gives 200 ms.
  return std::chrono::seconds(static_cast<int64_t>(time.Seconds) - static_cast<int64_t>(start.Seconds)) +
         std::chrono::nanoseconds(static_cast<int64_t>(time.Nanoseconds) - static_cast<int64_t>(start.Nanoseconds));
}

Periodic_Trigger<Short_Table> ticker;

Time_Type run(size_t ticks) {
  Time_Type start{};
  std::thread thread([&] {
    Time_Type nextTime = ticker.Begin();
    // Begin's value is the schedule's zero, with tick k due k periods later. The join below makes
    // this write visible to the caller.
    start = nextTime;
    for (size_t i = 0; i < ticks; ++i) ticker.Tick(nextTime);
  });
  thread.join();
  return start;
}

}  // namespace

TEST(PeriodicTriggerTiming, EveryTickComesOnTheAbsoluteScheduleAfterManyPeriods) {
  const Time_Type start = run(60);
  ASSERT_EQ(sent.size(), 60u);
  for (size_t k = 1; k <= sent.size(); ++k) {
    // Measured from the start, not from the tick before, so a drift of only 0.25 ms a tick would
    // reach the 15 ms limit by tick 60.
    const auto late = since(start, sent[k - 1]) - PERIOD * static_cast<int>(k);
    EXPECT_GE(late, 0ns) << "tick " << k;
    EXPECT_LT(late, LATENCY) << "tick " << k;
  }
}

TEST(PeriodicTriggerTiming, AfterAStallTheMissedTicksComeAtOnceAndTheScheduleResumes) {
  // Tick 3 is due at 150 ms and the stall ends at about 275 ms, after ticks 4 (200 ms) and 5 (250
  // ms) were due but before tick 6 (300 ms).
  stallAfter = 3;  // held up for two and a half periods after tick 3
  const Time_Type start = run(8);
  ASSERT_EQ(sent.size(), 8u);
  // The earliest end of the stall: send records its time before it sleeps, and sleep_for lasts at
  // least as long as asked.
  const auto stallEnd = since(start, sent[2]) + PERIOD * 5 / 2;
  for (size_t k : {4u, 5u}) {
    const auto at = since(start, sent[k - 1]);
    EXPECT_GE(at, stallEnd) << "tick " << k;
    EXPECT_LT(at, stallEnd + LATENCY) << "tick " << k << " is sent as soon as the thread runs again";
  }
  for (size_t k = 6; k <= 8; ++k) {
    const auto late = since(start, sent[k - 1]) - PERIOD * static_cast<int>(k);
    EXPECT_GE(late, 0ns) << "tick " << k;
    EXPECT_LT(late, LATENCY) << "tick " << k;
  }
}
