// pf_manager's command line: its options, and the commands it is to run at given times.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "ELI_Message.hpp"
#include "command.hpp"

namespace pf_manager {

constexpr const char* TOOL = "pf_manager";
// Where the PD sends to its PF manager, and where it receives.
constexpr uint16_t LISTEN_PORT = 60001;
constexpr uint16_t PD_PORT = 60000;

struct Scheduled {
  Command command;
  std::string line;
};

struct Options {
  uint16_t listenPort = LISTEN_PORT;
  uint16_t pdPort = PD_PORT;
  Clock::duration heartbeat = std::chrono::seconds(3);
  uint32_t status = PD_STATUS_UP;
  std::multimap<Clock::duration, Scheduled> schedule;
  std::optional<Clock::duration> exitAfter;
  // How long the PD has to answer a request; none: no answer is waited for.
  std::optional<Clock::duration> expectAnswer;
  bool input = true;
  bool exitOnEof = false;
  bool json = false;
};

// The options, or the exit status that ends pf_manager at once (--help, --version, a wrong argument).
std::variant<Options, int> parseArguments(int argc, char** argv);

}  // namespace pf_manager
