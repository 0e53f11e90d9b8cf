// The health of the platform's parts: whether each thread the PD's work depends on makes
// progress, and which parts start-up had to go on without.
//
// A part's thread claims its part as it starts and from then on marks every wait for work (its
// queue, semaphore, socket, signal or sleep) by running the wait through Health_Waiting. A thread
// that is waiting is alive however long it waits; one that stays outside its wait, inside one call
// or handler, for longer than a limit is stuck. The marks are two relaxed atomic stores around the
// wait, with no lock, no clock reading and no allocation, so that they can sit on the real-time
// paths; the supervision loop judges them (Health_Check) by comparing what it sees from one look
// to the next. A thread that takes over a part (the replacement that the fatal-error recovery
// starts for a module) claims it again and is judged from then on; the thread it replaces can
// no longer mark it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

// What the PD supervises: the threads of its components and platform services, its sockets, and
// the queue the timer expiries travel on.
enum class Platform_Part : uint8_t {
  DL_TRIG1,
  DL_TRIG2,
  DL_TRIG3,
  TICKER,
  MODA,
  MODB,
  TIMER_EVENT_HANDLER,
  TIMER_EXPIRY_QUEUE,
  TIMER_SIGNAL_THREAD,
  ELI_RECEIVER,
  SEND_SOCKET,
  RECEIVE_SOCKET,
  FILE_WRITER,
  COUNT,
  NONE = COUNT  // a thread that answers for no part (a test's): its marks are not kept
};
constexpr size_t PLATFORM_PART_COUNT = static_cast<size_t>(Platform_Part::COUNT);

// The parts' names, in the order above, as the health lines and the start-up's summary give them.
inline constexpr const char* PLATFORM_PART_NAMES[] = {
    "DL_Trig1 queue thread", "DL_Trig2 queue thread", "DL_Trig3 queue thread", "Ticker thread",
    "modA queue thread",     "modB queue thread",     "timer event handler",   "timer expiry queue",
    "timer signal thread",   "ELI receiver",          "send socket",           "receive socket",
    "file writer",
};
static_assert(std::size(PLATFORM_PART_NAMES) == PLATFORM_PART_COUNT);

// The longest list of names that missing parts make, joined by ", ": every part missing.
inline constexpr size_t PLATFORM_PART_NAMES_JOINED = [] {
  size_t length = 0;
  for (const char* name : PLATFORM_PART_NAMES) length += std::char_traits<char>::length(name) + 2;
  return length - 2;
}();

// "modA queue thread", "send socket", ...
const char* Platform_Part_Name(Platform_Part part);

// The calling thread now answers for `part`, busy until its first wait. Marks of the thread that
// answered for it before are ignored from here on.
void Health_Claim(Platform_Part part);

// The calling thread's wait for work: while `wait` runs the part counts as waiting, before and
// after it as busy. Only the thread that claimed the part changes it.
void Health_Mark_Waiting(Platform_Part part, bool waiting);
template <typename Wait>
decltype(auto) Health_Waiting(Platform_Part part, Wait&& wait) {
  struct Busy_Again {
    Platform_Part part;
    ~Busy_Again() { Health_Mark_Waiting(part, false); }
  };
  Health_Mark_Waiting(part, true);
  const Busy_Again after{part};
  return wait();
}

// A part start-up could not make (its thread, its socket): it stays missing for the process's
// life, and the health check counts it as unhealthy.
void Health_Record_Missing(Platform_Part part);

// The parts missing since start, in the order of the list above, with their names.
struct Missing_Parts {
  struct Part {
    Platform_Part part;
    const char* name;
  };
  std::array<Part, PLATFORM_PART_COUNT> parts{};
  size_t count = 0;
};
Missing_Parts Health_Missing_Parts();

// The supervision loop's judgement of every part, from one look to the next: a part is stuck when
// it has been busy in the same call for at least the limit, so a hang is seen between the limit
// and the limit plus one period of looking. The check reports each part whose state changed since
// its last look.
enum class Part_Health : uint8_t { HEALTHY, STUCK, MISSING };

struct Health_Change {
  Platform_Part part;
  Part_Health now;
  int64_t busyNanoseconds;  // how long a stuck part has been in its call, as far as the looks tell
};

struct Health_Report {
  bool healthy = true;  // no part stuck or missing
  std::array<Health_Change, PLATFORM_PART_COUNT> changes{};
  size_t changeCount = 0;
};

class Health_Check {
 public:
  explicit Health_Check(int64_t limitNanoseconds) : limit_(limitNanoseconds) {}
  // One look at every part, at `now` on the monotonic clock.
  Health_Report look(int64_t now);

 private:
  struct Seen {
    uint64_t progress = ~uint64_t{0};  // a value no part's progress takes: nothing seen yet
    int64_t busySince = 0;
    Part_Health reported = Part_Health::HEALTHY;
  };
  int64_t limit_;
  std::array<Seen, PLATFORM_PART_COUNT> seen_{};
};
