// The components in the running PD, seen from outside: the module instances' state lines on the
// monitoring port and one data.log line per tick. (Their threads are checked with the whole
// table of threads in spine_test.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "data_log.hpp"
#include "pd_process.hpp"
#include "text_lines.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using zeq_test::linesOf;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

TEST(Hosting, ModulesReportReadyThenRunningAndEveryTickAddsADataLogLine) {
  UdpPort monitoring(60421);
  PdProcess pd;
  std::vector<std::string> states;
  while (std::count_if(states.begin(), states.end(), [](const auto& s) { return s.ends_with(":RUNNING"); }) < 2) {
    const auto line = monitoring.receiveText(10s);
    ASSERT_TRUE(line) << pd.output();
    if (line->starts_with("$3_")) states.push_back(*line);
  }
  const auto at = [&](const char* line) { return std::find(states.begin(), states.end(), line) - states.begin(); };
  const long aReady = at("$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY");
  const long bReady = at("$3_FlimFlamFlum/FlimFlamFlum_modB_Instance:READY");
  EXPECT_LT(aReady, at("$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:RUNNING"));
  EXPECT_LT(bReady, at("$3_FlimFlamFlum/FlimFlamFlum_modB_Instance:RUNNING"));
  EXPECT_EQ(states.size(), 4u) << "one line per state of each module instance";

  const auto lines = zeq_test::waitForDataLogLines(pd.directory() + "/data.log", 3, 15s);
  ASSERT_GE(lines.size(), 3u) << pd.output();
  zeq_test::expectDataLogLines(lines);
}
