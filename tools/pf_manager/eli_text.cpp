#include "eli_text.hpp"

#include <cstdio>

#include "ELI_Message.hpp"

namespace pf_manager {

namespace {

uint32_t big32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

std::string number(uint64_t value) { return std::to_string(value); }

std::string hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

const char* partName(uint8_t headerByte) {
  switch (headerByte & FRAGMENT_PART_MASK) {
    case FRAGMENT_BEGIN: return "BEGIN";
    case FRAGMENT_MIDDLE: return "MIDDLE";
    case FRAGMENT_END: return "END";
    default: return "BEGIN-END";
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

std::string statusText(uint32_t status) {
  if (status == PD_STATUS_DOWN) return "DOWN (0)";
  if (status == PD_STATUS_UP) return "UP (1)";
  return number(status) + " (neither UP nor DOWN)";
}

std::string euidText(uint32_t euid) { return euid == EUID_ALL ? "ALL (0xFFFFFFFF)" : number(euid); }

// The first bytes of a payload nobody here decodes.
std::string payloadBytes(const uint8_t* payload, size_t size) {
  constexpr size_t SHOWN = 16;
  std::string text = number(size) + " payload bytes";
  if (size == 0) return text;
  text += ":";
  char byte[4];
  for (size_t i = 0; i < size && i < SHOWN; ++i) {
    snprintf(byte, sizeof byte, " %02X", payload[i]);
    text += byte;
  }
  if (size > SHOWN) text += " ...";
  return text;
}

// A platform payload by its message ID; a payload too short for its record says so.
std::string platformPayload(uint32_t id, const uint8_t* payload, size_t size) {
  const auto tooShort = [&](const char* record) {
    return number(size) + " payload bytes, too short for a " + record;
  };
  switch (id) {
    case PLATFORM_STATUS:
      if (size < sizeof(PlatformStatus)) return tooShort("PlatformStatus");
      return "status " + statusText(big32(payload)) + ", deployment " + number(big32(payload + 4)) +
             (size > sizeof(PlatformStatus) ? ", " + number(size - sizeof(PlatformStatus)) + " bytes more" : "");
    case PLATFORM_STATUS_REQUEST: return size == 0 ? "" : number(size) + " payload bytes";
    case UNKNOWN_OPERATION:
      if (size < sizeof(UnknownOperation)) return tooShort("UnknownOperation");
      return "euid " + number(big32(payload));
    case VERSIONED_DATA_PULL:
      if (size < sizeof(VersionedDataPull)) return tooShort("VersionedDataPull");
      return "euid " + euidText(big32(payload));
    default: return payloadBytes(payload, size);
  }
}

}  // namespace

std::string fragmentText(const uint8_t* datagram, size_t size) {
  if (size < static_cast<size_t>(FRAGMENT_HEADER_SIZE)) return "datagram of " + number(size) + " bytes";
  return std::string(partName(datagram[0])) + "#" + number(uint32_t{datagram[2]} << 8 | datagram[3]);
}

std::string fragmentSender(const uint8_t* datagram, size_t size) {
  if (size < 2) return "no fragment header";
  return "platform " + number(datagram[0] & FRAGMENT_PLATFORM_ID_MASK) + " channel " + number(datagram[1]);
}

std::string messageText(const uint8_t* message, size_t size) {
  if (size < ELI_HEADER_SIZE) return "message of " + number(size) + " bytes, shorter than an ELIHeader";
  const uint8_t domain = message[offsetof(ELIHeader, domain)];
  const uint32_t id = big32(message + offsetof(ELIHeader, ID));
  const uint8_t* payload = message + ELI_HEADER_SIZE;
  const size_t payloadSize = size - ELI_HEADER_SIZE;

  std::string text;
  if (domain == ELI_DOMAIN_PD) {
    const char* name = platformMessageName(id);
    text = std::string("PD ") + (name ? name : "ID " + number(id));
  } else if (domain == ELI_DOMAIN_SERVICE_OP) {
    text = "SERVICE_OP UID " + hex32(id);
  } else {
    text = "domain " + number(domain) + " ID " + number(id);
  }
  text += " from PD " + number(big32(message + offsetof(ELIHeader, logicalPlatform)));
  // What a receiver ignores is still worth seeing when it is unusual.
  if (message[offsetof(ELIHeader, version)] != ELI_VERSION) {
    text += ", version " + number(message[offsetof(ELIHeader, version)]);
  }
  if (const uint32_t sequence = big32(message + offsetof(ELIHeader, sequenceNumber)); sequence != 0) {
    text += ", sequence " + number(sequence);
  }
  if (const uint32_t announced = big32(message + offsetof(ELIHeader, payloadSize)); announced != payloadSize) {
    text += ", announcing " + number(announced) + " payload bytes";
  }
  const std::string payloadText =
      domain == ELI_DOMAIN_PD ? platformPayload(id, payload, payloadSize) : payloadBytes(payload, payloadSize);
  if (!payloadText.empty()) text += ": " + payloadText;
  return text;
}

}  // namespace pf_manager
