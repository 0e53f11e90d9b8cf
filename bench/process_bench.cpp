// The real PD as a peer sees it, each figure beside a bare program doing the least the same job
// takes: the answer to PLATFORM_STATUS_REQUEST against a bare UDP echo, the time from exec to the
// first status datagram against a program that only starts as many real-time threads, and the
// resident memory and CPU time of its normal work over a long run, the CPU time beside a bare
// program doing the same events (bare_minute); and the heartbeat and the ticks of the PD confined to
// one CPU while another floods it with refused datagrams, beside the same PD unflooded. The whole
// program runs in a network namespace of its own, and so does every process it starts.
//   process_bench [--requests N] [--starts N] [--minutes M] [--flood-seconds S]
//                 [--only roundtrip|start|memory|flood] [--pd PATH]    (--pd: another build of zeq)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ELI_wire.hpp"
#include "bench_support.hpp"
#include "fake_pf_manager.hpp"
#include "file_reading.hpp"
#include "hostile_traffic.hpp"
#include "pd_threads.hpp"
#include "text_lines.hpp"
#include "tool_common.hpp"

using zeq_bench::Absolute_Figure;
using zeq_bench::Comparison;

namespace {

constexpr uint16_t PD_RECEIVE_PORT = 60000;
constexpr uint16_t PF_MANAGER_PORT = 60001;
constexpr uint16_t MONITORING_PORT = 60421;
// Where the bare echo listens, beside the PD, so that the two can take turns without restarts.
constexpr uint16_t ECHO_PORT = 60010;
// The ELI receiver's priority (platform 50).
constexpr int RECEIVER_PRIORITY = 20;

// The PD measured: this build's, or the one --pd names (an earlier build, against the same baselines).
std::string zeqBinary = ZEQ_BINARY;

struct Options {
  int requests = 10000;
  int starts = 20;
  int minutes = 60;
  int floodSeconds = 60;
  std::string only;
};

Options parse(int argc, char** argv) {
  Options options;
  std::string pd = ZEQ_BINARY;
  zeq_tools::parseProgramOptions(
      "process_bench",
      "usage: process_bench [--requests N] [--starts N] [--minutes M] [--flood-seconds S]\n"
      "                     [--only roundtrip|start|memory|flood] [--pd PATH]\n",
      argc, argv,
      {zeq_tools::NumberOption{"requests", &options.requests, 100, 1000000},
       zeq_tools::NumberOption{"starts", &options.starts, 3, 1000},
       zeq_tools::NumberOption{"minutes", &options.minutes, 1, 24 * 60},
       zeq_tools::NumberOption{"flood-seconds", &options.floodSeconds, 10, 3600},
       zeq_tools::WordOption{"only", &options.only, {"roundtrip", "start", "memory", "flood"}},
       zeq_tools::WordOption{"pd", &pd, {}}});
  zeqBinary = std::filesystem::absolute(pd).string();  // started in a scratch directory
  return options;
}

void sleepFor(double seconds) {
  timespec pause = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(
                                                                                    static_cast<time_t>(seconds))) *
                                                                   1e9)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
  }
}

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The two last CPUs this process may use: one for the client, one for the program it measures.
std::pair<int, int> twoCpus() {
  const std::vector<int> cpus = zeq_bench::allowedCpus();
  if (cpus.size() < 2) return {cpus.front(), cpus.front()};
  return {cpus[cpus.size() - 2], cpus.back()};
}

// A program started in a scratch directory of its own, its console in a file there; ended by its
// PID when this object goes.
class Child {
 public:
  // `cpu`, if given, is the one CPU the program may run on.
  Child(const std::string& binary, const std::vector<std::string>& arguments, std::optional<int> cpu = std::nullopt) {
    char scratch[] = "/tmp/zeq-bench-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
      perror("mkdtemp");
      exit(2);
    }
    directory_ = scratch;
    startedAt_ = zeq_bench::now(CLOCK_MONOTONIC);
    std::vector<std::string> command = {binary};
    command.insert(command.end(), arguments.begin(), arguments.end());
    pid_ = zeq_bench::spawnIn(directory_, "console.log", command, [cpu] {
      if (cpu) pinTo(*cpu);
    });
  }
  ~Child() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int64_t startedAt() const { return startedAt_; }
  const std::string& directory() const { return directory_; }
  bool running() {
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int64_t startedAt_ = 0;
  std::string directory_;
};

