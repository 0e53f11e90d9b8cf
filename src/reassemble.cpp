#include <cstdlib>
#include <cstring>
#include <optional>

#include "ecoaLog.hpp"
#include "fragment.hpp"

// One slot per sending platform and channel, so that senders and channels may interleave.
static ELI_payload messages[REASSEMBLY_PLATFORMS][REASSEMBLY_CHANNELS];

static ECOA__uint32 readBig16(const ECOA__uint8* bytes) { return static_cast<ECOA__uint32>(bytes[0] << 8 | bytes[1]); }
static ECOA__uint32 readBig32(const ECOA__uint8* bytes) {
  return static_cast<ECOA__uint32>(bytes[0]) << 24 | static_cast<ECOA__uint32>(bytes[1]) << 16 |
         static_cast<ECOA__uint32>(bytes[2]) << 8 | bytes[3];
}

static ECOA__uint8* allocateMessage(ECOA__uint32 size) {
  auto* buffer = static_cast<ECOA__uint8*>(malloc(size));
  if (buffer == nullptr) {
    logGenericContainerFormatted(100, "ELI reassembly: no memory for a message of %u bytes, ending\n", size);
    exit(1);
  }
  return buffer;
}

static void empty(ELI_payload& slot) {
  free(slot.message);
  slot = {nullptr, 0, 0};
}

// A new first fragment from a sender ends whatever that sender left unfinished.
static void closeUnfinished(ELI_payload& slot) {
  if (slot.message == nullptr) return;
  empty(slot);
  logGenericContainerText("reassemble ERROR - received a 2nd message from same sender without completing 1st!\n");
}

// What every first fragment passes before its header is believed: it ends whatever its sender
// left unfinished, holds a whole ELIHeader and carries the mark. Gives the announced payloadSize.
static std::optional<ECOA__uint32> firstFragment(ELI_payload& slot, const char* part, const char* noMark,
                                                 const ECOA__uint8* data, ECOA__uint32 dataLength) {
  closeUnfinished(slot);
  if (dataLength < ELI_HEADER_SIZE) {
    logGenericContainerFormatted(120, "ELI reassembly: dropped a %s of %u data bytes, too short for an ELI header\n",
                                 part, dataLength);
    return std::nullopt;
  }
  if (readBig16(data) != ECOA_MARK) {
    logGenericContainerText(noMark);
    return std::nullopt;
  }
  return readBig32(data + offsetof(ELIHeader, payloadSize));
}

static void begin(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength) {
  const auto payloadSize = firstFragment(
      slot, "BEGIN", "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n", data, dataLength);
  if (!payloadSize) return;
  if (dataLength != static_cast<ECOA__uint32>(PAYLOAD_SIZE)) {
    logGenericContainerText("reassemble ERROR - received a BEGIN message not of full size (65503)\n");
    return;
  }
  // The announced size is only believed within what a sender of this platform can produce, so
  // that no datagram makes the receiver allocate more; 64 bits, so that it cannot wrap.
  const uint64_t expected = uint64_t{*payloadSize} + ELI_HEADER_SIZE;
  if (expected > ELI_MAX_MESSAGE_SIZE) {
    logGenericContainerFormatted(
        150, "ELI reassembly: dropped a BEGIN announcing %llu bytes, more than the largest message of %u bytes\n",
        static_cast<unsigned long long>(expected), ELI_MAX_MESSAGE_SIZE);
    return;
  }
  if (expected < static_cast<uint64_t>(PAYLOAD_SIZE)) {
    logGenericContainerFormatted(
        150, "ELI reassembly: dropped a BEGIN announcing %u bytes, fewer than the %d bytes it carries\n",
        static_cast<unsigned>(expected), PAYLOAD_SIZE);
    return;
  }
  slot.expectedELISize = static_cast<ECOA__uint32>(expected);
  slot.message = allocateMessage(slot.expectedELISize);
  memcpy(slot.message, data, PAYLOAD_SIZE);
  slot.currentMessageSize = PAYLOAD_SIZE;
}

