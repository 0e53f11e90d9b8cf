// pf_manager: a platform manager for one zeq PD on this host. It receives the PD's ELI datagrams
// on 127.0.0.1:60001 and sends its own to 127.0.0.1:60000, fragmenting and reassembling them with
// the platform's own code, and prints one line per ELI message either way. It announces itself
// with a PLATFORM_STATUS and repeats it as its heartbeat; on request it asks for the PD's status,
// pulls versioned data, sends messages of any ID and size or raw datagrams, and falls silent for
// a while so that the PD times it out.
#include <arpa/inet.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ELI_Message.hpp"
#include "eli_text.hpp"
#include "fragment.hpp"
#include "tool_common.hpp"

namespace {

using zeq_tools::Clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* TOOL = "pf_manager";
constexpr uint16_t LISTEN_PORT = 60001;
constexpr uint16_t PD_PORT = 60000;
constexpr ECOA__uint8 CHANNEL = 1;
// Well above the largest message the PD accepts (327515 bytes), so that its refusal can be seen.
constexpr uint64_t MAX_SEND_PAYLOAD = 1 << 20;
// A raw datagram of the largest size, written in hexadecimal with blanks, fits in a line.
constexpr size_t MAX_INPUT_LINE = 256 * 1024;
// Datagrams taken per wake-up, so that a flood cannot hold back the heartbeat.
constexpr int RECEIVES_PER_WAKE = 256;
// Fragments listed per message; a sender that never ends its message cannot grow the list.
constexpr size_t MAX_LISTED_FRAGMENTS = 16;

const char* const COMMANDS_HELP =
    "  status [up|down|N]      announce this status (default up) and send it now; the\n"
    "                          heartbeat carries it from then on\n"
    "  request                 send a PLATFORM_STATUS_REQUEST (the PD answers with its status)\n"
    "  pull [all|EUID]         send a VERSIONED_DATA_PULL for all items (default) or one\n"
    "  send ID SIZE [DOMAIN]   send a message with this ID and SIZE payload bytes (a counting\n"
    "                          pattern), fragmented as the protocol does; DOMAIN 2 (PD, the\n"
    "                          default), 1 (service operation) or any byte; SIZE up to 1048576\n"
    "  raw HEX...              send one datagram of exactly these bytes (e.g. raw 30 00 00 00)\n"
    "  silent SECONDS          send no heartbeat for this long (the PD declares this peer down\n"
    "                          5 to 11 s after its last status), then announce again\n"
    "  heartbeat SECONDS       send the status every SECONDS (0: no heartbeat)\n"
    "  help                    this list\n"
    "  quit                    end pf_manager\n";

void printHelp() {
  printf(
      "Usage: %s [options]\n"
      "A platform manager (PF manager) for one zeq PD on this host. It receives the PD's ELI\n"
      "datagrams on UDP 127.0.0.1:%u and sends its own, as platform 0 on channel %u, to\n"
      "127.0.0.1:%u. At start it announces itself with a PLATFORM_STATUS (status up), and\n"
      "repeats it as its heartbeat.\n"
      "\n"
      "Every ELI message, received (rx) or sent (tx), is one line:\n"
      "  HH:MM:SS.mmm rx BEGIN-END#7 PD PLATFORM_STATUS from PD 1: status UP (1), deployment 97314\n"
      "with each fragment's part and counter (BEGIN, MIDDLE, END, BEGIN-END), the domain (PD,\n"
      "SERVICE_OP), the message ID, the sending PD and the decoded payload. A datagram that the\n"
      "reassembly refuses is one rx line with the reassembly's reason; lines marked -- are\n"
      "pf_manager's own notes.\n"
      "\n"
      "Options:\n"
      "  --heartbeat SECONDS     period of the heartbeat (default 3; 0: announce once only;\n"
      "                          fractions allowed). At 5 or more the PD may time this peer out,\n"
      "                          since it counts whole seconds.\n"
      "  --status up|down|N      the status it announces (default up)\n"
      "  --at SECONDS=COMMAND    run COMMAND (below) this long after the start; repeatable,\n"
      "                          e.g. --at 0=request --at 20='silent 15'\n"
      "  --exit-after SECONDS    end by itself after this long\n"
      "  --no-input              read no commands from standard input\n"
      "  -h, --help              this text\n"
      "\n"
      "Commands, typed on standard input while it runs (one per line) or given with --at:\n"
      "%s"
      "\n"
      "Ends on quit, Ctrl-C (SIGINT), SIGTERM or SIGHUP with status 0. Exits with 1 when its port\n"
      "is taken, with 2 on a wrong argument.\n",
      TOOL, LISTEN_PORT, CHANNEL, PD_PORT, COMMANDS_HELP);
}

// One thing pf_manager can be asked to do.
struct StatusCommand { uint32_t status; };
struct RequestCommand {};
struct PullCommand { uint32_t euid; };
struct SendCommand { uint32_t id; uint32_t size; uint8_t domain; };
struct RawCommand { Bytes datagram; };
struct SilentCommand { Clock::duration length; };
struct HeartbeatCommand { Clock::duration period; };
struct HelpCommand {};
struct QuitCommand {};
using Command = std::variant<StatusCommand, RequestCommand, PullCommand, SendCommand, RawCommand, SilentCommand,
                             HeartbeatCommand, HelpCommand, QuitCommand>;

std::optional<uint32_t> parseStatus(const std::string& word) {
  if (word == "up") return PD_STATUS_UP;
  if (word == "down") return PD_STATUS_DOWN;
  const auto value = zeq_tools::parseUnsigned(word, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<Bytes> parseHex(const std::vector<std::string>& words) {
  std::string digits;
  for (size_t i = 1; i < words.size(); ++i) digits += words[i];
  if (digits.size() % 2 != 0 || digits.size() / 2 > static_cast<size_t>(FRAGMENT_SIZE)) return std::nullopt;
  Bytes bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const auto byte = zeq_tools::parseUnsigned("0x" + digits.substr(i, 2), 0xFF);
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*byte));
  }
  return bytes;
}

