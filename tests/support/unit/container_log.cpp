/*
 * Finds each log prefix of one unit by regular expression and cuts out the text behind it.
 */
#include "container_log.hpp"

#include <regex>

namespace zeq_test {

std::vector<std::string> containerTexts(const std::string& captured, const std::string& unit) {
  const std::regex line("\\$4_" + unit + "~Level1/[0-9]+ [0-9]+:");
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(captured.begin(), captured.end(), line); it != std::sregex_iterator(); ++it) {
    const size_t start = static_cast<size_t>(it->position() + it->length());
    const size_t newline = captured.find('\n', start);
    const size_t next = captured.find("$4_", start);
    // A newline is kept in the text, hence the + 1. Without a further "$4_", `next` is npos, the
    // largest size_t, and the minimum falls to the other bound.
    const size_t stop = std::min(newline == std::string::npos ? captured.size() : newline + 1, next);
    texts.push_back(captured.substr(start, stop - start));
  }
  return texts;
}

}  // namespace zeq_test
