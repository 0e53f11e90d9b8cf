// Putting fragments together: every row of the slot table, the texts, and datagrams that lie
// about their sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apos_log.hpp"
#include "circuits.hpp"
#include "container_log.hpp"
#include "fake_pf_manager.hpp"
#include "fragment.hpp"
#include "log_throttle.hpp"
#include "osl004_apos.hpp"
#include "stdout_capture.hpp"

using zeq_test::Bytes;
using zeq_test::fragmentDatagram;
using zeq_test::fragmentsOf;
using zeq_test::StdoutCapture;
using namespace std::chrono_literals;

namespace {

// These texts are compared whole, so spacing and the closing newline count. The three for a
// BEGIN-END have two spaces after the dash where the others have one.
const std::string SECOND = "reassemble ERROR - received a 2nd message from same sender without completing 1st!\n";
const std::string NO_MARK = "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n";
const std::string BEGIN_SHORT = "reassemble ERROR - received a BEGIN message not of full size (65503)\n";
const std::string MIDDLE_FIRST = "reassemble ERROR - MIDDLE received before BEGIN\n";
const std::string MIDDLE_SHORT = "reassemble ERROR - received a MIDDLE message not of full size (65503)\n";
const std::string END_FIRST = "reassemble ERROR - END received before BEGIN\n";
const std::string MISMATCH = "reassemble ERROR - Total assembled size does not match expected payload size\n";
const std::string SOLE_NO_MARK = "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n";
const std::string SOLE_TOO_LARGE = "reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n";
const std::string SOLE_SIZE = "reassemble ERROR -  message size received is not the same as ELI Header payload size\n";

// A message of `size` bytes in all whose payload counts up, so that misplaced data shows.
Bytes messageOf(size_t size) {
  // The header counts the payload alone, so a message of 28 bytes announces 8. A size below
  // ELI_HEADER_SIZE would wrap around in the subtraction.
  Bytes message = zeq_test::eliMessageAnnouncing(static_cast<uint32_t>(size - ELI_HEADER_SIZE), size - ELI_HEADER_SIZE);
  // i * 13 alone repeats every 256 bytes; the second term adds one for each 65503 bytes, the data
  // of a full fragment. Bytes at the same place in neighbouring fragments then differ by 84 modulo
  // 256, so swapped fragments can't compare equal.
  for (size_t i = ELI_HEADER_SIZE; i < size; ++i) message[i] = static_cast<uint8_t>(i * 13 + i / 65503);
  return message;
}

// The counter starts at 0 on each call, so the fragments of a message don't depend on what was cut
// before it.
std::vector<Bytes> cut(const Bytes& message, uint8_t platform, uint8_t channel) {
  uint16_t counter = 0;
  return fragmentsOf(message, platform, channel, counter);
}

// Works on its own copy, so the caller's datagram stays whole for later steps. The size must be at
// least `by`, or the subtraction wraps.
Bytes shortened(Bytes datagram, size_t by) {
  datagram.resize(datagram.size() - by);
  return datagram;
}

Bytes withByte(Bytes datagram, size_t at, uint8_t value) {
  datagram[at] = value;
  return datagram;
}

// Hands each datagram to reassembly in a buffer of its exact size and collects what is delivered
// and what is logged.
struct Outcome {
  std::vector<Bytes> delivered;
  std::vector<std::string> logged;
};

// Returns nothing where reassembly delivers nothing, and otherwise a copy of the message. The heap
// buffer ends exactly at the datagram's last byte, so a memory checker can catch a read past it.
std::optional<Bytes> feed(const Bytes& datagram) {
  // At least one byte is asked for, since malloc(0) may return null.
  auto* buffer = static_cast<ECOA__uint8*>(malloc(std::max<size_t>(datagram.size(), 1)));
  std::copy(datagram.begin(), datagram.end(), buffer);
  // Both outputs start with values that no result may leave behind: a pointer that isn't null and
  // a size that isn't 0. A call that forgot to write them would not pass for an undelivered
  // datagram.
  ECOA__uint8* message = reinterpret_cast<ECOA__uint8*>(1);
  ECOA__uint32 size = 1234;
  reassemble(buffer, static_cast<ECOA__uint32>(datagram.size()), &message, &size);
  // Freed before the message is looked at, so a message that still pointed into the datagram's
  // buffer would show as a use after free under a memory checker.
  free(buffer);
  if (message == nullptr) {
    EXPECT_EQ(size, 0u);
    return std::nullopt;
  }
  Bytes whole(message, message + size);
  // A delivered message belongs to the caller and comes from malloc.
  free(message);
  return whole;
}

// The capture has to exist before the first datagram is fed, as the log lines are read from
// standard output. Delivered messages stand in the order of completion, log lines in the order
// written.
Outcome run(const std::vector<Bytes>& datagrams) {
  StdoutCapture out;
  Outcome outcome;
  for (const Bytes& datagram : datagrams) {
    if (auto whole = feed(datagram)) outcome.delivered.push_back(*whole);
  }
  outcome.logged = zeq_test::containerTexts(out.text(), "GENERIC");
  return outcome;
}

// Unfinished messages outlive the call that opened them, and nothing in the fixture clears them. A
// case therefore has to end with its slot empty or use a slot that no later case touches.
class Reassembly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
};

}  // namespace

