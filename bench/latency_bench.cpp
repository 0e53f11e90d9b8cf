// How late the platform's timing paths deliver, beside the floor of this machine in the same run.
// The platform paths are the generic component kinds with bench tables (a short period, many
// samples) on the real APOS threads and priorities; every wait blocks.
//
//   periodic:  a periodic trigger's thread -> a module instance's Tick handler, against a bare
//              clock_nanosleep loop at the trigger's priority;
//   delayed:   a dynamic trigger's request -> APOS one-shot timer -> SIGRTMIN -> timer signal
//              thread -> timer event handler -> out__send -> the module instance's Flam handler,
//              against a bare timer_create -> SIGRTMIN -> sigwaitinfo thread -> semaphore ->
//              waiting thread.
//
//   latency_bench [--periods N] [--period-us P] [--delays N] [--pending K]
//                 [--min-delay-us A] [--max-delay-us B] [--figures] [--only periodic|delayed]
//
// --figures prints each percentile as a line "figure NAME MICROSECONDS" instead of the tables,
// for a program that compares runs (placement_bench); --only runs one of the two paths and
// prints its figures so. Periods of up to 10 s and delays of up to 30 s give the paths the
// cadence of the PD itself, whose CPUs idle for seconds between its events.
#include <errno.h>
#include <ext/stdio_filebuf.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "dynamic_trigger_controller.hpp"
#include "ili_names.hpp"
#include "module_instance_controller.hpp"
#include "osl004_apos.hpp"
#include "periodic_trigger.hpp"
#include "posix_apos_binding.hpp"
#include "tool_common.hpp"
#include "zeq_Timer_Event_Handler.hpp"
#include "zeq_Timer_Event_Manager.hpp"

using zeq_bench::Comparison;

namespace {

// Platform priorities of the threads on these paths (the Overview's thread table).
constexpr unsigned char TRIGGER_PRIORITY = 52;
constexpr unsigned char TICKER_PRIORITY = 51;
constexpr unsigned char MODULE_PRIORITY = 50;
constexpr unsigned char HANDLER_PRIORITY = 50;
constexpr unsigned char SIGNAL_THREAD_PRIORITY = 240;
constexpr int STACK = 2000000;

int osPriority(unsigned char platformPriority) { return Scale_ThreadPriority(platformPriority, SCHED_FIFO); }

struct Options {
  int periods = 10000;
  int periodUs = 1000;
  int delays = 10000;
  int pending = 5;
  int minDelayUs = 1000;
  int maxDelayUs = 10000;
  bool figures = false;
  std::string only;
};

Options parse(int argc, char** argv) {
  Options options;
  // Bounded in count, and so in time.
  zeq_tools::parseProgramOptions(
      "latency_bench",
      "usage: latency_bench [--periods N] [--period-us P] [--delays N] [--pending K] [--min-delay-us A]\n"
      "                     [--max-delay-us B] [--figures] [--only periodic|delayed]\n",
      argc, argv,
      {zeq_tools::NumberOption{"periods", &options.periods, 100, 1000000},
       zeq_tools::NumberOption{"period-us", &options.periodUs, 200, 10000000},
       zeq_tools::NumberOption{"delays", &options.delays, 100, 1000000},
       zeq_tools::NumberOption{"pending", &options.pending, 1, static_cast<int>(DYNAMIC_TRIGGER_SLOTS)},
       zeq_tools::NumberOption{"min-delay-us", &options.minDelayUs, 0, 30000000},
       zeq_tools::NumberOption{"max-delay-us", &options.maxDelayUs, 0, 30000000},
       zeq_tools::FlagOption{"figures", &options.figures},
       zeq_tools::WordOption{"only", &options.only, {"periodic", "delayed"}}});
  options.maxDelayUs = std::max(options.maxDelayUs, options.minDelayUs);
  // One path alone is for a program that reads its figures.
  if (!options.only.empty()) options.figures = true;
  return options;
}

// A count the main thread waits for, bounded in time.
class Completion {
 public:
  Completion() { sem_init(&done_, 0, 0); }
  void post() { sem_post(&done_); }
  bool wait(double seconds) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(seconds) + 1;
    int result;
    while ((result = sem_timedwait(&done_, &deadline)) != 0 && errno == EINTR) {
    }
    return result == 0;
  }

 private:
  sem_t done_;
};

