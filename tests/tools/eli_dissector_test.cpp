// The Wireshark dissector (tools/wireshark/eli.lua) run by tshark on captures written here: what it
// decodes from each datagram, how it reassembles, and which datagrams it flags as the receiver
// would reject them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_pf_manager.hpp"
#include "fragment.hpp"
#include "pcap_file.hpp"
#include "tshark.hpp"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using zeq_test::Dissection;
using zeq_test::PcapWriter;

namespace {

using zeq_test::Bytes;

// These are the ports the dissector listens on by default: 60000 and 60001 for ELI, 60421 for
// monitoring lines. EPHEMERAL stands for a sender's own port, which no dissector is registered on,
// so the destination port alone decides how such a datagram is read.
constexpr uint16_t PD_PORT = 60000, PF_MANAGER_PORT = 60001, MONITORING_PORT = 60421, EPHEMERAL = 45678;
// The most message bytes one datagram can carry: an IPv4 UDP payload ends at 65535 - 20 - 8 =
// 65507 bytes, and the fragment header takes 4 of them. The first 20 message bytes are the ELI
// header, so a payload of FULL - 20 bytes fills exactly one fragment.
constexpr size_t FULL = 65503;

// Collects hex digits in pairs and turns each pair into a byte. Spaces are skipped wherever they
// stand, even inside a pair, and a single digit left over at the end is dropped without notice, so
// the text needs an even number of digits.
Bytes fromHex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      // std::stoul throws when a pair does not start with a hex digit, so such a typing error in a
      // test's bytes ends that test instead of giving a wrong datagram.
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

// Writes lowercase digits without separators, the form in which the tests expect tshark to print a
// bytes field. Pass 20 as the start to leave out the ELI header and compare the payload alone; a
// start at or past the end gives an empty string.
std::string toHex(const Bytes& bytes, size_t from = 0) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = from; i < bytes.size(); ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// ELI messages as the PF manager writes them (logical platform 0).
Bytes message(uint8_t domain, uint32_t id, const Bytes& payload) { return zeq_test::eliMessage(domain, 0, id, payload); }

// A PLATFORM_STATUS reporting up, deployment 0.
Bytes statusUp() { return message(2, 1, zeq_test::recordBytes(PlatformStatus{PD_STATUS_UP, 0})); }

// Rebuilds a message with another mark and leaves the rest of its header and its payload alone, so
// that the mark is the one thing a receiver can object to. The decoded header is dereferenced
// unchecked: the argument must be a message with a complete header.
Bytes withMark(const Bytes& message, uint16_t mark) {
  eli_wire::MessageHeader header = *eli_wire::decodeMessageHeader(message);
  header.ecoaMark = mark;
  return zeq_test::messageWith(header, Bytes(message.begin() + ELI_HEADER_SIZE, message.end()));
}

// A datagram from platform 0, as the PF manager sends them.
Bytes datagram(uint8_t part, uint8_t channel, uint16_t counter, const Bytes& data) {
  // The fragment header is given as platform, part, channel and counter, in that order. Nothing
  // here checks that the data fits the part, which lets the tests build a short BEGIN or an END
  // that belongs to nothing.
  return zeq_test::fragmentDatagram({PF_MANAGER_PD_ID, part, channel, counter}, data);
}

// The datagrams the platform's own fragmentation makes of a message.
std::vector<Bytes> fragmented(const Bytes& message, uint8_t plid, uint8_t channel, uint16_t& counter) {
  // The array must have room for all the fragments before fragment() fills it, hence
  // fragmentsFor() on the same size. The counter moves on with each fragment made, so successive
  // calls that share one variable number their datagrams like a single sender: from 65534, three
  // fragments get 65534, 65535 and 0.
  std::vector<fragmentObj_t> objects(fragmentsFor(static_cast<ECOA__uint32>(message.size())));
  const ECOA__uint32 count =
      fragment(plid, channel, counter, message.data(), static_cast<ECOA__uint32>(message.size()), objects.data());
  std::vector<Bytes> datagrams;
  for (ECOA__uint32 i = 0; i < count; ++i) {
    // The bytes are copied, fragment header included, because the buffer behind them is released
    // on the next line.
    datagrams.emplace_back(objects[i].fragment, objects[i].fragment + objects[i].sizeOfFragment);
    // fragment() leaves its heap buffers to the caller, so each one is freed here as soon as it
    // has been copied; a caller of fragmented() owns plain vectors and has nothing to release.
    free(objects[i].fragment);
  }
  return datagrams;
}

// The range must lie inside the bytes: the iterators are moved without a check, and a length past
// the end would read beyond the vector.
Bytes slice(const Bytes& bytes, size_t from, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

// Fills a payload whose bytes depend on their position, so that fragments joined in the wrong
// order or at the wrong offset do not compare equal by chance.
Bytes pattern(size_t size) {
  Bytes bytes(size);
  // i * 7 alone would repeat after 256 bytes; adding i / 251 shifts each later stretch. Byte 0 is
  // 0, byte 256 is 1792 + 1, which is 1 modulo 256, and byte 65503 is 458521 + 260, which is 29.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

using Expected = std::map<std::string, std::string>;

// `first`, then every field that a table of cases expects.
template <class Cases>
std::vector<std::string> fieldsOf(const Cases& cases, std::vector<std::string> first) {
  // A field that several cases expect is requested once, at the place where it is first met. The
  // caller's own fields come first, and the search through the list keeps that order, which a set
  // would lose.
  for (const auto& c : cases)
    for (const auto& [field, value] : c.fields)
      if (std::find(first.begin(), first.end(), field) == first.end()) first.push_back(field);
  return first;
}

// Compares just the fields that a case names, so a field wanted by another case may hold anything
// here. An expected empty string means that the frame must not have the field at all.
void expectFields(const Dissection& decoded, int frame, const Expected& expected, const std::string& what) {
  for (const auto& [field, value] : expected) EXPECT_EQ(decoded.at(frame, field), value) << what << ": " << field;
}

// Each test writes its datagrams to one capture file, has tshark dissect it and reads the fields
// back by frame number. The PcapWriter sits in a block of its own so that it is destroyed before
// tshark opens the file; keep that order when adding a test.
class EliDissector : public zeq_test::DissectorTest {
 protected:
  // One path per test folder: a test that writes a second capture replaces the first, so
  // everything wanted from the first must have been decoded by then.
  std::string capturePath() const { return folder() + "/capture.pcap"; }

  // Ask for two passes when a field points forward, such as eli.reassembled_in, eli.discarded_by
  // or eli.response_in: in one pass tshark prints a frame before it has seen the later one.
  // Options are further tshark arguments, mostly preferences given as -o name:value.
  Dissection decode(const std::vector<std::string>& fields, bool twoPass = false,
                    const std::vector<std::string>& options = {}) {
    return dissectChecked(capturePath(), fields, twoPass, options);
  }

  // tshark's summary lines come from a dissection without a protocol tree, which the dissector
  // takes a shorter way through: they must say what the Info column of the full one says.
  void expectSummaryAsInfo(const Dissection& decoded) {
    // This starts a second tshark run on the same file with no preferences, so it can be compared
    // only with a dissection that used the defaults, and before the capture is overwritten.
    const zeq_test::Summary summary = zeq_test::summarise(capturePath());
    ASSERT_EQ(summary.exitStatus, 0) << summary.errors;
    EXPECT_EQ(summary.errors.find("Lua"), std::string::npos) << summary.errors;
    // Stops here when the counts differ, because the loop below uses one index for both lists. A
    // failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(summary.info.size(), decoded.rows.size());
    for (size_t i = 0; i < summary.info.size(); ++i) {
      // tshark numbers frames from 1 while the vectors start at 0; the same shift appears in the
      // other loops over frames.
      const int frame = static_cast<int>(i) + 1;
      EXPECT_EQ(summary.info[i], decoded.at(frame, "_ws.col.Info")) << "frame " << frame;
      // Two columns that both show a Lua error would be equal and pass the comparison above, so
      // the error text is ruled out separately.
      EXPECT_THAT(summary.info[i], Not(HasSubstr("Lua Error"))) << "frame " << frame;
    }
  }
};

// Sends one self-contained datagram per case and checks the decoded fields and the words in the
// Info column. Most are BEGIN-END datagrams on channel 1, so a case that left a message open would
// influence the ones after it.
TEST_F(EliDissector, PlatformMessagesDecodeFieldByField) {
  struct Case {
    const char* what;
    // The source and destination ports. One case sends from the monitoring port to the PF
    // manager's port and must still come out as ELI: the destination decides when both ports are
    // known.
    uint16_t from, to;
    Bytes datagram;
    // An empty value asserts absence. The service operation, for example, must have eli.uid and no
    // eli.msg_id, and a known domain must not raise eli.unknown_domain.
    Expected fields;
    // Parts of the Info column that must appear in it, in any order; the rest of the column is
    // left open.
    std::vector<std::string> info;
  };
  // The first case spells out the layout. 31 is part 3 and platform 1, 01 the channel, 00 00 the
  // counter. The 20 header bytes follow: mark EC 0A, version 2, domain 2, logical platform 1, ID
  // 1, payload size 8, sequence number 0. The payload is status 0 and deployment 00 01 7C 22,
  // which is 65536 + 31778 = 97314.
  const std::vector<Case> cases = {
      {"the PD's first status, byte for byte as it sends it", EPHEMERAL, PF_MANAGER_PORT,
       fromHex("31 01 00 00 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 00 00 01 7C 22"),
       {{"eli.plid", "1"}, {"eli.part", "3"}, {"eli.chanid", "1"}, {"eli.counter", "0"}, {"eli.mark", "0xec0a"},
        {"eli.version", "2"}, {"eli.domain", "2"}, {"eli.logical_platform", "1"}, {"eli.msg_id", "1"},
        {"eli.payload_size", "8"}, {"eli.sequence_number", "0"}, {"eli.platform.status", "0"},
        {"eli.platform.deployment_id", "97314"}, {"eli.fragment_header", "1"}, {"eli.header", "1"},
        {"eli.platform_status", "1"}, {"eli.unknown_domain", ""}},
       {"BEGIN-END", "PLATFORM_STATUS", "PD_STATUS_DOWN"}},
      {"status up, counter 258 (bytes 01 02)", EPHEMERAL, PF_MANAGER_PORT,
       fromHex("31 01 01 02 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 01 00 01 7C 22"),
       {{"eli.counter", "258"}, {"eli.platform.status", "1"}},
       {"PD_STATUS_UP"}},
      {"versioned data pull for all items", EPHEMERAL, PF_MANAGER_PORT,
       fromHex("31 01 00 03 EC 0A 02 02 00 00 00 01 00 00 00 04 00 00 00 04 00 00 00 00 FF FF FF FF"),
       {{"eli.msg_id", "4"}, {"eli.payload_size", "4"}, {"eli.platform.euid", "0xffffffff"},
        {"eli.versioned_data_pull", "1"}, {"eli.platform_status", ""}},
       {"VERSIONED_DATA_PULL", "EUID_ALL"}},
      {"unknown operation from the PF manager", EPHEMERAL, PD_PORT,
       datagram(FRAGMENT_BEGIN_END, 1, 7, message(2, 3, zeq_test::recordBytes(UnknownOperation{0x2A}))),
       {{"eli.plid", "0"}, {"eli.logical_platform", "0"}, {"eli.msg_id", "3"}, {"eli.platform.euid", "0x0000002a"},
        {"eli.unknown_operation", "1"}},
       {"UNKNOWN_OPERATION", "0x0000002a"}},
      {"status request with no payload", EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 8, message(2, 2, {})),
       {{"eli.msg_id", "2"}, {"eli.payload_size", "0"}, {"eli.unhandled", ""}},
       {"PLATFORM_STATUS_REQUEST"}},
      {"a status value that is neither up nor down", EPHEMERAL, PD_PORT,
       datagram(FRAGMENT_BEGIN_END, 1, 9, message(2, 1, zeq_test::recordBytes(PlatformStatus{5, 0}))),
       {{"eli.platform.status", "5"}},
       {"status 5 (not up)"}},
      {"an unhandled platform message", EPHEMERAL, PD_PORT,
       datagram(FRAGMENT_BEGIN_END, 1, 10, message(2, 9, fromHex("01 02"))),
       {{"eli.msg_id", "9"}, {"eli.unhandled", "1"}, {"eli.payload", "0102"}},
       {"platform message 9"}},
      {"a service operation carries its UID", EPHEMERAL, PD_PORT,
       datagram(FRAGMENT_BEGIN_END, 1, 11, message(1, 0x341062d2, fromHex("AA BB"))),
       {{"eli.domain", "1"}, {"eli.uid", "0x341062d2"}, {"eli.payload", "aabb"}, {"eli.msg_id", ""}},
       {"service operation 0x341062d2"}},
      {"a domain the receiver does not know", EPHEMERAL, PD_PORT,
       datagram(FRAGMENT_BEGIN_END, 1, 12, message(3, 5, fromHex("01"))),
       {{"eli.domain", "3"}, {"eli.id", "5"}, {"eli.msg_id", ""}, {"eli.unknown_domain", "1"}, {"eli.unhandled", ""}},
       {"domain 3 ID 5"}},
      {"a status from an ephemeral port 60421 is still ELI", MONITORING_PORT, PF_MANAGER_PORT,
       fromHex("31 01 00 04 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 01 00 01 7C 22"),
       {{"eli.platform.status", "1"}}, {"PLATFORM_STATUS"}},
  };
  {
    PcapWriter pcap(capturePath());
    for (const auto& c : cases) pcap.udp(c.from, c.to, c.datagram);
  }
  // The Info column is added by hand since no case lists it among its fields; without it the word
  // checks below would have nothing to look at.
  const Dissection decoded = decode(fieldsOf(cases, {"_ws.col.Info"}));
  // One row per case is the basis for reading case i from frame i + 1; a lost or extra frame would
  // pair the cases with the wrong rows.
  ASSERT_EQ(decoded.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    expectFields(decoded, frame, cases[i].fields, cases[i].what);
    for (const auto& word : cases[i].info) {
      EXPECT_THAT(decoded.at(frame, "_ws.col.Info"), HasSubstr(word)) << cases[i].what;
    }
  }
  expectSummaryAsInfo(decoded);
}

// A message of two full fragments and one more byte travels as BEGIN, MIDDLE, END; another
// sender's fragments and a whole message on a third channel come in between.
TEST_F(EliDissector, ReassemblesThreeFragmentsPerPlatformAndChannel) {
  // The 20 bytes taken off make room for the ELI header, so the whole message, not its payload, is
  // 2 * 65503 + 1 = 131007 bytes and the END carries a single byte.
  const Bytes payload = pattern(2 * FULL + 1 - 20);
  const Bytes big = message(2, 9, payload);
  // A message of 65603 bytes, hence a full BEGIN and an END of 100 bytes. It shares the platform
  // with the large one and differs in the channel, so mixing up the channels would join the wrong
  // pieces.
  const Bytes other = message(2, 7, pattern(FULL + 100 - 20));
  // Starting two below the top makes the large message itself cross the wrap, with counters 65534,
  // 65535 and 0. The other message then gets 1 and 2, and the status 3.
  uint16_t counter = 65534;
  const auto bigFragments = fragmented(big, 0, 3, counter);
  const auto otherFragments = fragmented(other, 0, 4, counter);
  const auto status = fragmented(message(2, 1, Bytes(8, 0)), 0, 5, counter);
  // The fragments are picked by index below, so their number has to be certain first.
  ASSERT_EQ(bigFragments.size(), 3u);
  ASSERT_EQ(otherFragments.size(), 2u);
  {
    PcapWriter pcap(capturePath());
    // Frames 1, 3 and 6 are the large message, 2 and 5 the other one, and 4 the whole status. Both
    // large messages are open at once from frame 2 to frame 5, which a reassembly with a single
    // slot could not handle.
    for (const Bytes* d : {&bigFragments[0], &otherFragments[0], &bigFragments[1], &status[0], &otherFragments[1],
                           &bigFragments[2]}) {
      pcap.udp(EPHEMERAL, PD_PORT, *d);
    }
  }
  const std::vector<std::string> fields = {"eli.counter",        "eli.fragment",           "eli.fragment.count",
                                           "eli.reassembled.length", "eli.reassembled_in", "eli.msg_id",
                                           "eli.payload_size",   "eli.payload",            "_ws.col.Info"};
  // The second pass must not feed the fragments into the reassembly again: both ways of running
  // have to give the same frames, lengths and payload, apart from the forward links checked at the
  // end.
  for (const bool twoPass : {false, true}) {
    SCOPED_TRACE(twoPass ? "two passes" : "one pass");
    const Dissection decoded = decode(fields, twoPass);
    ASSERT_EQ(decoded.rows.size(), 6u);
    // The list names the frames of this message alone; an entry 2, 4 or 5 would mean that another
    // channel's data had been taken in.
    EXPECT_EQ(decoded.at(6, "eli.fragment"), "1,3,6");
    EXPECT_EQ(decoded.at(1, "eli.counter"), "65534");
    EXPECT_EQ(decoded.at(6, "eli.counter"), "0") << "the counter wrapped after 65535";
    EXPECT_EQ(decoded.at(6, "eli.fragment.count"), "3");
    // The length counts the header, 131007 bytes, while eli.payload_size below is the 130987 that
    // the header announces.
    EXPECT_EQ(decoded.at(6, "eli.reassembled.length"), std::to_string(big.size()));
    EXPECT_EQ(decoded.at(6, "eli.msg_id"), "9");
    EXPECT_EQ(decoded.at(6, "eli.payload_size"), std::to_string(payload.size()));
    // Compared as a plain truth value so that a failure prints the short note and not two strings
    // of 261974 hex digits.
    EXPECT_TRUE(decoded.at(6, "eli.payload") == toHex(payload)) << "the reassembled payload differs";
    EXPECT_THAT(decoded.at(6, "_ws.col.Info"), HasSubstr("reassembled from 3 fragments"));

    EXPECT_EQ(decoded.at(5, "eli.fragment"), "2,5");
    EXPECT_EQ(decoded.at(5, "eli.msg_id"), "7");
    // The expected bytes come from the whole message, so its 20 header bytes are skipped to leave
    // the payload.
    EXPECT_TRUE(decoded.at(5, "eli.payload") == toHex(other, 20));
    EXPECT_EQ(decoded.at(4, "eli.msg_id"), "1");
    EXPECT_EQ(decoded.at(3, "eli.msg_id"), "") << "a MIDDLE carries no header";
    EXPECT_EQ(decoded.at(1, "eli.payload_size"), std::to_string(payload.size())) << "BEGIN shows the header";
    // Only a second pass knows, at a fragment, which later frame completes its message.
    EXPECT_EQ(decoded.at(1, "eli.reassembled_in"), twoPass ? "6" : "");
    EXPECT_EQ(decoded.at(3, "eli.reassembled_in"), twoPass ? "6" : "");
    // The summary lines come from a run without a second pass, so they are compared with the
    // dissection made the same way.
    if (!twoPass) expectSummaryAsInfo(decoded);
  }
}

// A datagram that its receiver refused comes back quoted in an ICMP error; that quote is no
// fragment of anything.
TEST_F(EliDissector, IcmpQuotesTakeNoPartInReassembly) {
  // At 65553 bytes this is the smallest shape that needs reassembly: a full BEGIN and an END of 50
  // bytes, between which the ICMP errors are placed.
  const Bytes big = message(2, 9, pattern(FULL + 50 - 20));
  uint16_t counter = 0;
  const auto fragments = fragmented(big, 0, 1, counter);
  ASSERT_EQ(fragments.size(), 2u);
  {
    PcapWriter pcap(capturePath());
    pcap.udp(EPHEMERAL, PD_PORT, fragments[0]);
    // The quote repeats the BEGIN that is still open on channel 1. If it were treated as a real
    // datagram, it would count as a second message and close the first, and the END in frame 4
    // would complete the wrong one.
    pcap.portUnreachable(EPHEMERAL, PD_PORT, fragments[0]);
    // This quote holds a whole status of PD 1, which needs no other datagram, so it can be decoded
    // without touching any reassembly.
    pcap.portUnreachable(EPHEMERAL, PF_MANAGER_PORT,
                         zeq_test::fragmentDatagram({1, FRAGMENT_BEGIN_END, 1, 0}, zeq_test::platformStatus(1, 1)));
    pcap.udp(EPHEMERAL, PD_PORT, fragments[1]);
  }
  const Dissection decoded = decode({"eli.fragment", "eli.reassembled.length", "eli.platform.status", "_ws.col.Info",
                                     "eli.begin_not_full", "eli.second_message"});
  ASSERT_EQ(decoded.rows.size(), 4u);
  // Frame 2 must be missing from this list although it carries the same bytes as frame 1.
  EXPECT_EQ(decoded.at(4, "eli.fragment"), "1,4");
  EXPECT_EQ(decoded.at(4, "eli.reassembled.length"), std::to_string(big.size()));
  // Neither check on a BEGIN may fire on a quote: not the one on its length and not the one on a
  // message already open in its slot.
  for (int frame : {2, 3}) {
    EXPECT_EQ(decoded.at(frame, "eli.begin_not_full"), "") << frame;
    EXPECT_EQ(decoded.at(frame, "eli.second_message"), "") << frame;
  }
  EXPECT_EQ(decoded.at(3, "eli.platform.status"), "1") << "a quoted whole message is still decoded";
}

// Each datagram breaks one rule, most by the least amount that breaks it. Five fragments hold 5 *
// 65503 = 327515 bytes; a payload of 5 * FULL - 19 plus the 20 header bytes is 327516, one too
// many. A BEGIN-END announcing 65503 payload bytes would need 65523, more than one datagram holds.
TEST_F(EliDissector, FlagsWhatTheReceiverRejects) {
  // A valid message of 65513 bytes: its BEGIN leaves exactly 10 bytes to come. On channel 20 the
  // short MIDDLE adds nothing, so the END of 11 bytes would reach 65514 and is refused for its
  // size.
  const Bytes begin = message(2, 9, pattern(FULL + 10 - 20));
  struct Case {
    const char* what;
    Bytes datagram;
    const char* expert;  // the one expert field expected, or "" for none
  };
  // Each case on a channel of its own, so that only the sequences meant to meet share a slot.
  const std::vector<Case> cases = {
      {"BEGIN-END without the mark", datagram(FRAGMENT_BEGIN_END, 10, 0, withMark(message(2, 1, Bytes(8, 0)), 0x1234)),
       "eli.no_mark"},
      {"BEGIN without the mark", datagram(FRAGMENT_BEGIN, 11, 0, withMark(message(2, 9, pattern(FULL - 20)), 0x0000)),
       "eli.no_mark"},
      {"BEGIN-END announcing one byte more than it carries",
       datagram(FRAGMENT_BEGIN_END, 12, 0, zeq_test::eliMessageAnnouncing(9, 8, 1)), "eli.size_mismatch"},
      {"BEGIN-END announcing 65503 payload bytes",
       datagram(FRAGMENT_BEGIN_END, 13, 0, zeq_test::eliMessageAnnouncing(65503, 8, 1)),
       "eli.too_large"},
      {"BEGIN announcing more than five fragments' worth",
       datagram(FRAGMENT_BEGIN, 19, 0, slice(zeq_test::eliMessageAnnouncing(5 * FULL - 19, FULL - 20), 0, FULL)),
       "eli.beyond_limit"},
      {"BEGIN announcing less than it carries",
       datagram(FRAGMENT_BEGIN, 22, 0, slice(zeq_test::eliMessageAnnouncing(100, FULL - 20), 0, FULL)), "eli.overflow"},
      {"BEGIN of less than 65503 bytes", datagram(FRAGMENT_BEGIN, 14, 0, slice(begin, 0, 1000)), "eli.begin_not_full"},
      {"MIDDLE before BEGIN", datagram(FRAGMENT_MIDDLE, 15, 0, pattern(FULL)), "eli.no_begin"},
      {"END before BEGIN", datagram(FRAGMENT_END, 16, 0, pattern(10)), "eli.no_begin"},
      {"datagram shorter than the fragment header", zeq_test::firstBytes(datagram(FRAGMENT_BEGIN_END, 1, 0, {}), 3),
       "eli.too_short"},
      {"BEGIN-END shorter than the ELI header",
       datagram(FRAGMENT_BEGIN_END, 17, 0, zeq_test::firstBytes(message(2, 2, {}), 4)), "eli.too_short"},
      {"spare bits are noted, the message is still taken",
       zeq_test::withReservedBits(datagram(FRAGMENT_BEGIN_END, 18, 0, statusUp())), "eli.spare_set"},
      // A valid BEGIN, a short MIDDLE that is dropped, then an END too long by one byte.
      {"valid BEGIN", datagram(FRAGMENT_BEGIN, 20, 1, slice(begin, 0, FULL)), ""},
      {"MIDDLE of less than 65503 bytes", datagram(FRAGMENT_MIDDLE, 20, 2, pattern(100)), "eli.middle_not_full"},
      {"END passing the announced size", datagram(FRAGMENT_END, 20, 3, pattern(11)), "eli.size_mismatch"},
      // A valid BEGIN, then a new message from the same platform and channel.
      {"valid BEGIN left open", datagram(FRAGMENT_BEGIN, 21, 1, slice(begin, 0, FULL)), ""},
      {"BEGIN-END while a message is open", datagram(FRAGMENT_BEGIN_END, 21, 2, message(2, 1, Bytes(8, 0))),
       "eli.second_message"},
      {"the completing END of a message that is no longer open", datagram(FRAGMENT_END, 21, 3, slice(begin, FULL, 10)),
       "eli.no_begin"},
  };
  // All of these are read for each frame, not just the expected one, so a case also fails when it
  // raises a second flag. No case expects eli.short_payload or eli.unknown_domain, which must
  // therefore stay empty throughout.
  const std::vector<std::string> experts = {"eli.no_mark",    "eli.size_mismatch",   "eli.too_large",
                                            "eli.begin_not_full", "eli.middle_not_full", "eli.no_begin",
                                            "eli.too_short",  "eli.second_message", "eli.overflow",  "eli.beyond_limit",
                                            "eli.spare_set",  "eli.short_payload", "eli.unknown_domain"};
  {
    PcapWriter pcap(capturePath());
    for (const auto& c : cases) pcap.udp(EPHEMERAL, PD_PORT, c.datagram);
  }
  std::vector<std::string> fields = experts;
  fields.push_back("eli.platform.status");
  fields.push_back("eli.discarded_by");
  fields.push_back("_ws.col.Info");
  // Two passes are needed for eli.discarded_by, which names a frame that comes after the one it is
  // shown on.
  const Dissection decoded = decode(fields, true);
  ASSERT_EQ(decoded.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    for (const auto& expert : experts) {
      // The left side is a std::string, so this compares the text and not the pointers. For a case
      // with an empty expert no name matches, and all the fields must be empty.
      EXPECT_EQ(decoded.at(frame, expert), expert == cases[i].expert ? "1" : "") << cases[i].what << ": " << expert;
    }
    // Spare bits are the one flag that goes with a message still being taken. A datagram that
    // opens a second message does count as rejected here, because the older message is lost, even
    // though the new one is delivered.
    const bool rejected = *cases[i].expert != '\0' && std::string(cases[i].expert) != "eli.spare_set";
    EXPECT_EQ(decoded.at(frame, "_ws.col.Info").find("[rejected:") != std::string::npos, rejected) << cases[i].what;
  }
  // The receiver reads nothing past a missing mark, and neither does the Info column.
  EXPECT_THAT(decoded.at(1, "_ws.col.Info"), Not(HasSubstr("PLATFORM_STATUS")));
  EXPECT_THAT(decoded.at(1, "_ws.col.Info"), Not(HasSubstr("PD_STATUS")));
  // Without a valid mark the bytes after it are not read as a status, so the field is absent and
  // not merely wrong.
  EXPECT_EQ(decoded.at(1, "eli.platform.status"), "");
  EXPECT_EQ(decoded.at(12, "eli.platform.status"), "1") << "spare bits are ignored on receipt";
  EXPECT_EQ(decoded.at(17, "eli.platform.status"), "0") << "the new message is taken";
  // The valid BEGIN in frame 16 is thrown away by the BEGIN-END on the same channel in frame 17,
  // which is also why the END in frame 18 finds nothing open.
  EXPECT_EQ(decoded.at(16, "eli.discarded_by"), "17");
  // The rows compared here come from two passes and the summary from one, so the Info column must
  // not depend on the number of passes.
  expectSummaryAsInfo(decoded);
}

// The receiver's room: four of the largest messages fill it, and a BEGIN that finds none is
// dropped unless messages that have waited 5 s can be given up for it. Where a capture cannot
// show what the receiver saw, a note says so: a fragment whose message may have begun before the
// capture, datagrams that a sender's counter says the capture lacks, a PD that starts within the
// capture while messages are open at its receiver, and the room that messages from before the
// capture may hold.
TEST_F(EliDissector, ModelsTheReceiversRoomAndNotesWhatTheCaptureCannotShow) {
  // The size given is that of the whole message, so 20 is subtracted to get the payload size that
  // the header announces. The datagram itself carries one full fragment whatever the announcement
  // says: a real BEGIN whose remainder never arrives.
  const auto beginAnnouncing = [](uint8_t channel, uint16_t counter, size_t size) {
    return datagram(FRAGMENT_BEGIN, channel, counter, slice(zeq_test::eliMessageAnnouncing(
                                                                static_cast<uint32_t>(size - 20), FULL - 20),
                                                            0, FULL));
  };
  {
    PcapWriter pcap(capturePath());
    // An END as the first thing on channel 1: nothing in the capture tells whether its BEGIN came
    // earlier, so it gets both the rejection and the note about the start of the capture.
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_END, 1, 20, Bytes(5, 1)));
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 3, 21, statusUp()));
    // The same kind of stray END, but channel 3 has just carried a whole message in frame 2.
    // Whatever was open there is known to be gone, so the note is not due.
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_END, 3, 22, Bytes(5, 1)));
    // Opens a message of 131007 bytes that is never completed. It is the oldest one open and the
    // one to be given up in frame 11.
    pcap.udp(EPHEMERAL, PD_PORT, beginAnnouncing(1, 23, 2 * FULL + 1));
    // The counter goes from 23 to 26, so 24 and 25 are missing. The fragment is full and still
    // belongs to the open message.
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_MIDDLE, 1, 26, Bytes(FULL, 7)));
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT,
             zeq_test::fragmentDatagram({OWN_PD_ID, FRAGMENT_BEGIN_END, 1, 0}, zeq_test::platformStatus(0, 1)));
    // Frames 7 to 10 ask for 327515 bytes each on top of the 131007 already held. After three of
    // them 131007 + 982545 = 1113552 bytes are taken; the fourth would bring that to 1441067,
    // above the limit of 4 * 327515 = 1310060.
    for (uint8_t channel = 10; channel < 14; ++channel) {
      // 17 + channel gives the counters 27 to 30, which follow the 26 of frame 5 without a gap;
      // otherwise these frames would raise eli.lost too.
      pcap.udp(EPHEMERAL, PD_PORT, beginAnnouncing(channel, static_cast<uint16_t>(17 + channel), 5 * FULL));
    }
    // The jump to 6 s lets the messages opened above pass the 5 s after which they can be given
    // up. A few milliseconds earlier, in frame 10, none of them could be.
    pcap.nextAt(std::chrono::seconds(6));
    pcap.udp(EPHEMERAL, PD_PORT, beginAnnouncing(14, 31, 5 * FULL));
  }
  const std::vector<std::string> fields = {"eli.no_begin",   "eli.before_capture", "eli.lost",
                                           "eli.started",    "eli.over_budget",    "eli.given_up",
                                           "eli.discarded_by", "_ws.col.Info"};
  // Room, age and counters depend on the order of the frames, so a second pass must show the same
  // verdicts as the first and not apply the capture twice.
  for (const bool twoPass : {false, true}) {
    SCOPED_TRACE(twoPass ? "two passes" : "one pass");
    const Dissection decoded = decode(fields, twoPass);
    ASSERT_EQ(decoded.rows.size(), 11u);
    const auto experts = [&](int frame) { return decoded.at(frame, "_ws.expert.message"); };
    EXPECT_EQ(decoded.at(1, "eli.no_begin"), "1");
    EXPECT_EQ(decoded.at(1, "eli.before_capture"), "1");
    EXPECT_THAT(experts(1), HasSubstr("No first fragment of this sender and channel in the capture so far: if its "
                                      "message began before the capture started, the receiver took this fragment"));
    EXPECT_EQ(decoded.at(3, "eli.no_begin"), "1");
    EXPECT_EQ(decoded.at(3, "eli.before_capture"), "") << "the BEGIN-END of frame 2 ended whatever was there";
    // The gap is noted on the first frame after it, and just there: frame 7 continues from 26 and
    // must stay clear, as the loop below checks.
    EXPECT_EQ(decoded.at(5, "eli.lost"), "1");
    EXPECT_THAT(experts(5), HasSubstr("Fragment counter 26 follows 23 of platform 0: 2 datagrams of it are not in "
                                      "the capture, which the receiver may have taken"));
    // Counter 0 with status down marks the start of the PD. The single unfinished message in the
    // text is that of frame 4: the stray ENDs opened nothing, and channel 3 carried a whole
    // message.
    EXPECT_EQ(decoded.at(6, "eli.started"), "1");
    EXPECT_THAT(experts(6), HasSubstr("PD 1 starts here (its first status: down, counter 0); if it receives on "
                                      "127.0.0.1:60000, the 1 unfinished messages shown there before this frame "
                                      "are not open at it"));
    for (int frame : {2, 4, 7, 8, 9, 11}) {
      EXPECT_EQ(decoded.at(frame, "eli.lost"), "") << frame;
      EXPECT_EQ(decoded.at(frame, "eli.started"), "") << frame;
    }
    // The first three large BEGINs fit beside the older message, so none of them may be refused.
    for (int frame = 7; frame <= 9; ++frame) EXPECT_THAT(decoded.at(frame, "_ws.col.Info"), Not(HasSubstr("[rejected")));
    // At this point the open messages are milliseconds old, so none can be given up and the new
    // BEGIN is the one to go.
    EXPECT_EQ(decoded.at(10, "eli.over_budget"), "1");
    EXPECT_EQ(decoded.at(10, "eli.before_capture"), "1");
    EXPECT_THAT(decoded.at(10, "_ws.col.Info"),
                EndsWith("[rejected: ELI reassembly: dropped a BEGIN announcing 327515 bytes: unfinished messages hold "
                         "1113552 of the 1310060 bytes allowed]"));
    // Giving up the oldest message frees 131007 bytes and leaves 982545 in use; with the new
    // 327515 that is exactly 1310060. Reaching the limit is allowed, so no second message has to
    // go.
    EXPECT_EQ(decoded.at(11, "eli.given_up"), "1");
    EXPECT_EQ(decoded.at(11, "eli.over_budget"), "") << "the room of the message given up is enough";
    EXPECT_THAT(experts(11), HasSubstr("ELI reassembly: gave up the unfinished 131007-byte message of platform 0 "
                                       "channel 1 to make room"));
    EXPECT_THAT(experts(11), HasSubstr("Unfinished messages that the receiver opened before the capture started are "
                                       "not in it: they hold room too, and the oldest are given up first"));
    // Frame 5 is the MIDDLE of the message given up in frame 11, so the link points forward and
    // one pass cannot show it.
    EXPECT_EQ(decoded.at(5, "eli.discarded_by"), twoPass ? "11" : "");
    if (!twoPass) expectSummaryAsInfo(decoded);
  }
}

