// The virtual circuits on UDP: sends on VC 1 and 255, receives on VC 2.
#include "posix_apos_binding.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "osl004_apos.hpp"
#include "stdout_capture.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using zeq_test::Bytes;
using zeq_test::StdoutCapture;
using zeq_test::UdpPort;

namespace {

// The suite opens the sockets once and its tests share txSock and rxSock_PF_Manager, so a test
// that changes one of them must put it back.
class Circuits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { posix_apos_binding__Initialise(); }
};

SMNB_Status_Type send(int vc, Bytes bytes) {
  // Starts from a value other than the expected one, so an OK seen by a test was written by the
  // call.
  SMNB_Status_Type status = Invalid_Send_Message_Non_Blocking_Param;
  Send_Message_Non_Blocking(vc, bytes.data(), static_cast<int>(bytes.size()), &status);
  return status;
}

}  // namespace

TEST_F(Circuits, SendCircuitsReachTheirPortsFromOneSocket) {
  // Both receivers must exist before the sends, since UDP loses a datagram for a port nobody has
  // bound.
  UdpPort pfManager(60001), monitoring(60421);
  StdoutCapture out;
  EXPECT_EQ(send(1, {1, 2, 3}), Non_Blocking_Message_Sent_OK);
  EXPECT_EQ(send(255, {4, 5}), Non_Blocking_Message_Sent_OK);
  sockaddr_in fromPf = {}, fromMonitoring = {};
  EXPECT_EQ(pfManager.receive(2s, &fromPf), Bytes({1, 2, 3}));
  EXPECT_EQ(monitoring.receive(2s, &fromMonitoring), Bytes({4, 5}));
  // Equal source ports show that both circuits share one sending socket. Both values are in
  // network order, so they compare without conversion.
  EXPECT_EQ(fromPf.sin_port, fromMonitoring.sin_port);
  EXPECT_EQ(out.text(), "");
}

TEST_F(Circuits, OtherCircuitsSendNothing) {
  UdpPort pfManager(60001), monitoring(60421);
  StdoutCapture out;
  // 0 and 2 surround circuit 1, and 254 and 256 surround 255. Cut to eight bits, -1 would become
  // 255. The status is OK even though nothing is sent.
  for (int vc : {0, 2, 3, 254, 256, -1}) EXPECT_EQ(send(vc, {9}), Non_Blocking_Message_Sent_OK) << vc;
  EXPECT_FALSE(pfManager.receive(200ms));
  // No further wait is needed, because the 200 ms above have passed for this port too.
  EXPECT_FALSE(monitoring.receive(0ms));
  EXPECT_EQ(out.text(), "");
}

TEST_F(Circuits, ReceiveGivesTheDatagramWithItsLengthOrCutsIt) {
  UdpPort peer;
  Bytes datagram(1000);
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
  struct Case {
    int available;
    int expected;
  };
  // More room than the datagram needs, exactly enough, and too little. In the last case 10 of the
  // 1000 bytes are delivered and 10 is the length reported.
  for (const Case& c : {Case{65507, 1000}, Case{1000, 1000}, Case{10, 10}}) {
    ASSERT_TRUE(peer.sendTo(60000, datagram));
    // The buffer is larger than what the last two cases offer, so a write past the offered size
    // lands in known bytes. The pattern holds 232 at index 1000 and 10 at index 10, so neither can
    // pass for 0xEE.
    Bytes buffer(65507, 0xEE);
    int length = -1;
    RM_Status_Type status;
    Receive_Message(2, buffer.data(), c.available, APOS_INFINITE_TIME, &length, &status);
    EXPECT_EQ(status, Blocking_Message_Received_OK);
    EXPECT_EQ(length, c.expected);
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.begin() + c.expected, buffer.begin()));
    EXPECT_EQ(buffer[static_cast<size_t>(c.expected)], 0xEE) << "nothing beyond what was offered";
  }
}

