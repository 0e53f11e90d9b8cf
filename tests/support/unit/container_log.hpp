#pragma once

#include <string>
#include <vector>

namespace zeq_test {

// The texts of the container log lines "$4_<unit>~Level1/<s> <ns>:<text>" in captured output, in
// order, each with its line end if it has one. A text without a line end ends where the next
// container line starts.
std::vector<std::string> containerTexts(const std::string& captured, const std::string& unit);

}  // namespace zeq_test
