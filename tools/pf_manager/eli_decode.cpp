/*
 * Takes received or outgoing bytes apart into Fragment and Message values, and gives the names of
 * the numbers in them. decodeFragment reads one datagram's header; decodeMessage reads a whole
 * message and, in the PD domain alone, goes on to the payload record that the ID calls for. A
 * Message points into the bytes it was decoded from, so those must outlive it.
 */
#include "eli_decode.hpp"

#include "ELI_Message.hpp"
#include "ELI_wire.hpp"

namespace pf_manager {

namespace {

// The payload's record, if the payload holds all of it; the message says when it does not.
template <typename Record>
std::optional<Record> recordOf(Message& message) {
  // Needs payload and payloadSize set beforehand. The length used is that of the bytes present,
  // not the one the header announces.
  const auto record = eli_wire::decodeRecord<Record>({message.payload, message.payloadSize});
  message.tooShort = !record;
  return record;
}

}  // namespace

Fragment decodeFragment(const uint8_t* datagram, size_t size) {
  Fragment fragment;
  fragment.size = size;
  if (const auto header = eli_wire::decodeFragmentHeader({datagram, size})) {
    fragment.part = header->part;
    fragment.platform = header->platformID;
    fragment.channel = header->channelID;
    fragment.counter = header->counter;
    return fragment;
  }
  // A datagram too short for the whole header still shows what it holds of it.
  if (size >= 1) {
    // Byte 0 carries both the part and the platform, so one byte is enough for the two.
    fragment.part = eli_wire::partOf(datagram[0]);
    fragment.platform = eli_wire::platformIDOf(datagram[0]);
  }
  // The offset is an index, hence the strict comparison: with the channel in byte 1, a datagram of
  // two bytes still shows it. The counter stays empty here, which tells callers that the header
  // was incomplete.
  if (size > FRAGMENT_CHANNEL_OFFSET) fragment.channel = datagram[FRAGMENT_CHANNEL_OFFSET];
  return fragment;
}

Message decodeMessage(const uint8_t* bytes, size_t size) {
  Message message;
  message.size = size;
  const auto header = eli_wire::decodeMessageHeader({bytes, size});
  if (!header) return message;
  message.hasHeader = true;
  message.mark = header->ecoaMark;
  message.version = header->version;
  message.domain = header->domain;
  message.fromPd = header->logicalPlatform;
  message.id = header->ID;
  message.announcedPayload = header->payloadSize;
  message.sequence = header->sequenceNumber;
  // This is a pointer into the caller's buffer, not a copy. The subtraction below cannot wrap,
  // since a header has been decoded from these bytes.
  message.payload = bytes + ELI_HEADER_SIZE;
  message.payloadSize = size - ELI_HEADER_SIZE;

  // The IDs below have their meaning in the PD domain only; the same number in another domain must
  // not be read as a platform message.
  if (message.domain != ELI_DOMAIN_PD) {
    message.record = Record::UNDECODED;
    return message;
  }
  switch (message.id) {
    case PLATFORM_STATUS:
      message.record = Record::PLATFORM_STATUS;
      if (const auto status = recordOf<PlatformStatus>(message)) {
        message.status = status->status;
        message.deploymentId = status->deploymentID;
      }
      break;
    // A request has no record to decode, so bytes that follow its header leave tooShort false.
    case PLATFORM_STATUS_REQUEST: message.record = Record::NONE; break;
    case UNKNOWN_OPERATION:
      message.record = Record::UNKNOWN_OPERATION;
      if (const auto operation = recordOf<UnknownOperation>(message)) message.euid = operation->euid;
      break;
    case VERSIONED_DATA_PULL:
      message.record = Record::VERSIONED_DATA_PULL;
      if (const auto pull = recordOf<VersionedDataPull>(message)) message.euid = pull->euid;
      break;
    default: message.record = Record::UNDECODED;
  }
  return message;
}

const char* partName(uint8_t part) {
  // Only the part bits are compared, and whatever is none of the first three is named BEGIN-END,
  // so the result is never null, unlike that of the other name functions.
  switch (part & FRAGMENT_PART_MASK) {
    case FRAGMENT_BEGIN: return "BEGIN";
    case FRAGMENT_MIDDLE: return "MIDDLE";
    case FRAGMENT_END: return "END";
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
