// The Wireshark dissector (tools/wireshark/eli.lua) run by tshark on captures written here: what it
// decodes from each datagram, how it reassembles, and which datagrams it flags as the receiver
// would reject them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_pf_manager.hpp"
#include "fragment.hpp"
#include "pcap_writer.hpp"
#include "tshark.hpp"

using ::testing::HasSubstr;
using zeq_test::Dissection;
using zeq_test::PcapWriter;

namespace {

using zeq_test::Bytes;

constexpr uint16_t PD_PORT = 60000, PF_MANAGER_PORT = 60001, MONITORING_PORT = 60421, EPHEMERAL = 45678;
constexpr size_t FULL = 65503;

Bytes fromHex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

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

Bytes withMark(Bytes message, uint16_t mark) {
  message[0] = static_cast<uint8_t>(mark >> 8);
  message[1] = static_cast<uint8_t>(mark);
  return message;
}

Bytes datagram(uint8_t byte0, uint8_t channel, uint16_t counter, const Bytes& data) {
  return zeq_test::fragmentDatagram(byte0, channel, counter, data);
}

// The datagrams the platform's own fragmentation makes of a message.
std::vector<Bytes> fragmented(const Bytes& message, uint8_t plid, uint8_t channel, uint16_t& counter) {
  std::vector<fragmentObj_t> objects(fragmentsFor(static_cast<ECOA__uint32>(message.size())));
  const ECOA__uint32 count =
      fragment(plid, channel, counter, message.data(), static_cast<ECOA__uint32>(message.size()), objects.data());
  std::vector<Bytes> datagrams;
  for (ECOA__uint32 i = 0; i < count; ++i) {
    datagrams.emplace_back(objects[i].fragment, objects[i].fragment + objects[i].sizeOfFragment);
    free(objects[i].fragment);
  }
  return datagrams;
}

Bytes slice(const Bytes& bytes, size_t from, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

using Expected = std::map<std::string, std::string>;

// `first`, then every field that a table of cases expects.
template <class Cases>
std::vector<std::string> fieldsOf(const Cases& cases, std::vector<std::string> first) {
  for (const auto& c : cases)
    for (const auto& [field, value] : c.fields)
      if (std::find(first.begin(), first.end(), field) == first.end()) first.push_back(field);
  return first;
}

void expectFields(const Dissection& decoded, int frame, const Expected& expected, const std::string& what) {
  for (const auto& [field, value] : expected) EXPECT_EQ(decoded.at(frame, field), value) << what << ": " << field;
}

class EliDissector : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zeq_test::tsharkPath()) GTEST_SKIP() << "tshark is not installed (scripts/install-dependencies installs it)";
    char dir[] = "/tmp/zeq-eli-dissector-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    directory_ = dir;
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  std::string capturePath() const { return directory_ + "/capture.pcap"; }

  Dissection decode(const std::vector<std::string>& fields, bool twoPass = false) {
    Dissection result = zeq_test::dissect(capturePath(), fields, twoPass);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(zeq_test::luaErrors(result), "");
    return result;
  }

  std::string directory_;
};