// ---- ELI datagrams as the PF manager writes them

// One BEGIN-END fragment from platform 0, channel 0, with a platform message.
std::vector<uint8_t> platformDatagram(uint16_t counter, const std::vector<uint8_t>& message) {
  return zeq_test::fragmentDatagram({PF_MANAGER_PD_ID, FRAGMENT_BEGIN_END, 0, counter}, message);
}

std::vector<uint8_t> statusRequest(uint16_t counter) {
  return platformDatagram(counter, zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
}

// A datagram of the PD's own status: one BEGIN-END fragment holding a PLATFORM_STATUS.
bool isPlatformStatus(const uint8_t* datagram, ssize_t size, uint32_t* status = nullptr) {
  const eli_wire::ByteView bytes(datagram, static_cast<size_t>(std::max<ssize_t>(size, 0)));
  const auto fragment = eli_wire::decodeFragmentHeader(bytes);
  if (!fragment || fragment->part != FRAGMENT_BEGIN_END) return false;
  const eli_wire::ByteView message = bytes.subspan(FRAGMENT_HEADER_SIZE);
  const auto header = eli_wire::decodeMessageHeader(message);
  if (!header || header->ID != PLATFORM_STATUS || message.size() != ELI_HEADER_SIZE + sizeof(PlatformStatus))
    return false;
  if (status != nullptr) *status = eli_wire::decodeRecord<PlatformStatus>(message.subspan(ELI_HEADER_SIZE))->status;
  return true;
}

void sendTo(int sock, uint16_t port, const std::vector<uint8_t>& datagram) {
  const sockaddr_in address = zeq_bench::loopbackAddress(port);
  sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void drain(int sock) {
  uint8_t buffer[65536];
  while (recv(sock, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// Waits (bounded) until the PD announces itself up.
bool waitUntilUp(int pfManager, int seconds) {
  const int64_t deadline = zeq_bench::now(CLOCK_MONOTONIC) + static_cast<int64_t>(seconds) * 1000000000;
  uint8_t buffer[65536];
  while (zeq_bench::now(CLOCK_MONOTONIC) < deadline) {
    const ssize_t got = recv(pfManager, buffer, sizeof buffer, 0);
    uint32_t status = 0;
    if (got > 0 && isPlatformStatus(buffer, got, &status) && status == 1) return true;
  }
  return false;
}

int threadCount(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// ---- round trip

// A bare echo at the ELI receiver's priority: each datagram on ECHO_PORT answered with the bytes of a
// status to the PF manager's port, as the PD answers a status request.
pid_t startEcho(int cpu) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pinTo(cpu);
  zeq_bench::raiseCallingThread(RECEIVER_PRIORITY);
  const int sock = zeq_bench::loopbackSocket(ECHO_PORT);
  uint8_t buffer[65536];
  const auto answer = eli_wire::datagram(
      {OWN_PD_ID, FRAGMENT_BEGIN_END, 1, 0},
      eli_wire::platformMessage(OWN_PD_ID, PLATFORM_STATUS, PlatformStatus{PD_STATUS_UP, DEPLOYMENT_ID}));
  const sockaddr_in pfManager = zeq_bench::loopbackAddress(PF_MANAGER_PORT);
  for (;;) {
    if (recv(sock, buffer, sizeof buffer, 0) > 0) {
      sendto(sock, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&pfManager), sizeof pfManager);
    }
  }
}

// One request and its answer, in microseconds; nothing if no answer came within the receive
// time-out.
std::optional<double> roundTrip(int pfManager, uint16_t port, uint16_t& counter) {
  drain(pfManager);
  const std::vector<uint8_t> request = statusRequest(counter++);
  uint8_t buffer[65536];
  const int64_t sent = zeq_bench::now(CLOCK_MONOTONIC);
  sendTo(pfManager, port, request);
  const ssize_t got = recv(pfManager, buffer, sizeof buffer, 0);
  const int64_t answered = zeq_bench::now(CLOCK_MONOTONIC);
  if (!isPlatformStatus(buffer, got)) return std::nullopt;
  return static_cast<double>(answered - sent) / 1000.0;
}

struct Round_Trip_Result {
  zeq_bench::Summary pd, echo;
  int lost = 0;
};

Round_Trip_Result measureRoundTrips(const Options& options) {
  Round_Trip_Result result;
  // Client on one CPU, PD and echo on another: the answer always crosses between the same two, and
  // the two programs measured find the same CPU in the same state.
  const auto [clientCpu, serverCpu] = twoCpus();
  const int pfManager = zeq_bench::loopbackSocket(PF_MANAGER_PORT, 1000);
  Child pd(zeqBinary, {}, serverCpu);
  if (!waitUntilUp(pfManager, 10)) {
    fprintf(stderr, "the PD did not announce itself up within 10 s\n");
    exit(1);
  }
  const pid_t echo = startEcho(serverCpu);
  sleepFor(0.1);

  // The client plays the PF manager at the receiver's priority; PD and echo take turns request by
  // request, so that a noisy moment weighs on both alike.
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  pinTo(clientCpu);
  zeq_bench::raiseCallingThread(RECEIVER_PRIORITY);
  std::vector<double> pdSamples, echoSamples;
  uint16_t counter = 0;
  for (int i = 0; i < options.requests; ++i) {
    for (const bool toPd : {true, false}) {
      const auto sample = roundTrip(pfManager, toPd ? PD_RECEIVE_PORT : ECHO_PORT, counter);
      if (!sample) {
        ++result.lost;
      } else {
        (toPd ? pdSamples : echoSamples).push_back(*sample);
      }
    }
  }
  sched_param normal = {};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  sched_setaffinity(0, sizeof allowed, &allowed);
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);
  close(pfManager);
  result.pd = zeq_bench::summarise(pdSamples);
  result.echo = zeq_bench::summarise(echoSamples);
  return result;
}

// ---- exec to first datagram

// Milliseconds from just before the fork to the first datagram on the PF manager's port; with
// `threads`, how many threads the program runs by then.
std::optional<double> timeToFirstDatagram(const std::string& binary, const std::vector<std::string>& arguments,
                                          int* threads = nullptr) {
  const int pfManager = zeq_bench::loopbackSocket(PF_MANAGER_PORT, 5000);
  uint8_t buffer[65536];
  std::optional<double> result;
  {
    Child child(binary, arguments);
    const ssize_t got = recv(pfManager, buffer, sizeof buffer, 0);
    const int64_t arrived = zeq_bench::now(CLOCK_MONOTONIC);
    if (got > 0) result = static_cast<double>(arrived - child.startedAt()) / 1e6;
    if (threads != nullptr) *threads = threadCount(child.pid());
  }
  close(pfManager);
  return result;
}

struct Start_Result {
  zeq_bench::Summary pd, bare;
  int threads = 0;
};

// The PD sends its first status once its last thread runs, so the first start (not counted) tells
// how many threads the bare program must start; then the two take turns.
Start_Result measureStarts(const Options& options) {
  Start_Result result;
  if (!timeToFirstDatagram(zeqBinary, {}, &result.threads)) {
    fprintf(stderr, "the PD sent no datagram within 5 s of its start\n");
    exit(1);
  }
  std::vector<double> pdSamples, bareSamples;
  for (int i = 0; i < options.starts; ++i) {
    if (auto sample = timeToFirstDatagram(zeqBinary, {})) pdSamples.push_back(*sample);
    if (auto sample = timeToFirstDatagram(BARE_START_BINARY, {std::to_string(result.threads - 1)})) {
      bareSamples.push_back(*sample);
    }
  }
  result.pd = zeq_bench::summarise(pdSamples);
  result.bare = zeq_bench::summarise(bareSamples);
  return result;
}

// ---- memory and CPU over a long run

// A field of /proc/PID/status in kB ("VmRSS", "VmLck"), -1 without it.
long statusKilobytes(pid_t pid, const std::string& field) {
  const auto value = zeq_test::statusField(pid, field);
  return value ? std::stol(*value) : -1;
}

long residentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmRSS"); }

// The page faults of each real-time thread of a process so far, from /proc/PID/task/TID/stat.
struct Thread_Faults {
  std::string name;
  long minor = 0;
  long major = 0;
};

std::map<int, Thread_Faults> realTimeFaults(pid_t pid) {
  std::map<int, Thread_Faults> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    // The name stands in parentheses and may hold either; the fields after it count from 3.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field(3);  // field[k] is field k of proc(5), from 3 on
    for (std::string word; fields >> word;) field.push_back(word);
    constexpr size_t MINFLT = 10, MAJFLT = 12, POLICY = 41;
    if (field.size() <= POLICY || std::stoi(field[POLICY]) != SCHED_FIFO) continue;
    threads[std::stoi(entry.path().filename().string())] = {stat.substr(open + 1, close - open - 1),
                                                            std::stol(field[MINFLT]), std::stol(field[MAJFLT])};
  }
  return threads;
}

// What the scheduler has counted for every thread of a process: CPU time in nanoseconds and the
// number of times a thread was put on a CPU (each wake-up is one).
struct Cpu_Use {
  int64_t nanoseconds = 0;
  int64_t slices = 0;
};

Cpu_Use cpuUse(pid_t pid) {
  Cpu_Use use;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(entry.path() / "schedstat");
    int64_t onCpu = 0, waiting = 0, slices = 0;
    if (schedstat >> onCpu >> waiting >> slices) {
      use.nanoseconds += onCpu;
      use.slices += slices;
    }
  }
  return use;
}

// The floor of CPU time per wake-up on this machine: a bare program at the platform's priority
// that only sleeps half a second at a time.
pid_t startSleeper() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  zeq_bench::raiseCallingThread(RECEIVER_PRIORITY);
  for (;;) sleepFor(0.5);
}

