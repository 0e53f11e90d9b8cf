#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ELI_wire.hpp"
#include "udp_receiver.hpp"

namespace zeq_test {

// ELI messages as a peer writes them, through the platform's wire encoding. What the PD sent is
// read back below byte by byte instead, so that a fault of that encoding cannot hide in its check.
uint32_t readBigEndian32(const Bytes& bytes, size_t offset);
Bytes eliMessage(uint8_t domain, uint32_t logicalPlatform, uint32_t id, const Bytes& payload);
Bytes platformMessage(uint32_t id, const Bytes& payload, uint32_t logicalPlatform = 0);
template <eli_wire::PlatformRecord Record>
Bytes recordBytes(const Record& record) {
  const auto bytes = eli_wire::encode(record);
  return Bytes(bytes.begin(), bytes.end());
}
template <eli_wire::PlatformRecord Record>
Bytes platformMessage(uint32_t id, const Record& record, uint32_t logicalPlatform = 0) {
  return platformMessage(id, recordBytes(record), logicalPlatform);
}
Bytes platformStatus(uint32_t status, uint32_t logicalPlatform = 0);
// A message of any header, whatever its payload: the header may lie about it.
Bytes messageWith(const eli_wire::MessageHeader& header, const Bytes& payload);
// A header that announces `payloadSize`, followed by `payloadBytes` bytes of 0x5A.
Bytes eliMessageAnnouncing(uint32_t payloadSize, size_t payloadBytes, uint32_t id = 9);

// One fragment datagram: its header, then the data.
Bytes fragmentDatagram(const eli_wire::FragmentHeader& header, const Bytes& data);
// A message cut as a sender of the platform cuts it: full BEGIN and MIDDLEs, then the END, or one
// BEGIN-END; each takes the next counter value.
std::vector<Bytes> fragmentsOf(const Bytes& message, uint8_t platformID, uint8_t channel, uint16_t& counter);

// Well-formed bytes broken on purpose: cut to their first `count` bytes, or a datagram whose
// reserved bits (6-7 of byte 0) are set.
Bytes firstBytes(const Bytes& bytes, size_t count);
Bytes withReservedBits(Bytes datagram);

// A whole message that the PD sent, with what its fragments said about it.
struct ReceivedMessage {
  Bytes message;
  uint8_t platformID = 0;
  uint8_t channel = 0;
  std::vector<uint16_t> counters;  // one per fragment, in arrival order
  std::vector<Bytes> datagrams;    // the fragments as they arrived
  timespec arrival = {};           // the kernel's time of the last fragment, once stampArrivals
  uint32_t id() const { return readBigEndian32(message, 8); }
  uint32_t logicalPlatform() const { return readBigEndian32(message, 4); }
  uint32_t payloadSize() const { return readBigEndian32(message, 12); }
  uint32_t firstPayloadField() const { return readBigEndian32(message, 20); }
};

// The PD's peer for tests: listens where the PD sends ELI traffic (127.0.0.1:60001), puts what
// arrives together strictly, and sends messages or raw datagrams to the PD's port 60000. With the
// ports the other way round it plays the PD for a test of the pf_manager tool.
class FakePfManager {
 public:
  explicit FakePfManager(uint16_t listenPort = 60001, uint16_t peerPort = 60000);

  // Fragments a message with this peer's own counter and sends each fragment.
  void send(const Bytes& message, uint8_t platformID = 0, uint8_t channel = 0);
  bool sendDatagram(const Bytes& datagram);

  // Every message received from now on carries the time the kernel took its last fragment in.
  void stampArrivals() { listener_.stampArrivals(); }
  // The next whole message from the PD, or nothing within the timeout.
  std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout);
  // Every whole message that arrives within the window.
  std::vector<ReceivedMessage> receiveFor(std::chrono::milliseconds window);
  void drain();

  // What the PD sent that a strict receiver refuses (parts out of order, wrong sizes, set
  // reserved bits, no ECOA mark); empty while the PD keeps to the format.
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  struct Partial {
    Bytes message;
    std::vector<uint16_t> counters;
    std::vector<Bytes> datagrams;
  };
  std::optional<ReceivedMessage> take(const Bytes& datagram);
  void fault(const std::string& what) { faults_.push_back(what); }

  UdpPort listener_;
  UdpPort sender_;
  uint16_t peerPort_;
  uint16_t counter_ = 0;
  std::map<std::pair<uint8_t, uint8_t>, Partial> partial_;
  std::vector<std::string> faults_;
};

}  // namespace zeq_test