TEST_F(Reassembly, MessagesAreDeliveredAsExactCopiesAtEveryFragmentBoundary) {
  // 20 is a header without payload. 65503 fills one fragment and 65504 needs a second for its last
  // byte; 131006 fills two and 131007 needs a third. 327515 is five full fragments, the largest
  // message.
  for (size_t size : {20u, 28u, 65503u, 65504u, 131006u, 131007u, 327515u}) {
    SCOPED_TRACE(size);
    const Bytes message = messageOf(size);
    const Outcome outcome = run(cut(message, 3, 7));
    ASSERT_EQ(outcome.delivered.size(), 1u);
    EXPECT_EQ(outcome.delivered[0], message);
    EXPECT_TRUE(outcome.logged.empty());
  }
}

TEST_F(Reassembly, SoleFragmentFailingATest) {
  // Only the mark is wrong: the payload is a real PlatformStatus and its size is right, so no
  // other test can refuse the message.
  const Bytes unmarked = zeq_test::messageWith({.ecoaMark = 0xEC0B, .ID = PLATFORM_STATUS, .payloadSize = 8},
                                               zeq_test::recordBytes(PlatformStatus{PD_STATUS_UP, DEPLOYMENT_ID}));
  struct Case {
    const char* what;
    Bytes datagram;
    std::string logged;
  };
  // The first two sizes sit on either side of the limit. 65503 is refused as too large although
  // only 100 bytes follow. 65502 passes that test, but with its header it would need 65522 bytes
  // where the full datagram has 65503, so the comparison of sizes refuses it. The last two miss an
  // announced 8 by one byte each way.
  const std::vector<Case> cases = {
      {"no ECOA mark", cut(unmarked, 0, 0)[0], SOLE_NO_MARK},
      {"payload size 65503", cut(zeq_test::eliMessageAnnouncing(65503, 100), 0, 0)[0], SOLE_TOO_LARGE},
      {"payload size 65502 in a full datagram", cut(zeq_test::eliMessageAnnouncing(65502, 65483), 0, 0)[0], SOLE_SIZE},
      {"one byte more than announced", cut(zeq_test::eliMessageAnnouncing(8, 9), 0, 0)[0], SOLE_SIZE},
      {"one byte less than announced", cut(zeq_test::eliMessageAnnouncing(8, 7), 0, 0)[0], SOLE_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run({c.datagram});
    EXPECT_TRUE(outcome.delivered.empty());
    EXPECT_EQ(outcome.logged, std::vector<std::string>{c.logged});
  }
}

TEST_F(Reassembly, EveryRowOfTheSlotTable) {
  // 65503 + 65503 + 1 bytes.
  const Bytes three = messageOf(131007);  // BEGIN, MIDDLE, END of 1
  const Bytes two = messageOf(65504);     // BEGIN, END of 1
  const Bytes sole = zeq_test::platformStatus(1);
  struct Case {
    const char* what;
    std::vector<Bytes> datagrams;  // built for channel `c`, so that no case sees another's slot
    std::vector<std::string> logged;
    std::vector<Bytes> delivered;
  };
  // Builds the whole table for one channel. Slots are told apart by platform and channel, so a row
  // that leaves its message open can't disturb the next.
  auto cases = [&](uint8_t c) {
    const auto t = cut(three, 0, c);
    const auto w = cut(two, 0, c);
    const auto s = cut(sole, 0, c);
    // Where a row feeds a further END or MIDDLE after a refusal, it is there to show the slot's
    // state: END_FIRST or MIDDLE_FIRST means that it was emptied. In the row of the END passing
    // the end, the BEGIN holds 65503 of 65504 bytes and an END of 2 would make 65505, so the
    // message is thrown away and the right END of 1 comes too late. A BEGIN on an open slot
    // discards before its own tests run, hence SECOND ahead of NO_MARK.
    return std::vector<Case>{
        {"valid BEGIN opens, full MIDDLE appends, END completing delivers", {t[0], t[1], t[2]}, {}, {three}},
        {"END first is refused, then BEGIN opens the slot", {w[1], w[0], w[1]}, {END_FIRST}, {two}},
        {"MIDDLE on an empty slot", {t[1]}, {MIDDLE_FIRST}, {}},
        {"BEGIN without the mark leaves the slot empty",
         {withByte(t[0], FRAGMENT_HEADER_SIZE, 0xEE), t[1]},
         {NO_MARK, MIDDLE_FIRST},
         {}},
        {"BEGIN not full leaves the slot empty", {shortened(t[0], 1), t[2]}, {BEGIN_SHORT, END_FIRST}, {}},
        {"short MIDDLE is dropped and the slot stays open",
         {t[0], shortened(t[1], 1), t[1], t[2]},
         {MIDDLE_SHORT},
         {three}},
        {"END not completing the size discards the message", {t[0], t[2], t[2]}, {MISMATCH, END_FIRST}, {}},
        {"END passing the end is a mismatch, nothing copied",
         {w[0], fragmentDatagram({0, FRAGMENT_END, c, 0}, {1, 2}), w[1]},
         {MISMATCH, END_FIRST},
         {}},
        {"BEGIN on an open slot discards the open message", {t[0], w[0], w[1]}, {SECOND}, {two}},
        {"a new BEGIN that fails its own tests still discards",
         {t[0], withByte(w[0], FRAGMENT_HEADER_SIZE + 1, 0), w[1]},
         {SECOND, NO_MARK, END_FIRST},
         {}},
        {"BEGIN-END on an open slot discards and is delivered", {t[0], s[0], t[1]}, {SECOND, MIDDLE_FIRST}, {sole}},
        {"END on an empty slot", {t[2]}, {END_FIRST}, {}},
    };
  };
  // This table serves only to count the rows.
  const size_t rows = cases(0).size();
  for (size_t i = 0; i < rows; ++i) {
    // Row i runs on channel i, so the table is built afresh for that channel and one row taken
    // from it.
    const Case c = cases(static_cast<uint8_t>(i))[i];
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.datagrams);
    EXPECT_EQ(outcome.logged, c.logged);
    EXPECT_EQ(outcome.delivered, c.delivered);
  }
}

