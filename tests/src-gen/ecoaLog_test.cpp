// Log formatting and routing: container, module and lifecycle lines, on the console and on the
// monitoring circuit.
#include "ecoaLog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "circuits.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"
#include "stdout_capture.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using zeq_test::StdoutCapture;
using zeq_test::UdpPort;

namespace {

// Drives the logging functions and checks what comes out on two routes: the console, caught by a
// StdoutCapture, and the monitoring circuit, read by a UdpPort on MONITORING_PORT. The send
// circuits are opened once for the suite, before any test logs, while the receiving port is made
// anew for each test. A test starts its capture, logs, then compares the captured text with the
// datagrams. Where absence matters it waits a short time and expects nothing. Time stamps differ
// from run to run, so they are matched by pattern or against clock readings taken around the call.
class Logging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
  UdpPort monitoring{MONITORING_PORT};
};

// The struct is filled with 'Z' first and the text is copied without its NUL, so reading past the
// text shows up as Z's. The size is set independently of the text and after the fill, which would
// otherwise overwrite it; a test can thus claim more or fewer characters than it gave.
ECOA__log moduleLog(const char* text, ECOA__uint32 size) {
  ECOA__log log;
  memset(&log, 'Z', sizeof log);
  memcpy(log.data, text, std::min<size_t>(strlen(text), sizeof log.data));
  log.current_size = size;
  return log;
}

// Arrays rather than literals, so that they can be passed as pointers to non-const char.
char cpu[] = "cpu";
char zeq[] = "zeq";

// The seconds and nanoseconds of a line, checked against the clock around the call.
void expectTimeStampNow(const std::string& line, const std::regex& pattern, uint32_t before, uint32_t after) {
  std::smatch match;
  // The pattern must have two groups, seconds then nanoseconds. A failed match returns from this
  // helper only; the calling test goes on.
  ASSERT_TRUE(std::regex_search(line, match, pattern)) << line;
  const long seconds = std::stol(match[1]);
  // Both bounds are inclusive because the second may turn during the call: with 100 read before
  // and 101 after, either is right.
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_LT(std::stol(match[2]), 1000000000L);
}

uint32_t wallSeconds() {
  Time_Type now;
  Time_Status_Type status;
  Get_Absolute_Local_Time(&now, &status);
  return now.Seconds;
}

}  // namespace

TEST_F(Logging, ContainerLineGoesToBothRoutesAsTheSameBytes) {
  StdoutCapture out;
  const uint32_t before = wallSeconds();
  char text[] = "alive - sent PD status\n";
  // 23 is the length of the text with its line end and without its NUL.
  logContainerLevelMessage(text, 23, LOG_LEVEL_CONTAINER_LEVEL_1);
  const uint32_t after = wallSeconds();
  const auto datagram = monitoring.receiveText(2s);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(*datagram, out.text()) << "the datagram carries the line without its terminator";
  EXPECT_THAT(*datagram, MatchesRegex("\\$4_zeq~Level1/[0-9]+ [0-9]+:alive - sent PD status\n"));
  expectTimeStampNow(*datagram, std::regex("/([0-9]+) ([0-9]+):"), before, after);
}

// A text without a line end (the platform has three) ends its console line all the same, so the
// next line starts on its own; the monitoring datagram keeps the text's bytes.
TEST_F(Logging, ContainerTextWithoutLineEndGainsOneOnTheConsoleOnly) {
  StdoutCapture out;
  char text[] = "ELI_In received an unhandled message type";
  logContainerLevelMessage(text, static_cast<int>(strlen(text)), LOG_LEVEL_CONTAINER_LEVEL_1);
  char next[] = "next\n";
  // The second line takes the generic prefix, so the two lines are told apart on the console.
  logGenericContainerLevelMessage(next, 5, LOG_LEVEL_CONTAINER_LEVEL_1);
  const auto datagram = monitoring.receiveText(2s);
  ASSERT_TRUE(datagram);
  // MatchesRegex must match the whole string, so a pattern without a line end proves that the
  // datagram has none.
  EXPECT_THAT(*datagram, MatchesRegex("\\$4_zeq~Level1/[0-9]+ [0-9]+:ELI_In received an unhandled message type"));
  // One character more than the datagram is compared, the line end that the console adds; what
  // follows must be the next line alone.
  EXPECT_EQ(out.text().substr(0, datagram->size() + 1), *datagram + "\n");
  EXPECT_THAT(out.text().substr(datagram->size() + 1), MatchesRegex("\\$4_GENERIC~Level1/[0-9]+ [0-9]+:next\n"));
}

