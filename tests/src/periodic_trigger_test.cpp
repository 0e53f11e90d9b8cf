// The periodic trigger's schedule, on a clock of the test's own: sleeping moves it on, and a
// test can hold the thread up after a tick or step the clock while the thread sleeps.
#include "periodic_trigger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "circuits.hpp"
#include "stdout_capture.hpp"

namespace {

constexpr uint32_t MS = 1000000;

Time_Type at(uint32_t seconds, uint32_t nanoseconds = 0) { return {seconds, nanoseconds}; }

struct Fake {
  // No test puts these statics back, so the expected times and counts hold only where a test
  // starts from the values given here.
  static inline Time_Type now = at(1000);
  static inline Time_Type latency = at(0, 2 * MS);  // every sleep wakes this much late
  static inline std::vector<Timeout_Type> sleeps;
  static inline std::vector<Time_Type> sent;
  static inline std::function<void(size_t)> afterSend;  // with the number of ticks sent so far
  static inline std::function<void()> duringSleep;
  static inline Sleep_Status_Type sleepStatus = Sleep_Call_OK;
};

struct Fake_Table {
  static constexpr const char* initialiseThreadName = "Test_TQ";
  static constexpr const char* threadName = "Test_TO";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static constexpr Timeout_Type period = {3, 0};
  static void readClock(Time_Type* time, Time_Status_Type* status) {
    *time = Fake::now;
    *status = Time_OK;
  }
  // Records the delay asked for, then moves the clock on by that delay and the latency. The hook
  // runs after both, so it finds this sleep already counted in sleeps and can step the clock that
  // the trigger reads next.
  static void sleep(Timeout_Type* delay, Sleep_Status_Type* status) {
    Fake::sleeps.push_back(*delay);
    Fake::now = ECOA__APOS__addTimes(ECOA__APOS__addTimes(Fake::now, *delay), Fake::latency);
    if (Fake::duringSleep) Fake::duringSleep();
    *status = Fake::sleepStatus;
  }
  // The time is taken before the hook runs, so what the hook adds to the clock shows only in the
  // ticks after this one.
  static void send() {
    Fake::sent.push_back(Fake::now);
    if (Fake::afterSend) Fake::afterSend(Fake::sent.size());
  }
};

Periodic_Trigger<Fake_Table> ticker;

// Begin hands back the start time and the same variable goes into every Tick, which ties a due
// time to the one before it and not to the moment the last tick was sent.
void run(size_t ticks) {
  Time_Type nextTime = ticker.Begin();
  for (size_t i = 0; i < ticks; ++i) ticker.Tick(nextTime);
}

::testing::AssertionResult sentAt(size_t tick, Time_Type expected) {
  // Ticks count from 1, so tick 1 is sent[0]; at() throws where fewer ticks were sent than the
  // test asks about.
  const Time_Type got = Fake::sent.at(tick - 1);
  if (got.Seconds == expected.Seconds && got.Nanoseconds == expected.Nanoseconds) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "tick " << tick << " sent at " << got.Seconds << "." << got.Nanoseconds
                                       << ", expected " << expected.Seconds << "." << expected.Nanoseconds;
}

}  // namespace

TEST(PeriodicTrigger, TickKIsSentAtStartPlusKPeriodsWithoutDrift) {
  // Sending costs 1 ms and every wake-up comes 2 ms late; neither accumulates.
  Fake::afterSend = [](size_t) { Fake::now = ECOA__APOS__addTimes(Fake::now, at(0, MS)); };
  // Tick 1 is due at 1003, wakes at 1003.002 and ends at 1003.003. Were each sleep a full period,
  // tick 100 would come at 1300.299 instead of 1300.002.
  run(100);
  ASSERT_EQ(Fake::sent.size(), 100u);
  EXPECT_TRUE(sentAt(1, at(1003, 2 * MS))) << "the first tick comes one period after the start, not at it";
  EXPECT_TRUE(sentAt(2, at(1006, 2 * MS)));
  EXPECT_TRUE(sentAt(100, at(1300, 2 * MS)));
  // Tick 2 is due at 1006 and the clock stands at 1003.003, which leaves 2.997 s.
  EXPECT_EQ(Fake::sleeps.at(1).Seconds, 2u);
  EXPECT_EQ(Fake::sleeps.at(1).Nanoseconds, 997 * MS) << "the sleep is what remains until the due time";
}

