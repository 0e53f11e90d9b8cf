#include "flood.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_pf_manager.hpp"
#include "fragment.hpp"
#include "hostile_traffic.hpp"
#include "pd_threads.hpp"
#include "text_lines.hpp"

namespace zeq_test {

namespace {

constexpr auto HEADER = static_cast<size_t>(FRAGMENT_HEADER_SIZE);
constexpr auto FULL = static_cast<size_t>(PAYLOAD_SIZE);
constexpr size_t LARGEST_MESSAGE = ELI_MAX_MESSAGE_SIZE;
constexpr uint16_t PD_PORT = 60000;

// The first `length` bytes of a fragment header and the ELI header behind it.
Bytes headerBytes(const eli_wire::FragmentHeader& fragment, const eli_wire::MessageHeader& message, size_t length) {
  const auto both = eli_wire::datagram(fragment, eli_wire::encode(message));
  return Bytes(both.begin(), both.begin() + static_cast<long>(std::min(length, both.size())));
}

}  // namespace

constexpr size_t POOL = 1 << 16;

FloodStream::FloodStream(uint32_t seed) : random_(seed), noise_(HEADER + FULL) {
  for (auto& byte : noise_) byte = static_cast<uint8_t>(random_());
  starts_.push_back(0);
  while (starts_.size() <= POOL) {
    const uint32_t kind = draw(100);
    if (kind < 25) {
      randomBytes();
    } else if (kind < 37) {
      firstFragment();
    } else if (kind < 45) {
      fullBegin();
    } else if (kind < 57) {
      innerOrLast();
    } else if (kind < 77) {
      status();
    } else if (kind < 92) {
      otherMessage();
    } else {
      wholeMessage();
    }
    endMessage();
  }
}

std::pair<const FloodStream::Datagram*, size_t> FloodStream::next() {
  const size_t message = draw(static_cast<uint32_t>(starts_.size() - 1));
  return {datagrams_.data() + starts_[message], starts_[message + 1] - starts_[message]};
}

Bytes FloodStream::bytesOf(const Datagram& datagram) const {
  Bytes bytes(datagram.head.begin(), datagram.head.begin() + datagram.headSize);
  bytes.insert(bytes.end(), noise_.begin() + datagram.bodyFrom, noise_.begin() + datagram.bodyFrom + datagram.bodySize);
  return bytes;
}

void FloodStream::add(const Bytes& head, size_t bodyFrom, size_t bodySize) {
  Datagram datagram;
  if (head.size() > datagram.head.size()) throw std::logic_error("a flood datagram's head is too long");
  std::copy(head.begin(), head.end(), datagram.head.begin());
  datagram.headSize = static_cast<uint8_t>(head.size());
  datagram.bodyFrom = static_cast<uint32_t>(bodyFrom);
  datagram.bodySize = static_cast<uint32_t>(bodySize);
  datagrams_.push_back(datagram);
}

// Mostly short (empty now and then), now and then up to the largest datagram; any header byte.
void FloodStream::randomBytes() {
  const size_t length = draw(50) == 0 ? 1 + draw(HEADER + FULL) : draw(65);
  add({}, draw(static_cast<uint32_t>(noise_.size() - length + 1)), length);
}

// A BEGIN or BEGIN-END with the mark whose length does not fit: shorter than a header, shorter
// than a full fragment, or longer or shorter than its header announces.
void FloodStream::firstFragment() {
  const bool sole = draw(2) == 0;
  const size_t data = draw(4) == 0 ? draw(20) : 20 + draw(2000);
  eli_wire::FragmentHeader fragment = noiseFragmentHeader();
  fragment.platformID = static_cast<uint8_t>(draw(16));
  fragment.part = sole ? FRAGMENT_BEGIN_END : FRAGMENT_BEGIN;
  fragment.channelID = static_cast<uint8_t>(draw(256));
  eli_wire::MessageHeader header = noiseMessageHeader();
  header.ecoaMark = ECOA_MARK;
  if (data >= 16) header.payloadSize = sole ? static_cast<uint32_t>(data - 20 + draw(3)) - 1 : draw(1 << 20);
  const Bytes head = headerBytes(fragment, header, HEADER + std::min<size_t>(data, 20));
  add(head, head.size(), HEADER + data - head.size());
}

// A full BEGIN from any slot announcing a size that is valid, too small, too large, or near 2^32.
void FloodStream::fullBegin() {
  eli_wire::FragmentHeader fragment = noiseFragmentHeader();
  fragment.platformID = static_cast<uint8_t>(draw(16));
  fragment.part = FRAGMENT_BEGIN;
  fragment.channelID = static_cast<uint8_t>(draw(256));
  eli_wire::MessageHeader header = noiseMessageHeader();
  header.ecoaMark = ECOA_MARK;
  uint32_t payload;
  switch (draw(4)) {
    case 0: payload = draw(FULL - 20); break;
    case 1: payload = 0xFFFFFFFF - draw(64); break;
    case 2: payload = static_cast<uint32_t>(LARGEST_MESSAGE - 20 + 1 + draw(1 << 20)); break;
    default: payload = static_cast<uint32_t>(FULL - 20 + draw(LARGEST_MESSAGE - FULL + 1)); break;
  }
  header.payloadSize = payload;
  const Bytes head = headerBytes(fragment, header, HEADER + ELI_HEADER_SIZE);
  add(head, head.size(), noise_.size() - head.size());
}

// A MIDDLE or an END from any slot, full, short or of any length: appended to whatever the slot
// holds, refused, or completing or overrunning it.
void FloodStream::innerOrLast() {
  const bool middle = draw(2) == 0;
  const size_t data = draw(3) == 0 ? FULL : 1 + draw(middle ? 3000 : FULL);
  const Bytes head = fragmentDatagram(
      {static_cast<uint8_t>(draw(16)), middle ? FRAGMENT_MIDDLE : FRAGMENT_END, static_cast<uint8_t>(draw(256)), 0},
      {});
  add(head, HEADER, data);
}

void FloodStream::message(uint8_t platformID, const Bytes& eli) {
  add(fragmentDatagram(
          {platformID, FRAGMENT_BEGIN_END, static_cast<uint8_t>(draw(256)), static_cast<uint16_t>(draw(1 << 16))}, eli),
      0, 0);
}

eli_wire::FragmentHeader FloodStream::noiseFragmentHeader() const { return *eli_wire::decodeFragmentHeader(noise_); }

eli_wire::MessageHeader FloodStream::noiseMessageHeader() const {
  return *eli_wire::decodeMessageHeader(eli_wire::ByteView(noise_).subspan(HEADER));
}

// A PLATFORM_STATUS of any status in the name of the PF manager, of this PD, of another small ID,
// of the largest ID or of any ID; the PF manager comes up and goes down again and again.
void FloodStream::status() {
  uint32_t sender;
  switch (draw(6)) {
    case 0:
    case 1: sender = 0; break;
    case 2: sender = 1; break;
    case 3: sender = 2 + draw(14); break;
    case 4: sender = 0xFFFFFFFF; break;
    default: sender = static_cast<uint32_t>(random_()); break;
  }
  const uint32_t value = draw(3) == 0 ? static_cast<uint32_t>(random_()) : draw(3);
  message(static_cast<uint8_t>(draw(16)), platformStatus(value, sender));
}

// Requests, pulls, unknown operations, unknown IDs and domains, and payloads too short for the
// field their ID reads.
void FloodStream::otherMessage() {
  const uint32_t sender = draw(4) == 0 ? static_cast<uint32_t>(random_()) : draw(3);
  Bytes eli;
  switch (draw(7)) {
    case 0: eli = platformMessage(PLATFORM_STATUS_REQUEST, {}, sender); break;
    case 1: eli = platformMessage(UNKNOWN_OPERATION, UnknownOperation{static_cast<uint32_t>(random_())}, sender); break;
    case 2:
      eli = platformMessage(VERSIONED_DATA_PULL,
                            VersionedDataPull{draw(2) ? EUID_ALL : static_cast<uint32_t>(random_())}, sender);
      break;
    case 3: eli = platformMessage(5 + draw(1000), Bytes(draw(40), 0x11), sender); break;
    case 4: eli = platformMessage(draw(2) ? PLATFORM_STATUS : VERSIONED_DATA_PULL, Bytes(draw(4), 0x22), sender); break;
    case 5:
      eli = eliMessage(ELI_DOMAIN_SERVICE_OP, sender, static_cast<uint32_t>(random_()), Bytes(draw(36), 0x33));
      break;
    default: eli = eliMessage(static_cast<uint8_t>(3 + draw(253)), sender, 1, Bytes(draw(8), 0x44)); break;
  }
  message(static_cast<uint8_t>(draw(16)), eli);
}

// A valid message of 2 to 5 fragments from one slot, cut as a sender of the platform cuts it.
void FloodStream::wholeMessage() {
  const size_t size = FULL + 1 + draw(LARGEST_MESSAGE - FULL);
  const auto platform = static_cast<uint8_t>(draw(16));
  const auto channel = static_cast<uint8_t>(draw(256));
  // The version and the sequence number keep the noise's values: receivers ignore them.
  eli_wire::MessageHeader header = noiseMessageHeader();
  header.ecoaMark = ECOA_MARK;
  header.domain = ELI_DOMAIN_PD;
  header.logicalPlatform = PF_MANAGER_PD_ID;
  header.ID = 5 + draw(1000);
  header.payloadSize = static_cast<uint32_t>(size - ELI_HEADER_SIZE);
  const auto encoded = eli_wire::encode(header);
  const Bytes eli(encoded.begin(), encoded.end());
  uint16_t counter = static_cast<uint16_t>(draw(1 << 16));
  size_t left = size;
  for (int part = 0; left > 0; ++part) {
    const bool last = left <= FULL;
    const uint8_t kind = last ? FRAGMENT_END : part == 0 ? FRAGMENT_BEGIN : FRAGMENT_MIDDLE;
    const Bytes head = fragmentDatagram({platform, kind, channel, counter++}, part == 0 ? eli : Bytes{});
    const size_t data = std::min(left, FULL);
    add(head, head.size(), data - (head.size() - HEADER));
    left -= data;
  }
}

FloodResult flood(size_t count, uint32_t seed, std::chrono::seconds limit) {
  PdSender sender;
  FloodStream stream(seed);
  FloodResult result;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  while (result.sent < count) {
    // The clock is read once in a thousand sends, so that the bound costs nothing.
    if (result.sent % 1000 < 5 && std::chrono::steady_clock::now() > deadline) break;
    const auto [datagrams, many] = stream.next();
    for (size_t i = 0; i < many; ++i) {
      const FloodStream::Datagram& datagram = datagrams[i];
      sender.send(datagram.head.data(), datagram.headSize, stream.noise().data() + datagram.bodyFrom, datagram.bodySize,
                  result);
    }
  }
  result.took = std::chrono::steady_clock::now() - start;
  return result;
}

bool waitUntilHandled(PdProcess& pd, std::chrono::milliseconds timeout) {
  // PD IDs from here on are used by nothing but these requests.
  static uint32_t marker = 900000000;
  const uint32_t id = ++marker;
  const std::string answer = "failed to Get_Send_VC_ID for PD - " + std::to_string(id) + "\n";
  const Bytes request =
      fragmentDatagram({0, FRAGMENT_BEGIN_END, 0, 0}, platformMessage(PLATFORM_STATUS_REQUEST, {}, id));
  UdpPort sender;
  const size_t from = pd.outputSize();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    sender.sendTo(PD_PORT, request);
    if (pd.waitForOutput(answer, std::chrono::milliseconds(250), from)) return true;
  }
  return false;
}

bool closeEverySlot(PdProcess& pd) {
  UdpPort sender;
  // Domain 3 is no domain of the platform.
  const Bytes closing = eliMessage(3, 0, 0, {});
  for (int platform = 0; platform < 16; ++platform) {
    // A platform's 256 BEGIN-ENDs fit in the PD's receive buffer; the wait lets it empty.
    for (int channel = 0; channel < 256; ++channel) {
      if (!sender.sendTo(PD_PORT, fragmentDatagram({static_cast<uint8_t>(platform), FRAGMENT_BEGIN_END,
                                                    static_cast<uint8_t>(channel), 0},
                                                   closing)))
        return false;
    }
    if (!waitUntilHandled(pd, std::chrono::seconds(20))) return false;
  }
  return true;
}

}  // namespace zeq_test
