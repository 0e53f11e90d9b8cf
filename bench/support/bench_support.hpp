// What every benchmark program shares: its own network namespace, threads at a chosen real-time
// priority, loopback sockets, summaries of latency samples, and the table that prints each figure
// beside the baseline measured in the same run.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zeq_bench {

// Moves the still single-threaded process into a network namespace of its own (loopback up), so
// that the platform's fixed ports never meet another PD or test on this machine; ends the
// process if that cannot be done.
void enterPrivateNetwork();

// Whether this process may run SCHED_FIFO threads; without it the figures are not the platform's.
bool realTimeAllowed();

// Starts `body` on a thread of its own: SCHED_FIFO at `osPriority` (1..99), or the creator's
// scheduling with 0. A detached thread ends with the process; a joinable one is joined by the
// caller, which then knows that the thread touches nothing of its any more.
pthread_t startThread(int osPriority, std::function<void()> body, bool joinable = false);

// Raises the calling thread to SCHED_FIFO at `osPriority`; false if not allowed.
bool raiseCallingThread(int osPriority);

// The CPUs this process may run on, in ascending order.
std::vector<int> allowedCpus();

// Starts `command` (its first word the program's path) in `directory`, its standard output and
// standard error in the file `output` there, with no signal blocked; it is killed when the bench
// ends. `before` runs in the child just before the exec. Returns its PID.
pid_t spawnIn(const std::string& directory, const char* output, const std::vector<std::string>& command,
              const std::function<void()>& before = [] {});

int64_t nanosecondsOf(const timespec& time);
int64_t now(clockid_t clock = CLOCK_REALTIME);  // nanoseconds

// A UDP socket on 127.0.0.1:`port` (0: any port) with receives bounded by `receiveTimeoutMs`.
int loopbackSocket(uint16_t port, int receiveTimeoutMs = 0);
sockaddr_in loopbackAddress(uint16_t port);
uint16_t portOf(int socket);

// A thread that takes every datagram sent to 127.0.0.1:`port` and counts them, as a monitoring
// listener would.
class Datagram_Drain {
 public:
  explicit Datagram_Drain(uint16_t port);
  uint64_t received() const;

 private:
  struct State;
  State* state_;  // lives as long as the process: the thread never ends
};

// Nearest-rank percentiles of samples in microseconds.
struct Summary {
  size_t count = 0;
  double p50 = 0, p99 = 0, max = 0, mean = 0;
};
Summary summarise(std::vector<double> samples);

// One row of a results table: a figure of the platform beside its baseline from the same run.
// The ratio is figure / baseline in the figure's own unit; a target bounds it from above (for
// times) or from below (for rates).
struct Comparison {
  std::string figure;
  double value = 0;
  std::string baselineName;
  double baseline = 0;
  std::string unit;
  enum class Target { None, AtMost, AtLeast } target = Target::None;
  double targetRatio = 0;
  std::string limitedBy;  // what the figure cannot get below (or above)

  double ratio() const { return baseline != 0 ? value / baseline : 0; }
  bool met() const;
};

// A figure with an absolute target and no baseline of its own (CPU time, memory growth).
struct Absolute_Figure {
  std::string figure;
  double value = 0;
  std::string unit;
  std::string targetText;  // "< 5 ms"
  bool met = false;
  std::string note;
};

void printComparisons(std::ostream& out, const std::string& title, const std::vector<Comparison>& rows);
void printAbsolute(std::ostream& out, const std::string& title, const std::vector<Absolute_Figure>& rows);

// Lines starting "target:" that bench/run gathers into its closing note, one per target.
void printTargetLines(std::ostream& out, const std::vector<Comparison>& rows);
void printTargetLines(std::ostream& out, const std::vector<Absolute_Figure>& rows);

std::string fixed(double value, int decimals);

// Appends Markdown to the file bench/run names in ZEQ_BENCH_MARKDOWN (the tables go there too).
void appendMarkdown(const std::string& text);

}  // namespace zeq_bench
