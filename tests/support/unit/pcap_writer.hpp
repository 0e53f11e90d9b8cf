#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zeq_test {

// Writes a classic pcap file of UDP datagrams between loopback addresses, framed as Ethernet as a
// capture on Linux's "lo" shows them, for tools that read captures. Frames longer than
// `snapLength` are cut there, as a capture with that snapshot length (`tcpdump -s`) keeps them,
// each with its length on the wire.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path, uint32_t snapLength = 262144);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // One datagram; frames are stamped one millisecond apart. The payload may be as long as a UDP
  // datagram can be (65507 bytes).
  void udp(uint16_t sourcePort, uint16_t destinationPort, const std::vector<uint8_t>& payload);
  // The ICMP port-unreachable error that refuses such a datagram, quoting its start.
  void portUnreachable(uint16_t sourcePort, uint16_t destinationPort, const std::vector<uint8_t>& payload);
  int frames() const { return frames_; }

 private:
  void frame(const std::vector<uint8_t>& ipPacket);
  FILE* file_ = nullptr;
  uint32_t snapLength_;
  int frames_ = 0;
};

}  // namespace zeq_test
