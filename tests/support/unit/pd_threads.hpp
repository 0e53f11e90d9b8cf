#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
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

// How often the process's one thread of that name is put on a CPU while the caller waits `span`
// (its time slices, /proc/PID/task/TID/schedstat): 0 for a thread that sleeps without a time-out.
// Nothing when there is no such thread.
std::optional<unsigned long long> timeSlicesDuring(pid_t pid, const std::string& threadName,
                                                   std::chrono::milliseconds span);

// A field of /proc/PID/status ("VmRSS", "CapEff", ...): the text after its colon, blanks and
// all; nothing if the process or the field is not there.
std::optional<std::string> statusField(pid_t pid, const std::string& name);

// The resident set of a process in KiB (VmRSS), and its peak so far (VmHWM), if they can be read.
std::optional<size_t> residentKiB(pid_t pid);
std::optional<size_t> peakResidentKiB(pid_t pid);

// The processor time a process has taken so far, its threads' user and system time together.
std::optional<std::chrono::milliseconds> cpuTime(pid_t pid);

// Whether this process may create SCHED_FIFO threads.
bool realTimeSchedulingAllowed();

// The user a test can drop to for an unprivileged run ("nobody"): none where there is no such user
// or no real-time privilege to give up. The root of an unprivileged run's user namespace has
// neither that privilege nor another user it could become.
std::optional<uid_t> unprivilegedUser();

}  // namespace zeq_test
