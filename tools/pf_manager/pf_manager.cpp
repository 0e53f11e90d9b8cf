// pf_manager: a platform manager for one zeq PD on this host. It receives the PD's ELI datagrams
// on 127.0.0.1:60001 and sends its own to 127.0.0.1:60000, fragmenting and reassembling them with
// the platform's own code, and prints one line per ELI message either way. It announces itself
// with a PLATFORM_STATUS and repeats it as its heartbeat; on request it asks for the PD's status,
// pulls versioned data, sends messages of any ID and size or raw datagrams, and falls silent for
// a while so that the PD times it out. With --json it writes JSON lines instead of text.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ELI_Message.hpp"
#include "ELI_wire.hpp"
#include "console.hpp"
#include "eli_decode.hpp"
#include "fragment.hpp"
#include "json_line.hpp"
#include "osl004_apos.hpp"
#include "report.hpp"
#include "tool_common.hpp"

namespace {

using pf_manager::Cause;
using zeq_tools::Clock;
using zeq_tools::JsonObject;
using Bytes = std::vector<uint8_t>;

constexpr const char* TOOL = "pf_manager";
constexpr uint16_t LISTEN_PORT = 60001;
constexpr uint16_t PD_PORT = 60000;
constexpr ECOA__uint8 CHANNEL = 1;
// Well above the largest message the PD accepts (327515 bytes), so that its refusal can be seen.
constexpr uint64_t MAX_SEND_PAYLOAD = 1 << 20;
// Datagrams taken per wake-up, so that a flood cannot hold back the heartbeat.
constexpr int RECEIVES_PER_WAKE = 256;
// Fragments listed per message; a sender that never ends its message cannot grow the list.
constexpr size_t MAX_LISTED_FRAGMENTS = 16;
// With --exit-on-eof, how long the PD has to answer what was sent last before pf_manager ends; on
// loopback its answers come within milliseconds.
constexpr Clock::duration LINGER = std::chrono::seconds(1);

const char* const COMMANDS_HELP =
    "  status [up|down|N]      announce this status (default up) and send it now; the\n"
    "                          heartbeat carries it from then on\n"
    "  request                 send a PLATFORM_STATUS_REQUEST (the PD answers with its status)\n"
    "  pull [all|EUID]         send a VERSIONED_DATA_PULL for all items (default) or one; this\n"
    "                          assembly has no versioned data, so nothing comes back\n"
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
      "pf_manager's own notes. A fragment that could not be sent is marked (not sent) and the\n"
      "reason is on standard error, as every error is.\n"
      "\n"
      "Options:\n"
      "  --heartbeat SECONDS     period of the heartbeat (default 3; 0: announce once only;\n"
      "                          fractions allowed). At 5 or more the PD may time this peer out,\n"
      "                          since it counts whole seconds.\n"
      "  --status up|down|N      the status it announces (default up)\n"
      "  --at SECONDS=COMMAND    run COMMAND (below) this long after the start; repeatable,\n"
      "                          e.g. --at 0=request --at 20='silent 15'\n"
      "  --exit-after SECONDS    end by itself after this long\n"
      "  --exit-on-eof           end when standard input ends, %g s after the last command (or\n"
      "                          --at command, or silence) so that the PD's answers are seen:\n"
      "                          printf 'request\\n' | pf_manager --exit-on-eof. Without it,\n"
      "                          pf_manager goes on as a peer when its input ends.\n"
      "  --no-input              read no commands from standard input\n"
      "  --json                  write JSON lines instead of text (below); implies --exit-on-eof\n"
      "  --version               the version\n"
      "  -h, --help              this text\n"
      "\n"
      "Commands, typed on standard input while it runs (one per line) or given with --at:\n"
      "%s"
      "\n"
      "When standard input and output are both the terminal, commands are typed behind the prompt\n"
      "\"pf> \" with line editing (cursor keys, Ctrl-A, Ctrl-E, Ctrl-K, ...) and the history of the\n"
      "session (up and down keys); what pf_manager prints appears above the prompt. Ctrl-D ends\n"
      "the input. Under ./run the output goes through a pipe to be labelled: there commands are\n"
      "typed into the same terminal as plain lines, without a prompt or editing, and a typed line\n"
      "may be interleaved with the output (it is still read whole).\n"
      "\n"
      "JSON lines (--json): one object per line, flushed as it is written, each opening with\n"
      "\"time_ns\" (UTC nanoseconds since the epoch at which pf_manager received, sent or noted\n"
      "what the record describes) and \"type\":\n"
      "  rx       a message from the PD put together: platform_id and channel of its fragments,\n"
      "           fragments (each with part, part_name, counter, size), fragment_count; its\n"
      "           ELIHeader: ecoa_mark, version, domain, domain_name, from_pd, id, id_name (PD\n"
      "           domain only), payload_size (as the header announces it), sequence_number;\n"
      "           size (bytes of the whole message); and its payload: status, status_name,\n"
      "           deployment_id (PLATFORM_STATUS), euid (UNKNOWN_OPERATION), euid and euid_name\n"
      "           (VERSIONED_DATA_PULL), too_short_for (the record a short payload lacks), or\n"
      "           payload_head (its first 16 bytes in hexadecimal) where nothing is decoded\n"
      "  tx       a message sent, with the fields of rx, and cause (announce, heartbeat,\n"
      "           command), sent (every fragment went out) and sent per fragment\n"
      "  refused  a datagram the reassembly reported on: platform_id, channel, part, part_name,\n"
      "           counter, size (as far as the datagram holds them), reason\n"
      "  raw      a raw datagram: sent, size, bytes (hexadecimal)\n"
      "  command  a command taken: source (input, at), line, accepted; then command and its\n"
      "           values (status, status_name, euid, euid_name, id, size, domain, domain_name,\n"
      "           seconds), or error; the records of what it did follow it\n"
      "  note     pf_manager's own note: event (listening, silent, silence_over, heartbeat,\n"
      "           input_ended, help), text, and the event's values (listen_port, pd_port,\n"
      "           seconds)\n"
      "A name (*_name) is null where the value has none. A command line keeps every byte:\n"
      "printable ASCII as itself, any other byte as \\u00XX. Commands are read from standard\n"
      "input as in text mode; errors stay plain text on standard error.\n"
      "\n"
      "Ends on quit, Ctrl-C (SIGINT), SIGTERM or SIGHUP with status 0. Exits with 1 when its port\n"
      "is taken, with 2 on a wrong argument.\n",
      TOOL, LISTEN_PORT, CHANNEL, PD_PORT, std::chrono::duration<double>(LINGER).count(), COMMANDS_HELP);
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