// Sends log lines as raw text, without any ELI framing, and checks how each is taken apart. The
// cases cover the three kinds, both ends of the number ranges, a control character, an empty text,
// a line with a known kind but a broken form, and one of no known kind.
TEST_F(EliDissector, MonitoringLinesShowTheirKindAndParts) {
  struct Case {
    std::string line;
    // Varies in one case, where a line leaves from the PD's ELI port and must still be read as
    // monitoring because of where it goes.
    uint16_t from;
    Expected fields;
  };
  const std::vector<Case> cases = {
      {"$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY", EPHEMERAL,
       {{"ecoa_mon.kind", "$3_"}, {"ecoa_mon.instance", "FlimFlamFlum/FlimFlamFlum_modA_Instance"},
        {"ecoa_mon.state", "READY"}}},
      {"$4_zeq~Level1/1712345678 5:alive - sent PD status\n", EPHEMERAL,
       {{"ecoa_mon.kind", "$4_"}, {"ecoa_mon.source", "zeq"}, {"ecoa_mon.level", "Level1"},
        {"ecoa_mon.seconds", "1712345678"}, {"ecoa_mon.nanoseconds", "5"},
        {"ecoa_mon.text", "alive - sent PD status\\n"}}},
      {"$4_GENERIC~Level1/7 999999999:reassemble ERROR - END received before BEGIN\n", EPHEMERAL,
       {{"ecoa_mon.source", "GENERIC"}, {"ecoa_mon.nanoseconds", "999999999"}}},
      {"$5_zeq~INFO/12 5:x\n", EPHEMERAL,
       {{"ecoa_mon.kind", "$5_"}, {"ecoa_mon.pd", "zeq"}, {"ecoa_mon.level", "INFO"}, {"ecoa_mon.seconds", "12"},
        {"ecoa_mon.text", "x\\n"}}},
      {"$5_zeq~INFO/-2147483648 0:after 2038\n", EPHEMERAL, {{"ecoa_mon.seconds", "-2147483648"}}},
      {"$5_zeq~INFO/12 5:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\n", PD_PORT,
       {{"ecoa_mon.kind", "$5_"}, {"ecoa_mon.text", "FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\\n"}}},
      {"$5_zeq~INFO/12 5:", EPHEMERAL, {{"ecoa_mon.text", ""}, {"ecoa_mon.bad_format", ""}}},
      {"$4_zeq no level", EPHEMERAL, {{"ecoa_mon.kind", "$4_"}, {"ecoa_mon.bad_format", "1"}}},
      {"hello", EPHEMERAL, {{"ecoa_mon.kind", ""}, {"ecoa_mon.unknown_kind", "1"}}},
  };
  {
    PcapWriter pcap(capturePath());
    // The text is sent without a terminating zero, and a final line feed goes out where the case
    // has one. tshark prints that line feed as a backslash and an n, hence the doubled backslash
    // in the expected texts.
    for (const auto& c : cases) pcap.udp(c.from, MONITORING_PORT, Bytes(c.line.begin(), c.line.end()));
  }
  const Dissection decoded = decode(fieldsOf(cases, {"_ws.col.Protocol", "_ws.col.Info", "ecoa_mon.time"}));
  ASSERT_EQ(decoded.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    // Even a line that cannot be parsed belongs to the protocol: on the registered port it is
    // flagged, not handed to another dissector.
    EXPECT_EQ(decoded.at(frame, "_ws.col.Protocol"), "ECOA-MON") << cases[i].line;
    expectFields(decoded, frame, cases[i].fields, cases[i].line);
  }
  // The 5 is a count of nanoseconds and not a decimal fraction, so it has to be padded to nine
  // digits: .000000005 and not .5.
  EXPECT_THAT(decoded.at(2, "ecoa_mon.time"), HasSubstr("2024 19:34:38.000000005"));
  // The seconds field keeps the text -2147483648 as it was written, while the time reads the same
  // 32 bits as unsigned 2147483648, which falls in January 2038.
  EXPECT_THAT(decoded.at(5, "ecoa_mon.time"), HasSubstr("2038")) << "seconds are unsigned on the wire of the log";
  // Whose container message it is stays in the Info column; control characters show as escapes.
  EXPECT_EQ(decoded.at(2, "_ws.col.Info"), "$4_ zeq~Level1: alive - sent PD status");
  EXPECT_EQ(decoded.at(3, "_ws.col.Info"), "$4_ GENERIC~Level1: reassemble ERROR - END received before BEGIN");
  EXPECT_EQ(decoded.at(1, "_ws.col.Info"), "$3_ FlimFlamFlum/FlimFlamFlum_modA_Instance READY");
  // The bell character, kept as it is in ecoa_mon.text, becomes the four characters \x07 here.
  EXPECT_THAT(decoded.at(6, "_ws.col.Info"), EndsWith("Trig2Reset__send() sent\\x07"));
  expectSummaryAsInfo(decoded);
}