TEST_F(Logging, ContainerLevelWordsAndPrefixes) {
  struct Case {
    void (*log)(char*, int, logLevel_t);
    logLevel_t level;
    const char* pattern;
  };
  // The function decides the prefix, zeq or GENERIC, and the level decides the word after the
  // tilde.
  const Case cases[] = {
      {logContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_1, "\\$4_zeq~Level1/[0-9]+ [0-9]+:x\n"},
      {logContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_2, "\\$4_zeq~Level2/[0-9]+ [0-9]+:x\n"},
      {logContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_3, "\\$4_zeq~Level3/[0-9]+ [0-9]+:x\n"},
      {logGenericContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_1, "\\$4_GENERIC~Level1/[0-9]+ [0-9]+:x\n"},
      {logGenericContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_3, "\\$4_GENERIC~Level3/[0-9]+ [0-9]+:x\n"},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    char text[] = "x\n";
    c.log(text, 2, c.level);
    EXPECT_THAT(out.text(), MatchesRegex(c.pattern));
    // Each case takes its own datagram before the next one logs, so none is left to be mistaken
    // for a later case's.
    const auto datagram = monitoring.receiveText(2s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, out.text());
  }
}

TEST_F(Logging, ContainerLineAtAnotherLevelIsReportedAndStillRouted) {
  StdoutCapture out;
  char text[] = "y\n";
  logContainerLevelMessage(text, 2, LOG_LEVEL_INFO);
  // The report comes first, then the line itself. The level word is left open, and may even be
  // empty.
  EXPECT_THAT(out.text(), MatchesRegex("logContainerLevelMessage - unhandled log level\n"
                                       "\\$4_zeq~[A-Za-z0-9?]*/[0-9]+ [0-9]+:y\n"));
  EXPECT_FALSE(monitoring.receive(100ms)) << "an INFO line goes to the console only";
}

TEST_F(Logging, LongContainerTextIsKeptWhole) {
  StdoutCapture out;
  std::string text(3000, 'q');
  text += "\n";
  logContainerLevelMessage(text.data(), static_cast<int>(text.size()), LOG_LEVEL_CONTAINER_LEVEL_1);
  const auto datagram = monitoring.receiveText(2s);
  ASSERT_TRUE(datagram);
  // Only the end is compared, 3001 bytes with the line end, since the prefix varies in length with
  // its time stamp.
  EXPECT_EQ(datagram->substr(datagram->size() - text.size()), text);
}

// A caller's length shorter than its text cuts the line to the buffer made for that length: both
// routes carry the cut line, the monitoring datagram without the buffer's terminating NUL (and the
// console with the line end every console line gets).
TEST_F(Logging, ALineCutToItsBufferIsSentWithoutItsTerminator) {
  StdoutCapture out;
  std::string text(100, 'x');
  // The text has 100 characters but the caller claims 10.
  logContainerLevelMessage(text.data(), 10, LOG_LEVEL_CONTAINER_LEVEL_1);
  const auto datagram = monitoring.receive(2s);
  ASSERT_TRUE(datagram);
  // Built from the range of bytes, not from a C string, so a NUL in the datagram would be kept and
  // found below.
  const std::string sent(datagram->begin(), datagram->end());
  // 10 + 50 = 60 bytes of buffer, less the NUL, leaves 59 to send.
  EXPECT_EQ(sent.size(), 10u + 50 - 1) << "the buffer holds the length asked for and 50 more, NUL included";
  EXPECT_EQ(sent.find('\0'), std::string::npos);
  EXPECT_THAT(sent, MatchesRegex("\\$4_zeq~Level1/[0-9]+ [0-9]+:x+"));
  EXPECT_EQ(out.text(), sent + "\n");
}

