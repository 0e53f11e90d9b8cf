// A whole-process run of the PD under valgrind's memcheck: peer traffic, messages of several
// fragments, every error path of the inbound side and bursts of the flood, for more than 30 s.
// The PD has no orderly exit; memcheck reports its leaks when SIGTERM ends it. Built with a
// sanitizer, the PD cannot run under valgrind, so the sanitizer builds skip this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "ELI_Message.hpp"
#include "build_kind.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "pd_process.hpp"

using namespace std::chrono_literals;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::fragmentDatagram;
using zeq_test::PdProcess;
using zeq_test::SANITIZER_BUILD;

namespace {

// One datagram for each way the inbound side refuses what it receives, with the line it logs.
struct Refused {
  Bytes datagram;
  // A part of the expected log line, searched for in the PD's whole output after all rounds rather
  // than after each datagram.
  const char* line;
};

std::vector<Refused> everyRefusal() {
  using zeq_test::eliMessageAnnouncing;
  using zeq_test::firstBytes;
  using zeq_test::platformMessage;
  using zeq_test::recordBytes;
  const Bytes request = platformMessage(PLATFORM_STATUS_REQUEST, {});
  const Bytes fullBegin = fragmentDatagram({0, FRAGMENT_BEGIN, 9, 0}, eliMessageAnnouncing(100000, 65483));
  return {
      {firstBytes(fragmentDatagram({0, FRAGMENT_BEGIN_END, 0, 0}, {}), 3),
       "dropped a datagram of 3 bytes, shorter than a fragment header\n"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 0, 0}, firstBytes(request, 4)),
       "dropped a BEGIN-END of 4 data bytes, too short"},
      {fragmentDatagram({0, FRAGMENT_BEGIN, 0, 0}, firstBytes(request, 2)),
       "dropped a BEGIN of 2 data bytes, too short"},
      {fragmentDatagram({0, FRAGMENT_BEGIN, 1, 0}, Bytes(65503, 0x11)), "reassemble ERROR - incorrect message format"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 1, 0}, Bytes(40, 0x11)),
       "reassemble ERROR -  incorrect message format"},
      {fragmentDatagram({0, FRAGMENT_BEGIN, 2, 0}, eliMessageAnnouncing(10, 100)),
       "received a BEGIN message not of full size"},
      {fragmentDatagram({0, FRAGMENT_BEGIN, 3, 0}, eliMessageAnnouncing(0xFFFFFFFF, 65483)),
       "more than the largest message"},
      {fragmentDatagram({0, FRAGMENT_BEGIN, 3, 0}, eliMessageAnnouncing(1000, 65483)),
       "fewer than the 65503 bytes it carries"},
      {fragmentDatagram({0, FRAGMENT_MIDDLE, 4, 0}, Bytes(65503, 1)), "MIDDLE received before BEGIN\n"},
      {fragmentDatagram({0, FRAGMENT_END, 4, 0}, Bytes(10, 1)), "END received before BEGIN\n"},
      {fragmentDatagram({0, FRAGMENT_BEGIN, 5, 0}, eliMessageAnnouncing(65483, 65483)), ""},
      {fragmentDatagram({0, FRAGMENT_MIDDLE, 5, 0}, Bytes(65503, 1)), "dropped a MIDDLE that would pass the end"},
      {fragmentDatagram({0, FRAGMENT_END, 5, 0}, Bytes(10, 1)), "Total assembled size does not match"},
      {fullBegin, ""},
      {fragmentDatagram({0, FRAGMENT_MIDDLE, 9, 0}, Bytes(100, 1)), "received a MIDDLE message not of full size"},
      {fullBegin, "received a 2nd message from same sender without completing 1st!\n"},
      {fragmentDatagram({0, FRAGMENT_END, 9, 0}, Bytes(10, 1)), "Total assembled size does not match"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 6, 0}, eliMessageAnnouncing(65503, 10)),
       "BEGIN-END message with payload size > 65503"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 6, 0}, eliMessageAnnouncing(30, 10)),
       "message size received is not the same"},
      {fragmentDatagram(
           {0, FRAGMENT_BEGIN_END, 7, 0},
           platformMessage(PLATFORM_STATUS, firstBytes(recordBytes(PlatformStatus{PD_STATUS_DOWN, DEPLOYMENT_ID}), 1))),
       "lacks the field it needs\n"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 7, 0}, zeq_test::platformStatus(PD_STATUS_DOWN, OWN_PD_ID)),
       "in the name of this PD"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 7, 0}, platformMessage(PLATFORM_STATUS_REQUEST, {}, 5)),
       "failed to Get_Send_VC_ID for PD - 5\n"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 7, 0}, platformMessage(UNKNOWN_OPERATION, UnknownOperation{1})),
       "received UNKNOWN_OPERATION"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 7, 0}, platformMessage(77, {})), "received an unhandled message type"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 7, 0}, zeq_test::eliMessage(9, 0, 1, {})), ""},
      {{}, "dropped a datagram of 0 bytes, shorter than a fragment header\n"},
  };
}