TEST_F(Reassembly, InterleavedSendersAndChannelsNeverMeet) {
  // They cut into 3, 4, 2 and 1 fragments; b is three full ones and 3 bytes more.
  const Bytes a = messageOf(131007), b = messageOf(196512), c = messageOf(65600), sole = zeq_test::platformStatus(0);
  const auto onZero = cut(a, 0, 0);       // platform 0, channel 0
  const auto onOne = cut(b, 0, 1);        // platform 0, channel 1
  const auto otherSender = cut(c, 2, 0);  // platform 2, channel 0
  const auto between = cut(sole, 0, 2);
  // Three messages are open at once when the sole fragment arrives. Then the last fragments come
  // in the order c, a, b, which is the order of delivery expected below, although a was begun
  // first.
  const Outcome outcome = run({onZero[0], onOne[0], otherSender[0], onZero[1], between[0], onOne[1], otherSender[1],
                               onOne[2], onZero[2], onOne[3]});
  EXPECT_TRUE(outcome.logged.empty());
  EXPECT_EQ(outcome.delivered, (std::vector<Bytes>{sole, c, a, b}));
}

// The slot of a fragment is its sender's platform, the low four bits of the first byte: platforms
// 3 and 11 differ in the fourth bit only, and bits 6 and 7 are no part of it.
TEST_F(Reassembly, TheSenderIsTheLowFourBitsOfTheFirstByte) {
  // Two different sizes, so that an END put into the other sender's slot would fail the size test:
  // 97 bytes end the first and 197 the second.
  const Bytes a = messageOf(65600), b = messageOf(65700);
  const auto fromThree = cut(a, 3, 0);
  const auto fromEleven = cut(b, 11, 0);
  // Only the END from platform 3 has its reserved bits set, so it must find the slot that its
  // BEGIN opened without them. Were platforms 3 and 11 one slot, the second BEGIN would log
  // SECOND.
  const Outcome outcome = run({fromThree[0], fromEleven[0], zeq_test::withReservedBits(fromThree[1]), fromEleven[1]});
  // front() is reached only when the expectation fails, and then the list isn't empty.
  EXPECT_TRUE(outcome.logged.empty()) << outcome.logged.front();
  EXPECT_EQ(outcome.delivered, (std::vector<Bytes>{a, b}));
}

