// The 21-tick cycle of modA in the running PD: the reset of DL_Trig2 on tick 21, 63 s after the
// Ticker started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "data_log.hpp"
#include "pd_process.hpp"
#include "text_lines.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;

// The port is opened before the PD starts, so the monitoring lines of the whole cycle can queue
// there until the last loop reads past them to the copy of the reset line.
TEST(HostingCycle, TickTwentyOneResetsDL_Trig2AndLogsTheResetLine) {
  const std::string reset = "FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\n";
  zeq_test::UdpPort monitoring(60421);
  zeq_test::PdProcess pd;
  // Tick 21 is due at 21 x 3 s = 63 s, so 90 s leaves 27 s to spare.
  ASSERT_TRUE(pd.waitForOutput(":INFO:cpu:zeq:" + reset, 90s)) << pd.output();
  const auto log = zeq_test::linesOf(pd.readFile("data.log"));
  EXPECT_EQ(log.size(), 21u) << "logged on tick 21, after its data.log line";
  zeq_test::expectDataLogLines(log);

  const std::string output = pd.output();
  const size_t text = output.find(reset);
  // Without an earlier newline rfind gives npos, and npos + 1 wraps to 0, the start of the output.
  const size_t lineStart = output.rfind('\n', text) + 1;
  EXPECT_TRUE(std::regex_match(output.substr(lineStart, text - lineStart),
                               std::regex("[0-9]+ seconds, [0-9]+ nanoseconds:0:INFO:cpu:zeq:")))
      << "the console line of a module message";
  EXPECT_EQ(std::count(output.begin(), output.end(), '\a'), 1) << "one reset in 21 ticks";
  bool seen = false;
  while (!seen) {
    const auto line = monitoring.receiveText(5s);
    ASSERT_TRUE(line) << "the monitoring copy of the reset line";
    seen = line->starts_with("$5_zeq~INFO/") && line->ends_with(":" + reset);
  }
}
