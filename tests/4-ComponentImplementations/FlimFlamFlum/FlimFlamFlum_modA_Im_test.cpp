// modA: its BLOB routines, its data.log lines, the time stamp of LOGITEM, the 21-tick cycle of
// DL_Trig2 requests and the delays its Flim, Flam and Flum handlers step through.
#include "FlimFlamFlum_modA_Im.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "BLOB.hpp"
#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "circuits.hpp"
#include "log_items.hpp"
#include "scratch_directory.hpp"
#include "stdout_capture.hpp"
#include "text_lines.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zeq_test::linesOf;
using zeq_test::StdoutCapture;

namespace {

// The buffer has room for two digits a byte, the most a byte takes, and one place for the
// terminator. It starts out full of '?', so a terminator that encode did not write is seen at
// text[length]. The final resize cuts the terminator and the rest of the filling off before the
// text is compared.
std::string encoded(const std::vector<unsigned char>& bytes) {
  std::string text(2 * bytes.size() + 1, '?');
  const size_t length = encode(text.data(), bytes.data(), bytes.size());
  EXPECT_EQ(text[length], '\0') << "terminated";
  text.resize(length);
  return text;
}

// data.log's lines as the writer has appended them once it has caught up.
std::string appendedLines(zeq_test::ScratchDirectory& scratch, const std::string& name) {
  EXPECT_TRUE(ECOA_Append_Writer_Drain(std::chrono::seconds(5))) << "the file writer catches up";
  return scratch.read(name);
}

// Every test gets a context of its own that has been through INITIALIZE and START, while the send
// circuits and the writer thread are set up once for the whole suite. The fixture does not
// initialise the Manager: a test that wants modA's requests to reach a trigger's queue has to
// bring that trigger up itself.
class ModA : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zeq_test::openSendCircuits();
    ECOA_Append_Writer_Start();
  }
  void SetUp() override {
    FlimFlamFlum_modA_Im__INITIALIZE__received(&context);
    FlimFlamFlum_modA_Im__START__received(&context);
  }
  // The ticks' lines are all appended before the scratch directory goes.
  void TearDown() override { ECOA_Append_Writer_Drain(std::chrono::seconds(5)); }
  FlimFlamFlum_modA_Im__context context = {};
  zeq_test::ScratchDirectory scratch;
};

// DL_Trig2 runs, driven on the test's thread; its requests are taken off its queue unhandled.
class ModACycle : public ModA {
 protected:
  void SetUp() override {
    ModA::SetUp();
    // Initialising the Manager is not enough for DL_Trig2 to accept requests. Two entries of its
    // queue have to be processed first, and since no queue thread runs here, the test's thread
    // processes them. With either one left out, modA's requests would be refused and takeRequests
    // would find none of them.
    FlimFlamFlum_Manager__Initialise();
    FlimFlamFlum_DL_Trig2.Process_One();
    FlimFlamFlum_DL_Trig2.Process_One();
  }
  // A copy of what the tests compare, because the parameter block it was read from is freed at
  // once.
  struct Request {
    int ili;
    ECOA__global_time expiryTime;
  };
  // Empties the queue in the order of sending. The size is asked before each Take_Next, so a tick
  // that sent nothing gives an empty list and no attempt to take from an empty queue.
  static std::vector<Request> takeRequests() {
    std::vector<Request> taken;
    while (Get_Queue_Size(FlimFlamFlum_DL_Trig2.QueueID) > 0) {
      ILI_Message entry;
      FlimFlamFlum_DL_Trig2.Take_Next(&entry);
      const auto* block = static_cast<const DL_Trig2_ILI_in_params*>(entry.messageDataPointer);
      // An entry may come without a parameter block; its expiry time is then left at zero and only
      // its ili has a meaning.
      taken.push_back({entry.messageID, block != nullptr ? block->expiryTime : ECOA__global_time{}});
      // Whoever takes an entry off the queue owns its block. The trigger's own handling, which is
      // bypassed here, does not get to free it.
      free(entry.messageDataPointer);
    }
    return taken;
  }
};

}  // namespace