TEST(PeriodicTrigger, TicksMissedWhileHeldUpAreSentBackToBackThenTheScheduleHolds) {
  Fake::latency = at(0);
  Fake::afterSend = [](size_t sent) {
    // Moves the clock from 1003 to 1010, past the due times 1006 and 1009 but short of 1012.
    if (sent == 1) Fake::now = ECOA__APOS__addTimes(Fake::now, at(7));
  };
  run(5);
  EXPECT_TRUE(sentAt(1, at(1003)));
  EXPECT_TRUE(sentAt(2, at(1010))) << "due at 1006: sent at once";
  EXPECT_TRUE(sentAt(3, at(1010))) << "due at 1009: sent at once";
  EXPECT_TRUE(sentAt(4, at(1012)));
  EXPECT_TRUE(sentAt(5, at(1015)));
  // The three are 3 s before tick 1, 2 s from 1010 to 1012 and 3 s before tick 5.
  ASSERT_EQ(Fake::sleeps.size(), 3u) << "no sleep for the two missed ticks";
  EXPECT_EQ(Fake::sleeps.at(1).Seconds, 2u);
}

TEST(PeriodicTrigger, ADueTimeEqualToTheClockReadingIsNotSleptFor) {
  Fake::latency = at(0);
  Fake::afterSend = [](size_t sent) {
    if (sent == 1) Fake::now = at(1006);  // exactly the next due time
  };
  run(2);
  EXPECT_EQ(Fake::sleeps.size(), 1u);
  EXPECT_TRUE(sentAt(2, at(1006)));
}

TEST(PeriodicTrigger, AClockSteppedForwardSendsTheTicksItSkippedAtOnce) {
  Fake::latency = at(0);
  Fake::duringSleep = [] {
    // The second sleep is the one before tick 2: it ends at 1006 and the step makes that 1016,
    // past 1009, 1012 and 1015. Tick 6, due at 1018, is the next to be slept for.
    if (Fake::sleeps.size() == 2) Fake::now = ECOA__APOS__addTimes(Fake::now, at(10));
  };
  run(6);
  EXPECT_TRUE(sentAt(2, at(1016))) << "the regular tick, after a sleep the step made late";
  EXPECT_TRUE(sentAt(3, at(1016)));
  EXPECT_TRUE(sentAt(4, at(1016)));
  EXPECT_TRUE(sentAt(5, at(1016)));
  EXPECT_TRUE(sentAt(6, at(1018))) << "then the schedule of the start again";
}

TEST(PeriodicTrigger, AClockSteppedBackDelaysTheTickAfterTheNextOne) {
  Fake::latency = at(0);
  Fake::duringSleep = [] {
    // The sleep before tick 2 ends at 1006 and the step makes that 996. Tick 2 goes out without
    // waiting for 1006 again, while tick 3 stays due at 1009.
    if (Fake::sleeps.size() == 2) Fake::now = ECOA__APOS__subtractTimes(Fake::now, at(10));
  };
  run(4);
  EXPECT_TRUE(sentAt(2, at(996)));
  EXPECT_TRUE(sentAt(3, at(1009))) << "13 s after its predecessor on the clock";
  EXPECT_TRUE(sentAt(4, at(1012)));
}

TEST(PeriodicTrigger, AFailedSleepIsLoggedAndTheTickStillSent) {
  zeq_test::openSendCircuits();
  zeq_test::StdoutCapture out;
  // The fake clock still moves on by the full delay, so both ticks sleep once and each failure
  // gives one line.
  Fake::sleepStatus = Sleep_Failed;
  run(2);
  EXPECT_EQ(Fake::sent.size(), 2u);
  EXPECT_EQ(out.count(":Sleep failed - 2\n"), 2u) << out.text();
}

TEST(PeriodicTrigger, InitialiseAndTheTriggerThreadNameTheirThreads) {
  // Linux limits a thread name to 16 bytes with its terminating null. Both calls rename the
  // calling thread, here the test's own, so the name can be read back through pthread_self.
  char name[16] = {};
  ticker.Initialise();
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_STREQ(name, "Test_TQ");
  ticker.Begin();
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_STREQ(name, "Test_TO");
}
