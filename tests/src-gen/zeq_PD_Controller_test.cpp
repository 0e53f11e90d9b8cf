/*
 * Exercises the handing out of sequence numbers, the delay, one supervision cycle and the start-up
 * report of missing parts. Callers of the allocator share Sequence_Number, the next number to hand
 * out, under Sequence_Number_Access_Semaphore, which must be created before the first call. Its
 * tests expect the count as it stands at start-up. The supervision test sets up circuits, PD
 * manager and ELI support, runs one cycle on a second thread, and judges it by the datagrams and
 * log lines it produces.
 */
#include "zeq_PD_Controller.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "apos_health.hpp"
#include "circuits.hpp"
#include "container_log.hpp"
#include "fake_pf_manager.hpp"
#include "osl004_apos.hpp"
#include "stdout_capture.hpp"
#include "zeq_ELI_Support.hpp"
#include "zeq_PD_Manager.hpp"

using zeq_test::StdoutCapture;

namespace {

void createLock() {
  Create_Semaphore_Status_Type status;
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Sequence_Number_Access_Semaphore, &status);
}

ECOA__uint32 allocate() {
  // 0 is never handed out, so a call that failed to write its result would show as 0.
  ECOA__uint32 number = 0;
  zeq_PD_Controller__Allocate_Sequence_Number(&number);
  return number;
}

}  // namespace

TEST(SequenceNumber, StartsAtOneAndSkipsZeroAndAllOnes) {
  createLock();
  EXPECT_EQ(allocate(), 1u);
  EXPECT_EQ(allocate(), 2u);
  // Leaves two numbers before the end: 4294967293 and 4294967294 are given out, then 4294967295,
  // which is all ones, and 0 are passed over and the count goes on at 1.
  Sequence_Number = 4294967293u;
  EXPECT_EQ(allocate(), 4294967293u);
  EXPECT_EQ(allocate(), 4294967294u);
  EXPECT_EQ(allocate(), 1u);
  EXPECT_EQ(allocate(), 2u);
}

TEST(SequenceNumber, ConcurrentCallersGetDistinctNumbers) {
  createLock();
  constexpr int perThread = 5000;
  std::vector<std::vector<ECOA__uint32>> got(4);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < perThread; ++i) mine.push_back(allocate());
    });
  }
  for (auto& t : threads) t.join();
  std::set<ECOA__uint32> all;
  for (auto& mine : got) all.insert(mine.begin(), mine.end());
  // The set drops repeats, so 20000 entries from 1 to 20000 mean that no number was given twice or
  // left out.
  EXPECT_EQ(all.size(), 4u * perThread);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 4u * perThread);
}

TEST(PdController, DelayLogsNothingOnSuccess) {
  StdoutCapture out;
  zeq_delay(0, 1000000);
  zeq_delay(0, 1000000000u);  // refused by the system, still reported as slept
  EXPECT_EQ(out.text(), "");
}

TEST(PdController, SupervisionCycleSendsStatusLogsAliveSleepsThenChecksPeers) {
  zeq_test::openSendCircuits();
  zeq_PD_Manager__Initialise();
  zeq_ELI_Support__Initialise();
  zeq_test::FakePfManager pf;
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
  zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, PD_STATUS_UP);
  // Must follow the status calls, which stamp the entry afresh. The peer is thus overdue before
  // the cycle begins, so the absence of a time-out line before the sleep shows that the check
  // really comes after it.
  zeq_pdAvailabilityList[0].timestamp.seconds -= 10;  // silent for long enough
  pf.drain();

  StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  std::thread cycle(zeq_PD_Controller__Supervise);
  ASSERT_TRUE(out.waitFor("alive - sent PD status\n", std::chrono::seconds(2)));
  auto heartbeat = pf.receive(std::chrono::milliseconds(0));
  ASSERT_TRUE(heartbeat) << "the status is sent before the line is logged";
  EXPECT_EQ(heartbeat->firstPayloadField(), PD_STATUS_UP);
  EXPECT_EQ(out.count("PD Timeout"), 0u) << "the check follows the sleep";
  cycle.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(zeq_test::containerTexts(out.text(), "zeq"),
            (std::vector<std::string>{"alive - sent PD status\n", "PD Timeout for PD 0\n"}));
}

TEST(PdController, StartUpWithEveryPartSaysNothingOfMissingParts) {
  StdoutCapture out;
  zeq_PD_Controller__Report_Missing_Parts();
  EXPECT_EQ(out.text(), "");
}

// Every part missing at once: one line, every name in the health lines' order, none cut off.
TEST(PdController, StartUpNamesEveryPartItWentWithoutInOneLine) {
  // Recorded from last to first, so the order of the names in the line cannot come from the order
  // of recording.
  for (size_t i = PLATFORM_PART_COUNT; i-- > 0;) Health_Record_Missing(static_cast<Platform_Part>(i));
  StdoutCapture out;
  zeq_PD_Controller__Report_Missing_Parts();
  EXPECT_EQ(zeq_test::containerTexts(out.text(), "zeq"),
            (std::vector<std::string>{
                "started without: DL_Trig1 queue thread, DL_Trig2 queue thread, DL_Trig3 queue thread, Ticker thread, "
                "modA queue thread, modB queue thread, timer event handler, timer expiry queue, timer signal thread, "
                "ELI receiver, send socket, receive socket, file writer\n"}));
}