TEST_F(Reassembly, DatagramsThatLieAboutTheirSizes) {
  struct Case {
    const char* what;
    std::vector<Bytes> datagrams;
    std::vector<std::string> logged;
    std::vector<size_t> deliveredSizes;
  };
  // Carries 65483 payload bytes whatever it announces, which with the 20 of the ELI header makes a
  // full BEGIN of 65503. The cases can then lie about the total alone.
  const auto fullBegin = [](uint32_t payloadSize) {
    return fragmentDatagram({0, FRAGMENT_BEGIN, 9, 0}, zeq_test::eliMessageAnnouncing(payloadSize, 65483));
  };
  // A fragment header without data; its first 1 and 3 bytes serve as datagrams too short to hold
  // even that.
  const Bytes soleHeader = fragmentDatagram({0, FRAGMENT_BEGIN_END, 9, 0}, {});
  const Bytes fullEnd = fragmentDatagram({0, FRAGMENT_END, 9, 0}, Bytes(65503, 1));
  const Bytes fullMiddle = fragmentDatagram({0, FRAGMENT_MIDDLE, 9, 0}, Bytes(65503, 2));
  const Bytes oneEnd = fragmentDatagram({0, FRAGMENT_END, 9, 0}, {3});
  // A message's total is the announced size plus 20, so 327496 gives 327516, one over the limit.
  // 0xFFFFFFFF and 0xFFFFFFEC would wrap to 19 and 0 in 32 bits and slip under it; the logged
  // totals show that the sum is made wider. A MIDDLE that doesn't fit leaves the slot open, so the
  // END of 1 still completes 65504 bytes, while an END that doesn't fit throws the message away. A
  // message whose bytes are all there still waits for its END, even an empty one.
  const std::vector<Case> cases = {
      {"no fragment header",
       {{}, zeq_test::firstBytes(soleHeader, 1), zeq_test::firstBytes(soleHeader, 3)},
       {"ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header\n",
        "ELI reassembly: dropped a datagram of 1 bytes, shorter than a fragment header\n",
        "ELI reassembly: dropped a datagram of 3 bytes, shorter than a fragment header\n"},
       {}},
      {"first fragments shorter than an ELI header",
       {fragmentDatagram({0, FRAGMENT_BEGIN_END, 9, 0}, {}),
        fragmentDatagram({0, FRAGMENT_BEGIN_END, 9, 0}, Bytes(19, 0xEC)),
        fragmentDatagram({0, FRAGMENT_BEGIN, 9, 0}, zeq_test::firstBytes(zeq_test::platformStatus(1), 2))},
       {"ELI reassembly: dropped a BEGIN-END of 0 data bytes, too short for an ELI header\n",
        "ELI reassembly: dropped a BEGIN-END of 19 data bytes, too short for an ELI header\n",
        "ELI reassembly: dropped a BEGIN of 2 data bytes, too short for an ELI header\n"},
       {}},
      {"a short BEGIN on an open slot still discards the open message",
       {fullBegin(65484), fragmentDatagram({0, FRAGMENT_BEGIN, 9, 0}, Bytes(10, 0)), oneEnd},
       {SECOND, "ELI reassembly: dropped a BEGIN of 10 data bytes, too short for an ELI header\n", END_FIRST},
       {}},
      {"announcing one byte more than the largest message",
       {fullBegin(327496), fullEnd},
       {"ELI reassembly: dropped a BEGIN announcing 327516 bytes, more than the largest message of 327515 bytes\n",
        END_FIRST},
       {}},
      {"announcing sizes that wrap in 32 bits",
       {fullBegin(0xFFFFFFFF), fullBegin(0xFFFFFFEC)},
       {"ELI reassembly: dropped a BEGIN announcing 4294967315 bytes, more than the largest message of 327515 bytes\n",
        "ELI reassembly: dropped a BEGIN announcing 4294967296 bytes, more than the largest message of 327515 bytes\n"},
       {}},
      {"announcing fewer bytes than the BEGIN carries",
       {fullBegin(65482), oneEnd},
       {"ELI reassembly: dropped a BEGIN announcing 65502 bytes, fewer than the 65503 bytes it carries\n", END_FIRST},
       {}},
      {"announcing exactly what the BEGIN carries, closed by an empty END",
       {fullBegin(65483), fragmentDatagram({0, FRAGMENT_END, 9, 0}, {})},
       {},
       {65503}},
      {"a MIDDLE with no room left is dropped alone",
       {fullBegin(65484), fullMiddle, oneEnd},
       {"ELI reassembly: dropped a MIDDLE that would pass the end of its 65504-byte message at byte 65503\n"},
       {65504}},
      {"an END far past the end", {fullBegin(65484), fullEnd}, {MISMATCH}, {}},
      {"a MIDDLE that exactly fills its message, closed by an empty END",
       {fullBegin(130986), fullMiddle, fragmentDatagram({0, FRAGMENT_END, 9, 0}, {})},
       {},
       {131006}},
      {"an END after a MIDDLE that filled the message", {fullBegin(130986), fullMiddle, oneEnd}, {MISMATCH}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.datagrams);
    EXPECT_EQ(outcome.logged, c.logged);
    std::vector<size_t> sizes;
    // Sizes are enough here, since most of these payloads are filler; the copies are compared byte
    // by byte in other tests.
    for (const Bytes& whole : outcome.delivered) sizes.push_back(whole.size());
    EXPECT_EQ(sizes, c.deliveredSizes);
  }
}

