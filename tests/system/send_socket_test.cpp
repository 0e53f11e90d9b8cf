// The PD's one send socket, seen from outside: bound to the loopback address, it keeps nothing of
// what is sent to it, and both send circuits keep leaving from its port.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "pd_process.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using zeq_test::Bytes;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

namespace {

struct SocketLine {
  unsigned long receiveQueue;  // bytes waiting to be read
  unsigned long drops;
};

// The line of /proc/net/udp for a socket bound to 127.0.0.1 and `port`, in this namespace.
std::optional<SocketLine> loopbackSocket(uint16_t port) {
  char address[16];
  snprintf(address, sizeof address, "0100007F:%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, references, pointer;
    unsigned long drops = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
        references >> pointer >> drops;
    if (local != address) continue;
    return SocketLine{std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16), drops};
  }
  return std::nullopt;
}

uint16_t sourcePort(UdpPort& port, std::chrono::milliseconds timeout) {
  sockaddr_in from = {};
  return port.receive(timeout, &from) ? ntohs(from.sin_port) : 0;
}

}  // namespace

TEST(SendSocket, JunkSentToItsPortIsDroppedAndBothCircuitsGoOnFromThatPort) {
  UdpPort pfManager(60001), monitoring(60421);
  PdProcess pd;
  const uint16_t port = sourcePort(pfManager, 5s);
  ASSERT_NE(port, 0) << pd.output();
  EXPECT_EQ(sourcePort(monitoring, 5s), port);
  const auto before = loopbackSocket(port);
  ASSERT_TRUE(before) << "the send socket is bound to 127.0.0.1";

  UdpPort stranger;
  constexpr int JUNK = 20000;
  const Bytes junk(64, 0xA5);
  for (int i = 0; i < JUNK; ++i) ASSERT_TRUE(stranger.sendTo(port, junk));
  std::this_thread::sleep_for(200ms);
  const auto after = loopbackSocket(port);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->receiveQueue, 0u);
  EXPECT_GT(after->drops, before->drops) << "the junk reached the socket and was dropped there";

  pfManager.drain();
  monitoring.drain();
  EXPECT_EQ(sourcePort(pfManager, 7s), port) << "the status still leaves from the same port";
  EXPECT_EQ(sourcePort(monitoring, 7s), port) << "and so do the monitoring lines";
}
