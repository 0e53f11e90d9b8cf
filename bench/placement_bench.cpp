// Where the PD's threads run: spread over the CPUs, or confined to one. Both placements run at the
// same time, on CPUs of their own (the confined one on one CPU, the spread one on all the others),
// so that they meet the same moments of the machine without taking CPU time from each other:
//
//   timing paths:  latency_bench --figures twice, one per placement;
//   the real PD:   two PDs, each in a network namespace of its own with a listener on the ports it
//                  sends to, running their normal work for some minutes; zeq_timing_report then
//                  judges each run's ticks and delayed events from its data.log and console;
//   --breakdown:   the same two PDs with the timestamping library preloaded (bench/stamps), and
//                  bench/breakdown.py then shows where each delayed event's and tick's time went,
//                  hop by hop, beside the timing paths (those above, and the same paths at the
//                  PD's own cadence, run beside the PDs); the probes' cost is measured first.
//
//   placement_bench [--minutes M] [--cpu N] [--periods N] [--delays N] [--only paths|pd]
//                   [--breakdown] [--pd PATH]      (--pd: another build of zeq to measure)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "file_reading.hpp"
#include "netns.hpp"
#include "tool_common.hpp"

using zeq_bench::Comparison;

namespace {

constexpr uint16_t PF_MANAGER_PORT = 60001;
constexpr uint16_t MONITORING_PORT = 60421;

struct Options {
  int minutes = 3;
  int cpu = -1;
  int periods = 10000;
  int delays = 10000;
  std::string only;
  bool breakdown = false;
  std::string pd = ZEQ_BINARY;
};

Options parse(int argc, char** argv) {
  Options options;
  // Bounded in time: a few minutes, as the PD's cycle of 63 s needs a few rounds.
  zeq_tools::parseProgramOptions(
      "placement_bench",
      "usage: placement_bench [--minutes M] [--cpu N] [--periods N] [--delays N] [--only paths|pd]\n"
      "                       [--breakdown] [--pd PATH]\n",
      argc, argv,
      {zeq_tools::NumberOption{"minutes", &options.minutes, 1, 30},
       zeq_tools::NumberOption{"cpu", &options.cpu, 0, CPU_SETSIZE - 1},
       zeq_tools::NumberOption{"periods", &options.periods, 100, 1000000},
       zeq_tools::NumberOption{"delays", &options.delays, 100, 1000000},
       zeq_tools::WordOption{"only", &options.only, {"paths", "pd"}},
       zeq_tools::FlagOption{"breakdown", &options.breakdown},
       zeq_tools::WordOption{"pd", &options.pd, {}}});
  // Taken from where the bench was started: it runs the PD from a scratch directory.
  options.pd = std::filesystem::absolute(options.pd).string();
  return options;
}

// "0-6,8-14" for a sorted list.
std::string listOf(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
    i = j + 1;
  }
  return text;
}

void placeOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    perror("sched_setaffinity");
    _exit(120);
  }
}

struct Placement {
  std::vector<int> cpus;
};