// Whole messages of 2, 3 and 5 fragments on channels of their own, their fragments interleaved.
void sendFragmented(FakePfManager& pf, uint16_t& counter) {
  // With 65503 bytes to a fragment, 65504 needs a second one for a single byte, 131007 is two full
  // ones and a byte, and 327515 is exactly five full ones.
  std::vector<std::vector<Bytes>> messages;
  // Channels 20 to 22 stay clear of channels 0 to 9, which the refusals use, so neither disturbs
  // the other's unfinished messages.
  uint8_t channel = 20;
  for (size_t size : {65504u, 131007u, 327515u}) {
    // The sizes include the 20-byte header, so both the announced and the carried length are 20
    // less.
    const Bytes message = zeq_test::eliMessageAnnouncing(static_cast<uint32_t>(size - 20), size - 20, 50 + channel);
    messages.push_back(zeq_test::fragmentsOf(message, 2, channel, counter));
    ++channel;
  }
  // Step i sends fragment i of each message that has one: three datagrams in steps 0 and 1, two in
  // step 2, one in steps 3 and 4. All three messages are thus open at once.
  for (size_t i = 0; i < 5; ++i) {
    for (const auto& fragments : messages)
      if (i < fragments.size()) pf.sendDatagram(fragments[i]);
    // A step can put almost 200 kB on the socket; the pause gives the slowed PD time to take it
    // before more arrives.
    std::this_thread::sleep_for(20ms);
  }
}

// Returns the first executable match in PATH order, or an empty string when no folder has one.
std::string onPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    // The last folder has no colon after it, so npos is cut to the length. For "/usr/bin:/bin" end
    // is 8, then 13; start becomes 14, past the length, and the loop ends.
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Reads the byte count of one leak kind from memcheck's summary.
size_t lost(const std::string& report, const char* kind) {
  const std::regex summary(std::string(kind) + " lost: ([0-9,]+) bytes");
  std::smatch found;
  // A missing summary line must not pass for zero bytes lost, so it yields a value that fails the
  // comparison with 0.
  if (!std::regex_search(report, found, summary)) return SIZE_MAX;
  std::string digits = found[1];
  // Memcheck groups digits with commas, and stoul would stop at the first: "1,234" would read as
  // 1.
  std::erase(digits, ',');
  return std::stoul(digits);
}

}  // namespace

TEST(Leaks, ThirtySecondsOfInboundTrafficUnderMemcheckLoseNothing) {
  if (SANITIZER_BUILD) GTEST_SKIP() << "a sanitizer build cannot run under valgrind";
  const std::string valgrind = onPath("valgrind");
  ASSERT_FALSE(valgrind.empty()) << "valgrind is not installed (scripts/install-dependencies installs it)";
  PdProcess::Options options;
  options.binary = valgrind;
  options.arguments = {"--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                       "--errors-for-leak-kinds=definite,indirect", "--num-callers=30", "--log-file=valgrind.log",
                       ZEQ_BINARY};
  FakePfManager pf;
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 60s)) << pd.output() << pd.readFile("valgrind.log");

  const auto start = std::chrono::steady_clock::now();
  uint16_t counter = 0;
  const std::vector<Refused> refusals = everyRefusal();
  for (int round = 0; std::chrono::steady_clock::now() - start < 32s && round < 1000; ++round) {
    pf.send(zeq_test::platformStatus(PD_STATUS_UP));
    pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
    pf.send(zeq_test::platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{EUID_ALL}));
    pf.send(zeq_test::platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{3}));
    sendFragmented(pf, counter);
    for (const Refused& refused : refusals) {
      pf.sendDatagram(refused.datagram);
      std::this_thread::sleep_for(5ms);
    }
    zeq_test::flood(2000, 100 + round, 5s);
    ASSERT_TRUE(zeq_test::waitUntilHandled(pd, 30s)) << "the PD stopped answering";
  }
  const double traffic = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The flood leaves the PF manager in any state; up and then silent, it is timed out.
  pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  ASSERT_TRUE(pd.waitForOutput(":PD Timeout for PD 0\n", 20s, pd.outputSize())) << pd.output();
  const std::string output = pd.output();
  for (const Refused& refused : refusals) EXPECT_NE(output.find(refused.line), std::string::npos) << refused.line;
  EXPECT_NE(output.find("PD 0 is now up\n"), std::string::npos);

  ASSERT_TRUE(pd.running());
  kill(pd.pid(), SIGTERM);
  ASSERT_TRUE(pd.waitForExit(60s)) << "memcheck did not end";
  const std::string report = pd.readFile("valgrind.log");
  ASSERT_NE(report.find("LEAK SUMMARY"), std::string::npos) << report;
  EXPECT_EQ(lost(report, "definitely"), 0u) << report;
  EXPECT_EQ(lost(report, "indirectly"), 0u) << report;
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  const size_t summary = report.find("HEAP SUMMARY");
  fprintf(stderr, "leaks: %.1f s of traffic, %.1f s under memcheck in all\n%s\n", traffic,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          report.substr(summary == std::string::npos ? 0 : summary).c_str());
}
