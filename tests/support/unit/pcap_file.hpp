#pragma once

#include <chrono>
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

  // One datagram; frames are stamped one millisecond apart, from 1700000000 s on. The payload may
  // be as long as a UDP datagram can be (65507 bytes).
  void udp(uint16_t sourcePort, uint16_t destinationPort, const std::vector<uint8_t>& payload);
  // The next frame is stamped this long after the first one (a stamp holds microseconds), not
  // before the last frame, and the frames after it one millisecond apart again.
  void nextAt(std::chrono::microseconds sinceFirst) { pause_ = sinceFirst - std::chrono::milliseconds(frames_); }
  // The ICMP port-unreachable error that refuses such a datagram, quoting its start.
  void portUnreachable(uint16_t sourcePort, uint16_t destinationPort, const std::vector<uint8_t>& payload);
  int frames() const { return frames_; }

 private:
  void frame(const std::vector<uint8_t>& ipPacket);
  FILE* file_ = nullptr;
  uint32_t snapLength_;
  int frames_ = 0;
  std::chrono::microseconds pause_{0};
};

// A UDP datagram of such a capture, as a reader takes it back.
struct CapturedDatagram {
  int frame;       // its frame's number in the capture, from 1
  int64_t timeNs;  // the frame's time stamp, nanoseconds since the epoch
  uint16_t sourcePort;
  uint16_t destinationPort;
  std::vector<uint8_t> payload;  // as far as captured
};
// The UDP datagrams over IPv4 of a classic pcap file of Ethernet frames (as PcapWriter writes and
// a capture on "lo" keeps them), in order; other frames are left out.
std::vector<CapturedDatagram> readPcapDatagrams(const std::string& path);

}  // namespace zeq_test