TEST(Blob, EncodesEachByteInItsShortestHexadecimalForm) {
  // 0x00 gives "0" and 0x0f gives "f", one digit each, while 0x10 and 0xff give two: 1 + 1 + 2 + 2
  // = 6 characters for four bytes.
  EXPECT_EQ(encoded({0x00, 0x0f, 0x10, 0xff}), "0f10ff");
  EXPECT_EQ(encoded({}), "");
  // Eighty bytes are the size of modA's ten double readings. Their text runs from 80 characters,
  // when every byte is below 0x10, to 160, when none is.
  std::string tens;
  for (int i = 0; i < 80; ++i) tens += "10";
  EXPECT_EQ(encoded(std::vector<unsigned char>(80, 0x10)), tens);
  EXPECT_EQ(encoded(std::vector<unsigned char>(80, 0xab)).size(), 160u);
  EXPECT_EQ(encoded(std::vector<unsigned char>(80, 0x00)), std::string(80, '0'));
}

TEST(Blob, CreateEncodesAndToStringFramesTheTextWithItsLength) {
  const unsigned char bytes[] = {0x00, 0x0f, 0x10, 0xff};
  BLOB blob = blobCreate(bytes, sizeof bytes);
  ASSERT_NE(blob, nullptr);
  // The size kept is that of the text, not of the bytes: four bytes went in and six characters
  // came out.
  EXPECT_EQ(blob->size, 6u);
  EXPECT_STREQ(blob->data, "0f10ff");
  char text[64];
  EXPECT_EQ(blobToString(blob, text), text);
  EXPECT_STREQ(text, "#6#0f10ff#");
  blobDestroy(blob);

  // With no bytes there is no text buffer at all: data is null, and blobToString must still frame
  // the length 0 and an empty text. Destroying a null BLOB is accepted too.
  BLOB empty = blobCreate(bytes, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->data, nullptr);
  blobToString(empty, text);
  EXPECT_STREQ(text, "#0##");
  blobDestroy(empty);
  blobDestroy(nullptr);
}

// Eighty bytes that each take two hexadecimal digits: the text fills its buffer to the terminator
// and the framed line its own. Run by the AddressSanitizer build, which reports a buffer a byte
// short; the buffers here are of the exact sizes.
TEST(Blob, BytesOfTwoDigitsEachFillTheTextToItsEnd) {
  std::vector<unsigned char> bytes;
  // From 0x10 up to 0x5f: 0x60 - 0x10 = 0x50, which is 80 bytes, none of them below 0x10.
  for (unsigned char b = 0x10; b < 0x60; ++b) bytes.push_back(b);
  BLOB blob = blobCreate(bytes.data(), bytes.size());
  ASSERT_NE(blob, nullptr);
  const char* hex =
      "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
      "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"
      "505152535455565758595a5b5c5d5e5f";
  EXPECT_EQ(blob->size, 160u);
  EXPECT_STREQ(blob->data, hex);
  // sizeof "#160##" is 7, its six characters and the terminator, so the buffer has 167 bytes: 166
  // for the framed text and one for the terminator.
  auto framed = std::make_unique<char[]>(sizeof "#160##" + 160);
  blobToString(blob, framed.get());
  EXPECT_EQ(std::string(framed.get()), std::string("#160#") + hex + "#");
  blobDestroy(blob);
}