TEST_F(EliDissector, PlatformMessagesDecodeFieldByField) {
  struct Case {
    const char* what;
    uint16_t from, to;
    Bytes datagram;
    Expected fields;
    std::vector<std::string> info;
  };
  const std::vector<Case> cases = {
      {"the PD's first status, byte for byte as it sends it", EPHEMERAL, PF_MANAGER_PORT,
       fromHex("31 01 00 00 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 00 00 01 7C 22"),
       {{"eli.plid", "1"}, {"eli.part", "3"}, {"eli.chanid", "1"}, {"eli.counter", "0"}, {"eli.mark", "0xec0a"},
        {"eli.version", "2"}, {"eli.domain", "2"}, {"eli.logical_platform", "1"}, {"eli.msg_id", "1"},
        {"eli.payload_size", "8"}, {"eli.sequence_number", "0"}, {"eli.platform.status", "0"},
        {"eli.platform.deployment_id", "97314"}},
       {"BEGIN-END", "PLATFORM_STATUS", "PD_STATUS_DOWN"}},
      {"status up, counter 258 (bytes 01 02)", EPHEMERAL, PF_MANAGER_PORT,
       fromHex("31 01 01 02 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 01 00 01 7C 22"),
       {{"eli.counter", "258"}, {"eli.platform.status", "1"}},
       {"PD_STATUS_UP"}},
      {"versioned data pull for all items", EPHEMERAL, PF_MANAGER_PORT,
       fromHex("31 01 00 03 EC 0A 02 02 00 00 00 01 00 00 00 04 00 00 00 04 00 00 00 00 FF FF FF FF"),
       {{"eli.msg_id", "4"}, {"eli.payload_size", "4"}, {"eli.platform.euid", "0xffffffff"}},
       {"VERSIONED_DATA_PULL", "EUID_ALL"}},
      {"unknown operation from the PF manager", EPHEMERAL, PD_PORT,
       datagram(0x30, 1, 7, message(2, 3, fromHex("00 00 00 2A"))),
       {{"eli.plid", "0"}, {"eli.logical_platform", "0"}, {"eli.msg_id", "3"}, {"eli.platform.euid", "0x0000002a"}},
       {"UNKNOWN_OPERATION", "0x0000002a"}},
      {"status request with no payload", EPHEMERAL, PD_PORT, datagram(0x30, 1, 8, message(2, 2, {})),
       {{"eli.msg_id", "2"}, {"eli.payload_size", "0"}, {"eli.unhandled", ""}},
       {"PLATFORM_STATUS_REQUEST"}},
      {"a status value that is neither up nor down", EPHEMERAL, PD_PORT,
       datagram(0x30, 1, 9, message(2, 1, fromHex("00 00 00 05 00 00 00 00"))), {{"eli.platform.status", "5"}},
       {"status 5 (not up)"}},
      {"an unhandled platform message", EPHEMERAL, PD_PORT, datagram(0x30, 1, 10, message(2, 9, fromHex("01 02"))),
       {{"eli.msg_id", "9"}, {"eli.unhandled", "1"}, {"eli.payload", "0102"}},
       {"platform message 9"}},
      {"a service operation carries its UID", EPHEMERAL, PD_PORT,
       datagram(0x30, 1, 11, message(1, 0x341062d2, fromHex("AA BB"))),
       {{"eli.domain", "1"}, {"eli.uid", "0x341062d2"}, {"eli.payload", "aabb"}, {"eli.msg_id", ""}},
       {"service operation 0x341062d2"}},
      {"a status from an ephemeral port 60421 is still ELI", MONITORING_PORT, PF_MANAGER_PORT,
       fromHex("31 01 00 04 EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 01 00 01 7C 22"),
       {{"eli.platform.status", "1"}}, {"PLATFORM_STATUS"}},
  };
  {
    PcapWriter pcap(capturePath());
    for (const auto& c : cases) pcap.udp(c.from, c.to, c.datagram);
  }
  const Dissection decoded = decode(fieldsOf(cases, {"_ws.col.Info"}));
  ASSERT_EQ(decoded.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    expectFields(decoded, frame, cases[i].fields, cases[i].what);
    for (const auto& word : cases[i].info) {
      EXPECT_THAT(decoded.at(frame, "_ws.col.Info"), HasSubstr(word)) << cases[i].what;
    }
  }
}

// A message of two full fragments and one more byte travels as BEGIN, MIDDLE, END; another
// sender's fragments and a whole message on a third channel come in between.
TEST_F(EliDissector, ReassemblesThreeFragmentsPerPlatformAndChannel) {
  const Bytes payload = pattern(2 * FULL + 1 - 20);
  const Bytes big = message(2, 9, payload);
  const Bytes other = message(2, 7, pattern(FULL + 100 - 20));
  uint16_t counter = 65534;
  const auto bigFragments = fragmented(big, 0, 3, counter);
  const auto otherFragments = fragmented(other, 0, 4, counter);
  const auto status = fragmented(message(2, 1, Bytes(8, 0)), 0, 5, counter);
  ASSERT_EQ(bigFragments.size(), 3u);
  ASSERT_EQ(otherFragments.size(), 2u);
  {
    PcapWriter pcap(capturePath());
    for (const Bytes* d : {&bigFragments[0], &otherFragments[0], &bigFragments[1], &status[0], &otherFragments[1],
                           &bigFragments[2]}) {
      pcap.udp(EPHEMERAL, PD_PORT, *d);
    }
  }
  const std::vector<std::string> fields = {"eli.counter",        "eli.fragment",           "eli.fragment.count",
                                           "eli.reassembled.length", "eli.reassembled_in", "eli.msg_id",
                                           "eli.payload_size",   "eli.payload",            "_ws.col.Info"};
  for (const bool twoPass : {false, true}) {
    SCOPED_TRACE(twoPass ? "two passes" : "one pass");
    const Dissection decoded = decode(fields, twoPass);
    ASSERT_EQ(decoded.rows.size(), 6u);
    EXPECT_EQ(decoded.at(6, "eli.fragment"), "1,3,6");
    EXPECT_EQ(decoded.at(1, "eli.counter"), "65534");
    EXPECT_EQ(decoded.at(6, "eli.counter"), "0") << "the counter wrapped after 65535";
    EXPECT_EQ(decoded.at(6, "eli.fragment.count"), "3");
    EXPECT_EQ(decoded.at(6, "eli.reassembled.length"), std::to_string(big.size()));
    EXPECT_EQ(decoded.at(6, "eli.msg_id"), "9");
    EXPECT_EQ(decoded.at(6, "eli.payload_size"), std::to_string(payload.size()));
    EXPECT_TRUE(decoded.at(6, "eli.payload") == toHex(payload)) << "the reassembled payload differs";
    EXPECT_THAT(decoded.at(6, "_ws.col.Info"), HasSubstr("reassembled from 3 fragments"));

    EXPECT_EQ(decoded.at(5, "eli.fragment"), "2,5");
    EXPECT_EQ(decoded.at(5, "eli.msg_id"), "7");
    EXPECT_TRUE(decoded.at(5, "eli.payload") == toHex(other, 20));
    EXPECT_EQ(decoded.at(4, "eli.msg_id"), "1");
    EXPECT_EQ(decoded.at(3, "eli.msg_id"), "") << "a MIDDLE carries no header";
    EXPECT_EQ(decoded.at(1, "eli.payload_size"), std::to_string(payload.size())) << "BEGIN shows the header";
    // Only a second pass knows, at a fragment, which later frame completes its message.
    EXPECT_EQ(decoded.at(1, "eli.reassembled_in"), twoPass ? "6" : "");
    EXPECT_EQ(decoded.at(3, "eli.reassembled_in"), twoPass ? "6" : "");
  }
}

