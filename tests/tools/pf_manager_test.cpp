// pf_manager as a PD and its user see it: the test plays the PD (it listens on 60000 and sends
// to 60001) and reads what the tool sends and prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "ELI_Message.hpp"
#include "fake_pf_manager.hpp"
#include "json_lines.hpp"
#include "tool_process.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using zeq_test::Bytes;
using zeq_test::PdProcess;

namespace {

using FakePd = zeq_test::FakePfManager;

// The bytes pf_manager sends for a status: platform 0 on channel 1, header from PD 0.
std::string statusDatagram(uint16_t counter, uint8_t status) {
  // The first 4 bytes are the fragment header: 0x30 is BEGIN-END joined with platform 0, then
  // channel 1, then the counter with its high byte first, so counter 2 gives "00 02". The 20-byte
  // message header and the 8-byte payload follow, which makes 32 bytes. The last four, 00 01 7C
  // 22, are deployment 97314. At three characters a byte the text takes 96 with its closing null,
  // well within the buffer.
  char text[200];
  snprintf(text, sizeof text,
           "30 01 %02X %02X EC 0A 02 02 00 00 00 00 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 %02X 00 01 7C 22",
           counter >> 8, counter & 0xFF, status);
  return text;
}

// Input cut short on purpose: a status payload of 2 bytes, and the header of a BEGIN-END from
// platform 1 on channel 1 to take the first bytes of.
const Bytes shortStatus =
    zeq_test::firstBytes(zeq_test::recordBytes(PlatformStatus{PD_STATUS_DOWN, DEPLOYMENT_ID}), 2);
// The braces give platform, part, channel and counter in that order. With no body after it the
// datagram is just the 4-byte fragment header, so any shorter piece of it cannot be a fragment: 1
// byte is too few to name the channel, while 3 bytes still give platform and channel but not the
// whole counter.
const Bytes soleHeader = zeq_test::fragmentDatagram({1, FRAGMENT_BEGIN_END, 1, 0}, {});

// What the tool printed after its time column, for the lines that start with `direction`.
std::vector<std::string> printed(PdProcess& tool, const std::string& direction) {
  // The output is read and split anew on every call, so a caller that polls sees lines that have
  // come since the last call.
  std::vector<std::string> lines;
  for (const std::string& line : zeq_test::timedLines(tool.output())) {
    // The space after the direction is part of the match and is cut off with it: for "tx", the
    // line "tx raw datagram of 32 bytes" gives "raw datagram of 32 bytes". Lines of another kind,
    // such as notes that begin with "--", are left out.
    if (line.starts_with(direction + " ")) lines.push_back(line.substr(direction.size() + 1));
  }
  return lines;
}

// Polls up to 250 times at 20 ms, about 5 s in all, and counts once more at the end so that a line
// from the last pause is not missed. More lines than `count` also satisfy it; a test that wants no
// extra lines must compare the whole list afterwards.
bool waitForPrinted(PdProcess& tool, const std::string& direction, size_t count) {
  for (int i = 0; i < 250 && printed(tool, direction).size() < count; ++i) std::this_thread::sleep_for(20ms);
  return printed(tool, direction).size() >= count;
}

// The tool with its standard error written to errors.txt in its directory, apart from its output.
PdProcess::Options errorsApart(PdProcess::Options options) {
  // With `sh -c`, the first word after the script is $0 and the rest are $@, so the tool's path
  // must come straight before its own arguments. The path has to be copied here before `binary` is
  // overwritten below, or the shell would start itself. The `exec` puts the tool in the shell's
  // place, so the process the test signals and waits for is the tool.
  options.arguments.insert(options.arguments.begin(), {"-c", "exec \"$0\" \"$@\" 2>errors.txt", options.binary});
  options.binary = "/bin/sh";
  return options;
}

// Works only for a tool started through errorsApart, which makes errors.txt. The text may stand
// anywhere in the file, so this proves that a message came but not that it came alone; about 5 s
// pass before it gives up.
bool waitForErrors(PdProcess& tool, const std::string& text) {
  for (int i = 0; i < 250; ++i) {
    if (tool.readFile("errors.txt").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Counts lines of whatever kind, unlike waitForPrinted. That suits JSON output, where a record has
// no direction column to select by and the test knows the total it waits for.
bool waitForLines(PdProcess& tool, size_t count) {
  for (int i = 0; i < 250 && zeq_test::linesOf(tool.output()).size() < count; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  return zeq_test::linesOf(tool.output()).size() >= count;
}

// While it lives, 127.0.0.1 is no address of this network namespace (the test's own), so that
// every send to the PD's port fails with "Network is unreachable".
struct LoopbackAddressGone {
  // Taking the address away needs the right to administer the network namespace; without it the
  // command fails and `ok` stays false.
  LoopbackAddressGone() { ok = std::system("ip addr del 127.0.0.1/8 dev lo") == 0; }
  // The address is put back only if it was really removed, since adding one that is still there
  // fails too. A failure here is recorded with EXPECT because a destructor cannot use ASSERT, and
  // it matters: the tests that follow talk over 127.0.0.1.
  ~LoopbackAddressGone() {
    if (ok) {
      EXPECT_EQ(std::system("ip addr add 127.0.0.1/8 dev lo"), 0);
    }
  }
  // Whether the address is really gone. A test must assert this before it expects a send to fail,
  // or it would blame the tool for an `ip` command that did not work.
  bool ok;
};

}  // namespace

// The PD's socket is opened before the tool starts, here and in the other tests that play the PD,
// because a UDP datagram sent to a port nobody holds is lost and the first announcement would
// never be seen.
TEST(PfManager, AnnouncesItselfAndKeepsItsHeartbeatUntilTerminated) {
  FakePd pd(60000, 60001);
  PdProcess tool(zeq_test::pfManager({"--heartbeat", "0.2"}));
  // The announcement at the start and the heartbeats after it are the same message; only the
  // fragment counter moves, 0, 1, 2. At 0.2 s a beat the three arrive in under half a second, and
  // the 5 s is room for a slow start.
  for (uint16_t counter = 0; counter < 3; ++counter) {
    const auto status = pd.receive(5s);
    ASSERT_TRUE(status) << tool.output();
    ASSERT_EQ(status->datagrams.size(), 1u);
    EXPECT_EQ(zeq_test::hex(status->datagrams[0]), statusDatagram(counter, 1));
  }
  // The text after << is evaluated only when the check fails, that is, when there is at least one
  // fault for front() to return.
  EXPECT_TRUE(pd.faults().empty()) << pd.faults().front();
  // The tool prints a message after sending it, so having received the third datagram does not
  // mean its line is out. The wait also makes sure that index 2 exists below.
  ASSERT_TRUE(waitForPrinted(tool, "tx", 3));
  EXPECT_EQ(printed(tool, "tx")[2], "BEGIN-END#2 PD PLATFORM_STATUS from PD 0: status UP (1), deployment 97314");
  kill(tool.pid(), SIGTERM);
  // Being terminated is a normal end for the tool: it must exit with 0 of its own accord rather
  // than die of the signal.
  EXPECT_EQ(tool.waitForExit(5s), 0);
}

TEST(PfManager, AnnouncesTheStatusAskedForOnceWithoutHeartbeat) {
  FakePd pd(60000, 60001);
  PdProcess tool(zeq_test::pfManager({"--status", "down", "--heartbeat", "0"}));
  const auto status = pd.receive(5s);
  ASSERT_TRUE(status) << tool.output();
  // The second 0 is the status byte, DOWN; the counter is 0 as for any first datagram.
  EXPECT_EQ(zeq_test::hex(status->datagrams[0]), statusDatagram(0, 0));
  // Nothing may come, so this always costs the full second when the test passes.
  EXPECT_FALSE(pd.receive(1s)) << "no heartbeat";
}

TEST(PfManager, PrintsEachMessageFromThePdDecoded) {
  FakePd pd(60000, 60001);
  PdProcess tool(zeq_test::pfManager({"--heartbeat", "0"}));
  ASSERT_TRUE(pd.receive(5s));
  using zeq_test::platformMessage;
  // The order of the cases is part of what they expect: the number after # is the fragment
  // counter, which goes up by one per datagram sent. The message of 131007 bytes is two fragments
  // of 65503 bytes and one of a single byte, so it takes 8, 9 and 10 and the next case has 11. A
  // case put in the middle shifts the numbers of all that follow. Of a payload with no decoder, at
  // most 16 bytes are shown.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {zeq_test::platformStatus(PD_STATUS_UP, OWN_PD_ID),
       "BEGIN-END#0 PD PLATFORM_STATUS from PD 1: status UP (1), deployment 97314"},
      {zeq_test::platformStatus(PD_STATUS_DOWN, OWN_PD_ID),
       "BEGIN-END#1 PD PLATFORM_STATUS from PD 1: status DOWN (0), deployment 97314"},
      {zeq_test::platformStatus(2, 3), "BEGIN-END#2 PD PLATFORM_STATUS from PD 3: status 2 (neither UP nor DOWN), deployment 97314"},
      {platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{EUID_ALL}, 1),
       "BEGIN-END#3 PD VERSIONED_DATA_PULL from PD 1: euid ALL (0xFFFFFFFF)"},
      {platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{17}, 1),
       "BEGIN-END#4 PD VERSIONED_DATA_PULL from PD 1: euid 17"},
      {platformMessage(UNKNOWN_OPERATION, UnknownOperation{5}, 1),
       "BEGIN-END#5 PD UNKNOWN_OPERATION from PD 1: euid 5"},
      {platformMessage(PLATFORM_STATUS_REQUEST, {}, 1), "BEGIN-END#6 PD PLATFORM_STATUS_REQUEST from PD 1"},
      {zeq_test::eliMessage(ELI_DOMAIN_SERVICE_OP, 1, 0x341062d2, {1, 2, 3}),
       "BEGIN-END#7 SERVICE_OP UID 0x341062D2 from PD 1: 3 payload bytes: 01 02 03"},
      {platformMessage(9, Bytes(131007 - 20, 0x33), 1),
       "BEGIN#8,MIDDLE#9,END#10 PD ID 9 from PD 1: 130987 payload bytes: 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 "
       "33 ..."},
      {platformMessage(PLATFORM_STATUS, shortStatus, 1),
       "BEGIN-END#11 PD PLATFORM_STATUS from PD 1: 2 payload bytes, too short for a PlatformStatus"},
      {platformMessage(VERSIONED_DATA_PULL, {}, 1),
       "BEGIN-END#12 PD VERSIONED_DATA_PULL from PD 1: 0 payload bytes, too short for a VersionedDataPull"},
      {zeq_test::eliMessage(7, 1, 1, {}), "BEGIN-END#13 domain 7 ID 1 from PD 1: 0 payload bytes"},
  };
  std::vector<std::string> expected;
  for (const auto& [message, line] : cases) {
    pd.send(message, OWN_PD_ID, 1);
    expected.push_back(line);
  }
  ASSERT_TRUE(waitForPrinted(tool, "rx", expected.size())) << tool.output();
  // Compares the whole list in order, so a line printed twice or one too many fails here although
  // the wait above let it through.
  EXPECT_THAT(printed(tool, "rx"), ElementsAreArray(expected));
}

