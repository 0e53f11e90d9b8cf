/*
 * Builds capture files byte by byte and takes the datagrams in them apart again. On the writing
 * side a payload is wrapped from the inside out, in UDP or ICMP, then IPv4, then Ethernet, and
 * frame() adds the record header and appends it to the file. The count of frames written drives
 * both the time stamps and the IPv4 identification. The reader loads the whole file, settles its
 * byte order from the magic number and walks from record to record, checking lengths before it
 * reads a header.
 */
#include "pcap_file.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "file_reading.hpp"

namespace zeq_test {

namespace {

void put16be(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// pcap's own headers are in the writer's byte order; readers detect it from the magic number.
void write32(FILE* file, uint32_t value) { fwrite(&value, sizeof value, 1, file); }
void write16(FILE* file, uint16_t value) { fwrite(&value, sizeof value, 1, file); }

constexpr uint32_t MAGIC_MICROSECONDS = 0xa1b2c3d4, MAGIC_NANOSECONDS = 0xa1b23c4d;
constexpr uint32_t PCAPNG_SECTION = 0x0a0d0d0a;  // the block type that opens a pcapng file, in any byte order
constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr size_t FILE_HEADER = 24, RECORD_HEADER = 16, ETHERNET_HEADER = 14, IPV4_HEADER = 20, UDP_HEADER = 8;
constexpr uint32_t FIRST_STAMP = 1700000000;

}  // namespace

PcapWriter::PcapWriter(const std::string& path, uint32_t snapLength)
    : file_(fopen(path.c_str(), "wb")), snapLength_(snapLength) {
  // A throw from the constructor means that the destructor does not run, so fclose never gets the
  // null file_.
  if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
  write32(file_, MAGIC_MICROSECONDS);
  write16(file_, 2);
  write16(file_, 4);
  write32(file_, 0);       // time zone
  write32(file_, 0);       // accuracy
  write32(file_, snapLength_);
  write32(file_, LINKTYPE_ETHERNET);
}

// Closing writes out what stdio still buffers, so a file should be read back only after its writer
// is gone.
PcapWriter::~PcapWriter() { fclose(file_); }

namespace {

// The Internet checksum: adds up big-endian 16-bit words, an odd last byte counting as the high
// half of a word, folds the carries back in and returns the complement. FF FF 00 02 adds up to
// 0x10001, folds to 0x0002 and gives 0xFFFD. The checksum's own field must be zero while this
// runs.
uint16_t checksum(const std::vector<uint8_t>& bytes, size_t from, size_t length) {
  uint32_t sum = 0;
  for (size_t i = from; i < from + length; i += 2) {
    sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < from + length ? bytes[i + 1] : 0));
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet from and to 127.0.0.1.
std::vector<uint8_t> ipv4(uint8_t protocol, uint16_t identification, const std::vector<uint8_t>& payload) {
  const size_t length = IPV4_HEADER + payload.size();
  // The length field has 16 bits: 65535 less 20 bytes of IPv4 and 8 of UDP header leaves the 65507
  // payload bytes that udp() can take.
  if (length > 0xFFFF) throw std::invalid_argument("payload too long for IPv4");
  std::vector<uint8_t> packet = {0x45, 0x00};
  put16be(packet, static_cast<uint32_t>(length));
  put16be(packet, identification);
  put16be(packet, 0x4000);  // don't fragment
  packet.insert(packet.end(), {64, protocol, 0, 0});
  packet.insert(packet.end(), {127, 0, 0, 1, 127, 0, 0, 1});
  // Bytes 10 and 11 are still zero here, and only the header is summed, as IPv4 has it.
  const uint16_t sum = checksum(packet, 0, IPV4_HEADER);
  packet[10] = static_cast<uint8_t>(sum >> 8);
  packet[11] = static_cast<uint8_t>(sum);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

std::vector<uint8_t> udpPacket(uint16_t sourcePort, uint16_t destinationPort, uint16_t identification,
                               const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> udp;
  put16be(udp, sourcePort);
  put16be(udp, destinationPort);
  put16be(udp, static_cast<uint32_t>(UDP_HEADER + payload.size()));
  put16be(udp, 0);  // no UDP checksum, allowed on IPv4
  udp.insert(udp.end(), payload.begin(), payload.end());
  return ipv4(17, identification, udp);
}

}  // namespace

void PcapWriter::udp(uint16_t sourcePort, uint16_t destinationPort, const std::vector<uint8_t>& payload) {
  // The frame count serves as the identification and wraps after 65535.
  frame(udpPacket(sourcePort, destinationPort, static_cast<uint16_t>(frames_), payload));
}

void PcapWriter::portUnreachable(uint16_t sourcePort, uint16_t destinationPort, const std::vector<uint8_t>& payload) {
  // Linux quotes as much of the refused packet as keeps the error within 576 bytes.
  std::vector<uint8_t> quoted = udpPacket(sourcePort, destinationPort, static_cast<uint16_t>(frames_), payload);
  // At most 548 bytes are quoted: the 20-byte IPv4 header, the 8-byte UDP header and up to 520 of
  // payload. The minimum keeps resize from padding a shorter packet with zeros.
  quoted.resize(std::min<size_t>(quoted.size(), 576 - IPV4_HEADER - 8));
  std::vector<uint8_t> icmp = {3, 3, 0, 0, 0, 0, 0, 0};  // destination unreachable, port unreachable
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  // The ICMP checksum covers the quoted packet too, so it is taken once that is appended.
  const uint16_t sum = checksum(icmp, 0, icmp.size());
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  frame(ipv4(1, static_cast<uint16_t>(frames_), icmp));
}

void PcapWriter::frame(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> frame(12, 0);  // both MAC addresses zero, as on loopback
  put16be(frame, 0x0800);
  frame.insert(frame.end(), packet.begin(), packet.end());
  // nextAt() sets pause_ so that this sum comes out at the time asked for. After 3 frames,
  // nextAt(10 ms) leaves a pause of 7 ms, and the next frames fall at 10, 11 and 12 ms.
  const auto stamp = std::chrono::milliseconds(frames_) + pause_;
  write32(file_, FIRST_STAMP + static_cast<uint32_t>(stamp.count() / 1000000));
  write32(file_, static_cast<uint32_t>(stamp.count() % 1000000));
  // A payload of 1000 bytes makes a frame of 1042; with a snapLength of 100 the record holds 100
  // bytes but still states 1042 as the length on the wire.
  const uint32_t captured = std::min(static_cast<uint32_t>(frame.size()), snapLength_);
  write32(file_, captured);
  write32(file_, static_cast<uint32_t>(frame.size()));
  fwrite(frame.data(), 1, captured, file_);
  // Counted last, so that the first frame is stamped with an offset of 0.
  ++frames_;
}

namespace {

uint32_t read32(const uint8_t* bytes, bool swapped) {
  uint32_t value;
  // Copied rather than cast, since a record that follows a frame of odd length is not aligned.
  memcpy(&value, bytes, sizeof value);
  return swapped ? __builtin_bswap32(value) : value;
}

uint16_t big16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

}  // namespace

std::vector<CapturedDatagram> readPcapDatagrams(const std::string& path) {
  const std::string file = readWholeFile(path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  if (file.size() < FILE_HEADER) throw std::runtime_error("not a pcap file: " + path);
  const uint32_t magic = read32(bytes, false);
  // The magic is read in this machine's order; finding it reversed means that every pcap header
  // field needs swapping. Network headers inside the frames are big-endian regardless and go
  // through big16.
  const bool swapped = magic == __builtin_bswap32(MAGIC_MICROSECONDS) || magic == __builtin_bswap32(MAGIC_NANOSECONDS);
  const uint32_t ordered = swapped ? __builtin_bswap32(magic) : magic;
  if (magic == PCAPNG_SECTION) throw std::runtime_error(path + " is pcapng: editcap -F pcap IN OUT makes it a pcap file");
  if (ordered != MAGIC_MICROSECONDS && ordered != MAGIC_NANOSECONDS) throw std::runtime_error("not a pcap file: " + path);
  if (read32(bytes + 20, swapped) != LINKTYPE_ETHERNET) throw std::runtime_error("not Ethernet frames: " + path);
  // Nanoseconds per unit of a stamp's second field, which the magic number decides.
  const int64_t fraction = ordered == MAGIC_NANOSECONDS ? 1 : 1000;
  std::vector<CapturedDatagram> datagrams;
  int number = 0;
  for (size_t at = FILE_HEADER; at + RECORD_HEADER <= file.size();) {
    // Counted before any frame is passed over, so the numbers match the frame's place in the file.
    ++number;
    const uint8_t* record = bytes + at;
    const uint32_t captured = read32(record + 8, swapped);
    if (at + RECORD_HEADER + captured > file.size()) throw std::runtime_error("a pcap record cut short: " + path);
    const uint8_t* frame = record + RECORD_HEADER;
    // Moves on before the checks below, so that each continue lands on the next record.
    at += RECORD_HEADER + captured;
    if (captured < ETHERNET_HEADER + IPV4_HEADER + UDP_HEADER || big16(frame + 12) != 0x0800) continue;
    const uint8_t* ip = frame + ETHERNET_HEADER;
    // The low four bits give the header length in 32-bit words: 0x45 means 5 words, 20 bytes.
    // Options make it longer, which is why the captured length is checked again with the real
    // header size.
    const size_t ipHeader = (ip[0] & 0x0F) * 4u;
    if (ip[9] != 17 || captured < ETHERNET_HEADER + ipHeader + UDP_HEADER) continue;
    const uint8_t* udp = ip + ipHeader;
    const size_t udpLength = big16(udp + 4);
    const size_t available = captured - ETHERNET_HEADER - ipHeader - UDP_HEADER;
    // The UDP length keeps Ethernet padding out of the payload, and the captured length keeps the
    // read inside the record. A 1000-byte payload cut at a snapLength of 100 yields 100 - 14 - 20
    // - 8 = 58 bytes.
    const size_t payloadLength = std::min(udpLength >= UDP_HEADER ? udpLength - UDP_HEADER : 0, available);
    CapturedDatagram datagram;
    datagram.frame = number;
    // Widened before multiplying, because seconds since the epoch in nanoseconds need 64 bits.
    datagram.timeNs = int64_t{read32(record, swapped)} * 1000000000 + int64_t{read32(record + 4, swapped)} * fraction;
    datagram.sourcePort = big16(udp);
    datagram.destinationPort = big16(udp + 2);
    datagram.payload.assign(udp + UDP_HEADER, udp + UDP_HEADER + payloadLength);
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

}  // namespace zeq_test
