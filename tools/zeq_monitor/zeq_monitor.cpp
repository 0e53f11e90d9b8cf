// zeq_monitor: the monitoring listener of a zeq PD on this host. Every datagram that reaches
// 127.0.0.1:60421 (or the port it is given) is one log line of the PD; each is printed on a line of its own, marked by its
// kind, with every control character and every byte outside printable ASCII written as an escape,
// so that nothing a datagram carries can drive the terminal. With --json each line is a JSON
// record of the parts it decodes.
#include <arpa/inet.h>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_line.hpp"
#include "pd_sockets.hpp"
#include "tool_common.hpp"

namespace {

constexpr const char* TOOL = "zeq_monitor";
// Where the PD sends its monitoring lines.
constexpr uint16_t MONITORING_PORT = 60421;

// The order matters: the values index KIND_NAMES and Options::shown, kindOf() tries the tags of
// the kinds before OTHER, and KINDS is the number of kinds. A new kind with a tag belongs before
// OTHER, at the same place in KIND_NAMES.
enum Kind { LIFECYCLE, CONTAINER, MODULE, OTHER, KINDS };

struct KindName {
  const char* name;
  const char* tag;
};
constexpr std::array<KindName, KINDS> KIND_NAMES = {{
    {"lifecycle", "$3_"},
    {"container", "$4_"},
    {"module", "$5_"},
    {"other", nullptr},
}};

Kind kindOf(std::string_view line) {
  for (int kind = 0; kind < OTHER; ++kind) {
    // For a line shorter than three bytes substr() gives what there is, so an empty datagram
    // matches no tag and ends as OTHER.
    if (line.substr(0, 3) == KIND_NAMES[kind].tag) return static_cast<Kind>(kind);
  }
  return OTHER;
}

// One kind by its name, its digit or its tag: "container", "4" and "$4_" are the same.
std::optional<Kind> kindNamed(std::string_view word) {
  for (int kind = 0; kind < KINDS; ++kind) {
    const KindName& known = KIND_NAMES[kind];
    if (word == known.name) return static_cast<Kind>(kind);
    // OTHER has no tag, and a null pointer must not be compared as a string. The second character
    // of the tag is its digit: "$4_" gives "4".
    if (known.tag != nullptr && (word == known.tag || word == std::string_view(known.tag + 1, 1))) {
      return static_cast<Kind>(kind);
    }
  }
  return std::nullopt;
}

// The line as text that is safe on a terminal. One line end closing the datagram is the line's
// own and is left out; every other control character shows as its escape.
std::string visible(std::string_view line) {
  // A datagram "a\n\n" loses its last line end and shows the first as an escape.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string text;
  text.reserve(line.size());
  for (const char c : line) {
    // Without the conversion a byte such as 0xE9 could be negative as a char, fail to match its
    // range and be printed sign-extended, as more than two hexadecimal digits.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      // The backslash is doubled so that the two characters backslash and n in a line stay
      // distinct from an escaped line end.
      case '\\': text += "\\\\"; break;
      case '\a': text += "\\a"; break;
      case '\b': text += "\\b"; break;
      case '\t': text += "\\t"; break;
      case '\n': text += "\\n"; break;
      case '\v': text += "\\v"; break;
      case '\f': text += "\\f"; break;
      case '\r': text += "\\r"; break;
      default:
        // DEL, 0x7F, is a control character and is left out of the range. An escape takes four
        // characters and the terminating zero, which fit in the eight bytes.
        if (byte >= 0x20 && byte < 0x7F) {
          text += c;
        } else {
          char escape[8];
          snprintf(escape, sizeof escape, "\\x%02x", byte);
          text += escape;
        }
    }
  }
  return text;
}