// The cases are raw datagrams with their fragment headers written out, so that the test chooses
// part, channel and counter itself. A refusal must cost no more than the datagram it concerns:
// later cases are still reported and the tool is alive at the end.
TEST(PfManager, ReportsEachDatagramItsReassemblyRefusesAndGoesOn) {
  FakePd pd(60000, 60001);
  PdProcess tool(zeq_test::pfManager({"--heartbeat", "0"}));
  ASSERT_TRUE(pd.receive(5s));
  using zeq_test::fragmentDatagram;
  // A good status message until its second byte is changed: the header opens with the mark EC 0A,
  // and EC 0B is no longer it.
  Bytes unmarked = zeq_test::platformStatus(PD_STATUS_UP, 1);
  unmarked[1] = 0x0B;
  const Bytes threeFragments = zeq_test::platformMessage(9, Bytes(131007 - 20, 0x33), 1);
  // 65503 bytes is what one full fragment carries, the largest UDP payload over IPv4, 65507, less
  // the 4-byte fragment header. As a BEGIN this is quite valid and leaves a message open that is
  // never completed.
  const Bytes firstOfThree(threeFragments.begin(), threeFragments.begin() + 65503);
  // Each datagram is paired with the lines it must cause, from none to two. The channels are kept
  // apart so that one case leaves no unfinished message in the way of another, except on channel
  // 3: there a BEGIN is accepted silently, and the BEGIN-END after it is reported as interrupting
  // it and then still decoded. The announced 4294967315 bytes are 0xFFFFFFFF of payload plus the
  // 20-byte header, a sum that 32 bits would wrap round to 19.
  const std::vector<std::pair<Bytes, std::vector<std::string>>> cases = {
      {{}, {"datagram of 0 bytes: ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header"}},
      {zeq_test::firstBytes(soleHeader, 1),
       {"datagram of 1 bytes: ELI reassembly: dropped a datagram of 1 bytes, shorter than a fragment header"}},
      {zeq_test::firstBytes(soleHeader, 3),
       {"datagram of 3 bytes from platform 1 channel 1: ELI reassembly: dropped a datagram of 3 bytes, shorter than a "
        "fragment header"}},
      {fragmentDatagram({1, FRAGMENT_END, 6, 9}, Bytes(100, 1)),
       {"END#9 from platform 1 channel 6: reassemble ERROR - END received before BEGIN"}},
      {fragmentDatagram({1, FRAGMENT_BEGIN_END, 2, 10}, unmarked),
       {"BEGIN-END#10 from platform 1 channel 2: reassemble ERROR -  incorrect message format (no ECOA mark in ELI "
        "header)"}},
      {fragmentDatagram({1, FRAGMENT_BEGIN, 4, 11}, zeq_test::eliMessageAnnouncing(0xFFFFFFFF, 65483)),
       {"BEGIN#11 from platform 1 channel 4: ELI reassembly: dropped a BEGIN announcing 4294967315 bytes, more than the "
        "largest message of 327515 bytes"}},
      {zeq_test::withReservedBits(fragmentDatagram({15, FRAGMENT_BEGIN_END, 255, 0xFFFF}, Bytes(65503, 0xFF))),
       {"BEGIN-END#65535 from platform 15 channel 255: reassemble ERROR -  incorrect message format (no ECOA mark in "
        "ELI header)"}},
      {fragmentDatagram({1, FRAGMENT_BEGIN, 3, 12}, firstOfThree), {}},
      {fragmentDatagram({1, FRAGMENT_BEGIN_END, 3, 13}, zeq_test::platformStatus(PD_STATUS_UP, 1)),
       {"BEGIN-END#13 from platform 1 channel 3: reassemble ERROR - received a 2nd message from same sender without "
        "completing 1st!",
        "BEGIN-END#13 PD PLATFORM_STATUS from PD 1: status UP (1), deployment 97314"}},
  };
  std::vector<std::string> expected;
  for (const auto& [datagram, lines] : cases) {
    // Asserted, so that a datagram the test itself could not send is not taken for a line the tool
    // failed to print.
    ASSERT_TRUE(pd.sendDatagram(datagram));
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  ASSERT_TRUE(waitForPrinted(tool, "rx", expected.size())) << tool.output();
  EXPECT_THAT(printed(tool, "rx"), ElementsAreArray(expected));
  EXPECT_TRUE(tool.running());
}

TEST(PfManager, CommandsSendWhatTheyNameInTheOrderTyped) {
  FakePd pd(60000, 60001);
  PdProcess tool(zeq_test::pfManager({"--heartbeat", "0"}, true));
  ASSERT_TRUE(pd.receive(5s));
  // The input mixes commands with lines that must send nothing: the empty line, the unknown word,
  // `send` without a size, and `raw` with half a byte. Spaces around a command are allowed, and
  // numbers may be decimal or hexadecimal.
  ASSERT_TRUE(tool.writeInput(
      "request\n"
      "pull\n"
      "  pull 0x11  \n"
      "\n"
      "send 9 131000\n"
      "send 0x341062d2 3 1\n"
      "frobnicate\n"
      "send 9\n"
      "raw 30 00 12 34 EC0A0202 00000000 00000001 00000008 00000000 00000007 00017C22\n"
      "raw 3\n"
      "status down\n"));
  // What must arrive for one accepted command. `counters` has an entry per fragment, so its length
  // also states how many datagrams the message was cut into.
  struct Expected {
    uint8_t domain;
    uint32_t id;
    size_t payload;
    uint32_t firstField;  // 0xDEADBEEF: no field
    std::vector<uint16_t> counters;
  };
  // Counting starts at 1 because the announcement took 0, and refused lines use no number. The
  // 131000 bytes make a message of 131020 with the header, hence three fragments, 4 to 6. The raw
  // datagram carries the 0x1234 typed in it and does not touch the tool's own counter, so the
  // status after it has 8. A payload of 3 bytes is too short to hold a first field.
  const std::vector<Expected> expected = {
      {ELI_DOMAIN_PD, PLATFORM_STATUS_REQUEST, 0, 0xDEADBEEF, {1}},
      {ELI_DOMAIN_PD, VERSIONED_DATA_PULL, 4, EUID_ALL, {2}},
      {ELI_DOMAIN_PD, VERSIONED_DATA_PULL, 4, 0x11, {3}},
      {ELI_DOMAIN_PD, 9, 131000, 0x00010203, {4, 5, 6}},
      {ELI_DOMAIN_SERVICE_OP, 0x341062d2, 3, 0xDEADBEEF, {7}},
      {ELI_DOMAIN_PD, PLATFORM_STATUS, 8, 7, {0x1234}},
      {ELI_DOMAIN_PD, PLATFORM_STATUS, 8, PD_STATUS_DOWN, {8}},
  };
  for (const Expected& want : expected) {
    const auto message = pd.receive(5s);
    ASSERT_TRUE(message) << tool.output();
    // Byte 3 of the message header is the domain, after the two bytes of the mark and the version.
    EXPECT_EQ(message->message[3], want.domain);
    EXPECT_EQ(message->id(), want.id);
    EXPECT_EQ(message->payloadSize(), want.payload);
    EXPECT_EQ(message->logicalPlatform(), PF_MANAGER_PD_ID);
    EXPECT_EQ(message->platformID, 0);
    EXPECT_EQ(message->firstPayloadField(), want.firstField);
    EXPECT_EQ(message->counters, want.counters);
    if (want.id == 9) {
      // The payload starts after the 20-byte header and counts up, starting again at 0 after 255,
      // so a fragment lost, doubled or put in the wrong place shows. ASSERT stops at the first
      // wrong byte instead of reporting up to 131000 of them.
      for (size_t i = 0; i < want.payload; ++i) ASSERT_EQ(message->message[20 + i], static_cast<uint8_t>(i)) << i;
    }
  }
  EXPECT_TRUE(pd.faults().empty()) << pd.faults().front();
  // The tool prints after it sends: its lines may still be on their way.
  for (const char* line : {"pf_manager: unknown command 'frobnicate' (help lists the commands)\n",
                           "pf_manager: wrong arguments for send (help lists the commands)\n",
                           "pf_manager: usage: raw HEX...",
                           " tx BEGIN#4,MIDDLE#5,END#6 PD ID 9 from PD 0: 131000 payload bytes: 00 01 02 03 04 05 06 07 "
                           "08 09 0A 0B 0C 0D 0E 0F ...\n",
                           " tx raw datagram of 32 bytes\n"}) {
    EXPECT_TRUE(tool.waitForOutput(line, 5s)) << line << "\n" << tool.output();
  }

  // Sent only now, when the lines above have been waited for, so that the end of the tool cannot
  // cut them off. `quit` itself is accepted; the 3 comes from the lines refused earlier.
  ASSERT_TRUE(tool.writeInput("quit\n"));
  EXPECT_EQ(tool.waitForExit(5s), 3) << "commands were refused";
}

TEST(PfManager, FallsSilentForTheTimeAskedThenAnnouncesAgain) {
  FakePd pd(60000, 60001);
  PdProcess tool(zeq_test::pfManager({"--heartbeat", "0.1", "--at", "0.5=silent 1.5", "--exit-after", "3"}));
  // Collects arrivals until none has come for 2.5 s. That limit must stay longer than the silence
  // of 1.5 s, or the loop would end in the middle of it; as it is, it ends once the tool has
  // exited after its 3 s.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  while (auto status = pd.receive(2500ms)) arrivals.push_back(std::chrono::steady_clock::now());
  EXPECT_EQ(tool.waitForExit(5s), 0);
  auto longest = std::chrono::steady_clock::duration::zero();
  // The longest gap between neighbouring arrivals. It starts at zero, so with fewer than two
  // arrivals the check below fails rather than passes.
  for (size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  EXPECT_GE(longest, 1500ms) << "no heartbeat while silent";
  // At 0.1 s a beat, about 5 fit before the silence and about 10 into the second after it; asking
  // for 8 leaves room for a busy machine.
  EXPECT_GE(arrivals.size(), 8u) << "heartbeats before and after the silence";
  EXPECT_THAT(tool.output(), HasSubstr(" -- silent for 1.5 s: no heartbeat until then\n"));
  EXPECT_THAT(tool.output(), HasSubstr(" -- silence over\n"));
}

TEST(PfManager, RefusesWrongArgumentsAndATakenPort) {
  // Beside words that are no option or no number, the list has values just outside a range (port
  // 0, port 65536, an answer time of 0), two options that contradict each other, and `--at` with a
  // command that is unknown or incomplete. Such a command has to be refused at the start, not when
  // its time comes.
  const std::vector<std::vector<std::string>> wrong = {
      {"--heartbeat", "often"}, {"--heartbeat", "-1"}, {"--heartbeat"},        {"--status", "sideways"},
      {"--at", "soon=request"}, {"--at", "1=frobnicate"}, {"--at", "1=send 9"}, {"--at", "1"},
      {"--exit-after", "x"},    {"--bogus"},             {"extra"},          {"--exit-on-eof", "--no-input"},
      {"--listen-port", "0"},   {"--pd-port", "65536"},  {"--pd-port", "x"}, {"--expect-answer", "0"},
      {"--expect-answer", "soon"},
  };
  for (const auto& arguments : wrong) {
    PdProcess tool(zeq_test::pfManager(arguments));
    // `arguments[1]` is read only if it exists, as some of the lists hold a single word.
    EXPECT_EQ(tool.waitForExit(5s), 2) << arguments[0] << " " << (arguments.size() > 1 ? arguments[1] : "");
    EXPECT_THAT(tool.output(), HasSubstr("pf_manager: ")) << arguments[0];
  }
  {
    PdProcess help(zeq_test::pfManager({"--help"}));
    EXPECT_EQ(help.waitForExit(5s), 0);
    // Where a text begins with a newline, it must stand at the start of a line of the help. Those
    // are the exit statuses the other tests rely on, so a change to a status has to be made in
    // both places.
    for (const char* text : {"Usage: pf_manager", "127.0.0.1:60001", "127.0.0.1:60000", "--heartbeat SECONDS",
                             "silent SECONDS", "send ID SIZE [DOMAIN]", "--listen-port PORT",
                             "--pd-port PORT", "--expect-answer SECONDS",
                             "\n  0  every command taken and sent, every request answered in time\n",
                             "\n  1  could not start: its port is taken",
                             "\n  2  a wrong argument",
                             "\n  3  a command was refused (not a command, wrong arguments) or what it sends could",
                             "\n  4  with --expect-answer, a request the PD did not answer in time"}) {
      EXPECT_THAT(help.output(), HasSubstr(text));
    }
  }
  {
    PdProcess version(zeq_test::pfManager({"--version"}));
    EXPECT_EQ(version.waitForExit(5s), 0);
    EXPECT_EQ(version.output(), "pf_manager (zeq) " ZEQ_PROJECT_VERSION "\n");
  }
  // Holds the port until the end of the test, so the tool finds it in use whenever it gets round
  // to binding it. The exit status is 1 here, apart from the 2 for wrong arguments.
  zeq_test::UdpPort taken(60001);
  PdProcess tool(zeq_test::pfManager({}));
  EXPECT_EQ(tool.waitForExit(5s), 1);
  EXPECT_THAT(tool.output(), HasSubstr("pf_manager: cannot listen on 127.0.0.1:60001: Address already in use"));
}

TEST(PfManager, JsonLinesCarryEveryDecodedValueAndEveryByteOfACommand) {
  // Taken before the tool is started: this is the lower bound for every "time_ns" it writes,
  // checked at the end. It reads the real-time clock, as the field is a wall-clock time.
  const int64_t start = zeq_test::wallClockNs();
  FakePd pd(60000, 60001);
  PdProcess tool(errorsApart(zeq_test::pfManager({"--json", "--heartbeat", "0", "--at", "0=pull 7"}, true)));
  // Two messages are awaited, the announcement and the `pull 7` given with --at. They use up the
  // tool's counters 0 and 1, and waiting for both puts their records before those of the messages
  // the test sends next.
  ASSERT_TRUE(pd.receive(5s)) << tool.output();
  ASSERT_TRUE(pd.receive(5s)) << tool.output();
  using zeq_test::fragmentDatagram;
  using zeq_test::platformMessage;
  // The record of a fragment that is a whole message. Its size counts the 4-byte fragment header,
  // so a message of 28 bytes stands in a fragment of 32.
  const auto single = [](int counter, int size) {
    return "{\"part\":48,\"part_name\":\"BEGIN-END\",\"counter\":" + std::to_string(counter) +
           ",\"size\":" + std::to_string(size) + "}";
  };
  // Everything in a received message's record that comes before its version. `message` is the rest
  // without the closing brace, which is added here; 60426 is the mark 0xEC0A in decimal.
  const auto rx = [](int channel, const std::string& fragments, int count, const std::string& message) {
    return "{\"type\":\"rx\",\"platform_id\":1,\"channel\":" + std::to_string(channel) + ",\"fragments\":[" +
           fragments + "],\"fragment_count\":" + std::to_string(count) + ",\"ecoa_mark\":60426," + message + "}";
  };
  // The record of an announcement that the status is UP. It is needed twice, with counter 0 at the
  // start and with 4 after the silence.
  const auto announced = [](int counter) {
    return "{\"type\":\"tx\",\"cause\":\"announce\",\"sent\":true,\"platform_id\":0,\"channel\":1,\"fragments\":[{"
           "\"part\":48,\"part_name\":\"BEGIN-END\",\"counter\":" +
           std::to_string(counter) +
           ",\"size\":32,\"sent\":true}],\"fragment_count\":1,\"ecoa_mark\":60426,\"version\":2,\"domain\":2,"
           "\"domain_name\":\"PD\",\"from_pd\":0,\"id\":1,\"id_name\":\"PLATFORM_STATUS\",\"payload_size\":8,"
           "\"sequence_number\":0,\"size\":28,\"status\":1,\"status_name\":\"UP\",\"deployment_id\":97314}";
  };
  // The version and sequence number differ from those of the other messages here, so the record
  // can only be right if both are read from the message and not filled in as constants.
  const Bytes unusualHeader = zeq_test::messageWith(
      {.version = 1, .logicalPlatform = OWN_PD_ID, .ID = PLATFORM_STATUS, .payloadSize = 8, .sequenceNumber = 7},
      zeq_test::recordBytes(PlatformStatus{PD_STATUS_UP, DEPLOYMENT_ID}));
  // As in the text test, the counters run on from case to case, and the message in three fragments
  // takes 7, 8 and 9. A name that is not known is null where the field applies, as for PD ID 9 or
  // domain 7, while fields that do not apply are left out: SERVICE_OP has no "id_name", and an
  // empty payload has no "payload_head".
  const std::vector<std::pair<Bytes, std::string>> messages = {
      {unusualHeader,
       rx(1, single(0, 32), 1,
          R"j("version":1,"domain":2,"domain_name":"PD","from_pd":1,"id":1,"id_name":"PLATFORM_STATUS","payload_size":8,)j"
          R"j("sequence_number":7,"size":28,"status":1,"status_name":"UP","deployment_id":97314)j")},
      {zeq_test::platformStatus(2, 3),
       rx(1, single(1, 32), 1,
          R"j("version":2,"domain":2,"domain_name":"PD","from_pd":3,"id":1,"id_name":"PLATFORM_STATUS","payload_size":8,)j"
          R"j("sequence_number":0,"size":28,"status":2,"status_name":null,"deployment_id":97314)j")},
      {platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{EUID_ALL}, 1),
       rx(1, single(2, 28), 1,
          R"j("version":2,"domain":2,"domain_name":"PD","from_pd":1,"id":4,"id_name":"VERSIONED_DATA_PULL",)j"
          R"j("payload_size":4,"sequence_number":0,"size":24,"euid":4294967295,"euid_name":"ALL")j")},
      {platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{17}, 1),
       rx(1, single(3, 28), 1,
          R"j("version":2,"domain":2,"domain_name":"PD","from_pd":1,"id":4,"id_name":"VERSIONED_DATA_PULL",)j"
          R"j("payload_size":4,"sequence_number":0,"size":24,"euid":17,"euid_name":null)j")},
      {platformMessage(UNKNOWN_OPERATION, UnknownOperation{5}, 1),
       rx(1, single(4, 28), 1,
          R"j("version":2,"domain":2,"domain_name":"PD","from_pd":1,"id":3,"id_name":"UNKNOWN_OPERATION",)j"
          R"j("payload_size":4,"sequence_number":0,"size":24,"euid":5)j")},
      {platformMessage(PLATFORM_STATUS_REQUEST, {}, 1),
       rx(1, single(5, 24), 1,
          R"j("version":2,"domain":2,"domain_name":"PD","from_pd":1,"id":2,"id_name":"PLATFORM_STATUS_REQUEST",)j"
          R"j("payload_size":0,"sequence_number":0,"size":20)j")},
      {zeq_test::eliMessage(ELI_DOMAIN_SERVICE_OP, 1, 0x341062d2, {1, 2, 3}),
       rx(1, single(6, 27), 1,
          R"j("version":2,"domain":1,"domain_name":"SERVICE_OP","from_pd":1,"id":873489106,"payload_size":3,)j"
          R"j("sequence_number":0,"size":23,"payload_head":"010203")j")},
      {platformMessage(9, Bytes(131007 - 20, 0x33), 1),
       rx(1,
          R"j({"part":0,"part_name":"BEGIN","counter":7,"size":65507},{"part":16,"part_name":"MIDDLE","counter":8,)j"
          R"j("size":65507},{"part":32,"part_name":"END","counter":9,"size":5})j",
          3,
          R"j("version":2,"domain":2,"domain_name":"PD","from_pd":1,"id":9,"id_name":null,"payload_size":130987,)j"
          R"j("sequence_number":0,"size":131007,"payload_head":"33333333333333333333333333333333")j")},
      {platformMessage(PLATFORM_STATUS, shortStatus, 1),
       rx(1, single(10, 26), 1,
          R"j("version":2,"domain":2,"domain_name":"PD","from_pd":1,"id":1,"id_name":"PLATFORM_STATUS","payload_size":2,)j"
          R"j("sequence_number":0,"size":22,"too_short_for":"PlatformStatus","payload_head":"0000")j")},
      {zeq_test::eliMessage(7, 1, 1, {}),
       rx(1, single(11, 24), 1,
          R"j("version":2,"domain":7,"domain_name":null,"from_pd":1,"id":1,"payload_size":0,"sequence_number":0,)j"
          R"j("size":20)j")},
  };
  // Everything the tool writes is compared, from its first line on, so this list starts with what
  // it reports before the PD has sent anything.
  std::vector<std::string> expected = {
      R"j({"type":"note","event":"listening","text":"listening on 127.0.0.1:60001, sending to 127.0.0.1:60000; )j"
      R"j(type help for the commands","listen_port":60001,"pd_port":60000})j",
      announced(0),
      R"j({"type":"command","source":"at","line":"pull 7","accepted":true,"command":"pull","euid":7,"euid_name":null})j",
      R"j({"type":"tx","cause":"command","sent":true,"platform_id":0,"channel":1,"fragments":[{"part":48,)j"
      R"j("part_name":"BEGIN-END","counter":1,"size":28,"sent":true}],"fragment_count":1,"ecoa_mark":60426,)j"
      R"j("version":2,"domain":2,"domain_name":"PD","from_pd":0,"id":4,"id_name":"VERSIONED_DATA_PULL",)j"
      R"j("payload_size":4,"sequence_number":0,"size":24,"euid":7,"euid_name":null})j"};
  for (const auto& [message, record] : messages) {
    pd.send(message, OWN_PD_ID, 1);
    expected.push_back(record);
  }
  const Bytes threeFragments = zeq_test::platformMessage(9, Bytes(131007 - 20, 0x33), 1);
  // A refused datagram is described as far as its bytes go: with none there is just the size, with
  // 3 there are platform, channel and part but no counter, and with a whole fragment header the
  // counter too. The accepted BEGIN on channel 3 writes no record.
  const std::vector<std::pair<Bytes, std::vector<std::string>>> refused = {
      {{},
       {R"j({"type":"refused","size":0,"reason":"ELI reassembly: dropped a datagram of 0 bytes, shorter than a )j"
        R"j(fragment header"})j"}},
      {zeq_test::firstBytes(soleHeader, 3),
       {R"j({"type":"refused","platform_id":1,"channel":1,"part":48,"part_name":"BEGIN-END","size":3,"reason":)j"
        R"j("ELI reassembly: dropped a datagram of 3 bytes, shorter than a fragment header"})j"}},
      {fragmentDatagram({1, FRAGMENT_END, 6, 9}, Bytes(100, 1)),
       {R"j({"type":"refused","platform_id":1,"channel":6,"part":32,"part_name":"END","counter":9,"size":104,)j"
        R"j("reason":"reassemble ERROR - END received before BEGIN"})j"}},
      {fragmentDatagram({1, FRAGMENT_BEGIN, 3, 12}, Bytes(threeFragments.begin(), threeFragments.begin() + 65503)), {}},
      {fragmentDatagram({1, FRAGMENT_BEGIN_END, 3, 13}, zeq_test::platformStatus(PD_STATUS_UP, 1)),
       {R"j({"type":"refused","platform_id":1,"channel":3,"part":48,"part_name":"BEGIN-END","counter":13,"size":32,)j"
        R"j("reason":"reassemble ERROR - received a 2nd message from same sender without completing 1st!"})j",
        rx(3, single(13, 32), 1,
           R"j("version":2,"domain":2,"domain_name":"PD","from_pd":1,"id":1,"id_name":"PLATFORM_STATUS",)j"
           R"j("payload_size":8,"sequence_number":0,"size":28,"status":1,"status_name":"UP","deployment_id":97314)j")}},
  };
  for (const auto& [datagram, records] : refused) {
    ASSERT_TRUE(pd.sendDatagram(datagram));
    expected.insert(expected.end(), records.begin(), records.end());
  }
  // The commands come once all that has been received is written, so that the order is known.
  ASSERT_TRUE(waitForLines(tool, expected.size())) << tool.output();

  const std::string strange = "frob\x01\xc3\xa9\x7f";
  ASSERT_TRUE(tool.writeInput("request\n" + strange + "\nsend 0x341062d2 3 1\nsilent 0.5\n"));
  // Closed straight after writing: the tool still has to read all four lines before it sees the
  // end of its input.
  tool.closeInput();
  // The refused command has a record but sends nothing, so the counters go from 2 to 3. The end of
  // the input is noted while the silence still lasts, and the tool stays for the end of the
  // silence and the announcement that follows it. The raw strings have the delimiter j because
  // some records contain )" themselves, which would close a plain one.
  const std::vector<std::string> afterCommands = {
      R"j({"type":"command","source":"input","line":"request","accepted":true,"command":"request"})j",
      R"j({"type":"tx","cause":"command","sent":true,"platform_id":0,"channel":1,"fragments":[{"part":48,)j"
      R"j("part_name":"BEGIN-END","counter":2,"size":24,"sent":true}],"fragment_count":1,"ecoa_mark":60426,)j"
      R"j("version":2,"domain":2,"domain_name":"PD","from_pd":0,"id":2,"id_name":"PLATFORM_STATUS_REQUEST",)j"
      R"j("payload_size":0,"sequence_number":0,"size":20})j",
      R"j({"type":"command","source":"input","line":"frob\u0001\u00c3\u00a9\u007f","accepted":false,"error":)j"
      R"j("unknown command 'frob\u0001\u00c3\u00a9\u007f' (help lists the commands)"})j",
      R"j({"type":"command","source":"input","line":"send 0x341062d2 3 1","accepted":true,"command":"send",)j"
      R"j("id":873489106,"size":3,"domain":1,"domain_name":"SERVICE_OP"})j",
      R"j({"type":"tx","cause":"command","sent":true,"platform_id":0,"channel":1,"fragments":[{"part":48,)j"
      R"j("part_name":"BEGIN-END","counter":3,"size":27,"sent":true}],"fragment_count":1,"ecoa_mark":60426,)j"
      R"j("version":2,"domain":1,"domain_name":"SERVICE_OP","from_pd":0,"id":873489106,"payload_size":3,)j"
      R"j("sequence_number":0,"size":23,"payload_head":"000102"})j",
      R"j({"type":"command","source":"input","line":"silent 0.5","accepted":true,"command":"silent","seconds":0.5})j",
      R"j({"type":"note","event":"silent","text":"silent for 0.5 s: no heartbeat until then","seconds":0.5})j",
      R"j({"type":"note","event":"input_ended","text":"end of input: ending 1 s after what is still to come",)j"
      R"j("linger_seconds":1})j",
      R"j({"type":"note","event":"silence_over","text":"silence over"})j",
      announced(4),
  };
  expected.insert(expected.end(), afterCommands.begin(), afterCommands.end());
  // --json implies --exit-on-eof: once the silence is over and its announcement had its second;
  // a command was refused.
  EXPECT_EQ(tool.waitForExit(10s), 3) << tool.output();
  const std::vector<std::string> lines = zeq_test::linesOf(tool.output());
  std::vector<std::string> records;
  for (const std::string& line : lines) records.push_back(zeq_test::withoutTime(line));
  EXPECT_THAT(records, ElementsAreArray(expected));

  std::string problem;
  // Python checks that the lines are strict JSON, which comparing text cannot show, and gives back
  // the "line" field of each. The upper bound for the times is read here, after the tool has
  // exited, so no record can be later.
  const std::vector<std::string> commandLines =
      zeq_test::parsedByPython(lines, "line", start, zeq_test::wallClockNs(), problem);
  // parsedByPython returns nothing when it fails, so a failure shows as a wrong count, with
  // Python's report as the message.
  ASSERT_EQ(commandLines.size(), lines.size()) << problem;
  // Records without a "line" give "-", so only a command can match. The bytes looked for are
  // 66726f6201c3a97f, and they must turn up once.
  EXPECT_EQ(std::count(commandLines.begin(), commandLines.end(), zeq_test::plainHex(strange)), 1)
      << "the bytes of the refused command come back from its line";
  // On standard error the bytes of the command appear as they were typed, without the escapes of
  // the JSON record. Being equal to the whole file, this also says that no other error was
  // written.
  EXPECT_EQ(tool.readFile("errors.txt"), "pf_manager: unknown command '" + strange + "' (help lists the commands)\n");
}

