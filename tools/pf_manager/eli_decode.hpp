// ELI datagrams and messages taken apart into their values, for pf_manager's text lines and its
// JSON records alike. Every reader checks the length it is given before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pf_manager {

// What a datagram's fragment header says, as far as the datagram reaches.
struct Fragment {
  size_t size = 0;                 // the whole datagram
  std::optional<uint8_t> part;     // FRAGMENT_BEGIN ... FRAGMENT_BEGIN_END (byte 0)
  std::optional<uint8_t> platform;  // byte 0
  std::optional<uint8_t> channel;   // byte 1
  std::optional<uint16_t> counter;  // bytes 2-3
};
Fragment decodeFragment(const uint8_t* datagram, size_t size);

// A platform message's payload record as far as it decodes.
enum class Record { NONE, PLATFORM_STATUS, UNKNOWN_OPERATION, VERSIONED_DATA_PULL, UNDECODED };

// An ELI message: its header, and its payload decoded by domain and ID.
struct Message {
  size_t size = 0;
  bool hasHeader = false;  // false: shorter than an ELIHeader, nothing below is set
  uint16_t mark = 0;
  uint8_t version = 0;
  uint8_t domain = 0;
  uint32_t fromPd = 0;
  uint32_t id = 0;
  uint32_t announcedPayload = 0;
  uint32_t sequence = 0;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;  // the bytes after the header, whatever the header announces
  Record record = Record::NONE;
  bool tooShort = false;  // the payload is shorter than its record: the record's fields are not set
  uint32_t status = 0;         // PLATFORM_STATUS
  uint32_t deploymentId = 0;   // PLATFORM_STATUS
  uint32_t euid = 0;           // UNKNOWN_OPERATION, VERSIONED_DATA_PULL
};
Message decodeMessage(const uint8_t* message, size_t size);

// The names of the values, or null for a value without one.
const char* partName(uint8_t part);                 // "BEGIN", "MIDDLE", "END", "BEGIN-END"
const char* domainName(uint8_t domain);             // "PD", "SERVICE_OP"
const char* platformMessageName(uint32_t id);       // "PLATFORM_STATUS", ...
const char* statusName(uint32_t status);            // "DOWN", "UP"
const char* recordName(Record record);              // "PlatformStatus", ...

// The first payload bytes that are shown of a payload nobody here decodes.
constexpr size_t SHOWN_PAYLOAD_BYTES = 16;

}  // namespace pf_manager
