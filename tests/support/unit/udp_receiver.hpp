#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeq_test {

using Bytes = std::vector<uint8_t>;

// A UDP socket bound to a loopback port, for receiving what the PD sends there and for sending
// to the PD.
class UdpPort {
 public:
  explicit UdpPort(uint16_t port, const char* address = "127.0.0.1");
  UdpPort();  // unbound: the system picks the source port on the first send
  ~UdpPort();
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  // One datagram, or nothing if none arrives within the timeout.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout, sockaddr_in* from = nullptr);
  // The same with the kernel's time of its arrival on loopback (the wall clock, taken as the
  // sender hands it over), so that the order of datagrams to two ports can be told. Datagrams
  // are stamped from the call of stampArrivals on.
  void stampArrivals();
  std::optional<Bytes> receive(std::chrono::milliseconds timeout, timespec& arrival);
  std::optional<std::string> receiveText(std::chrono::milliseconds timeout);
  // Drops whatever is already queued.
  void drain();
  bool sendTo(uint16_t port, const Bytes& datagram, const char* address = "127.0.0.1");
  int descriptor() const { return sock_; }

 private:
  int sock_ = -1;
};

std::string hex(const Bytes& bytes);

}  // namespace zeq_test
