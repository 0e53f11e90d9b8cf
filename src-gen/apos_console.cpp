#include "apos_console.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "apos_byte_ring.hpp"
#include "apos_log.hpp"
#include "log_throttle.hpp"
#include "osl004_apos.hpp"

namespace {

constexpr size_t CAPACITY = APOS_CONSOLE_BUFFER_BYTES;
// The longest the writer sleeps while a rate-limit summary is due: a window lasts seconds, so this
// only bounds a due time beyond any window.
constexpr int64_t LONGEST_SUMMARY_WAIT_NANOSECONDS = 60 * int64_t{1000000000};
// The writer uses some 8 KiB of it (formatting a summary line, then write); all of it is locked
// with the rest of the memory where the PD may lock it.
constexpr size_t WRITER_STACK_BYTES = 64 * 1024;
constexpr std::chrono::milliseconds EXIT_DRAIN_TIME{2000};

// The buffer, a ring of whole lines, and how far the writer has come. Trivially destructible and
// never destroyed: the writer may still be using it while exit runs. Its semaphores are made when
// the writer starts.
struct Ring {
  Priority_Inheritance_Mutex lock;
  Byte_Ring<CAPACITY> text;
  uint64_t accepted = 0;  // lines queued since the start
  uint64_t written = 0;   // lines queued before this count are written or lost
  uint64_t dropped = 0;   // lines refused for want of room, not yet reported
  unsigned draining = 0;  // drains waiting for the writer (never a printing thread)
  sem_t wake;             // posted when a line lands in an empty ring, or a summary becomes due
  sem_t advanced;         // posted once for each waiting drain when the writer has written
};

Ring& ring() {
  static Ring instance;
  return instance;
}

// The wall-clock time `nanoseconds` from now, as the semaphore waits take it.
timespec deadlineIn(int64_t nanoseconds) {
  Time_Type now;
  Time_Status_Type status;
  Get_Absolute_Local_Time(&now, &status);
  const int64_t at = static_cast<int64_t>(now.Nanoseconds) + nanoseconds;
  return {static_cast<time_t>(now.Seconds) + static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
}

enum class Writer : int { Absent, Running, Failed };
std::atomic<Writer> writer{Writer::Absent};
pthread_t writerThread;
pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;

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

void advanceWritten(Ring& r, uint64_t upTo) {
  unsigned waiting;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
    r.written = std::max(r.written, upTo);
    waiting = r.draining;
  }
  for (unsigned i = 0; i < waiting; ++i) sem_post(&r.advanced);
}

// The line that says how many lines were lost, or nothing when none were.
int report(char* into, const Diagnostic_Report& lost, uint64_t lines) {
  if (lines == 0) return 0;
  const unsigned room = lost.entry().buffer;
  return std::clamp(Diagnostic_Format(lost, into, room), 0, static_cast<int>(room) - 1);
}

constexpr size_t REPORT_ROOM = CONSOLE_REPORT_BUFFER;
// One write: the report of lines whose write failed before, the lines taken from the ring, and the
// report of lines the ring refused while they waited (those came after them).
char outgoing[REPORT_ROOM + CAPACITY + REPORT_ROOM];

void* writerLoop(void*) {
  Name_Calling_Thread("zeq_console");
  Ring& r = ring();
  uint64_t failed = 0;  // lines whose write failed, not yet reported
  int failure = 0;
  for (;;) {
    const size_t before = static_cast<size_t>(
        report(outgoing, ZEQ_DIAGNOSTIC(CONSOLE_WRITE_FAILED, static_cast<unsigned long long>(failed), failure), failed));
    size_t taken;
    uint64_t upTo;
    uint64_t refused;
    {
      std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
      taken = r.text.takeAll(outgoing + before);
      upTo = r.accepted;
      refused = r.dropped;
      r.dropped = 0;
    }
    if (taken == 0 && refused == 0) {
      advanceWritten(r, upTo);
      // Idle: the summaries of windows that have passed, then asleep until a line comes or the
      // next summary is due, without a time-out while none is.
      const int64_t now = Get_Monotonic_Nanoseconds();
      const int64_t due = Log_Throttle_Sweep(now);
      if (due == LOG_THROTTLE_NOTHING_DUE) {
        sem_wait(&r.wake);
      } else {
        const timespec deadline = deadlineIn(std::min(due - now, LONGEST_SUMMARY_WAIT_NANOSECONDS));
        sem_timedwait(&r.wake, &deadline);
      }
    } else {
      const size_t after = static_cast<size_t>(report(
          outgoing + before + taken,
          ZEQ_DIAGNOSTIC(CONSOLE_DID_NOT_KEEP_UP, static_cast<unsigned long long>(refused)), refused));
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
      advanceWritten(r, upTo);
    }
  }
}

// Without a writer, every line is written by the thread that prints it, and it goes out at once
// or not at all: a line that standard output does not take at once is dropped and counted, as
// one the buffer had no room for, and so is one whose write fails. Descriptor 1 stays as it was
// inherited; the waiting is avoided per write instead: a socket is sent to without waiting, a pipe
// or a terminal is written through a description of its own opened non-blocking, and a file is
// written as ever (a file never holds a writer for long). Where no such description can be had
// (no /proc), a write is made only when poll says there is room, which a line shorter than a
// pipe's atomic size then takes whole.
enum class Direct_Route : int { FILE, SOCKET, OWN_DESCRIPTION, POLLED };
Direct_Route directRoute = Direct_Route::POLLED;
int directDescriptor = STDOUT_FILENO;
// Under the ring's lock, which orders the lines of the printing threads.
uint64_t directDropped = 0;
uint64_t directFailed = 0;
int directFailure = 0;

void chooseDirectRoute() {
  struct stat console;
  if (fstat(STDOUT_FILENO, &console) != 0) return;
  if (S_ISREG(console.st_mode) || S_ISBLK(console.st_mode)) {
    directRoute = Direct_Route::FILE;
  } else if (S_ISSOCK(console.st_mode)) {
    directRoute = Direct_Route::SOCKET;
  } else {
    const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return;
    directDescriptor = own;
    directRoute = Direct_Route::OWN_DESCRIPTION;
  }
}

// Writes the parts now, whole: 0 when they went out, EAGAIN when standard output did not take
// them at once (a line it took in part is lost all the same), or the error of the write.
int writeNow(iovec* parts, int count) {
  if (directRoute == Direct_Route::POLLED) {
    pollfd console = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&console, 1, 0) == 0) return EAGAIN;
  }
  for (;;) {
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t wrote = directRoute == Direct_Route::SOCKET
                              ? sendmsg(STDOUT_FILENO, &message, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : writev(directDescriptor, parts, count);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    auto done = static_cast<size_t>(wrote);
    while (count > 0 && done >= parts[0].iov_len) {
      done -= parts[0].iov_len;
      ++parts;
      --count;
    }
    if (count == 0) return 0;
    parts[0].iov_base = static_cast<char*>(parts[0].iov_base) + done;
    parts[0].iov_len -= done;
    // A file takes the rest with the next write, or says why not; any other output is not waited for.
    if (directRoute != Direct_Route::FILE) return EAGAIN;
  }
}

