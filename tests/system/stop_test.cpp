// The real executable ended by SIGTERM or SIGINT: taken by the PD's stop thread and ended with
// the signal's own action, so that its exit status still names the signal; a stop signal the PD
// was started with ignored (as a shell starts a background job) stays ignored.
#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "pd_process.hpp"

using namespace std::chrono_literals;
using zeq_test::PdProcess;

namespace {

struct Stop_Row {
  const char* name;
  std::vector<int> ignoredAtStart;
  int sent;
  bool ends;       // whether it ends the PD; if not, `thenSent` does
  int thenSent;
};
std::ostream& operator<<(std::ostream& out, const Stop_Row& row) { return out << row.name; }

const Stop_Row ROWS[] = {
    {"Sigterm", {}, SIGTERM, true, 0},
    {"Sigint", {}, SIGINT, true, 0},
    {"SigintIgnoredAtStart", {SIGINT}, SIGINT, false, SIGTERM},
    {"SigtermIgnoredAtStart", {SIGTERM}, SIGTERM, false, SIGINT},
};

class StopSignal : public ::testing::TestWithParam<Stop_Row> {};

}  // namespace

TEST_P(StopSignal, EndsThePdWithItsOwnActionUnlessThePdWasStartedWithItIgnored) {
  const Stop_Row& row = GetParam();
  PdProcess::Options options;
  options.ignoredSignals = row.ignoredAtStart;
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status", 10s)) << pd.output();
  kill(pd.pid(), row.sent);
  if (row.ends) {
    EXPECT_EQ(pd.waitForExit(5s), 128 + row.sent) << pd.output();
    return;
  }
  EXPECT_EQ(pd.waitForExit(1s), std::nullopt) << "ignored";
  kill(pd.pid(), row.thenSent);
  EXPECT_EQ(pd.waitForExit(5s), 128 + row.thenSent) << pd.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Stop_Row>& info) { return info.param.name; });
