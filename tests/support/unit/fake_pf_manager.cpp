/*
 * Builds ELI messages and fragment datagrams, and plays a UDP peer that sends them and reassembles
 * what comes back. Outgoing messages pass through fragmentsOf(), numbered by counter_. Incoming
 * datagrams go from receive() to take(), which gathers parts in partial_ by platform ID and
 * channel until an END or BEGIN-END completes a message. Breaches of the format are added to
 * faults_ and do not stop reception, so a test has to look at faults() as well as at the messages.
 */
#include "fake_pf_manager.hpp"

namespace zeq_test {

namespace {
// What the PD sent is held to the protocol's numbers as written here, not to the declarations that
// the PD itself is built from.
constexpr size_t FULL = 65503;
constexpr size_t HEADER = 20;
}  // namespace

uint32_t readBigEndian32(const Bytes& bytes, size_t offset) {
  // Too few bytes give this marker instead of a read past the end, for example firstPayloadField()
  // of a message without payload.
  if (bytes.size() < offset + 4) return 0xDEADBEEF;
  return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 | uint32_t{bytes[offset + 2]} << 8 |
         bytes[offset + 3];
}

static void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes eliMessage(uint8_t domain, uint32_t logicalPlatform, uint32_t id, const Bytes& payload) {
  Bytes message(ELI_HEADER_SIZE + payload.size());
  eli_wire::encodeMessage(message, domain, logicalPlatform, id, payload);
  return message;
}

Bytes platformMessage(uint32_t id, const Bytes& payload, uint32_t logicalPlatform) {
  return eliMessage(ELI_DOMAIN_PD, logicalPlatform, id, payload);
}

Bytes platformStatus(uint32_t status, uint32_t logicalPlatform) {
  return platformMessage(PLATFORM_STATUS, PlatformStatus{status, DEPLOYMENT_ID}, logicalPlatform);
}

Bytes messageWith(const eli_wire::MessageHeader& header, const Bytes& payload) {
  const auto bytes = eli_wire::encode(header);
  Bytes message(bytes.begin(), bytes.end());
  append(message, payload);
  return message;
}

Bytes eliMessageAnnouncing(uint32_t payloadSize, size_t payloadBytes, uint32_t id) {
  // The two sizes are independent: announcing 100 with 10 bytes present makes a message that is 90
  // bytes short.
  return messageWith({.ID = id, .payloadSize = payloadSize}, Bytes(payloadBytes, 0x5A));
}

Bytes fragmentDatagram(const eli_wire::FragmentHeader& header, const Bytes& data) {
  const auto bytes = eli_wire::encode(header);
  Bytes datagram(bytes.begin(), bytes.end());
  append(datagram, data);
  return datagram;
}

// An empty message still gives one BEGIN-END datagram. The caller's counter moves on by one per
// datagram and wraps from 65535 to 0.
std::vector<Bytes> fragmentsOf(const Bytes& message, uint8_t platformID, uint8_t channel, uint16_t& counter) {
  constexpr auto full = static_cast<size_t>(PAYLOAD_SIZE);
  if (message.size() <= full) return {fragmentDatagram({platformID, FRAGMENT_BEGIN_END, channel, counter++}, message)};
  std::vector<Bytes> datagrams;
  for (size_t offset = 0; offset < message.size(); offset += full) {
    const size_t length = std::min(full, message.size() - offset);
    const bool last = offset + length == message.size();
    // This loop only sees messages longer than `full`, so the first part is never also the last.
    // With 2 * full + 10 bytes the parts are BEGIN, MIDDLE and an END of 10 bytes; with exactly 2
    // * full they are BEGIN and a full END.
    const uint8_t part = offset == 0 ? FRAGMENT_BEGIN : last ? FRAGMENT_END : FRAGMENT_MIDDLE;
    const Bytes data(message.begin() + static_cast<long>(offset), message.begin() + static_cast<long>(offset + length));
    datagrams.push_back(fragmentDatagram({platformID, part, channel, counter++}, data));
  }
  return datagrams;
}

Bytes firstBytes(const Bytes& bytes, size_t count) {
  // A count beyond the size returns all the bytes.
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(count, bytes.size())));
}

Bytes withReservedBits(Bytes datagram) {
  // at() throws on an empty datagram; the OR leaves the part and platform ID bits as they were.
  datagram.at(0) |= 0xC0;
  return datagram;
}

