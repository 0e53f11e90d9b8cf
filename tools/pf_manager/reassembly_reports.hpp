#pragma once

#include <string>
#include <vector>

namespace pf_manager {

// The reports of the platform's reassembly during the last call of reassemble(), each without its
// line end; taking them empties the list.
std::vector<std::string> takeReassemblyReports();

}  // namespace pf_manager
