#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ELI_wire.hpp"
#include "apos_console.hpp"
#include "ecoaLog.hpp"
#include "fragment.hpp"
#include "log_throttle.hpp"
#include "osl004_apos.hpp"

// One slot per sending platform and channel, so that senders and channels may interleave.
static ELI_payload messages[REASSEMBLY_PLATFORMS][REASSEMBLY_CHANNELS];

// The open slots, oldest first, with the time each opened; together they hold `held` bytes, never
// more than the budget. An open message takes at least a full fragment, so the list is short.
struct Open_Message {
  ELI_payload* slot;
  int64_t openedAt;
};
constexpr size_t MAX_OPEN_MESSAGES = ELI_REASSEMBLY_BUDGET / PAYLOAD_SIZE;
static std::array<Open_Message, MAX_OPEN_MESSAGES> openMessages;
static size_t openCount = 0;
static ECOA__uint32 held = 0;

// Each kind of line a datagram can cause is rate-limited on its own.
static Log_Throttle shortDatagram{"reassembly-short-datagram", logGenericContainerText};
static Log_Throttle shortHeader{"reassembly-short-header", logGenericContainerText};
static Log_Throttle secondMessage{"reassembly-second-message", logGenericContainerText};
static Log_Throttle noMark{"reassembly-no-mark", logGenericContainerText};
static Log_Throttle beginNotFull{"reassembly-begin-not-full", logGenericContainerText};
static Log_Throttle beginTooLarge{"reassembly-begin-too-large", logGenericContainerText};
static Log_Throttle beginTooSmall{"reassembly-begin-too-small", logGenericContainerText};
static Log_Throttle overBudget{"reassembly-over-budget", logGenericContainerText};
static Log_Throttle givenUp{"reassembly-given-up", logGenericContainerText};
static Log_Throttle middleFirst{"reassembly-middle-before-begin", logGenericContainerText};
static Log_Throttle middleNotFull{"reassembly-middle-not-full", logGenericContainerText};
static Log_Throttle middlePastEnd{"reassembly-middle-past-end", logGenericContainerText};
static Log_Throttle endFirst{"reassembly-end-before-begin", logGenericContainerText};
static Log_Throttle sizeMismatch{"reassembly-size-mismatch", logGenericContainerText};
static Log_Throttle soleTooLarge{"reassembly-begin-end-too-large", logGenericContainerText};
static Log_Throttle soleSize{"reassembly-begin-end-size", logGenericContainerText};

static ECOA__uint8* allocateMessage(ECOA__uint32 size) {
  auto* buffer = static_cast<ECOA__uint8*>(malloc(size));
  if (buffer == nullptr) {
    logGenericContainerFormatted(100, "ELI reassembly: no memory for a message of %u bytes, ending\n", size);
    APOS_Console_Exit(1);
  }
  return buffer;
}

static void openSlot(ELI_payload& slot, ECOA__uint32 expectedELISize, int64_t now) {
  slot.expectedELISize = expectedELISize;
  slot.message = allocateMessage(expectedELISize);
  slot.currentMessageSize = 0;
  held += expectedELISize;
  openMessages[openCount++] = {&slot, now};
}

// The slot is empty afterwards; its buffer, if it still has it, is released.
static void closeSlot(ELI_payload& slot) {
  for (size_t i = 0; i < openCount; ++i) {
    if (openMessages[i].slot != &slot) continue;
    held -= slot.expectedELISize;
    std::copy(openMessages.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              openMessages.begin() + static_cast<std::ptrdiff_t>(openCount),
              openMessages.begin() + static_cast<std::ptrdiff_t>(i));
    --openCount;
    break;
  }
  slot = {nullptr, 0, 0};
}

static void empty(ELI_payload& slot) {
  free(slot.message);
  closeSlot(slot);
}

// A new first fragment from a sender ends whatever that sender left unfinished.
static void closeUnfinished(ELI_payload& slot) {
  if (slot.message == nullptr) return;
  empty(slot);
  logGenericContainerText(secondMessage,
                          "reassemble ERROR - received a 2nd message from same sender without completing 1st!\n");
}