// A command from its words, or why it is not one.
std::variant<Command, std::string> parseCommand(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) return std::string("empty command");
  const std::string& verb = words[0];
  const size_t count = words.size();
  const auto wrong = [&](const char* usage) { return std::string("usage: ") + usage; };

  if (verb == "status" && count <= 2) {
    const auto status = count == 2 ? parseStatus(words[1]) : std::optional<uint32_t>(PD_STATUS_UP);
    if (status) return Command(StatusCommand{*status});
    return wrong("status [up|down|N]");
  }
  if (verb == "request" && count == 1) return Command(RequestCommand{});
  if (verb == "pull" && count <= 2) {
    if (count == 1 || words[1] == "all") return Command(PullCommand{EUID_ALL});
    if (const auto euid = zeq_tools::parseUnsigned(words[1], UINT32_MAX)) {
      return Command(PullCommand{static_cast<uint32_t>(*euid)});
    }
    return wrong("pull [all|EUID]");
  }
  if (verb == "send" && (count == 3 || count == 4)) {
    const auto id = zeq_tools::parseUnsigned(words[1], UINT32_MAX);
    const auto size = zeq_tools::parseUnsigned(words[2], MAX_SEND_PAYLOAD);
    const auto domain = count == 4 ? zeq_tools::parseUnsigned(words[3], 0xFF) : std::optional<uint64_t>(ELI_DOMAIN_PD);
    if (id && size && domain) {
      return Command(SendCommand{static_cast<uint32_t>(*id), static_cast<uint32_t>(*size),
                                 static_cast<uint8_t>(*domain)});
    }
    return wrong("send ID SIZE [DOMAIN], SIZE up to 1048576, DOMAIN a byte");
  }
  if (verb == "raw" && count >= 2) {
    if (auto bytes = parseHex(words)) return Command(RawCommand{std::move(*bytes)});
    return wrong("raw HEX..., pairs of hexadecimal digits, at most 65507 bytes");
  }
  if (verb == "silent" && count == 2) {
    if (const auto length = zeq_tools::parseSeconds(words[1])) return Command(SilentCommand{*length});
    return wrong("silent SECONDS");
  }
  if (verb == "heartbeat" && count == 2) {
    if (const auto period = zeq_tools::parseSeconds(words[1])) return Command(HeartbeatCommand{*period});
    return wrong("heartbeat SECONDS");
  }
  if (verb == "help" && count == 1) return Command(HelpCommand{});
  if (verb == "quit" && count == 1) return Command(QuitCommand{});
  for (const char* known : {"status", "request", "pull", "send", "raw", "silent", "heartbeat", "help", "quit"}) {
    if (verb == known) return std::string("wrong arguments for ") + known + " (help lists the commands)";
  }
  return "unknown command '" + verb + "' (help lists the commands)";
}

