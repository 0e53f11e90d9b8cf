// The tools' JSON lines as a reader takes them: Debian's Python parses every line with json.loads.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "command.hpp"
#include "text_lines.hpp"

namespace zeq_test {

inline int64_t wallClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// A record without its opening "time_ns" field, which the tests cannot know: {"type":...}.
inline std::string withoutTime(const std::string& record) {
  static const std::regex time("^\\{\"time_ns\":[0-9]+,");
  return std::regex_replace(record, time, "{", std::regex_constants::format_first_only);
}

inline std::string plainHex(const std::string& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += HEX[static_cast<unsigned char>(c) >> 4];
    text += HEX[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

// Runs /usr/bin/python3 over the lines. Each must be pure ASCII and parse with json.loads into an
// object whose first field is an integer "time_ns" from `from` to `to` and whose second is a string
// "type". Gives per line the bytes of its string field `field` (each character's code point taken
// as a byte) in hexadecimal, or "-" where the line has no such field; on any failure, nothing,
// with Python's report in `problem`.
inline std::vector<std::string> parsedByPython(const std::vector<std::string>& lines, const std::string& field,
                                               int64_t from, int64_t to, std::string& problem) {
  const std::string lineFile = scratchFile("json");
  {
    std::ofstream file(lineFile, std::ios::binary);
    for (const std::string& line : lines) file << line << '\n';
  }
  static const char* const SCRIPT =
      "import json, sys\n"
      "path, field, low, high = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
      "for number, raw in enumerate(open(path, 'rb').read().split(b'\\n')[:-1], 1):\n"
      "    record = json.loads(raw.decode('ascii'))\n"
      "    assert isinstance(record, dict), (number, 'not an object')\n"
      "    assert list(record)[:2] == ['time_ns', 'type'], (number, list(record)[:2])\n"
      "    assert type(record['time_ns']) is int and low <= record['time_ns'] <= high, (number, record['time_ns'])\n"
      "    assert isinstance(record['type'], str), (number, record['type'])\n"
      "    value = record.get(field)\n"
      "    print(value.encode('latin-1').hex() if isinstance(value, str) else '-')\n";
  const CommandResult python = runCommand(
      {"/usr/bin/python3", "-c", SCRIPT, lineFile, field, std::to_string(from), std::to_string(to)},
      std::chrono::seconds(60));
  std::error_code ignored;
  std::filesystem::remove(lineFile, ignored);
  if (python.exitStatus != 0) {
    problem = "python3 failed (" + std::to_string(python.exitStatus) + "):\n" + python.out + python.err;
    return {};
  }
  return linesOf(python.out);
}

}  // namespace zeq_test