static void middle(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength) {
  if (slot.message == nullptr) {
    logGenericContainerText("reassemble ERROR - MIDDLE received before BEGIN\n");
    return;
  }
  if (dataLength != static_cast<ECOA__uint32>(PAYLOAD_SIZE)) {
    logGenericContainerText("reassemble ERROR - received a MIDDLE message not of full size (65503)\n");
    return;
  }
  // Like a short one, a MIDDLE with no room left is dropped alone; the END then decides.
  if (dataLength > slot.expectedELISize - slot.currentMessageSize) {
    logGenericContainerFormatted(
        150, "ELI reassembly: dropped a MIDDLE that would pass the end of its %u-byte message at byte %u\n",
        slot.expectedELISize, slot.currentMessageSize);
    return;
  }
  memcpy(slot.message + slot.currentMessageSize, data, dataLength);
  slot.currentMessageSize += dataLength;
}

static void end(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength, ECOA__uint8** assembled_message,
                ECOA__uint32* assembled_message_size) {
  if (slot.message == nullptr) {
    logGenericContainerText("reassemble ERROR - END received before BEGIN\n");
    return;
  }
  // An END that would pass the end of the buffer is a size mismatch: nothing of it is copied.
  const bool fits = dataLength <= slot.expectedELISize - slot.currentMessageSize;
  if (fits) {
    memcpy(slot.message + slot.currentMessageSize, data, dataLength);
    slot.currentMessageSize += dataLength;
  }
  if (fits && slot.currentMessageSize == slot.expectedELISize) {
    *assembled_message = slot.message;
    *assembled_message_size = slot.currentMessageSize;
    slot = {nullptr, 0, 0};
    return;
  }
  logGenericContainerText("reassemble ERROR - Total assembled size does not match expected payload size\n");
  empty(slot);
}

static void beginEnd(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength,
                     ECOA__uint8** assembled_message, ECOA__uint32* assembled_message_size) {
  const auto payloadSize =
      firstFragment(slot, "BEGIN-END", "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n",
                    data, dataLength);
  if (!payloadSize) return;
  if (*payloadSize > 65502) {
    logGenericContainerText("reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n");
    return;
  }
  const ECOA__uint32 size = *payloadSize + ELI_HEADER_SIZE;
  if (dataLength != size) {
    logGenericContainerText("reassemble ERROR -  message size received is not the same as ELI Header payload size\n");
    return;
  }
  ECOA__uint8* message = allocateMessage(size);
  memcpy(message, data, size);
  *assembled_message = message;
  *assembled_message_size = size;
}

void reassemble(const ECOA__uint8* fragment, ECOA__uint32 rxMessageSize, ECOA__uint8** assembled_message,
                ECOA__uint32* assembled_message_size) {
  *assembled_message = nullptr;
  *assembled_message_size = 0;
  if (rxMessageSize < static_cast<ECOA__uint32>(FRAGMENT_HEADER_SIZE)) {
    logGenericContainerFormatted(
        100, "ELI reassembly: dropped a datagram of %u bytes, shorter than a fragment header\n", rxMessageSize);
    return;
  }
  ELI_payload& slot = messages[fragment[0] & FRAGMENT_PLATFORM_ID_MASK][fragment[1]];
  const ECOA__uint8* data = fragment + FRAGMENT_HEADER_SIZE;
  const ECOA__uint32 dataLength = rxMessageSize - FRAGMENT_HEADER_SIZE;
  switch (fragment[0] & FRAGMENT_PART_MASK) {
    case FRAGMENT_BEGIN: begin(slot, data, dataLength); break;
    case FRAGMENT_MIDDLE: middle(slot, data, dataLength); break;
    case FRAGMENT_END: end(slot, data, dataLength, assembled_message, assembled_message_size); break;
    default: beginEnd(slot, data, dataLength, assembled_message, assembled_message_size); break;
  }
}
