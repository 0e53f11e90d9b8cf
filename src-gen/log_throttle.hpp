// Diagnostics that traffic from outside can cause are limited per kind of line, as the kernel
// limits its own messages: of each kind, the first lines of a window go out as ever, the rest of
// the window are counted and not formatted, and after the window one summary line, a container
// line with the prefix of the kind's code on the console and the monitoring port, says how many
// there were:
//   $4_GENERIC~Level1/<s> <ns>:rate limit: suppressed 1234 lines of kind reassembly-no-mark (more than 10 in 5 s)
// The summary comes with the next line of its kind, or, when none comes, from the console writer,
// which is woken for it at the end of the window: a kind's first suppressed line of a window tells
// the writer when to look, and a writer with no summary due looks at no clock. A window opens with
// the first line after the last one ended. The kinds of the PD, with their names, prefixes and
// limits, are the diagnostics table's.
#pragma once

#include <cstdint>

#include "diagnostics.hpp"

struct Log_Throttle_Limit {
  uint32_t burst;  // lines of a window that go out
  int64_t intervalNanoseconds;
};

constexpr Log_Throttle_Limit Log_Throttle_Limit_Of(Diagnostic_Limit limit) {
  return {limit.lines, int64_t{limit.seconds} * 1000000000};
}
constexpr Log_Throttle_Limit LOG_THROTTLE_INBOUND = Log_Throttle_Limit_Of(LIMIT_INBOUND);
constexpr int64_t LOG_THROTTLE_NOTHING_DUE = INT64_MAX;

// A kind lives as long as the process (static storage): its first line enlists it for the sweep.
class Log_Throttle {
 public:
  // `kind` names the kind in its summary: letters, digits and dashes; its summary carries the
  // prefix of `origin`.
  constexpr Log_Throttle(const char* kind, Diagnostic_Origin origin, Log_Throttle_Limit limit = LOG_THROTTLE_INBOUND)
      : kind_(kind), origin_(origin), limit_(limit) {}
  Log_Throttle(const Log_Throttle&) = delete;
  Log_Throttle& operator=(const Log_Throttle&) = delete;

  // Whether a line of this kind may go out now (the monotonic clock's nanoseconds); a line that
  // may not is counted. The summary of a window that has passed is logged first.
  bool admit();
  bool admit(int64_t now);
  // Logs the summary of a window that has passed with lines suppressed. Returns when the summary
  // of the open window is due, or LOG_THROTTLE_NOTHING_DUE when that window has suppressed nothing.
  int64_t sweep(int64_t now);

 private:
  friend int64_t Log_Throttle_Sweep(int64_t now);
  void summarise(uint64_t suppressed);

  const char* kind_;
  Diagnostic_Origin origin_;
  Log_Throttle_Limit limit_;
  bool windowOpen_ = false;
  int64_t windowStart_ = 0;
  uint32_t admitted_ = 0;
  uint64_t suppressed_ = 0;
  // The sweep's list of kinds that have had a line: it only grows, at its head.
  bool enlisted_ = false;
  Log_Throttle* next_ = nullptr;
};

// The throttle of one of the PD's kinds.
Log_Throttle& Log_Throttle_Of(Rate_Limited_Kind kind);

// Every kind that has had a line: the console writer's sweep. Returns when the next summary is due
// (the monotonic clock's nanoseconds), or LOG_THROTTLE_NOTHING_DUE.
int64_t Log_Throttle_Sweep(int64_t now);
