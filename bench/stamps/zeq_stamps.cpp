// A timestamping library preloaded into the real PD by the breakdown bench: it wraps the calls
// that the hops of a delayed event and of a tick are made of, and records, for each call, the
// CLOCK_MONOTONIC time and what the call was about (a semaphore's address, a timer, a clock
// reading, a port, a length) in a buffer of the calling thread. Nothing in the PD knows of it.
//
//   ZEQ_STAMPS_FILE   where the records go: written when the process gets SIGUSR2 (the bench
//                     then stops it) and at its exit, as FILE.part renamed to FILE when whole
//
// On the calls' path nothing allocates, locks or blocks: each thread takes a buffer of a static,
// prefaulted pool the first time it records (an atomic counter), and each record is a few stores
// and one more clock reading. The dump runs in the signal handler with write() alone.
//
// The file: "ZEQSTMP2", a uint32 length and the text that describes the layouts and the kinds
// (LAYOUT below), a uint32 count of buffers, then each buffer's header and its records.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "function_names.hpp"

namespace {

// Each kind of record, with what its two values hold.
#define ZEQ_STAMP_KINDS(X)                                                   \
  X(SEM_WAIT_BEGIN, 1)       /* a: semaphore */                            \
  X(SEM_WAIT_END, 2)         /* a: semaphore, b: result */                 \
  X(SEM_POST, 3)             /* a: semaphore (before the call) */          \
  X(CLOCK_REALTIME_READ, 4)  /* a: the reading in ns (after the call) */   \
  X(TIMER_CREATE, 5)         /* a: timer, b: the signal's value */         \
  X(TIMER_SETTIME, 6)        /* a: timer, b: relative ns set, 0 disarms */ \
  X(TIMER_DELETE, 7)         /* a: timer */                                \
  X(SIGWAIT_BEGIN, 8)                                                      \
  X(SIGWAIT_END, 9)          /* a: the signal's value, b: its number */    \
  X(SLEEP_BEGIN, 10)         /* a: the relative ns asked for */            \
  X(SLEEP_END, 11)                                                         \
  X(SENDTO, 12)              /* a: destination port, b: length */          \
  X(WRITE_BEGIN, 13)         /* a: fd, b: length */                        \
  X(WRITE_END, 14)           /* a: fd, b: result */                        \
  X(OPEN_BEGIN, 15)                                                        \
  X(OPEN_END, 16)            /* a: fd */                                   \
  X(CLOSE, 17)               /* a: fd (after the call) */                  \
  X(YIELD_BEGIN, 18)                                                       \
  X(YIELD_END, 19)                                                         \
  X(SEM_POST_END, 20)        /* a: semaphore */                            \
  X(SENDTO_END, 21)          /* a: destination port, b: result */

enum Kind : uint32_t {
#define ZEQ_STAMP_ENUM(name, value) name = value,
  ZEQ_STAMP_KINDS(ZEQ_STAMP_ENUM)
};

// The file says what it holds, for the reader (bench/breakdown.py): the layouts as Python's
// struct module writes them, with their fields' names, and every kind by name.
constexpr char LAYOUT[] =
    "record <QIIQQ ns kind spare a b\n"
    "buffer <III32s16s tid records dropped role name\n"
#define ZEQ_STAMP_TEXT(name, value) "kind " #name " " #value "\n"
    ZEQ_STAMP_KINDS(ZEQ_STAMP_TEXT);

struct Record {
  uint64_t ns;
  uint32_t kind;
  uint32_t spare;
  uint64_t a;
  uint64_t b;
};
static_assert(sizeof(Record) == 32, "the record layout of LAYOUT");

constexpr int BUFFERS = 32;
constexpr uint32_t RECORDS = 1u << 16;  // some 30 minutes of the PD's busiest thread

struct Buffer {
  std::atomic<uint32_t> count;
  std::atomic<uint32_t> dropped;
  uint32_t tid;
  char role[32];
  Record records[RECORDS];
};

Buffer pool[BUFFERS];
std::atomic<int> buffersTaken{0};
thread_local Buffer* own = nullptr;
thread_local bool claiming = false;
char dumpPath[512];
std::atomic<bool> dumped{false};

using ClockGettime = int (*)(clockid_t, timespec*);
ClockGettime realClockGettime = nullptr;

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint64_t monotonic() {
  timespec now;
  realClockGettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The thread's part in the PD, from the executable's functions on its stack the first time it
// records: the main thread by its ID, the others by their entry.
void nameRole(Buffer& buffer) {
  if (buffer.tid == static_cast<uint32_t>(getpid())) {
    strcpy(buffer.role, "main");
    return;
  }
  static const char* const ENTRIES[][2] = {
      {"Timer_Sig_Handler", "timer signal thread"},
      {"Timer_Event_Handler", "timer event handler"},
      {"DL_Trig1", "DL_Trig1"},
      {"DL_Trig2", "DL_Trig2"},
      {"DL_Trig3", "DL_Trig3"},
      {"Ticker", "Ticker"},
      {"modA", "modA"},
      {"modB", "modB"},
      {"ReceiveELIMessage", "ELI receiver"},
      {"fileWriterLoop", "file writer"},
      {"writerLoop", "console writer"},
  };
  void* frames[64];
  const int count = backtrace(frames, 64);
  for (const auto& entry : ENTRIES) {
    if (zeq_fault::anyFrameIn(frames, count, entry[0])) {
      strcpy(buffer.role, entry[1]);
      return;
    }
  }
  strcpy(buffer.role, "?");
}

Buffer* ownBuffer() {
  if (own != nullptr || claiming) return own;
  const int index = buffersTaken.fetch_add(1);
  if (index >= BUFFERS) return nullptr;
  claiming = true;  // the role's look-up makes calls of its own
  Buffer& buffer = pool[index];
  buffer.tid = static_cast<uint32_t>(syscall(SYS_gettid));
  nameRole(buffer);
  claiming = false;
  own = &buffer;
  return own;
}

void record(Kind kind, uint64_t a = 0, uint64_t b = 0) {
  if (realClockGettime == nullptr) return;
  Buffer* buffer = ownBuffer();
  if (buffer == nullptr) return;
  const uint32_t at = buffer->count.load(std::memory_order_relaxed);
  if (at == RECORDS) {
    buffer->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  buffer->records[at] = {monotonic(), kind, 0, a, b};
  buffer->count.store(at + 1, std::memory_order_release);
}

uint64_t nanosecondsOf(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

void writeAll(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const long wrote = syscall(SYS_write, fd, bytes, length);
    if (wrote <= 0) return;
    bytes += wrote;
    length -= static_cast<size_t>(wrote);
  }
}

// Async-signal-safe: system calls and stores only.
void dump() {
  if (dumpPath[0] == '\0' || dumped.exchange(true)) return;
  char part[sizeof dumpPath + 8];
  memcpy(part, dumpPath, sizeof dumpPath);
  strcat(part, ".part");
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd < 0) return;
  const uint32_t buffers = static_cast<uint32_t>(std::min(buffersTaken.load(), BUFFERS));
  const uint32_t layoutLength = sizeof LAYOUT - 1;
  writeAll(fd, "ZEQSTMP2", 8);
  writeAll(fd, &layoutLength, 4);
  writeAll(fd, LAYOUT, layoutLength);
  writeAll(fd, &buffers, 4);
  for (uint32_t i = 0; i < buffers; ++i) {
    Buffer& buffer = pool[i];
    const uint32_t count = buffer.count.load(std::memory_order_acquire);
    const uint32_t dropped = buffer.dropped.load();
    char name[16] = {};
    char comm[40];
    snprintf(comm, sizeof comm, "/proc/self/task/%u/comm", buffer.tid);
    const int nameFd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, comm, O_RDONLY | O_CLOEXEC));
    if (nameFd >= 0) {
      const long got = syscall(SYS_read, nameFd, name, sizeof name - 1);
      if (got > 0 && name[got - 1] == '\n') name[got - 1] = '\0';
      syscall(SYS_close, nameFd);
    }
    writeAll(fd, &buffer.tid, 4);
    writeAll(fd, &count, 4);
    writeAll(fd, &dropped, 4);
    writeAll(fd, buffer.role, sizeof buffer.role);
    writeAll(fd, name, sizeof name);
    writeAll(fd, buffer.records, static_cast<size_t>(count) * sizeof(Record));
  }
  syscall(SYS_close, fd);
  syscall(SYS_rename, part, dumpPath);
}

