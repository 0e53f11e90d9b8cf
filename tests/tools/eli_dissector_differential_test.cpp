// The dissector (tools/wireshark/eli.lua) held to the PD's own reassembly: each capture goes
// through the platform's reassembly step (reassembly_replay, at the frames' time stamps) and
// through tshark with the dissector, and the two must agree on every datagram: the message it
// completes (its size, header and payload) and the kinds of what it rejects, with the texts of
// the budget's verdicts. Whatever rule the reassembly follows, the dissector must follow it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "eli_datagram_records.hpp"
#include "fake_pf_manager.hpp"
#include "file_reading.hpp"
#include "fragment.hpp"
#include "pcap_file.hpp"
#include "tshark.hpp"

using namespace std::chrono_literals;
using zeq_test::Bytes;
using zeq_test::PcapWriter;

namespace {

constexpr uint16_t PD_PORT = 60000, SENDER = 45678;
constexpr size_t FULL = 65503, HEADER = 20;
constexpr size_t LARGEST = 5 * FULL;  // the largest message a sender of the platform makes

// What one side made of one datagram.
struct Outcome {
  std::string delivered = "-";  // "SIZE DOMAIN/FROM/ID/PAYLOAD_SIZE[ PAYLOAD]"
  std::multiset<std::string> kinds;
  std::vector<std::string> budgetTexts;  // the verdicts of the room, in order
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.delivered == b.delivered && a.kinds == b.kinds && a.budgetTexts == b.budgetTexts;
}

std::string describe(const Outcome& outcome) {
  std::string text = outcome.delivered.substr(0, 80) + (outcome.delivered.size() > 80 ? "..." : "");
  for (const auto& kind : outcome.kinds) text += " | " + kind;
  for (const auto& budget : outcome.budgetTexts) text += " | " + budget;
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

bool isBudgetKind(const std::string& kind) { return kind == "reassembly-over-budget" || kind == "reassembly-given-up"; }

// The platform's outcome of each datagram, by frame.
std::map<int, Outcome> productOutcomes(const std::string& capture) {
  const auto run = zeq_test::runCommand({ZEQ_REASSEMBLY_REPLAY, "--payload", capture}, 60s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::map<int, Outcome> outcomes;
  for (const std::string& line : split(run.out, '\n')) {
    const auto columns = split(line, '\t');
    if (columns.size() < 2) continue;
    Outcome& outcome = outcomes[std::stoi(columns[0])];
    outcome.delivered = columns[1];
    for (size_t i = 2; i < columns.size(); ++i) {
      const size_t colon = columns[i].find(": ");
      const std::string kind = columns[i].substr(0, colon);
      outcome.kinds.insert(kind);
      if (isBudgetKind(kind)) outcome.budgetTexts.push_back(columns[i].substr(colon + 2));
    }
  }
  return outcomes;
}

// The dissector's experts that stand for the receiver's verdicts, each with the PD's kind; where
// one expert stands for two kinds, the fragment's part (as eli.part shows it) tells them apart.
struct Verdict {
  const char* expert;
  const char* part;  // "" for any
  const char* kind;
};
const Verdict VERDICTS[] = {
    {"eli.too_short", "", "reassembly-short-datagram"},  // no fragment header: no part
    {"eli.too_short", "0", "reassembly-short-header"},
    {"eli.too_short", "3", "reassembly-short-header"},
    {"eli.second_message", "", "reassembly-second-message"},
    {"eli.no_mark", "", "reassembly-no-mark"},
    {"eli.begin_not_full", "", "reassembly-begin-not-full"},
    {"eli.beyond_limit", "", "reassembly-begin-too-large"},
    {"eli.overflow", "0", "reassembly-begin-too-small"},
    {"eli.overflow", "1", "reassembly-middle-past-end"},
    {"eli.over_budget", "", "reassembly-over-budget"},
    {"eli.over_share", "", "reassembly-over-budget"},
    {"eli.given_up", "", "reassembly-given-up"},
    {"eli.no_begin", "1", "reassembly-middle-before-begin"},
    {"eli.no_begin", "2", "reassembly-end-before-begin"},
    {"eli.middle_not_full", "", "reassembly-middle-not-full"},
    {"eli.size_mismatch", "2", "reassembly-size-mismatch"},
    {"eli.size_mismatch", "3", "reassembly-begin-end-size"},
    {"eli.too_large", "", "reassembly-begin-end-too-large"},
};

const std::vector<std::string> MESSAGE_FIELDS = {"eli.part",         "eli.data_len", "eli.reassembled.length",
                                                 "eli.domain",       "eli.logical_platform", "eli.msg_id",
                                                 "eli.uid",          "eli.id",       "eli.payload_size",
                                                 "eli.payload"};

std::vector<std::string> dissectorFields() {
  std::vector<std::string> fields = MESSAGE_FIELDS;
  for (const Verdict& verdict : VERDICTS) {
    if (std::find(fields.begin(), fields.end(), verdict.expert) == fields.end()) fields.push_back(verdict.expert);
  }
  return fields;
}

// The dissector's outcome of each frame.
std::map<int, Outcome> dissectorOutcomes(const zeq_test::Dissection& decoded) {
  std::map<int, Outcome> outcomes;
  for (int frame = 1; frame <= static_cast<int>(decoded.rows.size()); ++frame) {
    const auto field = [&](const std::string& name) -> const std::string& { return decoded.at(frame, name); };
    Outcome& outcome = outcomes[frame];
    const std::string& part = field("eli.part");
    for (const Verdict& verdict : VERDICTS) {
      const std::string& shown = field(verdict.expert);
      if (shown.empty()) continue;
      // A part named must be the fragment's; a datagram too short for a header has none.
      if (*verdict.part != '\0' ? part != verdict.part : std::string(verdict.kind) == "reassembly-short-datagram" && !part.empty())
        continue;
      for (size_t n = split(shown, ',').size(); n > 0; --n) outcome.kinds.insert(verdict.kind);
    }
    for (const std::string& message : split(field("_ws.expert.message"), ',')) {
      if (message.rfind("ELI reassembly: gave up", 0) == 0 || message.rfind("ELI reassembly: dropped a BEGIN", 0) == 0)
        outcome.budgetTexts.push_back(message);
    }
    const bool onlyReplaced =
        std::all_of(outcome.kinds.begin(), outcome.kinds.end(), [](const auto& k) { return k == "reassembly-second-message"; });
    const bool whole = part == "3" && onlyReplaced;
    const bool completed = part == "2" && outcome.kinds.empty() && !field("eli.reassembled.length").empty();
    if (!whole && !completed) continue;
    std::string id = field("eli.msg_id");
    if (id.empty() && !field("eli.uid").empty()) id = std::to_string(std::stoul(field("eli.uid"), nullptr, 16));
    if (id.empty()) id = field("eli.id");
    outcome.delivered = (whole ? field("eli.data_len") : field("eli.reassembled.length")) + " " + field("eli.domain") +
                        "/" + field("eli.logical_platform") + "/" + id + "/" + field("eli.payload_size");
    if (!field("eli.payload").empty()) outcome.delivered += " " + field("eli.payload");
  }
  return outcomes;
}

class DissectorAgainstReassembly : public zeq_test::DissectorTest {
 protected:
  void TearDown() override {
    DissectorTest::TearDown();
    std::cerr << "compared " << captures_ << " captures, " << datagrams_ << " datagrams\n";
  }

  // Writes the capture, has both sides take it, and compares them datagram by datagram. Returns
  // the platform's outcomes.
  std::map<int, Outcome> compare(const std::string& name, const std::function<void(PcapWriter&)>& write) {
    SCOPED_TRACE(name);
    const std::string capture = folder() + "/" + name + ".pcap";
    {
      PcapWriter pcap(capture);
      write(pcap);
    }
    const auto product = productOutcomes(capture);
    const auto dissector = dissectorOutcomes(dissectChecked(capture, dissectorFields()));
    EXPECT_EQ(dissector.size(), product.size()) << "frames the dissector took as ELI";
    for (const auto& [frame, outcome] : product) {
      const auto found = dissector.find(frame);
      const Outcome shown = found == dissector.end() ? Outcome{"(no frame)", {}, {}} : found->second;
      // A platform message whose record the dissector decodes shows no payload field.
      Outcome expected = outcome;
      const auto words = split(outcome.delivered, ' ');
      if (words.size() == 3 && split(shown.delivered, ' ').size() == 2) expected.delivered = words[0] + " " + words[1];
      EXPECT_TRUE(shown == expected) << name << " frame " << frame << "\n  the PD:        " << describe(expected)
                                     << "\n  the dissector: " << describe(shown);
    }
    ++captures_;
    datagrams_ += product.size();
    return product;
  }

  size_t captures_ = 0, datagrams_ = 0;
};

// Every seed of the reassembly's fuzz target, one capture each, as the PD's receiver takes them.
TEST_F(DissectorAgainstReassembly, FuzzSeeds) {
  const std::filesystem::path seeds = std::string(ZEQ_SOURCE_DIR) + "/fuzz/corpus/eli_datagrams";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u) << "the seeds of " << seeds;
  for (const auto& file : files) {
    const std::string input = zeq_test::readWholeFile(file.string());
    compare(file.filename().string(), [&](PcapWriter& pcap) {
      zeq_fuzz::forEachEliDatagram(reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                   [&](const Bytes& datagram) { pcap.udp(SENDER, PD_PORT, datagram); });
    });
  }
}

// A message of `size` bytes from platform `plid` on `channel`, cut as a sender cuts it; its
// payload tells the senders apart.
std::vector<Bytes> messageFrom(uint8_t plid, uint8_t channel, size_t size, uint16_t& counter) {
  Bytes payload(size - HEADER);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + plid * 31 + channel);
  return zeq_test::fragmentsOf(zeq_test::eliMessage(ELI_DOMAIN_PD, plid, 9, payload), plid, channel, counter);
}

Bytes datagram(uint8_t plid, uint8_t part, uint8_t channel, const Bytes& data) {
  return zeq_test::fragmentDatagram({plid, part, channel, 0}, data);
}

Bytes slice(const Bytes& bytes, size_t from, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

TEST_F(DissectorAgainstReassembly, GeneratedCaptures) {
  std::multiset<std::string> kinds;
  std::vector<std::string> budgetTexts;
  const auto count = [&](const std::map<int, Outcome>& outcomes) {
    for (const auto& [frame, outcome] : outcomes) {
      kinds.insert(outcome.kinds.begin(), outcome.kinds.end());
      budgetTexts.insert(budgetTexts.end(), outcome.budgetTexts.begin(), outcome.budgetTexts.end());
    }
  };
  uint16_t counter = 0;
  const auto send = [](PcapWriter& pcap, const Bytes& d) { pcap.udp(SENDER, PD_PORT, d); };

  // Several platforms and channels, each message's fragments between the others' and whole
  // messages on further slots, within the room.
  count(compare("interleaved", [&](PcapWriter& pcap) {
    const std::vector<std::vector<Bytes>> messages = {
        messageFrom(1, 0, LARGEST, counter),       messageFrom(2, 1, 2 * FULL + 1, counter),
        messageFrom(3, 255, 2 * FULL, counter),     messageFrom(0, 1, FULL + 1, counter),
        messageFrom(15, 7, 3 * FULL + 100, counter)};
    for (size_t round = 0; round < 5; ++round) {
      for (const auto& fragments : messages) {
        if (round < fragments.size()) send(pcap, fragments[round]);
      }
      send(pcap, messageFrom(static_cast<uint8_t>(round), 9, 28, counter)[0]);
    }
  }));

  // Four of the largest messages fill the room exactly; a fifth BEGIN finds none of it, and its
  // later fragments no open message.
  count(compare("over the budget", [&](PcapWriter& pcap) {
    std::vector<std::vector<Bytes>> messages;
    for (uint8_t plid = 1; plid <= 5; ++plid) messages.push_back(messageFrom(plid, 3, LARGEST, counter));
    for (size_t part = 0; part < 5; ++part) {
      for (const auto& fragments : messages) send(pcap, fragments[part]);
    }
    // With the room free again, the fifth sender's message goes through.
    for (const auto& fragment : messages[4]) send(pcap, fragment);
  }));

  // Ten messages of two full fragments from the PF manager fill the room; unfinished messages are
  // given up for a BEGIN once they have waited 1 s, the oldest first, and not a microsecond sooner.
  count(compare("given up after 1 s", [&](PcapWriter& pcap) {
    std::vector<std::vector<Bytes>> waiting;
    for (uint8_t channel = 0; channel < 10; ++channel) {
      waiting.push_back(messageFrom(PF_MANAGER_PD_ID, channel, 2 * FULL, counter));
      send(pcap, waiting.back()[0]);  // frames 1-10, 0 to 9 ms
    }
    const auto largest = [&](uint8_t channel) { return messageFrom(4, channel, LARGEST, counter); };
    pcap.nextAt(1s - 1us);
    send(pcap, largest(20)[0]);  // the oldest has waited 1 us less than 1 s
    pcap.nextAt(1s + 1ms);
    send(pcap, largest(21)[0]);  // the second waited exactly 1 s: both given up, still no room
    pcap.nextAt(1s + 2ms);
    const auto fits = largest(22);
    send(pcap, fits[0]);  // the third is given up too, and there is room
    for (size_t i = 1; i < fits.size(); ++i) send(pcap, fits[i]);
    send(pcap, waiting[0][1]);  // its message was given up: an END before BEGIN
    send(pcap, waiting[9][1]);  // still waiting: delivered
    pcap.nextAt(20s);
    // Every message left has waited long: a BEGIN takes the room it needs, the oldest first, until
    // platform 4's own BEGINs fill the share of the platforms other than the PF manager's.
    for (uint8_t channel = 30; channel < 34; ++channel) send(pcap, largest(channel)[0]);
  }));

  // The PF manager's room: other platforms hold at most three of the four largest messages, so
  // its messages still fit; its own are given up for another platform only while the room as a
  // whole is short, never for the others' share alone.
  count(compare("the PF manager's room", [&](PcapWriter& pcap) {
    std::vector<std::vector<Bytes>> others;
    for (uint8_t channel = 1; channel <= 3; ++channel) {
      others.push_back(messageFrom(2, channel, LARGEST, counter));
      send(pcap, others.back()[0]);
    }
    send(pcap, messageFrom(2, 4, LARGEST, counter)[0]);  // over the share, though the room has space
    const auto pfLargest = messageFrom(PF_MANAGER_PD_ID, 1, LARGEST, counter);
    send(pcap, pfLargest[0]);  // in the room kept for it
    const auto pfRequest = messageFrom(PF_MANAGER_PD_ID, 2, 2 * FULL + 1, counter);
    send(pcap, pfRequest[0]);  // nothing old enough to give up: over the budget
    for (size_t i = 1; i < pfLargest.size(); ++i) send(pcap, pfLargest[i]);
    for (const auto& fragment : pfRequest) send(pcap, fragment);
    for (const auto& fragments : others) {
      for (size_t i = 1; i < fragments.size(); ++i) send(pcap, fragments[i]);
    }
    // An old message of the PF manager's and a full share of fresh ones: a BEGIN of a third
    // platform finds both short, gives up the PF manager's, and still lacks the share.
    const auto pfOld = messageFrom(PF_MANAGER_PD_ID, 3, 2 * FULL, counter);
    send(pcap, pfOld[0]);
    pcap.nextAt(2s);
    for (uint8_t channel = 1; channel <= 3; ++channel) send(pcap, messageFrom(2, channel, LARGEST, counter)[0]);
    send(pcap, messageFrom(3, 1, LARGEST, counter)[0]);
    send(pcap, pfOld[1]);  // given up: an END before BEGIN
    // A message of the PF manager's waiting long while the room as a whole has space: the share
    // alone never gives it up.
    const auto pfWaiting = messageFrom(PF_MANAGER_PD_ID, 4, 2 * FULL, counter);
    send(pcap, pfWaiting[0]);
    pcap.nextAt(5s);
    send(pcap, messageFrom(3, 2, 2 * FULL, counter)[0]);  // gives up one of platform 2's instead
    send(pcap, pfWaiting[1]);                              // still open: delivered
  }));

  // A BEGIN on a slot whose message is unfinished keeps that message's age, however often it is
  // renewed; one that the receiver then refuses leaves the slot empty, and the next BEGIN there
  // starts a new age.
  count(compare("a renewed BEGIN keeps its age", [&](PcapWriter& pcap) {
    std::vector<Bytes> begins;
    for (uint8_t channel = 1; channel <= 3; ++channel) {
      begins.push_back(messageFrom(2, channel, LARGEST, counter)[0]);
      send(pcap, begins.back());
    }
    pcap.nextAt(900ms);
    send(pcap, begins[0]);
    pcap.nextAt(1800ms);
    send(pcap, begins[0]);
    pcap.nextAt(1900ms);
    send(pcap, messageFrom(3, 1, 2 * FULL, counter)[0]);  // gives up channel 1: its age runs from 0 s
    send(pcap, slice(begins[1], 0, 1000));                 // not full: channel 2 is emptied
    pcap.nextAt(2100ms);
    send(pcap, begins[1]);  // a new age from 2.1 s
    send(pcap, messageFrom(2, 3, 100, counter)[0]);  // a whole message ends channel 3's
    send(pcap, begins[2]);                           // a new age from 2.1 s
    pcap.nextAt(3s);
    send(pcap, messageFrom(3, 2, LARGEST, counter)[0]);  // platform 3's first is the only one old enough
    pcap.nextAt(3200ms);
    send(pcap, messageFrom(3, 3, LARGEST, counter)[0]);  // channels 2 and 3 of platform 2 are 1.1 s old
  }));

  // The attack that kept the room full: four BEGINs announcing the largest message, on four
  // channels of platform 11, sent again every 4.5 s and never finished, with the PF manager's
  // requests of three fragments (sent back to back) each second between them. Every request gets
  // through.
  const auto attack = compare("BEGINs renewed every 4.5 s", [&](PcapWriter& pcap) {
    const Bytes announcing = slice(zeq_test::eliMessageAnnouncing(LARGEST - HEADER, FULL - HEADER), 0, FULL);
    uint16_t pfCounter = 0;
    for (int tenth = 0; tenth < 200; ++tenth) {
      const auto at = std::chrono::milliseconds(100 * tenth);
      if (tenth % 45 == 0) {
        pcap.nextAt(at);
        for (uint8_t channel = 0; channel < 4; ++channel) send(pcap, datagram(11, FRAGMENT_BEGIN, channel, announcing));
      }
      if (tenth % 10 == 5) {
        pcap.nextAt(at);
        const Bytes request = zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, Bytes(2 * FULL + 1 - HEADER, 0x52));
        for (const Bytes& fragment : zeq_test::fragmentsOf(request, PF_MANAGER_PD_ID, 1, pfCounter)) send(pcap, fragment);
      }
    }
  });
  count(attack);
  size_t requests = 0;
  for (const auto& [frame, outcome] : attack) requests += outcome.delivered.rfind("131007 2/0/2/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(requests, 20u) << "the PF manager's requests delivered while platform 11 renews its BEGINs";

  // A sender's new first fragment ends its unfinished message, and frees that room before the
  // new one is judged; a BEGIN-END then delivers on the slot at once.
  count(compare("repeated BEGINs", [&](PcapWriter& pcap) {
    std::vector<std::vector<Bytes>> full;
    for (uint8_t plid = 1; plid <= 4; ++plid) full.push_back(messageFrom(plid, 5, LARGEST, counter));
    for (const auto& fragments : full) send(pcap, fragments[0]);
    send(pcap, full[0][0]);  // the same BEGIN again: room for itself
    send(pcap, full[1][1]);
    send(pcap, messageFrom(2, 5, LARGEST, counter)[0]);  // a new message on a slot with one in progress
    send(pcap, full[1][2]);  // a MIDDLE of the message discarded: appended to the new one
    send(pcap, messageFrom(3, 5, 100, counter)[0]);  // a whole message on an open slot
    Bytes unmarked = full[3][0];
    unmarked[4] = 0;
    send(pcap, unmarked);  // without the mark: the slot's message is discarded all the same
    pcap.nextAt(10s);
    send(pcap, full[0][0]);
    send(pcap, messageFrom(5, 5, LARGEST, counter)[0]);
    send(pcap, messageFrom(6, 5, LARGEST, counter)[0]);
    send(pcap, messageFrom(7, 5, LARGEST, counter)[0]);  // gives up the oldest: full[1]'s replacement
  }));

  // One datagram of each kind the receiver rejects, each on a slot of its own.
  count(compare("every reject kind", [&](PcapWriter& pcap) {
    const Bytes short3 = messageFrom(0, 1, 2 * FULL + 1, counter)[0];
    const auto begin = [&](uint8_t channel, uint32_t announced) {
      return datagram(1, FRAGMENT_BEGIN, channel, slice(zeq_test::eliMessageAnnouncing(announced - HEADER, FULL - HEADER), 0, FULL));
    };
    send(pcap, Bytes{0x30});
    send(pcap, Bytes{0x30, 0x01, 0x00});
    send(pcap, datagram(1, FRAGMENT_BEGIN, 1, Bytes(10, 0xEC)));
    send(pcap, datagram(1, FRAGMENT_BEGIN_END, 2, Bytes(19, 0xEC)));
    send(pcap, datagram(1, FRAGMENT_BEGIN, 3, Bytes(FULL, 0)));
    send(pcap, datagram(1, FRAGMENT_BEGIN_END, 4, Bytes(28, 0)));
    send(pcap, datagram(1, FRAGMENT_BEGIN, 5, slice(short3, 4, 1000)));
    send(pcap, begin(6, LARGEST + 1));
    send(pcap, begin(7, FULL - 1));
    send(pcap, begin(8, FULL));  // announcing exactly its own data: room for it alone
    send(pcap, datagram(1, FRAGMENT_MIDDLE, 9, Bytes(FULL, 1)));
    send(pcap, datagram(1, FRAGMENT_END, 10, Bytes(5, 1)));
    const auto two = messageFrom(2, 11, FULL + 1, counter);
    send(pcap, two[0]);
    send(pcap, datagram(2, FRAGMENT_MIDDLE, 11, Bytes(FULL - 1, 1)));  // not full: dropped alone
    send(pcap, datagram(2, FRAGMENT_MIDDLE, 11, Bytes(FULL, 1)));      // past the end: dropped alone
    send(pcap, two[1]);                                                  // and the message is whole
    const auto three = messageFrom(2, 12, 2 * FULL + 1, counter);
    send(pcap, three[0]);
    send(pcap, three[2]);  // the MIDDLE lost: too short at its END
    send(pcap, three[0]);
    send(pcap, three[1]);
    send(pcap, datagram(2, FRAGMENT_END, 12, Bytes(2, 1)));  // one byte too many
    send(pcap, datagram(3, FRAGMENT_BEGIN_END, 13, zeq_test::eliMessageAnnouncing(65503, 8)));
    send(pcap, datagram(3, FRAGMENT_BEGIN_END, 14, zeq_test::eliMessageAnnouncing(9, 8)));
    send(pcap, datagram(3, FRAGMENT_BEGIN_END, 15, zeq_test::eliMessageAnnouncing(FULL - HEADER, FULL - HEADER)));
  }));

  // Senders on a few slots at once, in random order and at random pauses (up to 3 s), sending
  // messages of one to five fragments with a fragment now and then lost, repeated, cut short,
  // without its mark, or from a sender that starts over.
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    count(compare("random " + std::to_string(seed), [&](PcapWriter& pcap) {
      std::mt19937 random(seed);
      const auto draw = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
      std::map<std::pair<uint8_t, uint8_t>, std::pair<std::vector<Bytes>, size_t>> sending;  // fragments, next
      auto stamp = 0us;
      for (int step = 0; step < 300; ++step) {
        stamp += std::chrono::microseconds(draw(4) == 0 ? draw(3000000) : draw(2000));
        pcap.nextAt(stamp);
        const auto slot = std::make_pair(static_cast<uint8_t>(draw(4)), static_cast<uint8_t>(draw(3)));
        auto& [fragments, next] = sending[slot];
        if (next >= fragments.size() || draw(40) == 0) {
          const size_t size = draw(3) == 0 ? HEADER + draw(FULL - HEADER) : FULL + 1 + draw(static_cast<uint32_t>(LARGEST - FULL));
          fragments = messageFrom(slot.first, slot.second, size, counter);
          next = 0;
        }
        Bytes fragment = fragments[next];
        switch (draw(30)) {
          case 0: ++next; continue;  // lost before it reached the receiver
          case 1: break;             // sent twice
          case 2: fragment.resize(4 + draw(static_cast<uint32_t>(fragment.size() - 4))); ++next; break;
          case 3: fragment[4] ^= 0xFF; ++next; break;
          default: ++next;
        }
        send(pcap, fragment);
      }
    }));
  }

  // The captures above between them hold every verdict of the reassembly, so that no kind goes
  // unchecked.
  for (const char* kind :
       {"reassembly-short-datagram", "reassembly-short-header", "reassembly-second-message", "reassembly-no-mark",
        "reassembly-begin-not-full", "reassembly-begin-too-large", "reassembly-begin-too-small",
        "reassembly-over-budget", "reassembly-given-up", "reassembly-middle-before-begin",
        "reassembly-middle-not-full", "reassembly-middle-past-end", "reassembly-end-before-begin",
        "reassembly-size-mismatch", "reassembly-begin-end-too-large", "reassembly-begin-end-size"}) {
    EXPECT_GT(kinds.count(kind), 0u) << kind;
  }
  // So do they every verdict of the room: the share, the budget, and the PF manager's message given
  // up while the room as a whole is short.
  for (const char* verdict : {"ELI reassembly: dropped a BEGIN of platform 2 announcing",
                              "ELI reassembly: dropped a BEGIN announcing", "message of platform 0 channel",
                              "message of platform 2 channel"}) {
    EXPECT_TRUE(std::any_of(budgetTexts.begin(), budgetTexts.end(),
                            [&](const std::string& text) { return text.find(verdict) != std::string::npos; }))
        << verdict;
  }
}

}  // namespace