TEST(DataLog, ALineIsSequenceSecondsNineDigitNanosecondsAndTheReadings) {
  zeq_test::ScratchDirectory scratch;
  zeq__LogItem entry = zeq_test::logItem(1, "");
  strcpy(entry.data.data, "#6#0f10ff#");
  // Five nanoseconds must come out as 000000005. Without the padding 100.5 would read as half a
  // second. The second entry takes the largest sequence number and seconds of 32 bits, which a
  // signed conversion would print as -1.
  entry.timeStamp = {100, 5};
  // Static, so the object outlives the test's body, as does the writer started next, which the
  // test does not stop.
  static Queued_Append_File file("lines");
  ECOA_Append_Writer_Start();
  writeDataLogLine(file, &entry);
  entry.seq = 4294967295u;
  entry.timeStamp = {4294967295u, 999999999};
  writeDataLogLine(file, &entry);
  // Longer than any tick's line: formatted whole all the same.
  const std::string readings = "#1000#" + std::string(1000, 'a') + "#";
  strcpy(entry.data.data, readings.c_str());
  writeDataLogLine(file, &entry);
  file.flush();
  EXPECT_EQ(appendedLines(scratch, "lines"), "1:100.000000005:#6#0f10ff#\n4294967295:4294967295.999999999:#6#0f10ff#\n"
                                   "4294967295:4294967295.999999999:" + readings + "\n");
}

TEST(ReadSensor, IsTheNextPseudoRandomNumberDividedBySensorPlusOne) {
  srand(1);  // the sequence of a generator that was never seeded
  const int first = rand();
  const int second = rand();
  // Seeding again with the same value makes ReadSensor draw the two numbers just noted, in the
  // same order. It has to draw exactly one number a call for the second comparison to hold.
  srand(1);
  EXPECT_EQ(ReadSensor(0), static_cast<double>(first));
  EXPECT_EQ(ReadSensor(4), static_cast<double>(second) / 5.0);
}

TEST_F(ModA, InitializeAndStartSetTheUserContext) {
  // Values that INITIALIZE must overwrite; a fresh context already holds zeros, and a reset of seq
  // and count would not show.
  context.user.seq = 9;
  context.user.count = 9;
  context.user.TDEL = {7, 0};
  FlimFlamFlum_modA_Im__INITIALIZE__received(&context);
  EXPECT_EQ(context.user.seq, 0);
  EXPECT_EQ(context.user.count, 0);
  EXPECT_EQ(context.user.TDEL.seconds, 1u);
  EXPECT_EQ(context.user.TDEL.nanoseconds, 0u);
  ECOA__global_time before;
  ECOA_setTimestamp(&before);
  FlimFlamFlum_modA_Im__START__received(&context);
  EXPECT_GE(context.user.start_time.seconds, before.seconds);
  // Only whole seconds are compared, and the clock may pass a second's boundary between the two
  // readings, hence the one second allowed.
  EXPECT_LE(context.user.start_time.seconds, before.seconds + 1);
}

TEST_F(ModA, EachTickAppendsOneNumberedLineOfTheTenReadings) {
  srand(1);
  double expected[10];
  // The readings of the first tick, worked out ahead from the same seed: sensor 0 divides its
  // number by 1, sensor 9 by 10. Ticks two and three draw on from there, so only the first line is
  // compared in its contents.
  for (int sensor = 0; sensor < 10; ++sensor) expected[sensor] = static_cast<double>(rand()) / (sensor + 1);
  srand(1);
  for (int i = 0; i < 3; ++i) FlimFlamFlum_modA_Im__Tick__received(&context);

  const auto lines = linesOf(appendedLines(scratch, "data.log"));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex format("([0-9]+):([0-9]+)\\.([0-9]{9}):#([0-9]+)#([0-9a-f]+)#");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(lines[i], fields, format)) << lines[i];
    // The count goes up before the line is written: the first line carries 1, not 0.
    EXPECT_EQ(fields[1], std::to_string(i + 1));
    const size_t length = std::stoul(fields[4]);
    EXPECT_EQ(length, fields[5].length());
    EXPECT_GE(length, 80u);
    EXPECT_LE(length, 160u);
  }
  std::smatch fields;
  std::regex_match(lines[0], fields, format);
  // The ten doubles are taken as the 80 bytes they occupy in memory and encoded as modA encodes
  // them, so the comparison is exact to the bit.
  EXPECT_EQ(fields[5], encoded(std::vector<unsigned char>(reinterpret_cast<unsigned char*>(expected),
                                                          reinterpret_cast<unsigned char*>(expected) + 80)))
      << "reading 0 first, each double in the machine's byte order";
  EXPECT_EQ(context.user.seq, 3);
}