// A diagnostic's text is logged with its formatted length, cut to the buffer it is formatted into
// (100 bytes for the clock's, its terminator included).
TEST_F(Logging, FormattedDiagnosticUsesTheFormattedLengthCutToItsBuffer) {
  StdoutCapture out;
  logDiagnostic(ZEQ_DIAGNOSTIC(DEPLOYMENT_LOCK_NOT_CREATED, 5));
  const std::string what(200, 'x');
  logDiagnostic(ZEQ_DIAGNOSTIC(CLOCK_FAILED, what.c_str(), 8));
  const auto first = monitoring.receiveText(2s);
  const auto second = monitoring.receiveText(2s);
  ASSERT_TRUE(first && second);
  EXPECT_THAT(*first, MatchesRegex("\\$4_zeq~Level1/[0-9]+ [0-9]+:ERROR creating FlimFlamFlum_Manager_Mutex - 5\n"));
  // 100 bytes less the terminator leave 99 characters: "Get " takes 4 and 95 of the 200 x's fit.
  // The rest of the text, line end included, is lost.
  EXPECT_THAT(*second, MatchesRegex("\\$4_GENERIC~Level1/[0-9]+ [0-9]+:Get x{95}"));
}

TEST_F(Logging, RouteByLevel) {
  struct Case {
    logLevel_t level;
    bool console;
    bool monitoring;
  };
  // Each row gives a level and whether the console and the monitoring port get the line.
  // CONTAINER_MONITOR is the one level here that stays off the console.
  const Case cases[] = {{LOG_LEVEL_TRACE, true, false},           {LOG_LEVEL_FATAL, true, false},
                        {LOG_LEVEL_CONTAINER_LEVEL_1, true, true}, {LOG_LEVEL_CONTAINER_LEVEL_3, true, true},
                        {LOG_LEVEL_CONTAINER_MONITOR, false, true}, {logLevel_t(10), true, false}};
  for (const Case& c : cases) {
    StdoutCapture out;
    char line[] = "routed\n";
    ecoaLog(line, 7, c.level);
    EXPECT_EQ(out.text(), c.console ? "routed\n" : "") << c.level;
    // A long wait where a datagram is due, so a slow delivery does not fail the test; a short one
    // where none is, since that wait always runs out.
    const auto datagram = monitoring.receiveText(c.monitoring ? 2000ms : 100ms);
    EXPECT_EQ(datagram.has_value(), c.monitoring) << c.level;
    if (datagram) {
      EXPECT_EQ(*datagram, "routed\n");
    }
  }
}

TEST_F(Logging, ModuleMessageHasItsConsoleAndMonitoringForms) {
  StdoutCapture out;
  const uint32_t before = wallSeconds();
  // The text has no line end, yet both forms are expected to end in one, unlike a container text's
  // datagram.
  logFormattedModuleMessage(moduleLog("x", 1), LOG_LEVEL_INFO, cpu, zeq);
  const uint32_t after = wallSeconds();
  const std::string console = out.text();
  EXPECT_THAT(console, MatchesRegex("[0-9]+ seconds, [0-9]+ nanoseconds:0:INFO:cpu:zeq:x\n"));
  const auto datagram = monitoring.receiveText(2s);
  ASSERT_TRUE(datagram);
  EXPECT_THAT(*datagram, MatchesRegex("\\$5_zeq~INFO/[0-9]+ [0-9]+:x\n"));
  expectTimeStampNow(console, std::regex("^([0-9]+) seconds, ([0-9]+) nanoseconds"), before, after);
  // Both lines carry the same time stamp.
  std::smatch a, b;
  // The two forms write the time differently, so seconds and nanoseconds are picked out of each
  // and compared as text.
  std::regex_search(console, a, std::regex("^([0-9]+) seconds, ([0-9]+) nano"));
  std::regex_search(*datagram, b, std::regex("/([0-9]+) ([0-9]+):"));
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(a[2], b[2]);
  EXPECT_FALSE(monitoring.receive(100ms)) << "one monitoring line only";
}