static ECOA__uint32 slotIndex(const ELI_payload* slot) { return static_cast<ECOA__uint32>(slot - &messages[0][0]); }

// Room for a message of `size` bytes within the budget, made by giving up unfinished messages that
// have waited long enough, the oldest first. A sender of the platform sends a message's fragments
// back to back, so a message still unfinished after that long is not coming.
static bool makeRoom(ECOA__uint32 size, int64_t now) {
  while (size > ELI_REASSEMBLY_BUDGET - held) {
    if (openCount == 0 || now - openMessages[0].openedAt < ELI_REASSEMBLY_GIVE_UP_NANOSECONDS) return false;
    ELI_payload& oldest = *openMessages[0].slot;
    const ECOA__uint32 index = slotIndex(&oldest);
    logGenericContainerFormatted(
        givenUp, 160, "ELI reassembly: gave up the unfinished %u-byte message of platform %u channel %u to make room\n",
        oldest.expectedELISize, index / REASSEMBLY_CHANNELS, index % REASSEMBLY_CHANNELS);
    empty(oldest);
  }
  return true;
}

// What every first fragment passes before its header is believed: it ends whatever its sender
// left unfinished, holds a whole ELIHeader and carries the mark. Gives the announced payloadSize.
static std::optional<ECOA__uint32> firstFragment(ELI_payload& slot, const char* part, const char* noMarkText,
                                                 const ECOA__uint8* data, ECOA__uint32 dataLength) {
  closeUnfinished(slot);
  const auto header = eli_wire::decodeMessageHeader({data, dataLength});
  if (!header) {
    logGenericContainerFormatted(shortHeader, 120,
                                 "ELI reassembly: dropped a %s of %u data bytes, too short for an ELI header\n", part,
                                 dataLength);
    return std::nullopt;
  }
  if (header->ecoaMark != ECOA_MARK) {
    logGenericContainerText(noMark, noMarkText);
    return std::nullopt;
  }
  return header->payloadSize;
}

static void begin(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength, int64_t now) {
  const auto payloadSize = firstFragment(
      slot, "BEGIN", "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n", data, dataLength);
  if (!payloadSize) return;
  if (dataLength != static_cast<ECOA__uint32>(PAYLOAD_SIZE)) {
    logGenericContainerText(beginNotFull, "reassemble ERROR - received a BEGIN message not of full size (65503)\n");
    return;
  }
  // The announced size is only believed within what a sender of this platform can produce, so
  // that no datagram makes the receiver allocate more; 64 bits, so that it cannot wrap.
  const uint64_t expected = uint64_t{*payloadSize} + ELI_HEADER_SIZE;
  if (expected > ELI_MAX_MESSAGE_SIZE) {
    logGenericContainerFormatted(
        beginTooLarge, 150,
        "ELI reassembly: dropped a BEGIN announcing %llu bytes, more than the largest message of %u bytes\n",
        static_cast<unsigned long long>(expected), ELI_MAX_MESSAGE_SIZE);
    return;
  }
  if (expected < static_cast<uint64_t>(PAYLOAD_SIZE)) {
    logGenericContainerFormatted(
        beginTooSmall, 150, "ELI reassembly: dropped a BEGIN announcing %u bytes, fewer than the %d bytes it carries\n",
        static_cast<unsigned>(expected), PAYLOAD_SIZE);
    return;
  }
  const auto size = static_cast<ECOA__uint32>(expected);
  if (!makeRoom(size, now)) {
    logGenericContainerFormatted(
        overBudget, 160,
        "ELI reassembly: dropped a BEGIN announcing %u bytes: unfinished messages hold %u of the %u bytes allowed\n",
        size, held, ELI_REASSEMBLY_BUDGET);
    return;
  }
  openSlot(slot, size, now);
  memcpy(slot.message, data, PAYLOAD_SIZE);
  slot.currentMessageSize = PAYLOAD_SIZE;
}

