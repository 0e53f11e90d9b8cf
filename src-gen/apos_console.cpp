#include "apos_console.hpp"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "log_throttle.hpp"
#include "osl004_apos.hpp"

namespace {

constexpr size_t CAPACITY = APOS_CONSOLE_BUFFER_BYTES;
// The writer wakes at least this often, to log the summaries of rate-limited lines whose window
// has passed with no further line to carry them.
constexpr int64_t SWEEP_NANOSECONDS = 1000000000;
constexpr size_t WRITER_STACK_BYTES = 256 * 1024;
constexpr std::chrono::milliseconds EXIT_DRAIN_TIME{2000};

// The buffer, a ring of whole lines. Trivially destructible and never destroyed: the writer may
// still be using it while exit runs.
struct Ring {
  Priority_Inheritance_Mutex lock;
  char bytes[CAPACITY];
  size_t head = 0;  // the oldest byte
  size_t used = 0;
  uint64_t accepted = 0;  // lines queued since the start
  uint64_t dropped = 0;   // lines refused for want of room, not yet reported
  sem_t wake;             // posted when a line lands in an empty ring
  Ring() { sem_init(&wake, 0, 0); }
};

Ring& ring() {
  static Ring instance;
  return instance;
}

// Where drains wait for the writer. Only drains and the writer use it, never a printing thread.
struct Written {
  std::mutex lock;
  std::condition_variable advanced;
  uint64_t upTo = 0;             // lines queued before this count are written or lost
  uint64_t wanted = UINT64_MAX;  // the nearest count a drain waits for
};
// Made in place and never destroyed, like the ring (a condition variable has a destructor).
alignas(Written) unsigned char writtenStorage[sizeof(Written)];
Written* written = nullptr;

Written& writtenState() {
  static const bool made = (written = new (writtenStorage) Written, true);
  (void)made;
  return *written;
}

enum class Writer : int { Absent, Running, Failed };
std::atomic<Writer> writer{Writer::Absent};
pthread_t writerThread;
pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;

void put(Ring& r, const char* text, size_t length) {
  size_t at = (r.head + r.used) % CAPACITY;
  const size_t first = std::min(length, CAPACITY - at);
  memcpy(r.bytes + at, text, first);
  memcpy(r.bytes, text + first, length - first);
  r.used += length;
}

size_t takeAll(Ring& r, char* out) {
  const size_t size = r.used;
  const size_t first = std::min(size, CAPACITY - r.head);
  memcpy(out, r.bytes + r.head, first);
  memcpy(out + first, r.bytes, size - first);
  r.head = (r.head + size) % CAPACITY;
  r.used = 0;
  return size;
}

size_t linesIn(const char* bytes, size_t size) { return static_cast<size_t>(std::count(bytes, bytes + size, '\n')); }

// Writes as much of the bytes as descriptor 1 takes; a descriptor someone else made non-blocking is
// waited for rather than given up on. Returns the bytes written; *error is set when it stopped.
size_t writeOut(const char* bytes, size_t size, int* error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(STDOUT_FILENO, bytes + done, size - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd console = {STDOUT_FILENO, POLLOUT, 0};
      poll(&console, 1, 1000);
    } else {
      *error = wrote < 0 ? errno : EIO;
      return done;
    }
  }
  return done;
}

void advanceWritten(uint64_t upTo) {
  Written& state = writtenState();
  bool reached;
  {
    std::lock_guard<std::mutex> held(state.lock);
    state.upTo = std::max(state.upTo, upTo);
    // Drains are woken when what one of them waits for is out, not at every write; those still
    // waiting say again what they wait for.
    reached = state.upTo >= state.wanted;
    if (reached) state.wanted = UINT64_MAX;
  }
  if (reached) state.advanced.notify_all();
}

int report(char* into, size_t room, uint64_t lines, const char* why, int error) {
  if (lines == 0) return 0;
  const int length = error != 0 ? snprintf(into, room, "console: %llu lines dropped: %s (errno %d)\n",
                                           static_cast<unsigned long long>(lines), why, error)
                                : snprintf(into, room, "console: %llu lines dropped: %s\n",
                                           static_cast<unsigned long long>(lines), why);
  return std::clamp(length, 0, static_cast<int>(room) - 1);
}

constexpr size_t REPORT_ROOM = 128;
// One write: the report of lines whose write failed before, the lines taken from the ring, and the
// report of lines the ring refused while they waited (those came after them).
char outgoing[REPORT_ROOM + CAPACITY + REPORT_ROOM];