// Samples of lateness in microseconds, written by one thread at a time.
struct Lateness {
  std::vector<double> samples;
  explicit Lateness(size_t count) { samples.reserve(count); }
  void add(int64_t lateNs) { samples.push_back(static_cast<double>(lateNs) / 1000.0); }
};

// How much later the last tenth of the ticks came than the first, by their medians. An absolute
// schedule keeps it at 0 but for the machine's changing noise (some microseconds); one that counted
// each period from the previous wake-up would move it by the lateness of every tick, some 20 us a
// period here, so by seconds over a run.
double driftOf(const std::vector<double>& samples) {
  const size_t tenth = std::max<size_t>(1, samples.size() / 10);
  if (samples.size() < 2 * tenth) return 0;
  const auto first = zeq_bench::summarise({samples.begin(), samples.begin() + static_cast<long>(tenth)});
  const auto last = zeq_bench::summarise({samples.end() - static_cast<long>(tenth), samples.end()});
  return last.p50 - first.p50;
}

// Mixed delays from one seeded sequence, in nanoseconds: the same lengths every run.
class Delay_Sequence {
 public:
  Delay_Sequence(const Options& options, unsigned seed)
      : generator_(seed), lengths_(static_cast<int64_t>(options.minDelayUs) * 1000,
                                       static_cast<int64_t>(options.maxDelayUs) * 1000) {}
  int64_t next() { return lengths_(generator_); }

 private:
  std::mt19937_64 generator_;
  std::uniform_int_distribution<int64_t> lengths_;
};

// ---------------------------------------------------------------- floors

// A bare loop of absolute clock_nanosleep at the periodic trigger's priority, due at `start` plus
// whole periods. With `handOff`, each wake-up posts a semaphore to a thread at the module's
// priority, and the lateness is that thread's: the least a tick handled on another thread costs.
// Returns once the loop has run.
class Periodic_Floor {
 public:
  Periodic_Floor(const Options& options, int64_t start, bool handOff) : lateness(static_cast<size_t>(options.periods)) {
    sem_init(&handed_, 0, 0);
    const int64_t period = static_cast<int64_t>(options.periodUs) * 1000;
    const int periods = options.periods;
    if (handOff) {
      waiter_ = zeq_bench::startThread(osPriority(MODULE_PRIORITY), [=, this] {
        for (int k = 1; k <= periods; ++k) {
          while (sem_wait(&handed_) != 0) {
          }
          lateness.add(zeq_bench::now() - (start + k * period));
        }
      }, true);
    }
    sleeper_ = zeq_bench::startThread(osPriority(TICKER_PRIORITY), [=, this] {
      for (int k = 1; k <= periods; ++k) {
        const int64_t due = start + k * period;
        const timespec at = {static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        if (handOff) {
          sem_post(&handed_);
        } else {
          lateness.add(zeq_bench::now() - due);
        }
      }
    }, true);
  }
  // The loop is bounded by its count, so the join is too.
  const std::vector<double>& samples() {
    pthread_join(sleeper_, nullptr);
    if (waiter_) pthread_join(*waiter_, nullptr);
    return lateness.samples;
  }

 private:
  Lateness lateness;
  sem_t handed_;
  pthread_t sleeper_;
  std::optional<pthread_t> waiter_;
};

// The floor's timers raise the next real-time signal, delivered exactly as SIGRTMIN is: the
// platform's timer signal thread waits for SIGRTMIN alone, so that floor and platform can run side
// by side in one process.
int floorSignal() { return SIGRTMIN + 1; }

// K one-shot POSIX timers raising a real-time signal; a signal thread at the timer signal thread's
// priority takes each one and hands its index to a waiting thread at the module's priority through
// a semaphore; the waiting thread notes how late it woke and arms the timer again. Both threads
// end with the last delay; samples() waits for that.
class Delay_Floor {
 public:
  Delay_Floor(const Options& options, unsigned seed)
      : options_(options),
        lateness_(static_cast<size_t>(options.delays)),
        handed_(static_cast<size_t>(options.delays)),
        timers_(static_cast<size_t>(options.pending)),
        due_(static_cast<size_t>(options.pending)),
        delays_(options, seed) {
    sem_init(&ready_, 0, 0);
    for (int i = 0; i < options.pending; ++i) {
      sigevent notification = {};
      notification.sigev_notify = SIGEV_SIGNAL;
      notification.sigev_signo = floorSignal();
      notification.sigev_value.sival_int = i;
      if (timer_create(CLOCK_REALTIME, &notification, &timers_[static_cast<size_t>(i)]) != 0) {
        perror("timer_create");
        exit(1);
      }
    }
    // Exactly one signal per arming: the signal thread ends after the last one.
    signalThread_ = zeq_bench::startThread(osPriority(SIGNAL_THREAD_PRIORITY), [this] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, floorSignal());
      for (int taken = 0; taken < options_.delays;) {
        siginfo_t info;
        if (sigwaitinfo(&set, &info) < 0) continue;
        handed_[static_cast<size_t>(taken)].store(info.si_value.sival_int);
        sem_post(&ready_);
        ++taken;
      }
    }, true);
    waitingThread_ = zeq_bench::startThread(osPriority(MODULE_PRIORITY), [this] {
      int armed = options_.pending;
      for (int i = 0; i < options_.pending; ++i) arm(i);
      for (int taken = 0; taken < options_.delays; ++taken) {
        while (sem_wait(&ready_) != 0) {
        }
        const int64_t woke = zeq_bench::now();
        const int index = handed_[static_cast<size_t>(taken)].load();
        lateness_.add(woke - due_[static_cast<size_t>(index)]);
        if (armed < options_.delays) {
          arm(index);
          ++armed;
        }
      }
      done_.post();
    }, true);
  }

  const std::vector<double>& samples() {
    const double expected = static_cast<double>(options_.delays) * options_.maxDelayUs / 1e6 / options_.pending;
    if (!done_.wait(3 * expected + 10)) {
      fprintf(stderr, "the bare timer path did not finish in time\n");
      exit(1);
    }
    pthread_join(signalThread_, nullptr);
    pthread_join(waitingThread_, nullptr);
    for (timer_t timer : timers_) timer_delete(timer);
    return lateness_.samples;
  }

 private:
  void arm(int i) {
    const int64_t delay = delays_.next();
    due_[static_cast<size_t>(i)] = zeq_bench::now() + delay;
    itimerspec value = {};
    value.it_value = {static_cast<time_t>(delay / 1000000000),
                      static_cast<long>(std::max<int64_t>(1, delay % 1000000000))};
    timer_settime(timers_[static_cast<size_t>(i)], 0, &value, nullptr);
  }

  const Options options_;
  Lateness lateness_;
  Completion done_;
  sem_t ready_;
  std::vector<std::atomic<int>> handed_;  // the timer of each signal, in the order taken
  std::vector<timer_t> timers_;
  std::vector<int64_t> due_;
  Delay_Sequence delays_;
  pthread_t signalThread_, waitingThread_;
};

