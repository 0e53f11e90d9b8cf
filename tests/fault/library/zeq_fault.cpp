// A test-only fault injector, preloaded into the real executable, that makes chosen calls of the
// operating system and the C library fail with a chosen errno, or hold the thread that makes them.
// It is configured by the test that starts the process, through the environment:
//
//   ZEQ_FAULT       rules separated by ';', each  FUNCTION=ERRNO[,CONDITION...]
//                   FUNCTION may also be a failure point of libfiu by its name (one with a '/'),
//                   or short_write, whose ERRNO is a byte count: the write takes that many
//                   bytes of its buffer and reports them written.
//                   ERRNO is a name (EAGAIN) or a number, or hold: the call waits (for ever, or
//                   for=SECONDS) before it goes on as if no rule were given. Conditions, all
//                   optional:
//                     thread=NAME    only calls from a thread of that name (at the time of the call)
//                     caller=PART    only calls with a function of the executable whose name
//                                    contains PART on the stack (given twice: both on it)
//                     from=PART      only calls made by a function of the executable whose name
//                                    contains PART (the innermost one on the stack)
//                     nth=N          the first failing call is the N-th that meets the conditions
//                                    above (1 when not given)
//                     times=K|all    how many calls fail from there on (1 when not given)
//                     for=SECONDS    how long a held call waits (for ever when not given)
//   ZEQ_FAULT_LOG   a file that receives one line per injected failure
//
// The decisions are libfiu's failure points, enabled with an external callback that applies the
// conditions. Debian's POSIX preload of libfiu (fiu_posix_preload.so, preloaded after this
// library) carries the points of the functions it wraps (malloc, calloc, socket, bind, sendto,
// recvfrom, fopen, open, write, fwrite, ...); this library wraps the ones it lacks (semaphores,
// threads and their attributes, the signal mask and wait, timers, clocks, sleep, socket options,
// thread names, address conversion, openat and fstat) as points named "zeq/FUNCTION".
//
// Beside that, in a build with coverage counters, SIGTERM (unless the process was started with it
// ignored) makes the process write its counters and end, so that the runs the tests end still
// count.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "function_names.hpp"

