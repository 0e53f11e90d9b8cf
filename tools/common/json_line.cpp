/*
 * Builds JSON text by appending to strings, with no tree of values behind it. The add functions
 * turn a value into JSON and end in addJson, which alone writes a name and its value; append joins
 * the finished fields of two objects. A record starts in jsonRecord, gains fields in the order of
 * the calls and leaves through printJsonLine.
 */
#include "json_line.hpp"

#include <cstdio>

namespace zeq_tools {

std::string jsonString(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() + 2);
  text += '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      text += "\\u00";
      text += HEX[byte >> 4];
      text += HEX[byte & 0xF];
    }
  }
  text += '"';
  return text;
}

std::string jsonSeconds(int64_t nanoseconds) {
  const bool negative = nanoseconds < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 does
  // not fit in int64_t.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000000000);
  uint64_t fraction = magnitude % 1000000000;
  if (fraction == 0) return text;
  char digits[16];
  // The padding to nine digits keeps the leading zeros: 1050000000 has the fraction 50000000,
  // written "050000000" and trimmed to "05", which gives 1.05.
  snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(fraction));
  std::string decimals = digits;
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return text + "." + decimals;
}

// The name goes in unescaped and duplicates are not noticed, so callers must pass distinct names
// that need no escaping.
JsonObject& JsonObject::addJson(std::string_view name, std::string_view json) {
  if (!fields_.empty()) fields_ += ',';
  fields_ += '"';
  fields_ += name;
  fields_ += "\":";
  fields_ += json;
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, const std::vector<JsonObject>& objects) {
  std::string list = "[";
  for (const JsonObject& object : objects) {
    if (list.size() > 1) list += ',';
    list += object.text();
  }
  return addJson(name, list + "]");
}

JsonObject& JsonObject::addName(std::string_view name, const char* valueName) {
  return valueName != nullptr ? add(name, valueName) : addJson(name, "null");
}

JsonObject& JsonObject::append(const JsonObject& other) {
  if (!other.fields_.empty()) {
    if (!fields_.empty()) fields_ += ',';
    fields_ += other.fields_;
  }
  return *this;
}

JsonObject jsonRecord(int64_t timeNs, std::string_view type) {
  JsonObject record;
  record.add("time_ns", timeNs).add("type", type);
  return record;
}

void printJsonLine(const JsonObject& record) {
  const std::string line = record.text() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

}  // namespace zeq_tools