TEST_F(ModA, LogItemIsStampedWithTimeSinceStartWithoutBorrowingBetweenFields) {
  ECOA__global_time now;
  ECOA_setTimestamp(&now);
  // A start three seconds ago with the largest nanosecond part, so that the subtraction of the
  // nanoseconds passes below zero unless the tick falls on the very last nanosecond of a second.
  context.user.start_time = {now.seconds - 3, 999999999};
  FlimFlamFlum_modA_Im__Tick__received(&context);
  std::smatch fields;
  const std::string line = linesOf(appendedLines(scratch, "data.log")).at(0);
  ASSERT_TRUE(std::regex_search(line, fields, std::regex("^1:([0-9]+)\\.([0-9]{9}):")));
  const auto secs = static_cast<ECOA__uint32>(std::stoul(fields[1]));
  const auto nsecs = static_cast<ECOA__uint32>(std::stoul(fields[2]));
  // The tick's own time is taken from the line it logged, not from the clock reading above, so the
  // result does not depend on how long the tick took to come.
  EXPECT_EQ(LOGITEM.timeStamp.secs, secs - (now.seconds - 3));
  // Each field is subtracted by itself in 32 unsigned bits. A tick at 0 ns gives 0 - 999999999,
  // that is 4294967296 - 999999999 = 3294967297, and the seconds are not lowered for it.
  EXPECT_EQ(LOGITEM.timeStamp.nsecs, static_cast<ECOA__uint32>(nsecs - 999999999u)) << "wrapped past zero";
  EXPECT_EQ(LOGITEM.seq, 0u) << "only the time stamp changes";
  EXPECT_EQ(LOGITEM.data.current_size, 3u);
  EXPECT_EQ(LOGITEM.data.data[9], 10);
}

TEST_F(ModACycle, TickFiveSetsFourDelaysTickTwentyOneResetsAndTickTwentySixSetsFourAgain) {
  StdoutCapture out;
  std::vector<std::vector<Request>> perTick;
  std::vector<ECOA__global_time> sentAt;
  // Forty-seven ticks hold two whole cycles of 21 and the first five ticks of a third: requests at
  // 5, 5 + 21 = 26 and 5 + 42 = 47, resets at 21 and 42.
  for (int tick = 1; tick <= 47; ++tick) {
    ECOA__global_time now;
    ECOA_setTimestamp(&now);
    sentAt.push_back(now);
    FlimFlamFlum_modA_Im__Tick__received(&context);
    // Taken after every tick, so that each list holds the requests of one tick alone.
    perTick.push_back(takeRequests());
  }
  for (int tick = 1; tick <= 47; ++tick) {
    const auto& requests = perTick[static_cast<size_t>(tick - 1)];
    if (tick == 5 || tick == 26 || tick == 47) {
      ASSERT_EQ(requests.size(), 4u) << "tick " << tick;
      for (ECOA__uint32 i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].ili, DYNAMIC_TRIGGER_ILI_IN);
        // The container reads the same clock a moment after the tick began: the request is due
        // 10 + i seconds after that moment.
        const ECOA__global_time& sent = sentAt[static_cast<size_t>(tick - 1)];
        // Worked out in signed 64 bits because the nanosecond part may be negative: sent at 100 s
        // 900000000 ns and due at 111 s 0 ns gives 11000000000 - 900000000 = 10100000000 ns.
        const int64_t due = (static_cast<int64_t>(requests[i].expiryTime.seconds) - sent.seconds) * 1000000000 +
                            (static_cast<int64_t>(requests[i].expiryTime.nanoseconds) - sent.nanoseconds);
        const int64_t asked = static_cast<int64_t>(10 + i) * 1000000000;
        EXPECT_GE(due, asked) << "tick " << tick << " request " << i;
        EXPECT_LT(due, asked + 500000000) << "tick " << tick << " request " << i;
      }
    } else if (tick == 21 || tick == 42) {
      ASSERT_EQ(requests.size(), 1u) << "tick " << tick;
      EXPECT_EQ(requests[0].ili, DYNAMIC_TRIGGER_ILI_RESET);
    } else {
      EXPECT_TRUE(requests.empty()) << "tick " << tick;
    }
  }
  EXPECT_EQ(out.count(":INFO:cpu:zeq:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\n"), 2u) << out.text();
  EXPECT_EQ(context.user.TDEL.seconds, 1u) << "the cycle leaves the delay alone";
}

