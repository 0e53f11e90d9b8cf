// zeq_monitor as its user sees it: one line per datagram on 127.0.0.1:60421, marked by kind, with
// nothing raw that could drive a terminal; its filter; its answers to wrong arguments and to a
// taken port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "tool_process.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

namespace {

constexpr uint16_t MONITORING_PORT = 60421;

void sendLine(UdpPort& sender, const std::string& line) {
  ASSERT_TRUE(sender.sendTo(MONITORING_PORT, zeq_test::Bytes(line.begin(), line.end())));
}

// Waits for the monitor to bind its port (what is sent before is lost) by sending `probe`, a line
// of a kind it shows, until it prints one.
void waitUntilListening(PdProcess& monitor, UdpPort& sender, const std::string& probe = "$3_probe") {
  for (int i = 0; i < 100; ++i) {
    sendLine(sender, probe);
    if (zeq_test::waitForTimedLines(monitor, 1, 50ms)) return;
  }
  FAIL() << "zeq_monitor never printed a line:\n" << monitor.output();
}

// What the monitor printed for the lines sent after the probes: sends the probe once more as the
// end mark and gives what came between the last probe before it and it.
std::vector<std::string> printedAfterProbes(PdProcess& monitor, UdpPort& sender, const std::string& probe = "$3_probe") {
  const size_t before = zeq_test::timedLines(monitor.output()).size();
  sendLine(sender, probe);
  std::vector<std::string> lines;
  for (int i = 0; i < 250; ++i) {
    lines = zeq_test::timedLines(monitor.output());
    if (lines.size() > before && lines.back().ends_with(" " + probe)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(!lines.empty() && lines.back().ends_with(" " + probe)) << monitor.output();
  lines.pop_back();
  const auto lastProbe = std::find_if(lines.rbegin(), lines.rend(), [&](auto& l) { return l.ends_with(" " + probe); });
  lines.erase(lines.begin(), lastProbe.base());
  return lines;
}

}  // namespace

TEST(ZeqMonitor, PrintsEveryLineByKindWithEachControlCharacterAsAnEscape) {
  PdProcess monitor(zeq_test::zeqMonitor({}));
  UdpPort sender;
  waitUntilListening(monitor, sender);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY", "lifecycle $3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY"},
      {"$4_zeq~Level1/1797912793 779726360:alive - sent PD status\n",
       "container $4_zeq~Level1/1797912793 779726360:alive - sent PD status"},
      {"$4_zeq~Level1/1 2:ELI_In received an unhandled message type",
       "container $4_zeq~Level1/1 2:ELI_In received an unhandled message type"},
      {"$4_GENERIC~Level1/1 2:reassemble ERROR - END received before BEGIN\n",
       "container $4_GENERIC~Level1/1 2:reassemble ERROR - END received before BEGIN"},
      {"$5_zeq~INFO/12 5:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\n",
       "module    $5_zeq~INFO/12 5:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\\a"},
      {"\x1b[2J\x1b]0;title\a", "other     \\x1b[2J\\x1b]0;title\\a"},
      {"two\nlines\n\n", "other     two\\nlines\\n"},
      {std::string("nul\0tab\tcr\rbs\bdel\x7f", 18) + "\xc2\x9b" + "back\\slash",
       "other     nul\\x00tab\\tcr\\rbs\\bdel\\x7f\\xc2\\x9bback\\\\slash"},
      {"$3", "other     $3"},
      {"", "other     "},
  };
  std::vector<std::string> expected;
  for (const auto& [datagram, line] : cases) {
    sendLine(sender, datagram);
    expected.push_back(line);
  }
  EXPECT_THAT(printedAfterProbes(monitor, sender), ElementsAreArray(expected));
  for (const char c : monitor.output()) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "raw byte " << int{byte} << " printed";
  }
}

TEST(ZeqMonitor, ShowsOnlyTheKindsAskedFor) {
  struct Filter {
    std::string only;
    std::string probe;  // a line of a kind the filter shows
    std::vector<std::string> shown;
  };
  const std::vector<Filter> filters = {
      {"module,3", "$3_probe", {"lifecycle", "module"}},
      {"$4_", "$4_probe", {"container"}},
      {"other,container,5", "$5_probe", {"container", "module", "other"}},
  };
  for (const Filter& filter : filters) {
    PdProcess monitor(zeq_test::zeqMonitor({"--only", filter.only}));
    UdpPort sender;
    waitUntilListening(monitor, sender, filter.probe);
    for (const char* line : {"$3_x:READY", "$4_zeq~Level1/1 2:y\n", "$5_zeq~INFO/1 2:z\n", "w"}) sendLine(sender, line);
    std::vector<std::string> kinds;
    for (const std::string& line : printedAfterProbes(monitor, sender, filter.probe)) {
      kinds.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_THAT(kinds, ElementsAreArray(filter.shown)) << filter.only;
  }
}

TEST(ZeqMonitor, RefusesWrongArgumentsAndATakenPortAndEndsCleanly) {
  const std::vector<std::vector<std::string>> wrong = {
      {"--only", "bogus"}, {"--only", "3,"}, {"--only"}, {"--exit-after", "soon"}, {"--exit-after", "-1"},
      {"--frobnicate"},    {"extra"},
  };
  for (const auto& arguments : wrong) {
    PdProcess monitor(zeq_test::zeqMonitor(arguments));
    EXPECT_EQ(monitor.waitForExit(5s), 2) << arguments[0];
    EXPECT_THAT(monitor.output(), HasSubstr("zeq_monitor: ")) << arguments[0];
  }
  {
    PdProcess help(zeq_test::zeqMonitor({"--help"}));
    EXPECT_EQ(help.waitForExit(5s), 0);
    EXPECT_THAT(help.output(), HasSubstr("Usage: zeq_monitor"));
    EXPECT_THAT(help.output(), HasSubstr("--only KINDS"));
  }
  {
    UdpPort taken(MONITORING_PORT);
    PdProcess monitor(zeq_test::zeqMonitor({}));
    EXPECT_EQ(monitor.waitForExit(5s), 1);
    EXPECT_THAT(monitor.output(), HasSubstr("cannot listen on 127.0.0.1:60421: Address already in use"));
  }
  {
    PdProcess monitor(zeq_test::zeqMonitor({"--exit-after", "0.3"}));
    EXPECT_EQ(monitor.waitForExit(5s), 0);
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    PdProcess monitor(zeq_test::zeqMonitor({}));
    UdpPort sender;
    waitUntilListening(monitor, sender);
    kill(monitor.pid(), signal);
    EXPECT_EQ(monitor.waitForExit(5s), 0) << signal;
  }
}