struct Memory_Sample {
  int minute;
  long residentKB;
  long lockedKB;   // VmLck
  long minorFaults;  // of the real-time threads in the minute: all of them, and the most of one
  long minorFaultsMost;
  long majorFaults;
  double cpuMs;    // in the minute that ended here
  int64_t wakeUps;  // in that minute
  double floorMs;  // the same number of wake-ups of the bare sleeper
  double bareMs;   // the bare program doing the same minute's work
};

struct Memory_Result {
  long afterStartKB = 0;
  std::vector<Memory_Sample> samples;
  size_t dataLogLines = 0;
};

// The PD at its normal work for `minutes` (its ticks with their data.log lines, its heartbeats,
// the Flam chains), with listeners where it sends: resident memory and CPU time sampled every
// minute, beside a bare sleeper's CPU time for as many wake-ups and the bare program that does the
// same work (bare_minute) started with it.
Memory_Result measureMemory(const Options& options, std::ostream& out) {
  Memory_Result result;
  Child pd(zeqBinary, {});
  Child bare(BARE_MINUTE_BINARY, {});
  {
    const int pfManager = zeq_bench::loopbackSocket(PF_MANAGER_PORT, 1000);
    if (!waitUntilUp(pfManager, 10)) {
      fprintf(stderr, "the PD did not announce itself up within 10 s\n");
      exit(1);
    }
    close(pfManager);
  }
  zeq_bench::Datagram_Drain heartbeats(PF_MANAGER_PORT);
  zeq_bench::Datagram_Drain monitoring(MONITORING_PORT);
  const pid_t sleeper = startSleeper();
  sleepFor(1);
  result.afterStartKB = residentKilobytes(pd.pid());
  out << "long run: " << options.minutes << " min; VmRSS after start-up " << result.afterStartKB << " kB, VmLck "
      << statusKilobytes(pd.pid(), "VmLck") << " kB\n";
  out << "  minute   VmRSS kB   CPU ms   wake-ups   bare wake-ups ms   bare program ms   VmLck kB   RT faults "
         "minor (most on a thread) major\n";
  std::map<int, Thread_Faults> faultsBefore = realTimeFaults(pd.pid());
  const std::map<int, Thread_Faults> faultsAtStart = faultsBefore;
  out.flush();
  Cpu_Use pdBefore = cpuUse(pd.pid()), sleeperBefore = cpuUse(sleeper), bareBefore = cpuUse(bare.pid());
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int minute = 1; minute <= options.minutes && pd.running(); ++minute) {
    next.tv_sec += 60;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    const Cpu_Use pdNow = cpuUse(pd.pid()), sleeperNow = cpuUse(sleeper), bareNow = cpuUse(bare.pid());
    const int64_t wakeUps = pdNow.slices - pdBefore.slices;
    const double perWakeUp = static_cast<double>(sleeperNow.nanoseconds - sleeperBefore.nanoseconds) /
                             static_cast<double>(std::max<int64_t>(1, sleeperNow.slices - sleeperBefore.slices));
    const std::map<int, Thread_Faults> faultsNow = realTimeFaults(pd.pid());
    long minor = 0, most = 0, major = 0;
    for (const auto& [tid, faults] : faultsNow) {
      const auto earlier = faultsBefore.find(tid);
      const long threadMinor = faults.minor - (earlier != faultsBefore.end() ? earlier->second.minor : 0);
      minor += threadMinor;
      most = std::max(most, threadMinor);
      major += faults.major - (earlier != faultsBefore.end() ? earlier->second.major : 0);
    }
    faultsBefore = faultsNow;
    Memory_Sample sample = {minute, residentKilobytes(pd.pid()), statusKilobytes(pd.pid(), "VmLck"), minor, most, major,
                            static_cast<double>(pdNow.nanoseconds - pdBefore.nanoseconds) / 1e6, wakeUps,
                            perWakeUp * static_cast<double>(wakeUps) / 1e6,
                            static_cast<double>(bareNow.nanoseconds - bareBefore.nanoseconds) / 1e6};
    pdBefore = pdNow;
    sleeperBefore = sleeperNow;
    bareBefore = bareNow;
    result.samples.push_back(sample);
    char line[192];
    snprintf(line, sizeof line, "  %6d  %9ld  %7.2f  %9lld  %17.2f  %16.2f  %9ld  %9ld (%ld) %ld\n", minute,
             sample.residentKB, sample.cpuMs, static_cast<long long>(sample.wakeUps), sample.floorMs, sample.bareMs,
             sample.lockedKB, sample.minorFaults, sample.minorFaultsMost, sample.majorFaults);
    out << line;
    out.flush();
  }
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  // Each real-time thread's faults from start-up to the end, per minute.
  out << "page faults of each real-time thread after start-up (" << result.samples.size() << " min):\n";
  std::string perThread = "\n| real-time thread | minor faults | per minute | major faults |\n|---|---:|---:|---:|\n";
  for (const auto& [tid, faults] : faultsBefore) {
    const auto start = faultsAtStart.find(tid);
    const long minor = faults.minor - (start != faultsAtStart.end() ? start->second.minor : 0);
    const long major = faults.major - (start != faultsAtStart.end() ? start->second.major : 0);
    const double perMinute = static_cast<double>(minor) / static_cast<double>(std::max<size_t>(1, result.samples.size()));
    char line[160];
    snprintf(line, sizeof line, "  %-6d %-16s %6ld minor (%.2f a minute), %ld major\n", tid, faults.name.c_str(), minor,
             perMinute, major);
    out << line;
    perThread += "| " + std::to_string(tid) + " " + faults.name + " | " + std::to_string(minor) + " | " +
                 zeq_bench::fixed(perMinute, 2) + " | " + std::to_string(major) + " |\n";
  }
  std::string curve =
      "\n| minute | VmRSS kB | CPU ms | wake-ups | bare wake-ups ms | bare program ms | VmLck kB | RT minor faults "
      "(most on one thread) | RT major faults |\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Memory_Sample& sample : result.samples) {
    curve += "| " + std::to_string(sample.minute) + " | " + std::to_string(sample.residentKB) + " | " +
             zeq_bench::fixed(sample.cpuMs, 2) + " | " + std::to_string(sample.wakeUps) + " | " +
             zeq_bench::fixed(sample.floorMs, 2) + " | " + zeq_bench::fixed(sample.bareMs, 2) + " | " +
             std::to_string(sample.lockedKB) + " | " + std::to_string(sample.minorFaults) + " (" +
             std::to_string(sample.minorFaultsMost) + ") | " + std::to_string(sample.majorFaults) + " |\n";
  }
  zeq_bench::appendMarkdown(curve + perThread);
  result.dataLogLines = zeq_test::linesOf(zeq_test::readWholeFile(pd.directory() + "/data.log")).size();
  return result;
}