// A program started on the CPUs of a placement in a scratch directory of its own, its output in
// the file `output` there; `before` runs in the child before the exec.
class Child {
 public:
  Child(const Placement& placement, const std::vector<std::string>& command, const std::function<void()>& before)
      : directory_(scratchDirectory()) {
    pid_ = zeq_bench::spawnIn(directory_, "output", command, [&] {
      before();
      placeOn(placement.cpus);
    });
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for its end; false if it ended badly or took longer than `seconds`.
  bool wait(int seconds) {
    for (int tenths = 0; tenths < seconds * 10 && pid_ > 0; ++tenths) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      const timespec pause = {0, 100000000};
      nanosleep(&pause, nullptr);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  const std::string& directory() const { return directory_; }
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

 private:
  static std::string scratchDirectory() {
    char scratch[] = "/tmp/zeq-placement-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
      perror("mkdtemp");
      exit(2);
    }
    return scratch;
  }
  std::string directory_;
  pid_t pid_ = -1;
};

// One figure of both placements: the confined one's value beside the spread one's; with a target,
// confinement must not make it worse.
struct Figure_Row {
  const char* key;
  const char* text;
  bool target;
};

template <size_t N>
std::vector<Comparison> comparisons(const Figure_Row (&table)[N],
                                    std::map<std::string, std::map<std::string, double>>& figures,
                                    const Placement& confined, const Placement& spread, double scale,
                                    const char* unit, const char* limitedBy) {
  const std::string one = ", on CPU " + listOf(confined.cpus);
  const std::string all = "the same on " + std::to_string(spread.cpus.size()) + " other CPUs";
  std::vector<Comparison> rows;
  for (const Figure_Row& row : table) {
    rows.push_back({row.text + one, figures["confined"][row.key] * scale, all, figures["spread"][row.key] * scale,
                    unit, row.target ? Comparison::Target::AtMost : Comparison::Target::None, 1.0,
                    row.target ? limitedBy : ""});
  }
  return rows;
}

// ---- timing paths

std::map<std::string, double> figuresOf(const std::string& output) {
  std::map<std::string, double> figures;
  std::istringstream lines(output);
  for (std::string word, name; lines >> word;) {
    double value;
    if (word == "figure" && lines >> name >> value) figures[name] = value;
  }
  return figures;
}

using Placement_Figures = std::map<std::string, std::map<std::string, double>>;

std::vector<Comparison> measurePaths(const Options& options, const Placement& confined, const Placement& spread,
                                     std::ostream& out, Placement_Figures& figures) {
  const std::vector<std::string> command = {LATENCY_BENCH_BINARY, "--periods", std::to_string(options.periods),
                                            "--delays", std::to_string(options.delays), "--figures"};
  out << "timing paths: latency_bench with " << options.periods << " periods and " << options.delays
      << " delays, confined to CPU " << listOf(confined.cpus) << " and spread over CPUs " << listOf(spread.cpus)
      << " at the same time\n";
  out.flush();
  {
    Child confinedRun(confined, command, [] {});
    Child spreadRun(spread, command, [] {});
    // Each path takes its count of periods or delays, and the delays run five at a time.
    const int seconds = static_cast<int>(options.periods / 1000 + options.delays / 500) * 3 + 60;
    for (auto* run : {&confinedRun, &spreadRun}) {
      const std::string name = run == &confinedRun ? "confined" : "spread";
      if (!run->wait(seconds)) {
        fprintf(stderr, "latency_bench %s failed or did not finish:\n%s", name.c_str(),
                zeq_test::readWholeFile(run->path("output")).c_str());
        exit(1);
      }
      figures[name] = figuresOf(zeq_test::readWholeFile(run->path("output")));
      std::filesystem::remove_all(run->directory());
    }
  }
  const Figure_Row table[] = {
      {"periodic_p50", "periodic trigger p50", true}, {"periodic_p99", "periodic trigger p99", false},
      {"periodic_max", "periodic trigger max", false},
      {"periodic_floor_p50", "bare sleep loop p50", false},
      {"periodic_hand_off_p50", "bare loop + hand-off p50", false},
      {"periodic_hand_off_p99", "bare loop + hand-off p99", false},
      {"delayed_p50", "delayed event p50", true},
      {"delayed_p99", "delayed event p99", false},
      {"delayed_max", "delayed event max", false},
      {"delayed_floor_p50", "bare timer path p50", false},
      {"delayed_floor_p99", "bare timer path p99", false},
  };
  return comparisons(table, figures, confined, spread, 1.0, "us",
                     "the same hand-offs between threads, each waking a thread on the same CPU");
}

// ---- the real PD

// The PD's peers as far as the PD can tell: every datagram it sends to the PF manager's and the
// monitoring port is taken, by a process of the PD's network namespace that ends with it.
void startListener() {
  const pid_t pid = fork();
  if (pid != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd ports[2];
  int i = 0;
  for (const uint16_t port : {PF_MANAGER_PORT, MONITORING_PORT}) {
    ports[i].fd = zeq_bench::loopbackSocket(port);
    ports[i].events = POLLIN;
    ++i;
  }
  char buffer[65536];
  for (;;) {
    if (poll(ports, 2, -1) < 0 && errno != EINTR) _exit(1);
    for (const pollfd& port : ports) {
      if (port.revents & POLLIN) recv(port.fd, buffer, sizeof buffer, 0);
    }
  }
}

// The summary record of zeq_timing_report --json: its numeric fields.
std::map<std::string, double> reportSummary(const Child& pd, std::string* text) {
  const std::string command = std::string(PYTHON3_BINARY) + " " + TIMING_REPORT_SCRIPT + " '" +
                              pd.path("data.log") + "' '" + pd.path("output") + "' --json";
  std::string json;
  if (FILE* report = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, report)) > 0;) json.append(chunk, got);
    pclose(report);
  }
  std::map<std::string, double> figures;
  const size_t summary = json.rfind("{\"time_ns\"");
  if (summary == std::string::npos || json.find("\"type\":\"summary\"", summary) == std::string::npos) {
    *text = json;
    return figures;
  }
  // One flat object of numbers, booleans and nulls: "name":value pairs.
  const std::string record = json.substr(summary);
  for (size_t at = 0; (at = record.find('"', at)) != std::string::npos;) {
    const size_t end = record.find('"', at + 1);
    if (end == std::string::npos || end + 1 >= record.size() || record[end + 1] != ':') {
      at = end == std::string::npos ? record.size() : end + 1;
      continue;
    }
    const std::string name = record.substr(at + 1, end - at - 1);
    char* parsed = nullptr;
    const double value = strtod(record.c_str() + end + 2, &parsed);
    if (parsed != record.c_str() + end + 2) figures[name] = value;
    at = end + 1;
  }
  return figures;
}