// DL_Trig2 does not run, so it refuses the reset with a line of its own the moment modA sends it:
// the reset line comes after it.
TEST_F(ModA, TheResetLineIsLoggedAfterTheResetIsSent) {
  // The first twenty ticks, tick 5 with its four requests among them, run before the capture
  // begins, so the text holds the output of tick 21 alone.
  for (int tick = 1; tick < 21; ++tick) FlimFlamFlum_modA_Im__Tick__received(&context);
  StdoutCapture out;
  FlimFlamFlum_modA_Im__Tick__received(&context);
  EXPECT_TRUE(zeq_test::comesBefore(out.text(), ":FlimFlamFlum_DL_Trig2_Controller - ILI_Message_5 not queued\n",
                                    ":INFO:cpu:zeq:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\n"));
}

TEST_F(ModA, FlimFlamAndFlumStepTheSharedDelayAndAskForTheNextEventAfterIt) {
  struct Step {
    void (*event)(FlimFlamFlum_modA_Im__context*);
    std::vector<ECOA__uint32> delays;
  };
  // Starting from the 1 s that INITIALIZE sets, Flim adds 1 and starts over at 10 (9, 0, 1). Flam
  // adds 2 and Flum adds 3, both starting over at 30: 29 + 2 = 31 gives 1, and 28 + 3 = 31 gives
  // 1. Each list runs past its return to the start.
  const Step steps[] = {
      {[](FlimFlamFlum_modA_Im__context* c) {
         FlimFlamFlum_modA_Im__Flim__received(c, 1234, &zeq_test::logItem(1, "b"));
       },
       {2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}},
      {FlimFlamFlum_modA_Im__Flam__received, {3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 1, 3}},
      {[](FlimFlamFlum_modA_Im__context* c) {
         FlimFlamFlum_modA_Im__Flum__received(c, 1234, &zeq_test::logItem(1, "b"));
       },
       {4, 7, 10, 13, 16, 19, 22, 25, 28, 1, 4}},
  };
  for (const Step& step : steps) {
    // The delay is shared by the three handlers, so it is put back to 1 s before each of them is
    // stepped.
    FlimFlamFlum_modA_Im__INITIALIZE__received(&context);
    std::vector<ECOA__uint32> delays;
    for (size_t i = 0; i < step.delays.size(); ++i) {
      StdoutCapture out;
      step.event(&context);
      delays.push_back(context.user.TDEL.seconds);
      EXPECT_EQ(context.user.TDEL.nanoseconds, 0u);
      EXPECT_THAT(out.text(), HasSubstr(" next in " + std::to_string(delays.back()) + ".000000000 seconds...\n"))
          << "the figure logged is the delay requested";
    }
    EXPECT_EQ(delays, step.delays);
  }
}

