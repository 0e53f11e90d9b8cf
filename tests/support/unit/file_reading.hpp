#pragma once

#include <string>
#include <vector>

namespace zeq_test {

// Every byte of a file; empty if it cannot be read.
std::string readWholeFile(const std::string& path);

// The lines of a data.log as modA writes them ("seq:secs.nsecs:#length#hex#"): each tick's sequence
// number and clock reading in seconds. Lines of another form are left out.
struct Tick {
  unsigned long seq;
  double time;
};
std::vector<Tick> ticksOf(const std::string& dataLog);

}  // namespace zeq_test