// The output of a command, and its "figure NAME VALUE" lines.
std::string outputOf(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
    pclose(pipe);
  }
  return text;
}

// The timestamping library's cost per wrapped call: probe_cost plainly and with the library,
// on the confined CPU, three times each, taking turns; the medians' difference.
void measureProbeCost(const Placement& confined, std::ostream& out) {
  std::map<std::string, std::vector<double>> plain, probed;
  for (int round = 0; round < 3; ++round) {
    for (const bool preload : {false, true}) {
      Child run(confined, {PROBE_COST_BINARY}, [preload] {
        if (preload) setenv("LD_PRELOAD", STAMPS_LIBRARY, 1);
      });
      if (!run.wait(60)) {
        fprintf(stderr, "probe_cost failed:\n%s", zeq_test::readWholeFile(run.path("output")).c_str());
        exit(1);
      }
      std::istringstream lines(zeq_test::readWholeFile(run.path("output")));
      for (std::string word, name; lines >> word;) {
        double value;
        if (word == "cost" && lines >> name >> value) (preload ? probed : plain)[name].push_back(value);
      }
      std::filesystem::remove_all(run.directory());
    }
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  out << "cost of the probes (median of 3 runs each, on CPU " << listOf(confined.cpus) << "):\n";
  for (const auto& [name, values] : plain) {
    char line[160];
    snprintf(line, sizeof line, "  %-24s %8.1f ns a call plainly, %8.1f ns with the probes: +%.1f ns\n",
             name.c_str(), median(values), median(probed[name]), median(probed[name]) - median(values));
    out << line;
  }
  out.flush();
}

std::vector<Comparison> measurePd(const Options& options, const Placement& confined, const Placement& spread,
                                  std::ostream& out, Placement_Figures& figures) {
  out << "the real PD" << (options.pd == ZEQ_BINARY ? "" : " (" + options.pd + ")") << ": two runs of "
      << options.minutes << " min at the same time, confined to CPU " << listOf(confined.cpus)
      << " and spread over CPUs " << listOf(spread.cpus)
      << ", each in a network namespace of its own with a listener on its ports (on the spread CPUs)"
      << (options.breakdown ? ", the timestamping library preloaded" : "") << "\n";
  out.flush();
  const bool breakdown = options.breakdown;
  const auto isolated = [spread, breakdown] {
    const std::string failure = zeq_test::enterPrivateNetworkNamespace();
    if (!failure.empty()) {
      fprintf(stderr, "no private network namespace: %s\n", failure.c_str());
      _exit(121);
    }
    placeOn(spread.cpus);
    startListener();
    if (breakdown) {
      setenv("LD_PRELOAD", STAMPS_LIBRARY, 1);
      setenv("ZEQ_STAMPS_FILE", "stamps", 1);
    }
  };
  Child confinedPd(confined, {options.pd}, isolated);
  Child spreadPd(spread, {options.pd}, isolated);
  // Beside the PDs, with the breakdown: the timing paths at the PD's own cadence (a tick every 3 s,
  // four delays of 10 to 30 s pending at once) on the same CPUs, as many as the PD has in the run.
  // Its events are seconds apart, so neither meets the other's.
  const std::string periods = std::to_string(std::max(100, options.minutes * 20));
  const std::string delays = std::to_string(std::max(100, options.minutes * 12));
  const std::vector<std::string> periodic = {LATENCY_BENCH_BINARY, "--only", "periodic", "--periods", periods,
                                             "--period-us", "3000000"};
  const std::vector<std::string> delayed = {LATENCY_BENCH_BINARY, "--only", "delayed", "--delays", delays,
                                            "--pending", "4", "--min-delay-us", "10000000", "--max-delay-us",
                                            "30000000"};
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> cadence;
  if (breakdown) {
    for (const Placement* placement : {&confined, &spread}) {
      const std::string name = placement == &confined ? "confined" : "spread";
      for (const auto* command : {&periodic, &delayed}) {
        cadence.emplace_back(name, std::make_unique<Child>(*placement, *command, [] {}));
      }
    }
  }
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += options.minutes * 60;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
  if (breakdown) {
    // The library writes its records on SIGUSR2; the PD is stopped once they are whole.
    for (const Child* pd : {&confinedPd, &spreadPd}) pd->signal(SIGUSR2);
    for (int tenths = 0; tenths < 100; ++tenths) {
      if (std::filesystem::exists(confinedPd.path("stamps")) && std::filesystem::exists(spreadPd.path("stamps"))) break;
      const timespec pause = {0, 100000000};
      nanosleep(&pause, nullptr);
    }
  }
  confinedPd.stop();
  spreadPd.stop();
  for (auto& [name, run] : cadence) {
    // A delay lasts 20 s on average, four at a time.
    if (!run->wait(std::max(100, options.minutes * 12) * 5 * 2 + 120)) {
      fprintf(stderr, "latency_bench at the PD's cadence failed or did not finish:\n%s",
              zeq_test::readWholeFile(run->path("output")).c_str());
      exit(1);
    }
    for (const auto& [figure, value] : figuresOf(zeq_test::readWholeFile(run->path("output")))) {
      figures[name]["cadence_" + figure] = value;
    }
    std::filesystem::remove_all(run->directory());
  }

  for (const Child* pd : {&confinedPd, &spreadPd}) {
    const std::string name = pd == &confinedPd ? "confined" : "spread";
    std::string failure;
    const std::map<std::string, double> report = reportSummary(*pd, &failure);
    figures[name].insert(report.begin(), report.end());
    if (report.empty()) {
      fprintf(stderr, "zeq_timing_report gave no summary for the %s run (kept in %s):\n%s", name.c_str(),
              pd->directory().c_str(), failure.c_str());
      exit(1);
    }
    out << name << " run: " << figures[name]["ticks"] << " ticks (" << figures[name]["ticks_missing"]
        << " missing), " << figures[name]["events_delivered"] << " delayed events (" << figures[name]["events_missing"]
        << " missing)\n";
    if (breakdown) {
      const std::string title = name == "confined" ? "confined to CPU " + listOf(confined.cpus)
                                                   : "spread over " + std::to_string(spread.cpus.size()) + " CPUs";
      const std::string text = outputOf(std::string(PYTHON3_BINARY) + " " + BREAKDOWN_SCRIPT + " '" +
                                        pd->path("stamps") + "' --monitoring-port " +
                                        std::to_string(MONITORING_PORT) + " --figures --title '" + title + "'");
      std::istringstream lines(text);
      bool any = false;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, figure;
        double value;
        if (words >> word && word == "figure" && words >> figure >> value) {
          figures[name]["breakdown_" + figure] = value;
          any = true;
        } else {
          out << line << "\n";
        }
      }
      if (!any) {
        fprintf(stderr, "no breakdown of the %s run (kept in %s):\n%s", name.c_str(), pd->directory().c_str(),
                text.c_str());
        exit(1);
      }
    }
    std::filesystem::remove_all(pd->directory());
  }
  const Figure_Row table[] = {
      {"lateness_p50_ns", "delayed event lateness p50", true},
      {"lateness_p99_ns", "delayed event lateness p99", false},
      {"lateness_max_ns", "delayed event lateness max", false},
      {"tick_deviation_max_abs_ns", "tick deviation, largest", false},
      {"jitter_ns", "tick interval jitter", false},
  };
  return comparisons(table, figures, confined, spread, 1e-6, "ms",
                     "a timer's expiry, its signal and two thread hand-offs on one CPU");
}

