/*
 * Turns one typed or scheduled line into a Command value, or into a text that says why it is not
 * one, and turns a Command into the fields of its JSON record. parseCommand splits the line at
 * white space and tries verb and word count together; the arguments go to parseStatus, parseHex or
 * the parsers in zeq_tools. Nothing is carried out here and no state is kept between calls, so a
 * line can be checked long before its command runs.
 */
#include "command.hpp"

#include <sstream>
#include <type_traits>
#include <utility>

#include "ELI_Message.hpp"
#include "eli_decode.hpp"
#include "fragment.hpp"

namespace pf_manager {

using zeq_tools::JsonObject;

namespace {

// All words after the verb are joined before the digits are paired, so "raw 3 0" and "raw 30" both
// give the single byte 0x30. An odd number of digits, or more than FRAGMENT_SIZE bytes, is refused
// before anything is converted.
std::optional<Bytes> parseHex(const std::vector<std::string>& words) {
  std::string digits;
  for (size_t i = 1; i < words.size(); ++i) digits += words[i];
  if (digits.size() % 2 != 0 || digits.size() / 2 > static_cast<size_t>(FRAGMENT_SIZE)) return std::nullopt;
  Bytes bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // The prefix has the pair read as hexadecimal: "10" becomes "0x10", the byte 16. One bad pair
    // refuses the whole command.
    const auto byte = zeq_tools::parseUnsigned("0x" + digits.substr(i, 2), 0xFF);
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*byte));
  }
  return bytes;
}

}  // namespace

// The two words are tried first, then any 32-bit number, so a status can be sent that statusName
// has no name for.
std::optional<uint32_t> parseStatus(const std::string& word) {
  if (word == "up") return PD_STATUS_UP;
  if (word == "down") return PD_STATUS_DOWN;
  const auto value = zeq_tools::parseUnsigned(word, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::variant<Command, std::string> parseCommand(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) return std::string("empty command");
  const std::string& verb = words[0];
  const size_t count = words.size();
  const auto wrong = [&](const char* usage) { return std::string("usage: ") + usage; };

  if (verb == "status" && count <= 2) {
    // Without an argument the status is UP, whatever was sent before.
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
    // These test whether a number was read, not whether it is nonzero: "send 0 0" is accepted and
    // gives a message without payload.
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
  // A known verb gets this far only when its word count fitted no branch above, as with "quit now"
  // or "raw" alone. A verb added above belongs in this list too, or its misuse is answered with
  // "unknown command".
  for (const char* known : {"status", "request", "pull", "send", "raw", "silent", "heartbeat", "help", "quit"}) {
    if (verb == known) return std::string("wrong arguments for ") + known + " (help lists the commands)";
  }
  return "unknown command '" + verb + "' (help lists the commands)";
}

std::string secondsText(Clock::duration length) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits: 250 ms gives "0.25 s", two seconds
  // give "2 s".
  snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(length).count());
  return text;
}

std::string jsonSeconds(Clock::duration length) {
  return zeq_tools::jsonSeconds(std::chrono::duration_cast<std::chrono::nanoseconds>(length).count());
}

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
          // The record gives the datagram's length only, not its bytes.
          values.add("command", "raw").add("size", c.datagram.size());
        } else if constexpr (std::is_same_v<Kind, SilentCommand>) {
          values.add("command", "silent").addJson("seconds", jsonSeconds(c.length));
        } else if constexpr (std::is_same_v<Kind, HeartbeatCommand>) {
          values.add("command", "heartbeat").addJson("seconds", jsonSeconds(c.period));
        } else if constexpr (std::is_same_v<Kind, HelpCommand>) {
          values.add("command", "help");
        } else {
          // This branch takes whatever no test above has matched, so a new alternative of Command
          // needs its own test before it, or it is recorded as "quit".
          values.add("command", "quit");
        }
      },
      command);
  return values;
}

}  // namespace pf_manager
