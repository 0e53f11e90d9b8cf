// The file writer: lines queued by any thread reach their file whole and in order, written by the
// writer's thread once they are handed to it; a line that finds the buffer full costs only itself,
// counted and said; an idle writer is never woken.
#include "ECOA_append_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "circuits.hpp"
#include "pd_threads.hpp"
#include "scratch_directory.hpp"
#include "stdout_capture.hpp"
#include "text_lines.hpp"

using namespace std::chrono_literals;
using zeq_test::ScratchDirectory;
using zeq_test::StdoutCapture;

namespace {

// Files of static storage, as the writer requires.
Queued_Append_File dataLog("data.log");
Queued_Append_File otherLog("other.log");

void queue(Queued_Append_File& file, const std::string& line) { file.queueLine(line.data(), line.size()); }

std::string numbered(int i) { return std::to_string(i) + ":2.000000003:#2#ab#\n"; }

class AppendWriter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
  ScratchDirectory scratch;
};

}  // namespace

// Two files, lines from two threads: each file gets its lines in the order they were queued, and
// nothing is written before the lines are handed over.
TEST_F(AppendWriter, LinesReachTheirFilesWholeAndInOrderOnceHandedOver) {
  ECOA_Append_Writer_Start();
  std::thread other([] {
    for (int i = 0; i < 50; ++i) queue(otherLog, numbered(i));
    otherLog.flush();
  });
  for (int i = 0; i < 50; ++i) queue(dataLog, numbered(i));
  other.join();
  ASSERT_TRUE(ECOA_Append_Writer_Drain(5s));
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += numbered(i);
  EXPECT_EQ(scratch.read("data.log"), expected) << "the drain handed over what was not yet";
  EXPECT_EQ(scratch.read("other.log"), expected);

  queue(dataLog, numbered(50));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scratch.read("data.log"), expected) << "a line not handed over waits";
  dataLog.flush();
  ASSERT_TRUE(ECOA_Append_Writer_Drain(5s));
  EXPECT_EQ(scratch.read("data.log"), expected + numbered(50));
}

// Before the writer runs the buffer fills up: the lines that found it full are dropped, the ones
// before them written once the writer runs, and the count said after them, once.
TEST_F(AppendWriter, ALineThatFindsTheBufferFullIsCountedAndSaid) {
  StdoutCapture out;
  const int queued = static_cast<int>(ECOA_APPEND_WRITER_BUFFER_BYTES / numbered(0).size());
  for (int i = 0; i < queued; ++i) queue(dataLog, numbered(i));
  EXPECT_FALSE(ECOA_Append_Writer_Drain(10ms)) << "no writer yet";
  ECOA_Append_Writer_Start();
  dataLog.flush();
  ASSERT_TRUE(ECOA_Append_Writer_Drain(5s));
  const auto lines = zeq_test::linesOf(scratch.read("data.log"));
  ASSERT_GT(lines.size(), 0u);
  ASSERT_LT(lines.size(), static_cast<size_t>(queued)) << "each line takes more room than its bytes";
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i] + "\n", numbered(static_cast<int>(i)));
  const std::string said =
      ":data.log: " + std::to_string(queued - static_cast<int>(lines.size())) + " lines dropped: its writer did not keep up\n";
  EXPECT_THAT(out.text(), ::testing::MatchesRegex("\\$4_GENERIC~Level1/[0-9]+ [0-9]+" + said));

  // Room again: the next line goes in, with nothing more said.
  queue(dataLog, numbered(queued));
  dataLog.flush();
  ASSERT_TRUE(ECOA_Append_Writer_Drain(5s));
  EXPECT_EQ(zeq_test::linesOf(scratch.read("data.log")).back() + "\n", numbered(queued));
  EXPECT_EQ(out.count("lines dropped"), 1u);
}

// Once it has written what it was given, the writer sleeps until it is given more: no time-out
// puts it on a CPU meanwhile.
TEST_F(AppendWriter, AnIdleWriterIsNeverWoken) {
  ECOA_Append_Writer_Start();
  queue(dataLog, numbered(1));
  dataLog.flush();
  ASSERT_TRUE(ECOA_Append_Writer_Drain(5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zeq_test::timeSlicesDuring(getpid(), "zeq_files", 2500ms), 0u);
}