// A datagram that its receiver refused comes back quoted in an ICMP error; that quote is no
// fragment of anything.
TEST_F(EliDissector, IcmpQuotesTakeNoPartInReassembly) {
  const Bytes big = message(2, 9, pattern(FULL + 50 - 20));
  uint16_t counter = 0;
  const auto fragments = fragmented(big, 0, 1, counter);
  ASSERT_EQ(fragments.size(), 2u);
  {
    PcapWriter pcap(capturePath());
    pcap.udp(EPHEMERAL, PD_PORT, fragments[0]);
    pcap.portUnreachable(EPHEMERAL, PD_PORT, fragments[0]);
    pcap.portUnreachable(EPHEMERAL, PF_MANAGER_PORT,
                         zeq_test::fragmentDatagram(0x31, 1, 0, zeq_test::platformStatus(1, 1)));
    pcap.udp(EPHEMERAL, PD_PORT, fragments[1]);
  }
  const Dissection decoded = decode({"eli.fragment", "eli.reassembled.length", "eli.platform.status", "_ws.col.Info",
                                     "eli.begin_not_full", "eli.second_message"});
  ASSERT_EQ(decoded.rows.size(), 4u);
  EXPECT_EQ(decoded.at(4, "eli.fragment"), "1,4");
  EXPECT_EQ(decoded.at(4, "eli.reassembled.length"), std::to_string(big.size()));
  for (int frame : {2, 3}) {
    EXPECT_EQ(decoded.at(frame, "eli.begin_not_full"), "") << frame;
    EXPECT_EQ(decoded.at(frame, "eli.second_message"), "") << frame;
  }
  EXPECT_EQ(decoded.at(3, "eli.platform.status"), "1") << "a quoted whole message is still decoded";
}

