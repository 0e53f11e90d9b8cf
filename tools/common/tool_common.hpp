// What the PD's peer tools share: their clock column, their loopback sockets, the parsing of
// their arguments, and the signals that end them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zeq_tools {

using Clock = std::chrono::steady_clock;

// The exit statuses of the peers, the same in each; each tool's --help says which it uses.
constexpr int EXIT_DONE = 0;             // ended as asked (quit, a signal, its time, its input)
constexpr int EXIT_CANNOT_RUN = 1;      // could not start (its port is taken), or ran out of memory
constexpr int EXIT_USAGE = 2;            // a wrong argument
constexpr int EXIT_COMMAND_REFUSED = 3;  // a command was refused, or what it sends could not be sent
constexpr int EXIT_NO_ANSWER = 4;        // the PD did not answer a request in the time asked for

// The wall-clock time of day with milliseconds, "HH:MM:SS.mmm", that opens every printed line:
// now, or at a time stamp of realTimeNs().
std::string timeOfDay();
std::string timeOfDay(int64_t realNs);
// The wall-clock time as UTC nanoseconds since the epoch, the time stamp of a JSON record.
int64_t realTimeNs();

// The project's version, as the build configured it ("1.0").
const char* version();
// Prints "<tool> (zeq) <version>" and gives the exit status of --version, 0.
int printVersion(const char* tool);

// A UDP socket bound to 127.0.0.1:port, or -1 with the reason in `error`.
int bindLoopbackUdp(uint16_t port, std::string& error);
bool sendToLoopback(int sock, uint16_t port, const void* data, size_t size, std::string& error);

// Decimal, or hexadecimal after 0x; nothing if the text is not a whole number up to `maximum`.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t maximum);
// Seconds as a decimal number (fractions allowed), from 0 up to a day.
std::optional<Clock::duration> parseSeconds(std::string_view text);
// A UDP port, 1 to 65535.
std::optional<uint16_t> parsePort(std::string_view text);

// Blocks SIGINT, SIGTERM and SIGHUP and returns a descriptor that becomes readable when one of
// them arrives, so that the tools end through their ordinary loop. A signal that the tool was
// started with ignored (as a shell does for background jobs) stays ignored.
int terminationSignals();

// Prints "<tool>: <what>" on standard error and gives the exit status of a usage error.
int usageError(const char* tool, const std::string& what);
// The usage error for what getopt_long (with ':' first in its option string) refused.
int refusedOption(const char* tool, int choice, char** argv);
// The usage error for a word left after the options, if there is one.
std::optional<int> leftOver(const char* tool, int argc, char** argv);

// The options of a program that takes nothing but "--name VALUE" and "--name" (the benchmarks),
// each naming where its value goes: a whole number within its range, a word (one of `choices`
// unless there are none), or a flag.
struct NumberOption {
  const char* name;
  int* value;
  int low;
  int high;
};
struct WordOption {
  const char* name;
  std::string* value;
  std::vector<std::string> choices;
};
struct FlagOption {
  const char* name;
  bool* value;
};
using ProgramOption = std::variant<NumberOption, WordOption, FlagOption>;
// Reads the arguments into the options' values. --help (-h) prints `usage` and ends the program
// with 0; an unknown option, a missing value, a value out of range or a word left over ends it
// with a usage error (2).
void parseProgramOptions(const char* program, const char* usage, int argc, char** argv,
                         const std::vector<ProgramOption>& options);

// The tool's options from its parser, whose exit status instead (help, a wrong argument) ends
// the tool at once. Standard output goes out line by line from here on, so that each line
// reaches a pipe as it is printed.
template <typename Options>
Options startTool(const std::variant<Options, int>& parsed) {
  if (const int* status = std::get_if<int>(&parsed)) exit(*status);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return std::get<Options>(parsed);
}

// The socket on 127.0.0.1:port where the tool receives. When the port is taken it says so,
// naming what else may hold it, and ends the tool with EXIT_CANNOT_RUN.
int listenOrExit(const char* tool, uint16_t port, const char* holder);

}  // namespace zeq_tools