void writeDirectly(const char* text, size_t length) {
  std::lock_guard<Priority_Inheritance_Mutex> held(ring().lock);
  char reports[2 * REPORT_ROOM];
  int reported = report(reports, ZEQ_DIAGNOSTIC(CONSOLE_WRITE_FAILED, static_cast<unsigned long long>(directFailed),
                                                directFailure),
                        directFailed);
  reported += report(reports + reported,
                     ZEQ_DIAGNOSTIC(CONSOLE_DID_NOT_KEEP_UP, static_cast<unsigned long long>(directDropped)),
                     directDropped);
  char newline[] = "\n";
  iovec parts[3] = {{reports, static_cast<size_t>(reported)},
                    {const_cast<char*>(text), length},
                    {newline, text[length - 1] == '\n' ? 0u : 1u}};
  const int result = writeNow(parts, 3);
  if (result == 0) {
    directDropped = 0;
    directFailed = 0;
  } else if (result == EAGAIN) {
    ++directDropped;
  } else {
    // The reports that did not go out stand for lines of their own kind still.
    ++directFailed;
    directFailure = result;
  }
}

// What goes wrong while the writer starts is said once its state is settled, through the console
// itself (or straight to descriptor 1 when there is no writer): never from within the start.
bool startWriter() {
  Deferred_Reports failures;
  bool failedNow = false;
  pthread_mutex_lock(&startLock);
  if (writer.load() == Writer::Absent) {
    Ring& r = ring();
    // Without its semaphores the writer could not wait for lines, and drains not for the writer.
    const bool ready = Initialise_Private_Semaphore(&r.wake, 0, failures) == 0 &&
                       Initialise_Private_Semaphore(&r.advanced, 0, failures) == 0;
    const int result = ready ? Start_Ordinary_Thread(&writerThread, WRITER_STACK_BYTES, writerLoop, failures) : -1;
    if (result != 0) {
      chooseDirectRoute();
      failedNow = true;
    }
    writer.store(result == 0 ? Writer::Running : Writer::Failed);
  }
  pthread_mutex_unlock(&startLock);
  failures.log();
  if (failedNow) APOS_Diagnostic(ZEQ_DIAGNOSTIC(CONSOLE_WITHOUT_WRITER));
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
    writeDirectly(text, length);
    return;
  }
  const bool whole = text[length - 1] == '\n';
  const size_t needed = length + (whole ? 0 : 1);
  Ring& r = ring();
  bool wasEmpty;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
    if (needed > r.text.room()) {
      ++r.dropped;
      return;
    }
    wasEmpty = r.text.used == 0;
    r.text.put(text, length);
    if (!whole) r.text.put("\n", 1);
    ++r.accepted;
  }
  if (wasEmpty) sem_post(&r.wake);
}

void APOS_Console_Summary_Due() {
  if (writer.load(std::memory_order_acquire) == Writer::Running) sem_post(&ring().wake);
}

bool APOS_Console_Drain(std::chrono::milliseconds timeout) {
  if (writer.load(std::memory_order_acquire) != Writer::Running) return true;
  if (pthread_equal(pthread_self(), writerThread)) return false;
  Ring& r = ring();
  const timespec deadline = deadlineIn(std::chrono::nanoseconds(timeout).count());
  uint64_t target;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
    target = r.accepted;
    if (r.written >= target) return true;
    ++r.draining;
  }
  return Byte_Ring_Wait_Until_Written(r, target, deadline);
}

void APOS_Console_Exit(int status) {
  APOS_Console_Drain(EXIT_DRAIN_TIME);
  exit(status);
}