// Each part has its own block so that the tool and the PD of one are gone, and their ports free,
// before the next opens the same ports.
TEST(PfManager, EndsWhenItsInputEndsOnlyWithExitOnEof) {
  using zeq_test::platformStatus;
  {
    // The PD's answer to what was typed last is still seen.
    FakePd pd(60000, 60001);
    PdProcess tool(zeq_test::pfManager({"--exit-on-eof", "--heartbeat", "0"}, true));
    ASSERT_TRUE(pd.receive(5s));
    ASSERT_TRUE(tool.writeInput("request\n"));
    tool.closeInput();
    const auto request = pd.receive(5s);
    ASSERT_TRUE(request && request->id() == PLATFORM_STATUS_REQUEST) << tool.output();
    // Puts the answer clearly after the end of the input but well inside the 1 s the tool stays
    // on, which is the time being tested.
    std::this_thread::sleep_for(200ms);
    pd.send(platformStatus(PD_STATUS_UP, OWN_PD_ID), OWN_PD_ID, 1);
    EXPECT_EQ(tool.waitForExit(5s), 0) << tool.output();
    EXPECT_THAT(tool.output(), HasSubstr(" rx BEGIN-END#0 PD PLATFORM_STATUS from PD 1: status UP (1)"));
    EXPECT_THAT(tool.output(), HasSubstr(" -- end of input: ending in 1 s\n"));
  }
  {
    // A command still to come is sent before the end.
    FakePd pd(60000, 60001);
    // The request is due 1 s after the start, while the input is closed at once. A tool that
    // counted its last second from the end of the input alone could be gone before sending it.
    PdProcess tool(zeq_test::pfManager({"--exit-on-eof", "--heartbeat", "0", "--at", "1=request"}, true));
    tool.closeInput();
    ASSERT_TRUE(pd.receive(5s));
    const auto request = pd.receive(5s);
    EXPECT_TRUE(request && request->id() == PLATFORM_STATUS_REQUEST) << tool.output();
    EXPECT_EQ(tool.waitForExit(5s), 0) << tool.output();
  }
  {
    // Without the option it stays the PD's peer, as ./run </dev/null needs.
    FakePd pd(60000, 60001);
    PdProcess tool(zeq_test::pfManager({"--heartbeat", "0.2"}, true));
    tool.closeInput();
    ASSERT_TRUE(pd.receive(5s));
    // Longer than the 1 s after which the tool ends with --exit-on-eof, so still running by then
    // means that the end of its input did not count.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(tool.running());
    EXPECT_GE(pd.receiveFor(500ms).size(), 1u) << "the heartbeat goes on";
    kill(tool.pid(), SIGTERM);
    EXPECT_EQ(tool.waitForExit(5s), 0);
  }
}

