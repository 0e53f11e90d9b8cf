/*
 * Turns command-line text into checked values and opens, names and feeds UDP sockets on the
 * loopback address. Parsers report failure as an empty optional and the socket helpers through an
 * error string, leaving the message and the exit to their callers. The program-option code sits on
 * top: it builds a getopt_long table, passes each match to a typed check, and ends the process on
 * the first problem. That path relies on getopt's global state, so the helpers that read `optind`
 * belong after a getopt call.
 */
#include "tool_common.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zeq_tools {

std::string timeOfDay() { return timeOfDay(realTimeNs()); }

std::string timeOfDay(int64_t realNs) {
  const time_t seconds = static_cast<time_t>(realNs / 1000000000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // The milliseconds are cut off, not rounded: a remainder of 999999999 ns prints as .999, so the
  // seconds never need a carry.
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<long>(realNs % 1000000000 / 1000000));
  return text;
}

int64_t realTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

const char* version() { return ZEQ_VERSION; }

int printVersion(const char* tool) {
  printf("%s (zeq) %s\n", tool, version());
  return 0;
}

// The port and the address both go into the structure in network byte order, hence the two
// conversions.
static sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// On success the caller owns the descriptor. On failure nothing stays open, and the reason is
// taken from errno before close() can change it.
int bindLoopbackUdp(uint16_t port, std::string& error) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (sock < 0) {
    error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  // Bursts of full fragments and log lines must not be dropped while a line is being printed.
  const int size = 4 * 1024 * 1024;
  // The result is not checked: the size is a request that the kernel may cap, and a smaller buffer
  // does not stop the tool.
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const sockaddr_in address = loopback(port);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
    close(sock);
    return -1;
  }
  return sock;
}

bool sendToLoopback(int sock, uint16_t port, const void* data, size_t size, std::string& error) {
  const sockaddr_in address = loopback(port);
  if (sendto(sock, data, size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      static_cast<ssize_t>(size)) {
    return true;
  }
  error = std::string("sendto 127.0.0.1:") + std::to_string(port) + ": " + strerror(errno);
  return false;
}

// A sign is refused, since from_chars takes none for an unsigned type. "0x1F" gives 31, while a
// bare "0x" stays decimal and fails at the 'x'.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t maximum) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end check refuses trailing characters such as "12a", and the error code catches values too
  // big for 64 bits.
  if (text.empty() || result != std::errc() || end != text.data() + text.size() || value > maximum) {
    return std::nullopt;
  }
  return value;
}

std::optional<Clock::duration> parseSeconds(std::string_view text) {
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double seconds = strtod(copy.c_str(), &end);
  // NaN would pass both range comparisons, so isfinite has to refuse it. errno was cleared
  // beforehand because strtod sets it only on a range error.
  if (copy.empty() || end != copy.c_str() + copy.size() || errno != 0 || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 86400) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<uint16_t> parsePort(std::string_view text) {
  // The UINT16_MAX limit keeps the cast below lossless.
  const auto port = parseUnsigned(text, UINT16_MAX);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

int terminationSignals() {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if (current.sa_handler != SIG_IGN) sigaddset(&wanted, signal);
  }
  // Without the block, a signal's default action would end the process before the descriptor could
  // report it.
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  return signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
}

int usageError(const char* tool, const std::string& what) {
  fprintf(stderr, "%s: %s (see %s --help)\n", tool, what.c_str(), tool);
  return EXIT_USAGE;
}

int refusedOption(const char* tool, int choice, char** argv) {
  const std::string option = argv[optind - 1];
  return usageError(tool, choice == ':' ? option + " needs a value" : "unknown option '" + option + "'");
}

std::optional<int> leftOver(const char* tool, int argc, char** argv) {
  if (optind >= argc) return std::nullopt;
  return usageError(tool, "unexpected argument '" + std::string(argv[optind]) + "'");
}

namespace {

const char* nameOf(const ProgramOption& option) {
  return std::visit([](const auto& o) { return o.name; }, option);
}

// The problem with the value of an option, if it has one.
std::optional<std::string> take(const ProgramOption& option, const char* text) {
  const std::string given = text != nullptr ? text : "";
  const std::string name = std::string("--") + nameOf(option);
  if (const auto* number = std::get_if<NumberOption>(&option)) {
    const bool negative = !given.empty() && given[0] == '-';
    // The limit of 2^31 lets the magnitude of the lowest 32-bit int through. The sign is applied
    // in 64 bits and the range checked before narrowing to int, so "-0x10" becomes -16 if `low`
    // allows it.
    const auto magnitude = parseUnsigned(negative ? given.substr(1) : given, uint64_t{1} << 31);
    if (magnitude) {
      const int64_t value = negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
      if (value >= number->low && value <= number->high) {
        *number->value = static_cast<int>(value);
        return std::nullopt;
      }
    }
    return name + " takes a whole number from " + std::to_string(number->low) + " to " +
           std::to_string(number->high) + ", not '" + given + "'";
  }
  if (const auto* word = std::get_if<WordOption>(&option)) {
    if (word->choices.empty() || std::find(word->choices.begin(), word->choices.end(), given) != word->choices.end()) {
      *word->value = given;
      return std::nullopt;
    }
    std::string choices;
    for (const std::string& choice : word->choices) choices += (choices.empty() ? "" : ", ") + choice;
    return name + " takes one of " + choices + ", not '" + given + "'";
  }
  *std::get<FlagOption>(option).value = true;
  return std::nullopt;
}

}  // namespace

void parseProgramOptions(const char* program, const char* usage, int argc, char** argv,
                         const std::vector<ProgramOption>& options) {
  std::vector<option> table;
  for (size_t i = 0; i < options.size(); ++i) {
    const bool flag = std::holds_alternative<FlagOption>(options[i]);
    // Values start at 256, above every character code, so option 0 returns 256 and cannot be
    // confused with 'h', '?' or ':'.
    table.push_back({nameOf(options[i]), flag ? no_argument : required_argument, nullptr, static_cast<int>(i) + 256});
  }
  table.push_back({"help", no_argument, nullptr, 'h'});
  // getopt_long finds the end of the table by this zeroed row.
  table.push_back({nullptr, 0, nullptr, 0});
  // Silences getopt's own messages, so that the usage error is the one printed.
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, ":h", table.data(), nullptr)) != -1;) {
    if (choice == 'h') {
      fputs(usage, stdout);
      exit(0);
    }
    if (choice < 256) exit(refusedOption(program, choice, argv));
    if (const auto problem = take(options[static_cast<size_t>(choice - 256)], optarg)) {
      exit(usageError(program, *problem));
    }
  }
  if (const auto status = leftOver(program, argc, argv)) exit(*status);
}

int listenOrExit(const char* tool, uint16_t port, const char* holder) {
  std::string error;
  const int sock = bindLoopbackUdp(port, error);
  if (sock >= 0) return sock;
  fprintf(stderr, "%s: %s (is %s running?)\n", tool, error.c_str(), holder);
  exit(EXIT_CANNOT_RUN);
}

}  // namespace zeq_tools