// The room for unfinished messages, through the step with given times: four of the largest
// message in all, three of them for platforms other than the PF manager's (0); a BEGIN that does
// not fit gives up unfinished messages a second old or more, the oldest first (the PF manager's
// only where the whole budget is short), and a BEGIN on a slot still unfinished keeps its age.
// Every message is the largest unless a step says otherwise.
TEST_F(Reassembly, RoomForUnfinishedMessagesIsSharedFairlyAndRenewingBuysNoTime) {
  constexpr int64_t MS = 1000000;
  // BEGIN feeds the first fragment alone and leaves the message open, REST feeds the others, and
  // WHOLE feeds them all. A REST must name the size its BEGIN had, because the message is built
  // again from it.
  struct Step {
    int64_t at;  // milliseconds
    enum { BEGIN, REST, WHOLE } what;
    uint8_t platform;
    uint8_t channel;
    uint32_t size = ELI_MAX_MESSAGE_SIZE;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> logged;
    size_t delivered;
  };
  // 982545 is three times the largest message, 327515. This limit is tested for platforms other
  // than 0, and its line names the platform.
  const auto share = [](unsigned platform, unsigned size, unsigned held) {
    return "ELI reassembly: dropped a BEGIN of platform " + std::to_string(platform) + " announcing " +
           std::to_string(size) + " bytes: unfinished messages of platforms other than the PF manager's hold " +
           std::to_string(held) + " of the 982545 bytes allowed them\n";
  };
  const std::string budget =
      "ELI reassembly: dropped a BEGIN announcing 327515 bytes: unfinished messages hold 1310060 of the 1310060 bytes "
      "allowed\n";
  // The size is fixed in the text, so it fits only a largest message being given up.
  const auto gaveUp = [](unsigned platform, unsigned channel) {
    return "ELI reassembly: gave up the unfinished 327515-byte message of platform " + std::to_string(platform) +
           " channel " + std::to_string(channel) + " to make room\n";
  };
  // In the renewal case the fourth BEGIN at 0 finds no room. At 4500 three BEGINs renew their
  // slots, each logging SECOND but keeping the age from 0, so the one for channel 3 takes the
  // place of channel 0. At 9000 channel 0 is no longer open and needs room itself, which channel 1
  // gives up, being still counted from 0. Platform 0 gets its three messages through, since the
  // others never hold more than three of the four places.
  const std::vector<Case> cases = {
      {"other platforms hold three of the largest, the PF manager's still fit",
       {{0, Step::BEGIN, 11, 0}, {0, Step::BEGIN, 11, 1}, {0, Step::BEGIN, 5, 0}, {100, Step::BEGIN, 11, 3},
        {100, Step::BEGIN, 5, 1, 65504}, {200, Step::WHOLE, 0, 1}, {200, Step::BEGIN, 0, 2}, {300, Step::REST, 0, 2}},
       {share(11, 327515, 982545), share(5, 65504, 982545)},
       2},
      {"an unfinished message is given up once it is a second old, not before",
       {{0, Step::BEGIN, 11, 0}, {0, Step::BEGIN, 11, 1}, {0, Step::BEGIN, 11, 2}, {999, Step::BEGIN, 11, 3},
        {1000, Step::WHOLE, 11, 3}},
       {share(11, 327515, 982545), gaveUp(11, 0)},
       1},
      {"a BEGIN on an unfinished slot keeps the slot's age",
       {{0, Step::BEGIN, 11, 0}, {500, Step::BEGIN, 11, 1}, {500, Step::BEGIN, 11, 2}, {900, Step::BEGIN, 11, 0},
        {1000, Step::WHOLE, 11, 3}},
       {SECOND, gaveUp(11, 0)},
       1},
      {"four BEGINs of one platform renewed every 4.5 s, the PF manager's messages of three fragments between",
       {{0, Step::BEGIN, 11, 0}, {0, Step::BEGIN, 11, 1}, {0, Step::BEGIN, 11, 2}, {0, Step::BEGIN, 11, 3},
        {500, Step::WHOLE, 0, 1, 131007}, {4500, Step::BEGIN, 11, 0}, {4500, Step::BEGIN, 11, 1},
        {4500, Step::BEGIN, 11, 2}, {4500, Step::BEGIN, 11, 3}, {5000, Step::WHOLE, 0, 1, 131007},
        {9000, Step::BEGIN, 11, 0}, {9500, Step::WHOLE, 0, 1, 131007}},
       {share(11, 327515, 982545), SECOND, SECOND, SECOND, gaveUp(11, 0), gaveUp(11, 1)},
       3},
      {"the PF manager's old message is not given up for the other platforms' share",
       {{0, Step::BEGIN, 0, 0, 65504}, {1500, Step::BEGIN, 11, 0}, {1500, Step::BEGIN, 11, 1},
        {1500, Step::BEGIN, 11, 2}, {2000, Step::BEGIN, 11, 3, 131007}, {2000, Step::REST, 0, 0, 65504}},
       {share(11, 131007, 982545)},
       1},
      {"but where the whole budget is short, the oldest goes first, the PF manager's among them",
       {{0, Step::BEGIN, 0, 0}, {0, Step::BEGIN, 0, 1}, {500, Step::BEGIN, 11, 0}, {500, Step::BEGIN, 11, 1},
        {700, Step::BEGIN, 11, 2}, {1500, Step::WHOLE, 11, 2}},
       {budget, gaveUp(0, 0)},
       1},
      {"the PF manager's BEGIN gives up any message old enough",
       {{0, Step::BEGIN, 11, 0}, {0, Step::BEGIN, 11, 1}, {0, Step::BEGIN, 11, 2}, {0, Step::BEGIN, 0, 0},
        {999, Step::BEGIN, 0, 1}, {1000, Step::WHOLE, 0, 1}},
       {budget, gaveUp(11, 0)},
       1},
  };
  // The cases share one slot table, so each starts from what the clean-up at the end of the loop
  // left.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case later than the last by far, so that no age carries over.
    const int64_t base = static_cast<int64_t>(i) * 100000 * MS;
    // Through the step itself, whose reports no rate limit holds back, formatted as they are logged.
    size_t delivered = 0;
    std::vector<std::string> logged;
    // Turns a step's milliseconds into nanoseconds on this case's own stretch of time, which
    // starts 100 s after the last one's.
    auto feedAt = [&](const Bytes& datagram, int64_t at) {
      const Reassembly_Verdict verdict =
          reassembleVerdict(datagram.data(), static_cast<ECOA__uint32>(datagram.size()), base + at * MS);
      for (size_t r = 0; r < verdict.reportCount; ++r) {
        char text[DIAGNOSTIC_MAX_BUFFER];
        Diagnostic_Format(verdict.reports[r], text, sizeof text);
        logged.push_back(text);
      }
      delivered += verdict.message != nullptr;
      // The verdict hands its message to the caller; free takes the null of an undelivered one as
      // well.
      free(verdict.message);
    };
    std::vector<std::pair<uint8_t, uint8_t>> used;
    for (const Step& step : c.steps) {
      const auto fragments = cut(messageOf(step.size), step.platform, step.channel);
      // With n fragments, BEGIN feeds number 0, REST feeds 1 to n - 1 and WHOLE feeds 0 to n - 1.
      const size_t first = step.what == Step::REST ? 1 : 0;
      const size_t last = step.what == Step::BEGIN ? 1 : fragments.size();
      for (size_t f = first; f < last; ++f) feedAt(fragments[f], step.at);
      used.emplace_back(step.platform, step.channel);
    }
    // Compared before the clean-up below, whose datagrams run through the same lambda and add to
    // both results.
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(delivered, c.delivered);
    // Every slot the case used left empty for the next.
    for (const auto& [platform, channel] : used) feedAt(cut(zeq_test::platformStatus(1), platform, channel)[0], 0);
  }
}

