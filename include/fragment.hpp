// Cutting ELI messages into datagram-sized fragments, and putting received fragments together
// again. Buffers handed out by both (fragments, reassembled messages) come from malloc and are
// released by their new owner with free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ECOA.hpp"
#include "ELI_Message.hpp"
#include "diagnostics.hpp"

struct fragmentObj_t {
  ECOA__uint8* fragment;  // fragment header then data
  ECOA__uint32 sizeOfFragment;
};

// One reassembly slot; message is null while the slot is empty.
struct ELI_payload {
  ECOA__uint8* message;
  ECOA__uint32 currentMessageSize;
  ECOA__uint32 expectedELISize;  // 20 + the payloadSize the message's first fragment announced
};

constexpr int REASSEMBLY_PLATFORMS = 16;
constexpr int REASSEMBLY_CHANNELS = 256;

// The largest message any sender of this platform produces: its senders hold 5 fragments.
constexpr ECOA__uint32 ELI_MAX_FRAGMENTS = 5;
constexpr ECOA__uint32 ELI_MAX_MESSAGE_SIZE = ELI_MAX_FRAGMENTS * PAYLOAD_SIZE;

// The reassembly's room for unfinished messages, counted at the size each one's BEGIN announces:
// - all senders together hold at most ELI_REASSEMBLY_BUDGET, four of the largest message: a sender
//   sends a message's fragments back to back, so even four senders each in the middle of the
//   largest message fit, and no sequence of datagrams makes reassembly hold more than 1.3 MB;
// - the sender is what a fragment's header says (platform and channel); platforms other than the
//   PF manager's (PF_MANAGER_PD_ID, 0) hold at most ELI_REASSEMBLY_SHARED of the budget, three of
//   the largest: the rest is kept for the PF manager's messages;
// - a message's age runs from the BEGIN that opened its slot; a BEGIN on a slot whose message is
//   still unfinished ends that message but keeps its age, so renewing buys no time;
// - a BEGIN that does not fit gives up, oldest first, unfinished messages at least
//   ELI_REASSEMBLY_GIVE_UP_NANOSECONDS old: another platform's always, the PF manager's only where
//   the budget as a whole is short. If that does not make room, the BEGIN is dropped.
constexpr ECOA__uint32 ELI_REASSEMBLY_BUDGET = 4 * ELI_MAX_MESSAGE_SIZE;
constexpr ECOA__uint32 ELI_REASSEMBLY_SHARED = 3 * ELI_MAX_MESSAGE_SIZE;
// A sender's fragments come microseconds apart, and even a sender or a receiver of ordinary
// scheduling on a loaded machine waits tens of milliseconds for the processor, not more: a
// message still unfinished after a second is not coming.
constexpr int64_t ELI_REASSEMBLY_GIVE_UP_NANOSECONDS = 1000000000;

// The number of fragments a message of `size` bytes takes.
constexpr ECOA__uint32 fragmentsFor(ECOA__uint32 size) { return size == 0 ? 1 : 1 + (size - 1) / PAYLOAD_SIZE; }

void increment_counter(ECOA__uint16& counter);

// Writes one entry per fragment into fragmentObjs, which must hold fragmentsFor(size) entries;
// each fragment takes the next value of `counter`. Returns the number of fragments. Without memory
// for a fragment it logs so and ends the process.
ECOA__uint32 fragment(ECOA__uint8 plid, ECOA__uint8 chanid, ECOA__uint16& counter, const ECOA__uint8* message,
                      ECOA__uint32 size, fragmentObj_t* fragmentObjs);
// The same, but without memory for a fragment it returns 0 with the report fragment() would log
// in *noMemory, and leaves no fragment to the caller.
ECOA__uint32 fragmentOrReport(ECOA__uint8 plid, ECOA__uint8 chanid, ECOA__uint16& counter, const ECOA__uint8* message,
                              ECOA__uint32 size, fragmentObj_t* fragmentObjs, Diagnostic_Report* noMemory);

// Takes one received datagram. When it completes a message, the whole message and its size are
// handed out (the caller owns the buffer); otherwise both outputs are null and 0. What it drops
// and why is logged, within the rate limit of each kind. Called from one thread only: the slot
// table has no lock.
void reassemble(const ECOA__uint8* fragment, ECOA__uint32 rxMessageSize, ECOA__uint8** assembled_message,
                ECOA__uint32* assembled_message_size);
// The same at a given time of the monotonic clock (nanoseconds); reassemble passes the clock's.
void reassembleAt(const ECOA__uint8* fragment, ECOA__uint32 rxMessageSize, ECOA__uint8** assembled_message,
                  ECOA__uint32* assembled_message_size, int64_t now);

// What the reassembly made of one datagram: the message it completed, if any, and every
// diagnostic it has to report, in order. A datagram can end its sender's unfinished message, give
// up the unfinished messages of others to make room, and then be refused itself.
constexpr size_t REASSEMBLY_MAX_REPORTS = ELI_REASSEMBLY_BUDGET / PAYLOAD_SIZE + 2;
struct Reassembly_Verdict {
  ECOA__uint8* message = nullptr;  // the caller's to free
  ECOA__uint32 messageSize = 0;
  std::array<Diagnostic_Report, REASSEMBLY_MAX_REPORTS> reports{};
  size_t reportCount = 0;
  // Out of memory for the message: the last report says so, and the reassembly cannot go on.
  bool noMemory = false;

  void report(const Diagnostic_Report& what) {
    if (reportCount < reports.size()) reports[reportCount++] = what;
  }
};

// The reassembly step itself: what reassembleAt does, but what it would log (and the end for want
// of memory) is handed back in the verdict.
Reassembly_Verdict reassembleVerdict(const ECOA__uint8* fragment, ECOA__uint32 rxMessageSize, int64_t now);
