// The availability list: the own status, peers coming up and going down, the time-out.
#include "zeq_PD_Manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "circuits.hpp"
#include "container_log.hpp"
#include "fake_pf_manager.hpp"
#include "log_throttle.hpp"
#include "osl004_apos.hpp"
#include "stdout_capture.hpp"
#include "zeq_ELI_Support.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::StdoutCapture;

namespace {

class PdManager : public ::testing::Test {
 protected:
  void SetUp() override {
    zeq_test::openSendCircuits();
    zeq_ELI_Support__Initialise();
    zeq_PD_Manager__Initialise();
  }
  static ELI_Message__PlatformStatus statusOf(ECOA__uint32 pdID) {
    ELI_Message__PlatformStatus status;
    zeq_PD_Manager__Get_PD_Status(pdID, &status);
    return status;
  }
  static std::vector<std::string> logged(const StdoutCapture& out) {
    return zeq_test::containerTexts(out.text(), "zeq");
  }
  FakePfManager pf;
};

// The statuses this PD has sent, by the status they report.
std::vector<uint32_t> reported(const std::vector<zeq_test::ReceivedMessage>& messages) {
  std::vector<uint32_t> statuses;
  for (const auto& message : messages) {
    EXPECT_EQ(message.id(), PLATFORM_STATUS);
    statuses.push_back(message.firstPayloadField());
  }
  return statuses;
}

}  // namespace

TEST_F(PdManager, BothKnownPdsStartDownAndOthersAreIgnored) {
  StdoutCapture out;
  EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), PD_STATUS_DOWN);
  EXPECT_EQ(statusOf(OWN_PD_ID), PD_STATUS_DOWN);
  EXPECT_EQ(statusOf(7), PD_STATUS_DOWN);
  zeq_PD_Manager__Set_PD_Status(7, PD_STATUS_UP);
  EXPECT_EQ(statusOf(7), PD_STATUS_DOWN) << "an unknown PD is never added";
  zeq_PD_Manager__Check_PDs();
  EXPECT_TRUE(pf.receiveFor(100ms).empty());
  EXPECT_EQ(out.text(), "");
}

TEST_F(PdManager, OwnStatusIsSentOnlyWhenItChanges) {
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_DOWN);
  EXPECT_TRUE(pf.receiveFor(100ms).empty());
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_DOWN);
  const auto sent = pf.receiveFor(100ms);
  ASSERT_THAT(reported(sent), ElementsAre(PD_STATUS_UP, PD_STATUS_DOWN));
  Bytes up = sent[0].message, down = sent[1].message;
  EXPECT_EQ(zeq_test::hex(up), "EC 0A 02 02 00 00 00 01 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 01 00 01 7C 22");
  up[23] = 0;
  EXPECT_EQ(up, down) << "down and up differ only in the status byte";
  EXPECT_EQ(statusOf(OWN_PD_ID), PD_STATUS_DOWN);
}

TEST_F(PdManager, PeerTransitions) {
  struct Step {
    const char* what;
    ELI_Message__PlatformStatus received;
    std::vector<std::string> logged;
    size_t statusesBack;
  };
  // Every step comes within a second of the first: each up is answered and has its line.
  const std::vector<Step> steps = {
      {"down, status 1: up", 1, {"PD 0 is now up\n"}, 1},
      {"up, status 1: heartbeat", 1, {}, 0},
      {"up, status 0: down", 0, {}, 0},
      {"down, status 0: stays down", 0, {}, 0},
      {"down, status 1: up again, within the second", 1, {"PD 0 is now up\n"}, 1},
      {"up, status 2", 2, {}, 0},
      {"2, status 1: up without the up line", 1, {}, 0},
      {"up, status 0", 0, {}, 0},
  };
  StdoutCapture all;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    zeq_pdAvailabilityList[0].timestamp = {0, 0};
    StdoutCapture out;
    zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, step.received);
    EXPECT_EQ(logged(out), step.logged);
    EXPECT_EQ(pf.receiveFor(50ms).size(), step.statusesBack);
    EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), step.received);
    EXPECT_NE(zeq_pdAvailabilityList[0].timestamp.seconds, 0u) << "every status stamps the entry";
  }
  EXPECT_EQ(all.count("rate limit"), 0u);
}