std::string secondsText(Clock::duration length) {
  char text[32];
  snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(length).count());
  return text;
}

struct Options {
  Clock::duration heartbeat = std::chrono::seconds(3);
  uint32_t status = PD_STATUS_UP;
  std::multimap<Clock::duration, Command> schedule;
  std::optional<Clock::duration> exitAfter;
  bool input = true;
};

std::variant<Options, int> parseArguments(int argc, char** argv) {
  static const option longOptions[] = {{"heartbeat", required_argument, nullptr, 'b'},
                                       {"status", required_argument, nullptr, 's'},
                                       {"at", required_argument, nullptr, 'a'},
                                       {"exit-after", required_argument, nullptr, 'x'},
                                       {"no-input", no_argument, nullptr, 'n'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    const std::string value = optarg ? optarg : "";
    switch (choice) {
      case 'h': printHelp(); return 0;
      case 'b': {
        const auto period = zeq_tools::parseSeconds(value);
        if (!period) return zeq_tools::usageError(TOOL, "--heartbeat takes seconds, not '" + value + "'");
        options.heartbeat = *period;
        break;
      }
      case 's': {
        const auto status = parseStatus(value);
        if (!status) return zeq_tools::usageError(TOOL, "--status takes up, down or a number, not '" + value + "'");
        options.status = *status;
        break;
      }
      case 'a': {
        const size_t equals = value.find('=');
        const auto when = zeq_tools::parseSeconds(value.substr(0, equals));
        if (equals == std::string::npos || !when) {
          return zeq_tools::usageError(TOOL, "--at takes SECONDS=COMMAND, not '" + value + "'");
        }
        auto command = parseCommand(value.substr(equals + 1));
        if (const auto* problem = std::get_if<std::string>(&command)) {
          return zeq_tools::usageError(TOOL, "--at " + value + ": " + *problem);
        }
        options.schedule.emplace(*when, std::get<Command>(command));
        break;
      }
      case 'x':
        options.exitAfter = zeq_tools::parseSeconds(value);
        if (!options.exitAfter) return zeq_tools::usageError(TOOL, "--exit-after takes seconds, not '" + value + "'");
        break;
      case 'n': options.input = false; break;
      default: return zeq_tools::refusedOption(TOOL, choice, argv);
    }
  }
  if (const auto status = zeq_tools::leftOver(TOOL, argc, argv)) return *status;
  return options;
}

void note(const std::string& text) { printf("%s -- %s\n", zeq_tools::timeOfDay().c_str(), text.c_str()); }

Bytes eliMessage(uint8_t domain, uint32_t id, const Bytes& payload) {
  const ELIHeader header = {htons(ECOA_MARK),
                            ELI_VERSION,
                            domain,
                            htonl(PF_MANAGER_PD_ID),
                            htonl(id),
                            htonl(static_cast<uint32_t>(payload.size())),
                            0};
  Bytes message(sizeof header + payload.size());
  memcpy(message.data(), &header, sizeof header);
  if (!payload.empty()) memcpy(message.data() + sizeof header, payload.data(), payload.size());
  return message;
}

template <typename Record>
Bytes recordBytes(const Record& record) {
  Bytes bytes(sizeof record);
  memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

class PfManager {
 public:
  PfManager(int sock, const Options& options)
      : sock_(sock), status_(options.status), period_(options.heartbeat), started_(Clock::now()) {
    for (const auto& [when, command] : options.schedule) schedule_.emplace(started_ + when, command);
    if (options.exitAfter) exitAt_ = started_ + *options.exitAfter;
  }

  // The first announcement; the heartbeat follows one period later.
  void announce() {
    sendStatus();
    nextHeartbeat_ = period_ > Clock::duration::zero() ? Clock::now() + period_ : Clock::time_point::max();
  }

  bool finished() const { return quit_; }

  // Runs what has fallen due and gives the time until the next thing falls due, for poll.
  int runDue() {
    const auto now = Clock::now();
    if (now >= exitAt_) quit_ = true;
    while (!quit_ && !schedule_.empty() && schedule_.begin()->first <= now) {
      const Command command = schedule_.begin()->second;
      schedule_.erase(schedule_.begin());
      run(command);
    }
    if (silentUntil_ && now >= *silentUntil_) {
      silentUntil_.reset();
      note("silence over");
      announce();
    }
    if (!silentUntil_ && now >= nextHeartbeat_) {
      sendStatus();
      // A heartbeat that was held up is not made up for with a burst.
      nextHeartbeat_ = std::max(nextHeartbeat_ + period_, Clock::now());
    }
    auto next = std::min(exitAt_, silentUntil_ ? *silentUntil_ : nextHeartbeat_);
    if (!schedule_.empty()) next = std::min(next, schedule_.begin()->first);
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  }

  void receiveAvailable() {
    for (int i = 0; i < RECEIVES_PER_WAKE; ++i) {
      const ssize_t got = recv(sock_, datagram_.data(), datagram_.size(), MSG_DONTWAIT);
      if (got < 0) return;
      received(datagram_.data(), static_cast<size_t>(got));
    }
  }

  void command(const std::string& line) {
    auto parsed = parseCommand(line);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
      fprintf(stderr, "%s: %s\n", TOOL, problem->c_str());
      return;
    }
    run(std::get<Command>(parsed));
  }

 private:
  void run(const Command& command) {
    std::visit([this](const auto& c) { perform(c); }, command);
  }

  void perform(const StatusCommand& c) {
    status_ = c.status;
    sendStatus();
  }
  void perform(const RequestCommand&) { send(eliMessage(ELI_DOMAIN_PD, PLATFORM_STATUS_REQUEST, {})); }
  void perform(const PullCommand& c) {
    send(eliMessage(ELI_DOMAIN_PD, VERSIONED_DATA_PULL, recordBytes(VersionedDataPull{htonl(c.euid)})));
  }
  void perform(const SendCommand& c) {
    Bytes payload(c.size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    send(eliMessage(c.domain, c.id, payload));
  }
  void perform(const RawCommand& c) {
    std::string error;
    if (!zeq_tools::sendToLoopback(sock_, PD_PORT, c.datagram.data(), c.datagram.size(), error)) {
      note("not sent: " + error);
      return;
    }
    printf("%s tx raw datagram of %zu bytes\n", zeq_tools::timeOfDay().c_str(), c.datagram.size());
  }
  void perform(const SilentCommand& c) {
    silentUntil_ = Clock::now() + c.length;
    note("silent for " + secondsText(c.length) + ": no heartbeat until then");
  }
  void perform(const HeartbeatCommand& c) {
    period_ = c.period;
    if (period_ == Clock::duration::zero()) {
      nextHeartbeat_ = Clock::time_point::max();
      note("heartbeat off");
    } else {
      nextHeartbeat_ = Clock::now() + period_;
      note("heartbeat every " + secondsText(period_));
    }
  }
  void perform(const HelpCommand&) { printf("Commands:\n%s", COMMANDS_HELP); }
  void perform(const QuitCommand&) { quit_ = true; }

  void sendStatus() {
    send(eliMessage(ELI_DOMAIN_PD, PLATFORM_STATUS,
                    recordBytes(PlatformStatus{htonl(status_), htonl(DEPLOYMENT_ID)})));
  }

  // Fragments the message as the PD does, sends every fragment and prints the message's line.
  void send(const Bytes& message) {
    std::vector<fragmentObj_t> fragments(fragmentsFor(static_cast<ECOA__uint32>(message.size())));
    const ECOA__uint32 count = fragment(static_cast<ECOA__uint8>(PF_MANAGER_PD_ID), CHANNEL, counter_, message.data(),
                                        static_cast<ECOA__uint32>(message.size()), fragments.data());
    std::string parts;
    std::string error;
    for (ECOA__uint32 i = 0; i < count; ++i) {
      if (!parts.empty()) parts += ",";
      parts += pf_manager::fragmentText(fragments[i].fragment, fragments[i].sizeOfFragment);
      if (!zeq_tools::sendToLoopback(sock_, PD_PORT, fragments[i].fragment, fragments[i].sizeOfFragment, error)) {
        parts += "(not sent: " + error + ")";
      }
      free(fragments[i].fragment);
    }
    printf("%s tx %s %s\n", zeq_tools::timeOfDay().c_str(), parts.c_str(),
           pf_manager::messageText(message.data(), message.size()).c_str());
  }

  void received(const uint8_t* datagram, size_t size) {
    const std::string fragmentText = pf_manager::fragmentText(datagram, size);
    ECOA__uint8* message = nullptr;
    ECOA__uint32 messageSize = 0;
    reassemble(datagram, static_cast<ECOA__uint32>(size), &message, &messageSize);

    const std::string origin = size >= 2 ? fragmentText + " from " + pf_manager::fragmentSender(datagram, size)
                                         : fragmentText;
    for (const std::string& report : pf_manager::takeReassemblyReports()) {
      printf("%s rx %s: %s\n", zeq_tools::timeOfDay().c_str(), origin.c_str(), report.c_str());
    }
    if (size < static_cast<size_t>(FRAGMENT_HEADER_SIZE)) return;

    // The fragments of each sender's message, for its line; the reassembly keeps the message.
    const auto key = std::make_pair(datagram[0] & FRAGMENT_PLATFORM_ID_MASK, datagram[1]);
    const uint8_t part = datagram[0] & FRAGMENT_PART_MASK;
    std::vector<std::string>& parts = fragments_[key];
    if (part == FRAGMENT_BEGIN || part == FRAGMENT_BEGIN_END) parts.clear();
    if (parts.size() < MAX_LISTED_FRAGMENTS) parts.push_back(fragmentText);
    if (message != nullptr) {
      std::string listed;
      for (const std::string& text : parts) listed += (listed.empty() ? "" : ",") + text;
      printf("%s rx %s %s\n", zeq_tools::timeOfDay().c_str(), listed.c_str(),
             pf_manager::messageText(message, messageSize).c_str());
      free(message);
    }
    if (message != nullptr || part == FRAGMENT_END) fragments_.erase(key);
  }

  int sock_;
  uint32_t status_;
  Clock::duration period_;
  Clock::time_point started_;
  Clock::time_point nextHeartbeat_ = Clock::time_point::max();
  Clock::time_point exitAt_ = Clock::time_point::max();
  std::optional<Clock::time_point> silentUntil_;
  std::multimap<Clock::time_point, Command> schedule_;
  ECOA__uint16 counter_ = 0;
  bool quit_ = false;
  Bytes datagram_ = Bytes(65536);
  std::map<std::pair<int, int>, std::vector<std::string>> fragments_;
};

// Standard input, cut into command lines; a line longer than any command is skipped whole.
class CommandInput {
 public:
  // The complete lines read now; sets `open` to false at the end of the input.
  std::vector<std::string> read(bool& open) {
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    std::vector<std::string> lines;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return lines;
    if (got <= 0) {
      // A background job that reads its terminal gets EIO (SIGTTIN is ignored).
      if (got < 0) note(std::string("commands off: standard input: ") + strerror(errno));
      open = false;
      return lines;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (!overlong_) lines.push_back(pending_);
        pending_.clear();
        overlong_ = false;
      } else if (pending_.size() < MAX_INPUT_LINE) {
        pending_ += c;
      } else if (!overlong_) {
        overlong_ = true;
        fprintf(stderr, "%s: command line longer than %zu bytes ignored\n", TOOL, MAX_INPUT_LINE);
      }
    }
    return lines;
  }

 private:
  std::string pending_;
  bool overlong_ = false;
};

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  const Options options = zeq_tools::startTool(parseArguments(argc, argv));

  const int sock = zeq_tools::listenOrExit(TOOL, LISTEN_PORT, "another PF manager");
  // A report of the fragmentation that ends the process still reaches the user.
  atexit([] {
    for (const std::string& report : pf_manager::takeReassemblyReports()) fprintf(stderr, "%s: %s\n", TOOL, report.c_str());
  });
  signal(SIGTTIN, SIG_IGN);
  const int signals = zeq_tools::terminationSignals();

  PfManager manager(sock, options);
  bool input = options.input;
  note("listening on 127.0.0.1:" + std::to_string(LISTEN_PORT) + ", sending to 127.0.0.1:" + std::to_string(PD_PORT) +
       (input ? "; type help for the commands" : ""));
  manager.announce();
  CommandInput commands;
  while (!manager.finished()) {
    const int timeout = manager.runDue();
    if (manager.finished()) break;
    pollfd ready[3] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}, {input ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(ready, 3, timeout) < 0) continue;
    if (ready[1].revents != 0) break;
    if (ready[0].revents & POLLIN) manager.receiveAvailable();
    if (ready[2].revents != 0) {
      for (const std::string& line : commands.read(input)) {
        if (!blank(line)) manager.command(line);
        if (manager.finished()) break;
      }
    }
  }
  return 0;
}
