/*
 * Lays decoded fragments and messages out as JSON fields, in the order in which they are added. A
 * field the datagram did not reach is left out rather than written as zero, while a value without
 * a name keeps its name field. Payload bytes that no record explains appear as hexadecimal digits.
 */
#include "eli_json.hpp"

#include <algorithm>

#include "ELI_Message.hpp"

namespace pf_manager {

using zeq_tools::JsonObject;

std::string hexDigits(const uint8_t* bytes, size_t size) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // The high half comes first, so 0x3A becomes "3A".
    text += HEX[bytes[i] >> 4];
    text += HEX[bytes[i] & 0xF];
  }
  return text;
}

JsonObject fragmentJson(const Fragment& fragment) {
  JsonObject object;
  if (fragment.part) object.add("part", *fragment.part).add("part_name", partName(*fragment.part));
  if (fragment.counter) object.add("counter", *fragment.counter);
  object.add("size", fragment.size);
  return object;
}

JsonObject senderJson(const Fragment& fragment) {
  JsonObject object;
  if (fragment.platform) object.add("platform_id", *fragment.platform);
  if (fragment.channel) object.add("channel", *fragment.channel);
  return object;
}

JsonObject messageJson(const Message& message) {
  JsonObject object;
  // Without a header the other members hold only defaults, which would look like received zeros.
  if (!message.hasHeader) return object.add("size", message.size);
  object.add("ecoa_mark", message.mark)
      .add("version", message.version)
      .add("domain", message.domain)
      .addName("domain_name", domainName(message.domain))
      .add("from_pd", message.fromPd)
      .add("id", message.id);
  // Outside the PD domain the field is absent; an unknown ID inside it still gets the field,
  // without a name.
  if (message.domain == ELI_DOMAIN_PD) object.addName("id_name", platformMessageName(message.id));
  object.add("payload_size", message.announcedPayload).add("sequence_number", message.sequence).add("size", message.size);

  bool decoded = !message.tooShort;
  if (message.tooShort) {
    object.add("too_short_for", recordName(message.record));
  } else {
    switch (message.record) {
      case Record::PLATFORM_STATUS:
        object.add("status", message.status)
            .addName("status_name", statusName(message.status))
            .add("deployment_id", message.deploymentId);
        break;
      case Record::UNKNOWN_OPERATION: object.add("euid", message.euid); break;
      case Record::VERSIONED_DATA_PULL:
        object.add("euid", message.euid).addName("euid_name", message.euid == EUID_ALL ? "ALL" : nullptr);
        break;
      case Record::NONE:
      case Record::UNDECODED: decoded = false; break;
    }
  }
  // Covers short records, undecoded payloads and stray bytes after a message that should have
  // none. Of 40 bytes, the first 16 are written as 32 digits; an empty payload adds no field.
  if (!decoded && message.payloadSize > 0) {
    object.add("payload_head", hexDigits(message.payload, std::min(message.payloadSize, SHOWN_PAYLOAD_BYTES)));
  }
  return object;
}

}  // namespace pf_manager
