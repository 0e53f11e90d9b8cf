// The tools' JSON lines as a reader takes them: Debian's Python parses every line with json.loads.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zeq_test {

inline int64_t wallClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The complete lines of a tool's output (the last one, still being written, is left out).
inline std::vector<std::string> completeLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    if (stream.eof()) break;
    lines.push_back(line);
  }
  return lines;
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
  char directory[] = "/tmp/zeq-json-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    problem = "mkdtemp failed";
    return {};
  }
  const std::string lineFile = std::string(directory) + "/lines.jsonl";
  const std::string scriptFile = std::string(directory) + "/check.py";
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
  std::ofstream(scriptFile) << SCRIPT;
  const std::string command = "/usr/bin/python3 " + scriptFile + " " + lineFile + " " + field + " " +
                              std::to_string(from) + " " + std::to_string(to) + " 2>&1";
  std::string output;
  FILE* python = popen(command.c_str(), "r");
  if (python != nullptr) {
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, python)) > 0;) output.append(chunk, got);
  }
  const int status = python != nullptr ? pclose(python) : -1;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  if (status != 0) {
    problem = "python3 failed (" + std::to_string(status) + "):\n" + output;
    return {};
  }
  return completeLines(output);
}

}  // namespace zeq_test