void onDumpSignal(int) {
  const int saved = errno;
  dump();
  errno = saved;
}

__attribute__((constructor)) void start() {
  realClockGettime = next<ClockGettime>("clock_gettime");
  // Every page of the pool now, so that no record meets a first touch.
  memset(static_cast<void*>(pool), 0, sizeof pool);
  const char* path = getenv("ZEQ_STAMPS_FILE");
  if (path != nullptr && strlen(path) < sizeof dumpPath) strcpy(dumpPath, path);
  zeq_fault::loadFunctionNames();
  // The unwinder loads on its first use: here, not on a thread of the PD.
  void* frames[4];
  backtrace(frames, 4);
  struct sigaction action = {};
  action.sa_handler = onDumpSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}

__attribute__((destructor)) void finish() { dump(); }

}  // namespace

// ---- the wrapped calls

extern "C" {

int sem_wait(sem_t* semaphore) {
  static const auto real = next<int (*)(sem_t*)>("sem_wait");
  record(SEM_WAIT_BEGIN, reinterpret_cast<uintptr_t>(semaphore));
  const int result = real(semaphore);
  const int saved = errno;
  record(SEM_WAIT_END, reinterpret_cast<uintptr_t>(semaphore), static_cast<uint64_t>(result));
  errno = saved;
  return result;
}

int sem_timedwait(sem_t* semaphore, const timespec* deadline) {
  static const auto real = next<int (*)(sem_t*, const timespec*)>("sem_timedwait");
  record(SEM_WAIT_BEGIN, reinterpret_cast<uintptr_t>(semaphore));
  const int result = real(semaphore, deadline);
  const int saved = errno;
  record(SEM_WAIT_END, reinterpret_cast<uintptr_t>(semaphore), static_cast<uint64_t>(result));
  errno = saved;
  return result;
}

int sem_post(sem_t* semaphore) {
  static const auto real = next<int (*)(sem_t*)>("sem_post");
  record(SEM_POST, reinterpret_cast<uintptr_t>(semaphore));
  const int result = real(semaphore);
  const int saved = errno;
  record(SEM_POST_END, reinterpret_cast<uintptr_t>(semaphore));
  errno = saved;
  return result;
}

int clock_gettime(clockid_t clock, timespec* time) {
  if (realClockGettime == nullptr) realClockGettime = next<ClockGettime>("clock_gettime");
  const int result = realClockGettime(clock, time);
  if (clock == CLOCK_REALTIME && result == 0) {
    const int saved = errno;
    record(CLOCK_REALTIME_READ, nanosecondsOf(*time));
    errno = saved;
  }
  return result;
}

int timer_create(clockid_t clock, sigevent* notification, timer_t* timer) {
  static const auto real = next<int (*)(clockid_t, sigevent*, timer_t*)>("timer_create");
  const int result = real(clock, notification, timer);
  const int saved = errno;
  if (result == 0) {
    record(TIMER_CREATE, reinterpret_cast<uintptr_t>(*timer),
           notification ? reinterpret_cast<uintptr_t>(notification->sigev_value.sival_ptr) : 0);
  }
  errno = saved;
  return result;
}

int timer_settime(timer_t timer, int flags, const itimerspec* value, itimerspec* old) {
  static const auto real = next<int (*)(timer_t, int, const itimerspec*, itimerspec*)>("timer_settime");
  record(TIMER_SETTIME, reinterpret_cast<uintptr_t>(timer), value ? nanosecondsOf(value->it_value) : 0);
  return real(timer, flags, value, old);
}

int timer_delete(timer_t timer) {
  static const auto real = next<int (*)(timer_t)>("timer_delete");
  record(TIMER_DELETE, reinterpret_cast<uintptr_t>(timer));
  return real(timer);
}

int sigwaitinfo(const sigset_t* set, siginfo_t* info) {
  static const auto real = next<int (*)(const sigset_t*, siginfo_t*)>("sigwaitinfo");
  record(SIGWAIT_BEGIN);
  const int result = real(set, info);
  const int saved = errno;
  record(SIGWAIT_END, result > 0 && info ? reinterpret_cast<uintptr_t>(info->si_value.sival_ptr) : 0,
         static_cast<uint64_t>(result));
  errno = saved;
  return result;
}

int nanosleep(const timespec* duration, timespec* left) {
  static const auto real = next<int (*)(const timespec*, timespec*)>("nanosleep");
  record(SLEEP_BEGIN, duration ? nanosecondsOf(*duration) : 0);
  const int result = real(duration, left);
  const int saved = errno;
  record(SLEEP_END);
  errno = saved;
  return result;
}

ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLength) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  uint64_t port = 0;
  if (to != nullptr && toLength >= sizeof(sockaddr_in) && to->sa_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(to)->sin_port);
  }
  record(SENDTO, port, length);
  const ssize_t result = real(fd, data, length, flags, to, toLength);
  const int saved = errno;
  record(SENDTO_END, port, static_cast<uint64_t>(result));
  errno = saved;
  return result;
}

ssize_t write(int fd, const void* data, size_t length) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  record(WRITE_BEGIN, static_cast<uint64_t>(fd), length);
  const ssize_t result = real(fd, data, length);
  const int saved = errno;
  record(WRITE_END, static_cast<uint64_t>(fd), static_cast<uint64_t>(result));
  errno = saved;
  return result;
}

int openat(int directory, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  record(OPEN_BEGIN);
  const int result = real(directory, path, flags, mode);
  const int saved = errno;
  record(OPEN_END, static_cast<uint64_t>(result));
  errno = saved;
  return result;
}

int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  record(OPEN_BEGIN);
  const int result = real(path, flags, mode);
  const int saved = errno;
  record(OPEN_END, static_cast<uint64_t>(result));
  errno = saved;
  return result;
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  const int result = real(fd);
  const int saved = errno;
  record(CLOSE, static_cast<uint64_t>(fd));
  errno = saved;
  return result;
}

int sched_yield() {
  static const auto real = next<int (*)()>("sched_yield");
  record(YIELD_BEGIN);
  const int result = real();
  record(YIELD_END);
  return result;
}

}  // extern "C"
