/*
 * Looks at processes from outside through /proc and the scheduler calls, and finds out what the
 * calling process itself may do. The /proc readers take a fresh snapshot at each call and keep
 * nothing between calls. Most build on one another: the time slices on the thread list, the memory
 * figures on statusField. A process that is not there gives an empty list or no value.
 */
#include "pd_threads.hpp"

#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zeq_test {

std::vector<ThreadInfo> threadsOf(pid_t pid) {
  std::vector<ThreadInfo> threads;
  std::error_code error;
  // With the error code passed in, a process that does not exist gives an empty range instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ThreadInfo info;
    info.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, info.name);
    // On Linux the sched_ calls act on a single thread when given its tid.
    info.policy = sched_getscheduler(info.tid);
    struct sched_param parameters = {};
    sched_getparam(info.tid, &parameters);
    info.priority = parameters.sched_priority;
    threads.push_back(info);
  }
  return threads;
}

static std::optional<unsigned long long> timeSlicesOf(pid_t pid, const std::string& threadName) {
  for (const ThreadInfo& thread : threadsOf(pid)) {
    if (thread.name != threadName) continue;
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread.tid) + "/schedstat");
    unsigned long long onCpu, waiting, slices;
    // The third number of schedstat counts the times the thread was given a CPU; the first two are
    // times and are read only to get past them.
    if (schedstat >> onCpu >> waiting >> slices) return slices;
  }
  return std::nullopt;
}

std::optional<unsigned long long> timeSlicesDuring(pid_t pid, const std::string& threadName,
                                                   std::chrono::milliseconds span) {
  const auto before = timeSlicesOf(pid, threadName);
  std::this_thread::sleep_for(span);
  const auto after = timeSlicesOf(pid, threadName);
  if (!before || !after) return std::nullopt;
  return *after - *before;
}

std::optional<std::string> statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string label = name + ":";
  for (std::string line; std::getline(status, line);) {
    // The label has to open the line, and its colon keeps "Cpus_allowed" from matching
    // "Cpus_allowed_list".
    if (line.rfind(label, 0) == 0) return line.substr(label.size());
  }
  return std::nullopt;
}

static std::optional<size_t> kibOf(pid_t pid, const char* field) {
  const auto value = statusField(pid, field);
  if (!value) return std::nullopt;
  // stoul skips the leading blanks and stops at the unit, so "   1234 kB" gives 1234.
  return std::stoul(*value);
}

std::optional<size_t> residentKiB(pid_t pid) { return kibOf(pid, "VmRSS"); }

std::optional<size_t> peakResidentKiB(pid_t pid) { return kibOf(pid, "VmHWM"); }

std::optional<std::chrono::milliseconds> cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may hold blanks; utime and stime are the 12th and 13th fields after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < 11 && fields >> field; ++i) {
  }
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  // Multiplied before dividing to keep fractions of a second: at 100 ticks a second, 7 ticks are
  // 70 ms, where dividing first would give 0.
  return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

// Finds out by trying: it starts a thread that ends at once, at real-time priority 1, and joins
// it.
bool realTimeSchedulingAllowed() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Without this the new thread would inherit the caller's policy, and the probe would succeed
  // without testing anything.
  pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
  struct sched_param parameters = {};
  parameters.sched_priority = 1;
  pthread_attr_setschedparam(&attributes, &parameters);
  pthread_t probe;
  const int result = pthread_create(&probe, &attributes, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_attr_destroy(&attributes);
  if (result == 0) pthread_join(probe, nullptr);
  return result == 0;
}

std::optional<uid_t> unprivilegedUser() {
  if (geteuid() != 0 || !realTimeSchedulingAllowed()) return std::nullopt;
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return nobody->pw_uid;
}

}  // namespace zeq_test