namespace {

constexpr int MAX_RULES = 16;
constexpr int MAX_CALLERS = 2;
constexpr int ALL_CALLS = -1;
constexpr long HOLD_FOR_EVER = -1;

struct Rule {
  char function[64];
  char point[80];
  int error;
  char thread[16];
  char caller[MAX_CALLERS][96];
  char from[96];
  long nth;
  long times;
  bool hold;
  long holdSeconds;
  std::atomic<long> calls;
};

Rule rules[MAX_RULES];
int ruleCount = 0;
int logFd = -1;

// The failure points of libfiu's POSIX preload, for the functions named in rules.
struct FiuPoint {
  const char* function;
  const char* point;
};
constexpr FiuPoint FIU_POINTS[] = {
    {"malloc", "libc/mm/malloc"},       {"calloc", "libc/mm/calloc"},     {"realloc", "libc/mm/realloc"},
    {"socket", "posix/io/net/socket"},  {"bind", "posix/io/net/bind"},    {"sendto", "posix/io/net/sendto"},
    {"recvfrom", "posix/io/net/recvfrom"}, {"fopen", "posix/stdio/oc/fopen"}, {"open", "posix/io/oc/open"},
    {"write", "posix/io/rw/write"},     {"fwrite", "posix/stdio/rw/fwrite"}, {"read", "posix/io/rw/read"},
    {"close", "posix/io/oc/close"},     {"fflush", "posix/stdio/fflush"}, {"fputs", "posix/stdio/gp/fputs"},
    {"vfprintf", "posix/stdio/sp/vfprintf"}, {"poll", "posix/io/net/poll"}, {"send", "posix/io/net/send"},
    {"recv", "posix/io/net/recv"},      {"sigaction", "posix/proc/sigaction"}, {"signal", "posix/proc/signal"},
    {"ftruncate", "posix/io/rw/ftruncate"},
};

struct ErrorName {
  const char* name;
  int value;
};
constexpr ErrorName ERRORS[] = {
    {"EPERM", EPERM},   {"EINTR", EINTR},   {"EIO", EIO},         {"EBADF", EBADF},       {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},   {"EINVAL", EINVAL},     {"ENFILE", ENFILE},
    {"EMFILE", EMFILE}, {"EFBIG", EFBIG},   {"ENOSPC", ENOSPC},   {"EPIPE", EPIPE},       {"ENOSYS", ENOSYS},
    {"ENOBUFS", ENOBUFS}, {"EADDRINUSE", EADDRINUSE}, {"ECONNREFUSED", ECONNREFUSED}, {"ETIMEDOUT", ETIMEDOUT},
    {"ENETUNREACH", ENETUNREACH}, {"EDQUOT", EDQUOT}, {"EADDRNOTAVAIL", EADDRNOTAVAIL}, {"EEXIST", EEXIST},
    {"ENOENT", ENOENT}, {"ELOOP", ELOOP},
};

// Everything below runs inside calls of the process under test: no allocation, no stdio, and
// the system calls themselves rather than their (possibly wrapped) library functions.
void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const long written = syscall(SYS_write, fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

[[noreturn]] void refuse(const char* what, const char* rule) {
  char line[256];
  const int length = snprintf(line, sizeof line, "zeq_fault: %s: %s\n", what, rule);
  writeAll(2, line, length > 0 ? static_cast<size_t>(length) : 0);
  _exit(125);
}

void threadName(char (&name)[16]) {
  memset(name, 0, sizeof name);
  syscall(SYS_prctl, PR_GET_NAME, name, 0, 0, 0);
}

void record(const Rule& rule, long call, const char* thread) {
  if (logFd < 0) return;
  char line[160];
  const int length =
      rule.hold ? snprintf(line, sizeof line, "%s held=%ld call=%ld thread=%s\n", rule.function, rule.holdSeconds, call,
                           thread)
                : snprintf(line, sizeof line, "%s errno=%d call=%ld thread=%s\n", rule.function, rule.error, call, thread);
  if (length > 0) writeAll(logFd, line, static_cast<size_t>(length));
}

// The calling thread waits, blocked (never spinning: it may be a real-time thread).
void holdFor(long seconds) {
  for (long left = seconds; seconds == HOLD_FOR_EVER || left > 0; --left) {
    const struct timespec second = {1, 0};
    syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &second, nullptr);
  }
}

bool meetsConditions(const Rule& rule, const char* thread) {
  if (rule.thread[0] != '\0' && strcmp(rule.thread, thread) != 0) return false;
  if (rule.caller[0][0] == '\0' && rule.from[0] == '\0') return true;
  void* frames[64];
  const int count = backtrace(frames, 64);
  for (const char* caller : rule.caller) {
    if (caller[0] != '\0' && !zeq_fault::anyFrameIn(frames, count, caller)) return false;
  }
  if (rule.from[0] != '\0') {
    const char* innermost = zeq_fault::innermostFunction(frames, count);
    if (innermost == nullptr || strstr(innermost, rule.from) == nullptr) return false;
  }
  return true;
}

// libfiu asks this for every call of an enabled point.
int decide(const char* name, int* failnum, void** failinfo, unsigned int*) {
  char thread[16];
  threadName(thread);
  for (int i = 0; i < ruleCount; ++i) {
    Rule& rule = rules[i];
    if (strcmp(rule.point, name) != 0 || !meetsConditions(rule, thread)) continue;
    const long call = rule.calls.fetch_add(1) + 1;
    if (call < rule.nth || (rule.times != ALL_CALLS && call >= rule.nth + rule.times)) continue;
    record(rule, call, thread);
    if (rule.hold) {
      holdFor(rule.holdSeconds);
      return 0;
    }
    *failnum = 1;
    *failinfo = reinterpret_cast<void*>(static_cast<intptr_t>(rule.error));
    return 1;
  }
  return 0;
}

int errorNamed(const char* text, const char* rule) {
  for (const ErrorName& error : ERRORS) {
    if (strcmp(error.name, text) == 0) return error.value;
  }
  char* end;
  const long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value <= 0) refuse("unknown errno", rule);
  return static_cast<int>(value);
}

void copyBounded(char* target, size_t capacity, const char* text, const char* rule) {
  if (strlen(text) >= capacity) refuse("value too long", rule);
  strcpy(target, text);
}

