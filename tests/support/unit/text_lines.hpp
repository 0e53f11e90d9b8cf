#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeq_test {

// The complete lines of a text, each without its newline; a last line without one is left out.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// How often `needle` stands in `text`, overlapping occurrences each counted.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

// Whether `text` holds `first` and, after it, `second`.
inline ::testing::AssertionResult comesBefore(const std::string& text, const std::string& first,
                                              const std::string& second) {
  const size_t one = text.find(first);
  const size_t two = text.find(second);
  if (one == std::string::npos || two == std::string::npos || one > two) {
    return ::testing::AssertionFailure() << "not \"" << first << "\" before \"" << second << "\" in:\n" << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zeq_test
