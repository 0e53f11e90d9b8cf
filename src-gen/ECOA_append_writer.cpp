#include "ECOA_append_writer.hpp"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "apos_byte_ring.hpp"
#include "apos_health.hpp"
#include "ecoaLog.hpp"
#include "osl004_apos.hpp"

// The writer's own access to a file: the AppendFile it appends with, the file's count of lines
// refused, and the next file of its list.
struct Append_Writer_Access {
  static AppendFile& file(Queued_Append_File& queued) { return queued.file_; }
  static uint64_t& dropped(Queued_Append_File& queued) { return queued.dropped_; }
  static Queued_Append_File* next(const Queued_Append_File& queued) { return queued.next_; }
};

namespace {

using Access = Append_Writer_Access;

constexpr size_t CAPACITY = ECOA_APPEND_WRITER_BUFFER_BYTES;
// The writer uses some 16 KiB of it: the walk of a path (two paths' worth of buffer), then a
// failure line formatted and logged.
constexpr size_t WRITER_STACK_BYTES = 64 * 1024;
constexpr std::chrono::milliseconds EXIT_DRAIN_TIME{1000};

// Each line in the buffer: the file it is for and its length, then its bytes.
struct Entry_Header {
  Queued_Append_File* file;
  size_t length;
};

// The buffer, a ring of entries, and how far the writer has come. Trivially destructible and never
// destroyed: the writer may still be using it while exit runs. Its semaphores are made when the
// writer starts.
struct Ring {
  Priority_Inheritance_Mutex lock;
  Byte_Ring<CAPACITY> entries;
  uint64_t accepted = 0;  // lines queued since the start
  uint64_t written = 0;   // lines queued before this count are appended or lost
  bool handed = false;    // lines in the ring that have been handed to the writer
  bool waiting = false;   // the writer waits for lines: the first hand-over wakes it
  unsigned draining = 0;  // drains waiting for the writer
  Queued_Append_File* files = nullptr;  // every file that has had a line
  sem_t wake;
  sem_t advanced;  // posted once for each waiting drain when the writer has caught up
};

Ring& ring() {
  static Ring instance;
  return instance;
}

enum class Writer : int { Absent, Running, Failed };
std::atomic<Writer> writer{Writer::Absent};
pthread_t writerThread;

// Wakes the writer if it waits and there is something for it. The caller holds the lock.
bool wakeIfWaiting(Ring& r) {
  if (!r.waiting || r.entries.used == 0) return false;
  r.waiting = false;
  return true;
}

// The lines taken out of the ring, written from here.
char batch[CAPACITY];

void appendOne(Queued_Append_File& queued, const char* line, size_t length) {
  AppendFile& file = Access::file(queued);
  if (file.open()) file.appendLine(line, length);
  file.close();
}

// The next file with lines refused since it was last looked at, and how many.
bool takeDropped(Ring& r, Queued_Append_File** file, uint64_t* lines) {
  std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
  for (Queued_Append_File* each = r.files; each != nullptr; each = Access::next(*each)) {
    uint64_t& dropped = Access::dropped(*each);
    if (dropped == 0) continue;
    *file = each;
    *lines = dropped;
    dropped = 0;
    return true;
  }
  return false;
}

void* fileWriterLoop(void*) {
  Name_Calling_Thread("zeq_files");
  Ring& r = ring();
  for (;;) {
    size_t taken;
    uint64_t upTo;
    {
      std::unique_lock<Priority_Inheritance_Mutex> held(r.lock);
      while (r.entries.used == 0 || !r.handed) {
        r.waiting = true;
        held.unlock();
        while (sem_wait(&r.wake) != 0 && errno == EINTR) {
        }
        held.lock();
      }
      r.handed = false;
      taken = r.entries.takeAll(batch);
      upTo = r.accepted;
    }
    for (size_t at = 0; at < taken;) {
      Entry_Header header;
      memcpy(&header, batch + at, sizeof header);
      appendOne(*header.file, batch + at + sizeof header, header.length);
      at += sizeof header + header.length;
    }
    // The lines refused while these waited came after them.
    Queued_Append_File* file;
    uint64_t lines;
    while (takeDropped(r, &file, &lines)) {
      logDiagnostic(ZEQ_DIAGNOSTIC(FILE_LINES_NOT_QUEUED, Access::file(*file).name(),
                                   static_cast<unsigned long long>(lines)));
    }
    unsigned waiting;
    {
      std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
      r.written = std::max(r.written, upTo);
      waiting = r.draining;
    }
    for (unsigned i = 0; i < waiting; ++i) sem_post(&r.advanced);
  }
}

void drainAtExit() { ECOA_Append_Writer_Drain(EXIT_DRAIN_TIME); }

}  // namespace

void Queued_Append_File::queueLine(const char* line, size_t length) {
  if (length == 0) return;
  Ring& r = ring();
  const Entry_Header header = {this, length};
  std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
  if (!enlisted_) {
    next_ = r.files;
    r.files = this;
    enlisted_ = true;
  }
  if (writer.load(std::memory_order_acquire) == Writer::Failed || sizeof header + length > r.entries.room()) {
    ++dropped_;
    return;
  }
  r.entries.put(&header, sizeof header);
  r.entries.put(line, length);
  ++r.accepted;
}

void Queued_Append_File::flush() {
  Ring& r = ring();
  bool wake;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
    if (r.entries.used == 0) return;
    r.handed = true;
    wake = wakeIfWaiting(r);
  }
  if (wake) sem_post(&r.wake);
}

void ECOA_Append_Writer_Start() {
  if (writer.load() != Writer::Absent) return;
  Ring& r = ring();
  Deferred_Reports failures;
  // Without its semaphores the writer could not wait for lines, and drains not for the writer.
  const bool ready = Initialise_Private_Semaphore(&r.wake, 0, failures) == 0 &&
                     Initialise_Private_Semaphore(&r.advanced, 0, failures) == 0;
  const int result = ready ? Start_Ordinary_Thread(&writerThread, WRITER_STACK_BYTES, fileWriterLoop, failures) : -1;
  failures.log();
  if (result != 0) {
    // What was queued before is lost with what comes: nothing will ever write it.
    {
      std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
      writer.store(Writer::Failed, std::memory_order_release);
      r.entries.used = 0;
    }
    logDiagnostic(ZEQ_DIAGNOSTIC(FILE_WRITER_NOT_STARTED));
    // A PD that can write none of its files lacks a part, as one without a thread does.
    Health_Record_Missing(Platform_Part::FILE_WRITER);
    return;
  }
  writer.store(Writer::Running, std::memory_order_release);
  atexit(drainAtExit);
}

bool ECOA_Append_Writer_Drain(std::chrono::milliseconds timeout) {
  Ring& r = ring();
  uint64_t target;
  bool wake;
  {
    std::lock_guard<Priority_Inheritance_Mutex> held(r.lock);
    target = r.accepted;
    if (r.written >= target || writer.load(std::memory_order_acquire) == Writer::Failed) return true;
    if (writer.load(std::memory_order_acquire) != Writer::Running || pthread_equal(pthread_self(), writerThread)) {
      return false;
    }
    if (r.entries.used > 0) r.handed = true;
    wake = wakeIfWaiting(r);
    ++r.draining;
  }
  if (wake) sem_post(&r.wake);
  const auto deadline = std::chrono::system_clock::now() + timeout;
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(deadline);
  const timespec until = {static_cast<time_t>(seconds.time_since_epoch().count()),
                          static_cast<long>(std::chrono::nanoseconds(deadline - seconds).count())};
  return Byte_Ring_Wait_Until_Written(r, target, until);
}
