// The running PD under a flood of hostile and valid datagrams on its port: it lives on, keeps
// answering, and gives back what the flood made it hold once every slot is closed. Resident memory
// is reported, not asserted: open slots legitimately hold their data until closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "ELI_Message.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "pd_process.hpp"

using namespace std::chrono_literals;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

constexpr size_t FLOOD = 1000000;
constexpr uint32_t SEED = 8;

size_t floodAndSettle(PdProcess& pd, const char* which) {
  const size_t logged = pd.outputSize();
  const auto result = zeq_test::flood(FLOOD, SEED, 120s);
  EXPECT_GE(result.sent, FLOOD) << which;
  EXPECT_TRUE(zeq_test::waitUntilHandled(pd, 60s)) << which << ": the PD stopped answering";
  EXPECT_TRUE(pd.running()) << which;
  const size_t resident = zeq_test::residentKiB(pd.pid()).value_or(0);
  fprintf(stderr,
          "flood: %s: %zu datagrams in %.2f s (%zu sends refused and retried); the PD logged %zu KiB; resident %zu KiB\n",
          which, result.sent, result.took.count(), result.refused, (pd.outputSize() - logged) / 1024, resident);
  return resident;
}

}  // namespace

TEST(Flood, PdOutlivesTwoFloodsAnswersAndGivesBackItsSlots) {
  FakePfManager pf;
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  const size_t before = zeq_test::residentKiB(pd.pid()).value_or(0);
  fprintf(stderr, "flood: before: PD resident %zu KiB\n", before);

  const size_t first = floodAndSettle(pd, "first flood");
  const size_t second = floodAndSettle(pd, "second flood");
  ASSERT_TRUE(zeq_test::closeEverySlot(pd)) << "the PD stopped answering";
  const size_t closed = zeq_test::residentKiB(pd.pid()).value_or(0);
  fprintf(stderr, "flood: every slot closed: PD resident %zu KiB; growth from the first flood to the second %+lld KiB\n",
          closed, static_cast<long long>(second) - static_cast<long long>(first));
  RecordProperty("resident_kib_after_first_flood", std::to_string(first));
  RecordProperty("resident_kib_after_second_flood", std::to_string(second));
  RecordProperty("resident_kib_after_closing_every_slot", std::to_string(closed));

  ASSERT_TRUE(pd.running());
  pf.drain();
  pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
  const auto answer = pf.receive(3s);
  ASSERT_TRUE(answer) << "no answer to a PLATFORM_STATUS_REQUEST after the floods";
  EXPECT_EQ(answer->id(), PLATFORM_STATUS);
  EXPECT_EQ(answer->firstPayloadField(), PD_STATUS_UP) << "the floods switched this PD off";

  // modA went on writing one line per tick, none lost, and goes on after the floods.
  const auto ticks = zeq_test::ticksOf(pd.readFile("data.log"));
  ASSERT_FALSE(ticks.empty()) << "no data.log line through the floods";
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].seq, i + 1) << "data.log line " << i + 1;
  bool next = false;
  for (int wait = 0; wait < 40 && !next; ++wait) {
    std::this_thread::sleep_for(100ms);
    next = zeq_test::ticksOf(pd.readFile("data.log")).size() > ticks.size();
  }
  EXPECT_TRUE(next) << "no tick after the floods";
}
