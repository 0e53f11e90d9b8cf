/*
 * Splits a message into fragments that each carry a header and at most PAYLOAD_SIZE bytes, in
 * malloc'ed buffers that pass to the caller. Control runs from fragment through fragmentOrReport
 * and fragmentAll to newFragment, which draws on the caller's counter, so calls sharing a counter
 * must not overlap.
 */
#include "fragment.hpp"

#include <cstdlib>
#include <cstring>

#include "ELI_wire.hpp"
#include "apos_console.hpp"
#include "ecoaLog.hpp"

void increment_counter(ECOA__uint16& counter) { counter = static_cast<ECOA__uint16>(counter + 1); }

// A fragment carrying `dataSize` bytes of `data`, its header filled in; consumes one counter value.
// Without memory its buffer is null.
static fragmentObj_t newFragment(ECOA__uint8 plid, ECOA__uint8 part, ECOA__uint8 chanid, ECOA__uint16& counter,
                                 const ECOA__uint8* data, ECOA__uint32 dataSize) {
  const ECOA__uint32 fragmentSize = dataSize + FRAGMENT_HEADER_SIZE;
  auto* buffer = static_cast<ECOA__uint8*>(malloc(fragmentSize));
  // Returning here leaves the counter as it was; the size is kept because the failure report names
  // it.
  if (buffer == nullptr) return {nullptr, fragmentSize};
  const auto header = eli_wire::encode(eli_wire::FragmentHeader{plid, part, chanid, counter});
  memcpy(buffer, header.data(), header.size());
  increment_counter(counter);
  if (dataSize > 0) memcpy(buffer + FRAGMENT_HEADER_SIZE, data, dataSize);
  return {buffer, fragmentSize};
}

// Returns at least 1, even for an empty message; fragmentObjs needs room for size / PAYLOAD_SIZE
// entries, rounded up.
static ECOA__uint32 fragmentAll(ECOA__uint8 plid, ECOA__uint8 chanid, ECOA__uint16& counter,
                                const ECOA__uint8* message, ECOA__uint32 size, fragmentObj_t* fragmentObjs) {
  constexpr auto full = static_cast<ECOA__uint32>(PAYLOAD_SIZE);
  if (size <= full) {
    fragmentObjs[0] = newFragment(plid, FRAGMENT_BEGIN_END, chanid, counter, message, size);
    return 1;
  }
  ECOA__uint32 count = 0;
  ECOA__uint32 offset = 0;
  // Strictly more than a full payload must remain, so the END is never empty: twice PAYLOAD_SIZE
  // gives a BEGIN and a full END, one byte more adds a MIDDLE. The subtraction cannot wrap, as
  // offset stays below size.
  for (; size - offset > full; offset += full, ++count) {
    const ECOA__uint8 part = count == 0 ? FRAGMENT_BEGIN : FRAGMENT_MIDDLE;
    fragmentObjs[count] = newFragment(plid, part, chanid, counter, message + offset, full);
  }
  fragmentObjs[count++] = newFragment(plid, FRAGMENT_END, chanid, counter, message + offset, size - offset);
  return count;
}

// All or nothing: 0 means failure, with *noMemory set only then. Counter values already consumed
// are not given back.
ECOA__uint32 fragmentOrReport(ECOA__uint8 plid, ECOA__uint8 chanid, ECOA__uint16& counter, const ECOA__uint8* message,
                              ECOA__uint32 size, fragmentObj_t* fragmentObjs, Diagnostic_Report* noMemory) {
  const ECOA__uint32 count = fragmentAll(plid, chanid, counter, message, size, fragmentObjs);
  const fragmentObj_t* missing = nullptr;
  for (ECOA__uint32 i = 0; i < count && missing == nullptr; ++i) {
    if (fragmentObjs[i].fragment == nullptr) missing = &fragmentObjs[i];
  }
  if (missing == nullptr) return count;
  *noMemory = ZEQ_DIAGNOSTIC(FRAGMENT_NO_MEMORY, missing->sizeOfFragment);
  // Entries without a buffer are null, which free ignores.
  for (ECOA__uint32 i = 0; i < count; ++i) free(fragmentObjs[i].fragment);
  return 0;
}

ECOA__uint32 fragment(ECOA__uint8 plid, ECOA__uint8 chanid, ECOA__uint16& counter, const ECOA__uint8* message,
                      ECOA__uint32 size, fragmentObj_t* fragmentObjs) {
  Diagnostic_Report noMemory{};
  const ECOA__uint32 count = fragmentOrReport(plid, chanid, counter, message, size, fragmentObjs, &noMemory);
  // A zero count can only mean lack of memory, so noMemory is filled in here.
  if (count == 0) {
    logDiagnostic(noMemory);
    APOS_Console_Exit(1);
  }
  return count;
}
