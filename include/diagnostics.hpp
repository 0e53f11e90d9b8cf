// Every diagnostic line the PD defines, as data: the plain console lines of APOS, its sockets and
// its console, and the container lines of the PD-specific ("$4_zeq~") and the shared
// ("$4_GENERIC~") code. Each has its format (printf's, byte for byte as it is printed, a missing
// line end included), the size of the buffer it is formatted into, the layer whose code logs it,
// and the rate-limited kind it is counted under where outside traffic can cause it. The product
// logs each one from here; the build writes the table out as share/zeq/diagnostics.json.
//
// A diagnostic is logged as a report, ZEQ_DIAGNOSTIC(ID, values...): the compiler checks the
// values against the format as it checks a printf, and the report carries them until a logger
// (APOS_Diagnostic, logDiagnostic) formats it, unless its kind's rate limit holds it back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

enum class Diagnostic_Origin : uint8_t {
  CONSOLE,  // a plain line on the console only
  ZEQ,      // a container line of the PD-specific code: the console and the monitoring port
  GENERIC,  // a container line of the code every PD shares: the console and the monitoring port
  KIND,     // a container line with the prefix of the rate-limited kind it speaks for
};

// The container prefix of an origin; null for a plain line.
constexpr const char* Diagnostic_Prefix(Diagnostic_Origin origin) {
  switch (origin) {
    case Diagnostic_Origin::ZEQ: return "$4_zeq~";
    case Diagnostic_Origin::GENERIC: return "$4_GENERIC~";
    default: return nullptr;
  }
}

// The layers of the platform whose code logs diagnostics, bottom to top (the build's layer names).
enum class Diagnostic_Layer : uint8_t { APOS, COMMON_PLATFORM, PD_SERVICES, COMPONENT_KINDS, ASSEMBLY, PROCESS };

constexpr const char* Diagnostic_Layer_Name(Diagnostic_Layer layer) {
  switch (layer) {
    case Diagnostic_Layer::APOS: return "apos";
    case Diagnostic_Layer::COMMON_PLATFORM: return "common_platform";
    case Diagnostic_Layer::PD_SERVICES: return "pd_services";
    case Diagnostic_Layer::COMPONENT_KINDS: return "component_kinds";
    case Diagnostic_Layer::ASSEMBLY: return "assembly";
    default: return "process";
  }
}

// A rate limit: the first `lines` of a window of `seconds` go out, the rest are counted.
struct Diagnostic_Limit {
  uint32_t lines;
  uint32_t seconds;
};
// Lines a datagram causes: the kernel's printk default. A flood then costs each kind at most 10
// lines and one summary per 5 s, and a peer's honest mistakes still show in full.
constexpr Diagnostic_Limit LIMIT_INBOUND = {10, 5};

// The rate-limited kinds: the name their summaries give, the prefix of the code they belong to,
// their limit. A kind kept per PD is one kind per PD, numbered by the PD's ID.
#define ZEQ_RATE_LIMITED_KINDS(K)                                                       \
  K(REASSEMBLY_SHORT_DATAGRAM, "reassembly-short-datagram", GENERIC, LIMIT_INBOUND)     \
  K(REASSEMBLY_SHORT_HEADER, "reassembly-short-header", GENERIC, LIMIT_INBOUND)         \
  K(REASSEMBLY_SECOND_MESSAGE, "reassembly-second-message", GENERIC, LIMIT_INBOUND)     \
  K(REASSEMBLY_NO_MARK, "reassembly-no-mark", GENERIC, LIMIT_INBOUND)                   \
  K(REASSEMBLY_BEGIN_NOT_FULL, "reassembly-begin-not-full", GENERIC, LIMIT_INBOUND)     \
  K(REASSEMBLY_BEGIN_TOO_LARGE, "reassembly-begin-too-large", GENERIC, LIMIT_INBOUND)   \
  K(REASSEMBLY_BEGIN_TOO_SMALL, "reassembly-begin-too-small", GENERIC, LIMIT_INBOUND)   \
  K(REASSEMBLY_OVER_BUDGET, "reassembly-over-budget", GENERIC, LIMIT_INBOUND)           \
  K(REASSEMBLY_GIVEN_UP, "reassembly-given-up", GENERIC, LIMIT_INBOUND)                 \
  K(REASSEMBLY_MIDDLE_FIRST, "reassembly-middle-before-begin", GENERIC, LIMIT_INBOUND)  \
  K(REASSEMBLY_MIDDLE_NOT_FULL, "reassembly-middle-not-full", GENERIC, LIMIT_INBOUND)   \
  K(REASSEMBLY_MIDDLE_PAST_END, "reassembly-middle-past-end", GENERIC, LIMIT_INBOUND)   \
  K(REASSEMBLY_END_FIRST, "reassembly-end-before-begin", GENERIC, LIMIT_INBOUND)        \
  K(REASSEMBLY_SIZE_MISMATCH, "reassembly-size-mismatch", GENERIC, LIMIT_INBOUND)       \
  K(REASSEMBLY_SOLE_TOO_LARGE, "reassembly-begin-end-too-large", GENERIC, LIMIT_INBOUND) \
  K(REASSEMBLY_SOLE_SIZE, "reassembly-begin-end-size", GENERIC, LIMIT_INBOUND)          \
  K(ELI_IN_SHORT_MESSAGE, "eli-in-short-message", ZEQ, LIMIT_INBOUND)                   \
  K(ELI_IN_PAYLOAD_PAST_END, "eli-in-payload-past-end", ZEQ, LIMIT_INBOUND)             \
  K(ELI_IN_MISSING_FIELD, "eli-in-missing-field", ZEQ, LIMIT_INBOUND)                   \
  K(ELI_IN_OWN_STATUS, "eli-in-own-status", ZEQ, LIMIT_INBOUND)                         \
  K(ELI_IN_UNKNOWN_OPERATION, "eli-in-unknown-operation", ZEQ, LIMIT_INBOUND)           \
  K(ELI_IN_UNHANDLED, "eli-in-unhandled", ZEQ, LIMIT_INBOUND)                           \
  K(VC_MAPPING, "vc-mapping", ZEQ, LIMIT_INBOUND)                                       \
  K(SENDTO, "sendto", ZEQ, LIMIT_INBOUND)                                               \
  K(PD_UP_0, "pd-up-0", ZEQ, LIMIT_INBOUND)                                             \
  K(PD_UP_1, "pd-up-1", ZEQ, LIMIT_INBOUND)                                             \
  K(PD_TIMEOUT_0, "pd-timeout-0", ZEQ, LIMIT_INBOUND)                                   \
  K(PD_TIMEOUT_1, "pd-timeout-1", ZEQ, LIMIT_INBOUND)