TEST(PfManager, EveryErrorGoesToStandardErrorAndNothingElseDoes) {
  // The same steps run for both output formats, with a new PD and a new tool each time, because
  // where errors go must not depend on the format.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    FakePd pd(60000, 60001);
    std::vector<std::string> arguments = {"--heartbeat", "0"};
    if (json) arguments.push_back("--json");
    PdProcess tool(errorsApart(zeq_test::pfManager(arguments, true)));
    ASSERT_TRUE(pd.receive(5s)) << tool.output();
    ASSERT_TRUE(tool.writeInput("frobnicate\n"));
    EXPECT_TRUE(waitForErrors(tool, "pf_manager: unknown command 'frobnicate' (help lists the commands)\n"));
    {
      // Lives just for this block. The address must be back before the next round, which opens a
      // PD again, and it may go only once the announcement has been received.
      LoopbackAddressGone gone;
      ASSERT_TRUE(gone.ok);
      ASSERT_TRUE(tool.writeInput("request\nraw 30 00 00 00\n"));
      // Commands are carried out in the order typed, so when the error for `raw` is there, the one
      // for `request` is too. That is why the file can be read below without waiting again.
      EXPECT_TRUE(waitForErrors(tool, "pf_manager: raw datagram not sent: sendto 127.0.0.1:60000: Network is unreachable\n"));
    }
    EXPECT_THAT(tool.readFile("errors.txt"),
                HasSubstr("pf_manager: BEGIN-END#1 not sent: sendto 127.0.0.1:60000: Network is unreachable\n"));
    // A message that could not be sent is still recorded on standard output, marked as not sent
    // and with the counter 1 it was given. The reason is found on standard error alone.
    const std::vector<std::string> unsent =
        json ? std::vector<std::string>{R"j("type":"tx","cause":"command","sent":false,)j",
                                        R"j("counter":1,"size":24,"sent":false})j",
                                        R"j("type":"raw","sent":false,"size":4,"bytes":"30000000"})j"}
             : std::vector<std::string>{" tx BEGIN-END#1(not sent) PD PLATFORM_STATUS_REQUEST from PD 0\n",
                                        " tx raw datagram of 4 bytes (not sent)\n"};
    for (const std::string& text : unsent) EXPECT_TRUE(tool.waitForOutput(text, 5s)) << text << tool.output();
    EXPECT_THAT(tool.output(), Not(HasSubstr("pf_manager:")));
    EXPECT_THAT(tool.output(), Not(HasSubstr("unreachable")));
  }
}

