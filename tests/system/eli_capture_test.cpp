// The real PD's traffic captured live on the test's loopback with `tshark -i lo -w` and decoded with
// the project's dissector, as an integrator would look at it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "pd_process.hpp"
#include "tshark.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::Bytes;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

namespace {

constexpr size_t FULL = 65503;

Bytes eliMessage(uint32_t id, size_t payloadSize) {
  Bytes out = {0xEC, 0x0A, 2, 2, 0, 0, 0, 0};
  for (uint32_t value : {id, static_cast<uint32_t>(payloadSize), 0u})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  for (size_t i = 0; i < payloadSize; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

Bytes fragmentOf(uint8_t part, uint16_t counter, const Bytes& message, size_t from, size_t length) {
  Bytes out(4 + length);
  out[0] = part;
  out[1] = 1;
  out[2] = static_cast<uint8_t>(counter >> 8);
  out[3] = static_cast<uint8_t>(counter);
  std::copy_n(message.begin() + static_cast<long>(from), length, out.begin() + 4);
  return out;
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
  UdpPort pfManager(60001);
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();

  // The PF manager's side: a message of three fragments, then a BEGIN-END without the mark.
  const Bytes big = eliMessage(9, 2 * FULL + 1 - 20);
  UdpPort peer;
  ASSERT_TRUE(peer.sendTo(60000, fragmentOf(0x00, 0, big, 0, FULL)));
  ASSERT_TRUE(peer.sendTo(60000, fragmentOf(0x10, 1, big, FULL, FULL)));
  ASSERT_TRUE(peer.sendTo(60000, fragmentOf(0x20, 2, big, 2 * FULL, 1)));
  Bytes noMark = fragmentOf(0x30, 3, eliMessage(1, 8), 0, 28);
  noMark[4] = 0;
  ASSERT_TRUE(peer.sendTo(60000, noMark));
  // Let the last datagrams reach the capture before it stops.
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s, pd.output().find("alive") + 1)) << pd.output();
  tshark.stop();

  const auto decoded = zeq_test::dissect(capture, {"udp.dstport", "eli.part", "eli.fragment", "eli.msg_id",
                                                   "eli.reassembled.length", "eli.no_mark", "ecoa_mon.kind",
                                                   "ecoa_mon.source", "ecoa_mon.text"});
  ASSERT_EQ(decoded.exitStatus, 0) << decoded.errors;
  EXPECT_EQ(zeq_test::luaErrors(decoded), "");

  int alive = 0, reassembled = 0, rejected = 0;
  std::vector<int> fragments;
  for (size_t i = 0; i < decoded.rows.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;
    const std::string port = decoded.at(frame, "udp.dstport");
    if (port == "60421") {
      EXPECT_THAT(decoded.at(frame, "ecoa_mon.kind"), ::testing::AnyOf("$3_", "$4_", "$5_"));
      if (decoded.at(frame, "ecoa_mon.text") == "alive - sent PD status\\n") {
        EXPECT_EQ(decoded.at(frame, "ecoa_mon.source"), "zeq");
        ++alive;
      }
    } else if (port == "60000") {
      if (decoded.at(frame, "eli.part") == "0" || decoded.at(frame, "eli.part") == "1") fragments.push_back(frame);
      if (decoded.at(frame, "eli.part") == "2") {
        ++reassembled;
        fragments.push_back(frame);
        EXPECT_EQ(decoded.at(frame, "eli.msg_id"), "9");
        EXPECT_EQ(decoded.at(frame, "eli.reassembled.length"), std::to_string(big.size()));
        EXPECT_EQ(decoded.at(frame, "eli.fragment"), std::to_string(fragments[0]) + "," +
                                                         std::to_string(fragments[1]) + "," +
                                                         std::to_string(fragments[2]));
      }
      if (decoded.at(frame, "eli.no_mark") == "1") ++rejected;
    }
  }
  EXPECT_GE(alive, 2) << "the supervision line of two cycles";
  EXPECT_EQ(reassembled, 1);
  EXPECT_EQ(rejected, 1);
  if (!HasFailure()) std::filesystem::remove_all(dir);
  else std::cerr << "capture kept in " << capture << "\n" << tshark.errors();
}
