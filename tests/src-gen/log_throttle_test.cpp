// The rate limit of lines that outside traffic causes: which lines of a kind go out, and the
// summaries that count the others.
#include "log_throttle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "circuits.hpp"
#include "container_log.hpp"
#include "ecoaLog.hpp"
#include "osl004_apos.hpp"
#include "stdout_capture.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using zeq_test::StdoutCapture;

namespace {

constexpr int64_t MS = 1000000;
// Times far beyond the monotonic clock's, so that the console writer's own sweep (at the clock's
// time) never ends a window of these tests.
constexpr int64_t FAR = 4000000000000000000;

// A kind lives as long as the process: its first line enlists it for the writer's sweep.
Log_Throttle& newKind(const char* kind, Diagnostic_Origin origin, Log_Throttle_Limit limit) {
  return *new Log_Throttle(kind, origin, limit);
}

class LogThrottle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
};

}  // namespace

// Each case feeds one kind with lines at the given times (ms) and sweeps at others; "+" is a line
// that goes out, "-" one that is suppressed, and each summary is logged before the line or by the
// sweep that ends its window.
TEST_F(LogThrottle, FirstLinesOfAWindowGoOutAndEachWindowEndsInOneSummary) {
  struct Case {
    const char* what;
    Log_Throttle_Limit limit;
    std::vector<int64_t> lines;  // ms; a negative value is a sweep at that time (negated)
    std::string expected;        // per line: + or -; per sweep: s (a summary) or . (nothing)
    std::vector<std::string> summaries;
  };
  const std::vector<Case> cases = {
      {"within the burst", {3, 1000 * MS}, {0, 10, 20}, "+++", {}},
      {"beyond the burst, then a new window with the next line",
       {3, 1000 * MS},
       {0, 1, 2, 3, 4, 999, 1000, 1001},
       "+++---++",
       {"suppressed 3 lines of kind test-kind (more than 3 in 1 s)"}},
      {"a sweep ends a window that has passed, once; the next line opens a fresh one",
       {2, 1000 * MS},
       {0, 1, 2, -999, -1000, -1500, 1600, 1601, 1602},
       "++-.s.++-",
       {"suppressed 1 lines of kind test-kind (more than 2 in 1 s)"}},
      {"a sweep with nothing suppressed says nothing", {2, 1000 * MS}, {0, -5000}, "+.", {}},
      {"one a second",
       {1, 1000 * MS},
       {0, 300, 999, 1000, 1900, 2100},
       "+--+-+",
       {"suppressed 2 lines of kind test-kind (more than 1 in 1 s)",
        "suppressed 1 lines of kind test-kind (more than 1 in 1 s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log_Throttle& throttle = newKind("test-kind", Diagnostic_Origin::GENERIC, c.limit);
    StdoutCapture out;
    std::string seen;
    for (int64_t at : c.lines) {
      if (at < 0) {
        const std::string before = out.text();
        throttle.sweep(FAR - at * MS);
        seen += out.text() == before ? "." : "s";
      } else {
        seen += throttle.admit(FAR + at * MS) ? "+" : "-";
      }
    }
    EXPECT_EQ(seen, c.expected);
    std::vector<std::string> expected;
    for (const std::string& summary : c.summaries) expected.push_back("rate limit: " + summary + "\n");
    EXPECT_EQ(zeq_test::containerTexts(out.text(), "GENERIC"), expected);
  }
}

// The summary is a container line of the kind's own code, on the console and the monitoring port.
TEST_F(LogThrottle, SummaryCarriesThePrefixOfItsKindsCode) {
  zeq_test::UdpPort monitoring(60421);
  StdoutCapture out;
  for (Log_Throttle* throttle : {&newKind("generic-kind", Diagnostic_Origin::GENERIC, {1, 1000 * MS}),
                                 &newKind("own-kind", Diagnostic_Origin::ZEQ, {1, 1000 * MS})}) {
    throttle->admit(FAR);
    throttle->admit(FAR + 1);
    throttle->sweep(FAR + 1000 * MS);
  }
  const std::regex line(
      "\\$4_(GENERIC|zeq)~Level1/[0-9]+ [0-9]+:rate limit: suppressed 1 lines of kind ([a-z-]+) "
      "\\(more than 1 in 1 s\\)\n");
  std::vector<std::string> printed, sent;
  const std::string text = out.text();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    printed.push_back((*it)[1].str() + " " + (*it)[2].str());
  while (auto datagram = monitoring.receiveText(200ms)) {
    std::smatch found;
    ASSERT_TRUE(std::regex_match(*datagram, found, line)) << *datagram;
    sent.push_back(found[1].str() + " " + found[2].str());
  }
  EXPECT_THAT(printed, ::testing::ElementsAre("GENERIC generic-kind", "zeq own-kind"));
  EXPECT_EQ(sent, printed);
}

// Threads that log the same kind at once lose no count: what went out and what the summaries
// counted add up to every line.
TEST_F(LogThrottle, ConcurrentLinesAreEachCountedOnce) {
  Log_Throttle& throttle = newKind("shared-kind", Diagnostic_Origin::GENERIC, {5, 100 * MS});
  StdoutCapture out;
  constexpr int THREADS = 4, LINES = 5000;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < LINES; ++i)
        if (throttle.admit()) ++admitted;
    });
  }
  for (auto& thread : threads) thread.join();
  throttle.sweep(Get_Monotonic_Nanoseconds() + 1000 * MS);  // whatever the writer's sweep left
  const std::string text = out.text();
  const std::regex summary("suppressed ([0-9]+) lines of kind shared-kind");
  long counted = admitted.load();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), summary); it != std::sregex_iterator(); ++it)
    counted += std::stol((*it)[1]);
  EXPECT_EQ(counted, THREADS * LINES);
}