enum class Rate_Limited_Kind : uint8_t {
#define ZEQ_KIND_ENUMERATOR(id, name, origin, limit) id,
  ZEQ_RATE_LIMITED_KINDS(ZEQ_KIND_ENUMERATOR)
#undef ZEQ_KIND_ENUMERATOR
      COUNT,
  NONE = COUNT
};
constexpr size_t RATE_LIMITED_KIND_COUNT = static_cast<size_t>(Rate_Limited_Kind::COUNT);

struct Rate_Limited_Kind_Entry {
  const char* name;  // letters, digits and dashes
  Diagnostic_Origin origin;
  Diagnostic_Limit limit;
};

inline constexpr Rate_Limited_Kind_Entry RATE_LIMITED_KINDS[] = {
#define ZEQ_KIND_ENTRY(id, name, origin, limit) {name, Diagnostic_Origin::origin, limit},
    ZEQ_RATE_LIMITED_KINDS(ZEQ_KIND_ENTRY)
#undef ZEQ_KIND_ENTRY
};
static_assert(std::size(RATE_LIMITED_KINDS) == RATE_LIMITED_KIND_COUNT);

// A diagnostic's kinds, for its rows below: none, one, or `count` consecutive kinds numbered by PD.
#define ZEQ_NO_KIND Rate_Limited_Kind::NONE, 0
#define ZEQ_KIND(kind) Rate_Limited_Kind::kind, 1
#define ZEQ_KIND_PER_PD(first, count) Rate_Limited_Kind::first, count

// Buffers the texts are formatted into. A fixed text (no conversion) has none: it goes out as it is.
constexpr unsigned APOS_LINE_BUFFER = 512;
constexpr unsigned CONTROLLER_TEXT_BUFFER = 512;
constexpr unsigned FILE_TEXT_BUFFER = 256;
constexpr unsigned CONSOLE_REPORT_BUFFER = 128;
// The parts start-up went without, by name: room for all of them (the PD controller checks).
constexpr unsigned STARTED_WITHOUT_BUFFER = 320;
constexpr unsigned FIXED_TEXT = 0;

