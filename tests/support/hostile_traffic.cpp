/*
 * Builds datagrams meant to be refused and fires them through one UDP socket at port 60000 on
 * loopback. floodWith takes them in turn and hands each to PdSender::send, which returns only once
 * the local stack has accepted it and counts accepted and refused attempts in the caller's
 * FloodResult. The socket is not read, so only the stack, or perSecond, sets the pace.
 */
#include "hostile_traffic.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_pf_manager.hpp"

namespace zeq_test {

namespace {
constexpr size_t FULL = 65503;
constexpr size_t LARGEST_MESSAGE = 5 * FULL;
constexpr uint16_t PD_PORT = 60000;
}  // namespace

PdSender::PdSender() : sock_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
  if (sock_ < 0) throw std::runtime_error("socket");
  // The kernel may grant less than these 4 MiB; the result is not checked because a smaller buffer
  // only means more retries in send.
  const int size = 4 * 1024 * 1024;
  setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  pd_.sin_family = AF_INET;
  pd_.sin_port = htons(PD_PORT);
  pd_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

PdSender::~PdSender() { close(sock_); }

void PdSender::send(const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize, FloodResult& result) {
  // The system call gathers both parts into one datagram, so the caller need not join them. A UDP
  // send is taken whole or fails with -1, hence the comparison with the full length below.
  iovec parts[2] = {{const_cast<uint8_t*>(head), headSize}, {const_cast<uint8_t*>(body), bodySize}};
  msghdr header = {};
  header.msg_name = &pd_;
  header.msg_namelen = sizeof pd_;
  header.msg_iov = parts;
  header.msg_iovlen = 2;
  // Straight to the system call: a sanitizer's wrapper of sendmsg checks every byte of every
  // datagram, which would make the sender, not the PD, the slow side of the flood.
  while (syscall(SYS_sendmsg, sock_, &header, 0) != static_cast<long>(headSize + bodySize)) {
    ++result.refused;
    // Lack of room and interruptions pass, so they are retried without limit. Another error, such
    // as EMSGSIZE for an oversized datagram, would repeat forever and is thrown instead.
    if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
      throw std::runtime_error(std::string("sendmsg: ") + strerror(errno));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ++result.sent;
}

std::vector<Bytes> refusedDatagrams() {
  // Announces 327515 - 20 = 327495 bytes but is given only 65503 - 20 = 65483. Its entry and the
  // one after it belong together, so their order in the list matters.
  const Bytes largest = eliMessageAnnouncing(static_cast<uint32_t>(LARGEST_MESSAGE - 20), FULL - 20);
  return {
      {},
      {0x30, 0x00, 0x00},
      fragmentDatagram(0x30, 0, 0, {0xEC, 0x0A, 2, 2}),
      fragmentDatagram(0x30, 1, 0, Bytes(40, 0x11)),
      fragmentDatagram(0x00, 2, 0, eliMessageAnnouncing(10, 100)),
      fragmentDatagram(0x12, 10, 0, Bytes(100, 1)),
      fragmentDatagram(0x22, 11, 0, Bytes(100, 1)),
      fragmentDatagram(0x30, 3, 0, eliMessageAnnouncing(65503, 10)),
      fragmentDatagram(0x30, 4, 0, eliMessageAnnouncing(30, 10)),
      fragmentDatagram(0x30, 5, 0, platformMessage(77, {})),
      fragmentDatagram(0x30, 5, 0, platformMessage(3, bigEndian32(9))),
      fragmentDatagram(0x30, 5, 0, platformMessage(1, {0})),
      fragmentDatagram(0x30, 5, 0, platformStatus(0, 1)),
      fragmentDatagram(0x30, 5, 0, platformMessage(2, {}, 5)),
      fragmentDatagram(0x03, 1, 0, largest),
      fragmentDatagram(0x13, 1, 0, Bytes(FULL, 7)),
  };
}

FloodResult floodWith(const std::vector<Bytes>& datagrams, size_t count, std::chrono::seconds limit, size_t perSecond) {
  PdSender sender;
  FloodResult result;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  for (size_t i = 0; result.sent < count; ++i) {
    // Each batch has a due time counted from the start, so one that runs late is caught up: at
    // 2000 a second, datagram 300 waits until 0.15 s.
    if (perSecond > 0 && i % 100 == 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / perSecond)));
    }
    // The clock is read for only five datagrams in each thousand to keep the loop fast, so the
    // limit can be overrun by those in between.
    if (result.sent % 1000 < 5 && std::chrono::steady_clock::now() > deadline) break;
    // An empty list would divide by zero here; the caller must pass at least one datagram.
    const Bytes& datagram = datagrams[i % datagrams.size()];
    sender.send(datagram.data(), datagram.size(), nullptr, 0, result);
  }
  result.took = std::chrono::steady_clock::now() - start;
  return result;
}

}  // namespace zeq_test
