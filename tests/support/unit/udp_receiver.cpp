/*
 * Owns one IPv4 UDP socket for its whole life: a constructor opens it, the port-taking one also
 * binds it, and the destructor closes it. Both receive overloads poll first, so the timeout bounds
 * the wait, and then take a single datagram off the queue. Text reading and draining are built on
 * the plain receive, while hex renders received bytes for reading.
 */
#include "udp_receiver.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zeq_test {

UdpPort::UdpPort() : sock_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
  if (sock_ < 0) throw std::runtime_error("socket");
}

UdpPort::UdpPort(uint16_t port, const char* address) : UdpPort() {
  const int size = 4 * 1024 * 1024;
  // Asked for before bind, so that bursts find the larger queue from the first datagram on; the
  // kernel may grant less.
  setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_aton(address, &local.sin_addr);
  if (bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(sock_);
    throw std::runtime_error("bind to port " + std::to_string(port) + ": " + strerror(errno));
  }
}

UdpPort::~UdpPort() { close(sock_); }

std::optional<Bytes> UdpPort::receive(std::chrono::milliseconds timeout, sockaddr_in* from) {
  pollfd ready = {sock_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // An IPv4 UDP payload is at most 65507 bytes, so no datagram is cut off.
  Bytes datagram(65536);
  socklen_t fromLength = sizeof(sockaddr_in);
  const ssize_t got = recvfrom(sock_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(from),
                               from ? &fromLength : nullptr);
  if (got < 0) return std::nullopt;
  // An empty datagram gives an empty vector, which is distinct from nullopt.
  datagram.resize(static_cast<size_t>(got));
  return datagram;
}

void UdpPort::stampArrivals() {
  const int on = 1;
  setsockopt(sock_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::optional<Bytes> UdpPort::receive(std::chrono::milliseconds timeout, timespec& arrival) {
  pollfd ready = {sock_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Bytes datagram(65536);
  iovec data = {datagram.data(), datagram.size()};
  // Room for one timestamp with its header and padding, aligned because the CMSG macros read
  // headers in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(sock_, &message, 0);
  if (got < 0) return std::nullopt;
  datagram.resize(static_cast<size_t>(got));
  // Stays zero when the datagram carries no timestamp.
  arrival = {};
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) memcpy(&arrival, CMSG_DATA(item), sizeof arrival);
  }
  return datagram;
}

std::optional<std::string> UdpPort::receiveText(std::chrono::milliseconds timeout) {
  auto datagram = receive(timeout);
  if (!datagram) return std::nullopt;
  return std::string(datagram->begin(), datagram->end());
}

void UdpPort::drain() {
  // A zero timeout makes poll return at once, so the loop ends when the queue is empty.
  while (receive(std::chrono::milliseconds(0))) {
  }
}

bool UdpPort::sendTo(uint16_t port, const Bytes& datagram, const char* address) {
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  inet_aton(address, &peer.sin_addr);
  return sendto(sock_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) ==
         static_cast<ssize_t>(datagram.size());
}

std::string hex(const Bytes& bytes) {
  std::string text;
  // Holds a space, two digits and the terminator: bytes 10 and 255 become "0A FF".
  char byte[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
    text += byte;
  }
  return text;
}

}  // namespace zeq_test
