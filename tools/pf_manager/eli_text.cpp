/*
 * Words decoded fragments and messages as the pieces of one output line. messageText puts the
 * domain and ID first, then the sender, then header values only where they are unusual, and last
 * the payload from payloadText. The functions only read the structs they are given and return new
 * strings.
 */
#include "eli_text.hpp"

#include <cstdio>

#include "ELI_Message.hpp"

namespace pf_manager {

namespace {

std::string number(uint64_t value) { return std::to_string(value); }

std::string hex32(uint32_t value) {
  // "0x", eight digits and the terminator take 11 of the 16 characters.
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string statusText(uint32_t status) {
  if (const char* name = statusName(status)) return std::string(name) + " (" + number(status) + ")";
  return number(status) + " (neither UP nor DOWN)";
}

std::string euidText(uint32_t euid) { return euid == EUID_ALL ? "ALL (0xFFFFFFFF)" : number(euid); }

// The first bytes of a payload nobody here decodes.
std::string payloadBytes(const uint8_t* payload, size_t size) {
  std::string text = number(size) + " payload bytes";
  if (size == 0) return text;
  text += ":";
  // Exactly a space, two digits and the terminator.
  char byte[4];
  for (size_t i = 0; i < size && i < SHOWN_PAYLOAD_BYTES; ++i) {
    snprintf(byte, sizeof byte, " %02X", payload[i]);
    text += byte;
  }
  if (size > SHOWN_PAYLOAD_BYTES) text += " ...";
  return text;
}

// A payload by its record; a payload too short for its record says so.
std::string payloadText(const Message& message) {
  // Comes before the switch because a short payload leaves the record's fields at zero, which
  // would otherwise be printed as if received.
  if (message.tooShort) {
    return number(message.payloadSize) + " payload bytes, too short for a " + recordName(message.record);
  }
  switch (message.record) {
    case Record::PLATFORM_STATUS:
      // Bytes beyond the record are counted but not shown: 12 bytes after an 8-byte record end in
      // ", 4 bytes more".
      return "status " + statusText(message.status) + ", deployment " + number(message.deploymentId) +
             (message.payloadSize > sizeof(PlatformStatus)
                  ? ", " + number(message.payloadSize - sizeof(PlatformStatus)) + " bytes more"
                  : "");
    case Record::UNKNOWN_OPERATION: return "euid " + number(message.euid);
    case Record::VERSIONED_DATA_PULL: return "euid " + euidText(message.euid);
    // The empty text makes messageText leave out the ": " as well.
    case Record::NONE: return message.payloadSize == 0 ? "" : number(message.payloadSize) + " payload bytes";
    case Record::UNDECODED: break;
  }
  return payloadBytes(message.payload, message.payloadSize);
}

}  // namespace

std::string fragmentText(const Fragment& fragment) {
  // The counter is the last header field to be read, so once it is set the part is set too.
  if (!fragment.counter) return "datagram of " + number(fragment.size) + " bytes";
  return std::string(partName(*fragment.part)) + "#" + number(*fragment.counter);
}

std::string fragmentSender(const Fragment& fragment) {
  // A datagram of two or three bytes still names its sender here, although fragmentText can give
  // only its size.
  if (!fragment.channel) return "no fragment header";
  return "platform " + number(*fragment.platform) + " channel " + number(*fragment.channel);
}

std::string messageText(const Message& message) {
  if (!message.hasHeader) return "message of " + number(message.size) + " bytes, shorter than an ELIHeader";
  std::string text;
  if (message.domain == ELI_DOMAIN_PD) {
    const char* name = platformMessageName(message.id);
    text = std::string("PD ") + (name ? name : "ID " + number(message.id));
  } else if (message.domain == ELI_DOMAIN_SERVICE_OP) {
    text = "SERVICE_OP UID " + hex32(message.id);
  } else {
    text = "domain " + number(message.domain) + " ID " + number(message.id);
  }
  text += " from PD " + number(message.fromPd);
  // What a receiver ignores is still worth seeing when it is unusual.
  if (message.version != ELI_VERSION) text += ", version " + number(message.version);
  if (message.sequence != 0) text += ", sequence " + number(message.sequence);
  // A header that announces 100 bytes with 8 present adds ", announcing 100 payload bytes"; when
  // both agree, nothing is added.
  if (message.announcedPayload != message.payloadSize) {
    text += ", announcing " + number(message.announcedPayload) + " payload bytes";
  }
  const std::string payload = payloadText(message);
  if (!payload.empty()) text += ": " + payload;
  return text;
}

}  // namespace pf_manager
