#pragma once

#include <string>
#include <vector>

#include "pd_process.hpp"

namespace zeq_test {

// Runs the real executable with failed calls injected by the preloaded test library: each rule is
// FUNCTION=ERRNO[,thread=NAME][,caller=PART...][,from=PART][,nth=N][,times=K|all], or
// FUNCTION=hold[,for=SECONDS][,...] for a call that holds its thread (tests/fault/library/zeq_fault.cpp).
// Every failure injected or call held is logged to fault.log in the PD's directory. Default build only.
PdProcess::Options withFaults(const std::vector<std::string>& rules, PdProcess::Options options = {});

// One line per failure injected into the PD so far, "FUNCTION errno=E call=N thread=NAME", or per
// call held, "FUNCTION held=SECONDS call=N thread=NAME" (-1 seconds: for ever).
std::vector<std::string> injectedFaults(const PdProcess& pd);

}  // namespace zeq_test