// ---------------------------------------------------------------- the platform's paths

constexpr int ILI_TICK = 4;
constexpr int ILI_FLAM = 5;

struct Bench_Context {
  int unused;
};

void onLifecycle(Bench_Context*) {}
void onTick(Bench_Context*);
void onFlam(Bench_Context*);

// A module instance with a Tick and a Flam, as modA has.
struct Bench_Module_Table {
  using Context = Bench_Context;
  static constexpr int queueLength = 17;
  static constexpr const char* threadName = "Bench_MQ";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static constexpr const char* instanceName = "Bench/Bench_Instance";
  static constexpr const char* logName = "Bench_Instance";
  static constexpr size_t clientLookupLength = 0;
  static constexpr std::array<Module_ILI<Context>, 6> ilis = {
      Module_ILI<Context>::plain(1, onLifecycle), Module_ILI<Context>::plain(1, onLifecycle),
      Module_ILI<Context>::plain(1, onLifecycle), Module_ILI<Context>::plain(1, onLifecycle),
      Module_ILI<Context>::plain(8, onTick),      Module_ILI<Context>::plain(8, onFlam),
  };
  static constexpr const char* iliNames[] = {"Initialize", "Start", "Stop", "Shutdown", "Tick", "Flam"};
  static const char* iliName(ECOA__uint32 iliID) { return ILI_Name_Of(iliNames, iliID); }
};

Module_Instance_Controller<Bench_Module_Table> benchModule;

void moduleQueue() { benchModule.ProcessQueue(); }

struct Bench_Trigger_Table;
Dynamic_Trigger_Controller<Bench_Trigger_Table>& benchTrigger();

