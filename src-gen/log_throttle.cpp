#include "log_throttle.hpp"

#include <algorithm>
#include <mutex>

#include "apos_console.hpp"
#include "apos_log.hpp"
#include "osl004_apos.hpp"

namespace {

// One lock for every kind and for the list of them: it is held for a few instructions, by
// real-time threads and by the console writer's sweep alike.
Priority_Inheritance_Mutex& throttleLock() {
  static Priority_Inheritance_Mutex lock;
  return lock;
}

Log_Throttle* enlisted = nullptr;

Log_Throttle kinds[] = {
#define ZEQ_KIND_THROTTLE(id, name, origin, limit) {name, Diagnostic_Origin::origin, Log_Throttle_Limit_Of(limit)},
    ZEQ_RATE_LIMITED_KINDS(ZEQ_KIND_THROTTLE)
#undef ZEQ_KIND_THROTTLE
};

}  // namespace

Log_Throttle& Log_Throttle_Of(Rate_Limited_Kind kind) { return kinds[static_cast<size_t>(kind)]; }

bool Log_Throttle::admit() { return admit(Get_Monotonic_Nanoseconds()); }

bool Log_Throttle::admit(int64_t now) {
  uint64_t ended = 0;
  bool admitted;
  bool firstSuppressed;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(throttleLock());
    if (!enlisted_) {
      next_ = enlisted;
      enlisted = this;
      enlisted_ = true;
    }
    if (!windowOpen_ || now - windowStart_ >= limit_.intervalNanoseconds) {
      ended = suppressed_;
      suppressed_ = 0;
      windowOpen_ = true;
      windowStart_ = now;
      admitted_ = 0;
    }
    admitted = admitted_ < limit_.burst;
    if (admitted) {
      ++admitted_;
    } else {
      ++suppressed_;
    }
    firstSuppressed = !admitted && suppressed_ == 1;
  }
  if (ended > 0) summarise(ended);
  // From now on this window ends in a summary, which the console writer is to log if no line does.
  if (firstSuppressed) APOS_Console_Summary_Due();
  return admitted;
}

int64_t Log_Throttle::sweep(int64_t now) {
  uint64_t ended = 0;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(throttleLock());
    if (suppressed_ == 0) return LOG_THROTTLE_NOTHING_DUE;
    if (now - windowStart_ < limit_.intervalNanoseconds) return windowStart_ + limit_.intervalNanoseconds;
    ended = suppressed_;
    suppressed_ = 0;
    windowOpen_ = false;
  }
  summarise(ended);
  return LOG_THROTTLE_NOTHING_DUE;
}

// Logged without the lock: its datagram may fail, and that failure is a line of a kind too.
void Log_Throttle::summarise(uint64_t suppressed) {
  const Diagnostic_Text text(ZEQ_DIAGNOSTIC(RATE_LIMIT_SUMMARY, static_cast<unsigned long long>(suppressed), kind_,
                                            limit_.burst,
                                            static_cast<long long>(limit_.intervalNanoseconds / 1000000000)));
  APOS_Container_Text(origin_, text.data(), text.length());
}

int64_t Log_Throttle_Sweep(int64_t now) {
  Log_Throttle* kind;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(throttleLock());
    kind = enlisted;
  }
  // A kind's place in the list never changes once it is in: what follows it was set under the
  // lock before the kind became reachable.
  int64_t next = LOG_THROTTLE_NOTHING_DUE;
  for (; kind != nullptr; kind = kind->next_) next = std::min(next, kind->sweep(now));
  return next;
}
