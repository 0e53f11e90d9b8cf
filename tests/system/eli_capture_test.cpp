// The real PD's traffic captured live on the test's loopback with `tshark -i lo -w` and decoded with
// the project's dissector, as an integrator would look at it: what the PD sends, and that the
// dissector flags exactly the datagrams the PD itself reports as rejected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_pf_manager.hpp"
#include "pd_process.hpp"
#include "tshark.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::fragmentDatagram;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

namespace {

// The most data one fragment can carry: the largest UDP payload over IPv4, 65507 bytes, less the
// four bytes of the fragment header.
constexpr size_t FULL = 65503;

// `length` must be at most `bytes.size()`; the range is not clamped.
Bytes slice(const Bytes& bytes, size_t length) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length)); }

// A datagram that no other traffic carries, sent to a port of the test's own, and the wait until
// the capture file holds it. dumpcap writes packets in order, so whatever went before is in the
// file too: on a loaded machine the capture is judged only once it has caught up, and the PD
// starts only once packets are really taken.
constexpr uint16_t MARKER_PORT = 60999;
bool capturedUpTo(const std::string& capture, const std::string& marker, std::chrono::seconds timeout) {
  UdpPort sender;
  if (!sender.sendTo(MARKER_PORT, Bytes(marker.begin(), marker.end()))) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(capture, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(EliCapture, LiveTrafficOfThePdDecodes) {
  if (!zeq_test::tsharkPath()) GTEST_SKIP() << "tshark is not installed (scripts/install-dependencies installs it)";
  char dir[] = "/tmp/zeq-eli-capture-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string capture = std::string(dir) + "/capture.pcapng";
  zeq_test::LiveCapture tshark(capture);
  if (!tshark.started(20s)) GTEST_SKIP() << "no live capture possible here: " << tshark.errors();

  UdpPort monitoring(60421);
  UdpPort markers(MARKER_PORT);
  ASSERT_TRUE(capturedUpTo(capture, "zeq capture marker: before the PD", 30s)) << tshark.errors();
  FakePfManager pfManager;
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();

  // The PF manager's side: a message of three fragments, then datagrams the PD must reject, each on
  // a channel of its own; the PD names each rejection on its console.
  pfManager.send(zeq_test::platformMessage(9, Bytes(2 * FULL + 1 - 20, 0x33)), 0, 1);
  struct Rejected {
    Bytes datagram;
    const char* expert;
    const char* pdLine;
  };
  Bytes noMark = zeq_test::platformStatus(1);
  noMark[0] = 0;
  const std::vector<Rejected> rejected = {
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 2, 0}, noMark), "eli.no_mark",
       "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n"},
      {fragmentDatagram({0, FRAGMENT_BEGIN_END, 3, 0}, zeq_test::eliMessageAnnouncing(9, 8, 1)), "eli.size_mismatch",
       "reassemble ERROR -  message size received is not the same as ELI Header payload size\n"},
      {fragmentDatagram({0, FRAGMENT_BEGIN, 4, 0}, slice(zeq_test::eliMessageAnnouncing(FULL, FULL), 1000)),
       "eli.begin_not_full", "reassemble ERROR - received a BEGIN message not of full size (65503)\n"},
      {fragmentDatagram({0, FRAGMENT_END, 5, 0}, Bytes(10, 1)), "eli.no_begin",
       "reassemble ERROR - END received before BEGIN\n"},
  };
  for (const auto& r : rejected) ASSERT_TRUE(pfManager.sendDatagram(r.datagram));
  for (const auto& r : rejected) EXPECT_TRUE(pd.waitForOutput(r.pdLine, 10s)) << r.pdLine;
  EXPECT_TRUE(pd.waitForOutput("ELI_In received an unhandled message type", 10s)) << pd.output();
  ASSERT_TRUE(capturedUpTo(capture, "zeq capture marker: all sent", 30s)) << tshark.errors();
  tshark.stop();

  std::vector<std::string> fields = {"udp.dstport", "eli.part", "eli.counter", "eli.fragment", "eli.msg_id",
                                     "eli.platform.status", "eli.reassembled.length", "eli.unhandled",
                                     "ecoa_mon.kind", "ecoa_mon.source", "ecoa_mon.text"};
  for (const auto& r : rejected) fields.push_back(r.expert);
  const auto decoded = zeq_test::dissect(capture, fields);
  ASSERT_EQ(decoded.exitStatus, 0) << decoded.errors;
  EXPECT_EQ(zeq_test::luaErrors(decoded), "");

  std::vector<std::string> statuses, counters;
  std::vector<int> fragments, alive;
  int reassembled = 0;
  std::vector<int> flagged(rejected.size(), 0);
  for (size_t i = 0; i < decoded.rows.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    const std::string port = decoded.at(frame, "udp.dstport");
    if (port == "60421") {
      EXPECT_THAT(decoded.at(frame, "ecoa_mon.kind"), ::testing::AnyOf("$3_", "$4_", "$5_"));
      if (decoded.at(frame, "ecoa_mon.text") == "alive - sent PD status\\n") {
        EXPECT_EQ(decoded.at(frame, "ecoa_mon.source"), "zeq");
        alive.push_back(frame);
      }
    } else if (port == "60001") {
      EXPECT_EQ(decoded.at(frame, "eli.msg_id"), "1") << "the PD sends only its status here";
      statuses.push_back(decoded.at(frame, "eli.platform.status"));
      counters.push_back(decoded.at(frame, "eli.counter"));
    } else if (port == "60000") {
      const std::string part = decoded.at(frame, "eli.part");
      if (decoded.at(frame, "eli.fragment").empty() && (part == "0" || part == "1")) fragments.push_back(frame);
      if (!decoded.at(frame, "eli.reassembled.length").empty()) {
        ++reassembled;
        fragments.push_back(frame);
        EXPECT_EQ(decoded.at(frame, "eli.msg_id"), "9");
        EXPECT_EQ(decoded.at(frame, "eli.unhandled"), "1");
        EXPECT_EQ(decoded.at(frame, "eli.reassembled.length"), std::to_string(2 * FULL + 1));
        ASSERT_EQ(fragments.size(), 3u);
        EXPECT_EQ(decoded.at(frame, "eli.fragment"), std::to_string(fragments[0]) + "," +
                                                         std::to_string(fragments[1]) + "," +
                                                         std::to_string(fragments[2]));
      }
      for (size_t r = 0; r < rejected.size(); ++r) flagged[r] += decoded.at(frame, rejected[r].expert) == "1";
    }
  }
  EXPECT_EQ(reassembled, 1);
  for (size_t r = 0; r < rejected.size(); ++r) EXPECT_EQ(flagged[r], 1) << rejected[r].expert;
  // Start-up: the status down, then up, on counters 0 and 1, and the supervision line after.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "0");
  EXPECT_EQ(statuses[1], "1");
  EXPECT_EQ(counters[0], "0");
  EXPECT_EQ(counters[1], "1");
  EXPECT_FALSE(alive.empty());
  if (!HasFailure()) {
    std::filesystem::remove_all(dir);
  } else {
    std::cerr << "capture kept in " << capture << "\n" << tshark.errors();
  }
}
