#include "faults.hpp"

#include <sstream>
#include <stdexcept>

namespace zeq_test {

PdProcess::Options withFaults(const std::vector<std::string>& rules, PdProcess::Options options) {
#ifdef ZEQ_FAULT_PRELOAD
  std::string joined;
  for (const std::string& rule : rules) joined += (joined.empty() ? "" : ";") + rule;
  options.environment.push_back(std::string("LD_PRELOAD=") + ZEQ_FAULT_PRELOAD);
  options.environment.push_back("ZEQ_FAULT=" + joined);
  // Relative: the library opens it in the PD's working directory.
  options.environment.push_back("ZEQ_FAULT_LOG=fault.log");
  return options;
#else
  (void)rules;
  (void)options;
  throw std::logic_error("failed calls are injected in the default build only");
#endif
}

std::vector<std::string> injectedFaults(const PdProcess& pd) {
  std::vector<std::string> lines;
  std::istringstream log(pd.readFile("fault.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace zeq_test
