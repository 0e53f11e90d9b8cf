// pf_manager's command language: the commands typed on its standard input or given with --at,
// each parsed from its words and shown as the fields of its JSON record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json_line.hpp"
#include "tool_common.hpp"

namespace pf_manager {

using Bytes = std::vector<uint8_t>;
using zeq_tools::Clock;

// Well above the largest message the PD accepts (327515 bytes), so that its refusal can be seen.
constexpr uint64_t MAX_SEND_PAYLOAD = 1 << 20;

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

// "up", "down" or a number.
std::optional<uint32_t> parseStatus(const std::string& word);
// A command from its words, or why it is not one.
std::variant<Command, std::string> parseCommand(const std::string& line);
// A command's name and values as the fields of its JSON record.
zeq_tools::JsonObject commandJson(const Command& command);

// A length of time as the notes say it ("1.5 s") and as a JSON number of seconds.
std::string secondsText(Clock::duration length);
std::string jsonSeconds(Clock::duration length);

}  // namespace pf_manager
