// The ELI link of the running PD, as the PF manager sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "ELI_Message.hpp"
#include "container_log.hpp"
#include "fake_pf_manager.hpp"
#include "pd_process.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

// 32 bytes: a fragment header of 4 that ends in the 16-bit counter (00 00), an ELI header of 20
// that starts with the mark EC 0A and gives the payload length 8, then the payload, whose first
// four bytes are the status, 0 for down.
const char* const FIRST_DATAGRAM =
    "31 01 00 00 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 00 00 01 7C 22";

// Start-up sends down, up, up (the last is the loop's first heartbeat).
std::vector<zeq_test::ReceivedMessage> startUp(FakePfManager& pf, PdProcess& pd) {
  // Takes the three statuses off the queue, so that a test counts only what comes after them. When
  // none arrives for 20 s the list stays short and the failure is not fatal: a caller that indexes
  // the list must check its size first. The wait for the console line also places the caller just
  // after a heartbeat.
  std::vector<zeq_test::ReceivedMessage> first;
  while (first.size() < 3) {
    auto next = pf.receive(20s);
    if (!next) break;
    first.push_back(*next);
  }
  EXPECT_EQ(first.size(), 3u) << pd.output();
  EXPECT_TRUE(pd.waitForOutput("alive - sent PD status\n", 5s)) << pd.output();
  return first;
}

// Counts the PLATFORM_STATUS messages and, on the way, expects each message of whatever id to
// carry the status up. An empty list gives 0, so callers compare with an exact number.
size_t statusesIn(const std::vector<zeq_test::ReceivedMessage>& messages) {
  size_t statuses = 0;
  for (const auto& message : messages) {
    EXPECT_EQ(message.firstPayloadField(), PD_STATUS_UP);
    statuses += message.id() == PLATFORM_STATUS;
  }
  return statuses;
}

}  // namespace

TEST(EliLink, StartUpAnnouncesDownThenUpTwice) {
  // The manager comes before the PD in each of these tests, so that it is there to receive the
  // very first status.
  FakePfManager pf;
  PdProcess pd;
  const auto first = startUp(pf, pd);
  ASSERT_EQ(first.size(), 3u);
  // Byte for byte: counters 0, 1, 2 and the status down, up, up.
  const std::string datagrams[] = {
      FIRST_DATAGRAM,
      "31 01 00 01 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 01 00 01 7C 22",
      "31 01 00 02 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 01 00 01 7C 22",
  };
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(first[i].datagrams.size(), 1u);
    EXPECT_EQ(zeq_test::hex(first[i].datagrams[0]), datagrams[i]) << i;
  }
  // The message after << is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(pf.faults().empty()) << pf.faults().front();
}

TEST(EliLink, PeerComesUpIsAnsweredAndTimesOutWhenSilent) {
  FakePfManager pf;
  PdProcess pd;
  startUp(pf, pd);
  // Just after a heartbeat, so that the next one is about 5 s away.
  pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  const auto lastStatus = std::chrono::steady_clock::now();
  // The window of 1.5 s ends well before the next heartbeat, so the one status in it is the answer
  // to the peer's.
  EXPECT_EQ(statusesIn(pf.receiveFor(1500ms)), 1u);
  EXPECT_TRUE(pd.waitForOutput(":PD 0 is now up\n", 2s)) << pd.output();

  ASSERT_TRUE(pd.waitForOutput(":PD Timeout for PD 0\n", 20s)) << pd.output();
  // The timeout must not come early; how late it may come is bounded only by the 20 s wait above.
  EXPECT_GE(std::chrono::steady_clock::now() - lastStatus, 5s) << "not before 5 s of silence";
}

TEST(EliLink, RequestsAreAnsweredAndUnknownMessagesLogged) {
  FakePfManager pf;
  PdProcess pd;
  startUp(pf, pd);
  pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
  EXPECT_EQ(statusesIn(pf.receiveFor(1500ms)), 1u);

  pf.send(zeq_test::platformMessage(9, Bytes(131007 - 20, 0x33)));
  EXPECT_TRUE(pd.waitForOutput(":ELI_In received an unhandled message type", 2s)) << pd.output();
  pf.send(zeq_test::platformMessage(UNKNOWN_OPERATION, UnknownOperation{5}));
  EXPECT_TRUE(pd.waitForOutput(":ELI_In received UNKNOWN_OPERATION error", 2s)) << pd.output();
  EXPECT_THAT(pd.output(), Not(HasSubstr("reassemble ERROR")));
}