static void middle(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength) {
  if (slot.message == nullptr) {
    logGenericContainerText(middleFirst, "reassemble ERROR - MIDDLE received before BEGIN\n");
    return;
  }
  if (dataLength != static_cast<ECOA__uint32>(PAYLOAD_SIZE)) {
    logGenericContainerText(middleNotFull, "reassemble ERROR - received a MIDDLE message not of full size (65503)\n");
    return;
  }
  // Like a short one, a MIDDLE with no room left is dropped alone; the END then decides.
  if (dataLength > slot.expectedELISize - slot.currentMessageSize) {
    logGenericContainerFormatted(
        middlePastEnd, 150,
        "ELI reassembly: dropped a MIDDLE that would pass the end of its %u-byte message at byte %u\n",
        slot.expectedELISize, slot.currentMessageSize);
    return;
  }
  memcpy(slot.message + slot.currentMessageSize, data, dataLength);
  slot.currentMessageSize += dataLength;
}

static void end(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength, ECOA__uint8** assembled_message,
                ECOA__uint32* assembled_message_size) {
  if (slot.message == nullptr) {
    logGenericContainerText(endFirst, "reassemble ERROR - END received before BEGIN\n");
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
    closeSlot(slot);
    return;
  }
  logGenericContainerText(sizeMismatch,
                          "reassemble ERROR - Total assembled size does not match expected payload size\n");
  empty(slot);
}

static void beginEnd(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength,
                     ECOA__uint8** assembled_message, ECOA__uint32* assembled_message_size) {
  const auto payloadSize =
      firstFragment(slot, "BEGIN-END", "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n",
                    data, dataLength);
  if (!payloadSize) return;
  if (*payloadSize > 65502) {
    logGenericContainerText(soleTooLarge,
                            "reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n");
    return;
  }
  const ECOA__uint32 size = *payloadSize + ELI_HEADER_SIZE;
  if (dataLength != size) {
    logGenericContainerText(soleSize,
                            "reassemble ERROR -  message size received is not the same as ELI Header payload size\n");
    return;
  }
  ECOA__uint8* message = allocateMessage(size);
  memcpy(message, data, size);
  *assembled_message = message;
  *assembled_message_size = size;
}

void reassemble(const ECOA__uint8* fragment, ECOA__uint32 rxMessageSize, ECOA__uint8** assembled_message,
                ECOA__uint32* assembled_message_size) {
  // Only a BEGIN looks at the time (it opens a message, and may give up old ones to make room):
  // the clock is not read for the other parts.
  const auto header = eli_wire::decodeFragmentHeader({fragment, rxMessageSize});
  const bool begins = header && header->part == FRAGMENT_BEGIN;
  reassembleAt(fragment, rxMessageSize, assembled_message, assembled_message_size,
               begins ? Get_Monotonic_Nanoseconds() : 0);
}

void reassembleAt(const ECOA__uint8* fragment, ECOA__uint32 rxMessageSize, ECOA__uint8** assembled_message,
                  ECOA__uint32* assembled_message_size, int64_t now) {
  *assembled_message = nullptr;
  *assembled_message_size = 0;
  const auto header = eli_wire::decodeFragmentHeader({fragment, rxMessageSize});
  if (!header) {
    logGenericContainerFormatted(shortDatagram, 100,
                                 "ELI reassembly: dropped a datagram of %u bytes, shorter than a fragment header\n",
                                 rxMessageSize);
    return;
  }
  ELI_payload& slot = messages[header->platformID][header->channelID];
  const ECOA__uint8* data = fragment + FRAGMENT_HEADER_SIZE;
  const ECOA__uint32 dataLength = rxMessageSize - FRAGMENT_HEADER_SIZE;
  switch (header->part) {
    case FRAGMENT_BEGIN: begin(slot, data, dataLength, now); break;
    case FRAGMENT_MIDDLE: middle(slot, data, dataLength); break;
    case FRAGMENT_END: end(slot, data, dataLength, assembled_message, assembled_message_size); break;
    default: beginEnd(slot, data, dataLength, assembled_message, assembled_message_size); break;
  }
}