// X(ID, origin, layer, kinds, buffer, format)
#define ZEQ_DIAGNOSTICS(X)                                                                                            \
  /* APOS: semaphores, threads, signals, timers */                                                                    \
  X(SEM_INIT_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - sem_init\n")                           \
  X(SEM_WAIT_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - sem_wait\n")                           \
  X(SEM_TIMEDWAIT_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - sem_timedwait\n")                 \
  X(SEM_POST_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - sem_post\n")                           \
  X(THREAD_ATTR_INIT_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - pthread_attr_init\n")          \
  X(THREAD_STACK_SIZE_REFUSED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER,                                          \
    "ERROR %d - pthread_attr_setstacksize\n")                                                                         \
  X(THREAD_POLICY_REFUSED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - pthread_attr_setschedpolicy\n")  \
  X(THREAD_INHERITANCE_REFUSED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER,                                         \
    "ERROR %d - pthread_attr_setinheritsched\n")                                                                      \
  X(THREAD_PRIORITY_REFUSED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - pthread_attr_setschedparam\n") \
  X(THREAD_NOT_CREATED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - pthread_create\n")                  \
  X(THREAD_ATTR_DESTROY_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "ERROR %d - pthread_attr_destroy\n")    \
  X(NO_THREAD_ID, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "ERROR - APOS failed to Get_My_Thread_ID\n")                \
  X(NOT_IMPLEMENTED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "APOS interface not yet implemented\n")                  \
  X(SIGMASK_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "failed to set sigmask\n")                                \
  X(SIGRTMIN_NOT_BLOCKED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "ERROR - SIGRTMIN not blocked, ending\n")           \
  X(SIGNAL_WAIT_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "sigwaitinfo failed - errno = %d\n")            \
  X(TIMER_NOT_CREATED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "Create_Timer %d (0x%lx) failed - errno = %d\n") \
  X(TIMER_LIST_FULL, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "failed to add timer %d to timerList\n")           \
  X(TIMER_NOT_STARTED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "Start_Timer %d (0x%lx) failed - errno = %d\n")  \
  X(TIMER_NOT_STOPPED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "Stop_Timer %d (0x%lx) failed - errno = %d\n")   \
  X(TIMER_NOT_DELETED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "Delete_Timer %d (0x%lx) failed - errno = %d\n") \
  X(MEMORY_NOT_LOCKED_LIMIT, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER,                                           \
    "memory not locked: RLIMIT_MEMLOCK %lu kB is below the %lu kB the PD needs, and no CAP_IPC_LOCK\n")                 \
  X(MEMORY_NOT_LOCKED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "memory not locked: mlockall failed - errno = %d\n") \
  /* APOS: sockets */                                                                                                 \
  X(RECEIVE_BUFFER_REFUSED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "failed set size for socket\n")                   \
  X(BIND_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "Bind failed\n")                                             \
  X(SEND_BUFFER_REFUSED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "failed set size for txSock \n")                     \
  X(SEND_FILTER_REFUSED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "failed to attach the receive filter to txSock\n")   \
  X(SEND_SOCKET_NOT_BOUND, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "failed to bind txSock to the loopback address\n") \
  X(ADDRESS_NOT_FORMED, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT, "inet_aton failed\n")                                 \
  X(SEND_FAILED, CONSOLE, APOS, ZEQ_KIND(SENDTO), FIXED_TEXT, "sendto failed\n")                                      \
  X(RECEIVE_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER, "failed to receive message - errno = %d\n")         \
  X(SERVICE_NOTIFICATION_NOT_SENT, CONSOLE, APOS, ZEQ_NO_KIND, APOS_LINE_BUFFER,                                     \
    "service manager notification %s not sent - errno = %d\n")                                                      \
  /* APOS: the message queue */                                                                                       \
  X(QUEUE_WITHOUT_RECORD, GENERIC, APOS, ZEQ_NO_KIND, FIXED_TEXT, "Create_Message_Queue - ERROR qPtr <= 0\n")         \
  X(QUEUE_WITHOUT_STORE, GENERIC, APOS, ZEQ_NO_KIND, FIXED_TEXT, "Create_Message_Queue - ERROR qData <= 0\n")         \
  X(QUEUE_COUNT_SEMAPHORE_NOT_CREATED, GENERIC, APOS, ZEQ_NO_KIND, 100,                                               \
    "Create_Message_Queue - ERROR count semaphore - %d\n")                                                            \
  X(QUEUE_ACCESS_SEMAPHORE_NOT_CREATED, GENERIC, APOS, ZEQ_NO_KIND, 100,                                              \
    "Create_Message_Queue - ERROR access semaphore - %d\n")                                                           \
  X(QUEUE_SEND_ACCESS_FAILED, GENERIC, APOS, ZEQ_NO_KIND, 100,                                                        \
    "Send_Message_Queue - Wait for access semaphore failed - %d\n")                                                   \
  X(QUEUE_RECEIVE_COUNT_FAILED, GENERIC, APOS, ZEQ_NO_KIND, 100,                                                      \
    "Receive_Message_Queue - Wait for count semaphore failed - %d\n")                                                 \
  X(QUEUE_RECEIVE_ACCESS_FAILED, GENERIC, APOS, ZEQ_NO_KIND, 100,                                                     \
    "Receive_Message_Queue - Wait for access semaphore failed - %d\n")                                                \
  X(QUEUE_SIZE_ACCESS_FAILED, GENERIC, APOS, ZEQ_NO_KIND, 100, "Get_Queue_Size - Wait for access semaphore failed - %d\n") \
  /* APOS: the console and the rate limits */                                                                         \
  X(CONSOLE_DID_NOT_KEEP_UP, CONSOLE, APOS, ZEQ_NO_KIND, CONSOLE_REPORT_BUFFER,                                       \
    "console: %llu lines dropped: standard output did not keep up\n")                                                 \
  X(CONSOLE_WRITE_FAILED, CONSOLE, APOS, ZEQ_NO_KIND, CONSOLE_REPORT_BUFFER,                                          \
    "console: %llu lines dropped: writing standard output failed (errno %d)\n")                                       \
  X(CONSOLE_WITHOUT_WRITER, CONSOLE, APOS, ZEQ_NO_KIND, FIXED_TEXT,                                                   \
    "console: no writer thread: each line is written at once or dropped, never waited for\n")                         \
  X(RATE_LIMIT_SUMMARY, KIND, APOS, ZEQ_NO_KIND, 200,                                                                 \
    "rate limit: suppressed %llu lines of kind %s (more than %u in %lld s)\n")                                        \
  /* common platform: logging, time services, data.log */                                                             \
  X(CONTAINER_LEVEL_UNHANDLED, CONSOLE, COMMON_PLATFORM, ZEQ_NO_KIND, FIXED_TEXT,                                     \
    "logContainerLevelMessage - unhandled log level\n")                                                               \
  X(MODULE_LEVEL_UNHANDLED, CONSOLE, COMMON_PLATFORM, ZEQ_NO_KIND, FIXED_TEXT,                                        \
    "logFormattedModuleMessage - unhandled log level\n")                                                              \
  X(CLOCK_FAILED, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, 100, "Get %s time failed, %d\n")                             \
  X(FILE_NOT_OPENED, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER, "%s cannot be opened - errno = %d\n")   \
  X(FILE_LINE_NOT_WRITTEN, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                   \
    "%s: line not written - errno = %d\n")                                                                            \
  X(FILE_LINE_WRITTEN_SHORT, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                 \
    "%s: line not written, the file took %zd of its %zu bytes and is cut back to its last whole line\n")              \
  X(FILE_PART_NOT_CUT_OFF, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                   \
    "%s: part of a line could not be cut off - errno = %d; the next line starts on a line of its own\n")              \
  X(FILE_WRITTEN_AGAIN, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER, "%s written again\n")                \
  X(FILE_NOT_REGULAR, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER, "%s refused: %s, not a regular file\n") \
  X(FILE_FOREIGN_LINK, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                       \
    "%s refused: a symbolic link of uid %u in a sticky world-writable directory of uid %u, followed by uid %u\n")     \
  X(FILE_TOO_MANY_LINKS, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                     \
    "%s refused: more than %d symbolic links\n")                                                                      \
  X(FILE_FIFO_WITHOUT_READER, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                \
    "%s refused: a FIFO without a reader\n")                                                                          \
  X(FILE_FIFO_FULL, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                          \
    "%s: %llu lines dropped: the FIFO was full\n")                                                                    \
  X(FILE_LINES_NOT_QUEUED, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FILE_TEXT_BUFFER,                                   \
    "%s: %llu lines dropped: its writer did not keep up\n")                                                           \
  X(FILE_WRITER_NOT_STARTED, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, FIXED_TEXT,                                       \
    "the file writer did not start: lines appended to files are dropped\n")                                           \
  /* common platform: fragmentation and reassembly */                                                                 \
  X(FRAGMENT_NO_MEMORY, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, 100,                                                   \
    "ELI fragment: no memory for a fragment of %u bytes, ending\n")                                                   \
  X(REASSEMBLY_NO_MEMORY, GENERIC, COMMON_PLATFORM, ZEQ_NO_KIND, 100,                                                 \
    "ELI reassembly: no memory for a message of %u bytes, ending\n")                                                  \
  X(REASSEMBLY_SECOND_MESSAGE, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_SECOND_MESSAGE), FIXED_TEXT,             \
    "reassemble ERROR - received a 2nd message from same sender without completing 1st!\n")                           \
  X(REASSEMBLY_BEGIN_NO_MARK, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_NO_MARK), FIXED_TEXT,                     \
    "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n")                                     \
  X(REASSEMBLY_BEGIN_NOT_FULL, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_BEGIN_NOT_FULL), FIXED_TEXT,             \
    "reassemble ERROR - received a BEGIN message not of full size (65503)\n")                                         \
  X(REASSEMBLY_MIDDLE_FIRST, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_MIDDLE_FIRST), FIXED_TEXT,                 \
    "reassemble ERROR - MIDDLE received before BEGIN\n")                                                              \
  X(REASSEMBLY_MIDDLE_NOT_FULL, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_MIDDLE_NOT_FULL), FIXED_TEXT,           \
    "reassemble ERROR - received a MIDDLE message not of full size (65503)\n")                                        \
  X(REASSEMBLY_END_FIRST, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_END_FIRST), FIXED_TEXT,                       \
    "reassemble ERROR - END received before BEGIN\n")                                                                 \
  X(REASSEMBLY_SIZE_MISMATCH, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_SIZE_MISMATCH), FIXED_TEXT,               \
    "reassemble ERROR - Total assembled size does not match expected payload size\n")                                 \
  X(REASSEMBLY_SOLE_NO_MARK, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_NO_MARK), FIXED_TEXT,                      \
    "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n")                                    \
  X(REASSEMBLY_SOLE_TOO_LARGE, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_SOLE_TOO_LARGE), FIXED_TEXT,             \
    "reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n")                                   \
  X(REASSEMBLY_SOLE_SIZE, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_SOLE_SIZE), FIXED_TEXT,                       \
    "reassemble ERROR -  message size received is not the same as ELI Header payload size\n")                         \
  X(REASSEMBLY_SHORT_DATAGRAM, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_SHORT_DATAGRAM), 100,                    \
    "ELI reassembly: dropped a datagram of %u bytes, shorter than a fragment header\n")                               \
  X(REASSEMBLY_SHORT_HEADER, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_SHORT_HEADER), 120,                        \
    "ELI reassembly: dropped a %s of %u data bytes, too short for an ELI header\n")                                   \
  X(REASSEMBLY_BEGIN_TOO_LARGE, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_BEGIN_TOO_LARGE), 150,                  \
    "ELI reassembly: dropped a BEGIN announcing %llu bytes, more than the largest message of %u bytes\n")             \
  X(REASSEMBLY_BEGIN_TOO_SMALL, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_BEGIN_TOO_SMALL), 150,                  \
    "ELI reassembly: dropped a BEGIN announcing %u bytes, fewer than the %d bytes it carries\n")                      \
  X(REASSEMBLY_MIDDLE_PAST_END, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_MIDDLE_PAST_END), 150,                  \
    "ELI reassembly: dropped a MIDDLE that would pass the end of its %u-byte message at byte %u\n")                   \
  X(REASSEMBLY_OVER_BUDGET, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_OVER_BUDGET), 160,                          \
    "ELI reassembly: dropped a BEGIN announcing %u bytes: unfinished messages hold %u of the %u bytes allowed\n")     \
  X(REASSEMBLY_OVER_SHARE, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_OVER_BUDGET), 200,                           \
    "ELI reassembly: dropped a BEGIN of platform %u announcing %u bytes: unfinished messages of platforms other "     \
    "than the PF manager's hold %u of the %u bytes allowed them\n")                                                   \
  X(REASSEMBLY_GIVEN_UP, GENERIC, COMMON_PLATFORM, ZEQ_KIND(REASSEMBLY_GIVEN_UP), 160,                                \
    "ELI reassembly: gave up the unfinished %u-byte message of platform %u channel %u to make room\n")                \
  /* PD services: timer events */                                                                                     \
  X(TIMER_MANAGER_LOCK_NOT_CREATED, ZEQ, PD_SERVICES, ZEQ_NO_KIND, FIXED_TEXT,                                        \
    "ERROR - creating Timer_Event_Manager_Access_Semaphore\n")                                                        \
  X(TIMER_EVENT_WAIT_FAILED, ZEQ, PD_SERVICES, ZEQ_NO_KIND, 100, "Wait_For_Event failed - status = %d\n")             \
  X(TIMER_EXPIRED_AFTER_RESPONSE, ZEQ, PD_SERVICES, ZEQ_NO_KIND, 128,                                                 \
    "INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID %d\n")                                       \
  /* PD services: ELI */                                                                                              \
  X(ELI_SEND_LOCK_NOT_CREATED, ZEQ, PD_SERVICES, ZEQ_NO_KIND, FIXED_TEXT, "ERROR - creating zeq_Send_ELI_SemaphoreID\n") \
  X(ELI_SEND_LOCK_NOT_TAKEN, ZEQ, PD_SERVICES, ZEQ_NO_KIND, FIXED_TEXT, "ERROR - getting zeq_Send_ELI_SemaphoreID\n")  \
  X(ELI_FRAGMENT_NOT_SENT, ZEQ, PD_SERVICES, ZEQ_NO_KIND, 100, "ERROR - PD zeq failed to send message %d\n")          \
  X(ELI_SEND_LOCK_NOT_GIVEN, ZEQ, PD_SERVICES, ZEQ_NO_KIND, FIXED_TEXT, "ERROR - giving zeq_Send_ELI_SemaphoreID\n")   \
  X(ELI_SEND_REFUSED, ZEQ, PD_SERVICES, ZEQ_NO_KIND, 120,                                                             \
    "ELI send refused a message of %d bytes: an ELI message takes %u to %u bytes\n")                                  \
  X(ELI_NO_UID_MAPPING, ZEQ, PD_SERVICES, ZEQ_NO_KIND, FIXED_TEXT, "ELI_Support - couldn't complete UID to VC mapping") \
  X(NO_SEND_CIRCUIT, ZEQ, PD_SERVICES, ZEQ_KIND(VC_MAPPING), 100, "ERROR - failed to Get_Send_VC_ID for PD - %d\n")   \
  X(NO_RECEIVE_CIRCUIT, ZEQ, PD_SERVICES, ZEQ_NO_KIND, 100, "ERROR - failed to Get_Receive_VC_ID for PD - %d\n")      \
  X(ELI_IN_UNKNOWN_OPERATION, ZEQ, PD_SERVICES, ZEQ_KIND(ELI_IN_UNKNOWN_OPERATION), FIXED_TEXT,                       \
    "ELI_In received UNKNOWN_OPERATION error")                                                                        \
  X(ELI_IN_UNHANDLED, ZEQ, PD_SERVICES, ZEQ_KIND(ELI_IN_UNHANDLED), FIXED_TEXT,                                       \
    "ELI_In received an unhandled message type")                                                                      \
  X(ELI_IN_SHORT_MESSAGE, ZEQ, PD_SERVICES, ZEQ_KIND(ELI_IN_SHORT_MESSAGE), 100,                                      \
    "ELI_In dropped a message of %u bytes, shorter than an ELI header\n")                                             \
  X(ELI_IN_PAYLOAD_PAST_END, ZEQ, PD_SERVICES, ZEQ_KIND(ELI_IN_PAYLOAD_PAST_END), 120,                                \
    "ELI_In dropped a message of %u bytes whose header announces %u payload bytes\n")                                 \
  X(ELI_IN_MISSING_FIELD, ZEQ, PD_SERVICES, ZEQ_KIND(ELI_IN_MISSING_FIELD), 120,                                      \
    "ELI_In dropped platform message %u: its payload of %u bytes lacks the field it needs\n")                         \
  X(ELI_IN_OWN_STATUS, ZEQ, PD_SERVICES, ZEQ_KIND(ELI_IN_OWN_STATUS), 100,                                            \
    "ELI_In ignored a PLATFORM_STATUS in the name of this PD (%u)\n")                                                 \
  X(PD_UP, ZEQ, PD_SERVICES, ZEQ_KIND_PER_PD(PD_UP_0, 2), 100, "PD %d is now up\n")                                   \
  X(PD_TIMED_OUT, ZEQ, PD_SERVICES, ZEQ_KIND_PER_PD(PD_TIMEOUT_0, 2), 100, "PD Timeout for PD %d\n")                  \
  /* component kinds */                                                                                               \
  X(TICKER_SLEEP_FAILED, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, 100, "Sleep failed - %d\n")                               \
  X(OCCUPANCY_LOCK_NOT_CREATED, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER,                            \
    "ERROR - creating FlimFlamFlum_%s_FIFOSizeListSemaphore\n")                                                       \
  X(ACTIVATION_SEMAPHORE_NOT_CREATED, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, FIXED_TEXT,                                  \
    "ERROR creating Activating Queue Counting Semaphore\n")                                                           \
  X(SLOT_LOCK_NOT_CREATED, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, 128, "ERROR - creating FlimFlamFlum_%s slot lock\n")    \
  X(MODULE_EVENT_NOT_RUNNING, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER,                              \
    "%s in FlimFlamFlum %s not queued as not running\n")                                                              \
  X(MODULE_QUEUE_FULL, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER, "Queue Full for %s in FlimFlamFlum %s\n") \
  X(MODULE_EVENT_NOT_QUEUED, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER,                               \
    "ERROR - Failed to queue message in FlimFlamFlum_%s_Controller__Queue_Message\n")                                 \
  X(PARAMETERS_WITHOUT_MEMORY, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER,                             \
    "malloc failed in FlimFlamFlum_%s_Controller\n")                                                                  \
  X(TRIGGER_EVENT_NOT_RUNNING, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER,                             \
    "FlimFlamFlum_%s_Controller - ILI_Message_%d not queued\n")                                                       \
  X(TRIGGER_QUEUE_FULL, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER,                                    \
    "Queue Full for ILI_Message_%d in FlimFlamFlum %s\n")                                                             \
  X(TRIGGER_EVENT_NOT_QUEUED, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, CONTROLLER_TEXT_BUFFER,                              \
    "Failed to queue message in FlimFlamFlum_%s_Controller__Queue_Message\n")                                         \
  X(TRIGGER_OUT_OF_TIMERS, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, 128, "FlimFlamFlum_%s out of timers (10 max)...\n")     \
  X(TRIGGER_PARAMETERS_WITHOUT_MEMORY, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, 128,                                        \
    "FlimFlamFlum_%s has no memory for a request's parameters\n")                                                     \
  X(TRIGGER_TIMER_NOT_ALLOCATED, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, 128,                                              \
    "FlimFlamFlum_%s failed to allocate a timer.  Error Code = %d\n")                                                 \
  X(FAULT_HANDLER_NOT_FOUND, ZEQ, COMPONENT_KINDS, ZEQ_NO_KIND, FIXED_TEXT, "FAULT HANDLER NOT FOUND\n")              \
  /* the assembly: the deployment manager */                                                                          \
  X(DEPLOYMENT_SIGNAL_NOT_CREATED, ZEQ, ASSEMBLY, ZEQ_NO_KIND, 100, "ERROR creating FlimFlamFlum_Manager_Semaphore - %d\n") \
  X(DEPLOYMENT_LOCK_NOT_CREATED, ZEQ, ASSEMBLY, ZEQ_NO_KIND, 100, "ERROR creating FlimFlamFlum_Manager_Mutex - %d\n") \
  X(TRIGGER_THREAD_NOT_STARTED, ZEQ, ASSEMBLY, ZEQ_NO_KIND, 100,                                                      \
    "ERROR - %s cannot reach RUNNING: queue thread not started, ending\n")                                            \
  X(TRIGGER_INITIALIZE_NOT_QUEUED, ZEQ, ASSEMBLY, ZEQ_NO_KIND, 100,                                                   \
    "ERROR - %s cannot reach RUNNING: INITIALIZE not queued, ending\n")                                               \
  /* the process: start-up and supervision */                                                                         \
  X(MAIN_THREAD_NOT_RAISED, ZEQ, PROCESS, ZEQ_NO_KIND, FIXED_TEXT, "ERROR - (SELF) pthread_setschedparam\n")          \
  X(SEQUENCE_LOCK_NOT_CREATED, ZEQ, PROCESS, ZEQ_NO_KIND, FIXED_TEXT,                                                 \
    "ERROR - creating Sequence_Number_Access_Semaphore\n")                                                            \
  X(RECEIVER_ARGUMENT_WITHOUT_MEMORY, ZEQ, PROCESS, ZEQ_NO_KIND, FIXED_TEXT, "malloc failed in zeq_PD_Controller\n")   \
  X(SUPERVISION_SLEEP_FAILED, ZEQ, PROCESS, ZEQ_NO_KIND, 100, "Sleep failed - %d\n")                               \
  X(HEALTH_PART_STUCK, ZEQ, PROCESS, ZEQ_NO_KIND, 100, "health: %s stuck in one call for %lld s\n")                  \
  X(HEALTH_PART_RECOVERED, ZEQ, PROCESS, ZEQ_NO_KIND, 100, "health: %s making progress again\n")                     \
  X(HEALTH_PART_MISSING, ZEQ, PROCESS, ZEQ_NO_KIND, 100, "health: %s missing since start\n")                         \
  X(STARTED_WITHOUT, ZEQ, PROCESS, ZEQ_NO_KIND, STARTED_WITHOUT_BUFFER, "started without: %s\n")                     \
  X(WATCHDOG_WITHIN_LOOP, ZEQ, PROCESS, ZEQ_NO_KIND, 160,                                                           \
    "WATCHDOG_USEC=%llu is not above the supervision loop's %u s: the service manager will end the PD\n")

