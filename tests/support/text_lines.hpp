#pragma once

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

}  // namespace zeq_test
