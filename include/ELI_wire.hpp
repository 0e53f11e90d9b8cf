// The layouts of ELI_Message.hpp written as bytes and read back: the fragment header, the
// ELIHeader and the platform records, every field wider than a byte big-endian. Values are held in
// host order (a record in its own type); only these functions turn them into wire bytes or back.
// Header-only and free of allocation, so that the platform, its peers, the tests, the benches and
// the fuzz targets all build and read the very same bytes. A decoder is handed the bytes it may
// read, and gives nothing when they are too few for what it reads.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>

#include "ELI_Message.hpp"

namespace eli_wire {

using ByteView = std::span<const ECOA__uint8>;

namespace detail {

constexpr ECOA__uint16 big16(const ECOA__uint8* at) noexcept { return static_cast<ECOA__uint16>(at[0] << 8 | at[1]); }

constexpr ECOA__uint32 big32(const ECOA__uint8* at) noexcept {
  return ECOA__uint32{at[0]} << 24 | ECOA__uint32{at[1]} << 16 | ECOA__uint32{at[2]} << 8 | at[3];
}

constexpr void putBig16(ECOA__uint8* at, ECOA__uint16 value) noexcept {
  at[0] = static_cast<ECOA__uint8>(value >> 8);
  at[1] = static_cast<ECOA__uint8>(value);
}

constexpr void putBig32(ECOA__uint8* at, ECOA__uint32 value) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<ECOA__uint8>(value >> (24 - 8 * i));
}

template <std::size_t First, std::size_t Second>
constexpr std::array<ECOA__uint8, First + Second> join(const std::array<ECOA__uint8, First>& first,
                                                       const std::array<ECOA__uint8, Second>& second) noexcept {
  std::array<ECOA__uint8, First + Second> joined{};
  std::copy(first.begin(), first.end(), joined.begin());
  std::copy(second.begin(), second.end(), joined.begin() + First);
  return joined;
}

}  // namespace detail

// ---- the fragment header

struct FragmentHeader {
  ECOA__uint8 platformID;  // 0-15
  ECOA__uint8 part;        // FRAGMENT_BEGIN, FRAGMENT_MIDDLE, FRAGMENT_END or FRAGMENT_BEGIN_END
  ECOA__uint8 channelID;
  ECOA__uint16 counter;
  bool operator==(const FragmentHeader&) const = default;
};

// The two values that byte 0 carries; its reserved bits are ignored.
constexpr ECOA__uint8 platformIDOf(ECOA__uint8 byte0) noexcept {
  return static_cast<ECOA__uint8>(byte0 & FRAGMENT_PLATFORM_ID_MASK);
}
constexpr ECOA__uint8 partOf(ECOA__uint8 byte0) noexcept {
  return static_cast<ECOA__uint8>(byte0 & FRAGMENT_PART_MASK);
}

// Bits of the platform ID or part beyond their fields are not sent: the reserved bits stay 0.
constexpr std::array<ECOA__uint8, FRAGMENT_HEADER_SIZE> encode(const FragmentHeader& header) noexcept {
  std::array<ECOA__uint8, FRAGMENT_HEADER_SIZE> bytes{};
  bytes[0] = static_cast<ECOA__uint8>(platformIDOf(header.platformID) | partOf(header.part));
  bytes[FRAGMENT_CHANNEL_OFFSET] = header.channelID;
  detail::putBig16(bytes.data() + FRAGMENT_COUNTER_OFFSET, header.counter);
  return bytes;
}

constexpr std::optional<FragmentHeader> decodeFragmentHeader(ByteView datagram) noexcept {
  if (datagram.size() < static_cast<std::size_t>(FRAGMENT_HEADER_SIZE)) return std::nullopt;
  return FragmentHeader{platformIDOf(datagram[0]), partOf(datagram[0]), datagram[FRAGMENT_CHANNEL_OFFSET],
                        detail::big16(datagram.data() + FRAGMENT_COUNTER_OFFSET)};
}

// A datagram of one fragment: its header, then its data.
template <std::size_t DataSize>
constexpr std::array<ECOA__uint8, FRAGMENT_HEADER_SIZE + DataSize> datagram(
    const FragmentHeader& header, const std::array<ECOA__uint8, DataSize>& data) noexcept {
  return detail::join(encode(header), data);
}

// ---- the ELIHeader

// What an ELIHeader says. The defaults are what every sender of this platform puts in the fields
// that do not name the message.
struct MessageHeader {
  ECOA__uint16 ecoaMark = ECOA_MARK;
  ELI_Message__Version version = ELI_VERSION;
  ELI_Message__Domain domain = ELI_DOMAIN_PD;
  ECOA__uint32 logicalPlatform = 0;
  ECOA__uint32 ID = 0;
  ECOA__uint32 payloadSize = 0;
  ECOA__uint32 sequenceNumber = 0;
  bool operator==(const MessageHeader&) const = default;
};

