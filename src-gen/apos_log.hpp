// The floor of the platform's logging, in APOS: what APOS needs to report its own failures and
// what the logging layer above (ecoaLog) builds on. A diagnostic of the table is formatted here,
// its kind's rate limit is applied here, and a container line ("$4_<origin>~Level1/<s> <ns>:...")
// is formatted and sent on its two routes (the monitoring circuit, then the console) here.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "diagnostics.hpp"

// The level words of container lines, Level1 to Level3. Every diagnostic is at Level1.
constexpr const char* CONTAINER_LEVEL_WORDS[] = {"Level1", "Level2", "Level3"};

// The length snprintf reports, cut to what a buffer of `bufferSize` holds.
int Formatted_Length(int result, size_t bufferSize);

// Formats a report as its format says, as snprintf would with the same values: at most
// room - 1 bytes and a terminating NUL. Returns the length of the whole text, cut or not.
int Diagnostic_Format(const Diagnostic_Report& report, char* into, size_t room);

// A report's text as the platform logs it: a fixed text is its format; any other is formatted
// into a buffer of the diagnostic's size and cut to what that holds.
class Diagnostic_Text {
 public:
  explicit Diagnostic_Text(const Diagnostic_Report& report);
  Diagnostic_Text(const Diagnostic_Text&) = delete;
  Diagnostic_Text& operator=(const Diagnostic_Text&) = delete;
  const char* data() const { return text_; }
  int length() const { return length_; }

 private:
  char buffer_[DIAGNOSTIC_MAX_BUFFER];
  const char* text_;
  int length_;
};

// Whether a report may go out now: a report of a rate-limited kind counts against the limit of
// its kind (log_throttle), and beyond it is counted instead of formatted.
bool Diagnostic_Admitted(const Diagnostic_Report& report);

// One container line, "<prefix><level word>/<s> <ns>:<text>" with the wall-clock time, formatted
// into a buffer of the text's length and 50 bytes more (the longest prefix, level word, both
// numbers and the terminator): on the stack for an ordinary line, on the heap for a long one.
class Container_Line {
 public:
  Container_Line(const char* prefix, const char* levelWord, const char* text, int textLength);
  Container_Line(const Container_Line&) = delete;
  Container_Line& operator=(const Container_Line&) = delete;
  char* data() { return data_; }
  int length() const { return length_; }

 private:
  char local_[512];
  std::unique_ptr<char[]> large_;
  char* data_ = local_;
  int length_ = 0;
};

// A line's `length` bytes as one datagram on the monitoring circuit; whether it went is not
// examined.
void APOS_Send_Monitoring_Line(char* line, int length);
// A container line's two routes: the monitoring circuit, then the line up to its terminator on
// the console.
void APOS_Send_Container_Line(char* line, int length);

// A container line at Level1 with an origin's prefix, on both routes.
void APOS_Container_Text(Diagnostic_Origin origin, const char* text, int textLength);

// APOS's own diagnostics (its calls, sockets, message queue and console), within their rate limit:
// a plain line on the console, or a container line on both routes.
void APOS_Diagnostic(const Diagnostic_Report& report);

// Failed calls as the reports APOS gives for them, for the caller to log once it may print (the
// console cannot print while it starts its writer). Room for every call of a thread's start (five
// attributes, the start, the attributes' end) and two semaphores.
struct Deferred_Reports {
  std::array<Diagnostic_Report, 9> reports{};
  size_t count = 0;
  void add(const Diagnostic_Report& report) {
    if (count < reports.size()) reports[count++] = report;
  }
  void log() const {
    for (size_t i = 0; i < count; ++i) APOS_Diagnostic(reports[i]);
  }
};
