/*
 * Turns raw ELI bytes into the plain values of Fragment and Message, with big-endian numbers
 * converted to the host's, and gives protocol numbers their names. decodeFragment reads the few
 * header bytes of a datagram, decodeMessage a whole message. Neither keeps any state. A Message's
 * payload points into the bytes it was decoded from, so those must stay alive for as long as the
 * payload is read.
 */
#include "eli_decode.hpp"

#include <cstddef>

#include "ELI_Message.hpp"

namespace pf_manager {

namespace {

uint32_t big32(const uint8_t* bytes) {
  // Each byte is widened before its shift: promoted to int instead, a first byte of 0x80 or more
  // would overflow at << 24. The bytes 00 01 7C 22 give 97314.
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

Fragment decodeFragment(const uint8_t* datagram, size_t size) {
  Fragment fragment;
  fragment.size = size;
  if (size >= 1) {
    fragment.part = datagram[0] & FRAGMENT_PART_MASK;
    fragment.platform = datagram[0] & FRAGMENT_PLATFORM_ID_MASK;
  }
  if (size >= 2) fragment.channel = datagram[1];
  // A set counter therefore implies that part, platform and channel are set too, which callers
  // rely on when they dereference those.
  if (size >= static_cast<size_t>(FRAGMENT_HEADER_SIZE)) {
    fragment.counter = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
  }
  return fragment;
}

Message decodeMessage(const uint8_t* bytes, size_t size) {
  Message message;
  message.size = size;
  if (size < ELI_HEADER_SIZE) return message;
  message.hasHeader = true;
  message.mark = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  message.version = bytes[offsetof(ELIHeader, version)];
  message.domain = bytes[offsetof(ELIHeader, domain)];
  message.fromPd = big32(bytes + offsetof(ELIHeader, logicalPlatform));
  message.id = big32(bytes + offsetof(ELIHeader, ID));
  // Taken as the sender wrote it and not used to bound any read; payloadSize, from the real
  // length, does that.
  message.announcedPayload = big32(bytes + offsetof(ELIHeader, payloadSize));
  message.sequence = big32(bytes + offsetof(ELIHeader, sequenceNumber));
  message.payload = bytes + ELI_HEADER_SIZE;
  message.payloadSize = size - ELI_HEADER_SIZE;

  const uint8_t* payload = message.payload;
  // Records the shortfall as it tests, so a case reads its fields only after a true result. A
  // payload longer than the record passes.
  const auto fits = [&](size_t recordSize) {
    message.tooShort = message.payloadSize < recordSize;
    return !message.tooShort;
  };
  // IDs are looked up in the PD domain only: a SERVICE_OP message whose ID equals PLATFORM_STATUS
  // stays undecoded.
  if (message.domain != ELI_DOMAIN_PD) {
    message.record = Record::UNDECODED;
    return message;
  }
  switch (message.id) {
    case PLATFORM_STATUS:
      message.record = Record::PLATFORM_STATUS;
      if (fits(sizeof(PlatformStatus))) {
        message.status = big32(payload);
        message.deploymentId = big32(payload + 4);
      }
      break;
    case PLATFORM_STATUS_REQUEST: message.record = Record::NONE; break;
    case UNKNOWN_OPERATION:
      message.record = Record::UNKNOWN_OPERATION;
      if (fits(sizeof(UnknownOperation))) message.euid = big32(payload);
      break;
    case VERSIONED_DATA_PULL:
      message.record = Record::VERSIONED_DATA_PULL;
      if (fits(sizeof(VersionedDataPull))) message.euid = big32(payload);
      break;
    default: message.record = Record::UNDECODED;
  }
  return message;
}

const char* partName(uint8_t part) {
  switch (part & FRAGMENT_PART_MASK) {
    case FRAGMENT_BEGIN: return "BEGIN";
    case FRAGMENT_MIDDLE: return "MIDDLE";
    case FRAGMENT_END: return "END";
    // Catches whatever the mask leaves besides the three above, so the result is not null and can
    // go straight into a string.
    default: return "BEGIN-END";
  }
}

const char* domainName(uint8_t domain) {
  switch (domain) {
    case ELI_DOMAIN_PD: return "PD";
    case ELI_DOMAIN_SERVICE_OP: return "SERVICE_OP";
    default: return nullptr;
  }
}

const char* platformMessageName(uint32_t id) {
  switch (id) {
    case PLATFORM_STATUS: return "PLATFORM_STATUS";
    case PLATFORM_STATUS_REQUEST: return "PLATFORM_STATUS_REQUEST";
    case UNKNOWN_OPERATION: return "UNKNOWN_OPERATION";
    case VERSIONED_DATA_PULL: return "VERSIONED_DATA_PULL";
    default: return nullptr;
  }
}

const char* statusName(uint32_t status) {
  switch (status) {
    case PD_STATUS_DOWN: return "DOWN";
    case PD_STATUS_UP: return "UP";
    default: return nullptr;
  }
}

const char* recordName(Record record) {
  switch (record) {
    case Record::PLATFORM_STATUS: return "PlatformStatus";
    case Record::UNKNOWN_OPERATION: return "UnknownOperation";
    case Record::VERSIONED_DATA_PULL: return "VersionedDataPull";
    default: return nullptr;
  }
}

}  // namespace pf_manager
