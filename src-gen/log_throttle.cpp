#include "log_throttle.hpp"

#include <cstdio>
#include <mutex>

#include "osl004_apos.hpp"

namespace {

// One lock for every kind: it is held for a few instructions, by real-time threads and by the
// console writer's sweep alike.
Priority_Inheritance_Mutex& throttleLock() {
  static Priority_Inheritance_Mutex lock;
  return lock;
}

std::atomic<Log_Throttle*> enlisted{nullptr};

}  // namespace

bool Log_Throttle::admit() { return admit(Get_Monotonic_Nanoseconds()); }

bool Log_Throttle::admit(int64_t now) {
  enlist();
  uint64_t ended = 0;
  bool admitted;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(throttleLock());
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
  }
  if (ended > 0) summarise(ended);
  return admitted;
}

void Log_Throttle::sweep(int64_t now) {
  uint64_t ended = 0;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(throttleLock());
    if (suppressed_ == 0 || now - windowStart_ < limit_.intervalNanoseconds) return;
    ended = suppressed_;
    suppressed_ = 0;
    windowOpen_ = false;
  }
  summarise(ended);
}

void Log_Throttle::summarise(uint64_t suppressed) {
  char text[200];
  snprintf(text, sizeof text, "rate limit: suppressed %llu lines of kind %s (more than %u in %lld s)\n",
           static_cast<unsigned long long>(suppressed), kind_, limit_.burst,
           static_cast<long long>(limit_.intervalNanoseconds / 1000000000));
  log_(text);
}

// A kind joins the sweep's list with its first line; the list only grows.
void Log_Throttle::enlist() {
  if (enlisted_.load(std::memory_order_acquire) || enlisted_.exchange(true)) return;
  next_ = enlisted.load(std::memory_order_acquire);
  // A failed exchange has put the list's new head into next_.
  while (!enlisted.compare_exchange_weak(next_, this, std::memory_order_acq_rel)) continue;
}

void Log_Throttle_Sweep(int64_t now) {
  for (Log_Throttle* kind = enlisted.load(std::memory_order_acquire); kind != nullptr; kind = kind->next_) {
    kind->sweep(now);
  }
}