TEST(EliLink, HostileDatagramsNeitherEndNorSilenceThePd) {
  FakePfManager pf;
  PdProcess pd;
  startUp(pf, pd);
  using zeq_test::fragmentDatagram;
  const Bytes hugeBegin = [] {
    Bytes data = zeq_test::eliMessageAnnouncing(0xFFFFFFFF, 65483);
    return fragmentDatagram({0, FRAGMENT_BEGIN, 4, 0}, data);
  }();
  const std::vector<Bytes> hostile = {
      {},
      zeq_test::firstBytes(fragmentDatagram({0, FRAGMENT_BEGIN_END, 0, 0}, {}), 3),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 0, 0},
                       zeq_test::firstBytes(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}), 4)),
      hugeBegin,
      fragmentDatagram({0, FRAGMENT_MIDDLE, 5, 0}, Bytes(65503, 1)),
      fragmentDatagram({0, FRAGMENT_END, 6, 0}, Bytes(100, 1)),
      fragmentDatagram(
          {0, FRAGMENT_BEGIN_END, 7, 0},
          zeq_test::platformMessage(
              PLATFORM_STATUS,
              zeq_test::firstBytes(zeq_test::recordBytes(PlatformStatus{PD_STATUS_DOWN, DEPLOYMENT_ID}), 1))),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 8, 0}, zeq_test::platformStatus(PD_STATUS_DOWN, OWN_PD_ID)),
      zeq_test::withReservedBits(fragmentDatagram({15, FRAGMENT_BEGIN_END, 255, 0xFFFF}, Bytes(65503, 0xFF))),
  };
  for (const Bytes& datagram : hostile) ASSERT_TRUE(pf.sendDatagram(datagram));
  // The empty datagram is refused like the other short ones, without a pause.
  for (const char* line : {
           ":ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header\n",
           ":ELI reassembly: dropped a datagram of 3 bytes, shorter than a fragment header\n",
           ":ELI reassembly: dropped a BEGIN-END of 4 data bytes, too short for an ELI header\n",
           ":ELI reassembly: dropped a BEGIN announcing 4294967315 bytes, more than the largest message of 327515 "
           "bytes\n",
           ":reassemble ERROR - MIDDLE received before BEGIN\n",
           ":reassemble ERROR - END received before BEGIN\n",
           ":ELI_In dropped platform message 1: its payload of 1 bytes lacks the field it needs\n",
           ":ELI_In ignored a PLATFORM_STATUS in the name of this PD (1)\n",
           ":reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n",
       }) {
    EXPECT_TRUE(pd.waitForOutput(line, 5s)) << line << "\n" << pd.output();
    EXPECT_THAT(pd.output(), Not(HasSubstr("failed to receive message")));
  }
  pf.drain();
  pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
  auto answer = pf.receive(3s);
  ASSERT_TRUE(answer) << pd.output();
  EXPECT_EQ(answer->firstPayloadField(), PD_STATUS_UP) << "a status in this PD's name changes nothing";
  EXPECT_TRUE(pd.running());
}