enum class Diagnostic : uint16_t {
#define ZEQ_DIAGNOSTIC_ENUMERATOR(id, origin, layer, kinds, buffer, format) id,
  ZEQ_DIAGNOSTICS(ZEQ_DIAGNOSTIC_ENUMERATOR)
#undef ZEQ_DIAGNOSTIC_ENUMERATOR
      COUNT
};
constexpr size_t DIAGNOSTIC_COUNT = static_cast<size_t>(Diagnostic::COUNT);

// Each format on its own, so that the compiler can check the values given with it.
namespace diagnostic_format {
#define ZEQ_DIAGNOSTIC_FORMAT(id, origin, layer, kinds, buffer, format) inline constexpr char id[] = format;
ZEQ_DIAGNOSTICS(ZEQ_DIAGNOSTIC_FORMAT)
#undef ZEQ_DIAGNOSTIC_FORMAT
}  // namespace diagnostic_format

struct Diagnostic_Entry {
  const char* id;
  Diagnostic_Origin origin;
  Diagnostic_Layer layer;
  Rate_Limited_Kind kind;  // the first of its kinds, NONE when it has none
  uint8_t kindCount;
  unsigned buffer;  // the text is cut to one byte less; FIXED_TEXT: the format is the text
  const char* format;
};

inline constexpr Diagnostic_Entry DIAGNOSTIC_TABLE[] = {
#define ZEQ_DIAGNOSTIC_ENTRY(id, origin, layer, kinds, buffer, format) \
  {#id, Diagnostic_Origin::origin, Diagnostic_Layer::layer, kinds, buffer, diagnostic_format::id},
    ZEQ_DIAGNOSTICS(ZEQ_DIAGNOSTIC_ENTRY)
#undef ZEQ_DIAGNOSTIC_ENTRY
};
static_assert(std::size(DIAGNOSTIC_TABLE) == DIAGNOSTIC_COUNT);

constexpr const Diagnostic_Entry& Diagnostic_Entry_Of(Diagnostic id) { return DIAGNOSTIC_TABLE[static_cast<size_t>(id)]; }

// The values a report carries: what the format's conversions take, at most this many.
constexpr size_t DIAGNOSTIC_MAX_VALUES = 4;
constexpr unsigned DIAGNOSTIC_MAX_BUFFER = 512;

namespace diagnostic_table_check {

// A conversion of a format, from its '%' on; `length` is 0 where the format ends within one.
struct Conversion {
  size_t length;
  char type;
};
constexpr Conversion conversionAt(const char* format, size_t at) {
  size_t end = at + 1;
  while (format[end] != '\0' && std::string_view("-+ #0123456789.hljzt").find(format[end]) != std::string_view::npos) {
    ++end;
  }
  if (format[end] == '\0') return {0, '\0'};
  return {end + 1 - at, format[end]};
}

// Whether every conversion is one the formatter takes (integers, characters, texts; no '*') and
// they are few enough for a report; a fixed text has none at all.
constexpr bool formatFits(const Diagnostic_Entry& entry) {
  size_t values = 0;
  bool conversions = false;
  for (size_t at = 0; entry.format[at] != '\0'; ++at) {
    if (entry.format[at] != '%') continue;
    const Conversion conversion = conversionAt(entry.format, at);
    if (conversion.length == 0) return false;
    conversions = true;
    if (conversion.type != '%') {
      if (std::string_view("diuxXocs").find(conversion.type) == std::string_view::npos) return false;
      ++values;
    }
    at += conversion.length - 1;
  }
  if (entry.buffer == FIXED_TEXT) return !conversions;
  return values <= DIAGNOSTIC_MAX_VALUES && entry.buffer <= DIAGNOSTIC_MAX_BUFFER;
}

constexpr bool kindsFit(const Diagnostic_Entry& entry) {
  if (entry.kind == Rate_Limited_Kind::NONE) return entry.kindCount == 0;
  return entry.kindCount > 0 && static_cast<size_t>(entry.kind) + entry.kindCount <= RATE_LIMITED_KIND_COUNT;
}

constexpr bool tableFits() {
  for (const Diagnostic_Entry& entry : DIAGNOSTIC_TABLE) {
    if (!formatFits(entry) || !kindsFit(entry)) return false;
  }
  return true;
}
static_assert(tableFits(), "a format the formatter does not take, too many values, or a kind out of range");

}  // namespace diagnostic_table_check

// One value of a report: an integer (as its bits, widened) or a text.
struct Diagnostic_Value {
  unsigned long long number = 0;
  const char* text = nullptr;

  constexpr Diagnostic_Value() = default;
  constexpr Diagnostic_Value(const char* value) : text(value) {}
  template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  constexpr Diagnostic_Value(T value) : number(widened(value)) {}

 private:
  template <typename T>
  static constexpr unsigned long long widened(T value) {
    if constexpr (std::is_enum_v<T>) {
      return widened(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<unsigned long long>(static_cast<long long>(value));
    } else {
      return static_cast<unsigned long long>(value);
    }
  }
};

// A diagnostic with its values, to be formatted when it is logged. `instance` picks one of a
// diagnostic's kinds (the PD it speaks of).
struct Diagnostic_Report {
  Diagnostic id;
  std::array<Diagnostic_Value, DIAGNOSTIC_MAX_VALUES> values;
  uint8_t instance = 0;

  constexpr const Diagnostic_Entry& entry() const { return Diagnostic_Entry_Of(id); }
  constexpr Diagnostic_Report& forInstance(uint8_t which) {
    instance = which;
    return *this;
  }
};

// Never called: ZEQ_DIAGNOSTIC lets the compiler check a report's values against its format here.
[[gnu::format(printf, 1, 2)]] inline int Diagnostic_Values_Match_Format(const char*, ...) { return 0; }

#define ZEQ_DIAGNOSTIC(id, ...)                                                                                 \
  (static_cast<void>(sizeof(Diagnostic_Values_Match_Format(diagnostic_format::id __VA_OPT__(, ) __VA_ARGS__))), \
   Diagnostic_Report{Diagnostic::id, {__VA_ARGS__}})
