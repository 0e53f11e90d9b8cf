// The tools' JSON Lines output: one object per line, opened by "time_ns" and "type", every value in
// a field of its own, and text from the wire kept byte for byte.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeq_tools {

// The bytes as a JSON string literal, quotes included. Printable ASCII stands for itself (quote and
// backslash escaped); every other byte becomes \u00XX, its own code point, so that a reader gets
// the exact bytes back by taking each character's code as a byte, whatever the bytes were.
std::string jsonString(std::string_view bytes);

// Seconds from nanoseconds as an exact JSON number: 1500000000 gives 1.5, 3000000000 gives 3.
std::string jsonSeconds(int64_t nanoseconds);

// One JSON object, built field by field in the order the fields are added.
class JsonObject {
 public:
  template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
  JsonObject& add(std::string_view name, Integer value) {
    return addJson(name, std::to_string(value));
  }
  JsonObject& add(std::string_view name, bool value) { return addJson(name, value ? "true" : "false"); }
  JsonObject& add(std::string_view name, std::string_view text) { return addJson(name, jsonString(text)); }
  JsonObject& add(std::string_view name, const char* text) { return add(name, std::string_view(text)); }
  JsonObject& add(std::string_view name, const std::string& text) { return add(name, std::string_view(text)); }
  JsonObject& add(std::string_view name, const JsonObject& object) { return addJson(name, object.text()); }
  JsonObject& add(std::string_view name, const std::vector<JsonObject>& objects);
  // A name of an enumeration's value, or null where the value has no name.
  JsonObject& addName(std::string_view name, const char* valueName);
  // A value already written as JSON.
  JsonObject& addJson(std::string_view name, std::string_view json);
  // The fields of another object, after these.
  JsonObject& append(const JsonObject& other);

  std::string text() const { return "{" + fields_ + "}"; }

 private:
  std::string fields_;
};

// A record of the JSON Lines: "time_ns" (UTC nanoseconds since the epoch) and "type" first.
JsonObject jsonRecord(int64_t timeNs, std::string_view type);

// Writes the record as one line on standard output and flushes it.
void printJsonLine(const JsonObject& record);

}  // namespace zeq_tools