FakePfManager::FakePfManager(uint16_t listenPort, uint16_t peerPort) : listener_(listenPort), peerPort_(peerPort) {}

void FakePfManager::send(const Bytes& message, uint8_t platformID, uint8_t channel) {
  for (const Bytes& datagram : fragmentsOf(message, platformID, channel, counter_)) sendDatagram(datagram);
}

bool FakePfManager::sendDatagram(const Bytes& datagram) { return sender_.sendTo(peerPort_, datagram); }

std::optional<ReceivedMessage> FakePfManager::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timespec arrival = {};
    // Past the deadline the remaining time is negative and is raised to zero. Parts gathered
    // before a timeout stay in partial_, so a later call can complete the message.
    auto datagram = listener_.receive(std::max(left, std::chrono::milliseconds(0)), arrival);
    if (!datagram) return std::nullopt;
    if (auto whole = take(*datagram)) {
      // Only the datagram that completes a message gets here, so the time is that of the last
      // fragment.
      whole->arrival = arrival;
      return whole;
    }
  }
}

std::vector<ReceivedMessage> FakePfManager::receiveFor(std::chrono::milliseconds window) {
  std::vector<ReceivedMessage> all;
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto whole = receive(left)) all.push_back(std::move(*whole));
  }
  return all;
}

void FakePfManager::drain() {
  listener_.drain();
  // A half-gathered message must go too, or the next BEGIN on its channel would be reported as a
  // fault. Faults already recorded remain.
  partial_.clear();
}

std::optional<ReceivedMessage> FakePfManager::take(const Bytes& datagram) {
  if (datagram.size() < 4) {
    fault("datagram of " + std::to_string(datagram.size()) + " bytes");
    return std::nullopt;
  }
  if (datagram[0] & 0xC0) fault("reserved bits set in " + hex({datagram[0]}));
  const uint8_t platformID = datagram[0] & 0x0F;
  const uint8_t part = datagram[0] & 0x30;
  const uint8_t channel = datagram[1];
  // The counter is big-endian: bytes 0x01 0x02 give 258. It is recorded for the test, not checked
  // here.
  const auto counter = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
  const Bytes data(datagram.begin() + 4, datagram.end());
  const auto key = std::make_pair(platformID, channel);
  auto open = partial_.find(key);

  // Bits 4 and 5 hold the part: 0x00 BEGIN, 0x10 MIDDLE, 0x20 END, 0x30 BEGIN-END. The first and
  // last of these start a message and must carry the ELI header.
  if (part == 0x00 || part == 0x30) {
    if (open != partial_.end()) {
      fault("new message before the END of the last");
      partial_.erase(open);
    }
    if (data.size() < HEADER || data[0] != 0xEC || data[1] != 0x0A) {
      fault("first fragment without an ELI header");
      return std::nullopt;
    }
  } else if (open == partial_.end()) {
    fault("MIDDLE or END without a BEGIN");
    return std::nullopt;
  }

  if (part == 0x00 || part == 0x10) {
    if (data.size() != FULL) fault("BEGIN or MIDDLE of " + std::to_string(data.size()) + " data bytes");
    // Creates the entry for a BEGIN and finds the existing one for a MIDDLE.
    Partial& partial = partial_[key];
    append(partial.message, data);
    partial.counters.push_back(counter);
    partial.datagrams.push_back(datagram);
    return std::nullopt;
  }

  ReceivedMessage whole;
  whole.platformID = platformID;
  whole.channel = channel;
  if (part == 0x20) {
    // The check above ensures that an entry exists for an END, so these lookups do not create one.
    whole.message = std::move(partial_[key].message);
    whole.counters = std::move(partial_[key].counters);
    whole.datagrams = std::move(partial_[key].datagrams);
    partial_.erase(key);
    if (data.empty() || data.size() > FULL) fault("END of " + std::to_string(data.size()) + " data bytes");
  } else if (data.size() > FULL) {
    fault("BEGIN-END of " + std::to_string(data.size()) + " data bytes");
  }
  append(whole.message, data);
  whole.counters.push_back(counter);
  whole.datagrams.push_back(datagram);
  // The announced payload size is compared only now, when all the parts are joined; a mismatch is
  // recorded and the message still returned.
  if (whole.message.size() != HEADER + whole.payloadSize()) {
    fault("message of " + std::to_string(whole.message.size()) + " bytes announcing a payload of " +
          std::to_string(whole.payloadSize()));
  }
  return whole;
}

}  // namespace zeq_test