TEST_F(Logging, ModuleLevelWords) {
  const std::pair<logLevel_t, const char*> words[] = {{LOG_LEVEL_TRACE, "TRACE"},     {LOG_LEVEL_DEBUG, "DEBUG"},
                                                      {LOG_LEVEL_INFO, "INFO"},       {LOG_LEVEL_WARNING, "WARNING"},
                                                      {LOG_LEVEL_ERROR, "ERROR"},     {LOG_LEVEL_FATAL, "FATAL"}};
  for (auto [level, word] : words) {
    StdoutCapture out;
    logFormattedModuleMessage(moduleLog("m", 1), level, cpu, zeq);
    EXPECT_THAT(out.text(), MatchesRegex(std::string("[0-9]+ seconds, [0-9]+ nanoseconds:0:") + word + ":cpu:zeq:m\n"));
    const auto datagram = monitoring.receiveText(2s);
    ASSERT_TRUE(datagram);
    EXPECT_THAT(*datagram, MatchesRegex(std::string("\\$5_zeq~") + word + "/[0-9]+ [0-9]+:m\n"));
  }
}

// The text is current_size characters of data, cut at an earlier NUL, and never read beyond data.
TEST_F(Logging, ModuleTextBounds) {
  struct Case {
    ECOA__log log;
    std::string text;
  };
  // Size 5 covers "ab", the NUL and two Z's; only "ab" may be logged.
  ECOA__log withNul = moduleLog("ab", 5);
  withNul.data[2] = '\0';
  // Sizes run from 0 past the 256 characters of data up to the largest 32-bit value, which would
  // be -1 if taken as signed. The oversized ones must yield exactly 256 Z's.
  const Case cases[] = {
      {moduleLog("", 0), ""},
      {moduleLog("abcdef", 3), "abc"},
      {withNul, "ab"},
      {moduleLog("", 256), std::string(256, 'Z')},
      {moduleLog("", 100000), std::string(256, 'Z')},
      {moduleLog("", 0xFFFFFFFFu), std::string(256, 'Z')},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    logFormattedModuleMessage(c.log, LOG_LEVEL_WARNING, cpu, zeq);
    const std::string console = out.text();
    const std::string tail = ":WARNING:cpu:zeq:" + c.text + "\n";
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
    const auto datagram = monitoring.receiveText(2s);
    ASSERT_TRUE(datagram);
    // The monitoring prefix has its only colon at its end, so everything after the first colon is
    // the text.
    EXPECT_EQ(datagram->substr(datagram->find(':') + 1), c.text + "\n");
  }
}

TEST_F(Logging, ModuleMessageAtAnotherLevelIsReported) {
  StdoutCapture out;
  logFormattedModuleMessage(moduleLog("w", 1), LOG_LEVEL_CONTAINER_LEVEL_1, cpu, zeq);
  EXPECT_THAT(out.text(), ::testing::StartsWith("logFormattedModuleMessage - unhandled log level\n"));
  // The unhandled level is reported, but a monitoring line is still sent.
  EXPECT_TRUE(monitoring.receive(2s));
}

TEST_F(Logging, StateChangeLinesGoToMonitoringOnly) {
  char instance[] = "FlimFlamFlum/FlimFlamFlum_modA_Instance";
  const std::pair<ECOA_Platform__module_states_type, const char*> states[] = {
      {0, "$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:IDLE"},
      {1, "$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY"},
      {2, "$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:RUNNING"}};
  StdoutCapture out;
  for (auto [state, line] : states) {
    logModuleStateChange(state, instance);
    // An empty optional never equals a string, so a missing datagram fails here without being
    // dereferenced. The expected lines have no line end.
    EXPECT_EQ(monitoring.receiveText(2s), std::string(line));
  }
  logModuleStateChange(3, instance);
  EXPECT_FALSE(monitoring.receive(200ms)) << "no line for an unknown state";
  // One capture spans all four calls, so neither the known states nor the unknown one may print
  // anything.
  EXPECT_EQ(out.text(), "");
}