// Whatever a Flim or Flum brings, the next request of the chain carries a = 1234 and the current
// LOGITEM (stamped by the last tick), not what was received.
TEST_F(ModA, FlimAndFlumReArmWith1234AndTheCurrentLogItem) {
  FlimFlamFlum_Manager__Initialise();
  // Each trigger has two entries to work through before it accepts requests, as in ModACycle.
  for (int i = 0; i < 2; ++i) {
    FlimFlamFlum_DL_Trig1.Process_One();
    FlimFlamFlum_DL_Trig3.Process_One();
  }
  FlimFlamFlum_modA_Im__Tick__received(&context);  // LOGITEM gets the time since START
  // Its sequence number, text and time stamp, and the -9 passed along with it, all differ from
  // what the next request must carry, so anything passed on would show.
  zeq__LogItem received = zeq_test::logItem(77, "received");
  received.timeStamp = {1, 2};
  FlimFlamFlum_modA_Im__Flim__received(&context, -9, &received);
  FlimFlamFlum_modA_Im__Flum__received(&context, -9, &received);

  struct Case {
    const char* trigger;
    Message_Queue_ID_Type queue;
  };
  for (const Case& c : {Case{"DL_Trig1", FlimFlamFlum_DL_Trig1.QueueID}, Case{"DL_Trig3", FlimFlamFlum_DL_Trig3.QueueID}}) {
    ASSERT_EQ(Get_Queue_Size(c.queue), 1) << c.trigger;
    ILI_Message entry;
    Receive_Message_Queue_Status_Type status;
    Receive_Message_Queue(c.queue, &entry, sizeof entry, &status);
    ASSERT_EQ(entry.messageID, DYNAMIC_TRIGGER_ILI_IN) << c.trigger;
    // The blocks of both triggers are read through DL_Trig1's type, so the test relies on
    // DL_Trig3's block having the same layout.
    const auto* block = static_cast<const DL_Trig1_ILI_in_params*>(entry.messageDataPointer);
    EXPECT_EQ(block->a, 1234) << c.trigger;
    // Compared as raw bytes, which takes in every field without naming it.
    EXPECT_EQ(memcmp(&block->b, &LOGITEM, sizeof LOGITEM), 0) << c.trigger << " carries LOGITEM whole";
    free(entry.messageDataPointer);
  }
}

TEST_F(ModA, HandlersLogTheirEventsTexts) {
  const zeq__LogItem item = [] {
    zeq__LogItem i = zeq_test::logItem(1, "b");
    i.timeStamp = {3, 5};
    return i;
  }();
  StdoutCapture out;
  FlimFlamFlum_modA_Im__Flim__received(&context, -1, &item);
  FlimFlamFlum_modA_Im__Flum__received(&context, -1, &item);
  FlimFlamFlum_modA_Im__Flam__received(&context);
  FlimFlamFlum_modA_Im__STOP__received(&context);
  FlimFlamFlum_modA_Im__SHUTDOWN__received(&context);
  std::vector<std::string> texts;
  for (const std::string& line : linesOf(out.text())) {
    const auto at = line.find(":INFO:cpu:zeq:");
    // 14 is the length of ":INFO:cpu:zeq:"; lines without that mark are passed over.
    if (at != std::string::npos) texts.push_back(line.substr(at + 14));
  }
  // The same -1 is printed unsigned by Flim and signed by Flum. The delays build on one another in
  // the order of the calls: 1 + 1 = 2, 2 + 3 = 5, 5 + 2 = 7.
  EXPECT_THAT(texts, ElementsAre("Flim! (DL_Trig1) a = 4294967295; b->timeStamp = {3,000000005}; next in 2.000000000 "
                                 "seconds...",
                                 "Flum! (DL_Trig3) a = -1; b->timeStamp = {3,000000005}; next in 5.000000000 seconds...",
                                 "Flam! (DL_Trig2) next in 7.000000000 seconds...", "FlimFlamFlum_modA_Im__STOP__received",
                                 "FlimFlamFlum_modA_Im__SHUTDOWN__received"));
}