std::string jsonSeconds(Clock::duration length) {
  return zeq_tools::jsonSeconds(std::chrono::duration_cast<std::chrono::nanoseconds>(length).count());
}

// A command's name and values as the fields of its JSON record.
JsonObject commandJson(const Command& command) {
  JsonObject values;
  std::visit(
      [&](const auto& c) {
        using Kind = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Kind, StatusCommand>) {
          values.add("command", "status").add("status", c.status).addName("status_name", pf_manager::statusName(c.status));
        } else if constexpr (std::is_same_v<Kind, RequestCommand>) {
          values.add("command", "request");
        } else if constexpr (std::is_same_v<Kind, PullCommand>) {
          values.add("command", "pull").add("euid", c.euid).addName("euid_name", c.euid == EUID_ALL ? "ALL" : nullptr);
        } else if constexpr (std::is_same_v<Kind, SendCommand>) {
          values.add("command", "send")
              .add("id", c.id)
              .add("size", c.size)
              .add("domain", c.domain)
              .addName("domain_name", pf_manager::domainName(c.domain));
        } else if constexpr (std::is_same_v<Kind, RawCommand>) {
          values.add("command", "raw").add("size", c.datagram.size());
        } else if constexpr (std::is_same_v<Kind, SilentCommand>) {
          values.add("command", "silent").addJson("seconds", jsonSeconds(c.length));
        } else if constexpr (std::is_same_v<Kind, HeartbeatCommand>) {
          values.add("command", "heartbeat").addJson("seconds", jsonSeconds(c.period));
        } else if constexpr (std::is_same_v<Kind, HelpCommand>) {
          values.add("command", "help");
        } else {
          values.add("command", "quit");
        }
      },
      command);
  return values;
}

struct Scheduled {
  Command command;
  std::string line;
};

struct Options {
  Clock::duration heartbeat = std::chrono::seconds(3);
  uint32_t status = PD_STATUS_UP;
  std::multimap<Clock::duration, Scheduled> schedule;
  std::optional<Clock::duration> exitAfter;
  bool input = true;
  bool exitOnEof = false;
  bool json = false;
};

