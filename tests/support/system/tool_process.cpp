#include "tool_process.hpp"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace zeq_test {

PdProcess::Options pfManager(std::vector<std::string> arguments, bool input) {
  PdProcess::Options options;
  options.binary = ZEQ_PF_MANAGER_BINARY;
  options.arguments = std::move(arguments);
  options.input = input;
  return options;
}

PdProcess::Options zeqMonitor(std::vector<std::string> arguments) {
  PdProcess::Options options;
  options.binary = ZEQ_MONITOR_BINARY;
  options.arguments = std::move(arguments);
  return options;
}

std::vector<std::string> timedLines(const std::string& output) {
  static const std::regex timed("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} (.*)$");
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    if (stream.eof()) break;  // still being written
    std::smatch match;
    if (std::regex_match(line, match, timed)) lines.push_back(match[1]);
  }
  return lines;
}

bool waitForTimedLines(PdProcess& tool, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (timedLines(tool.output()).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

static bool udpPortBound(uint16_t port) {
  char local[16];
  snprintf(local, sizeof local, ":%04X ", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream file(table);
    for (std::string line; std::getline(file, line);) {
      // "  sl  local_address rem_address ...": the local address is the second field.
      std::istringstream fields(line);
      std::string slot, address;
      fields >> slot >> address;
      if ((address + " ").find(local) != std::string::npos) return true;
    }
  }
  return false;
}

bool waitForUdpPort(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!udpPortBound(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zeq_test
