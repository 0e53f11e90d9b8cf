// What the running PD shows of modA's Flam chains: the Flam lines it logs, the tick times in
// data.log, and the schedule those imply. Every time is the wall clock in nanoseconds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.hpp"

namespace zeq_test {

constexpr int64_t SECOND = 1000000000;

struct FlamLine {
  int64_t time;   // when modA handled the Flam (its log line's clock reading)
  unsigned next;  // the delay in seconds it asked for the next link
};

inline std::vector<FlamLine> flamLines(const std::string& output) {
  static const std::regex line(
      "([0-9]+) seconds, ([0-9]+) nanoseconds:0:INFO:[^:]*:[^:]*:"
      "Flam! \\(DL_Trig2\\) next in ([0-9]+)\\.000000000 seconds\\.\\.\\.");
  std::vector<FlamLine> found;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      found.push_back({std::stoll(m[1]) * SECOND + std::stoll(m[2]), static_cast<unsigned>(std::stoul(m[3]))});
    }
  }
  return found;
}

// Tick number (data.log's first field) to the time of that tick.
inline std::map<unsigned, int64_t> tickTimes(const std::string& dataLog) {
  static const std::regex line("^([0-9]+):([0-9]+)\\.([0-9]{9}):#[0-9]+#[0-9a-f]+#$");
  std::map<unsigned, int64_t> ticks;
  std::istringstream lines(dataLog);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      ticks[static_cast<unsigned>(std::stoul(m[1]))] = std::stoll(m[2]) * SECOND + std::stoll(m[3]);
    }
  }
  return ticks;
}

// Follows the chains through the observed Flam lines. Each cycle of 21 ticks starts four chains
// on its fifth tick (delays of 10 to 13 s) and its 21st tick cancels what is pending. A link is
// due its parent's delay after the parent asked for it; the due times here are read before the
// request goes out, so they are lower bounds of the real ones. Reports every link that came
// before its due time, every Flam between a reset and the next cycle's start, and every due
// link that never came; returns each link's lateness.
inline std::vector<int64_t> followChains(const std::vector<FlamLine>& flams, const std::map<unsigned, int64_t>& ticks) {
  std::vector<int64_t> lateness;
  std::multiset<int64_t> pending;
  size_t next = 0;
  for (unsigned start = 5; ticks.count(start) != 0; start += 21) {
    const int64_t started = ticks.at(start);
    for (int64_t delay = 10; delay <= 13; ++delay) pending.insert(started + delay * SECOND);
    const bool resetSeen = ticks.count(start + 16) != 0;
    const int64_t reset = resetSeen ? ticks.at(start + 16) : INT64_MAX;
    for (; next < flams.size() && flams[next].time < reset; ++next) {
      const FlamLine& flam = flams[next];
      EXPECT_FALSE(pending.empty()) << "Flam " << next << " was never asked for";
      if (pending.empty()) return lateness;
      const int64_t due = *pending.begin();
      pending.erase(pending.begin());
      EXPECT_GE(flam.time, due) << "Flam " << next << " came before its due time";
      lateness.push_back(flam.time - due);
      pending.insert(flam.time + flam.next * SECOND);
    }
    if (!resetSeen) break;
    for (int64_t due : pending) {
      EXPECT_GT(due, reset) << "a link due before the reset of the cycle from tick " << start << " never came";
    }
    pending.clear();
    const auto nextStart = ticks.find(start + 21);
    const int64_t quietUntil = nextStart == ticks.end() ? INT64_MAX : nextStart->second + 10 * SECOND;
    for (; next < flams.size() && flams[next].time < quietUntil; ++next) {
      ADD_FAILURE() << "Flam " << next << " came after the reset of the cycle from tick " << start;
    }
  }
  return lateness;
}

struct ChainsSeen {
  std::vector<FlamLine> flams;
  std::map<unsigned, int64_t> ticks;
};

// What the PD has shown once `enough` holds, or when the patience has run out.
template <typename Enough>
ChainsSeen watchChains(PdProcess& pd, std::chrono::seconds patience, Enough enough) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  ChainsSeen seen;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    seen.ticks = tickTimes(pd.readFile("data.log"));
    seen.flams = flamLines(pd.output());
    if (enough(seen)) break;
  }
  return seen;
}

}  // namespace zeq_test
