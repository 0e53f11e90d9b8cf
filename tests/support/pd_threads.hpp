#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zeq_test {

// One thread of a running process, as the kernel reports it.
struct ThreadInfo {
  pid_t tid;
  std::string name;  // /proc/PID/task/TID/comm
  int policy;        // SCHED_FIFO, SCHED_OTHER, ...
  int priority;      // real-time priority (0 for SCHED_OTHER)
};

std::vector<ThreadInfo> threadsOf(pid_t pid);

// A field of /proc/PID/status ("VmRSS", "CapEff", ...): the text after its colon, blanks and
// all; nothing if the process or the field is not there.
std::optional<std::string> statusField(pid_t pid, const std::string& name);

// Whether this process may create SCHED_FIFO threads.
bool realTimeSchedulingAllowed();

}  // namespace zeq_test