// ---- the PD confined to one CPU, flooded from another

struct One_Cpu_Result {
  std::vector<double> heartbeatGaps;  // seconds between the alive lines on the monitoring port
  // Microseconds each tick is off its schedule, the first tick + 3 s a tick (either way: the first
  // may itself be the latest).
  std::vector<double> tickDeviation;
  size_t sent = 0;
};

// The PD on one CPU for `seconds`, with a PF manager that reports itself up every second, and, if
// `flooded`, an unpaced flood of refused datagrams (each with a rate-limited line) from another CPU.
One_Cpu_Result measureOneCpu(int seconds, bool flooded) {
  const auto [floodCpu, pdCpu] = twoCpus();
  const int pfManager = zeq_bench::loopbackSocket(PF_MANAGER_PORT, 1000);
  const int monitoring = zeq_bench::loopbackSocket(MONITORING_PORT, 100);
  Child pd(zeqBinary, {}, pdCpu);
  if (!waitUntilUp(pfManager, 10)) {
    fprintf(stderr, "the PD did not announce itself up within 10 s\n");
    exit(1);
  }
  One_Cpu_Result result;
  std::thread flood([&] {
    if (!flooded) return;
    pinTo(floodCpu);
    result.sent = zeq_test::floodWith(zeq_test::refusedDatagrams(), SIZE_MAX, std::chrono::seconds(seconds)).sent;
  });
  const std::vector<uint8_t> up = platformDatagram(0, zeq_test::platformStatus(PD_STATUS_UP));
  const int64_t end = zeq_bench::now(CLOCK_MONOTONIC) + static_cast<int64_t>(seconds) * 1000000000;
  int64_t nextUp = 0;
  int64_t lastAlive = 0;
  static char line[65536];
  for (int64_t at = zeq_bench::now(CLOCK_MONOTONIC); at < end; at = zeq_bench::now(CLOCK_MONOTONIC)) {
    if (at >= nextUp) {
      sendTo(pfManager, PD_RECEIVE_PORT, up);
      nextUp = at + 1000000000;
    }
    drain(pfManager);
    const ssize_t got = recv(monitoring, line, sizeof line - 1, 0);
    if (got <= 0) continue;
    line[got] = '\0';
    if (strstr(line, ":alive - sent PD status\n") == nullptr) continue;
    const int64_t alive = zeq_bench::now(CLOCK_MONOTONIC);
    if (lastAlive > 0) result.heartbeatGaps.push_back(static_cast<double>(alive - lastAlive) / 1e9);
    lastAlive = alive;
  }
  flood.join();
  close(monitoring);
  close(pfManager);
  const std::vector<zeq_test::Tick> ticks = zeq_test::ticksOf(zeq_test::readWholeFile(pd.directory() + "/data.log"));
  for (size_t k = 0; k < ticks.size(); ++k) {
    result.tickDeviation.push_back(std::abs(ticks[k].time - ticks[0].time - 3.0 * static_cast<double>(k)) * 1e6);
  }
  return result;
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  zeq_bench::enterPrivateNetwork();
  if (!zeq_bench::realTimeAllowed()) {
    fprintf(stderr, "warning: no real-time scheduling here; the PD runs with degraded timing\n");
  }
  std::ostream& out = std::cout;
  const bool all = options.only.empty();
  std::vector<Comparison> rows;
  std::vector<Absolute_Figure> absolutes;
  std::vector<Comparison> cpuRows;

  if (all || options.only == "roundtrip") {
    const Round_Trip_Result trips = measureRoundTrips(options);
    out << "status request round trips: " << trips.pd.count << " to the PD, " << trips.echo.count << " to the echo, "
        << trips.lost << " unanswered\n";
    const char* limit = "two loopback datagrams and two thread wake-ups (receiver, then this client)";
    rows.push_back({"status request round trip p50", trips.pd.p50, "bare UDP echo p50", trips.echo.p50, "us",
                    Comparison::Target::AtMost, 1.3, limit});
    rows.push_back({"status request round trip p99", trips.pd.p99, "bare UDP echo p99", trips.echo.p99, "us",
                    Comparison::Target::None, 0, ""});
    rows.push_back({"status request round trip max", trips.pd.max, "bare UDP echo max", trips.echo.max, "us",
                    Comparison::Target::None, 0, ""});
  }
  if (all || options.only == "start") {
    const Start_Result starts = measureStarts(options);
    out << "starts: " << starts.pd.count << " of the PD, " << starts.bare.count << " of the bare program with "
        << starts.threads - 1 << " real-time threads beside main\n";
    rows.push_back({"exec to first status datagram p50", starts.pd.p50, "bare program, same threads p50",
                    starts.bare.p50, "ms", Comparison::Target::AtMost, 2.0,
                    "fork, exec and the dynamic loader, then one thread creation per platform thread"});
    rows.push_back({"exec to first status datagram max", starts.pd.max, "bare program, same threads max",
                    starts.bare.max, "ms", Comparison::Target::None, 0, ""});
  }
  if (!rows.empty()) {
    zeq_bench::printComparisons(out, "Whole process (the real PD in a private network namespace)", rows);
    zeq_bench::printTargetLines(out, rows);
  }

  if (all || options.only == "flood") {
    const One_Cpu_Result quiet = measureOneCpu(options.floodSeconds, false);
    const One_Cpu_Result flooded = measureOneCpu(options.floodSeconds, true);
    out << "one CPU: " << options.floodSeconds << " s each, " << flooded.sent << " refused datagrams in the flood ("
        << zeq_bench::fixed(static_cast<double>(flooded.sent) / options.floodSeconds / 1000.0, 0) << " k/s); "
        << flooded.heartbeatGaps.size() << " and " << quiet.heartbeatGaps.size() << " heartbeat gaps, "
        << flooded.tickDeviation.size() << " and " << quiet.tickDeviation.size() << " ticks\n";
    const std::vector<Comparison> floodRows = {
        {"heartbeat gap max, PD on one CPU, flooded", largest(flooded.heartbeatGaps), "same PD, no flood",
         largest(quiet.heartbeatGaps), "s", Comparison::Target::None, 0,
         "the supervision loop's 5 s sleep; the main thread (19) runs whenever the receiver (20) waits for a "
         "datagram, which a rate-limited refusal lets it do"},
        {"tick off its schedule max, PD on one CPU, flooded", largest(flooded.tickDeviation), "same PD, no flood",
         largest(quiet.tickDeviation), "us", Comparison::Target::None, 0,
         "the Ticker's and modA's wake-ups, queued behind the receiver at the same priority for at most one "
         "datagram's work"},
    };
    zeq_bench::printComparisons(out, "The PD on one CPU under an unpaced flood from another", floodRows);
  }

  if (all || options.only == "memory") {
    const Memory_Result memory = measureMemory(options, out);
    if (!memory.samples.empty()) {
      // The first minute holds the first whole application cycle (21 ticks): the heap has taken its
      // working size by its end. From then on the figure must stay flat.
      const long settled = memory.samples.front().residentKB;
      const long last = memory.samples.back().residentKB;
      long highest = 0;
      for (const Memory_Sample& sample : memory.samples) highest = std::max(highest, sample.residentKB);
      std::vector<double> cpu, floor, bare;
      for (const Memory_Sample& sample : memory.samples) {
        cpu.push_back(sample.cpuMs);
        floor.push_back(sample.floorMs);
        bare.push_back(sample.bareMs);
      }
      const zeq_bench::Summary cpuMinutes = zeq_bench::summarise(cpu);
      const zeq_bench::Summary floorMinutes = zeq_bench::summarise(floor);
      const zeq_bench::Summary bareMinutes = zeq_bench::summarise(bare);
      const long growth = last - settled;
      // A page or two of noise: stacks and buffers touched once more.
      constexpr long NOISE_KB = 64;
      absolutes.push_back({"resident memory after start-up", static_cast<double>(memory.afterStartKB), "kB", "", true,
                           ""});
      absolutes.push_back({"resident memory after " + std::to_string(memory.samples.size()) + " min",
                           static_cast<double>(last), "kB", "", true, "highest " + std::to_string(highest) + " kB"});
      absolutes.push_back({"resident memory growth after the first minute", static_cast<double>(growth), "kB",
                           "<= 64 kB", growth <= NOISE_KB, "flat: no growth beyond noise"});
      // The first minute holds the first touches of the first cycle's paths; after it a thread
      // faults only on memory that was not locked or was taken away.
      long laterFaults = 0, laterMajor = 0;
      for (const Memory_Sample& sample : memory.samples) {
        if (sample.minute == 1) continue;
        laterFaults += sample.minorFaults + sample.majorFaults;
        laterMajor += sample.majorFaults;
      }
      const bool locked = memory.samples.back().lockedKB > 0;
      absolutes.push_back({"page faults of the real-time threads after the first minute",
                           static_cast<double>(laterFaults), "", locked ? "0 (memory locked)" : "", laterFaults == 0,
                           std::to_string(laterMajor) + " major; VmLck " +
                               std::to_string(memory.samples.back().lockedKB) + " kB"});
      absolutes.push_back({"CPU time per minute of normal running (max)", cpuMinutes.max, "ms", "< 5 ms",
                           cpuMinutes.max < 5.0,
                           "median " + zeq_bench::fixed(cpuMinutes.p50, 2) + " ms over " +
                               std::to_string(cpuMinutes.count) + " min"});
      cpuRows.push_back({"CPU time per minute (median minute)", cpuMinutes.p50, "bare sleeper, same wake-ups",
                         floorMinutes.p50, "ms", Comparison::Target::None, 0,
                         "the CPU cost of a thread's wake-up on this machine, times the wake-ups the event paths "
                         "take"});
      cpuRows.push_back({"CPU time per minute (median minute)", cpuMinutes.p50, "bare program, same events",
                         bareMinutes.p50, "ms", Comparison::Target::None, 0,
                         "the same wake-ups and system calls (file appends, datagrams, console lines, timers) "
                         "without the platform"});
      out << "data.log lines: " << memory.dataLogLines << " (20 a minute)\n";
      zeq_bench::printComparisons(out, "Long run", cpuRows);
      zeq_bench::printAbsolute(out, "Long run: memory and CPU time", absolutes);
      zeq_bench::printTargetLines(out, absolutes);
    }
  }
  return 0;
}
