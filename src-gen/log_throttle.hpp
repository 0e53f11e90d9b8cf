// Diagnostics that traffic from outside can cause are limited per kind of line, as the kernel
// limits its own messages: of each kind, the first lines of a window go out as ever, the rest of
// the window are counted and not formatted, and after the window one summary line, a container
// line of the kind's origin on the console and the monitoring port, says how many there were:
//   $4_GENERIC~Level1/<s> <ns>:rate limit: suppressed 1234 lines of kind reassembly-no-mark (more than 10 in 5 s)
// The summary comes with the next line of its kind, or, when none comes, from the console writer,
// which looks at every kind once a second. A window opens with the first line after the last one
// ended.
#pragma once

#include <atomic>
#include <cstdint>

struct Log_Throttle_Limit {
  uint32_t burst;  // lines of a window that go out
  int64_t intervalNanoseconds;
};

// Lines a datagram causes: the kernel's printk default of 10 in 5 s. A flood then costs each
// kind at most 10 lines and one summary per 5 s, and a peer's honest mistakes still show in full.
constexpr Log_Throttle_Limit LOG_THROTTLE_INBOUND = {10, 5000000000};
// A peer's coming up and timing out, per PD: at most one a second.
constexpr Log_Throttle_Limit LOG_THROTTLE_PER_PD = {1, 1000000000};

// A kind lives as long as the process (static storage): its first line enlists it for the sweep.
class Log_Throttle {
 public:
  // `kind` names the kind in its summary: letters, digits and dashes. `log` is the container log of
  // the code the kind belongs to (logGenericContainerText or logContainerText), whose prefix its
  // summary carries.
  constexpr Log_Throttle(const char* kind, void (*log)(const char* text),
                         Log_Throttle_Limit limit = LOG_THROTTLE_INBOUND)
      : kind_(kind), log_(log), limit_(limit) {}
  Log_Throttle(const Log_Throttle&) = delete;
  Log_Throttle& operator=(const Log_Throttle&) = delete;

  // Whether a line of this kind may go out now (the monotonic clock's nanoseconds); a line that
  // may not is counted. The summary of a window that has passed is logged first.
  bool admit();
  bool admit(int64_t now);
  // Logs the summary of a window that has passed with lines suppressed.
  void sweep(int64_t now);

  const char* kind() const { return kind_; }

 private:
  friend void Log_Throttle_Sweep(int64_t now);
  void summarise(uint64_t suppressed);
  void enlist();

  const char* kind_;
  void (*log_)(const char* text);
  Log_Throttle_Limit limit_;
  bool windowOpen_ = false;
  int64_t windowStart_ = 0;
  uint32_t admitted_ = 0;
  uint64_t suppressed_ = 0;
  std::atomic<bool> enlisted_{false};
  Log_Throttle* next_ = nullptr;
};

// Every kind that has had a line: the console writer's sweep, once a second.
void Log_Throttle_Sweep(int64_t now);
