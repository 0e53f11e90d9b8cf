#include "pcap_writer.hpp"

#include <stdexcept>

namespace zeq_test {

namespace {

// Keeps the low 16 bits, high byte first whatever the host's order: 0x0800 becomes 08 00.
void put16be(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// pcap's own headers are in the writer's byte order; readers detect it from the magic number.
void write32(FILE* file, uint32_t value) { fwrite(&value, sizeof value, 1, file); }
void write16(FILE* file, uint16_t value) { fwrite(&value, sizeof value, 1, file); }

constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr size_t IPV4_HEADER = 20, UDP_HEADER = 8;

}  // namespace

PcapWriter::PcapWriter(const std::string& path) : file_(fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
  write32(file_, 0xa1b2c3d4);
  write16(file_, 2);
  write16(file_, 4);
  write32(file_, 0);       // time zone
  write32(file_, 0);       // accuracy
  write32(file_, 262144);  // snapshot length: larger than any IPv4 datagram
  write32(file_, LINKTYPE_ETHERNET);
}

PcapWriter::~PcapWriter() { fclose(file_); }

void PcapWriter::udp(uint16_t sourcePort, uint16_t destinationPort, const std::vector<uint8_t>& payload) {
  const size_t ipLength = IPV4_HEADER + UDP_HEADER + payload.size();
  if (ipLength > 0xFFFF) throw std::invalid_argument("UDP payload too long for IPv4");
  std::vector<uint8_t> frame(12, 0);  // both MAC addresses zero, as on loopback
  put16be(frame, 0x0800);

  const size_t ip = frame.size();
  frame.insert(frame.end(), {0x45, 0x00});
  put16be(frame, static_cast<uint32_t>(ipLength));
  put16be(frame, static_cast<uint32_t>(frames_));  // identification
  put16be(frame, 0x4000);                          // don't fragment
  frame.insert(frame.end(), {64, 17, 0, 0});       // TTL, UDP, checksum below
  frame.insert(frame.end(), {127, 0, 0, 1, 127, 0, 0, 1});
  uint32_t sum = 0;
  for (size_t i = ip; i < ip + IPV4_HEADER; i += 2) sum += static_cast<uint32_t>(frame[i] << 8 | frame[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  frame[ip + 10] = static_cast<uint8_t>(~sum >> 8);
  frame[ip + 11] = static_cast<uint8_t>(~sum);

  put16be(frame, sourcePort);
  put16be(frame, destinationPort);
  put16be(frame, static_cast<uint32_t>(UDP_HEADER + payload.size()));
  put16be(frame, 0);  // no UDP checksum, allowed on IPv4
  frame.insert(frame.end(), payload.begin(), payload.end());

  const uint32_t millis = static_cast<uint32_t>(frames_);
  write32(file_, 1700000000 + millis / 1000);
  write32(file_, millis % 1000 * 1000);
  write32(file_, static_cast<uint32_t>(frame.size()));
  write32(file_, static_cast<uint32_t>(frame.size()));
  fwrite(frame.data(), 1, frame.size(), file_);
  ++frames_;
}

}  // namespace zeq_test