// An empty datagram is received at once as one of length 0 (the ELI receiver refuses it like any
// other too short for its header); only a real failure of the socket prints its line and pauses.
TEST_F(Circuits, EmptyDatagramIsReceivedAtOnceAndOnlyAFailurePauses) {
  struct Case {
    const char* what;
    bool failing;  // the receive socket swapped for a descriptor that is none
    RM_Status_Type status;
    int length;  // 1234: not written
    bool pauses;
    std::string printed;
  };
  const Case cases[] = {
      {"an empty datagram", false, Blocking_Message_Received_OK, 0, false, ""},
      {"a failed receive", true, Received_Blocking_Timeout, 1234, true,
       "failed to receive message - errno = " + std::to_string(EBADF) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdpPort peer;
    if (!c.failing) {
      ASSERT_TRUE(peer.sendTo(60000, {}));
    }
    const int socket = rxSock_PF_Manager;
    // Receiving on descriptor -1 fails at once with EBADF, so the time measured is the pause and
    // not a wait for data.
    if (c.failing) rxSock_PF_Manager = -1;
    StdoutCapture out;
    Bytes buffer(100);
    int length = 1234;
    RM_Status_Type status;
    const auto start = std::chrono::steady_clock::now();
    Receive_Message(2, buffer.data(), 100, APOS_INFINITE_TIME, &length, &status);
    const auto took = std::chrono::steady_clock::now() - start;
    // Restored before the checks, because the following tests use the same socket.
    rxSock_PF_Manager = socket;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.length);
    // Compared both ways: a failure must take about a second and an empty datagram must not. The
    // 999 ms leave a little slack for rounding.
    EXPECT_EQ(took >= 999ms, c.pauses);
    EXPECT_EQ(out.text(), c.printed);
  }
}

// A send the system refuses says so, the first ten times in a window; the rest are counted.
TEST_F(Circuits, FailedSendsSaySoUnderTheRateLimit) {
  StdoutCapture out;
  // UDP over IPv4 carries at most 65507 bytes, so sendto refuses 70000.
  Bytes tooLong(70000, 1);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(send(255, tooLong), Non_Blocking_Message_Sent_OK);
  EXPECT_EQ(out.count("sendto failed\n"), 10u);
  // The total length equals ten lines, so the other 15 failures printed nothing here.
  EXPECT_EQ(out.text().size(), 10 * std::string("sendto failed\n").size());
}

TEST_F(Circuits, ReceiveOnAnotherCircuitIsRefusedAfterAPause) {
  StdoutCapture out;
  Bytes buffer(10);
  int length = 77;
  RM_Status_Type status;
  const auto start = std::chrono::steady_clock::now();
  // Circuit 1 only sends. The call refuses it, leaves length at 77 and prints nothing, but still
  // takes about a second.
  Receive_Message(1, buffer.data(), 10, APOS_INFINITE_TIME, &length, &status);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 999ms);
  EXPECT_EQ(status, Invalid_Receive_Blocking_VC);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(out.text(), "");
}

TEST_F(Circuits, ReceiveSocketListensOnLoopbackOnly) {
  sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(rxSock_PF_Manager, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), 60000);
}

TEST_F(Circuits, SendSocketIsBoundToLoopbackAndDropsWhatIsSentToIt) {
  sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(txSock, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  ASSERT_NE(bound.sin_port, 0) << "bound before the first send";

  UdpPort stranger, pfManager(60001);
  // 10000 bytes in all go to the port of the send socket, and the send that follows must still
  // work.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(stranger.sendTo(ntohs(bound.sin_port), Bytes(100, 0x5A)));
  ASSERT_EQ(send(1, {7}), Non_Blocking_Message_Sent_OK);
  sockaddr_in from = {};
  EXPECT_EQ(pfManager.receive(2s, &from), Bytes({7}));
  EXPECT_EQ(from.sin_port, bound.sin_port) << "sent from the port it is bound to";
  int queued = -1;
  // FIONREAD gives the size of the next waiting datagram, which would be 100 had one been kept.
  ASSERT_EQ(ioctl(txSock, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  char byte;
  // MSG_DONTWAIT makes recv return -1 on an empty queue instead of blocking the test.
  EXPECT_EQ(recv(txSock, &byte, 1, MSG_DONTWAIT), -1) << "nothing was kept";
}

// With the one ephemeral port of the namespace taken, the send socket cannot be bound: it says so
// and start-up goes on.
TEST(CircuitBinding, SendSocketThatCannotBeBoundIsReported) {
  FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
  // The text is buffered, so a refusal by the kernel may show only when fclose flushes it.
  if (range == nullptr || fputs("40000 40000\n", range) < 0 || fclose(range) != 0) {
    GTEST_SKIP() << "cannot narrow the namespace's ephemeral ports here";
  }
  UdpPort holder(40000);
  StdoutCapture out;
  create_tx_socket();
  EXPECT_EQ(out.text(), "failed to bind txSock to the loopback address\n");
  // The socket stays open although it has no address.
  EXPECT_GE(txSock, 0);
}

TEST(CircuitBinding, PortTakenEndsTheProcessWithStatusZero) {
  UdpPort holder(60000);
  // The statement runs in a child process. EXPECT_EXIT matches only stderr, so stdout, where the
  // message is printed, is redirected there first.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        posix_apos_binding__Initialise();
      },
      ::testing::ExitedWithCode(0), "^Bind failed\n$");
}