// A dynamic trigger whose event carries nothing, as DL_Trig2 and its Flam.
struct Bench_Trigger_Table {
  using Params = void;
  using Context = Dynamic_Trigger_Context<Params>;
  static constexpr const char* threadName = "Bench_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static constexpr const char* logName = "Bench_Trig";
  static constexpr ECOA__uint32 moduleInstanceID = 0;
  static constexpr ECOA__uint32 operationID = 0x341e7a53;
  static ECOA__duration timeLeft(ECOA__global_time expiryTime) { return Dynamic_Trigger_Time_Left(expiryTime); }
  static void Module_State_Change_Notification(ECOA__uint32, ECOA__uint32) {}
  static void INITIALIZE__received(Context* context) { benchTrigger().INITIALIZE__received(context); }
  static void in__received(Context* context, const ECOA__global_time* expiryTime) {
    benchTrigger().in__received(context, expiryTime);
  }
  static void reset__received(Context* context) { benchTrigger().reset__received(context); }
  static void deliver();
};

Dynamic_Trigger_Controller<Bench_Trigger_Table>& benchTrigger() {
  static Dynamic_Trigger_Controller<Bench_Trigger_Table> trigger;
  return trigger;
}

void triggerQueue() { benchTrigger().ProcessQueue(); }
void triggerOutSend(void* timerArgs) { benchTrigger().out__send(timerArgs); }

constexpr DynTrigTimeoutRoute ROUTES[] = {
    {0, Bench_Trigger_Table::moduleInstanceID, Bench_Trigger_Table::operationID, &triggerOutSend}};

void benchDispatch(ECOA__uint32 compInstID, ECOA__uint32 dynTrigInstID, ECOA__uint32 operationID, ECOA__uint32,
                   void* timerArgs) {
  routeDynTrigTimeout(ROUTES, compInstID, dynTrigInstID, operationID, timerArgs);
}

void timerEventHandler() {
  for (;;) zeq_Timer_Event_Handler__Handle_Next_Event<&benchDispatch>();
}

void startPlatformThread(unsigned char priority, void* entry) {
  Thread_Attr_Type attributes = {Sched_FIFO, priority, STACK};
  int threadID = 0;
  Create_Thread_Status_Type status;
  Create_Thread(&attributes, entry, nullptr, &threadID, &status);
  if (status != Create_Thread_Call_OK) {
    fprintf(stderr, "Create_Thread failed: %d\n", status);
    exit(1);
  }
}