// The real PD's events against the timing paths of the same placement, in the same run.
std::vector<Comparison> pdAgainstPaths(Placement_Figures& paths, Placement_Figures& pd, const Placement& confined,
                                       const Placement& spread) {
  struct Row {
    const char* figure;
    const char* text;
    const char* baseline;
    const char* baselineText;
    double scale;  // the figure's unit to microseconds
    double target;
  };
  const Row table[] = {
      {"breakdown_event_handler_p50", "delayed event at modA's handler p50", "delayed_p50",
       "latency_bench delayed event p50", 1, 1.3},
      {"breakdown_event_handler_p99", "delayed event at modA's handler p99", "delayed_p99",
       "latency_bench delayed event p99", 1, 1.3},
      {"lateness_p50_ns", "zeq_timing_report lateness p50", "delayed_p50", "latency_bench delayed event p50", 1e-3,
       1.5},
      {"lateness_p99_ns", "zeq_timing_report lateness p99", "delayed_p99", "latency_bench delayed event p99", 1e-3, 0},
      {"breakdown_tick_handler_p50", "tick at modA's handler p50", "periodic_hand_off_p50",
       "bare loop + hand-off p50", 1, 1.2},
      {"breakdown_tick_handler_p99", "tick at modA's handler p99", "periodic_hand_off_p99",
       "bare loop + hand-off p99", 1, 1.2},
      // The same chains at the PD's own cadence, in the same minutes.
      {"breakdown_event_handler_p50", "delayed event at modA's handler p50", "cadence_delayed_p50",
       "the same, delays of 10-30 s, p50", 1, 1.3},
      {"breakdown_event_handler_p99", "delayed event at modA's handler p99", "cadence_delayed_p99",
       "the same, delays of 10-30 s, p99", 1, 1.3},
      {"breakdown_event_handler_p50", "delayed event at modA's handler p50", "cadence_delayed_floor_p50",
       "bare timer path, 10-30 s, p50", 1, 0},
      {"lateness_p50_ns", "zeq_timing_report lateness p50", "cadence_delayed_p50", "the same, delays of 10-30 s, p50",
       1e-3, 1.5},
      {"breakdown_tick_handler_p50", "tick at modA's handler p50", "cadence_periodic_hand_off_p50",
       "bare loop + hand-off every 3 s, p50", 1, 1.2},
      {"breakdown_tick_handler_p99", "tick at modA's handler p99", "cadence_periodic_hand_off_p99",
       "bare loop + hand-off every 3 s, p99", 1, 1.2},
      {"breakdown_tick_handler_p50", "tick at modA's handler p50", "cadence_periodic_p50",
       "periodic trigger every 3 s, p50", 1, 0},
  };
  std::vector<Comparison> rows;
  for (const Placement* placement : {&confined, &spread}) {
    const std::string name = placement == &confined ? "confined" : "spread";
    const std::string where =
        placement == &confined ? ", CPU " + listOf(confined.cpus) : ", " + std::to_string(spread.cpus.size()) + " CPUs";
    for (const Row& row : table) {
      // The paths at the PD's cadence ran beside the PD; the others before it.
      const double baseline = paths[name].count(row.baseline) ? paths[name][row.baseline] : pd[name][row.baseline];
      rows.push_back({row.text + where, pd[name][row.figure] * row.scale, row.baselineText + where, baseline, "us",
                      row.target > 0 ? Comparison::Target::AtMost : Comparison::Target::None, row.target,
                      row.target > 0 ? "the same hand-offs at the same priorities and placement" : ""});
    }
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (!zeq_bench::realTimeAllowed()) {
    fprintf(stderr, "warning: no real-time scheduling here; these figures are not the platform's\n");
  }
  const std::vector<int> cpus = zeq_bench::allowedCpus();
  if (cpus.size() < 2) {
    fprintf(stderr, "placement_bench needs two CPUs at least\n");
    return 2;
  }
  // The last CPU by default: the first ones take most of the machine's interrupts and chores.
  const int one = options.cpu >= 0 ? options.cpu : cpus.back();
  if (std::find(cpus.begin(), cpus.end(), one) == cpus.end()) {
    fprintf(stderr, "CPU %d is not one this program may use (%s)\n", one, listOf(cpus).c_str());
    return 2;
  }
  const Placement confined = {{one}};
  Placement spread;
  std::copy_if(cpus.begin(), cpus.end(), std::back_inserter(spread.cpus), [one](int cpu) { return cpu != one; });

  std::ostream& out = std::cout;
  Placement_Figures paths, pd;
  if (options.breakdown) measureProbeCost(confined, out);
  if (options.only.empty() || options.only == "paths") {
    const std::vector<Comparison> rows = measurePaths(options, confined, spread, out, paths);
    zeq_bench::printComparisons(out, "CPU placement: timing paths (lateness against the due time)", rows);
    zeq_bench::printTargetLines(out, rows);
  }
  if (options.only.empty() || options.only == "pd") {
    const std::vector<Comparison> rows = measurePd(options, confined, spread, out, pd);
    zeq_bench::printComparisons(out, "CPU placement: the real PD (zeq_timing_report of each run)", rows);
    zeq_bench::printTargetLines(out, rows);
  }
  if (options.breakdown && options.only.empty()) {
    const std::vector<Comparison> rows = pdAgainstPaths(paths, pd, confined, spread);
    zeq_bench::printComparisons(out, "The real PD's events against the timing paths of the same placement", rows);
    zeq_bench::printTargetLines(out, rows);
  }
  return 0;
}
