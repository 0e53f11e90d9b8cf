#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pd_process.hpp"

namespace zeq_test {

// The peers of tools/, run as a PdProcess in the test's namespace.
PdProcess::Options pfManager(std::vector<std::string> arguments, bool input = false);
PdProcess::Options zeqMonitor(std::vector<std::string> arguments);

// The lines a tool printed with a time column ("HH:MM:SS.mmm "), each without that column and
// its line end; other lines (usage errors, help) are left out.
std::vector<std::string> timedLines(const std::string& output);

// Waits until the tool has printed at least `count` timed lines.
bool waitForTimedLines(PdProcess& tool, size_t count, std::chrono::milliseconds timeout);

// Waits until a UDP socket of this network namespace is bound to the port.
bool waitForUdpPort(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zeq_test
