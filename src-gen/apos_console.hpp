// The PD's console (standard output), written by one thread that is on no real-time path.
//
// Every line the PD prints is copied whole and in order into one bounded buffer; the console
// writer, a thread of ordinary scheduling named "zeq_console" with every signal blocked, writes
// what the buffer holds to descriptor 1, several lines to a write when they have piled up. A
// printing thread never waits for the console: it holds the buffer's lock (a priority-inheritance
// mutex) only to copy its line, and a line that does not fit is dropped and counted. Lines whose
// write fails (a closed pipe, a file-size limit, a full disk) are counted the same way. Once
// standard output takes lines again, the writer says how many were lost, in one line:
//   "console: 12 lines dropped: standard output did not keep up\n"
//   "console: 12 lines dropped: writing standard output failed (errno 32)\n"
// Descriptor 1 is left as it was inherited (the shell or terminal shares it): no O_NONBLOCK.
// Should the writer not start, the process says so once and each line is written by the thread
// that prints it, at once or not at all: a line that standard output does not take at once is
// dropped and counted the same way, never waited for.
#pragma once

#include <chrono>
#include <cstddef>

// What the buffer holds: at the PD's normal rate about half an hour of lines.
constexpr size_t APOS_CONSOLE_BUFFER_BYTES = 64 * 1024;

// The process's first call: a closed console or a file-size limit must fail a write, not end the
// process, so SIGPIPE and SIGXFSZ are ignored (before any thread exists); then the writer starts.
// The first line printed starts the writer too, in a program that did not call this.
void APOS_Console_Start();

// Queues one line for standard output, a newline added if the text lacks one; an empty text is no
// line. Never waits for room.
void APOS_Console_Write(const char* text, size_t length);

// Tells the writer that a rate-limit summary has become due at the end of its window, so that it
// looks then: an idle writer with no summary due sleeps without a time-out.
void APOS_Console_Summary_Due();

// Waits at most `timeout` until every line queued before the call has been written (or its write
// has failed). True if it was; false on time-out, e.g. while standard output takes nothing.
bool APOS_Console_Drain(std::chrono::milliseconds timeout);

// Ends the process with `status` once what it printed is out, waiting a bounded time for that.
[[noreturn]] void APOS_Console_Exit(int status);
