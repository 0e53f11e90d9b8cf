// One sender on the host that keeps the reassembly budget full: four BEGINs announcing the largest
// message, on four channels of platform 11, sent again every 4.5 s (52 kB/s), never finished.
// The PF manager's messages of several fragments must still get through: its requests of three
// fragments are all answered while it lasts, the heartbeat keeps its cadence, and the PD holds no
// more than its reassembly budget.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ELI_Message.hpp"
#include "build_kind.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "fragment.hpp"
#include "hostile_traffic.hpp"
#include "pd_process.hpp"
#include "peer_view.hpp"

using namespace std::chrono_literals;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

// Sends its BEGINs at once and then every `period`, until it is destroyed (at most a minute).
class RenewedBegins {
 public:
  RenewedBegins(uint8_t platform, int channels, std::chrono::milliseconds period)
      : thread_([this, platform, channels, period] { run(platform, channels, period); }) {}
  ~RenewedBegins() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }
  size_t rounds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
  }

 private:
  void run(uint8_t platform, int channels, std::chrono::milliseconds period) {
    const Bytes data = zeq_test::eliMessageAnnouncing(ELI_MAX_MESSAGE_SIZE - ELI_HEADER_SIZE, PAYLOAD_SIZE - 20);
    zeq_test::PdSender sender;
    zeq_test::FloodResult result;
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      for (int channel = 0; channel < channels; ++channel) {
        const Bytes head = zeq_test::fragmentDatagram({platform, FRAGMENT_BEGIN, static_cast<uint8_t>(channel), 0}, {});
        sender.send(head.data(), head.size(), data.data(), data.size(), result);
      }
      ++rounds_;
      woken_.wait_for(lock, period, [this] { return stop_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;
  size_t rounds_ = 0;
  std::thread thread_;
};

// A PLATFORM_STATUS_REQUEST of 131007 bytes: BEGIN, MIDDLE and END.
Bytes threeFragmentRequest() {
  return zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, Bytes(2 * PAYLOAD_SIZE + 1 - ELI_HEADER_SIZE, 0x52));
}

}  // namespace

TEST(ReassemblyFairness, BeginsRenewedByAnotherPlatformLeaveRoomForThePfManager) {
  FakePfManager pf;
  PdProcess pd;
  zeq_test::expectStartUpStatuses(pf);
  const size_t before = zeq_test::residentKiB(pd.pid()).value_or(0);
  zeq_test::PeerView view;
  {
    RenewedBegins attack(11, 4, 4500ms);
    std::this_thread::sleep_for(200ms);
    view = zeq_test::watchAsPeer(pf, 14s, 1000ms, false, threeFragmentRequest());
    EXPECT_GE(attack.rounds(), 4u) << "the BEGINs were renewed through the watch";
  }
  zeq_test::expectServed(view, "three-fragment requests while platform 11 renews four BEGINs every 4.5 s");
  EXPECT_TRUE(pd.running());
  if (!zeq_test::SANITIZER_BUILD) {
    const size_t peak = zeq_test::peakResidentKiB(pd.pid()).value_or(0);
    fprintf(stderr, "resident %zu KiB before, peak %zu KiB (+%zu KiB; budget %u KiB)\n", before, peak, peak - before,
            ELI_REASSEMBLY_BUDGET / 1024);
    EXPECT_LE(peak, before + ELI_REASSEMBLY_BUDGET / 1024 + 1024);
  }
  if (HasFailure()) ADD_FAILURE() << pd.output().substr(0, 20000);
}