// The same through reassemble(), on the monotonic clock: four of the largest messages left
// unfinished fill the budget, and a fifth, a second later, is delivered in place of the oldest of
// another platform than the PF manager's.
TEST_F(Reassembly, AFifthLargestMessageIsDeliveredOnceTheUnfinishedAreASecondOld) {
  const Bytes largest = messageOf(ELI_MAX_MESSAGE_SIZE);
  // Three from platform 11 fill the share of the other platforms, and the one from platform 0
  // fills the rest of the budget. Platform 11 channel 0 comes first and is therefore the oldest.
  std::vector<Bytes> unfinished = {cut(largest, 11, 0)[0], cut(largest, 11, 1)[0], cut(largest, 11, 2)[0],
                                   cut(largest, 0, 0)[0]};
  const Outcome left = run(unfinished);
  EXPECT_TRUE(left.logged.empty());
  // 100 ms more than the second after which an unfinished message may be given up.
  std::this_thread::sleep_for(1100ms);
  // Giving up one message of platform 11 makes room in its share and in the whole budget at once,
  // so a single line is logged.
  const Outcome fifth = run(cut(largest, 11, 3));
  EXPECT_EQ(fifth.logged, std::vector<std::string>{
                              "ELI reassembly: gave up the unfinished 327515-byte message of platform 11 channel 0 to "
                              "make room\n"});
  ASSERT_EQ(fifth.delivered.size(), 1u);
  EXPECT_EQ(fifth.delivered[0], largest);
}