// Waits (bounded, blocking) until a controller has reached RUNNING.
template <typename Controller>
void awaitRunning(Controller& controller, const char* what) {
  for (int i = 0; i < 5000 && !controller.Is_Running(); ++i) {
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (!controller.Is_Running()) {
    fprintf(stderr, "%s did not reach RUNNING\n", what);
    exit(1);
  }
}

// The periodic path's state: the schedule's start as the trigger read it, and the ticks handled.
struct Periodic_Run {
  std::atomic<int64_t> start{0};
  Completion started;
  int64_t period = 0;
  int periods = 0;
  int sent = 0;  // only on the trigger's thread
  // Between the trigger's thread and the module's queue thread.
  std::mutex lock;
  std::deque<int64_t> admitted;  // due times of the ticks in the module's queue, oldest first
  int settled = 0;               // ticks handled or refused
  int refused = 0;
  Lateness* lateness = nullptr;
  Completion done;

  // A tick is over, handled or refused; true for the run's last. The caller holds the lock.
  bool settle() { return ++settled == periods; }
};
Periodic_Run* periodicRun = nullptr;

// A periodic trigger with the bench's period, sending the Tick of the bench module instance.
struct Bench_Ticker_Table {
  static constexpr const char* initialiseThreadName = "Bench_TQ";
  static constexpr const char* threadName = "Bench_TO";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static inline Timeout_Type period = {0, 1000000};
  static constexpr auto readClock = &Get_Absolute_Local_Time;
  static constexpr auto sleep = &Sleep;
  static void send();
};

Periodic_Trigger<Bench_Ticker_Table> benchTicker;

// The trigger sends one tick per due time, in order, late ones too: the k-th is due k periods
// after the start. Its due time waits for its handler unless the module's queue refuses it (a
// module held up for 8 periods), which the Tick of the platform loses too.
void Bench_Ticker_Table::send() {
  Periodic_Run& run = *periodicRun;
  const int64_t due = run.start.load() + (++run.sent) * run.period;
  {
    std::lock_guard<std::mutex> locked(run.lock);
    run.admitted.push_back(due);
  }
  ILI_Message tick = {ILI_TICK, 0, 0, ECOA__FALSE, nullptr};
  if (benchModule.Queue_Message(&tick, ECOA__TRUE) == CONTROLLER_QUEUED) return;
  bool last;
  {
    std::lock_guard<std::mutex> locked(run.lock);
    run.admitted.pop_back();
    ++run.refused;
    last = run.settle();
  }
  if (last) run.done.post();  // the run ends with this post: nothing of it is touched after
}

// The trigger's thread as the platform runs it, ended after the bench's number of periods.
void tickerThread() {
  Periodic_Run& run = *periodicRun;
  const int periods = run.periods;  // the run may be gone by the time the last tick is sent
  Time_Type nextTime = benchTicker.Begin();
  run.start.store(static_cast<int64_t>(nextTime.Seconds) * 1000000000 + nextTime.Nanoseconds);
  run.started.post();
  for (int k = 0; k < periods; ++k) benchTicker.Tick(nextTime);
}

void onTick(Bench_Context*) {
  const int64_t arrived = zeq_bench::now();
  Periodic_Run* run = periodicRun;
  if (run == nullptr) return;
  bool last;
  {
    std::lock_guard<std::mutex> locked(run->lock);
    if (run->admitted.empty()) return;
    run->lateness->add(arrived - run->admitted.front());
    run->admitted.pop_front();
    last = run->settle();
  }
  if (last) run->done.post();
}

struct Periodic_Samples {
  std::vector<double> platform, floor, handOff;
  int refused = 0;
};

// Trigger and floor loops run side by side at the same priorities, each a third of a period out
// of step with the others, so that all meet the same spells of the machine without waking at the
// same moments.
Periodic_Samples periodicPaths(const Options& options) {
  Lateness platform(static_cast<size_t>(options.periods));
  Periodic_Run run;
  run.period = static_cast<int64_t>(options.periodUs) * 1000;
  run.periods = options.periods;
  run.lateness = &platform;
  Bench_Ticker_Table::period = {static_cast<ECOA__uint32>(run.period / 1000000000),
                                static_cast<ECOA__uint32>(run.period % 1000000000)};
  periodicRun = &run;
  benchTicker.Initialise();
  startPlatformThread(TICKER_PRIORITY, APOS_Entry<&tickerThread>());
  if (!run.started.wait(5)) {
    fprintf(stderr, "the periodic trigger did not start\n");
    exit(1);
  }
  Periodic_Floor floor(options, run.start.load() + run.period / 3, false);
  Periodic_Floor handOff(options, run.start.load() + 2 * run.period / 3, true);
  const double expected = static_cast<double>(options.periods) * options.periodUs / 1e6;
  if (!run.done.wait(2 * expected + 10)) {
    fprintf(stderr, "the periodic paths did not finish in time (%zu ticks handled)\n", platform.samples.size());
    exit(1);
  }
  periodicRun = nullptr;
  return {platform.samples, floor.samples(), handOff.samples(), run.refused};
}

// The delayed path's state: the due times of pending requests, earliest first. Delays of one
// trigger expire in the order of their due times, so each Flam belongs to the earliest pending.
struct Delay_Run {
  std::mutex lock;  // the module's queue thread and the timer event handler's
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> pending;
  Delay_Sequence* delays = nullptr;
  Lateness* lateness = nullptr;
  Completion done;
  int issued = 0;
  int wanted = 0;
  int settled = 0;  // delays delivered or refused
  int refused = 0;
};
Delay_Run* delayRun = nullptr;

// A request as the container sends one: its due time is the current time plus the delay. The
// caller holds the run's lock.
void request(Delay_Run& run) {
  const int64_t due = zeq_bench::now() + run.delays->next();
  run.pending.push(due);
  ++run.issued;
  const ECOA__global_time expiryTime = {static_cast<ECOA__uint32>(due / 1000000000),
                                        static_cast<ECOA__uint32>(due % 1000000000)};
  benchTrigger().in__event_received(&expiryTime);
}

// The earliest pending delay is over: `arrived` is when its Flam was handled, or nothing if the
// module's queue refused it. As modA's chains do, the next delay is asked for.
void settleDelay(std::optional<int64_t> arrived) {
  Delay_Run& run = *delayRun;
  bool last;
  {
    std::lock_guard<std::mutex> locked(run.lock);
    if (run.pending.empty()) return;
    if (arrived) {
      run.lateness->add(*arrived - run.pending.top());
    } else {
      ++run.refused;
    }
    run.pending.pop();
    if (run.issued < run.wanted) request(run);
    last = ++run.settled == run.wanted;
  }
  if (last) run.done.post();  // the run ends with this post: nothing of it is touched after
}

void onFlam(Bench_Context*) { settleDelay(zeq_bench::now()); }

void Bench_Trigger_Table::deliver() {
  ILI_Message flam = {ILI_FLAM, 0, 0, ECOA__FALSE, nullptr};
  if (benchModule.Queue_Message(&flam, ECOA__TRUE) != CONTROLLER_QUEUED) settleDelay(std::nullopt);
}

int refusedFlams = 0;

std::vector<double> delayPlatform(const Options& options, unsigned seed) {
  Lateness lateness(static_cast<size_t>(options.delays));
  Delay_Sequence delays(options, seed);
  Delay_Run run;
  run.delays = &delays;
  run.lateness = &lateness;
  run.wanted = options.delays;
  delayRun = &run;
  {
    std::lock_guard<std::mutex> locked(run.lock);
    for (int i = 0; i < options.pending; ++i) request(run);
  }
  const double expected = static_cast<double>(options.delays) * options.maxDelayUs / 1e6 / options.pending;
  if (!run.done.wait(3 * expected + 10)) {
    fprintf(stderr, "the platform's delayed path delivered %zu of %d in time\n", lateness.samples.size(),
            options.delays);
    exit(1);
  }
  delayRun = nullptr;
  refusedFlams += run.refused;
  return lateness.samples;
}

// The platform as the start-up sequence leaves it for these paths: the timer signal thread, the
// timer event manager and its handler thread, a module instance and a dynamic trigger RUNNING.
void startPlatform() {
  static char loopback[] = "127.0.0.1";
  create_tx_socket();
  setup_tx_addr(&txAddr_monitoring, loopback, MONITORING_PORT);
  setup_signal_handler();
  zeq_Timer_Event_Manager__Initialise();
  startPlatformThread(HANDLER_PRIORITY, APOS_Entry<&timerEventHandler>());
  benchTrigger().Initialise();
  startPlatformThread(TRIGGER_PRIORITY, APOS_Entry<&triggerQueue>());
  awaitRunning(benchTrigger(), "the bench trigger");
  benchModule.Initialise();
  startPlatformThread(MODULE_PRIORITY, APOS_Entry<&moduleQueue>());
  awaitRunning(benchModule, "the bench module instance");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Every thread inherits the block: the timer signals are only ever taken by a sigwaitinfo.
  sigset_t timerSignal;
  sigemptyset(&timerSignal);
  sigaddset(&timerSignal, SIGRTMIN);
  sigaddset(&timerSignal, floorSignal());
  pthread_sigmask(SIG_BLOCK, &timerSignal, nullptr);
  zeq_bench::enterPrivateNetwork();
  if (!zeq_bench::realTimeAllowed()) {
    fprintf(stderr, "warning: no real-time scheduling here; these figures are not the platform's\n");
  }

  // Platform lines (state changes, diagnostics) go to /dev/null; the report to standard output.
  fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  if (console < 0 || freopen("/dev/null", "w", stdout) == nullptr) return 2;
  __gnu_cxx::stdio_filebuf<char> consoleBuffer(console, std::ios::out);
  std::ostream out(&consoleBuffer);

  startPlatform();
  Periodic_Samples periodic;
  if (options.only != "delayed") {
    out << "periodic trigger: " << options.periods << " periods of " << options.periodUs << " us\n";
    out.flush();
    periodic = periodicPaths(options);
  }
  const zeq_bench::Summary tick = zeq_bench::summarise(periodic.platform);
  const zeq_bench::Summary tickFloor = zeq_bench::summarise(periodic.floor);
  const zeq_bench::Summary tickHandOff = zeq_bench::summarise(periodic.handOff);

  std::vector<double> platformSamples, floorSamples;
  if (options.only != "periodic") {
    out << "delayed events: " << options.delays << " delays of " << options.minDelayUs << " to "
        << options.maxDelayUs << " us, " << options.pending << " pending at once\n";
    out.flush();
    // Floor and platform run side by side, each with its own sequence of the same mix of lengths,
    // so that both meet the same spells of the machine without expiring at the same moments.
    Delay_Floor delayFloor(options, 20240917);
    platformSamples = delayPlatform(options, 20240918);
    floorSamples = delayFloor.samples();
  }
  out << "ticks refused by the module's full queue (lost, as the platform loses them): " << periodic.refused
      << "; Flam events refused: " << refusedFlams << "\n";
  const zeq_bench::Summary delayFloorSummary = zeq_bench::summarise(floorSamples);
  const zeq_bench::Summary delaySummary = zeq_bench::summarise(platformSamples);
  if (options.figures) {
    const std::pair<const char*, const zeq_bench::Summary*> paths[] = {
        {"periodic", &tick}, {"periodic_floor", &tickFloor}, {"periodic_hand_off", &tickHandOff},
        {"delayed", &delaySummary}, {"delayed_floor", &delayFloorSummary}};
    for (const auto& [name, summary] : paths) {
      if (summary->count == 0) continue;  // a path not run
      out << "figure " << name << "_p50 " << summary->p50 << "\nfigure " << name << "_p99 " << summary->p99
          << "\nfigure " << name << "_max " << summary->max << "\n";
    }
    return 0;
  }

  std::vector<Comparison> rows;
  const char* tickLimit = "the wake-up from the sleep, then the wake-up of the module's queue thread on another CPU";
  rows.push_back({"periodic trigger lateness p50", tick.p50, "bare clock_nanosleep loop p50", tickFloor.p50, "us",
                  Comparison::Target::None, 0, ""});
  rows.push_back({"periodic trigger lateness p99", tick.p99, "bare clock_nanosleep loop p99", tickFloor.p99, "us",
                  Comparison::Target::AtMost, 2.0, tickLimit});
  rows.push_back({"periodic trigger lateness max", tick.max, "bare clock_nanosleep loop max", tickFloor.max, "us",
                  Comparison::Target::None, 0, ""});
  rows.push_back({"periodic trigger lateness p50", tick.p50, "same loop + semaphore hand-off p50", tickHandOff.p50,
                  "us", Comparison::Target::None, 0, ""});
  rows.push_back({"periodic trigger lateness p99", tick.p99, "same loop + semaphore hand-off p99", tickHandOff.p99,
                  "us", Comparison::Target::None, 0, ""});
  const char* delayLimit =
      "the signal's delivery to the timer signal thread and two wake-ups of threads on other CPUs (handler, "
      "module queue)";
  rows.push_back({"delayed event lateness p50", delaySummary.p50, "bare timer -> signal -> semaphore p50",
                  delayFloorSummary.p50, "us", Comparison::Target::None, 0, ""});
  rows.push_back({"delayed event lateness p99", delaySummary.p99, "bare timer -> signal -> semaphore p99",
                  delayFloorSummary.p99, "us", Comparison::Target::AtMost, 2.0, delayLimit});
  rows.push_back({"delayed event lateness max", delaySummary.max, "bare timer -> signal -> semaphore max",
                  delayFloorSummary.max, "us", Comparison::Target::None, 0, ""});
  zeq_bench::printComparisons(out, "Timing paths (lateness against the due time)", rows);

  // An absolute schedule keeps its lateness level over the run; one that counted each period from
  // the previous wake-up would gain the lateness of every tick.
  const double drift = driftOf(periodic.platform);
  const double runMicroseconds = static_cast<double>(options.periods) * options.periodUs;
  // 10 parts per million of the run: far above the noise, far below what any drift would show.
  const double driftLimit = 10e-6 * runMicroseconds;
  std::vector<zeq_bench::Absolute_Figure> drifts = {
      {"periodic trigger drift over " + std::to_string(options.periods) + " periods", drift, "us",
       "within +-" + zeq_bench::fixed(driftLimit, 0) + " us (10 ppm)", std::abs(drift) <= driftLimit,
       "median of the last tenth minus the first, " + zeq_bench::fixed(drift / runMicroseconds * 1e6, 2) +
           " ppm; floor loop " + zeq_bench::fixed(driftOf(periodic.floor), 2) + " us"}};
  zeq_bench::printAbsolute(out, "Schedule", drifts);
  zeq_bench::printTargetLines(out, rows);
  zeq_bench::printTargetLines(out, drifts);
  return 0;
}
