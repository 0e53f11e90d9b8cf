/*
 * Shared support for the benchmark programs: it isolates them in a network namespace, starts
 * threads and child processes, opens loopback sockets, and turns raw samples into printed tables.
 * A benchmark enters the private network first, because a socket stays in the namespace it was
 * created in. Samples taken with the clock helper go through the summary into comparison or
 * absolute rows, and the printers write those to the console. The tables are also appended as
 * Markdown when the environment names a file. Set-up failures here mostly end the process with
 * status 2, so callers get usable sockets and threads without checking.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <numeric>
#include <ostream>
#include <sstream>

#include "fifo_thread.hpp"
#include "netns.hpp"

namespace zeq_bench {

void enterPrivateNetwork() {
  const std::string failure = zeq_test::enterPrivateNetworkNamespace();
  if (!failure.empty()) {
    fprintf(stderr, "no private network namespace (%s): not running beside the machine's own ports\n",
            failure.c_str());
    exit(2);
  }
}

// Finds out by trying: a short probe thread is started at priority 1, and the answer is no if it
// could not start or had to fall back to ordinary scheduling. The join makes sure the probe is
// gone before any measurement begins.
bool realTimeAllowed() {
  pthread_t probe;
  bool fellBack = true;
  if (startFifoThread(&probe, 1, 0, true, [](void*) -> void* { return nullptr; }, nullptr, &fellBack) != 0) {
    return false;
  }
  pthread_join(probe, nullptr);
  return !fellBack;
}

pthread_t startThread(int osPriority, std::function<void()> body, bool joinable) {
  // The body moves to the heap because the new thread may outlive this call. The entry has to be a
  // plain function without captures, so it receives the pointer as its argument and takes
  // ownership, freeing the body when it returns.
  auto* owned = new std::function<void()>(std::move(body));
  auto entry = [](void* what) -> void* {
    std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(what));
    (*run)();
    return nullptr;
  };
  pthread_t thread;
  bool fellBack = false;
  const int result = startFifoThread(&thread, osPriority, 0, joinable, entry, owned, &fellBack);
  if (fellBack) fprintf(stderr, "no SCHED_FIFO for a bench thread: it runs with ordinary scheduling\n");
  if (result != 0) {
    fprintf(stderr, "pthread_create failed: %d\n", result);
    exit(2);
  }
  return thread;
}

// Returns false when the system refuses SCHED_FIFO; the thread then keeps the scheduling it had.
bool raiseCallingThread(int osPriority) {
  sched_param parameters = {};
  parameters.sched_priority = osPriority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

// The CPUs come out in ascending order, which callers can rely on when they pick from the end of
// the list.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The child changes directory before it opens the output, so a relative output name lands in that
// directory. The program path must therefore be absolute or valid from there, and execv does not
// search PATH. What `before` sets on the process, such as CPU affinity, survives the exec.
pid_t spawnIn(const std::string& directory, const char* output, const std::vector<std::string>& command,
              const std::function<void()>& before) {
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid > 0) return pid;
  // _exit rather than exit: the child holds a copy of the parent's unflushed stdio buffers, and
  // exit would write them a second time.
  if (chdir(directory.c_str()) != 0) _exit(120);
  const int file = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(file, STDOUT_FILENO);
  dup2(file, STDERR_FILENO);
  // A blocked signal mask is inherited through fork and kept by exec, so it is cleared here or the
  // program would start with the caller's signals blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Set in the child because fork does not pass this setting on. It ties the program's life to its
  // parent, so an aborted benchmark leaves no process behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  before();
  // The pointers refer to the strings in `command`, which stay alive until exec replaces the
  // process image.
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // Reached only if execv failed.
  _exit(122);
}

int64_t nanosecondsOf(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

int64_t now(clockid_t clock) {
  timespec time;
  clock_gettime(clock, &time);
  return nanosecondsOf(time);
}

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Without a positive time-out a receive blocks until a datagram comes. With 1500 ms, the time-out
// splits into 1 s and 500000 us.
int loopbackSocket(uint16_t port, int receiveTimeoutMs) {
  const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) {
    perror("socket");
    exit(2);
  }
  // 4 MiB asked for, so that bursts queue up instead of being dropped; the kernel caps it at its
  // own limit.
  const int size = 4 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (receiveTimeoutMs > 0) {
    timeval timeout = {receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  const sockaddr_in address = loopbackAddress(port);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fprintf(stderr, "bind 127.0.0.1:%u: %s\n", port, strerror(errno));
    exit(2);
  }
  return sock;
}

uint16_t portOf(int socket) {
  sockaddr_in address = {};
  socklen_t length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The receiving thread increments the counter while other threads read it, hence the atomic.
struct Datagram_Drain::State {
  int socket;
  std::atomic<uint64_t> received{0};
};

// The socket is bound before the thread starts, so datagrams sent right after construction are
// already queued.
Datagram_Drain::Datagram_Drain(uint16_t port) : state_(new State) {
  state_->socket = loopbackSocket(port);
  State* state = state_;
  startThread(0, [state] {
    char buffer[65536];
    for (;;) {
      // Zero counts too: an empty datagram is still a datagram.
      if (recv(state->socket, buffer, sizeof buffer, 0) >= 0) state->received.fetch_add(1);
    }
  });
}

uint64_t Datagram_Drain::received() const { return state_->received.load(); }

// Takes its own copy, because it sorts. Without samples, the summary is returned with only its
// count set.
Summary summarise(std::vector<double> samples) {
  Summary summary;
  summary.count = samples.size();
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, without interpolation: of 200 samples p99 is the 198th smallest (index 197), but
  // of 20 it is the 20th, the same as the maximum.
  auto rank = [&](double p) {
    const size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(index, samples.size() - 1)];
  };
  summary.p50 = rank(0.50);
  summary.p99 = rank(0.99);
  summary.max = samples.back();
  summary.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  return summary;
}

bool Comparison::met() const {
  switch (target) {
    case Target::AtMost: return ratio() <= targetRatio;
    case Target::AtLeast: return ratio() >= targetRatio;
    default: return true;
  }
}

std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

// Chosen from the unrounded size, ignoring the sign: 123.4 prints as 123, 12.34 as 12.3, 0.5 as
// 0.500.
static int decimalsFor(double value) {
  const double size = std::fabs(value);
  if (size >= 100) return 0;
  if (size >= 10) return 1;
  if (size >= 1) return 2;
  return 3;
}

static std::string targetText(const Comparison& row) {
  switch (row.target) {
    case Comparison::Target::AtMost: return "<= " + fixed(row.targetRatio, 2);
    case Comparison::Target::AtLeast: return ">= " + fixed(row.targetRatio, 2);
    default: return "-";
  }
}

// A row without a target counts as met, so it is caught first and gets no verdict.
static std::string verdict(const Comparison& row) {
  if (row.target == Comparison::Target::None) return "";
  return row.met() ? "met" : "SHORT";
}

// bench/run names a file in ZEQ_BENCH_MARKDOWN: every table is also appended there as Markdown,
// ready for bench/README.md.
void appendMarkdown(const std::string& text) {
  const char* path = getenv("ZEQ_BENCH_MARKDOWN");
  if (path == nullptr || path[0] == '\0') return;
  // Append mode, so the tables of successive calls and programs collect in one file.
  FILE* file = fopen(path, "a");
  if (file == nullptr) return;
  fputs(text.c_str(), file);
  fclose(file);
}

static std::string withUnit(double value, const std::string& unit) {
  return fixed(value, decimalsFor(value)) + " " + unit;
}

void printComparisons(std::ostream& out, const std::string& title, const std::vector<Comparison>& rows) {
  // The leading newline separates this table from whatever the file already holds; Markdown would
  // otherwise run them together.
  std::string markdown = "\n| " + title + " | value | baseline, same run | value | ratio | target |\n|---|---:|---|---:|---:|---|\n";
  for (const Comparison& row : rows) {
    markdown += "| " + row.figure + " | " + withUnit(row.value, row.unit) + " | " + row.baselineName + " | " +
                withUnit(row.baseline, row.unit) + " | " + fixed(row.ratio(), 2) + " | " +
                (row.target == Comparison::Target::None ? "" : targetText(row) + " " + verdict(row)) + " |\n";
  }
  appendMarkdown(markdown);
  out << "\n" << title << "\n";
  out << std::left << std::setw(46) << "figure" << std::right << std::setw(12) << "value" << "  " << std::left
      << std::setw(36) << "baseline (same run)" << std::right << std::setw(12) << "value" << "  " << std::setw(7)
      << "ratio" << "  " << std::left << std::setw(8) << "target" << "\n";
  for (const Comparison& row : rows) {
    // Value and unit are joined into one string first, because setw applies only to the next item
    // written.
    out << std::left << std::setw(46) << row.figure << std::right << std::setw(12)
        << (fixed(row.value, decimalsFor(row.value)) + " " + row.unit) << "  " << std::left << std::setw(36)
        << row.baselineName << std::right << std::setw(12)
        << (fixed(row.baseline, decimalsFor(row.baseline)) + " " + row.unit) << "  " << std::setw(7)
        << fixed(row.ratio(), 2) << "  " << std::left << std::setw(8) << targetText(row) << verdict(row) << "\n";
  }
  for (const Comparison& row : rows) {
    if (!row.limitedBy.empty()) out << "  " << row.figure << ": limited by " << row.limitedBy << "\n";
  }
  out.flush();
}

// The verdict is the caller's `met`, not worked out here; it is shown only when the row has a
// target text.
void printAbsolute(std::ostream& out, const std::string& title, const std::vector<Absolute_Figure>& rows) {
  std::string markdown = "\n| " + (title.empty() ? std::string("figure") : title) + " | value | target | note |\n|---|---:|---|---|\n";
  for (const Absolute_Figure& row : rows) {
    markdown += "| " + row.figure + " | " + withUnit(row.value, row.unit) + " | " +
                (row.targetText.empty() ? "" : row.targetText + (row.met ? " met" : " SHORT")) + " | " + row.note + " |\n";
  }
  appendMarkdown(markdown);
  out << "\n" << title << "\n";
  for (const Absolute_Figure& row : rows) {
    out << std::left << std::setw(52) << row.figure << std::right << std::setw(14)
        << (fixed(row.value, decimalsFor(row.value)) + " " + row.unit);
    if (!row.targetText.empty()) {
      out << "  target " << std::left << std::setw(28) << row.targetText << (row.met ? "met" : "SHORT");
    }
    if (!row.note.empty()) out << "  (" << row.note << ")";
    out << "\n";
  }
  out.flush();
}

void printTargetLines(std::ostream& out, const std::vector<Comparison>& rows) {
  for (const Comparison& row : rows) {
    if (row.target == Comparison::Target::None) continue;
    // The verdict uses the unrounded ratio: 1.304 against a target of 1.3 prints as 1.30 and is
    // still SHORT.
    out << "target: " << row.figure << ": ratio " << fixed(row.ratio(), 2) << " (target " << targetText(row)
        << "): " << (row.met() ? "met" : "SHORT") << "\n";
  }
  out.flush();
}

void printTargetLines(std::ostream& out, const std::vector<Absolute_Figure>& rows) {
  for (const Absolute_Figure& row : rows) {
    if (row.targetText.empty()) continue;
    out << "target: " << row.figure << ": " << fixed(row.value, decimalsFor(row.value)) << " " << row.unit
        << " (target " << row.targetText << "): " << (row.met ? "met" : "SHORT") << "\n";
  }
  out.flush();
}

}  // namespace zeq_bench