// The protocol of each frame, as the last entry of frame.protocols ("eth:ethertype:ip:udp:eli").
std::vector<std::string> protocolsOf(const Dissection& decoded) {
  std::vector<std::string> protocols;
  for (size_t frame = 1; frame <= decoded.rows.size(); ++frame) {
    const std::string& stack = decoded.at(static_cast<int>(frame), "frame.protocols");
    // Takes what follows the last colon. With no colon at all rfind gives npos, and npos + 1 wraps
    // to 0, so the whole string is kept.
    protocols.push_back(stack.substr(stack.rfind(':') + 1));
  }
  return protocols;
}

// Mosh's SSyncP, built into Wireshark on UDP 60001, takes 48 zero bytes for one of its packets.
const Bytes SSYNCP_LIKE(48, 0);

// Sends the same contents to old and new ports and looks at who claims them under each setting.
// The first frame shows whether the port is really handed back: once ELI leaves 60001, Wireshark's
// own SSyncP must get it again.
TEST_F(EliDissector, PortPreferencesMoveTheDissectorsAndGiveBackWhatTheyTook) {
  const Bytes status = datagram(FRAGMENT_BEGIN_END, 1, 0, statusUp());
  const std::string line = "$4_zeq~Level1/1712345678 5:alive - sent PD status\n";
  const Bytes monitoring(line.begin(), line.end());
  {
    PcapWriter pcap(capturePath());
    // To the PF manager's port, but not an ELI message: with the defaults ELI claims it by port
    // alone, whatever it contains.
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, SSYNCP_LIKE);
    pcap.udp(EPHEMERAL, PD_PORT, status);
    pcap.udp(EPHEMERAL, 61000, status);
    pcap.udp(EPHEMERAL, MONITORING_PORT, monitoring);
    pcap.udp(EPHEMERAL, 61421, monitoring);
    pcap.udp(EPHEMERAL, 62000, status);
  }
  struct Run {
    const char* what;
    std::vector<std::string> options;
    // In the order of the frames above: ports 60001, 60000, 61000, 60421, 61421 and 62000. The
    // entry data means that no dissector took the frame.
    std::vector<std::string> protocols;  // one per frame
  };
  // A port preference replaces the default ports and does not add to them: with 61000 alone, 60000
  // falls back to data. The third run therefore names 60000-60001 again next to 61000, and leaves
  // the monitoring port untouched.
  const std::vector<Run> runs = {
      {"defaults", {}, {"eli", "eli", "data", "ecoa_mon", "data", "data"}},
      {"both preferences moved, and Decode As for one more port",
       {"-o", "eli.udp_ports:61000", "-o", "ecoa_mon.udp_ports:61421", "-d", "udp.port==62000,eli"},
       {"ssyncp", "data", "eli", "data", "ecoa_mon", "eli"}},
      {"a range and a list", {"-o", "eli.udp_ports:60000-60001,61000"},
       {"eli", "eli", "eli", "ecoa_mon", "data", "data"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const Dissection decoded = decode({"frame.protocols", "eli.platform.status"}, false, run.options);
    EXPECT_EQ(protocolsOf(decoded), run.protocols);
  }
}

// Nothing on these ports is registered: only the heuristics can find ELI and the monitoring lines.
TEST_F(EliDissector, HeuristicsAreOffUntilEnabledAndClaimTheConversationOfAFirstFragment) {
  // Three fragments are needed because a MIDDLE and an END carry no ELI header to recognise; they
  // can be claimed only through the conversation that their BEGIN has opened.
  const Bytes big = message(2, 9, pattern(2 * FULL + 1 - 20));
  uint16_t counter = 0;
  const auto fragments = fragmented(big, 0, 1, counter);
  ASSERT_EQ(fragments.size(), 3u);
  const auto line = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  // Five unregistered ports that form separate conversations: A and B for the fragments, C and D
  // for a whole status, C and E for foreign data, and E and D for the log lines.
  constexpr uint16_t A = 50000, B = 50001, C = 50002, D = 50003, E = 50004;
  {
    PcapWriter pcap(capturePath());
    pcap.udp(A, B, fragments[2]);  // an END before its conversation has shown ELI
    // The mark in this BEGIN is what makes the conversation between A and B count as ELI from here
    // on.
    pcap.udp(A, B, fragments[0]);
    pcap.udp(A, B, fragments[1]);
    pcap.udp(C, D, datagram(FRAGMENT_BEGIN_END, 1, 0, statusUp()));
    pcap.udp(A, B, fragments[2]);
    // Zero bytes from the port that just sent a status, but to another one: the claim belongs to
    // the pair of ports and not to the sender, so this stays data.
    pcap.udp(C, E, SSYNCP_LIKE);
    pcap.udp(E, D, line("$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY"));
    pcap.udp(E, D, line("$4_GENERIC~Level1/7 999999999:reassemble ERROR - END received before BEGIN\n"));
    // Two well-formed lines went the same way just before, yet this one is not claimed: the
    // heuristic for monitoring lines judges each datagram for itself.
    pcap.udp(E, D, line("$4_zeq no level"));
    pcap.udp(B, A, SSYNCP_LIKE);  // the claimed conversation, the other way
  }
  const std::vector<std::string> on = {"-o", "eli.heuristic:TRUE", "-o", "ecoa_mon.heuristic:TRUE"};
  // The two preferences stay on here, so this run shows that Wireshark's own switch for the ELI
  // heuristic wins over the preference and leaves the monitoring one alone.
  std::vector<std::string> offAgain = on;
  offAgain.insert(offAgain.end(), {"--disable-heuristic", "eli_udp"});
  struct Run {
    const char* what;
    std::vector<std::string> options;
    bool twoPass;
    std::vector<std::string> protocols;
  };
  // In the two-pass run the END in frame 1 must remain data, although by then the conversation is
  // known to be ELI: the claim must not reach back to frames before the BEGIN.
  const std::vector<Run> runs = {
      {"off by default", {}, false, std::vector<std::string>(10, "data")},
      {"on, one pass", on, false,
       {"data", "eli", "eli", "eli", "eli", "data", "ecoa_mon", "ecoa_mon", "data", "eli"}},
      {"on, two passes: the claim holds from its frame on", on, true,
       {"data", "eli", "eli", "eli", "eli", "data", "ecoa_mon", "ecoa_mon", "data", "eli"}},
      {"on, then ELI's switched off in Wireshark's list of heuristics", offAgain, false,
       {"data", "data", "data", "data", "data", "data", "ecoa_mon", "ecoa_mon", "data", "data"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const Dissection decoded =
        decode({"frame.protocols", "eli.fragment", "eli.platform.status", "_ws.col.Info"}, run.twoPass, run.options);
    EXPECT_EQ(protocolsOf(decoded), run.protocols);
    // Index 4 is frame 5, the END that completes the message. The checks below make sense just in
    // the runs where ELI took it.
    if (run.protocols[4] == "eli") {
      // Frame 1 holds the same END but came before the claim, so it must not appear among the
      // fragments.
      EXPECT_EQ(decoded.at(5, "eli.fragment"), "2,3,5");
      EXPECT_EQ(decoded.at(4, "eli.platform.status"), "1");
      EXPECT_EQ(decoded.at(8, "_ws.col.Info"), "$4_ GENERIC~Level1: reassemble ERROR - END received before BEGIN");
    }
  }
}

// A capture whose snapshot length cuts the larger frames: each counts with its length on the wire,
// is marked as cut the way Wireshark marks it, and is no protocol error.
TEST_F(EliDissector, FramesCutByTheSnapshotLengthKeepTheSequenceAndAreMarked) {
  constexpr uint32_t SNAP = 1000;
  // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP make 42, which leaves 958 bytes of each UDP
  // payload in the file.
  constexpr size_t KEPT = SNAP - 42;  // behind the Ethernet, IPv4 and UDP headers
  const Bytes big = message(2, 9, pattern(2 * FULL + 1 - 20));
  uint16_t counter = 0;
  const auto fragments = fragmented(big, 0, 1, counter);
  ASSERT_EQ(fragments.size(), 3u);
  // One datagram of 4 + 20 + 2000 = 2024 bytes, so it is cut although it holds a whole message;
  // its header survives and still names the operation.
  const Bytes unhandled = datagram(FRAGMENT_BEGIN_END, 2, 0, message(2, 9, pattern(2000)));
  const std::string longLine = "$5_zeq~INFO/12 5:" + std::string(1500, 'x') + "\n";
  {
    // Of the six frames, 1, 2, 5 and 6 exceed the limit. The END in frame 3 has 5 bytes of UDP
    // payload and the status in frame 4 has 32, so both are kept whole.
    PcapWriter pcap(capturePath(), SNAP);
    for (const auto& fragment : fragments) pcap.udp(EPHEMERAL, PD_PORT, fragment);
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 3, statusUp()));
    pcap.udp(EPHEMERAL, PD_PORT, unhandled);
    pcap.udp(EPHEMERAL, MONITORING_PORT, Bytes(longLine.begin(), longLine.end()));
  }
  const std::vector<std::string> fields = {
      "eli.truncated",  "ecoa_mon.truncated", "eli.data_len",     "eli.fragment",    "eli.reassembled_in",
      "eli.not_captured", "eli.reassembled.length", "eli.msg_id", "eli.platform.status", "eli.no_begin",
      "_ws.malformed",  "_ws.expert.severity", "_ws.col.Info"};
  const Dissection decoded = decode(fields, true);
  ASSERT_EQ(decoded.rows.size(), 6u);
  const std::string cutMark = "[Packet size limited during capture]";
  // EndsWith requires the mark to be the last thing in the column, after everything the dissector
  // writes there itself.
  for (int frame : {1, 2, 5, 6}) {
    EXPECT_THAT(decoded.at(frame, "_ws.col.Info"), EndsWith(cutMark)) << frame;
  }
  for (int frame = 1; frame <= 6; ++frame) {
    // A cut frame looks shorter than its headers say, which must not be mistaken for a size error
    // of the sender.
    EXPECT_THAT(decoded.at(frame, "_ws.col.Info"), Not(HasSubstr("[rejected"))) << frame;
    EXPECT_EQ(decoded.at(frame, "_ws.malformed"), "") << frame;
    // Only the note that a fragment belongs to a message of several (severity "chat").
    EXPECT_THAT(decoded.at(frame, "_ws.expert.severity"), Not(HasSubstr(std::to_string(0x00600000)))) << frame;
    // tshark prints the severity as a decimal number: the two values ruled out here are
    // Wireshark's warning and error levels, 6291456 and 8388608.
    EXPECT_THAT(decoded.at(frame, "_ws.expert.severity"), Not(HasSubstr(std::to_string(0x00800000)))) << frame;
  }
  // What the file lacks of this datagram: 65507 - 958 = 64549 bytes.
  EXPECT_EQ(decoded.at(1, "eli.truncated"), std::to_string(fragments[0].size() - KEPT));
  EXPECT_EQ(decoded.at(1, "eli.data_len"), std::to_string(FULL)) << "the length as sent";
  EXPECT_EQ(decoded.at(1, "eli.msg_id"), "9") << "the captured header still shows";
  EXPECT_EQ(decoded.at(1, "eli.reassembled_in"), "3");
  EXPECT_EQ(decoded.at(3, "eli.truncated"), "");
  EXPECT_EQ(decoded.at(3, "eli.no_begin"), "") << "the cut fragments before it still count";
  EXPECT_EQ(decoded.at(3, "eli.fragment"), "1,2,3");
  // The length is summed from the sizes as sent, so it is the full 131007 bytes even though most
  // of them are not in the file.
  EXPECT_EQ(decoded.at(3, "eli.reassembled.length"), std::to_string(big.size()));
  // The BEGIN and the MIDDLE each lack 64549 bytes, together 129098; the END adds nothing because
  // it was kept whole.
  EXPECT_EQ(decoded.at(3, "eli.not_captured"), std::to_string(2 * (FULL + 4 - KEPT)));
  EXPECT_THAT(decoded.at(3, "_ws.col.Info"), HasSubstr("reassembled from 3 fragments"));
  EXPECT_EQ(decoded.at(4, "eli.platform.status"), "1");
  EXPECT_THAT(decoded.at(5, "_ws.col.Info"), HasSubstr("platform message 9 from PD 0"));
  EXPECT_EQ(decoded.at(5, "eli.truncated"), std::to_string(unhandled.size() - KEPT));
  // The line is 17 + 1500 + 1 = 1518 bytes long, so 1518 - 958 = 560 are missing.
  EXPECT_EQ(decoded.at(6, "ecoa_mon.truncated"), std::to_string(longLine.size() - KEPT));
  expectSummaryAsInfo(decoded);

  // So short a snapshot that nothing but the fragment header is kept.
  {
    // Replaces the first capture, whose checks are finished by now. The 46 bytes kept end right
    // after the fragment header, so even the one data byte of the END is missing.
    PcapWriter pcap(capturePath(), 42 + 4);
    for (const auto& fragment : fragments) pcap.udp(EPHEMERAL, PD_PORT, fragment);
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 3, statusUp()));
    pcap.udp(EPHEMERAL, MONITORING_PORT, Bytes(longLine.begin(), longLine.end()));
  }
  const Dissection headless = decode({"eli.fragment", "eli.no_begin", "eli.no_mark", "eli.truncated",
                                      "ecoa_mon.bad_format", "ecoa_mon.unknown_kind", "_ws.col.Info"});
  ASSERT_EQ(headless.rows.size(), 5u);
  // The mark was not captured, which is different from a mark that is wrong: the dissector cannot
  // judge it and must not flag it.
  EXPECT_EQ(headless.at(1, "eli.no_mark"), "");
  EXPECT_EQ(headless.at(3, "eli.no_begin"), "");
  // Part, channel, counter and the length on the wire are enough to follow the sequence without a
  // single byte of the message.
  EXPECT_EQ(headless.at(3, "eli.fragment"), "1,2,3");
  // The status datagram has 32 bytes and 4 were kept, so 28 are cut.
  EXPECT_EQ(headless.at(4, "eli.truncated"), "28");
  EXPECT_EQ(headless.at(5, "ecoa_mon.bad_format"), "") << "the line was whole on the wire";
  EXPECT_EQ(headless.at(5, "ecoa_mon.unknown_kind"), "");
  expectSummaryAsInfo(headless);
}

