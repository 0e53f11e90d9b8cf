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
#include "fragment.hpp"

namespace zeq_test {

namespace {
constexpr uint16_t PD_PORT = 60000;
}  // namespace

PdSender::PdSender() : sock_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
  if (sock_ < 0) throw std::runtime_error("socket");
  const int size = 4 * 1024 * 1024;
  setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  pd_.sin_family = AF_INET;
  pd_.sin_port = htons(PD_PORT);
  pd_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

PdSender::~PdSender() { close(sock_); }

void PdSender::send(const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize, FloodResult& result) {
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
    if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
      throw std::runtime_error(std::string("sendmsg: ") + strerror(errno));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ++result.sent;
}

std::vector<Bytes> refusedDatagrams() {
  const Bytes largest = eliMessageAnnouncing(ELI_MAX_MESSAGE_SIZE - ELI_HEADER_SIZE, PAYLOAD_SIZE - ELI_HEADER_SIZE);
  const Bytes request = platformMessage(PLATFORM_STATUS_REQUEST, {});
  return {
      {},
      firstBytes(fragmentDatagram({0, FRAGMENT_BEGIN_END, 0, 0}, {}), 3),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 0, 0}, firstBytes(request, 4)),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 1, 0}, Bytes(40, 0x11)),
      fragmentDatagram({0, FRAGMENT_BEGIN, 2, 0}, eliMessageAnnouncing(10, 100)),
      fragmentDatagram({2, FRAGMENT_MIDDLE, 10, 0}, Bytes(100, 1)),
      fragmentDatagram({2, FRAGMENT_END, 11, 0}, Bytes(100, 1)),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 3, 0}, eliMessageAnnouncing(65503, 10)),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 4, 0}, eliMessageAnnouncing(30, 10)),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 5, 0}, platformMessage(77, {})),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 5, 0}, platformMessage(UNKNOWN_OPERATION, UnknownOperation{9})),
      fragmentDatagram(
          {0, FRAGMENT_BEGIN_END, 5, 0},
          platformMessage(PLATFORM_STATUS, firstBytes(recordBytes(PlatformStatus{PD_STATUS_DOWN, DEPLOYMENT_ID}), 1))),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 5, 0}, platformStatus(PD_STATUS_DOWN, OWN_PD_ID)),
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 5, 0}, platformMessage(PLATFORM_STATUS_REQUEST, {}, 5)),
      fragmentDatagram({3, FRAGMENT_BEGIN, 1, 0}, largest),
      fragmentDatagram({3, FRAGMENT_MIDDLE, 1, 0}, Bytes(PAYLOAD_SIZE, 7)),
  };
}

FloodResult floodWith(const std::vector<Bytes>& datagrams, size_t count, std::chrono::seconds limit, size_t perSecond) {
  PdSender sender;
  FloodResult result;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  for (size_t i = 0; result.sent < count; ++i) {
    if (perSecond > 0 && i % 100 == 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / perSecond)));
    }
    if (result.sent % 1000 < 5 && std::chrono::steady_clock::now() > deadline) break;
    const Bytes& datagram = datagrams[i % datagrams.size()];
    sender.send(datagram.data(), datagram.size(), nullptr, 0, result);
  }
  result.took = std::chrono::steady_clock::now() - start;
  return result;
}

}  // namespace zeq_test
