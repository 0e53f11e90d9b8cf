#pragma once

#include <string>
#include <vector>

#include "pd_process.hpp"

namespace zeq_test {

// Runs the real executable with failed calls injected by the preloaded test library: each rule is
// FUNCTION=ERRNO[,thread=NAME][,caller=PART...][,from=PART][,nth=N][,times=K|all]
// (tests/fault/library/zeq_fault.cpp). Every
// failure injected is logged to fault.log in the PD's directory. Default build only.
PdProcess::Options withFaults(const std::vector<std::string>& rules, PdProcess::Options options = {});

// One line per failure injected into the PD so far: "FUNCTION errno=E call=N thread=NAME".
std::vector<std::string> injectedFaults(const PdProcess& pd);

}  // namespace zeq_test
