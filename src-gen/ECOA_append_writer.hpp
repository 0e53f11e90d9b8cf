// Lines appended to files (modA's data.log) by one thread that is on no real-time path.
//
// No thread of the platform opens, writes or closes such a file itself: it copies each line whole,
// in order, into one bounded buffer, and the file writer, a thread of ordinary scheduling named
// "zeq_files" with every signal blocked, takes the lines out and appends each one as AppendFile
// does (opened afresh, written in one write, closed again), so that the file gets the same bytes
// in the same order, with the same failure and recovery lines. A slow disk, a full one or a hung
// network mount then holds up the writer alone. The writer is woken when lines are handed to it
// and otherwise waits without a time-out. A line that finds the buffer full is dropped and
// counted, and once the writer has caught up it says how many, in one container line:
//   "$4_GENERIC~Level1/<s> <ns>:data.log: 12 lines dropped: its writer did not keep up\n"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ECOA_append_file.hpp"

// What the buffer holds: for data.log, some 150 ticks' lines, seven minutes of a writer held up.
constexpr size_t ECOA_APPEND_WRITER_BUFFER_BYTES = 32 * 1024;

// A file whose lines go through the writer. It lives as long as the process (static storage), and
// is never destroyed: the writer may still be at it while the process exits.
class Queued_Append_File {
 public:
  // name: as AppendFile takes it.
  explicit constexpr Queued_Append_File(const char* name) : file_(name) {}
  ~Queued_Append_File() {}
  Queued_Append_File(const Queued_Append_File&) = delete;
  Queued_Append_File& operator=(const Queued_Append_File&) = delete;

  // Queues one line (its newline included) for the file, copied whole. Never waits: a line that
  // does not fit is dropped and counted.
  void queueLine(const char* line, size_t length);
  // Hands the lines queued so far to the writer. Until then the writer is not woken for them, so
  // that a caller on a real-time path can leave the wake-up to the end of its work.
  void flush();

 private:
  friend struct Append_Writer_Access;
  union {
    AppendFile file_;  // opened, written and closed by the writer alone
  };
  uint64_t dropped_ = 0;  // lines refused for want of room, not yet reported; under the buffer's lock
  bool enlisted_ = false;
  Queued_Append_File* next_ = nullptr;  // the writer's list of files that have had lines
};

// Starts the writer; once, before the platform's real-time threads exist. Without it lines are
// queued, and dropped once the buffer is full, but nothing is written. A writer that cannot start
// is said once, and every line is then dropped.
void ECOA_Append_Writer_Start();

// Waits at most `timeout` until every line queued before the call has been appended (or its
// append has failed), waking the writer for lines not yet handed to it. True if they have; false
// on time-out, or when no writer runs.
bool ECOA_Append_Writer_Drain(std::chrono::milliseconds timeout);
