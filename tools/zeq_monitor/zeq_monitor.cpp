// zeq_monitor: the monitoring listener of a zeq PD on this host. Every datagram that reaches
// 127.0.0.1:60421 is one log line of the PD; each is printed on a line of its own, marked by its
// kind, with every control character and every byte outside printable ASCII written as an escape,
// so that nothing a datagram carries can drive the terminal.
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

#include "tool_common.hpp"

namespace {

constexpr const char* TOOL = "zeq_monitor";
constexpr uint16_t MONITORING_PORT = 60421;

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
    if (line.substr(0, 3) == KIND_NAMES[kind].tag) return static_cast<Kind>(kind);
  }
  return OTHER;
}

// One kind by its name, its digit or its tag: "container", "4" and "$4_" are the same.
std::optional<Kind> kindNamed(std::string_view word) {
  for (int kind = 0; kind < KINDS; ++kind) {
    const KindName& known = KIND_NAMES[kind];
    if (word == known.name) return static_cast<Kind>(kind);
    if (known.tag != nullptr && (word == known.tag || word == std::string_view(known.tag + 1, 1))) {
      return static_cast<Kind>(kind);
    }
  }
  return std::nullopt;
}

// The line as text that is safe on a terminal. One line end closing the datagram is the line's
// own and is left out; every other control character shows as its escape.
std::string visible(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string text;
  text.reserve(line.size());
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\\': text += "\\\\"; break;
      case '\a': text += "\\a"; break;
      case '\b': text += "\\b"; break;
      case '\t': text += "\\t"; break;
      case '\n': text += "\\n"; break;
      case '\v': text += "\\v"; break;
      case '\f': text += "\\f"; break;
      case '\r': text += "\\r"; break;
      default:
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

void printHelp() {
  printf(
      "Usage: %s [options]\n"
      "The monitoring listener of a zeq PD on this host: prints every log line the PD sends to\n"
      "UDP 127.0.0.1:%u, one line each, as\n"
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
      "  --only KINDS          show only these kinds, a comma-separated list of lifecycle,\n"
      "                        container, module, other (or 3, 4, 5; or $3_, $4_, $5_)\n"
      "  --exit-after SECONDS  end by itself after this long\n"
      "  -h, --help            this text\n"
      "Ends on Ctrl-C (SIGINT), SIGTERM or SIGHUP with status 0. Exits with 1 when the port is\n"
      "taken, with 2 on a wrong argument.\n",
      TOOL, MONITORING_PORT);
}

struct Options {
  std::array<bool, KINDS> shown = {true, true, true, true};
  std::optional<zeq_tools::Clock::duration> exitAfter;
};

// The options, or the exit status to end with at once.
std::variant<Options, int> parseArguments(int argc, char** argv) {
  static const option longOptions[] = {{"only", required_argument, nullptr, 'o'},
                                       {"exit-after", required_argument, nullptr, 'x'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    switch (choice) {
      case 'h': printHelp(); return 0;
      case 'o': {
        options.shown.fill(false);
        std::string_view list = optarg;
        while (true) {
          const size_t comma = list.find(',');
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
      default: return zeq_tools::refusedOption(TOOL, choice, argv);
    }
  }
  if (const auto status = zeq_tools::leftOver(TOOL, argc, argv)) return *status;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = zeq_tools::startTool(parseArguments(argc, argv));

  const int sock = zeq_tools::listenOrExit(TOOL, MONITORING_PORT, "another monitoring listener");
  const int signals = zeq_tools::terminationSignals();
  const auto deadline = options.exitAfter ? zeq_tools::Clock::now() + *options.exitAfter : zeq_tools::Clock::time_point::max();

  std::vector<char> datagram(65536);
  for (;;) {
    int timeout = -1;
    if (options.exitAfter) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - zeq_tools::Clock::now());
      if (left.count() <= 0) return 0;
      timeout = static_cast<int>(left.count());
    }
    pollfd ready[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(ready, 2, timeout) < 0) continue;
    if (ready[1].revents != 0) return 0;
    if ((ready[0].revents & POLLIN) == 0) continue;
    const ssize_t got = recv(sock, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (got < 0) continue;
    const std::string_view line(datagram.data(), static_cast<size_t>(got));
    const Kind kind = kindOf(line);
    if (!options.shown[kind]) continue;
    printf("%s %-9s %s\n", zeq_tools::timeOfDay().c_str(), KIND_NAMES[kind].name, visible(line).c_str());
  }
}