void parseRule(char* text) {
  if (ruleCount == MAX_RULES) refuse("too many rules", text);
  char whole[256];
  snprintf(whole, sizeof whole, "%s", text);
  Rule& rule = rules[ruleCount++];
  rule.nth = 1;
  rule.times = 1;
  rule.holdSeconds = HOLD_FOR_EVER;
  char* saved;
  char* item = strtok_r(text, ",", &saved);
  char* equals = item ? strchr(item, '=') : nullptr;
  if (equals == nullptr) refuse("a rule is FUNCTION=ERRNO[,CONDITION...]", whole);
  *equals = '\0';
  copyBounded(rule.function, sizeof rule.function, item, whole);
  rule.hold = strcmp(equals + 1, "hold") == 0;
  rule.error = rule.hold ? 0 : errorNamed(equals + 1, whole);
  const char* point = strchr(rule.function, '/') != nullptr ? rule.function : nullptr;
  for (const FiuPoint& known : FIU_POINTS) {
    if (strcmp(known.function, rule.function) == 0) point = known.point;
  }
  char own[80];
  if (point == nullptr) {
    snprintf(own, sizeof own, "zeq/%s", rule.function);
    point = own;
  }
  copyBounded(rule.point, sizeof rule.point, point, whole);
  while ((item = strtok_r(nullptr, ",", &saved)) != nullptr) {
    equals = strchr(item, '=');
    if (equals == nullptr) refuse("a condition is NAME=VALUE", whole);
    *equals = '\0';
    const char* value = equals + 1;
    if (strcmp(item, "thread") == 0) {
      copyBounded(rule.thread, sizeof rule.thread, value, whole);
    } else if (strcmp(item, "caller") == 0) {
      int free = 0;
      while (free < MAX_CALLERS && rule.caller[free][0] != '\0') ++free;
      if (free == MAX_CALLERS) refuse("too many caller conditions", whole);
      copyBounded(rule.caller[free], sizeof rule.caller[free], value, whole);
    } else if (strcmp(item, "from") == 0) {
      copyBounded(rule.from, sizeof rule.from, value, whole);
    } else if (strcmp(item, "nth") == 0) {
      rule.nth = strtol(value, nullptr, 10);
      if (rule.nth < 1) refuse("nth counts from 1", whole);
    } else if (strcmp(item, "times") == 0) {
      rule.times = strcmp(value, "all") == 0 ? ALL_CALLS : strtol(value, nullptr, 10);
      if (rule.times == 0 || rule.times < ALL_CALLS) refuse("times is a count or all", whole);
    } else if (strcmp(item, "for") == 0) {
      rule.holdSeconds = strtol(value, nullptr, 10);
      if (!rule.hold || rule.holdSeconds < 1) refuse("for gives a held call's seconds", whole);
    } else {
      refuse("unknown condition", whole);
    }
  }
}

void (*gcovDump)() = nullptr;

void dumpCoverageAndEnd(int signal) {
  gcovDump();
  _exit(128 + signal);
}

__attribute__((constructor)) void configure() {
  // libfiu's POSIX preload, set up before this library, seeds the C library's generator, which the
  // PD's unseeded rand() shares: back to the state of a process that never seeded it, so that
  // modA reads the same sensor values as without the preload.
  srandom(1);
  gcovDump = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "__gcov_dump"));
  // A SIGTERM the process was started with ignored stays ignored, as it would without the library.
  struct sigaction inherited = {};
  sigaction(SIGTERM, nullptr, &inherited);
  if (gcovDump != nullptr && inherited.sa_handler != SIG_IGN) {
    struct sigaction action = {};
    action.sa_handler = dumpCoverageAndEnd;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
  }

  const char* logPath = getenv("ZEQ_FAULT_LOG");
  if (logPath != nullptr && logPath[0] != '\0') {
    logFd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  const char* configured = getenv("ZEQ_FAULT");
  if (configured == nullptr || configured[0] == '\0') return;
  static char text[2048];
  if (strlen(configured) >= sizeof text) refuse("ZEQ_FAULT too long", "");
  strcpy(text, configured);
  char* saved;
  for (char* rule = strtok_r(text, ";", &saved); rule != nullptr; rule = strtok_r(nullptr, ";", &saved)) {
    parseRule(rule);
  }
  bool callers = false;
  for (int i = 0; i < ruleCount; ++i) callers = callers || rules[i].caller[0][0] != '\0' || rules[i].from[0] != '\0';
  if (callers) {
    // A process without a symbol table (a shell that starts the PD, say) is not the one the rules
    // are written for: it takes none.
    if (!zeq_fault::loadFunctionNames()) ruleCount = 0;
    // The first backtrace loads the unwinder, which allocates: not inside a wrapped call.
    void* frames[4];
    backtrace(frames, 4);
  }
  fiu_init(0);
  for (int i = 0; i < ruleCount; ++i) {
    bool enabled = false;
    for (int j = 0; j < i; ++j) enabled = enabled || strcmp(rules[j].point, rules[i].point) == 0;
    if (!enabled && fiu_enable_external(rules[i].point, 1, nullptr, 0, decide) != 0) {
      refuse("libfiu refused the point", rules[i].point);
    }
  }
}

// Whether this call of `point` is to fail, and with which errno.
bool injected(const char* point, int* error) {
  if (fiu_fail(point) == 0) return false;
  *error = static_cast<int>(reinterpret_cast<intptr_t>(fiu_failinfo()));
  return true;
}

// The same for a function that reports failure by returning -1 and setting errno: errno is set.
bool failsWithErrno(const char* point) {
  int error;
  if (!injected(point, &error)) return false;
  errno = error;
  return true;
}

template <typename Function>
Function next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) refuse("no next definition of", name);
  return reinterpret_cast<Function>(found);
}

}  // namespace

