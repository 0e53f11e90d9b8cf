// data.log as modA writes it, one line per tick: "seq:secs.nsecs:#length#hex#".
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_reading.hpp"
#include "text_lines.hpp"

namespace zeq_test {

// The lines of a data.log once it holds at least `count` of them, or what it holds at the deadline.
inline std::vector<std::string> waitForDataLogLines(const std::string& path, size_t count,
                                                    std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lines = linesOf(readWholeFile(path));
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The "#length#hex#" text of each of the first `ticks` lines. The ten readings of a tick come
// from the standard library's generator, never seeded, so every run writes the same ones: each a
// double, its bytes in the machine's order, each byte in "%x" (one digit below 16).
inline std::vector<std::string> expectedReadingTexts(size_t ticks) {
  srand(1);
  std::vector<std::string> texts;
  for (size_t tick = 0; tick < ticks; ++tick) {
    std::string hex;
    for (int sensor = 0; sensor < 10; ++sensor) {
      const double reading = static_cast<double>(rand()) / static_cast<double>(sensor + 1);
      unsigned char bytes[sizeof reading];
      memcpy(bytes, &reading, sizeof reading);
      for (const unsigned char byte : bytes) {
        char digits[3];
        snprintf(digits, sizeof digits, "%x", byte);
        hex += digits;
      }
    }
    texts.push_back("#" + std::to_string(hex.size()) + "#" + hex + "#");
  }
  return texts;
}

// Every line of data.log as it must be: seq from 1 without a gap, the wall-clock reading of its
// tick (whole seconds near now, nine digits of nanoseconds), and the readings of its tick.
inline void expectDataLogLines(const std::vector<std::string>& lines) {
  const std::vector<std::string> readings = expectedReadingTexts(lines.size());
  const std::regex format("([0-9]+):([0-9]+)\\.([0-9]{9}):(#.*#)");
  const long now = static_cast<long>(time(nullptr));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(lines[i], fields, format)) << "line " << i + 1 << ": " << lines[i];
    EXPECT_EQ(fields[1], std::to_string(i + 1)) << "seq of line " << i + 1;
    EXPECT_NEAR(std::stol(fields[2]), now, 300) << "line " << i + 1 << " is not stamped with the wall clock";
    EXPECT_EQ(fields[4], readings[i]) << "readings of tick " << i + 1;
  }
}

}  // namespace zeq_test