TEST(PfManager, ItsExitStatusSaysWhetherACommandWasRefusedOrARequestWentUnanswered) {
  // One run of the tool. An empty `error` means that standard error must stay empty, not that it
  // goes unchecked.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string input;
    bool pdAnswers;    // a PD that answers each request with its status
    bool unreachable;  // no address to send from once pf_manager listens
    int status;
    std::string error;  // what standard error begins with
  };
  // Used both as the expected beginning and, further down, as the sign that the whole message is
  // to be checked against a pattern.
  const std::string noAnswer = "pf_manager: no answer to the request sent at ";
  // The last two cases settle which status wins: a refused command gives 3 even if a request also
  // went unanswered, and a request that never left counts as a failed command, 3, rather than as
  // unanswered, 4. Where --exit-after is used, 1.5 s leaves time for the request at 0.2 s and the
  // 0.5 s its answer may take.
  const std::vector<Case> cases = {
      {"a request answered", {"--exit-on-eof", "--expect-answer", "3"}, "request\n", true, false, 0, ""},
      {"a request with no PD to answer it", {"--exit-on-eof", "--expect-answer", "0.5"}, "request\n", false, false, 4,
       noAnswer},
      {"a request at a time with no PD", {"--no-input", "--at", "0.2=request", "--expect-answer", "0.5",
       "--exit-after", "1.5"}, "", false, false, 4, noAnswer},
      {"a request at a time, the input ended at once", {"--exit-on-eof", "--at", "0.2=request", "--expect-answer",
       "0.5"}, "", false, false, 4, noAnswer},
      {"a request when no answer is expected", {"--exit-on-eof"}, "request\n", false, false, 0, ""},
      {"an unknown command", {"--exit-on-eof"}, "bogus\n", false, false, 3,
       "pf_manager: unknown command 'bogus' (help lists the commands)\n"},
      {"wrong arguments", {"--exit-on-eof"}, "send 9 x\n", false, false, 3,
       "pf_manager: usage: send ID SIZE [DOMAIN], SIZE up to 1048576, DOMAIN a byte\n"},
      {"a refused command and an unanswered request", {"--exit-on-eof", "--expect-answer", "0.5"},
       "bogus\nrequest\n", false, false, 3, "pf_manager: unknown command 'bogus'"},
      {"a request that cannot be sent", {"--exit-on-eof", "--expect-answer", "0.5"}, "request\n", false, true, 3,
       "pf_manager: BEGIN-END#1 not sent: sendto 127.0.0.1:60000: Network is unreachable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a PD there is no socket on port 60000 at all, as when a user starts the tool alone.
    std::optional<FakePd> pd;
    if (c.pdAnswers) pd.emplace(60000, 60001);
    std::vector<std::string> arguments = c.arguments;
    // Turning the heartbeat off leaves the announcement as the one message sent unasked, so the
    // request is always #1, as the error of the last case expects.
    arguments.insert(arguments.end(), {"--heartbeat", "0"});
    // Every case but --no-input's reads its commands from a pipe that is closed once they are in.
    const bool piped = std::find(arguments.begin(), arguments.end(), "--no-input") == arguments.end();
    PdProcess tool(errorsApart(zeq_test::pfManager(arguments, piped)));
    std::optional<LoopbackAddressGone> gone;
    if (c.unreachable) {
      // The announcement must be out first: its line shows that the tool has bound its port and
      // sent #0, so that the request is the first send to fail.
      ASSERT_TRUE(tool.waitForOutput(" tx BEGIN-END#0 ", 5s)) << tool.output();
      gone.emplace();
      ASSERT_TRUE(gone->ok);
    }
    if (piped) {
      // With no input to write, the pipe is just closed, which the tool sees as an input that ends
      // at once.
      ASSERT_TRUE(c.input.empty() || tool.writeInput(c.input));
      tool.closeInput();
    }
    if (pd) {
      // The announcement arrives before the request and has to be taken off first.
      ASSERT_TRUE(pd->receive(5s)) << tool.output();
      const auto request = pd->receive(5s);
      ASSERT_TRUE(request && request->id() == PLATFORM_STATUS_REQUEST) << tool.output();
      pd->send(zeq_test::platformStatus(PD_STATUS_UP, OWN_PD_ID), OWN_PD_ID, 1);
    }
    EXPECT_EQ(tool.waitForExit(10s), c.status) << tool.output();
    const std::string errors = tool.readFile("errors.txt");
    // Compares the beginning only, since the rest may hold a time. If the file is shorter than
    // expected, substr gives what there is and the check fails. An empty expectation would match
    // anything, hence the separate check below.
    EXPECT_EQ(errors.substr(0, c.error.size()), c.error) << errors;
    if (c.error.empty()) {
      EXPECT_EQ(errors, "");
    }
    if (c.error == noAnswer) {
      // MatchesRegex must match the whole text, so there is exactly one such message and nothing
      // after it. The 0.5 is fixed in the pattern: every case that expects this error has to use
      // that answer time.
      EXPECT_THAT(errors, ::testing::MatchesRegex(
                              "pf_manager: no answer to the request sent at [0-9:.]{12}: no PLATFORM_STATUS from the "
                              "PD within 0.5 s\n"));
    }
  }
}