// The PD's statuses as it sends them to the PF manager's port, one fragment each.
Bytes statusOf(uint8_t pd, uint16_t counter, uint32_t status = PD_STATUS_UP) {
  // Every status goes out on channel 1 as a whole message, so it leaves nothing open. Platform 0
  // may be passed as well to get a status of the PF manager.
  return zeq_test::fragmentDatagram({pd, FRAGMENT_BEGIN_END, 1, counter}, zeq_test::platformStatus(status, pd));
}

// Nothing in a status says which request it answers: the first status of another PD within the
// window after a request is taken for its answer, once, and the pair is marked as inferred.
TEST_F(EliDissector, PairsAStatusRequestWithTheFirstStatusOfThePdThatFollowsIt) {
  // A request is a bare header, ID 2 with no payload. Its data has no number or token that a
  // status could repeat, so time and order are all there is to pair them by.
  const Bytes request = message(2, 2, {});
  {
    PcapWriter pcap(capturePath());
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 1, request));  // 1, at 0 s
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 1));                       // 2, 1 ms later: its answer
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 2));                       // 3: answers nothing
    // nextAt() sets the time from the start of the capture, not from the last packet. Packets
    // written without it follow 1 ms apart, which gives the 0.001 and 0.002 s expected below.
    pcap.nextAt(std::chrono::seconds(1));
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 2, request));  // 4, at 1 s
    pcap.nextAt(std::chrono::milliseconds(2500));
    // Outside the default window of 1000 ms, but inside the 2000 ms that the third run sets.
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 3));                       // 5, 1.5 s after 4
    pcap.nextAt(std::chrono::seconds(3));
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 3, request));  // 6, at 3 s
    // A status from the platform that asked cannot be its answer, so the request has to stay open
    // for frame 8.
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 4, statusUp()));  // 7: the asker's own
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 4));                       // 8: answers 6
    pcap.nextAt(std::chrono::milliseconds(3500));
    // At 3.5 s and with nothing after it: the capture ends before the window does, so neither an
    // answer nor the lack of one can be reported.
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 5, request));  // 9: its window outlasts the capture
  }
  struct Run {
    const char* what;
    bool twoPass;
    std::vector<std::string> options;
    // Index 0 is frame 1. The first and the last list are filled by looking forward from a
    // request, the two in between by looking back from a status, so one pass can fill just the
    // middle ones.
    std::vector<std::string> responseIn, requestIn, responseTime, noResponse;  // per frame
  };
  // Frame 4 shows what the window does. With 1000 ms the status after 1.5 s is too late, and the
  // request is flagged as unanswered; with 2000 ms the same two frames become a pair and the flag
  // disappears.
  const std::vector<Run> runs = {
      {"one pass: a request cannot know what follows it", false, {},
       {"", "", "", "", "", "", "", "", ""},
       {"", "1", "", "", "", "", "", "6", ""},
       {"", "0.001000000", "", "", "", "", "", "0.002000000", ""},
       {"", "", "", "", "", "", "", "", ""}},
      {"two passes", true, {},
       {"2", "", "", "", "", "8", "", "", ""},
       {"", "1", "", "", "", "", "", "6", ""},
       {"", "0.001000000", "", "", "", "", "", "0.002000000", ""},
       {"", "", "", "1", "", "", "", "", ""}},
      {"two passes, a window of 2 s", true, {"-o", "eli.response_window:2000"},
       {"2", "", "", "5", "", "8", "", "", ""},
       {"", "1", "", "", "4", "", "", "6", ""},
       {"", "0.001000000", "", "", "1.500000000", "", "", "0.002000000", ""},
       {"", "", "", "", "", "", "", "", ""}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const Dissection decoded = decode({"eli.response_in", "eli.request_in", "eli.response_time", "eli.no_response"},
                                      run.twoPass, run.options);
    ASSERT_EQ(decoded.rows.size(), 9u);
    for (int frame = 1; frame <= 9; ++frame) {
      const auto i = static_cast<size_t>(frame - 1);
      EXPECT_EQ(decoded.at(frame, "eli.response_in"), run.responseIn[i]) << frame;
      EXPECT_EQ(decoded.at(frame, "eli.request_in"), run.requestIn[i]) << frame;
      EXPECT_EQ(decoded.at(frame, "eli.response_time"), run.responseTime[i]) << frame;
      EXPECT_EQ(decoded.at(frame, "eli.no_response"), run.noResponse[i]) << frame;
    }
    // The text names the window, so it is checked in the run with the default of 1000 ms, and in
    // two passes because the flag needs the later frames.
    if (run.twoPass && run.options.empty()) {
      EXPECT_THAT(decoded.at(4, "_ws.expert.message"), HasSubstr("No PLATFORM_STATUS from the PD within 1000 ms of "
                                                                 "this request"));
    }
  }
  // The tree says the pair is inferred; only its lines about pairs are compared.
  const zeq_test::Summary tree = zeq_test::summarise(capturePath(), {"-2", "-V"});
  ASSERT_EQ(tree.exitStatus, 0) << tree.errors;
  std::vector<std::string> pairing;
  for (const auto& line : tree.info) {
    // Four spaces and [Re select the lines for Response in, Request in and Response time, and
    // leave out the rest of the detailed tree.
    if (line.find("    [Re") == 0) pairing.push_back(line);
  }
  // Two pairs with three lines each, in frame order: 1 with 2, and 6 with 8. The request in frame
  // 4 adds no line here because the default window applies.
  EXPECT_EQ(pairing, (std::vector<std::string>{
                         "    [Response in: 2 (inferred)]", "    [Request in: 1 (inferred)]",
                         "    [Response time: 0.001000000 seconds]", "    [Response in: 8 (inferred)]",
                         "    [Request in: 6 (inferred)]", "    [Response time: 0.002000000 seconds]"}));
}

