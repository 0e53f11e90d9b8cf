// The timing report on a real run of the PD: a little over one 21-tick cycle, long enough for the
// tick-5 requests, their Flam chains and the reset on tick 21.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "pd_process.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

namespace {

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

double number(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return -1e9;
  return std::stod(match[1]);
}

}  // namespace

TEST(TimingReportTiming, RealRunThroughOneCycle) {
  UdpPort monitoring(60421);
  UdpPort pfManager(60001);
  PdProcess pd;
  // Tick 22 comes about 69 s after the Ticker starts.
  const auto deadline = std::chrono::steady_clock::now() + 100s;
  while (lines(pd.readFile("data.log")) < 22 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(lines(pd.readFile("data.log")), 22u) << pd.output();
  const std::string console = pd.directory() + "/console.log";
  std::ofstream(console) << pd.output();

  const std::string tool = std::string(ZEQ_SOURCE_DIR) + "/tools/timing_report/zeq_timing_report.py";
  const auto report =
      zeq_test::runCommand({tool, pd.directory() + "/data.log", console, "--plot", pd.directory() + "/timing.png"}, 60s);
  ASSERT_EQ(report.exitStatus, 0) << report.err;
  const std::string& out = report.out;
  EXPECT_THAT(out, HasSubstr("run 1 of 1 in data.log"));
  // The four requests of tick 5, then the first links of their chains asking for 3, 5, 7, 9 s.
  const std::regex row(R"(DL_Trig2 +Flam +[0-9.]+ +([0-9]+) +[0-9.]+ +[0-9.]+ +(-?[0-9.]+)\n)");
  std::vector<int> delays;
  std::vector<double> lateness;
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it) {
    delays.push_back(std::stoi((*it)[1]));
    lateness.push_back(std::stod((*it)[2]));
  }
  ASSERT_GE(delays.size(), 8u) << out;
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 8), (std::vector<int>{10, 11, 12, 13, 3, 5, 7, 9}))
      << out;
  for (double ms : lateness) {
    EXPECT_GE(ms, 0.0) << "no event before its due time\n" << out;
    EXPECT_LT(ms, 50.0) << "lateness within scheduling latency\n" << out;
  }
  EXPECT_THAT(out, HasSubstr("missing (not delivered within 1 s of the due time): 0"));
  EXPECT_THAT(out, HasSubstr("unexpected (delivered with no request pending): 0"));
  EXPECT_LT(number(out, R"(deviation of [0-9]+ ticks: .* max (-?[0-9.]+) ms)"), 50.0) << out;
  EXPECT_GT(number(out, R"(deviation of [0-9]+ ticks: min (-?[0-9.]+))"), -50.0) << out;
  EXPECT_THAT(out, HasSubstr("no tick missing from data.log"));
  EXPECT_THAT(out, HasSubstr("plot written to"));
  // A PD that holds the real-time privilege is seen to use it.
  if (zeq_test::unprivilegedUser()) {
    EXPECT_THAT(out, HasSubstr("real-time scheduling: in effect")) << out;
  }

  // The verdict a CI job would ask for, within scheduling latency.
  const auto verdict = zeq_test::runCommand(
      {tool, pd.directory() + "/data.log", console, "--json", "--max-lateness", "50", "--max-tick-deviation", "50"},
      60s);
  EXPECT_EQ(verdict.exitStatus, 0) << verdict.out << verdict.err;
  const auto last = verdict.out.rfind("{\"time_ns\":");
  ASSERT_NE(last, std::string::npos) << verdict.out << verdict.err;
  const std::string summary = verdict.out.substr(last);
  EXPECT_THAT(summary, HasSubstr(R"("type":"summary")"));
  EXPECT_THAT(summary, HasSubstr(R"("ticks_missing":0,)"));
  EXPECT_THAT(summary, HasSubstr(R"("events_missing":0,)"));
  EXPECT_THAT(summary, HasSubstr(R"("passed":true})"));
}