TEST_F(EliDissector, FlagsWhatTheReceiverRejects) {
  const Bytes begin = message(2, 9, pattern(FULL + 10 - 20));
  struct Case {
    const char* what;
    Bytes datagram;
    const char* expert;  // the one expert field expected, or "" for none
  };
  // Each case on a channel of its own, so that only the sequences meant to meet share a slot.
  const std::vector<Case> cases = {
      {"BEGIN-END without the mark", datagram(0x30, 10, 0, withMark(message(2, 1, Bytes(8, 0)), 0x1234)), "eli.no_mark"},
      {"BEGIN without the mark", datagram(0x00, 11, 0, withMark(message(2, 9, pattern(FULL - 20)), 0x0000)), "eli.no_mark"},
      {"BEGIN-END announcing one byte more than it carries",
       datagram(0x30, 12, 0, zeq_test::eliMessageAnnouncing(9, 8, 1)), "eli.size_mismatch"},
      {"BEGIN-END announcing 65503 payload bytes", datagram(0x30, 13, 0, zeq_test::eliMessageAnnouncing(65503, 8, 1)),
       "eli.too_large"},
      {"BEGIN announcing more than five fragments' worth",
       datagram(0x00, 19, 0, slice(zeq_test::eliMessageAnnouncing(5 * FULL - 19, FULL - 20), 0, FULL)),
       "eli.beyond_limit"},
      {"BEGIN announcing less than it carries",
       datagram(0x00, 22, 0, slice(zeq_test::eliMessageAnnouncing(100, FULL - 20), 0, FULL)), "eli.overflow"},
      {"BEGIN of less than 65503 bytes", datagram(0x00, 14, 0, slice(begin, 0, 1000)), "eli.begin_not_full"},
      {"MIDDLE before BEGIN", datagram(0x10, 15, 0, pattern(FULL)), "eli.no_begin"},
      {"END before BEGIN", datagram(0x20, 16, 0, pattern(10)), "eli.no_begin"},
      {"datagram shorter than the fragment header", fromHex("30 01 00"), "eli.too_short"},
      {"BEGIN-END shorter than the ELI header", datagram(0x30, 17, 0, fromHex("EC 0A 02 02")), "eli.too_short"},
      {"spare bits are noted, the message is still taken",
       datagram(0xF0, 18, 0, message(2, 1, fromHex("00 00 00 01 00 00 00 00"))), "eli.spare_set"},
      // A valid BEGIN, a short MIDDLE that is dropped, then an END too long by one byte.
      {"valid BEGIN", datagram(0x00, 20, 1, slice(begin, 0, FULL)), ""},
      {"MIDDLE of less than 65503 bytes", datagram(0x10, 20, 2, pattern(100)), "eli.middle_not_full"},
      {"END passing the announced size", datagram(0x20, 20, 3, pattern(11)), "eli.size_mismatch"},
      // A valid BEGIN, then a new message from the same platform and channel.
      {"valid BEGIN left open", datagram(0x00, 21, 1, slice(begin, 0, FULL)), ""},
      {"BEGIN-END while a message is open", datagram(0x30, 21, 2, message(2, 1, Bytes(8, 0))), "eli.second_message"},
      {"the completing END of a message that is no longer open", datagram(0x20, 21, 3, slice(begin, FULL, 10)),
       "eli.no_begin"},
  };
  const std::vector<std::string> experts = {"eli.no_mark",    "eli.size_mismatch",   "eli.too_large",
                                            "eli.begin_not_full", "eli.middle_not_full", "eli.no_begin",
                                            "eli.too_short",  "eli.second_message", "eli.overflow",  "eli.beyond_limit",
                                            "eli.spare_set",  "eli.short_payload"};
  {
    PcapWriter pcap(capturePath());
    for (const auto& c : cases) pcap.udp(EPHEMERAL, PD_PORT, c.datagram);
  }
  std::vector<std::string> fields = experts;
  fields.push_back("eli.platform.status");
  fields.push_back("eli.discarded_by");
  fields.push_back("_ws.col.Info");
  const Dissection decoded = decode(fields, true);
  ASSERT_EQ(decoded.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    for (const auto& expert : experts) {
      EXPECT_EQ(decoded.at(frame, expert), expert == cases[i].expert ? "1" : "") << cases[i].what << ": " << expert;
    }
    const bool rejected = *cases[i].expert != '\0' && std::string(cases[i].expert) != "eli.spare_set";
    EXPECT_EQ(decoded.at(frame, "_ws.col.Info").find("[rejected:") != std::string::npos, rejected) << cases[i].what;
  }
  EXPECT_EQ(decoded.at(12, "eli.platform.status"), "1") << "spare bits are ignored on receipt";
  EXPECT_EQ(decoded.at(17, "eli.platform.status"), "0") << "the new message is taken";
  EXPECT_EQ(decoded.at(16, "eli.discarded_by"), "17");
}

TEST_F(EliDissector, MonitoringLinesShowTheirKindAndParts) {
  struct Case {
    std::string line;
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
    for (const auto& c : cases) pcap.udp(c.from, MONITORING_PORT, Bytes(c.line.begin(), c.line.end()));
  }
  const Dissection decoded = decode(fieldsOf(cases, {"_ws.col.Protocol", "ecoa_mon.time"}));
  ASSERT_EQ(decoded.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    EXPECT_EQ(decoded.at(frame, "_ws.col.Protocol"), "ECOA-MON") << cases[i].line;
    expectFields(decoded, frame, cases[i].fields, cases[i].line);
  }
  EXPECT_THAT(decoded.at(2, "ecoa_mon.time"), HasSubstr("2024 19:34:38.000000005"));
  EXPECT_THAT(decoded.at(5, "ecoa_mon.time"), HasSubstr("2038")) << "seconds are unsigned on the wire of the log";
}

}  // namespace