// A PF manager that reports 1, 0, 1, 0, 1 within a moment gets a line for each time it comes up;
// only a flood of them, or of time-outs, is held to the limit of every line that traffic causes
// (10 in 5 s, per PD), and summarised.
TEST_F(PdManager, AQuickSequenceKeepsEveryLineAndOnlyAFloodIsSummarised) {
  StdoutCapture out;
  for (ELI_Message__PlatformStatus status : {1u, 0u, 1u, 0u, 1u}) zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, status);
  EXPECT_THAT(logged(out), ElementsAre("PD 0 is now up\n", "PD 0 is now up\n", "PD 0 is now up\n"));
  for (int i = 0; i < 12; ++i) {
    zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, PD_STATUS_DOWN);
    zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, PD_STATUS_UP);
  }
  for (int i = 0; i < 12; ++i) {
    zeq_pdAvailabilityList[0].timestamp = {100, 0};
    zeq_PD_Manager__Check_PDs_At({106, 0});
    zeq_pdAvailabilityList[0].pdStatus = PD_STATUS_UP;
  }
  Log_Throttle_Sweep(Get_Monotonic_Nanoseconds() + 6000000000);
  std::vector<std::string> expected(10, "PD 0 is now up\n");
  expected.insert(expected.end(), 10, "PD Timeout for PD 0\n");
  expected.push_back("rate limit: suppressed 5 lines of kind pd-up-0 (more than 10 in 5 s)\n");
  expected.push_back("rate limit: suppressed 2 lines of kind pd-timeout-0 (more than 10 in 5 s)\n");
  std::vector<std::string> lines = logged(out);
  std::sort(lines.end() - 2, lines.end());
  std::sort(expected.end() - 2, expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(PdManager, TimeOutCountsWholeSecondsOnly) {
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
  // Up without its line, so that the up after the time-out is this second's first.
  zeq_pdAvailabilityList[0].pdStatus = PD_STATUS_UP;
  pf.drain();
  zeq_pdAvailabilityList[0].timestamp = {100, 999999999};
  zeq_pdAvailabilityList[1].timestamp = {0, 0};
  StdoutCapture out;
  zeq_PD_Manager__Check_PDs_At({105, 999999999});
  EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), PD_STATUS_UP);
  zeq_PD_Manager__Check_PDs_At({106, 0});
  EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), PD_STATUS_DOWN);
  EXPECT_EQ(statusOf(OWN_PD_ID), PD_STATUS_UP) << "the own entry is never timed out";
  zeq_PD_Manager__Check_PDs_At({107, 0});
  zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, PD_STATUS_UP);
  EXPECT_THAT(logged(out), ElementsAre("PD Timeout for PD 0\n", "PD 0 is now up\n"));
  EXPECT_THAT(reported(pf.receiveFor(100ms)), ElementsAre(PD_STATUS_UP)) << "only the answer to the new up";
}

TEST_F(PdManager, OnlyAnUpPeerTimesOut) {
  for (ELI_Message__PlatformStatus status : {PD_STATUS_DOWN, 2u}) {
    zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, status);
    zeq_pdAvailabilityList[0].timestamp = {100, 0};
    StdoutCapture out;
    zeq_PD_Manager__Check_PDs_At({1000, 0});
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), status);
  }
}

TEST_F(PdManager, FreshPeerIsNotTimedOutByTheClock) {
  zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, PD_STATUS_UP);
  StdoutCapture out;
  zeq_PD_Manager__Check_PDs();
  EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), PD_STATUS_UP);
  EXPECT_EQ(out.text(), "");
}

// Also run by the ThreadSanitizer build, which reports an update of the list made outside its lock
// on the first try.
TEST_F(PdManager, StatusesAndTimeOutsFromTwoThreadsLoseNoTransition) {
  constexpr int rounds = 400;
  StdoutCapture out;
  std::thread receiver([] {
    for (int i = 0; i < rounds; ++i) zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, i % 3 == 2 ? 0 : 1);
  });
  std::thread supervisor([] {
    for (int i = 0; i < rounds; ++i) {
      zeq_PD_Manager__Check_PDs_At({0xFFFFFFF0u, 0});  // far past every stamp
      ELI_Message__PlatformStatus status;
      zeq_PD_Manager__Get_PD_Status(PF_MANAGER_PD_ID, &status);
    }
  });
  std::vector<zeq_test::ReceivedMessage> sent;
  receiver.join();
  supervisor.join();
  sent = pf.receiveFor(300ms);
  // Every change from down to up is answered with one status and one line, whoever set the down;
  // the lines beyond one a second are counted in the summaries, which come within 2 s.
  const std::regex summary(":rate limit: suppressed ([0-9]+) lines of kind pd-up-0 ");
  size_t lines = 0;
  for (int wait = 0; wait < 50 && lines != sent.size(); ++wait) {
    std::this_thread::sleep_for(100ms);
    const std::string text = out.text();
    lines = out.count("PD 0 is now up\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), summary); it != std::sregex_iterator(); ++it)
      lines += std::stoul((*it)[1]);
  }
  EXPECT_EQ(sent.size(), lines);
  EXPECT_GE(sent.size(), static_cast<size_t>(rounds / 3));
}