// With reassembly off, each datagram is shown alone, with what its receiver checks of it alone:
// no message is put together, and nothing is judged by the datagrams before it.
TEST_F(EliDissector, ReassemblyOffShowsEachDatagramAlone) {
  // The capture mixes datagrams that are wrong by themselves with ones that are wrong just because
  // of what came before, so the two runs can be told apart.
  uint16_t counter = 0;
  const auto big = fragmented(message(2, 9, pattern(2 * FULL + 1 - 20)), 0, 3, counter);
  ASSERT_EQ(big.size(), 3u);
  {
    PcapWriter pcap(capturePath());
    for (const auto& fragment : big) pcap.udp(EPHEMERAL, PD_PORT, fragment);                      // 1-3
    // The message was completed in frame 3, so with reassembly on this repeated END finds nothing
    // open and is refused.
    pcap.udp(EPHEMERAL, PD_PORT, big[2]);                                                         // 4: END again
    // The 4 bytes of the old fragment header are cut off to get the bare data, which then goes out
    // as a new BEGIN with counter 3. It stays open, so that the next frame on channel 3 is a
    // second message.
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN, 3, 3, slice(big[0], 4, FULL)));        // 5
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 3, 4, statusUp()));                // 6
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_MIDDLE, 4, 5, pattern(100)));                 // 7
  }
  struct Run {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> fragments, noBegin, secondMessage, fragmentInfo;  // per frame
  };
  // With reassembly on, eli.fragment.info marks the frames of a message that is still incomplete,
  // here 1, 2 and 5. With it off, it marks each datagram that is not a whole message, so frame 6
  // alone stays without it.
  const std::vector<Run> runs = {
      {"on", {},
       {"", "", "1,2,3", "", "", "", ""}, {"", "", "", "1", "", "", "1"}, {"", "", "", "", "", "1", ""},
       {"1", "1", "", "", "1", "", ""}},
      {"off", {"-o", "eli.reassemble:FALSE"},
       {"", "", "", "", "", "", ""}, {"", "", "", "", "", "", ""}, {"", "", "", "", "", "", ""},
       {"1", "1", "1", "1", "1", "", "1"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const Dissection decoded = decode({"eli.fragment", "eli.no_begin", "eli.second_message", "eli.fragment.info",
                                       "eli.middle_not_full", "eli.msg_id", "eli.platform.status", "_ws.col.Info"},
                                      false, run.options);
    ASSERT_EQ(decoded.rows.size(), 7u);
    for (int frame = 1; frame <= 7; ++frame) {
      const auto i = static_cast<size_t>(frame - 1);
      EXPECT_EQ(decoded.at(frame, "eli.fragment"), run.fragments[i]) << frame;
      EXPECT_EQ(decoded.at(frame, "eli.no_begin"), run.noBegin[i]) << frame;
      EXPECT_EQ(decoded.at(frame, "eli.second_message"), run.secondMessage[i]) << frame;
      EXPECT_EQ(decoded.at(frame, "eli.fragment.info"), run.fragmentInfo[i]) << frame;
    }
    // A short MIDDLE is wrong in itself; with reassembly on it has no message to belong to first.
    EXPECT_EQ(decoded.at(7, "eli.middle_not_full"), run.options.empty() ? "" : "1");
    EXPECT_EQ(decoded.at(1, "eli.msg_id"), "9") << "a BEGIN still shows its header";
    EXPECT_EQ(decoded.at(6, "eli.platform.status"), "1");
    // These three are a correct message, so neither setting may refuse one of them.
    for (int frame : {1, 2, 3}) {
      EXPECT_THAT(decoded.at(frame, "_ws.col.Info"), Not(HasSubstr("[rejected"))) << frame;
    }
    if (!run.options.empty()) {
      EXPECT_THAT(decoded.at(3, "_ws.col.Info"), Not(HasSubstr("reassembled")));
    }
  }
}

// tshark -z eli,tree: what the receivers took, by operation and sending PD and by fragments per
// message, what they rejected or discarded by kind, and the status requests with their answers.
TEST_F(EliDissector, StatisticsCountMessagesFragmentsRejectsAndAnswers) {
  // The fragments take the counters 10 to 14, which leaves low numbers for the request at the
  // start and 16 and up for the hand-made datagrams that follow.
  uint16_t counter = 10;
  const auto big = fragmented(message(2, 9, pattern(2 * FULL + 1 - 20)), 0, 3, counter);
  // 65508 bytes, so a BEGIN and an END of 5 bytes. It is a service operation, which the statistics
  // list under its UID.
  const auto two = fragmented(message(1, 0x341062d2, pattern(FULL + 5 - 20)), 0, 4, counter);
  ASSERT_EQ(big.size(), 3u);
  {
    PcapWriter pcap(capturePath());
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 1, message(2, 2, {})));
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 1));
    pcap.udp(EPHEMERAL, PD_PORT, big[0]);
    pcap.udp(EPHEMERAL, PD_PORT, two[0]);
    pcap.udp(EPHEMERAL, PD_PORT, big[1]);
    pcap.udp(EPHEMERAL, PD_PORT, two[1]);
    pcap.udp(EPHEMERAL, PD_PORT, big[2]);
    // Its mark is wrong, so it is counted by the kind of error and not as a delivered status,
    // although its payload is a valid one.
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 5, 16, withMark(statusUp(), 0x1234)));
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_END, 6, 17, pattern(10)));
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_MIDDLE, 7, 18, pattern(FULL)));
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(2, 0, PD_STATUS_DOWN));
    pcap.nextAt(std::chrono::seconds(1));
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 19, message(2, 2, {})));  // never answered
    pcap.nextAt(std::chrono::milliseconds(2500));
    pcap.udp(EPHEMERAL, PD_PORT, datagram(FRAGMENT_BEGIN_END, 1, 20, message(2, 2, {})));  // its window outlasts it
    // Not an ELI datagram: of the 14 frames 13 are counted.
    pcap.udp(EPHEMERAL, MONITORING_PORT, Bytes{'$', '3', '_', 'x', ':', 'R'});
  }
  // The counts have to add up: 2 statuses, 3 requests and 2 long messages are 7 delivered. Of
  // those 5 came in one fragment, 1 in two and 1 in three. The other 3 datagrams refused are the
  // END and the MIDDLE without BEGIN and the one without a mark.
  const std::string whole =
      "===============================================================================\n"
      "ELI statistics:\n"
      "Topic / Item                                                              Count\n"
      "-------------------------------------------------------------------------------\n"
      "ELI datagrams                                                                13\n"
      "Messages delivered, by operation and sending PD                               7\n"
      " PLATFORM_STATUS                                                              2\n"
      "  from PD 1                                                                   1\n"
      "  from PD 2                                                                   1\n"
      " PLATFORM_STATUS_REQUEST                                                      3\n"
      "  from PD 0                                                                   3\n"
      " platform message 9                                                           1\n"
      "  from PD 0                                                                   1\n"
      " service operation 0x341062d2                                                 1\n"
      "  from PD 0                                                                   1\n"
      "Messages delivered, by fragments per message                                  7\n"
      " 1 fragment                                                                   5\n"
      " 2 fragments                                                                  1\n"
      " 3 fragments                                                                  1\n"
      "Rejected or discarded by the receiver, by kind                                3\n"
      " eli.no_begin: Fragment received before BEGIN                                 2\n"
      " eli.no_mark: Incorrect message format (no ECOA mark in ELI header)           1\n"
      "Status requests                                                               3\n"
      " answered within 1000 ms (inferred)                                           1\n"
      " not answered within 1000 ms                                                  1\n"
      " still within 1000 ms when the capture ends                                   1\n"
      "===============================================================================\n";
  // The filter leaves the 2 statuses. The datagram with the wrong mark does not come through
  // although its ID would be 1, because nothing past the mark is decoded and so it has no
  // eli.msg_id. Kinds with no entries drop out, while the lines for requests stay at 0.
  const std::string filtered =
      "===========================================================\n"
      "ELI statistics:\n"
      "Topic / Item                                          Count\n"
      "-----------------------------------------------------------\n"
      "ELI datagrams                                             2\n"
      "Messages delivered, by operation and sending PD           2\n"
      " PLATFORM_STATUS                                          2\n"
      "  from PD 1                                               1\n"
      "  from PD 2                                               1\n"
      "Messages delivered, by fragments per message              2\n"
      " 1 fragment                                               2\n"
      "Rejected or discarded by the receiver, by kind            0\n"
      "Status requests                                           0\n"
      " answered within 1000 ms (inferred)                       0\n"
      " not answered within 1000 ms                              0\n"
      " still within 1000 ms when the capture ends               0\n"
      "===========================================================\n";
  struct Run {
    const char* what;
    std::vector<std::string> options;
    // A reference, so the two texts must outlive the runs; both are declared before them in the
    // same scope.
    const std::string& expected;
  };
  // The same text is expected from one pass and from two: a second pass must not count a datagram
  // or a message again.
  const std::vector<Run> runs = {
      {"one pass", {"-q", "-z", "eli,tree"}, whole},
      {"two passes", {"-2", "-q", "-z", "eli,tree"}, whole},
      {"the statuses only", {"-q", "-z", "eli,tree,eli.msg_id == 1"}, filtered},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const zeq_test::Summary stats = zeq_test::summarise(capturePath(), run.options);
    ASSERT_EQ(stats.exitStatus, 0) << stats.errors;
    EXPECT_EQ(stats.errors.find("Lua"), std::string::npos) << stats.errors;
    std::string text;
    for (const auto& line : stats.info) text += line + "\n";
    // The output is compared whole, including the column widths, so a new or renamed line in the
    // statistics has to be entered in the texts above.
    EXPECT_EQ(text, run.expected);
  }
}