// A wrapped function that reports failure by returning -1 and setting errno.
#define ZEQ_FAULT_ERRNO_CALL(ret, name, params, args)                         \
  extern "C" ret name params {                                                \
    static auto real = next<ret(*) params>(#name);                            \
    if (failsWithErrno("zeq/" #name)) return -1;                              \
    return real args;                                                         \
  }

// A wrapped function that reports failure by returning the error number.
#define ZEQ_FAULT_RESULT_CALL(name, params, args)                             \
  extern "C" int name params {                                                \
    static auto real = next<int(*) params>(#name);                            \
    int error;                                                                \
    if (injected("zeq/" #name, &error)) return error;                         \
    return real args;                                                         \
  }

ZEQ_FAULT_ERRNO_CALL(int, sem_init, (sem_t * s, int shared, unsigned value), (s, shared, value))
ZEQ_FAULT_ERRNO_CALL(int, sem_wait, (sem_t * s), (s))
ZEQ_FAULT_ERRNO_CALL(int, sem_timedwait, (sem_t * s, const struct timespec* deadline), (s, deadline))
ZEQ_FAULT_ERRNO_CALL(int, sem_post, (sem_t * s), (s))
ZEQ_FAULT_ERRNO_CALL(int, sigwaitinfo, (const sigset_t* set, siginfo_t* info), (set, info))
ZEQ_FAULT_ERRNO_CALL(int, timer_create, (clockid_t clock, struct sigevent* event, timer_t* timer),
                     (clock, event, timer))
ZEQ_FAULT_ERRNO_CALL(int, timer_settime,
                     (timer_t timer, int flags, const struct itimerspec* value, struct itimerspec* old),
                     (timer, flags, value, old))
ZEQ_FAULT_ERRNO_CALL(int, timer_delete, (timer_t timer), (timer))
ZEQ_FAULT_ERRNO_CALL(int, clock_gettime, (clockid_t clock, struct timespec* time), (clock, time))
ZEQ_FAULT_ERRNO_CALL(int, nanosleep, (const struct timespec* duration, struct timespec* remaining),
                     (duration, remaining))
ZEQ_FAULT_ERRNO_CALL(int, fstat, (int fd, struct stat* status), (fd, status))
ZEQ_FAULT_ERRNO_CALL(int, setsockopt, (int sock, int level, int option, const void* value, socklen_t length),
                     (sock, level, option, value, length))

ZEQ_FAULT_RESULT_CALL(pthread_create,
                      (pthread_t * thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* argument),
                      (thread, attributes, entry, argument))
ZEQ_FAULT_RESULT_CALL(pthread_attr_init, (pthread_attr_t * attributes), (attributes))
ZEQ_FAULT_RESULT_CALL(pthread_attr_destroy, (pthread_attr_t * attributes), (attributes))
ZEQ_FAULT_RESULT_CALL(pthread_attr_setstacksize, (pthread_attr_t * attributes, size_t size), (attributes, size))
ZEQ_FAULT_RESULT_CALL(pthread_attr_setschedpolicy, (pthread_attr_t * attributes, int policy), (attributes, policy))
ZEQ_FAULT_RESULT_CALL(pthread_attr_setinheritsched, (pthread_attr_t * attributes, int inherit),
                      (attributes, inherit))
ZEQ_FAULT_RESULT_CALL(pthread_attr_setschedparam, (pthread_attr_t * attributes, const struct sched_param* parameters),
                      (attributes, parameters))
ZEQ_FAULT_RESULT_CALL(pthread_setschedparam, (pthread_t thread, int policy, const struct sched_param* parameters),
                      (thread, policy, parameters))
ZEQ_FAULT_RESULT_CALL(pthread_sigmask, (int how, const sigset_t* set, sigset_t* old), (how, set, old))

extern "C" int prctl(int option, ...) {
  static auto real = next<int (*)(int, ...)>("prctl");
  va_list arguments;
  va_start(arguments, option);
  unsigned long more[4];
  for (unsigned long& argument : more) argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  if (failsWithErrno("zeq/prctl")) return -1;
  return real(option, more[0], more[1], more[2], more[3]);
}

extern "C" int openat(int directory, const char* name, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  if (failsWithErrno("zeq/openat")) return -1;
  return real(directory, name, flags, mode);
}

// A write that goes in short; libfiu's own point of write comes after it.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  int kept;
  if (injected("zeq/short_write", &kept) && static_cast<size_t>(kept) < count) count = static_cast<size_t>(kept);
  return real(fd, buffer, count);
}

// inet_aton reports failure as 0 and sets no errno.
extern "C" int inet_aton(const char* text, struct in_addr* address) {
  static auto real = next<int (*)(const char*, struct in_addr*)>("inet_aton");
  int error;
  if (injected("zeq/inet_aton", &error)) return 0;
  return real(text, address);
}
