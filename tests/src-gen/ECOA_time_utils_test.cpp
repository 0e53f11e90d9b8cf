/*
 * Checks time addition, subtraction and comparison against tables of cases, and the clock readers
 * against clock_gettime. The tables sit at the edges where nanoseconds carry into or borrow from
 * the seconds and where the 32-bit seconds wrap round. The two operators for Time_Type let the
 * GoogleTest macros compare the results and print them readably on a failure.
 */
#include "ECOA_time_utils.hpp"

#include <gtest/gtest.h>

#include "stdout_capture.hpp"

// Found by argument-dependent lookup, so beside Time_Struct in the global namespace.
static bool operator==(Time_Type a, Time_Type b) { return a.Seconds == b.Seconds && a.Nanoseconds == b.Nanoseconds; }
static std::ostream& operator<<(std::ostream& out, Time_Type t) {
  return out << t.Seconds << " s " << t.Nanoseconds << " ns";
}

TEST(TimeArithmetic, Addition) {
  struct Case {
    Time_Type one, two, sum;
  };
  // A nanosecond sum of 1000000000 or more carries one second: 600000000 + 500000000 leaves
  // 100000000 and makes the seconds 1 + 2 + 1 = 4. The seconds themselves wrap to 0 after
  // 4294967295.
  const Case cases[] = {
      {{1, 600000000}, {2, 500000000}, {4, 100000000}},
      {{1, 400000000}, {2, 599999999}, {3, 999999999}},
      {{1, 400000000}, {2, 600000000}, {4, 0}},
      {{4294967295u, 0}, {1, 0}, {0, 0}},
      {{0, 999999999}, {0, 999999999}, {1, 999999998}},
  };
  for (const Case& c : cases) EXPECT_EQ(ECOA__APOS__addTimes(c.one, c.two), c.sum) << c.one << " + " << c.two;
}

TEST(TimeArithmetic, SubtractionOfBothRecordKinds) {
  struct Case {
    Time_Type one, two, difference;
  };
  // A smaller nanosecond part borrows a second: for 5 s 100000000 ns less 2 s 200000000 ns,
  // 1100000000 - 200000000 leaves 900000000, and the seconds become 5 - 1 - 2 = 2.
  const Case cases[] = {
      {{5, 100000000}, {2, 200000000}, {2, 900000000}},
      {{7, 123}, {7, 123}, {0, 0}},
      {{3, 0}, {2, 999999999}, {0, 1}},
      {{2, 0}, {3, 0}, {4294967295u, 0}},  // not detected: callers compare first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ECOA__APOS__subtractTimes(c.one, c.two), c.difference) << c.one << " - " << c.two;
    const ECOA__duration d = ECOA_subtractTimes({c.one.Seconds, c.one.Nanoseconds}, {c.two.Seconds, c.two.Nanoseconds});
    EXPECT_EQ(d.seconds, c.difference.Seconds);
    EXPECT_EQ(d.nanoseconds, c.difference.Nanoseconds);
  }
}

TEST(TimeArithmetic, StrictlyLater) {
  EXPECT_EQ(ECOA__APOS__Time_More_Than({3, 5}, {3, 5}), 0);
  EXPECT_EQ(ECOA__APOS__Time_More_Than({3, 1}, {3, 0}), 1);
  EXPECT_EQ(ECOA__APOS__Time_More_Than({2, 999999999}, {3, 0}), 0);
  EXPECT_EQ(ECOA__APOS__Time_More_Than({4294967295u, 0}, {0, 999999999}), 1) << "unsigned compare";
}

TEST(TimeServices, ClocksReadTheWallClockAndResolutionsAreOneMicrosecond) {
  zeq_test::StdoutCapture out;
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  ECOA__global_time utc = {}, system = {}, stamp = {};
  ECOA__hr_time relative = {};
  EXPECT_EQ(ECOA_get_UTC_time(&utc), 0u);
  EXPECT_EQ(ECOA_get_absolute_system_time(&system), 0u);
  EXPECT_EQ(ECOA_setTimestamp(&stamp), 0u);
  ECOA_get_relative_local_time(&relative);
  clock_gettime(CLOCK_REALTIME, &after);
  // Only whole seconds are compared, and both bounds are inclusive, so the second may change
  // between the readings without upsetting the test.
  for (ECOA__uint32 seconds : {utc.seconds, system.seconds, stamp.seconds, relative.seconds}) {
    EXPECT_GE(seconds, static_cast<ECOA__uint32>(before.tv_sec));
    EXPECT_LE(seconds, static_cast<ECOA__uint32>(after.tv_sec));
  }
  for (auto query : {ECOA_get_relative_local_time_resolution, ECOA_get_UTC_time_resolution,
                     ECOA_get_absolute_system_time_resolution}) {
    // Starting from 9 in both fields shows that the query writes the seconds too, and not only the
    // nanoseconds.
    ECOA__duration resolution = {9, 9};
    query(&resolution);
    EXPECT_EQ(resolution.seconds, 0u);
    EXPECT_EQ(resolution.nanoseconds, 1000u);
  }
  EXPECT_EQ(out.text(), "") << "readers log nothing when the clock works";
}
