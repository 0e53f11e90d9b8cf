// Every one of the 16 x 256 senders and channels announces the largest message and sends on with
// MIDDLEs, none ever finishing: the PD holds no more than its reassembly budget beyond its normal
// footprint, also under an address-space limit of 400 MB, and goes on answering. Resident memory
// is not comparable under a sanitizer, which cannot start under that limit either: default build
// only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>

#include "ELI_Message.hpp"
#include "build_kind.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "fragment.hpp"
#include "pd_process.hpp"
#include "peer_view.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;
using zeq_test::SANITIZER_BUILD;

namespace {

// A BEGIN announcing the largest message from every sender and channel, each followed by `middles`
// MIDDLEs, sent a few at a time so that the receive buffer drops none. Returns when the last BEGIN
// went out.
std::chrono::steady_clock::time_point announceEverywhere(FakePfManager& pf, int middles) {
  const Bytes begin = zeq_test::eliMessageAnnouncing(ELI_MAX_MESSAGE_SIZE - ELI_HEADER_SIZE, PAYLOAD_SIZE - 20);
  const Bytes middle(PAYLOAD_SIZE, 0x4D);
  size_t sent = 0;
  std::chrono::steady_clock::time_point lastBegin;
  for (int part = 0; part <= middles; ++part) {
    for (int platform = 0; platform < 16; ++platform) {
      for (int channel = 0; channel < 256; ++channel) {
        const eli_wire::FragmentHeader header = {static_cast<uint8_t>(platform),
                                                 part == 0 ? FRAGMENT_BEGIN : FRAGMENT_MIDDLE,
                                                 static_cast<uint8_t>(channel), 0};
        pf.sendDatagram(zeq_test::fragmentDatagram(header, part == 0 ? begin : middle));
        if (++sent % 4 == 0) std::this_thread::sleep_for(200us);
      }
    }
    if (part == 0) lastBegin = std::chrono::steady_clock::now();
  }
  return lastBegin;
}

void expectAnswer(FakePfManager& pf, PdProcess& pd) {
  std::this_thread::sleep_for(500ms);
  pf.drain();
  pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
  const auto answer = pf.receive(2s);
  ASSERT_TRUE(answer) << pd.output().substr(pd.output().size() - std::min<size_t>(pd.output().size(), 3000));
  EXPECT_EQ(answer->firstPayloadField(), PD_STATUS_UP);
}

// Holds the budget and its allocator's keeping of it, nothing more.
void expectBoundedAndAlive(PdProcess::Options options, const char* what) {
  if (SANITIZER_BUILD) GTEST_SKIP() << "resident memory is not comparable under a sanitizer";
  FakePfManager pf;
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  const size_t before = zeq_test::residentKiB(pd.pid()).value_or(0);
  announceEverywhere(pf, 2);
  expectAnswer(pf, pd);
  const size_t peak = zeq_test::peakResidentKiB(pd.pid()).value_or(0);
  fprintf(stderr,
          "%s: resident %zu KiB before, peak %zu KiB after 16 x 256 announced messages (+%zu KiB; budget %u KiB)\n",
          what, before, peak, peak - before, ELI_REASSEMBLY_BUDGET / 1024);
  EXPECT_TRUE(pd.running());
  EXPECT_THAT(pd.output(), Not(HasSubstr("no memory")));
  EXPECT_THAT(pd.output(),
              HasSubstr(":ELI reassembly: dropped a BEGIN announcing 327515 bytes: unfinished messages hold"));
  // The budget, plus what the allocator and one datagram's buffer keep beside it.
  EXPECT_LE(peak, before + ELI_REASSEMBLY_BUDGET / 1024 + 1024);
}

}  // namespace

TEST(FloodReassembly, EverySenderAnnouncingTheLargestMessageCostsAtMostTheBudget) {
  expectBoundedAndAlive({}, "reassembly");
}

TEST(FloodReassembly, UnderAnAddressSpaceLimitOf400MBThePdNeitherEndsNorRefusesMemory) {
  PdProcess::Options options;
  options.limits = {{RLIMIT_AS, rlim_t{400} * 1024 * 1024}};
  expectBoundedAndAlive(options, "reassembly under 400 MB");
}

// Right after the spray, once its unfinished messages are old enough to be given up (a second;
// they hold the whole budget, those of platform 0 among them), the PF manager's requests of three
// fragments, on a channel of its own that found no room in the spray, are each answered (told from
// the heartbeat by the monitoring port).
TEST(FloodReassembly, RightAfterEverySenderAnnouncedTheLargestMessageRequestsOfThreeFragmentsAreAnswered) {
  FakePfManager pf;
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  const auto spray = std::chrono::steady_clock::now();
  const auto lastBegin = announceEverywhere(pf, 0);
  std::this_thread::sleep_until(lastBegin + 1500ms);
  fprintf(stderr, "the spray's BEGINs took %.3f s; requests from %.3f s after its first\n",
          std::chrono::duration<double>(lastBegin - spray).count(),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - spray).count());
  pf.drain();
  const Bytes request =
      zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, Bytes(2 * PAYLOAD_SIZE + 1 - ELI_HEADER_SIZE, 0x52));
  zeq_test::expectServed(zeq_test::watchAsPeer(pf, 2s, 1000ms, false, request, 200),
                         "three-fragment requests right after the spray");
  EXPECT_TRUE(pd.running());
}