TEST(EliLink, EachMalformedDatagramIsAnsweredByItsReassemblyLineWhileTheHeartbeatGoesOn) {
  FakePfManager pf;
  PdProcess pd;
  startUp(pf, pd);
  using zeq_test::eliMessageAnnouncing;
  using zeq_test::fragmentDatagram;
  const Bytes threeFragments = zeq_test::platformMessage(9, Bytes(131007 - 20, 0x33));
  const Bytes begin(threeFragments.begin(), threeFragments.begin() + 65503);
  Bytes unmarked = begin;
  unmarked[0] = 0xCE;
  const std::vector<std::pair<std::vector<Bytes>, std::vector<const char*>>> cases = {
      {{fragmentDatagram({0, FRAGMENT_BEGIN, 10, 0}, unmarked)},
       {"reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n"}},
      {{fragmentDatagram({0, FRAGMENT_BEGIN, 11, 0}, eliMessageAnnouncing(131007 - 20, 100))},
       {"reassemble ERROR - received a BEGIN message not of full size (65503)\n"}},
      {{fragmentDatagram({0, FRAGMENT_BEGIN, 12, 0}, begin),
        fragmentDatagram({0, FRAGMENT_MIDDLE, 12, 1}, Bytes(100, 0x33)),
        fragmentDatagram({0, FRAGMENT_END, 12, 2}, Bytes(1, 0x33))},
       {"reassemble ERROR - received a MIDDLE message not of full size (65503)\n",
        "reassemble ERROR - Total assembled size does not match expected payload size\n"}},
      {{fragmentDatagram({0, FRAGMENT_BEGIN, 13, 0}, begin),
        fragmentDatagram({0, FRAGMENT_BEGIN_END, 13, 1}, zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}))},
       {"reassemble ERROR - received a 2nd message from same sender without completing 1st!\n"}},
      {{fragmentDatagram({0, FRAGMENT_BEGIN_END, 14, 0}, eliMessageAnnouncing(65503, 10))},
       {"reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n"}},
      {{fragmentDatagram({0, FRAGMENT_BEGIN_END, 15, 0}, eliMessageAnnouncing(8, 4))},
       {"reassemble ERROR -  message size received is not the same as ELI Header payload size\n"}},
  };
  const auto alive = [&] {
    const auto texts = zeq_test::containerTexts(pd.output(), "zeq");
    return std::count(texts.begin(), texts.end(), "alive - sent PD status\n");
  };
  const auto aliveBefore = alive();
  const size_t reportsBefore = zeq_test::containerTexts(pd.output(), "GENERIC").size();
  std::vector<std::string> expected;
  for (const auto& [datagrams, lines] : cases) {
    for (const Bytes& datagram : datagrams) ASSERT_TRUE(pf.sendDatagram(datagram));
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  ASSERT_TRUE(pd.waitForOutput(expected.back(), 5s)) << pd.output();
  auto reports = zeq_test::containerTexts(pd.output(), "GENERIC");
  reports.erase(reports.begin(), reports.begin() + static_cast<long>(reportsBefore));
  EXPECT_THAT(reports, ElementsAreArray(expected));
  // The request that followed the unfinished BEGIN is answered, and the heartbeat goes on.
  EXPECT_EQ(statusesIn(pf.receiveFor(6s)), 2u) << pd.output();
  EXPECT_GT(alive(), aliveBefore);
  EXPECT_THAT(pd.output(), Not(HasSubstr("unhandled message type")));
  EXPECT_TRUE(pf.faults().empty()) << pf.faults().front();
}

// Empty datagrams cost the receiver no pause: a request behind 300 of them is answered at once.
// Each is refused as too short for a fragment header, under that kind's rate limit: the lines that
// go out and the summary that comes once the flood has stopped account for every one.
TEST(EliLink, EmptyDatagramsAreRefusedAtOnceAndEachIsCounted) {
  FakePfManager pf;
  PdProcess pd;
  startUp(pf, pd);
  // Output before this position is left out of the count.
  const size_t from = pd.outputSize();
  constexpr size_t EMPTY = 300;
  for (size_t i = 0; i < EMPTY; ++i) ASSERT_TRUE(pf.sendDatagram({}));
  pf.drain();
  // The clock starts behind the flood, so a pause for each empty datagram would show up as a late
  // answer.
  const auto asked = std::chrono::steady_clock::now();
  pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
  const auto answer = pf.receive(2s);
  ASSERT_TRUE(answer) << pd.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  const std::string line = ":ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header\n";
  const std::regex summary(
      ":rate limit: suppressed ([0-9]+) lines of kind reassembly-short-datagram \\(more than 10 in 5 s\\)\n");
  // The summary comes only after the 5 s of the rate limit, hence the wait of 8 s.
  ASSERT_TRUE(pd.waitForOutput(":rate limit: suppressed ", 8s, from)) << pd.output().substr(from);
  const std::string output = pd.output().substr(from);
  size_t counted = 0;
  for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++counted;
  // The limit lets 10 lines through; the summaries must then own up to the other 290. They are
  // added up, in case the suppressed lines are reported in more than one.
  EXPECT_EQ(counted, 10u);
  for (auto it = std::sregex_iterator(output.begin(), output.end(), summary); it != std::sregex_iterator(); ++it)
    counted += std::stoul((*it)[1]);
  EXPECT_EQ(counted, EMPTY);
  EXPECT_THAT(output, Not(HasSubstr("failed to receive message")));
}
