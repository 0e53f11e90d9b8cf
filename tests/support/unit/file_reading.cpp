/*
 * Loads a file whole into a string and picks the tick records out of log text that the caller
 * already holds.
 */
#include "file_reading.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "text_lines.hpp"

namespace zeq_test {

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Tick> ticksOf(const std::string& dataLog) {
  std::vector<Tick> ticks;
  for (const std::string& line : linesOf(dataLog)) {
    unsigned long seq = 0;
    unsigned long seconds = 0;
    unsigned long nanoseconds = 0;
    // Both parts of the time are read as whole numbers, so "7:12.500000000:" gives {7, 12.5}.
    if (sscanf(line.c_str(), "%lu:%lu.%lu:", &seq, &seconds, &nanoseconds) != 3) continue;
    ticks.push_back({seq, static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9});
  }
  return ticks;
}

}  // namespace zeq_test