std::variant<Options, int> parseArguments(int argc, char** argv) {
  static const option longOptions[] = {{"heartbeat", required_argument, nullptr, 'b'},
                                       {"status", required_argument, nullptr, 's'},
                                       {"at", required_argument, nullptr, 'a'},
                                       {"exit-after", required_argument, nullptr, 'x'},
                                       {"exit-on-eof", no_argument, nullptr, 'e'},
                                       {"no-input", no_argument, nullptr, 'n'},
                                       {"json", no_argument, nullptr, 'j'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  Options options;
  bool exitOnEofAsked = false;
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    const std::string value = optarg ? optarg : "";
    switch (choice) {
      case 'h': printHelp(); return 0;
      case 'V': return zeq_tools::printVersion(TOOL);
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
        const std::string line = value.substr(equals + 1);
        auto command = parseCommand(line);
        if (const auto* problem = std::get_if<std::string>(&command)) {
          return zeq_tools::usageError(TOOL, "--at " + value + ": " + *problem);
        }
        options.schedule.emplace(*when, Scheduled{std::get<Command>(command), line});
        break;
      }
      case 'x':
        options.exitAfter = zeq_tools::parseSeconds(value);
        if (!options.exitAfter) return zeq_tools::usageError(TOOL, "--exit-after takes seconds, not '" + value + "'");
        break;
      case 'e': exitOnEofAsked = true; break;
      case 'n': options.input = false; break;
      case 'j': options.json = true; break;
      default: return zeq_tools::refusedOption(TOOL, choice, argv);
    }
  }
  if (const auto status = zeq_tools::leftOver(TOOL, argc, argv)) return *status;
  if (exitOnEofAsked && !options.input) {
    return zeq_tools::usageError(TOOL, "--exit-on-eof waits for the end of an input that --no-input turns off");
  }
  // Without input there is no end of it to wait for: a --json run with --no-input ends as a text run does.
  options.exitOnEof = options.input && (exitOnEofAsked || options.json);
  return options;
}

Bytes eliMessage(uint8_t domain, uint32_t id, eli_wire::ByteView payload) {
  Bytes message(ELI_HEADER_SIZE + payload.size());
  eli_wire::encodeMessage(message, domain, PF_MANAGER_PD_ID, id, payload);
  return message;
}

class PfManager {
 public:
  PfManager(int sock, const Options& options, pf_manager::Report& report)
      : sock_(sock),
        report_(report),
        status_(options.status),
        period_(options.heartbeat),
        started_(Clock::now()),
        exitOnEof_(options.exitOnEof) {
    for (const auto& [when, scheduled] : options.schedule) schedule_.emplace(started_ + when, scheduled);
    if (options.exitAfter) exitAt_ = started_ + *options.exitAfter;
  }

  // The first announcement; the heartbeat follows one period later.
  void announce() {
    sendStatus(Cause::ANNOUNCE);
    nextHeartbeat_ = period_ > Clock::duration::zero() ? Clock::now() + period_ : Clock::time_point::max();
  }

  bool finished() const { return quit_; }

  // Runs what has fallen due and gives the time until the next thing falls due, for poll.
  int runDue() {
    const auto now = Clock::now();
    if (now >= exitAt_) quit_ = true;
    while (!quit_ && !schedule_.empty() && schedule_.begin()->first <= now) {
      const Scheduled scheduled = schedule_.begin()->second;
      schedule_.erase(schedule_.begin());
      report_.command(zeq_tools::realTimeNs(), "at", scheduled.line, commandJson(scheduled.command));
      run(scheduled.command);
    }
    if (silentUntil_ && now >= *silentUntil_) {
      silentUntil_.reset();
      report_.note("silence_over", "silence over");
      announce();
    }
    if (!silentUntil_ && now >= nextHeartbeat_) {
      sendStatus(Cause::HEARTBEAT);
      // A heartbeat that was held up is not made up for with a burst.
      nextHeartbeat_ = std::max(nextHeartbeat_ + period_, Clock::now());
    }
    // Once the input has ended, what was sent last has its time to be answered, and nothing is
    // left to wait for, pf_manager ends.
    if (inputEnded_ && exitOnEof_ && schedule_.empty() && !silentUntil_) {
      if (!endAt_) endAt_ = Clock::now() + LINGER;
      if (Clock::now() >= *endAt_) quit_ = true;
    }
    auto next = std::min({exitAt_, silentUntil_ ? *silentUntil_ : nextHeartbeat_, endAt_.value_or(Clock::time_point::max())});
    if (!schedule_.empty()) next = std::min(next, schedule_.begin()->first);
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  }

