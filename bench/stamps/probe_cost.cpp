// What the timestamping library adds to each call it wraps: run once plainly and once with the
// library preloaded, this times many calls of each wrapped kind and prints
// "cost NAME NANOSECONDS" per call. The difference of the two runs is the probe's cost.
//
//   probe_cost [--calls N]
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Each kind on a thread of its own, so that each has a whole buffer of the library: a full one
// records nothing more and would cost less. The measurement's own clock is CLOCK_MONOTONIC, which
// the library passes through unrecorded.
double nanosecondsPerCall(long calls, const std::function<void()>& call) {
  double elapsed = 0;
  std::thread([&] {
    call();  // a thread's first record claims its buffer: not part of the figure
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < calls; ++i) call();
    clock_gettime(CLOCK_MONOTONIC, &end);
    elapsed = static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 + static_cast<double>(end.tv_nsec - start.tv_nsec);
  }).join();
  return elapsed / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  // Up to three records a call, in a buffer of 65536.
  long calls = 20000;
  if (argc == 3 && strcmp(argv[1], "--calls") == 0) calls = std::clamp(atol(argv[2]), 1000L, 21000L);
  sem_t semaphore;
  sem_init(&semaphore, 0, 0);
  timer_t timer;
  sigevent notification = {};
  notification.sigev_notify = SIGEV_NONE;
  timer_create(CLOCK_REALTIME, &notification, &timer);
  const itimerspec disarmed = {};
  timespec now;
  printf("cost clock_gettime %.1f\n", nanosecondsPerCall(calls, [&] { clock_gettime(CLOCK_REALTIME, &now); }));
  printf("cost sem_post+sem_wait %.1f\n", nanosecondsPerCall(calls, [&] {
           sem_post(&semaphore);
           sem_wait(&semaphore);
         }));
  printf("cost timer_settime %.1f\n",
         nanosecondsPerCall(calls, [&] { timer_settime(timer, 0, &disarmed, nullptr); }));
  printf("cost write %.1f\n", nanosecondsPerCall(calls, [&] {
           if (write(-1, "", 0) != -1) abort();
         }));
  return 0;
}