// A PD's statuses come 5 s apart plus its cycle's work: a longer gap is flagged, beyond a tolerance
// that a preference sets; the PF manager's are not judged. Each fragment takes the next value of its sender's counter: one that
// stays or goes back is noted, as one that jumps ahead is.
TEST_F(EliDissector, NotesHeartbeatGapsAndFragmentCountersThatDoNotStepByOne) {
  {
    PcapWriter pcap(capturePath());
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 1));  // 1, at 0 s
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(2, 1));  // 2
    // The counters are compared with the last one seen. 8 after 8 and 6 after 8 do not advance; 9
    // after 6 skips 7 and 8. Although 8 was seen before, the last step counts as a gap of 2.
    for (uint16_t counter : {7, 8, 8, 6, 9}) pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(3, counter));  // 3-7
    pcap.nextAt(std::chrono::milliseconds(5500));
    // Exactly 5 s plus 0.5 s, the limit of the second run: a gap must be longer than the limit to
    // be flagged, so frame 8 never is.
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 2));  // 8: 5.5 s after 1
    pcap.nextAt(std::chrono::seconds(7));
    // Frame 2 was written at 1 ms, so this gap is 6.999 s: too long for a tolerance of 1 s and
    // just within the 7 s that a tolerance of 2 s allows.
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(2, 2));  // 9: 6.999 s after 2
    pcap.nextAt(std::chrono::milliseconds(11500));
    // 6 s is exactly the limit with the default tolerance, so this frame is flagged only when the
    // tolerance is 0.5 s.
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 3));  // 10: 6 s after 8
    pcap.nextAt(std::chrono::milliseconds(17600));
    pcap.udp(EPHEMERAL, PF_MANAGER_PORT, statusOf(1, 4));  // 11: 6.1 s after 10
    // The PF manager's statuses keep a period of their own.
    pcap.udp(EPHEMERAL, PD_PORT, statusOf(0, 1));  // 12
    pcap.nextAt(std::chrono::seconds(25));
    // Longer than the limit in all three runs, yet never flagged, because it comes from platform
    // 0.
    pcap.udp(EPHEMERAL, PD_PORT, statusOf(0, 2));  // 13: 7.4 s after 12
  }
  struct Run {
    const char* what;
    std::vector<std::string> options;
    std::vector<int> gaps;  // the frames flagged
  };
  // The limits are 6, 5.5 and 7 s. The gaps of PD 1 and PD 2 are 5.5, 6.999, 6 and 6.1 s, in
  // frames 8 to 11, which gives the lists below.
  const std::vector<Run> runs = {
      {"a tolerance of 1 s", {}, {9, 11}},
      {"of 0.5 s", {"-o", "eli.heartbeat_tolerance:500"}, {9, 10, 11}},
      {"of 2 s", {"-o", "eli.heartbeat_tolerance:2000"}, {}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const Dissection decoded =
        decode({"eli.heartbeat_gap", "eli.counter_back", "eli.lost", "_ws.expert.severity"}, false, run.options);
    ASSERT_EQ(decoded.rows.size(), 13u);
    for (int frame = 1; frame <= 13; ++frame) {
      const bool gap = std::find(run.gaps.begin(), run.gaps.end(), frame) != run.gaps.end();
      EXPECT_EQ(decoded.at(frame, "eli.heartbeat_gap"), gap ? "1" : "") << frame;
      // The notes on the counters do not depend on the tolerance, so they are expected in the same
      // frames in each run.
      EXPECT_EQ(decoded.at(frame, "eli.counter_back"), frame == 5 || frame == 6 ? "1" : "") << frame;
      EXPECT_EQ(decoded.at(frame, "eli.lost"), frame == 7 ? "1" : "") << frame;
    }
    if (run.options.empty()) {
      // Compared whole and not in part: the text must name the PD, the receiver, the measured gap
      // and the tolerance in force, and no other note may be attached to the frame.
      EXPECT_EQ(decoded.at(11, "_ws.expert.message"),
                "No status from PD 1 to 127.0.0.1:60001 for 6.100 s: heartbeats come every 5 s, with a tolerance "
                "of 1.000 s");
      EXPECT_EQ(decoded.at(11, "_ws.expert.severity"), std::to_string(0x00600000)) << "a warning";
      EXPECT_EQ(decoded.at(5, "_ws.expert.message"),
                "Fragment counter 8 follows 8 of platform 3: the datagram is repeated or out of order, or its "
                "sender started again");
      EXPECT_EQ(decoded.at(6, "_ws.expert.message"),
                "Fragment counter 6 follows 8 of platform 3: the datagram is repeated or out of order, or its "
                "sender started again");
      EXPECT_EQ(decoded.at(7, "_ws.expert.message"),
                "Fragment counter 9 follows 6 of platform 3: 2 datagrams of it are not in the capture, which the "
                "receiver may have taken");
    }
  }
}