namespace detail {

constexpr MessageHeader headerAt(const ECOA__uint8* at) noexcept {
  return {big16(at + offsetof(ELIHeader, ecoaMark)),
          at[offsetof(ELIHeader, version)],
          at[offsetof(ELIHeader, domain)],
          big32(at + offsetof(ELIHeader, logicalPlatform)),
          big32(at + offsetof(ELIHeader, ID)),
          big32(at + offsetof(ELIHeader, payloadSize)),
          big32(at + offsetof(ELIHeader, sequenceNumber))};
}

}  // namespace detail

constexpr std::array<ECOA__uint8, ELI_HEADER_SIZE> encode(const MessageHeader& header) noexcept {
  std::array<ECOA__uint8, ELI_HEADER_SIZE> bytes{};
  ECOA__uint8* at = bytes.data();
  detail::putBig16(at + offsetof(ELIHeader, ecoaMark), header.ecoaMark);
  at[offsetof(ELIHeader, version)] = header.version;
  at[offsetof(ELIHeader, domain)] = header.domain;
  detail::putBig32(at + offsetof(ELIHeader, logicalPlatform), header.logicalPlatform);
  detail::putBig32(at + offsetof(ELIHeader, ID), header.ID);
  detail::putBig32(at + offsetof(ELIHeader, payloadSize), header.payloadSize);
  detail::putBig32(at + offsetof(ELIHeader, sequenceNumber), header.sequenceNumber);
  return bytes;
}

// The header at the start of a message.
constexpr std::optional<MessageHeader> decodeMessageHeader(ByteView message) noexcept {
  if (message.size() < ELI_HEADER_SIZE) return std::nullopt;
  return detail::headerAt(message.data());
}

// The header of a received message kept as it came, in wire order.
constexpr MessageHeader decodeMessageHeader(const ELIHeader& asReceived) noexcept {
  const auto bytes = std::bit_cast<std::array<ECOA__uint8, ELI_HEADER_SIZE>>(asReceived);
  return detail::headerAt(bytes.data());
}

// ---- the platform records

template <typename Record>
concept PlatformRecord = std::same_as<Record, PlatformStatus> || std::same_as<Record, DeploymentChangeRequest> ||
    std::same_as<Record, DeploymentChangeRequestAck> || std::same_as<Record, VersionedDataPull> ||
    std::same_as<Record, UnknownOperation>;

namespace detail {

// Every field of a platform record is 32 bits wide, so a record is a run of big-endian words.
template <PlatformRecord Record>
using Words = std::array<ECOA__uint32, sizeof(Record) / sizeof(ECOA__uint32)>;

}  // namespace detail

template <PlatformRecord Record>
constexpr std::array<ECOA__uint8, sizeof(Record)> encode(const Record& record) noexcept {
  const auto words = std::bit_cast<detail::Words<Record>>(record);
  std::array<ECOA__uint8, sizeof(Record)> bytes{};
  for (std::size_t i = 0; i < words.size(); ++i) detail::putBig32(bytes.data() + i * sizeof(ECOA__uint32), words[i]);
  return bytes;
}

// A whole record at the start of a payload.
template <PlatformRecord Record>
constexpr std::optional<Record> decodeRecord(ByteView payload) noexcept {
  if (payload.size() < sizeof(Record)) return std::nullopt;
  detail::Words<Record> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = detail::big32(payload.data() + i * sizeof(ECOA__uint32));
  return std::bit_cast<Record>(words);
}

// One field of a record, `offset` (its offsetof) bytes into a payload that may hold only part of
// the record.
constexpr std::optional<ECOA__uint32> decodeField(ByteView payload, std::size_t offset) noexcept {
  if (offset > payload.size() || payload.size() - offset < sizeof(ECOA__uint32)) return std::nullopt;
  return detail::big32(payload.data() + offset);
}

// ---- whole messages

// A message as the senders of this platform build it into `message`: the header (mark, version 2,
// sequence number 0) announcing `payload`, then the payload. False, with nothing written, when
// `message` is not exactly as long as the two.
constexpr bool encodeMessage(std::span<ECOA__uint8> message, ELI_Message__Domain domain, ECOA__uint32 logicalPlatform,
                             ECOA__uint32 id, ByteView payload) noexcept {
  if (payload.size() > message.size() || message.size() - payload.size() != ELI_HEADER_SIZE) return false;
  const auto header = encode(MessageHeader{.domain = domain,
                                           .logicalPlatform = logicalPlatform,
                                           .ID = id,
                                           .payloadSize = static_cast<ECOA__uint32>(payload.size())});
  std::copy(payload.begin(), payload.end(), std::copy(header.begin(), header.end(), message.begin()));
  return true;
}

// A platform message carrying one record.
template <PlatformRecord Record>
constexpr std::array<ECOA__uint8, ELI_HEADER_SIZE + sizeof(Record)> platformMessage(ECOA__uint32 logicalPlatform,
                                                                                    ECOA__uint32 id,
                                                                                    const Record& record) noexcept {
  std::array<ECOA__uint8, ELI_HEADER_SIZE + sizeof(Record)> message{};
  encodeMessage(message, ELI_DOMAIN_PD, logicalPlatform, id, encode(record));
  return message;
}

}  // namespace eli_wire