// The PD's log levels by their number and the word its lines carry.
struct Level {
  int number;
  const char* word;
};
constexpr std::array<Level, 6> MODULE_LEVELS = {
    {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARNING"}, {4, "ERROR"}, {5, "FATAL"}}};
// The numbers go on where the module levels end, so a level's number alone tells which of the two
// tables it comes from.
constexpr std::array<Level, 3> CONTAINER_LEVELS = {{{6, "Level1"}, {7, "Level2"}, {8, "Level3"}}};
// A module instance's lifecycle states.
constexpr std::array<Level, 3> STATES = {{{0, "IDLE"}, {1, "READY"}, {2, "RUNNING"}}};

// Compares the whole word, case included; a word that is not in the table gives no number, which
// addEnumeration() records as null.
template <size_t N>
std::optional<int> numberOf(const std::array<Level, N>& known, std::string_view word) {
  for (const Level& level : known) {
    if (word == level.word) return level.number;
  }
  return std::nullopt;
}

// The PD prints each part of its time stamp, an unsigned 32-bit value, with "%d": past 2^31 it
// shows as negative, and is taken back modulo 2^32. Nothing else is a time stamp's part.
std::optional<uint32_t> timeStampPart(std::string_view digits) {
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  // Ten digits are enough for 4294967295, and they keep the sum below far from overflowing 64
  // bits. A lone "-" has no digits left and is refused.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = 10 * value + static_cast<uint64_t>(digit - '0');
  }
  // A signed 32-bit value goes down to -2147483648, so that is the limit after a minus sign;
  // without one the full unsigned range is accepted.
  if (value > (negative ? 0x80000000u : 0xFFFFFFFFu)) return std::nullopt;
  // "-1" becomes 4294967295 and "-2147483648" becomes 2147483648. "-0" gives 2^32, which the cast
  // brings back to 0.
  return static_cast<uint32_t>(negative ? 0x100000000u - value : value);
}

// The line's own closing line end is no part of its text.
std::string_view withoutLineEnd(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Writes two fields from one word: "Level2" gives level 7 and level_name "Level2". An unknown word
// keeps its name beside a null number, so the reader still sees what the PD wrote.
template <size_t N>
void addEnumeration(zeq_tools::JsonObject& record, const char* field, const std::array<Level, N>& known,
                    std::string_view word) {
  const auto number = numberOf(known, word);
  if (number) {
    record.add(field, *number);
  } else {
    record.addJson(field, "null");
  }
  record.add(std::string(field) + "_name", word);
}

// The parts of a "$4_" or "$5_" line: "<source>~<level>/<seconds> <nanoseconds>:<text>", where the
// source is the origin (zeq or GENERIC) of a container line and the PD's name in a module line.
void addLogParts(zeq_tools::JsonObject& record, Kind kind, std::string_view rest) {
  // Each separator is sought from the one before it. In "zeq~Level1/100 5:a:b" they stand at 3,
  // 10, 14 and 16; the colon is the first after the blank, so the text "a:b" keeps its own. When
  // one is not found the next search starts at 0, but its result is not used, as the check below
  // returns.
  const size_t tilde = rest.find('~');
  const size_t slash = rest.find('/', tilde == std::string_view::npos ? 0 : tilde);
  const size_t blank = rest.find(' ', slash == std::string_view::npos ? 0 : slash);
  const size_t colon = rest.find(':', blank == std::string_view::npos ? 0 : blank);
  if (tilde == std::string_view::npos || slash == std::string_view::npos || blank == std::string_view::npos ||
      colon == std::string_view::npos) {
    return;
  }
  const auto seconds = timeStampPart(rest.substr(slash + 1, blank - slash - 1));
  const auto nanoseconds = timeStampPart(rest.substr(blank + 1, colon - blank - 1));
  // Nothing has been added to the record up to here, so a line with a bad time stamp leaves no
  // half-decoded parts behind.
  if (!seconds || !nanoseconds) return;
  record.add(kind == CONTAINER ? "origin" : "pd_name", rest.substr(0, tilde));
  const std::string_view level = rest.substr(tilde + 1, slash - tilde - 1);
  if (kind == CONTAINER) {
    addEnumeration(record, "level", CONTAINER_LEVELS, level);
  } else {
    addEnumeration(record, "level", MODULE_LEVELS, level);
  }
  record.add("seconds", *seconds).add("nanoseconds", *nanoseconds).add("text", withoutLineEnd(rest.substr(colon + 1)));
}

std::string addressText(const sockaddr_in& source) {
  // The "?" stays if the conversion fails; the buffer has room for the longest IPv4 address and
  // its terminating zero.
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
  return text;
}

// One monitoring line as a JSON record: its kind, the whole line as it came, and what it decodes
// into by its kind's form. A line that does not keep to its form has no decoded parts.
zeq_tools::JsonObject monitorRecord(int64_t timeNs, std::string_view line, Kind kind) {
  zeq_tools::JsonObject record = zeq_tools::jsonRecord(timeNs, "monitor");
  if (kind == OTHER) {
    record.addJson("kind", "null");
  } else {
    // The tag's second character is its digit, so "$4_" gives the number 4. OTHER is handled
    // before because its tag is null.
    record.add("kind", KIND_NAMES[kind].tag[1] - '0');
  }
  record.add("kind_name", KIND_NAMES[kind].name).add("line", line).add("size", line.size());
  // A tagged line has at least the three bytes that kindOf() compared. A line of kind OTHER may be
  // shorter, and substr() throws for a start past the end, so it is taken from 0.
  const std::string_view rest = line.substr(kind == OTHER ? 0 : 3);
  if (kind == LIFECYCLE) {
    // "$3_<instance>:<state>"; an instance name holds no colon, a state no line end.
    const std::string_view body = withoutLineEnd(rest);
    // "$3_inst:READY" gives instance "inst", state 1 and state_name "READY". A body without a
    // colon adds neither field.
    const size_t colon = body.rfind(':');
    if (colon != std::string_view::npos) {
      record.add("instance", body.substr(0, colon));
      addEnumeration(record, "state", STATES, body.substr(colon + 1));
    }
  } else if (kind == CONTAINER || kind == MODULE) {
    addLogParts(record, kind, rest);
  }
  return record;
}

// The whole text is one printf format: its arguments must keep the order of the conversions, which
// is the tool's name, the port twice and the three exit statuses, and a literal percent sign would
// have to be doubled.
void printHelp() {
  printf(
      "Usage: %s [options]\n"
      "The monitoring listener of a zeq PD on this host: prints every log line the PD sends to\n"
      "UDP 127.0.0.1:%u (the port the PD sends to; --port changes it), one line each, as\n"
      "  HH:MM:SS.mmm KIND LINE\n"
      "where KIND is\n"
      "  lifecycle  \"$3_\" lines: a module instance's new state (IDLE, READY, RUNNING)\n"
      "  container  \"$4_\" lines: the platform's own messages (\"$4_zeq~\", \"$4_GENERIC~\")\n"
      "  module     \"$5_\" lines: what the module implementations log\n"
      "  other      anything else that arrives on the port\n"
      "The line's own closing newline is left out; backslash, every control character (the BEL of\n"
      "the reset line shows as \\a) and every byte outside printable ASCII are printed as escapes\n"
      "(\\\\, \\a, \\t, \\n, \\r, \\x1b, ...), never raw.\n"
      "\n"
      "Options:\n"
      "  --port PORT           receive on 127.0.0.1:PORT (default %u)\n"
      "  --only KINDS          show only these kinds, a comma-separated list of lifecycle,\n"
      "                        container, module, other (or 3, 4, 5; or $3_, $4_, $5_)\n"
      "  --exit-after SECONDS  end by itself after this long\n"
      "  --pd-pid PID          the PD's process ID: a line that does not come from one of its\n"
      "                        sockets (as /proc/PID/fd and /proc/PID/net/udp show them) is marked\n"
      "                        as foreign, with its source\n"
      "  --pd-pid-file FILE    the same, the PID read from FILE (read again when it changes)"
      "  --json                write JSON lines instead of text (below)\n"
      "  --version             the version\n"
      "  -h, --help            this text\n"
      "\n"
      "JSON lines (--json): one object per datagram, a line each, flushed as it is written:\n"
      "  time_ns      UTC nanoseconds since the epoch at which the datagram was received\n"
      "  type         \"monitor\"\n"
      "  kind         3, 4 or 5 (the tag's digit; null for other), kind_name its name as above\n"
      "  line         the whole datagram, closing line end included, every byte kept: printable\n"
      "               ASCII as itself, any other byte as \\u00XX\n"
      "  size         its bytes\n"
      "and the parts its kind's form decodes into (none where the line does not follow it):\n"
      "  lifecycle    instance; state (0 IDLE, 1 READY, 2 RUNNING; null for another word) and\n"
      "               state_name, the word\n"
      "  container    origin (zeq or GENERIC); level (6 to 8) and level_name (Level1 to Level3);\n"
      "               seconds and nanoseconds, the PD's wall-clock time stamp (unsigned; the PD\n"
      "               prints it signed, so a negative number is read modulo 2^32); text, the\n"
      "               message without its line end\n"
      "  module       pd_name; level (0 to 5) and level_name (TRACE, DEBUG, INFO, WARNING, ERROR,\n"
      "               FATAL); seconds, nanoseconds; text\n"
      "A level the PD has no number for has a null level and its word in level_name. Every record\n"
      "ends with where the datagram came from:\n"
      "  source_address, source_port  the sender's IPv4 address and UDP port\n"
      "  from_pd      with --pd-pid or --pd-pid-file: true when the sender is one of the PD's\n"
      "               sockets, false for a foreign line\n"
      "Errors stay plain text on standard error.\n"
      "\n"
      "It ends on Ctrl-C (SIGINT), SIGTERM or SIGHUP, or after --exit-after.\n"
      "\n"
      "Exit status:\n"
      "  %d  ended as asked\n"
      "  %d  could not start: its port is taken\n"
      "  %d  a wrong argument\n",
      TOOL, MONITORING_PORT, MONITORING_PORT, zeq_tools::EXIT_DONE, zeq_tools::EXIT_CANNOT_RUN, zeq_tools::EXIT_USAGE);
}

struct Options {
  uint16_t port = MONITORING_PORT;
  // Indexed by Kind and all true, so that without --only nothing is hidden. A kind added without
  // its own value here would start as false.
  std::array<bool, KINDS> shown = {true, true, true, true};
  std::optional<zeq_tools::Clock::duration> exitAfter;
  bool json = false;
  std::optional<pid_t> pdPid;
  std::string pdPidFile;
};

// The options, or the exit status to end with at once.
std::variant<Options, int> parseArguments(int argc, char** argv) {
  // The letters are only the values getopt_long() returns for the long names; of the short forms
  // the option string below admits just -h.
  static const option longOptions[] = {{"port", required_argument, nullptr, 'P'},
                                       {"only", required_argument, nullptr, 'o'},
                                       {"exit-after", required_argument, nullptr, 'x'},
                                       {"json", no_argument, nullptr, 'j'},
                                       {"pd-pid", required_argument, nullptr, 'p'},
                                       {"pd-pid-file", required_argument, nullptr, 'f'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  Options options;
  // Keeps getopt from printing its own messages. The colon that opens the option string makes a
  // missing argument come back as ':' instead of '?'; both reach refusedOption() through the
  // default case.
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    switch (choice) {
      case 'h': printHelp(); return 0;
      case 'V': return zeq_tools::printVersion(TOOL);
      case 'j': options.json = true; break;
      case 'p': {
        // The limit is the largest positive 32-bit pid_t, so the cast below cannot turn the number
        // negative.
        const auto pid = zeq_tools::parseUnsigned(optarg, 0x7FFFFFFF);
        if (!pid || *pid == 0) return zeq_tools::usageError(TOOL, "--pd-pid takes a process ID, not '" + std::string(optarg) + "'");
        options.pdPid = static_cast<pid_t>(*pid);
        break;
      }
      case 'f': options.pdPidFile = optarg; break;
      case 'o': {
        // Starts from nothing shown, so a second --only replaces the first instead of adding to
        // it.
        options.shown.fill(false);
        std::string_view list = optarg;
        while (true) {
          const size_t comma = list.find(',');
          // Without a comma the word is the whole rest of the list. "module,4" shows MODULE and
          // then CONTAINER; an empty word, as in "module,", names no kind and is refused.
          const std::string_view word = list.substr(0, comma);
          const auto kind = kindNamed(word);
          if (!kind) return zeq_tools::usageError(TOOL, "unknown kind '" + std::string(word) + "' in --only");
          options.shown[*kind] = true;
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
        break;
      }
      case 'x':
        options.exitAfter = zeq_tools::parseSeconds(optarg);
        if (!options.exitAfter) return zeq_tools::usageError(TOOL, "--exit-after takes seconds, not '" + std::string(optarg) + "'");
        break;
      case 'P': {
        const auto port = zeq_tools::parsePort(optarg);
        if (!port) return zeq_tools::usageError(TOOL, "--port takes a port from 1 to 65535, not '" + std::string(optarg) + "'");
        options.port = *port;
        break;
      }
      default: return zeq_tools::refusedOption(TOOL, choice, argv);
    }
  }
  if (const auto status = zeq_tools::leftOver(TOOL, argc, argv)) return *status;
  // Checked after the loop because the two options may come in either order. An empty file name
  // counts as none given.
  if (options.pdPid && !options.pdPidFile.empty()) {
    return zeq_tools::usageError(TOOL, "--pd-pid and --pd-pid-file name the PD twice: give one");
  }
  return options;
}

}  // namespace

// Each round waits for a datagram, a signal or the deadline and handles one datagram at most: it
// is classified, dropped if its kind is hidden, checked against the PD's sockets if the PD was
// named, and printed as text or as a JSON record.
int main(int argc, char** argv) {
  const Options options = zeq_tools::startTool(parseArguments(argc, argv));

  const int sock = zeq_tools::listenOrExit(TOOL, options.port, "another monitoring listener");
  const int signals = zeq_tools::terminationSignals();
  const auto deadline = options.exitAfter ? zeq_tools::Clock::now() + *options.exitAfter : zeq_tools::Clock::time_point::max();

  zeq_monitor::PdSockets pd(options.pdPid, options.pdPidFile);
  // Larger than any UDP payload over IPv4, at most 65507 bytes, so no datagram is cut short.
  std::vector<char> datagram(65536);
  for (;;) {
    // A negative timeout lets poll() wait without limit when no end was asked for.
    int timeout = -1;
    if (options.exitAfter) {
      // Rounded up, so that 0.4 ms left waits another millisecond; rounded down it would count as
      // 0 and end before the time asked for.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - zeq_tools::Clock::now());
      if (left.count() <= 0) return zeq_tools::EXIT_DONE;
      timeout = static_cast<int>(left.count());
    }
    pollfd ready[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
    // An interrupted poll() starts a new round, which works out the time left afresh.
    if (poll(ready, 2, timeout) < 0) continue;
    // Looked at before the socket: when a signal and a datagram are ready together, the program
    // ends and the datagram is not printed.
    if (ready[1].revents != 0) return zeq_tools::EXIT_DONE;
    // A timeout also ends up here; the next round then finds no time left and ends.
    if ((ready[0].revents & POLLIN) == 0) continue;
    sockaddr_in source{};
    socklen_t sourceSize = sizeof source;
    // Readiness is no promise: Linux may drop a datagram with a bad checksum after poll() reported
    // it. A blocking call would then wait there and see neither signals nor the deadline.
    const ssize_t got = recvfrom(sock, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &sourceSize);
    if (got < 0) continue;
    // Taken before the socket look-up, which may have to read /proc, so that time_ns is not
    // delayed by it. The text form asks for the time again when it prints.
    const int64_t received = zeq_tools::realTimeNs();
    // A view into the buffer, valid until the next recvfrom(), so the line must be printed or
    // copied within this round. An empty datagram is a line too, of kind OTHER.
    const std::string_view line(datagram.data(), static_cast<size_t>(got));
    const Kind kind = kindOf(line);
    // Comes before the source check, so hidden kinds cause no look-up and no message about a
    // failed one.
    if (!options.shown[kind]) continue;
    const bool checked = pd.named();
    // Without a named PD fromPd() is not called; false then means "not known", which is why the
    // output below also looks at checked.
    const bool fromPd = checked && pd.fromPd(source);
    // An empty text says that the look-up works again, which is not worth a message. The same
    // failure repeated gives no value, so it is printed once and not for each datagram.
    if (const auto problem = pd.takeProblem(); problem && !problem->empty()) {
      fprintf(stderr, "%s: %s\n", TOOL, problem->c_str());
    }
    if (options.json) {
      zeq_tools::JsonObject record = monitorRecord(received, line, kind);
      record.add("source_address", addressText(source)).add("source_port", ntohs(source.sin_port));
      // Left out when no PD was named, so that a reader can tell an unchecked line from a foreign
      // one.
      if (checked) record.add("from_pd", fromPd);
      zeq_tools::printJsonLine(record);
      continue;
    }
    const std::string foreign = fromPd || !checked ? "" : "[foreign " + addressText(source) + ":" +
                                                            std::to_string(ntohs(source.sin_port)) + "] ";
    // The width of 9 fits the longest names, "lifecycle" and "container", and keeps the lines
    // aligned. visible() has turned a zero byte into an escape, so c_str() does not end the line
    // early.
    printf("%s %-9s %s%s\n", zeq_tools::timeOfDay().c_str(), KIND_NAMES[kind].name, foreign.c_str(),
           visible(line).c_str());
  }
}