void* writerLoop(void*) {
  prctl(PR_SET_NAME, "zeq_console", 0, 0, 0);
  Ring& r = ring();
  uint64_t failed = 0;  // lines whose write failed, not yet reported
  int failure = 0;
  int64_t nextSweep = Get_Monotonic_Nanoseconds() + SWEEP_NANOSECONDS;
  for (;;) {
    const size_t before =
        static_cast<size_t>(report(outgoing, REPORT_ROOM, failed, "writing standard output failed", failure));
    size_t taken;
    uint64_t upTo;
    uint64_t refused;
    {
      std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
      taken = takeAll(r, outgoing + before);
      upTo = r.accepted;
      refused = r.dropped;
      r.dropped = 0;
    }
    if (taken == 0 && refused == 0) {
      advanceWritten(upTo);
      struct timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_sec += 1;
      sem_timedwait(&r.wake, &deadline);
    } else {
      const size_t after = static_cast<size_t>(
          report(outgoing + before + taken, REPORT_ROOM, refused, "standard output did not keep up", 0));
      const size_t size = before + taken + after;
      int error = 0;
      const size_t done = writeOut(outgoing, size, &error);
      if (done < size) {
        // Every line not written to its end is lost, and so is every line a report that did not
        // get out stood for.
        const size_t ofTaken = done > before ? std::min(done - before, taken) : 0;
        uint64_t lost = linesIn(outgoing + before + ofTaken, taken - ofTaken) + refused;
        if (done < before) lost += failed;
        failed = lost;
        failure = error;
      } else {
        failed = 0;
      }
      advanceWritten(upTo);
    }
    const int64_t now = Get_Monotonic_Nanoseconds();
    if (now >= nextSweep) {
      Log_Throttle_Sweep(now);
      nextSweep = now + SWEEP_NANOSECONDS;
    }
  }
}

void prepareFork() { ring().lock.lock(); }
void parentAfterFork() { ring().lock.unlock(); }
// The child has no writer: it starts its own with its first line, and what the parent had
// queued stays the parent's to write.
void childAfterFork() {
  Ring& r = ring();
  r.lock.reinitialise();
  r.head = 0;
  r.used = 0;
  r.dropped = 0;
  r.accepted = 0;
  sem_init(&r.wake, 0, 0);
  // Whatever a thread of the parent held of it stays held in the child; a fresh one takes its place.
  writtenState();
  written = new (writtenStorage) Written;
  startLock = PTHREAD_MUTEX_INITIALIZER;
  writer.store(Writer::Absent);
}

bool startWriter() {
  pthread_mutex_lock(&startLock);
  if (writer.load() == Writer::Absent) {
    static bool forkHandled = false;
    if (!forkHandled) forkHandled = pthread_atfork(prepareFork, parentAfterFork, childAfterFork) == 0;
    ring();
    writtenState();

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, WRITER_STACK_BYTES);
    // Ordinary scheduling whoever starts it: it must never compete with the real-time threads.
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
    struct sched_param parameters = {};
    pthread_attr_setschedparam(&attributes, &parameters);
    // Every signal blocked from its first instruction, so that none meant for another thread (the
    // timers' SIGRTMIN above all) is ever delivered to it, whenever it starts.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int result = pthread_create(&writerThread, &attributes, writerLoop, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    writer.store(result == 0 ? Writer::Running : Writer::Failed);
  }
  pthread_mutex_unlock(&startLock);
  return writer.load() == Writer::Running;
}

bool writerRunning() {
  const Writer state = writer.load(std::memory_order_acquire);
  return state == Writer::Running || (state == Writer::Absent && startWriter());
}

}  // namespace

void APOS_Console_Start() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  writerRunning();
}

void APOS_Console_Write(const char* text, size_t length) {
  if (length == 0) return;
  if (!writerRunning()) {
    // No thread could be started for the console: the lines go out as they come.
    int error = 0;
    writeOut(text, length, &error);
    if (text[length - 1] != '\n') writeOut("\n", 1, &error);
    return;
  }
  const bool whole = text[length - 1] == '\n';
  const size_t needed = length + (whole ? 0 : 1);
  Ring& r = ring();
  bool wasEmpty;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
    if (needed > CAPACITY - r.used) {
      ++r.dropped;
      return;
    }
    wasEmpty = r.used == 0;
    put(r, text, length);
    if (!whole) put(r, "\n", 1);
    ++r.accepted;
  }
  if (wasEmpty) sem_post(&r.wake);
}

bool APOS_Console_Drain(std::chrono::milliseconds timeout) {
  if (writer.load(std::memory_order_acquire) != Writer::Running) return true;
  if (pthread_equal(pthread_self(), writerThread)) return false;
  Ring& r = ring();
  uint64_t target;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
    target = r.accepted;
  }
  Written& state = writtenState();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> held(state.lock);
  while (state.upTo < target) {
    state.wanted = std::min(state.wanted, target);
    if (state.advanced.wait_until(held, deadline) == std::cv_status::timeout) return state.upTo >= target;
  }
  return true;
}

void APOS_Console_Exit(int status) {
  APOS_Console_Drain(EXIT_DRAIN_TIME);
  exit(status);
}