TEST(PfManager, AnUnansweredRequestIsANoteOfItsOwnInJson) {
  // No PD is started, so the request cannot be answered. The end of the input lets the tool exit
  // without --exit-on-eof, which --json implies.
  PdProcess tool(errorsApart(zeq_test::pfManager({"--json", "--heartbeat", "0", "--expect-answer", "0.3"}, true)));
  ASSERT_TRUE(tool.writeInput("request\n"));
  tool.closeInput();
  EXPECT_EQ(tool.waitForExit(5s), 4) << tool.output();
  const std::vector<std::string> lines = zeq_test::linesOf(tool.output());
  ASSERT_FALSE(lines.empty());
  // The note must be the last record. Its "request_time_ns" has to have 19 digits, as nanoseconds
  // since 1970 do for any date from 2001 until 2286, so a time given in milliseconds or seconds
  // would not match.
  EXPECT_THAT(zeq_test::withoutTime(lines.back()),
              ::testing::MatchesRegex(R"j(\{"type":"note","event":"no_answer","text":"no answer to the request sent )j"
                                      R"j(at [0-9:.]{12}: no PLATFORM_STATUS from the PD within 0.3 s","seconds":0.3,)j"
                                      R"j("request_time_ns":[0-9]{19}\})j"));
}

TEST(PfManager, TakesItsPortsAsOptions) {
  {
    // The first number is the port the PD listens on and the second the one it sends to, so the
    // tool gets the same two the other way round.
    FakePd pd(61000, 61001);
    PdProcess tool(zeq_test::pfManager({"--listen-port", "61001", "--pd-port", "61000", "--heartbeat", "0", "--json"},
                                       true));
    const auto status = pd.receive(5s);
    ASSERT_TRUE(status) << tool.output();
    EXPECT_EQ(zeq_test::hex(status->datagrams[0]), statusDatagram(0, 1));
    pd.send(zeq_test::platformStatus(PD_STATUS_UP, OWN_PD_ID), OWN_PD_ID, 1);
    // Waits for the record before closing the input, so that the tool has certainly taken the
    // message on the new port before it begins to end.
    ASSERT_TRUE(tool.waitForOutput(R"j("type":"rx","platform_id":1)j", 5s)) << tool.output();
    tool.closeInput();
    EXPECT_EQ(tool.waitForExit(5s), 0);
    const std::vector<std::string> lines = zeq_test::linesOf(tool.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(zeq_test::withoutTime(lines.front()),
              R"j({"type":"note","event":"listening","text":"listening on 127.0.0.1:61001, sending to )j"
              R"j(127.0.0.1:61000; type help for the commands","listen_port":61001,"pd_port":61000})j");
  }
  // The block above has ended, so its tool has given port 61001 back and the test can take it. The
  // error must name the port asked for and not the default one.
  zeq_test::UdpPort taken(61001);
  PdProcess tool(zeq_test::pfManager({"--listen-port", "61001"}));
  EXPECT_EQ(tool.waitForExit(5s), 1);
  EXPECT_THAT(tool.output(), HasSubstr("pf_manager: cannot listen on 127.0.0.1:61001: Address already in use"));
}