// Each line of the reassembly is counted under its kind's rate limit: eleven of each within the
// window, and the summaries name every kind with what it held back (the kinds that two lines share
// twice as much).
TEST_F(Reassembly, EachLineIsCountedUnderItsOwnKind) {
  // Nanoseconds in a second, the unit of the times handed to reassembleAt.
  constexpr int64_t S = 1000000000;
  const Bytes largest = messageOf(ELI_MAX_MESSAGE_SIZE);
  // Full at 65503 data bytes, so that only the announced total can be refused: 327496 is too much
  // and 65482 too little.
  const auto fullBegin = [](uint8_t channel, uint32_t payloadSize) {
    return fragmentDatagram({2, FRAGMENT_BEGIN, channel, 0}, zeq_test::eliMessageAnnouncing(payloadSize, 65483));
  };
  const auto sole = [](uint8_t channel) { return cut(zeq_test::platformStatus(1), 2, channel)[0]; };
  // These two are cut once because their rows open a slot in `setUp` and close it in `tearDown`
  // with the other fragments.
  const auto three = cut(messageOf(131007), 2, 10);
  const auto two = cut(messageOf(65504), 2, 11);
  // What makes one line of a kind, again and again: `setUp` before, `tearDown` after, so that the
  // slot is empty again.
  struct Case {
    std::vector<Bytes> setUp;
    std::vector<Bytes> repeated;
    std::vector<Bytes> tearDown;
  };
  // Each row has a channel of its own, apart from the first, which is too short to reach a slot.
  // For the second message, a BEGIN opens the slot and a BEGIN-END both discards it and is
  // delivered, so each round starts empty. The mismatch row adds an END of 2 to 65503 bytes where
  // 65504 are due, which empties the slot too. The last row must stay last and has no `tearDown`:
  // its four open messages keep the budget full for the loop that gives up the oldest.
  const std::vector<Case> cases = {
      {{}, {Bytes{0x32, 9, 0}}, {}},                                                         // short datagram
      {{}, {fragmentDatagram({2, FRAGMENT_BEGIN_END, 1, 0}, {})}, {}},                       // short header
      {{}, {cut(messageOf(131007), 2, 2)[0], sole(2)}, {}},                                  // second message
      {{}, {withByte(cut(messageOf(131007), 2, 3)[0], FRAGMENT_HEADER_SIZE, 0xEE)}, {}},     // no mark (BEGIN)
      {{}, {withByte(sole(4), FRAGMENT_HEADER_SIZE, 0xEE)}, {}},                             // no mark (BEGIN-END)
      {{}, {shortened(cut(messageOf(131007), 2, 5)[0], 1)}, {}},                             // BEGIN not full
      {{}, {fullBegin(6, 327496)}, {}},                                                      // BEGIN too large
      {{}, {fullBegin(7, 65482)}, {}},                                                       // BEGIN too small
      {{}, {cut(messageOf(131007), 2, 8)[1]}, {}},                                           // MIDDLE first
      {{three[0]}, {shortened(three[1], 1)}, {three[1], three[2]}},                          // MIDDLE not full
      {{two[0]}, {fragmentDatagram({2, FRAGMENT_MIDDLE, 11, 0}, Bytes(PAYLOAD_SIZE, 1))}, {two[1]}},  // past end
      {{}, {cut(messageOf(131007), 2, 12)[2]}, {}},                                          // END first
      {{}, {cut(messageOf(65504), 2, 13)[0], fragmentDatagram({2, FRAGMENT_END, 13, 0}, {1, 2})}, {}},  // mismatch
      {{}, {cut(zeq_test::eliMessageAnnouncing(65503, 100), 2, 14)[0]}, {}},                 // BEGIN-END too large
      {{}, {cut(zeq_test::eliMessageAnnouncing(8, 9), 2, 15)[0]}, {}},                       // BEGIN-END size
      // Platform 2 holds its share and the PF manager the rest: over the share, over the budget.
      {{cut(largest, 2, 20)[0], cut(largest, 2, 21)[0], cut(largest, 2, 22)[0], cut(largest, 0, 20)[0]},
       {cut(largest, 2, 23)[0], cut(largest, 0, 21)[0]},
       {}},
  };
  StdoutCapture out;
  const auto feedAt = [](const Bytes& datagram, int64_t now) {
    // Starts as null, so the free below is harmless where nothing is delivered.
    ECOA__uint8* message = nullptr;
    ECOA__uint32 size = 0;
    reassembleAt(datagram.data(), static_cast<ECOA__uint32>(datagram.size()), &message, &size, now);
    free(message);
  };
  for (const Case& c : cases) {
    for (const Bytes& datagram : c.setUp) feedAt(datagram, 0);
    // Ten lines of a kind pass in a window, so the eleventh is the first to be held back.
    for (int i = 0; i < 11; ++i) {
      for (const Bytes& datagram : c.repeated) feedAt(datagram, 0);
    }
    for (const Bytes& datagram : c.tearDown) feedAt(datagram, 0);
  }
  // The budget full, each BEGIN two seconds after the last gives up the oldest: a line each.
  for (uint8_t k = 0; k < 11; ++k) feedAt(cut(largest, 0, static_cast<uint8_t>(30 + k))[0], (k + 1) * 2 * S);
  // The sweep is told a time 6 s ahead, beyond the 5 s window, so the summaries come out without
  // waiting.
  Log_Throttle_Sweep(Get_Monotonic_Nanoseconds() + 6 * S);
  std::vector<std::string> summaries;
  for (const std::string& text : zeq_test::containerTexts(out.text(), "GENERIC")) {
    // Keeps the texts that start with the prefix; the lines that passed the limit are in the same
    // output.
    if (text.rfind("rate limit: ", 0) == 0) summaries.push_back(text);
  }
  const auto summary = [](const char* kind, int suppressed) {
    return "rate limit: suppressed " + std::to_string(suppressed) + " lines of kind " + kind + " (more than 10 in 5 s)\n";
  };
  // Two rows log a missing mark, and the last row logs two lines a round over the share and the
  // budget. That makes 22 lines of each kind, of which 10 pass and 12 are held back; the other
  // kinds have 11 and hold back 1.
  std::vector<std::string> expected = {
      summary("reassembly-short-datagram", 1),      summary("reassembly-short-header", 1),
      summary("reassembly-second-message", 1),      summary("reassembly-no-mark", 12),
      summary("reassembly-begin-not-full", 1),      summary("reassembly-begin-too-large", 1),
      summary("reassembly-begin-too-small", 1),     summary("reassembly-middle-before-begin", 1),
      summary("reassembly-middle-not-full", 1),     summary("reassembly-middle-past-end", 1),
      summary("reassembly-end-before-begin", 1),    summary("reassembly-size-mismatch", 1),
      summary("reassembly-begin-end-too-large", 1), summary("reassembly-begin-end-size", 1),
      summary("reassembly-over-budget", 12),        summary("reassembly-given-up", 1),
  };
  // Both lists are sorted because the order of the summaries is no part of the test.
  std::sort(summaries.begin(), summaries.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(summaries, expected);
}

// The step itself hands back what a datagram makes it report, in order and with its values, and
// logs nothing: reassemble logs it, pf_manager shows it.
TEST_F(Reassembly, TheVerdictListsWhatADatagramReportsInOrderAndLogsNothing) {
  // The same platform and channel as the BEGIN-END below, so that all the cases act on one slot.
  const std::vector<Bytes> two = cut(messageOf(65504), 2, 9);
  const Bytes sole = cut(zeq_test::platformStatus(1), 2, 9)[0];
  struct Case {
    const char* what;
    Bytes datagram;
    std::vector<Diagnostic> reports;
    // The first value of each report: 3 is the size of the short datagram, and 0 is expected where
    // the report's text has no number to show.
    std::vector<unsigned long long> firstValues;
    bool delivers;
  };
  // The order matters, as each case starts from the slot the last one left. The BEGIN opens it and
  // the unmarked BEGIN-END discards that message before its own test fails, which gives two
  // reports. The END then finds the slot empty. Byte 5 is the second byte of the mark, after the 4
  // bytes of the fragment header.
  const std::vector<Case> cases = {
      {"a BEGIN opens its slot", two[0], {}, {}, false},
      {"a BEGIN-END without the mark ends it first",
       withByte(sole, 5, 0x0B),
       {Diagnostic::REASSEMBLY_SECOND_MESSAGE, Diagnostic::REASSEMBLY_SOLE_NO_MARK},
       {0, 0},
       false},
      {"a datagram shorter than a fragment header", Bytes{0x32, 9, 0}, {Diagnostic::REASSEMBLY_SHORT_DATAGRAM}, {3}, false},
      {"an END on the emptied slot", two[1], {Diagnostic::REASSEMBLY_END_FIRST}, {0}, false},
      {"a whole message", sole, {}, {}, true},
  };
  StdoutCapture out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reassembly_Verdict verdict =
        reassembleVerdict(c.datagram.data(), static_cast<ECOA__uint32>(c.datagram.size()), 0);
    std::vector<Diagnostic> reports;
    std::vector<unsigned long long> firstValues;
    // Only the first reportCount entries are read.
    for (size_t i = 0; i < verdict.reportCount; ++i) {
      reports.push_back(verdict.reports[i].id);
      firstValues.push_back(verdict.reports[i].values[0].number);
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(firstValues, c.firstValues);
    EXPECT_FALSE(verdict.noMemory);
    EXPECT_EQ(verdict.message != nullptr, c.delivers);
    if (c.delivers) {
      EXPECT_EQ(Bytes(verdict.message, verdict.message + verdict.messageSize), zeq_test::platformStatus(1));
    }
    // Every verdict is freed, delivered or not, since the message is the caller's.
    free(verdict.message);
  }
  // Checked after all the cases, so a line printed by any of them fails the test.
  EXPECT_EQ(out.text(), "");
}
