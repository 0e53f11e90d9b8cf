#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ELI_wire.hpp"
#include "apos_console.hpp"
#include "ecoaLog.hpp"
#include "fragment.hpp"
#include "osl004_apos.hpp"

// One slot per sending platform and channel, so that senders and channels may interleave.
static ELI_payload messages[REASSEMBLY_PLATFORMS][REASSEMBLY_CHANNELS];

// The open slots, each with the time its message's age runs from; together they hold `held`
// bytes, never more than the budget, of which `heldByOthers` are messages of platforms other than
// the PF manager's. An open message takes at least a full fragment, so the list is short.
struct Open_Message {
  ELI_payload* slot;
  int64_t openedAt;
};
constexpr size_t MAX_OPEN_MESSAGES = ELI_REASSEMBLY_BUDGET / PAYLOAD_SIZE;
static std::array<Open_Message, MAX_OPEN_MESSAGES> openMessages;
static size_t openCount = 0;
static ECOA__uint32 held = 0;
static ECOA__uint32 heldByOthers = 0;

static ECOA__uint32 slotIndex(const ELI_payload* slot) { return static_cast<ECOA__uint32>(slot - &messages[0][0]); }
static ECOA__uint32 platformOf(const ELI_payload* slot) { return slotIndex(slot) / REASSEMBLY_CHANNELS; }
static bool isPfManagers(const ELI_payload* slot) { return platformOf(slot) == PF_MANAGER_PD_ID; }

static void count(const ELI_payload& slot, bool opened) {
  const ECOA__uint32 size = slot.expectedELISize;
  held = opened ? held + size : held - size;
  if (!isPfManagers(&slot)) heldByOthers = opened ? heldByOthers + size : heldByOthers - size;
}

// When the slot's message began, if it is open.
static std::optional<int64_t> openedAt(const ELI_payload& slot) {
  for (size_t i = 0; i < openCount; ++i) {
    if (openMessages[i].slot == &slot) return openMessages[i].openedAt;
  }
  return std::nullopt;
}

// Without memory for the message the reassembly cannot go on: the verdict says so.
static ECOA__uint8* allocateMessage(ECOA__uint32 size, Reassembly_Verdict& verdict) {
  auto* buffer = static_cast<ECOA__uint8*>(malloc(size));
  if (buffer == nullptr) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_NO_MEMORY, size));
    verdict.noMemory = true;
  }
  return buffer;
}

static bool openSlot(ELI_payload& slot, ECOA__uint32 expectedELISize, int64_t since, Reassembly_Verdict& verdict) {
  ECOA__uint8* message = allocateMessage(expectedELISize, verdict);
  if (message == nullptr) return false;
  slot.expectedELISize = expectedELISize;
  slot.message = message;
  slot.currentMessageSize = 0;
  count(slot, true);
  openMessages[openCount++] = {&slot, since};
  return true;
}

// The slot is empty afterwards; its buffer, if it still has it, is released.
static void closeSlot(ELI_payload& slot) {
  for (size_t i = 0; i < openCount; ++i) {
    if (openMessages[i].slot != &slot) continue;
    count(slot, false);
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
static void closeUnfinished(ELI_payload& slot, Reassembly_Verdict& verdict) {
  if (slot.message == nullptr) return;
  empty(slot);
  verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_SECOND_MESSAGE));
}

// What a BEGIN of `size` bytes lacks room in: the whole budget, and for another platform than
// the PF manager's, the share of the budget those platforms have.
struct Room {
  bool budgetShort;
  bool shareShort;
  bool fits() const { return !budgetShort && !shareShort; }
};
static Room roomFor(bool pfManagers, ECOA__uint32 size) {
  return {size > ELI_REASSEMBLY_BUDGET - held, !pfManagers && size > ELI_REASSEMBLY_SHARED - heldByOthers};
}

// Room for a BEGIN of `size` bytes, made by giving up unfinished messages old enough, the oldest
// first: a message still unfinished that long is not coming. The PF manager's are given up only
// where the whole budget is short, never for the share of the other platforms alone.
static Room makeRoom(bool pfManagers, ECOA__uint32 size, int64_t now, Reassembly_Verdict& verdict) {
  for (;;) {
    const Room room = roomFor(pfManagers, size);
    if (room.fits()) return room;
    const Open_Message* oldest = nullptr;
    for (size_t i = 0; i < openCount; ++i) {
      const Open_Message& open = openMessages[i];
      if (now - open.openedAt < ELI_REASSEMBLY_GIVE_UP_NANOSECONDS) continue;
      if (!room.budgetShort && isPfManagers(open.slot)) continue;
      if (oldest == nullptr || open.openedAt < oldest->openedAt) oldest = &open;
    }
    if (oldest == nullptr) return room;
    ELI_payload& slot = *oldest->slot;
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_GIVEN_UP, slot.expectedELISize, platformOf(&slot),
                                  slotIndex(&slot) % REASSEMBLY_CHANNELS));
    empty(slot);
  }
}

// What every first fragment passes before its header is believed: it ends whatever its sender
// left unfinished, holds a whole ELIHeader and carries the mark. Gives the announced payloadSize.
static std::optional<ECOA__uint32> firstFragment(ELI_payload& slot, const char* part, const Diagnostic_Report& noMark,
                                                 const ECOA__uint8* data, ECOA__uint32 dataLength,
                                                 Reassembly_Verdict& verdict) {
  closeUnfinished(slot, verdict);
  const auto header = eli_wire::decodeMessageHeader({data, dataLength});
  if (!header) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_SHORT_HEADER, part, dataLength));
    return std::nullopt;
  }
  if (header->ecoaMark != ECOA_MARK) {
    verdict.report(noMark);
    return std::nullopt;
  }
  return header->payloadSize;
}