// Goes through the fields that tshark reports for both protocols and requires a description for
// each, so a new field without one fails here without being listed anywhere.
TEST_F(EliDissector, EveryFieldHasADescription) {
  // An expert message is its own description, and Wireshark keeps none for it.
  const std::vector<std::string> experts = {
      "eli.too_short",    "eli.no_mark",     "eli.size_mismatch", "eli.begin_not_full", "eli.middle_not_full",
      "eli.too_large",    "eli.beyond_limit", "eli.overflow",     "eli.no_begin",       "eli.short_payload",
      "eli.second_message", "eli.unhandled", "eli.unknown_domain", "eli.spare_set",     "eli.fragment.info",
      "eli.over_budget",  "eli.over_share",  "eli.given_up",    "eli.before_capture", "eli.lost",        "eli.started",
      "eli.counter_back", "eli.heartbeat_gap", "eli.no_response",
      "ecoa_mon.unknown_kind", "ecoa_mon.bad_format"};
  size_t described = 0;
  for (const char* prefix : {"eli.", "ecoa_mon."}) {
    for (const auto& [field, description] : zeq_test::registeredFields(prefix)) {
      if (std::find(experts.begin(), experts.end(), field) != experts.end()) continue;
      EXPECT_NE(description, "") << field;
      ++described;
    }
  }
  // With an empty list the loop above would check nothing and pass, so at least one field must
  // have been looked at.
  EXPECT_GT(described, 0u) << "tshark listed none of the dissector's fields";
}

}  // namespace