  void receiveAvailable() {
    for (int i = 0; i < RECEIVES_PER_WAKE; ++i) {
      const ssize_t got = recv(sock_, datagram_.data(), datagram_.size(), MSG_DONTWAIT);
      if (got < 0) return;
      received(datagram_.data(), static_cast<size_t>(got), zeq_tools::realTimeNs());
    }
  }

  void command(const std::string& line) {
    const int64_t now = zeq_tools::realTimeNs();
    auto parsed = parseCommand(line);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
      report_.refusedCommand(now, "input", line, *problem);
      return;
    }
    report_.command(now, "input", line, commandJson(std::get<Command>(parsed)));
    run(std::get<Command>(parsed));
  }

  void inputEnded(bool editing) {
    inputEnded_ = true;
    if (exitOnEof_) {
      const bool pending = !schedule_.empty() || silentUntil_;
      report_.note("input_ended", std::string("end of input: ending ") +
                                      (pending ? secondsText(LINGER) + " after what is still to come"
                                               : "in " + secondsText(LINGER)),
                   JsonObject().addJson("linger_seconds", jsonSeconds(LINGER)));
    } else if (editing) {
      report_.note("input_ended", "end of input: no more commands; Ctrl-C ends pf_manager");
    }
  }

 private:
  void run(const Command& command) {
    std::visit([this](const auto& c) { perform(c); }, command);
  }

  void perform(const StatusCommand& c) {
    status_ = c.status;
    sendStatus(Cause::COMMAND);
  }
  void perform(const RequestCommand&) { send(eliMessage(ELI_DOMAIN_PD, PLATFORM_STATUS_REQUEST, {}), Cause::COMMAND); }
  void perform(const PullCommand& c) {
    send(eliMessage(ELI_DOMAIN_PD, VERSIONED_DATA_PULL, eli_wire::encode(VersionedDataPull{c.euid})), Cause::COMMAND);
  }
  void perform(const SendCommand& c) {
    Bytes payload(c.size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    send(eliMessage(c.domain, c.id, payload), Cause::COMMAND);
  }
  void perform(const RawCommand& c) {
    const int64_t now = zeq_tools::realTimeNs();
    std::string error;
    const bool sent = zeq_tools::sendToLoopback(sock_, PD_PORT, c.datagram.data(), c.datagram.size(), error);
    if (!sent) report_.error("raw datagram not sent: " + error);
    report_.sentRaw(now, c.datagram, sent);
  }
  void perform(const SilentCommand& c) {
    silentUntil_ = Clock::now() + c.length;
    report_.note("silent", "silent for " + secondsText(c.length) + ": no heartbeat until then",
                 JsonObject().addJson("seconds", jsonSeconds(c.length)));
  }
  void perform(const HeartbeatCommand& c) {
    period_ = c.period;
    const JsonObject seconds = JsonObject().addJson("seconds", jsonSeconds(period_));
    if (period_ == Clock::duration::zero()) {
      nextHeartbeat_ = Clock::time_point::max();
      report_.note("heartbeat", "heartbeat off", seconds);
    } else {
      nextHeartbeat_ = Clock::now() + period_;
      report_.note("heartbeat", "heartbeat every " + secondsText(period_), seconds);
    }
  }
  void perform(const HelpCommand&) { report_.help(COMMANDS_HELP); }
  void perform(const QuitCommand&) { quit_ = true; }

  void sendStatus(Cause cause) {
    send(eliMessage(ELI_DOMAIN_PD, PLATFORM_STATUS, eli_wire::encode(PlatformStatus{status_, DEPLOYMENT_ID})), cause);
  }

  // Fragments the message as the PD does, sends every fragment and reports the message.
  void send(const Bytes& message, Cause cause) {
    const int64_t now = zeq_tools::realTimeNs();
    std::vector<fragmentObj_t> fragments(fragmentsFor(static_cast<ECOA__uint32>(message.size())));
    Diagnostic_Report noMemory{};
    const ECOA__uint32 count = fragmentOrReport(static_cast<ECOA__uint8>(PF_MANAGER_PD_ID), CHANNEL, counter_,
                                                message.data(), static_cast<ECOA__uint32>(message.size()),
                                                fragments.data(), &noMemory);
    if (count == 0) endWithoutMemory(&noMemory, 1);
    std::vector<pf_manager::SentFragment> sent;
    std::string error;
    for (ECOA__uint32 i = 0; i < count; ++i) {
      const pf_manager::Fragment header = pf_manager::decodeFragment(fragments[i].fragment, fragments[i].sizeOfFragment);
      const bool ok =
          zeq_tools::sendToLoopback(sock_, PD_PORT, fragments[i].fragment, fragments[i].sizeOfFragment, error);
      if (!ok) {
        report_.error(std::string(pf_manager::partName(*header.part)) + "#" + std::to_string(*header.counter) +
                      " not sent: " + error);
      }
      sent.push_back({header, ok});
      free(fragments[i].fragment);
    }
    report_.sent(now, cause, sent, pf_manager::decodeMessage(message.data(), message.size()));
  }

  void received(const uint8_t* datagram, size_t size, int64_t timeNs) {
    const pf_manager::Fragment header = pf_manager::decodeFragment(datagram, size);
    const Reassembly_Verdict verdict =
        reassembleVerdict(datagram, static_cast<ECOA__uint32>(size), Get_Monotonic_Nanoseconds());
    if (verdict.noMemory) endWithoutMemory(verdict.reports.data(), verdict.reportCount);
    for (size_t i = 0; i < verdict.reportCount; ++i) {
      report_.refused(timeNs, header, pf_manager::diagnosticText(verdict.reports[i]));
    }
    ECOA__uint8* message = verdict.message;
    const ECOA__uint32 messageSize = verdict.messageSize;
    if (!header.counter) return;

    // The fragments of each sender's message, for its line; the reassembly keeps the message.
    const auto key = std::make_pair(*header.platform, *header.channel);
    Listed& listed = fragments_[key];
    if (*header.part == FRAGMENT_BEGIN || *header.part == FRAGMENT_BEGIN_END) listed = {};
    if (listed.fragments.size() < MAX_LISTED_FRAGMENTS) listed.fragments.push_back(header);
    ++listed.count;
    if (message != nullptr) {
      report_.received(timeNs, listed.fragments, listed.count, pf_manager::decodeMessage(message, messageSize));
      free(message);
    }
    if (message != nullptr || *header.part == FRAGMENT_END) fragments_.erase(key);
  }

  // As the PD without memory for a fragment or a message, pf_manager ends with status 1, saying
  // what was reported on standard error.
  [[noreturn]] void endWithoutMemory(const Diagnostic_Report* reports, size_t count) {
    for (size_t i = 0; i < count; ++i) report_.error(pf_manager::diagnosticText(reports[i]));
    exit(1);
  }

  struct Listed {
    std::vector<pf_manager::Fragment> fragments;
    size_t count = 0;
  };

  int sock_;
  pf_manager::Report& report_;
  uint32_t status_;
  Clock::duration period_;
  Clock::time_point started_;
  bool exitOnEof_;
  bool inputEnded_ = false;
  std::optional<Clock::time_point> endAt_;
  Clock::time_point nextHeartbeat_ = Clock::time_point::max();
  Clock::time_point exitAt_ = Clock::time_point::max();
  std::optional<Clock::time_point> silentUntil_;
  std::multimap<Clock::time_point, Scheduled> schedule_;
  ECOA__uint16 counter_ = 0;
  bool quit_ = false;
  Bytes datagram_ = Bytes(65536);
  std::map<std::pair<uint8_t, uint8_t>, Listed> fragments_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = zeq_tools::startTool(parseArguments(argc, argv));

  const int sock = zeq_tools::listenOrExit(TOOL, LISTEN_PORT, "another PF manager");
  signal(SIGTTIN, SIG_IGN);
  const int signals = zeq_tools::terminationSignals();

  // JSON lines are for a program to read: no prompt and no escape sequence among them.
  pf_manager::Console console(options.input, !options.json);
  pf_manager::Report report(console, options.json);
  PfManager manager(sock, options, report);
  report.note("listening",
              "listening on 127.0.0.1:" + std::to_string(LISTEN_PORT) + ", sending to 127.0.0.1:" +
                  std::to_string(PD_PORT) + (options.input ? "; type help for the commands" : ""),
              JsonObject().add("listen_port", LISTEN_PORT).add("pd_port", PD_PORT));
  manager.announce();
  while (!manager.finished()) {
    const int timeout = manager.runDue();
    if (manager.finished()) break;
    pollfd ready[3] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}, {console.readyFd(), POLLIN, 0}};
    if (poll(ready, 3, timeout) < 0) continue;
    if (ready[1].revents != 0) break;
    if (ready[0].revents & POLLIN) manager.receiveAvailable();
    if (ready[2].revents != 0) {
      bool ended = false;
      for (const std::string& line : console.take(ended)) {
        manager.command(line);
        if (manager.finished()) break;
      }
      if (ended) manager.inputEnded(console.editing());
    }
  }
  return 0;
}