static void begin(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength, int64_t now,
                  Reassembly_Verdict& verdict) {
  // A sender that begins again before it finished keeps the age its unfinished message had.
  const int64_t since = openedAt(slot).value_or(now);
  const auto payloadSize =
      firstFragment(slot, "BEGIN", ZEQ_DIAGNOSTIC(REASSEMBLY_BEGIN_NO_MARK), data, dataLength, verdict);
  if (!payloadSize) return;
  if (dataLength != static_cast<ECOA__uint32>(PAYLOAD_SIZE)) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_BEGIN_NOT_FULL));
    return;
  }
  // The announced size is only believed within what a sender of this platform can produce, so
  // that no datagram makes the receiver allocate more; 64 bits, so that it cannot wrap.
  const uint64_t expected = uint64_t{*payloadSize} + ELI_HEADER_SIZE;
  if (expected > ELI_MAX_MESSAGE_SIZE) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_BEGIN_TOO_LARGE, static_cast<unsigned long long>(expected),
                                  ELI_MAX_MESSAGE_SIZE));
    return;
  }
  if (expected < static_cast<uint64_t>(PAYLOAD_SIZE)) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_BEGIN_TOO_SMALL, static_cast<unsigned>(expected), PAYLOAD_SIZE));
    return;
  }
  const auto size = static_cast<ECOA__uint32>(expected);
  const Room room = makeRoom(isPfManagers(&slot), size, now, verdict);
  if (room.shareShort) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_OVER_SHARE, platformOf(&slot), size, heldByOthers, ELI_REASSEMBLY_SHARED));
    return;
  }
  if (room.budgetShort) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_OVER_BUDGET, size, held, ELI_REASSEMBLY_BUDGET));
    return;
  }
  if (!openSlot(slot, size, since, verdict)) return;
  memcpy(slot.message, data, PAYLOAD_SIZE);
  slot.currentMessageSize = PAYLOAD_SIZE;
}

static void middle(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength, Reassembly_Verdict& verdict) {
  if (slot.message == nullptr) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_MIDDLE_FIRST));
    return;
  }
  if (dataLength != static_cast<ECOA__uint32>(PAYLOAD_SIZE)) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_MIDDLE_NOT_FULL));
    return;
  }
  // Like a short one, a MIDDLE with no room left is dropped alone; the END then decides.
  if (dataLength > slot.expectedELISize - slot.currentMessageSize) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_MIDDLE_PAST_END, slot.expectedELISize, slot.currentMessageSize));
    return;
  }
  memcpy(slot.message + slot.currentMessageSize, data, dataLength);
  slot.currentMessageSize += dataLength;
}

static void end(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength, Reassembly_Verdict& verdict) {
  if (slot.message == nullptr) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_END_FIRST));
    return;
  }
  // An END that would pass the end of the buffer is a size mismatch: nothing of it is copied.
  const bool fits = dataLength <= slot.expectedELISize - slot.currentMessageSize;
  if (fits) {
    memcpy(slot.message + slot.currentMessageSize, data, dataLength);
    slot.currentMessageSize += dataLength;
  }
  if (fits && slot.currentMessageSize == slot.expectedELISize) {
    verdict.message = slot.message;
    verdict.messageSize = slot.currentMessageSize;
    closeSlot(slot);
    return;
  }
  verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_SIZE_MISMATCH));
  empty(slot);
}

static void beginEnd(ELI_payload& slot, const ECOA__uint8* data, ECOA__uint32 dataLength, Reassembly_Verdict& verdict) {
  const auto payloadSize =
      firstFragment(slot, "BEGIN-END", ZEQ_DIAGNOSTIC(REASSEMBLY_SOLE_NO_MARK), data, dataLength, verdict);
  if (!payloadSize) return;
  if (*payloadSize > 65502) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_SOLE_TOO_LARGE));
    return;
  }
  const ECOA__uint32 size = *payloadSize + ELI_HEADER_SIZE;
  if (dataLength != size) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_SOLE_SIZE));
    return;
  }
  ECOA__uint8* message = allocateMessage(size, verdict);
  if (message == nullptr) return;
  memcpy(message, data, size);
  verdict.message = message;
  verdict.messageSize = size;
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
  const Reassembly_Verdict verdict = reassembleVerdict(fragment, rxMessageSize, now);
  for (size_t i = 0; i < verdict.reportCount; ++i) logDiagnostic(verdict.reports[i]);
  if (verdict.noMemory) APOS_Console_Exit(1);
  *assembled_message = verdict.message;
  *assembled_message_size = verdict.messageSize;
}

Reassembly_Verdict reassembleVerdict(const ECOA__uint8* fragment, ECOA__uint32 rxMessageSize, int64_t now) {
  Reassembly_Verdict verdict;
  const auto header = eli_wire::decodeFragmentHeader({fragment, rxMessageSize});
  if (!header) {
    verdict.report(ZEQ_DIAGNOSTIC(REASSEMBLY_SHORT_DATAGRAM, rxMessageSize));
    return verdict;
  }
  ELI_payload& slot = messages[header->platformID][header->channelID];
  const ECOA__uint8* data = fragment + FRAGMENT_HEADER_SIZE;
  const ECOA__uint32 dataLength = rxMessageSize - FRAGMENT_HEADER_SIZE;
  switch (header->part) {
    case FRAGMENT_BEGIN: begin(slot, data, dataLength, now, verdict); break;
    case FRAGMENT_MIDDLE: middle(slot, data, dataLength, verdict); break;
    case FRAGMENT_END: end(slot, data, dataLength, verdict); break;
    default: beginEnd(slot, data, dataLength, verdict); break;
  }
  return verdict;
}
