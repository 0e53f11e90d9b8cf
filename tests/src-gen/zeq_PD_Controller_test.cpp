#include "zeq_PD_Controller.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "osl004_apos.hpp"
#include "stdout_capture.hpp"

using zeq_test::StdoutCapture;

namespace {

void createLock() {
  Create_Semaphore_Status_Type status;
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Sequence_Number_Access_Semaphore, &status);
}

ECOA__uint32 allocate() {
  ECOA__uint32 number = 0;
  zeq_PD_Controller__Allocate_Sequence_Number(&number);
  return number;
}

}  // namespace

TEST(SequenceNumber, StartsAtOneAndSkipsZeroAndAllOnes) {
  createLock();
  EXPECT_EQ(allocate(), 1u);
  EXPECT_EQ(allocate(), 2u);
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
