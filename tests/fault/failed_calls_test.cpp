// Every failure outcome of the real executable, provoked through a real failed call: a test
// library preloaded into the PD makes the chosen call fail (tests/fault/library). One row per call
// site; each says which lines the failure gives, byte for byte, and whether the PD then goes on
// (heartbeat, answers to the PF manager, ticks, delayed events) or ends, with which status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ELI_Message.hpp"
#include "console_pipe.hpp"
#include "container_log.hpp"
#include "diagnostics.hpp"
#include "fake_pf_manager.hpp"
#include "faults.hpp"
#include "pd_process.hpp"
#include "pd_threads.hpp"
#include "peer_view.hpp"
#include "text_lines.hpp"

using namespace std::chrono_literals;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

// A line the failure must print: a plain line of APOS or a socket call, or the text of a container
// line of the PD-specific ("zeq") or the shared ("GENERIC") code.
struct Line {
  // describe uses these values as indexes into its table of prefixes, so the order of the two must
  // agree.
  enum Kind { PLAIN, ZEQ, GENERIC } kind;
  std::string text;
  size_t count = 1;  // exactly this often; 0: at least once
};
Line plain(std::string text, size_t count = 1) { return {Line::PLAIN, std::move(text), count}; }
Line zeq(std::string text, size_t count = 1) { return {Line::ZEQ, std::move(text), count}; }
Line generic(std::string text, size_t count = 1) { return {Line::GENERIC, std::move(text), count}; }

// Counts whole lines, never parts of them: a PLAIN text must equal the entire line, and a
// container text everything that follows the line's prefix. A line with something added to it
// therefore counts as missing. The line's own count is not looked at here, so callers may pass 0.
size_t occurrences(const std::string& output, const Line& line) {
  if (line.kind == Line::PLAIN) {
    const auto lines = zeq_test::linesOf(output);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line.text));
  }
  const auto texts = zeq_test::containerTexts(output, line.kind == Line::ZEQ ? "zeq" : "GENERIC");
  // The container texts keep their newline, which the rows leave out.
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), line.text + "\n"));
}

// For failure messages only. The seconds and nanoseconds of a container line are shown as
// placeholders, as they differ from run to run.
std::string describe(const Line& line) {
  const char* kinds[] = {"", "$4_zeq~Level1/<s> <ns>:", "$4_GENERIC~Level1/<s> <ns>:"};
  return kinds[line.kind] + line.text;
}

// What must go on after the failure.
enum Goes : unsigned {
  // Each kind is a bit of its own, so that a row can combine them and expectGoesOn can test them
  // one at a time.
  HEARTBEAT = 1,  // the supervision loop: a further "alive" line
  ANSWERS = 2,    // the ELI receiver and sender: the PF manager is seen up and its request answered
  TICKS = 4,      // the Ticker and modA: data.log grows
  DELAYED = 8,    // the timer path: modA's first Flam arrives
};
// What rows that leave the PD whole expect. DELAYED is not part of it and is added where a row
// needs it: the first Flam comes some 25 s after the Ticker's start, which makes such a row much
// longer than the others.
constexpr unsigned RUNS = HEARTBEAT | ANSWERS | TICKS;

// Handed to a row's functions. It only refers to objects that live in the test's body, so nothing
// may keep it beyond the call. The console is null unless the row sets unreadConsole.
struct PdRun {
  PdProcess& pd;
  FakePfManager& pf;
  zeq_test::ConsolePipe* console;  // the row's standard output, where it has one of its own
};

// The rows are written as aggregates, so the order of these fields is the order of the values in
// ROWS, and a row may stop after the last one it needs. The two functions run at different
// moments: provoke before the lines are waited for, more after the checks of what goes on.
struct Row {
  const char* name;
  // Each rule names a call and the error it is to give, then narrows it down by caller or thread;
  // nth picks one of the matching calls and times says how many fail from there. A row with
  // several rules makes several calls fail in the same run.
  std::vector<std::string> rules;
  // The number in a plain line is the value of the error in the rule, as Linux counts them: EAGAIN
  // gives 11, EPERM 1, EINVAL 22, ENOMEM 12 and EINTR 4. Changing the error of a rule changes the
  // line with it.
  std::vector<Line> lines;
  // With a status of 0 or more, goes is not looked at, as nothing of the PD is left to go on.
  int exitStatus = -1;  // the PD ends with this status; -1: it runs on
  unsigned goes = 0;
  std::function<void(PdRun&)> provoke = nullptr;  // what makes the call, once start-up is through
  std::function<void(PdRun&)> more = nullptr;     // what else the row's failure leaves behind
  // Standard output a full pipe that nobody reads until `more` does: the row's lines are not
  // looked for, and what goes on is judged by the PF manager alone.
  bool unreadConsole = false;
};

// GoogleTest prints a parameter through this operator; without it a failing row would be shown as
// a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// Asks the condition first and the clock second, so a condition that holds already succeeds even
// with no time left, and one that comes true during the last sleep still counts. The condition is
// asked about every 50 ms and should therefore be cheap and without side effects.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Counts the heartbeats since the PD's start, so a caller who wants a new one has to note the
// number first and wait for more.
size_t aliveLines(PdProcess& pd) { return occurrences(pd.output(), zeq("alive - sent PD status", 0)); }
size_t dataLogLines(PdProcess& pd) { return zeq_test::linesOf(pd.readFile("data.log")).size(); }

// Takes messages off the PF manager's socket until a status comes, and throws the others away. It
// waits in slices of 100 ms, so it may return up to one slice after the time given.
bool statusArrives(FakePfManager& pf, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = pf.receive(100ms);
    if (message && message->id() == PLATFORM_STATUS) return true;
  }
  return false;
}

// The PF manager comes up, is greeted, and has its status request answered.
void expectAnswers(PdRun& run) {
  // Statuses that came before this moment, the heartbeat's among them, must not be taken for the
  // greeting.
  run.pf.drain();
  run.pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  EXPECT_TRUE(run.pd.waitForOutput(":PD 0 is now up\n", 3s)) << "the PF manager is seen up";
  EXPECT_TRUE(statusArrives(run.pf, 2s)) << "and greeted";
  // Emptied a second time, so that a further status left over from the greeting is not taken for
  // the answer to the request.
  run.pf.drain();
  run.pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
  EXPECT_TRUE(statusArrives(run.pf, 2s)) << "its request answered";
}

// The checks run one after the other, each with a time limit of its own, so a row with several of
// them takes the sum of their waits. Failures are noted with EXPECT, and the remaining checks are
// still made.
void expectGoesOn(PdRun& run, unsigned goes) {
  if (goes & HEARTBEAT) {
    // The lines printed before the failure prove nothing, so the count is noted now and has to
    // grow. A heartbeat comes every 5 s, and 7 s leave room for one to be late.
    const size_t seen = aliveLines(run.pd);
    EXPECT_TRUE(waitFor([&] { return aliveLines(run.pd) > seen; }, 7s)) << "a further heartbeat";
  }
  if (goes & ANSWERS) expectAnswers(run);
  if (goes & TICKS) {
    // Ticks are 3 s apart, so two lines take about 6 s from the Ticker's start. Two are asked for
    // because a single one would not show that the ticks go on.
    EXPECT_TRUE(waitFor([&] { return dataLogLines(run.pd) >= 2; }, 10s)) << "ticks in data.log";
  }
  if (goes & DELAYED) {
    // The 3 s in the text mark it as the first Flam: modA's delay starts at 1 s and a Flam adds 2.
    // It is due about 25 s after the Ticker's start, 15 s to tick 5 and 10 s of delay, well inside
    // the limit of 45 s.
    EXPECT_TRUE(run.pd.waitForOutput(":INFO:cpu:zeq:Flam! (DL_Trig2) next in 3.000000000 seconds...\n", 45s))
        << "the first delayed event";
  }
}

// What a row's failure leaves behind, for the rows that share it.
void nobodyReceives(PdRun& run) {
  // The PD prints this line when it takes in a PF manager's status, so two seconds without it show
  // that the datagram was not handled.
  run.pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  EXPECT_FALSE(run.pd.waitForOutput(":PD 0 is now up\n", 2s)) << "nobody receives";
}
// Only modA's ticks append to data.log, so no lines mean no handler of modA has run. It is asked
// after the checks of what goes on, by which time several ticks have been due.
void modANeverRuns(PdRun& run) { EXPECT_EQ(dataLogLines(run.pd), 0u) << "modA never runs"; }
void noConsoleWriter(PdRun& run) {
  // The threads are told apart by the names the PD gives them, so renaming the console thread
  // would make this check pass for the wrong reason.
  const auto threads = zeq_test::threadsOf(run.pd.pid());
  EXPECT_TRUE(std::none_of(threads.begin(), threads.end(), [](const auto& t) { return t.name == "zeq_console"; }))
      << "the lines go out as they come";
}
// With a pipe nobody reads, and no console writer: the heartbeat keeps its cadence and every
// request is answered; once the pipe is read, the next line that gets out says how many did not.
void unreadConsoleCostsLinesOnly(PdRun& run) {
  // Eleven seconds hold at least two heartbeats, which come every 5 s. The pipe stays full all the
  // while, so a write that waited for room would hold up the thread that made it.
  zeq_test::expectServed(zeq_test::watchAsPeer(run.pf, 11s, 1000ms, true), "no console writer, a pipe nobody reads");
  EXPECT_TRUE(run.pd.running());
  // Here the pipe is read for the first time. That makes room in it, and the next heartbeat's line
  // can get out.
  ASSERT_TRUE(run.console->readUntil(":alive - sent PD status\n", 10s)) << run.console->text();
  // The notice must stand directly before a container line: the count of what was lost comes out
  // ahead of the first line that gets through.
  EXPECT_THAT(run.console->text(),
              ::testing::ContainsRegex("console: [0-9]+ lines dropped: standard output did not keep up\n\\$4_zeq~"));
}
// Every reading of the wall clock refused: the readings come through the clock's other call and
// are the present all the same, to the millisecond. The PF manager's coming up, twice, is stamped
// between the status that brought it and the moment its line was seen.
void stampsAreThePresent(PdRun& run) {
  // The test's own reading of the clock. The fault library is preloaded into the PD alone, so this
  // call is not refused. A double holds today's seconds to well under a microsecond, enough for
  // the millisecond allowed below.
  const auto wallSeconds = [] {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  const std::regex upLine("\\$4_zeq~Level1/([0-9]+) ([0-9]+):PD 0 is now up\n");
  for (int round = 0; round < 2; ++round) {
    // The line is printed when the PF manager changes to up, so it has to be down again before
    // each round. The pause lets the PD take that in before the position in the output is noted.
    run.pf.send(zeq_test::platformStatus(PD_STATUS_DOWN));
    std::this_thread::sleep_for(200ms);
    // From here on only new output is searched; otherwise the second round would find the first
    // round's line and compare an old stamp.
    const size_t from = run.pd.outputSize();
    const double sent = wallSeconds();
    run.pf.send(zeq_test::platformStatus(PD_STATUS_UP));
    ASSERT_TRUE(run.pd.waitForOutput(":PD 0 is now up\n", 3s, from));
    const double seen = wallSeconds();
    const std::string after = run.pd.output().substr(from);
    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(after, stamp, upLine)) << after;
    // The two numbers of the prefix are seconds and nanoseconds: "12 500000000" gives 12.5.
    const double at = std::stod(stamp[1]) + std::stod(stamp[2]) * 1e-9;
    // The stamp must lie between the sending and the moment the line was seen, with a millisecond
    // to spare at each end. A stamp of 0 s, which a failed reading could leave behind, would miss
    // this by decades.
    EXPECT_GE(at, sent - 0.001) << "sent at " << std::fixed << sent;
    EXPECT_LE(at, seen + 0.001) << "seen at " << std::fixed << seen;
  }
}
void firstTickWritesNoLine(PdRun& run) {
  // Every line starts with its tick's number. If the file begins with 2, the first line was lost,
  // the tick still counted, and the second line was written.
  EXPECT_EQ(run.pd.readFile("data.log").substr(0, 2), "2:") << "the first tick writes no line";
}
// The first cycle's requests (tick 5, 15 s after the Ticker starts) are due 10 to 13 s later: by
// tick 10 every one of them is past.
void pastTheFirstRequestsDueTimes(PdRun& run) {
  // Tick 10 comes 30 s after the Ticker's start, and the last of the four requests is due at 15 +
  // 13 = 28 s.
  EXPECT_TRUE(waitFor([&] { return dataLogLines(run.pd) >= 10; }, 40s)) << "tick 10";
}
void delayedEventsGoNowhere(PdRun& run) {
  EXPECT_EQ(run.pd.output().find(":INFO:cpu:zeq:Flam!"), std::string::npos) << "no delayed event is delivered";
  const auto pending = zeq_test::statusField(run.pd.pid(), "ShdPnd");
  ASSERT_TRUE(pending);
  // The field is a hexadecimal mask of the signals pending for the whole process, in which signal
  // n is bit n - 1. With the usual SIGRTMIN of 34 that is bit 33, hence the 64-bit constant.
  EXPECT_EQ(std::stoull(*pending, nullptr, 16) & (1ull << (SIGRTMIN - 1)), 0u)
      << "no timer signal left pending, where nothing would ever take it";
  // The run has lasted some 30 s by now. A thread that spun since the first expiry, or since the
  // start, would add its time to that of all the others and pass 3 s.
  const auto cpu = zeq_test::cpuTime(run.pd.pid());
  ASSERT_TRUE(cpu);
  EXPECT_LT(*cpu, 3s) << "no thread spins on what it cannot deliver";
}
void noFailedExpiryWaits(PdRun& run) {
  EXPECT_EQ(run.pd.output().find("Wait_For_Event failed"), std::string::npos)
      << "the timer event handler waits, not fails, where no expiry can come";
}
// A failure that comes back for ever comes back about once a second, not as often as the thread
// could spin.
std::function<void(PdRun&)> pacedAndThen(Line line, void (*then)(PdRun&) = nullptr) {
  line.count = 0;
  // The line and the follow-up are captured by value, because the function returned is kept in
  // ROWS long after this one has ended.
  return [line, then](PdRun& run) {
    const size_t now = occurrences(run.pd.output(), line);
    std::this_thread::sleep_for(3s);
    // Three seconds at one line a second give three, and the fourth allows for one that falls on
    // the edge of the interval. A thread that retried without pausing would print far more.
    EXPECT_LE(occurrences(run.pd.output(), line), now + 4) << describe(line) << " once a second at most";
    if (then) then(run);
  };
}

class FailedCall : public ::testing::TestWithParam<Row> {};

}  // namespace

// Without real-time privilege every thread start is refused once and made again without it
// (README): the rows that refuse thread starts or their attributes count and expect the
// privileged starts.
static bool needsRealTime(const Row& row) {
  // The rules' nth counts calls. Without the privilege each start takes two, the refused one and
  // the one made again, so the fourth call would belong to the second thread and not to the
  // Ticker. The comparison with position 0 asks whether the rule starts with the name.
  return std::any_of(row.rules.begin(), row.rules.end(), [](const std::string& rule) {
    return rule.rfind("pthread_create=", 0) == 0 || rule.rfind("pthread_attr_", 0) == 0;
  });
}

// Runs one row: start the PD with the row's faults, provoke the call if start-up does not make it,
// wait for the lines, then see the PD end or go on. The exact counts come last. Most checks are
// EXPECTs, so a failing row reports all that is wrong with it in one run.
TEST_P(FailedCall, SaysWhatFailedAndGoesOnOrEndsAsItShould) {
  const Row& row = GetParam();
  if (needsRealTime(row) && !zeq_test::realTimeSchedulingAllowed()) {
    GTEST_SKIP() << "needs the privilege of real-time scheduling";
  }
  // Made before the PD, so that it is there for the very first status, and destroyed after it, as
  // locals go in the reverse order of their making.
  FakePfManager pf;
  std::optional<zeq_test::ConsolePipe> console;
  PdProcess::Options options;
  if (row.unreadConsole) {
    // The pipe is there before the PD starts, since the PD gets its write end as standard output.
    console.emplace(true);
    options.standardOutput = console->writeEnd();
  }
  PdProcess pd(zeq_test::withFaults(row.rules, options));
  // The PD now has a write end of its own. With the test's copy still open, the reading side would
  // not see the end of the output when the PD ends.
  if (console) console->closeWriteEnd();
  PdRun run{pd, pf, console ? &*console : nullptr};
  if (row.provoke) {
    // The first heartbeat's line shows that start-up is through. A provocation sent earlier could
    // arrive before the PD has a receiver for it.
    ASSERT_TRUE(pd.waitForOutput("alive - sent PD status", 10s)) << pd.output();
    row.provoke(run);
  }
  for (const Line& line : row.lines) {
    // Waits for at least one line even where the count is 0. A line expected several times has to
    // reach its full number here, while one too many is only found at the end.
    const bool seen = waitFor([&] { return occurrences(pd.output(), line) >= std::max<size_t>(line.count, 1); }, 45s);
    EXPECT_TRUE(seen) << "expected the line " << describe(line);
  }
  // Some rows expect no line at all. If their rule matched no call, for instance after a function
  // was renamed, they would pass without having tested anything, so the library's own record must
  // show a fault.
  EXPECT_TRUE(waitFor([&] { return !zeq_test::injectedFaults(pd).empty(); }, 45s)) << "no call failed";
  if (row.exitStatus >= 0) {
    EXPECT_EQ(pd.waitForExit(10s), row.exitStatus);
  } else {
    EXPECT_TRUE(pd.running()) << "the PD goes on";
    expectGoesOn(run, row.goes);
  }
  // Runs for both outcomes. For a PD that goes on, the checks before it have given the failure
  // time to show its consequences.
  if (row.more) row.more(run);
  // Exactly as often as expected, now that everything the failure gave has been printed.
  for (const Line& line : row.lines) {
    // Lines with a count of 0 depend on how long the run lasted, so no exact number can be asked
    // of them.
    if (line.count > 0) {
      EXPECT_EQ(occurrences(pd.output(), line), line.count) << describe(line);
    }
  }
  if (HasFailure()) {
    // The library's record shows which call was hit, which is what one needs when nth points at
    // the wrong one. The output is cut so that a flood of lines does not bury the report.
    ADD_FAILURE() << "injected:\n" << ::testing::PrintToString(zeq_test::injectedFaults(pd)) << "\noutput:\n"
                  << pd.output().substr(0, 20000);
  }
}

namespace {

// Thread starts are counted in the order in which they are made below
// zeq_PD_Controller__Initialise: the three triggers are 1 to 3, the Ticker 4, modA 5, modB 6, the
// timer event handler 7 and the ELI receiver 8. A thread added in between shifts every nth after
// it. A refusal with EPERM is answered by a second try without real-time scheduling: refused once,
// the Ticker still runs and gives one line; with times=2 both tries fail, giving two lines and no
// ticks.
const Row ROWS[] = {
    // ---- start-up: the threads
    // Without the timer signal thread the PD goes on without delayed events: the four requests of
    // tick 5 arm timers that expire without a signal, so none is left pending, and nothing spins.
    {"SignalThreadNotStarted",
     {"pthread_create=EAGAIN,caller=setup_signal_handler"},
     {plain("ERROR 11 - pthread_create"), zeq("started without: timer signal thread"),
      zeq("health: timer signal thread missing since start")},
     -1,
     RUNS,
     pastTheFirstRequestsDueTimes,
     delayedEventsGoNowhere},
    {"TriggerThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=2"},
     {plain("ERROR 11 - pthread_create"), zeq("ERROR - DL_Trig2 cannot reach RUNNING: queue thread not started, ending")},
     1},
    {"TickerThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 11 - pthread_create"), zeq("started without: Ticker thread"),
      zeq("health: Ticker thread missing since start")},
     -1,
     HEARTBEAT | ANSWERS,
     nullptr,
     [](PdRun& run) {
       // A missing tick can't be waited for, so the test lets more than one period of 3 s go by
       // before it looks.
       std::this_thread::sleep_for(4s);
       EXPECT_EQ(dataLogLines(run.pd), 0u) << "no tick";
     }},
    {"ModAThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=5"},
     {plain("ERROR 11 - pthread_create"), zeq("Tick in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running", 0),
      zeq("started without: modA queue thread"), zeq("health: modA queue thread missing since start")},
     -1,
     HEARTBEAT | ANSWERS,
     nullptr,
     modANeverRuns},
    {"ModBThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=6"},
     {plain("ERROR 11 - pthread_create"), zeq("started without: modB queue thread"),
      zeq("health: modB queue thread missing since start")},
     -1,
     RUNS},
    {"TimerEventHandlerNotStarted",
     {"pthread_create=EAGAIN,caller=zeq_PD_Controller__Initialise,nth=7"},
     {plain("ERROR 11 - pthread_create"), zeq("started without: timer event handler"),
      zeq("health: timer event handler missing since start")},
     -1,
     RUNS},
    {"EliReceiverNotStarted",
     {"pthread_create=EAGAIN,caller=zeq_PD_Controller__Initialise,nth=8"},
     {plain("ERROR 11 - pthread_create"), zeq("started without: ELI receiver"),
      zeq("health: ELI receiver missing since start")},
     -1,
     HEARTBEAT | TICKS,
     nullptr,
     nobodyReceives},
    // What a limit of 7 processes (a cgroup's pids.max, RLIMIT_NPROC) leaves: the main thread, the
    // console writer, the stop thread, the timer signal thread and the three triggers' threads run,
    // and every thread after them is refused. One summary names them all, in the health lines' order.
    {"EveryThreadAfterTheTriggersRefused",
     {"pthread_create=EAGAIN,caller=zeq_PD_Controller__Initialise,nth=4,times=all"},
     {plain("ERROR 11 - pthread_create", 5),
      zeq("started without: Ticker thread, modA queue thread, modB queue thread, timer event handler, ELI receiver"),
      zeq("health: Ticker thread missing since start"), zeq("health: modA queue thread missing since start"),
      zeq("health: modB queue thread missing since start"), zeq("health: timer event handler missing since start"),
      zeq("health: ELI receiver missing since start")},
     -1,
     HEARTBEAT,
     nullptr,
     [](PdRun& run) {
       // Both the receiver and modA's thread are among the five refused, so the row has to show
       // what each of those two rows shows alone.
       nobodyReceives(run);
       modANeverRuns(run);
     }},
    {"ThreadWithoutRealTimePrivilegeStartsInherited",
     {"pthread_create=EPERM,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 1 - pthread_create")},
     -1,
     RUNS},
    {"ThreadRefusedAlsoInherited",
     {"pthread_create=EPERM,caller=FlimFlamFlum_Manager__Start,nth=4,times=2"},
     {plain("ERROR 1 - pthread_create", 2)},
     -1,
     HEARTBEAT | ANSWERS},
    {"ConsoleWriterNotStarted",
     {"pthread_create=EAGAIN,caller=startWriter"},
     {plain("ERROR 11 - pthread_create"),
      plain("console: no writer thread: each line is written at once or dropped, never waited for")},
     -1,
     RUNS,
     nullptr,
     noConsoleWriter},
    // Each line is written at once or dropped: through a non-blocking description of the pipe's
    // own, or, where none can be opened, once poll says there is room.
    {"ConsoleWriterNotStartedAndAPipeNobodyReads",
     {"pthread_create=EAGAIN,caller=startWriter"},
     {},
     -1,
     0,
     nullptr,
     unreadConsoleCostsLinesOnly,
     true},
    {"ConsoleWriterNotStartedAndAPipeNobodyReadsWithoutADescriptionOfItsOwn",
     {"pthread_create=EAGAIN,caller=startWriter", "open=ENOENT,caller=startWriter"},
     {},
     -1,
     0,
     nullptr,
     [](PdRun& run) {
       unreadConsoleCostsLinesOnly(run);
       // The general check is content with any fault, and the refused thread start alone would
       // satisfy it. This makes sure that the open was refused as well and the row did run without
       // a description of its own.
       EXPECT_THAT(zeq_test::injectedFaults(run.pd), ::testing::Contains(::testing::StartsWith("open ")));
     },
     true},
    // A writer that could not wait for lines is not started.
    {"ConsoleSemaphoreNotInitialised",
     {"sem_init=EINVAL,caller=startWriter"},
     {plain("ERROR 22 - sem_init")},
     -1,
     RUNS,
     nullptr,
     noConsoleWriter},
    // Without its writer no line reaches data.log, and none is waited for.
    {"FileWriterNotStarted",
     {"pthread_create=EAGAIN,caller=ECOA_Append_Writer_Start"},
     {plain("ERROR 11 - pthread_create"), generic("the file writer did not start: lines appended to files are dropped"),
      zeq("started without: file writer"), zeq("health: file writer missing since start")},
     -1,
     HEARTBEAT | ANSWERS,
     nullptr,
     [](PdRun& run) {
       // Longer than the 3 s between ticks, so at least one line has been handed over and dropped
       // by the time the file is read.
       std::this_thread::sleep_for(4s);
       EXPECT_EQ(run.pd.readFile("data.log"), "") << "the first tick's line dropped";
       const auto threads = zeq_test::threadsOf(run.pd.pid());
       // The file stays empty because no thread is there to write it, and not because one is
       // merely behind.
       EXPECT_TRUE(std::none_of(threads.begin(), threads.end(), [](const auto& t) { return t.name == "zeq_files"; }));
     }},
    // ---- start-up: the thread attributes (of the Ticker's thread)
    {"AttributesNotInitialised",
     {"pthread_attr_init=ENOMEM,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 12 - pthread_attr_init")},
     -1,
     RUNS},
    {"StackSizeRefused",
     {"pthread_attr_setstacksize=EINVAL,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 22 - pthread_attr_setstacksize")},
     -1,
     RUNS},
    {"PolicyRefused",
     {"pthread_attr_setschedpolicy=EINVAL,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 22 - pthread_attr_setschedpolicy"), plain("ERROR 22 - pthread_attr_setschedparam")},
     -1,
     RUNS},
    {"ExplicitSchedulingRefused",
     {"pthread_attr_setinheritsched=EINVAL,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 22 - pthread_attr_setinheritsched")},
     -1,
     RUNS},
    {"PriorityRefused",
     {"pthread_attr_setschedparam=EINVAL,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 22 - pthread_attr_setschedparam")},
     -1,
     RUNS},
    {"AttributesNotDestroyed",
     {"pthread_attr_destroy=EINVAL,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 22 - pthread_attr_destroy")},
     -1,
     RUNS},
    {"MainThreadNotRaised",
     {"pthread_setschedparam=EPERM,caller=zeq_PD_Controller__Initialise"},
     {zeq("ERROR - (SELF) pthread_setschedparam")},
     -1,
     RUNS},
    // ---- start-up: the timer signal
    // A SIGRTMIN that is not blocked would end the process at the first timer's expiry.
    {"TimerSignalNotBlocked",
     {"pthread_sigmask=EINVAL,caller=setup_signal_handler"},
     {plain("failed to set sigmask"), plain("ERROR - SIGRTMIN not blocked, ending")},
     1},
    // Without the expiry queue the PD goes on without delayed events; the timer event handler,
    // with nothing it could ever receive, waits quietly instead of failing its wait each second.
    {"ExpiryQueueWithoutRecord",
     {"malloc=ENOMEM,caller=setup_signal_handler,nth=1"},
     {generic("Create_Message_Queue - ERROR qPtr <= 0"), zeq("started without: timer expiry queue"),
      zeq("health: timer expiry queue missing since start")},
     -1,
     RUNS,
     nullptr,
     noFailedExpiryWaits},
    {"ExpiryQueueWithoutStore",
     {"malloc=ENOMEM,caller=setup_signal_handler,nth=2"},
     {generic("Create_Message_Queue - ERROR qData <= 0"), zeq("started without: timer expiry queue"),
      zeq("health: timer expiry queue missing since start")},
     -1,
     RUNS},
    // ---- start-up: the component queues
    {"TriggerQueueWithoutRecord",
     {"malloc=ENOMEM,caller=Create_Message_Queue,thread=DL_Trig2_TQ,nth=1"},
     {generic("Create_Message_Queue - ERROR qPtr <= 0"),
      zeq("ERROR - DL_Trig2 cannot reach RUNNING: INITIALIZE not queued, ending")},
     1},
    {"ModuleQueueWithoutStore",
     {"malloc=ENOMEM,caller=Create_Message_Queue,thread=FlimFlamFlum_MQ,nth=2"},
     {generic("Create_Message_Queue - ERROR qData <= 0"),
      zeq("Tick in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running", 0)},
     -1,
     HEARTBEAT | ANSWERS,
     nullptr,
     modANeverRuns},
    {"ModBQueueWithoutRecord",
     {"malloc=ENOMEM,caller=Create_Message_Queue,thread=FlimFlamFlum_MQ,nth=3"},
     {generic("Create_Message_Queue - ERROR qPtr <= 0")},
     -1,
     RUNS},
    // ---- start-up: the sockets
    {"ReceiveSocketRefused",
     {"socket=EMFILE,nth=1"},
     {plain("failed set size for socket"), plain("Bind failed")},
     0},
    {"ReceiveBufferSizeRefused", {"setsockopt=ENOBUFS,nth=1"}, {plain("failed set size for socket")}, -1, RUNS},
    {"BindRefused", {"bind=EADDRINUSE,nth=1"}, {plain("Bind failed")}, 0},
    // The alive line still says what the supervision loop did; the summary and the health line
    // say what it lacks.
    {"SendSocketRefused",
     {"socket=EMFILE,from=create_tx_socket"},
     {plain("failed set size for txSock "), plain("failed to attach the receive filter to txSock"),
      plain("failed to bind txSock to the loopback address"), plain("sendto failed", 0),
      zeq("started without: send socket"), zeq("health: send socket missing since start"),
      zeq("alive - sent PD status", 0)},
     -1,
     HEARTBEAT | TICKS},
    {"SendBufferSizeRefused", {"setsockopt=ENOBUFS,nth=2"}, {plain("failed set size for txSock ")}, -1, RUNS},
    {"SendSocketFilterRefused",
     {"setsockopt=ENOMEM,nth=3"},
     {plain("failed to attach the receive filter to txSock")},
     -1,
     RUNS},
    {"SendSocketNotBound", {"bind=EADDRNOTAVAIL,nth=2"}, {plain("failed to bind txSock to the loopback address")}, -1, RUNS},
    {"PfManagerAddressNotFormed", {"inet_aton=EINVAL,nth=1"}, {plain("inet_aton failed")}, -1, HEARTBEAT | TICKS},
    {"MonitoringAddressNotFormed", {"inet_aton=EINVAL,nth=2"}, {plain("inet_aton failed")}, -1, RUNS},
    // ---- the running PD
    {"ReceiveRefused",
     {"recvfrom=EBADF,thread=ELI_RX,times=3"},
     {plain("failed to receive message - errno = 9", 3)},
     -1,
     RUNS},
    {"StatusNotSent",
     {"sendto=ENOBUFS,caller=zeq_ELI_Support__SendPDELIMessage,nth=1"},
     {plain("sendto failed")},
     -1,
     RUNS},
    {"FragmentWithoutMemory",
     {"malloc=ENOMEM,caller=fragment,nth=1"},
     {generic("ELI fragment: no memory for a fragment of 32 bytes, ending")},
     1},
    {"ReassemblyWithoutMemory",
     {"malloc=ENOMEM,caller=reassemble"},
     {generic("ELI reassembly: no memory for a message of 28 bytes, ending")},
     1,
     0,
     [](PdRun& run) { run.pf.send(zeq_test::platformStatus(PD_STATUS_UP)); }},
    {"ReceiverArgumentWithoutMemory",
     {"malloc=ENOMEM,from=zeq_PD_Controller__Initialise"},
     {zeq("malloc failed in zeq_PD_Controller"), zeq("started without: ELI receiver"),
      zeq("health: ELI receiver missing since start")},
     -1,
     HEARTBEAT | TICKS,
     nullptr,
     nobodyReceives},
    {"RequestWithoutMemory",
     {"malloc=ENOMEM,caller=FlimFlamFlum_DL_Trig2_Controller__in__event_received"},
     {zeq("malloc failed in FlimFlamFlum_DL_Trig2_Controller")},
     -1,
     RUNS | DELAYED},
    {"ReadingsRecordWithoutMemory",
     {"malloc=ENOMEM,caller=blobCreate,nth=1"},
     {},
     -1,
     RUNS,
     nullptr,
     firstTickWritesNoLine},
    {"ReadingsTextWithoutMemory",
     {"calloc=ENOMEM,caller=blobCreate,nth=1"},
     {},
     -1,
     RUNS,
     nullptr,
     firstTickWritesNoLine},
    // ---- the console
    {"ConsoleWriteFailed",
     {"write=EIO,thread=zeq_console,nth=1"},
     {plain("console: 1 lines dropped: writing standard output failed (errno 5)")},
     -1,
     RUNS},
    // ---- data.log
    {"DataLogNotOpened",
     {"openat=EACCES,caller=AppendFile"},
     {generic("data.log cannot be opened - errno = 13"), generic("data.log written again")},
     -1,
     RUNS,
     nullptr,
     firstTickWritesNoLine},
    {"DataLogLineNotWritten",
     {"write=ENOSPC,caller=appendLine"},
     {generic("data.log: line not written - errno = 28"), generic("data.log written again")},
     -1,
     RUNS,
     nullptr,
     firstTickWritesNoLine},
    {"DataLogLineWrittenShort",
     {"short_write=100,caller=appendLine"},
     {generic("data.log: line not written, the file took 100 of its 177 bytes and is cut back to its last whole line"),
      generic("data.log written again")},
     -1,
     RUNS,
     nullptr,
     firstTickWritesNoLine},
    {"DataLogPartNotCutOff",
     {"short_write=100,caller=appendLine", "ftruncate=EPERM,caller=appendLine"},
     {generic("data.log: part of a line could not be cut off - errno = 1; the next line starts on a line of its own"),
      generic("data.log written again")},
     -1,
     RUNS,
     nullptr,
     [](PdRun& run) {
       // The first write took 100 bytes and the cut was refused, so those bytes stay in the file.
       // The next line must not be joined to them: the remains form a line of 100 characters and
       // tick 2 starts the one after it.
       const auto lines = zeq_test::linesOf(run.pd.readFile("data.log"));
       ASSERT_GE(lines.size(), 2u);
       EXPECT_EQ(lines[0].size(), 100u) << "the part that stayed";
       EXPECT_EQ(lines[1].substr(0, 2), "2:") << "the next line on a line of its own";
     }},
    {"DataLogNotLookedAt",
     {"fstat=EIO,caller=appendLine"},
     {generic("data.log: line not written - errno = 5"), generic("data.log written again")},
     -1,
     RUNS},
    // ---- semaphores that could not be initialised are invalid: their waits fail at once
    {"ExpiryQueueCountSemaphoreNotInitialised",
     {"sem_init=EINVAL,caller=setup_signal_handler,nth=1"},
     {plain("ERROR 22 - sem_init"), generic("Receive_Message_Queue - Wait for count semaphore failed - 6", 0),
      zeq("Wait_For_Event failed - status = 1", 0)},
     -1,
     RUNS,
     nullptr,
     pacedAndThen(zeq("Wait_For_Event failed - status = 1"))},
    {"ExpiryQueueAccessSemaphoreNotInitialised",
     {"sem_init=EINVAL,caller=setup_signal_handler,nth=2"},
     {plain("ERROR 22 - sem_init")},
     -1,
     RUNS},
    {"SequenceNumberLockNotInitialised",
     {"sem_init=EINVAL,caller=zeq_PD_Controller__Initialise,nth=1"},
     {plain("ERROR 22 - sem_init")},
     -1,
     RUNS},
    {"DeploymentSignalNotInitialised",
     {"sem_init=EINVAL,caller=FlimFlamFlum_Manager__Initialise,nth=1"},
     {plain("ERROR 22 - sem_init"), plain("ERROR 22 - sem_wait"), plain("ERROR 22 - sem_post")},
     -1,
     RUNS},
    {"DeploymentLockNotInitialised",
     {"sem_init=EINVAL,caller=FlimFlamFlum_Manager__Initialise,nth=2"},
     {plain("ERROR 22 - sem_init"), plain("ERROR 22 - sem_wait", 6)},
     -1,
     RUNS},
    {"TriggerQueueAccessSemaphoreNotInitialised",
     {"sem_init=EINVAL,thread=DL_Trig2_TQ,nth=2"},
     {plain("ERROR 22 - sem_init"), plain("ERROR 22 - sem_wait"),
      generic("Send_Message_Queue - Wait for access semaphore failed - 6"),
      zeq("ERROR - DL_Trig2 cannot reach RUNNING: INITIALIZE not queued, ending")},
     1},
    {"TriggerSlotLockNotInitialised",
     {"sem_init=EINVAL,thread=DL_Trig2_TQ,nth=4"},
     {plain("ERROR 22 - sem_init"), plain("ERROR 22 - sem_wait", 0)},
     -1,
     RUNS | DELAYED},
    {"ModuleQueueCountSemaphoreNotInitialised",
     {"sem_init=EINVAL,thread=FlimFlamFlum_MQ,nth=1"},
     {plain("ERROR 22 - sem_init"), generic("Receive_Message_Queue - Wait for count semaphore failed - 6", 0)},
     -1,
     HEARTBEAT | ANSWERS,
     nullptr,
     pacedAndThen(generic("Receive_Message_Queue - Wait for count semaphore failed - 6"), modANeverRuns)},
    {"ModuleOccupancyLockNotInitialised",
     {"sem_init=EINVAL,thread=FlimFlamFlum_MQ,nth=3"},
     {plain("ERROR 22 - sem_init"), plain("ERROR 22 - sem_wait", 0)},
     -1,
     RUNS},
    {"ModuleActivationSemaphoreNotInitialised",
     {"sem_init=EINVAL,thread=FlimFlamFlum_MQ,nth=4"},
     {plain("ERROR 22 - sem_init"), plain("ERROR 22 - sem_post", 0)},
     -1,
     RUNS},
    {"TimerEventManagerLockNotInitialised",
     {"sem_init=EINVAL,caller=zeq_Timer_Event_Manager__Initialise"},
     {plain("ERROR 22 - sem_init")},
     -1,
     RUNS | DELAYED},
    {"EliSendLockNotInitialised",
     {"sem_init=EINVAL,caller=zeq_ELI_Support__Initialise"},
     {plain("ERROR 22 - sem_init"), zeq("ERROR - getting zeq_Send_ELI_SemaphoreID", 0)},
     -1,
     HEARTBEAT | TICKS,
     nullptr,
     [](PdRun& run) { EXPECT_FALSE(statusArrives(run.pf, 1s)) << "nothing is sent without the send lock"; }},
    // ---- semaphore waits and posts that fail once
    {"ModuleReceiveCountWaitInterrupted",
     {"sem_wait=EINTR,caller=FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue,caller=Receive_Message_"
      "Queue,nth=1"},
     {plain("ERROR 4 - sem_wait"), generic("Receive_Message_Queue - Wait for count semaphore failed - 3")},
     -1,
     RUNS},
    {"ModuleReceiveAccessWaitInterrupted",
     {"sem_wait=EINTR,caller=FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue,caller=Receive_Message_"
      "Queue,nth=2"},
     {plain("ERROR 4 - sem_wait"), generic("Receive_Message_Queue - Wait for access semaphore failed - 3")},
     -1,
     RUNS},
    {"ModuleActivationWaitInterrupted",
     {"sem_wait=EINTR,caller=FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue,nth=1"},
     {plain("ERROR 4 - sem_wait")},
     -1,
     RUNS},
    {"TickOccupancyLockInterrupted",
     {"sem_wait=EINTR,caller=Tick__event_received,nth=1"},
     {plain("ERROR 4 - sem_wait")},
     -1,
     RUNS},
    {"TickNotQueued",
     {"sem_wait=EINTR,caller=Tick__event_received,nth=2"},
     {plain("ERROR 4 - sem_wait"), generic("Send_Message_Queue - Wait for access semaphore failed - 3"),
      zeq("ERROR - Failed to queue message in FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Queue_Message")},
     -1,
     RUNS},
    {"TriggerRequestNotQueued",
     {"sem_wait=EINTR,caller=FlimFlamFlum_DL_Trig2_Controller__in__event_received,nth=2"},
     {plain("ERROR 4 - sem_wait"), generic("Send_Message_Queue - Wait for access semaphore failed - 3"),
      zeq("Failed to queue message in FlimFlamFlum_DL_Trig2_Controller__Queue_Message")},
     -1,
     RUNS | DELAYED},
    {"TickActivationNotPosted",
     {"sem_post=EINVAL,caller=Tick__event_received,nth=4"},
     {plain("ERROR 22 - sem_post")},
     -1,
     RUNS},
    {"DeploymentWaitInterrupted",
     {"sem_wait=EINTR,caller=FlimFlamFlum_Manager__Start,nth=1"},
     {plain("ERROR 4 - sem_wait")},
     -1,
     RUNS},
    {"EliSendLockInterrupted",
     {"sem_wait=EINTR,caller=zeq_ELI_Support__SendPDELIMessage,nth=1"},
     {plain("ERROR 4 - sem_wait"), zeq("ERROR - getting zeq_Send_ELI_SemaphoreID")},
     -1,
     RUNS},
    // ---- clocks, sleeps, thread names
    {"MainSleepInterrupted",
     {"nanosleep=EINTR,caller=zeq_PD_Controller__Supervise,nth=1"},
     {},
     -1,
     RUNS,
     nullptr,
     [](PdRun& run) { EXPECT_GE(aliveLines(run.pd), 3u) << "the second heartbeat at once, then every 5 s"; }},
    {"TickerSleepInterrupted",
     {"nanosleep=EINTR,thread=FlimFlamFlum_TO,nth=1"},
     {},
     -1,
     RUNS},
    {"ClockRefused",
     {"clock_gettime=EINVAL,thread=FlimFlamFlum_TO,nth=1"},
     {},
     -1,
     RUNS,
     nullptr,
     [](PdRun& run) {
       std::this_thread::sleep_for(4s);
       // The check of the ticks has seen two lines, and 4 s more bring at most two others at one
       // every 3 s. A schedule counted from 0 s would be behind by all the time since then and
       // send ticks without a pause to catch up.
       EXPECT_LE(dataLogLines(run.pd), 4u) << "the schedule starts from a reading of the present, not from 0 s";
       // Such a burst would also overrun modA's queue, which shows even if few of the ticks became
       // lines.
       EXPECT_EQ(occurrences(run.pd.output(), zeq("Queue Full for Tick in FlimFlamFlum FlimFlamFlum_modA_Instance", 0)),
                 0u);
     }},
    {"ThreadNotNamed",
     {"prctl=EINVAL,caller=zeq_ELI_Support__ReceiveELIMessage"},
     {},
     -1,
     RUNS,
     nullptr,
     [](PdRun& run) {
       // The checks before this have shown that the receiver works, so the absence of the name
       // means a thread without its name and not a missing thread.
       const auto threads = zeq_test::threadsOf(run.pd.pid());
       EXPECT_TRUE(std::none_of(threads.begin(), threads.end(), [](const auto& t) { return t.name == "ELI_RX"; }));
     }},
    // ---- the clock
    {"WallClockReadRefused",
     {"clock_gettime=EINVAL,caller=readRealTimeClock,times=all"},
     {},
     -1,
     RUNS,
     nullptr,
     stampsAreThePresent},
    // ---- the timers of the delayed events
    {"TimerNotCreated",
     {"timer_create=EAGAIN,times=100"},
     {plain("Create_Timer 0 (0x0) failed - errno = 11"), plain("Create_Timer 99 (0x0) failed - errno = 11"),
      plain("failed to add timer -1 to timerList"), zeq("FlimFlamFlum_DL_Trig2 failed to allocate a timer.  Error Code = 1")},
     -1,
     RUNS | DELAYED},
    {"TimerNotStarted",
     {"timer_settime=EINVAL,nth=1"},
     {plain("Start_Timer 0 (0x0) failed - errno = 22"),
      zeq("FlimFlamFlum_DL_Trig2 failed to allocate a timer.  Error Code = 1")},
     -1,
     RUNS | DELAYED},
    {"TimerNotStopped",
     {"timer_settime=EINVAL,caller=Stop_Timer,nth=1"},
     {plain("Stop_Timer 0 (0x0) failed - errno = 22")},
     -1,
     RUNS | DELAYED},
    {"TimerNotDeleted",
     {"timer_delete=EINVAL,nth=1"},
     {plain("Delete_Timer 0 (0x0) failed - errno = 22")},
     -1,
     RUNS | DELAYED},
    {"SignalWaitInterrupted",
     {"sigwaitinfo=EINTR,thread=zeq,times=2"},
     {plain("sigwaitinfo failed - errno = 4", 2)},
     -1,
     RUNS | DELAYED},
};

// The row's name becomes part of the test's name, so it has to be unique and made of letters and
// digits. DIAGNOSTICS refers to rows by the same names.
INSTANTIATE_TEST_SUITE_P(Rows, FailedCall, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Every diagnostic the PD defines (its table, diagnostics.hpp) and what provokes it: a row of the
// table above (a failed call), another test (hostile input, load, or a unit driven by hand), or
// nothing, and why not.
enum class By { ROW, TEST, NOTHING };
// One entry says how a diagnostic is covered. Two of the three kinds are words for the reader;
// only ROW is followed up by the tests at the end.
struct Provoked {
  Diagnostic diagnostic;
  By by;
  // For By::ROW this must be the row's name and nothing else, as it is looked up letter by letter.
  // For the other two it is free text, of which the tests ask only that it is not empty.
  const char* what;  // the row, the test, or why nothing can provoke it
};

// Holds for the diagnostics printed when a semaphore could not be created. A refused sem_init
// gives an APOS line and an invalid semaphore whose waits fail later, which is what the rows on
// semaphores expect, and the caller is still told OK.
constexpr const char* SEMAPHORE_ALWAYS_CREATED =
    "Create_Semaphore reports OK after a refused sem_init, and the table of 500 is never full (the PD makes 27)";
// The rows that interrupt a sleep accordingly expect no line, only that the PD goes on.
constexpr const char* SLEEP_ALWAYS_DONE =
    "Sleep reports Sleep_Call_OK whatever nanosleep did (zeq_delay and the Ticker)";

// A diagnostic added to the table needs an entry here, or the last test fails. The order is free,
// but each may appear only once. One row can stand for several diagnostics: TimerSignalNotBlocked
// gives two lines and serves two entries, TimerNotCreated serves three.
const Provoked DIAGNOSTICS[] = {
    // APOS: semaphores, threads, signals, timers
    {Diagnostic::SEM_INIT_FAILED, By::ROW, "DeploymentLockNotInitialised"},
    {Diagnostic::SEM_WAIT_FAILED, By::ROW, "ModuleActivationWaitInterrupted"},
    {Diagnostic::SEM_TIMEDWAIT_FAILED, By::TEST, "osl004_apos_test AposSemaphore (no PD caller waits with a timeout)"},
    {Diagnostic::SEM_POST_FAILED, By::ROW, "TickActivationNotPosted"},
    {Diagnostic::THREAD_ATTR_INIT_FAILED, By::ROW, "AttributesNotInitialised"},
    {Diagnostic::THREAD_STACK_SIZE_REFUSED, By::ROW, "StackSizeRefused"},
    {Diagnostic::THREAD_POLICY_REFUSED, By::ROW, "PolicyRefused"},
    {Diagnostic::THREAD_INHERITANCE_REFUSED, By::ROW, "ExplicitSchedulingRefused"},
    {Diagnostic::THREAD_PRIORITY_REFUSED, By::ROW, "PriorityRefused"},
    {Diagnostic::THREAD_NOT_CREATED, By::ROW, "TickerThreadNotStarted"},
    {Diagnostic::THREAD_ATTR_DESTROY_FAILED, By::ROW, "AttributesNotDestroyed"},
    {Diagnostic::NO_THREAD_ID, By::TEST, "osl004_apos_test (no PD caller asks)"},
    {Diagnostic::NOT_IMPLEMENTED, By::TEST, "osl004_apos_test (no PD caller of a stub)"},
    {Diagnostic::SIGMASK_FAILED, By::ROW, "TimerSignalNotBlocked"},
    {Diagnostic::SIGRTMIN_NOT_BLOCKED, By::ROW, "TimerSignalNotBlocked"},
    {Diagnostic::SIGNAL_WAIT_FAILED, By::ROW, "SignalWaitInterrupted"},
    {Diagnostic::TIMER_NOT_CREATED, By::ROW, "TimerNotCreated"},
    {Diagnostic::TIMER_LIST_FULL, By::ROW, "TimerNotCreated"},
    {Diagnostic::TIMER_NOT_STARTED, By::ROW, "TimerNotStarted"},
    {Diagnostic::TIMER_NOT_STOPPED, By::ROW, "TimerNotStopped"},
    {Diagnostic::TIMER_NOT_DELETED, By::ROW, "TimerNotDeleted"},
    {Diagnostic::MEMORY_NOT_LOCKED_LIMIT, By::TEST, "memory_lock_test (root without CAP_IPC_LOCK under a limit of 1 MiB)"},
    {Diagnostic::MEMORY_NOT_LOCKED, By::NOTHING,
     "mlockall is called only where the privilege or the limit allows all of it: what is left is the machine "
     "running out of memory"},
    // APOS: sockets
    {Diagnostic::RECEIVE_BUFFER_REFUSED, By::ROW, "ReceiveBufferSizeRefused"},
    {Diagnostic::BIND_FAILED, By::ROW, "BindRefused"},
    {Diagnostic::SEND_BUFFER_REFUSED, By::ROW, "SendBufferSizeRefused"},
    {Diagnostic::SEND_FILTER_REFUSED, By::ROW, "SendSocketFilterRefused"},
    {Diagnostic::SEND_SOCKET_NOT_BOUND, By::ROW, "SendSocketNotBound"},
    {Diagnostic::ADDRESS_NOT_FORMED, By::ROW, "PfManagerAddressNotFormed"},
    {Diagnostic::SEND_FAILED, By::ROW, "StatusNotSent"},
    {Diagnostic::RECEIVE_FAILED, By::ROW, "ReceiveRefused"},
    {Diagnostic::SERVICE_NOTIFICATION_NOT_SENT, By::TEST, "service_manager_test (a NOTIFY_SOCKET of neither form)"},
    // message queue
    {Diagnostic::QUEUE_WITHOUT_RECORD, By::ROW, "ExpiryQueueWithoutRecord"},
    {Diagnostic::QUEUE_WITHOUT_STORE, By::ROW, "ExpiryQueueWithoutStore"},
    {Diagnostic::QUEUE_COUNT_SEMAPHORE_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::QUEUE_ACCESS_SEMAPHORE_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::QUEUE_SEND_ACCESS_FAILED, By::ROW, "TickNotQueued"},
    {Diagnostic::QUEUE_RECEIVE_COUNT_FAILED, By::ROW, "ModuleReceiveCountWaitInterrupted"},
    {Diagnostic::QUEUE_RECEIVE_ACCESS_FAILED, By::ROW, "ModuleReceiveAccessWaitInterrupted"},
    {Diagnostic::QUEUE_SIZE_ACCESS_FAILED, By::NOTHING,
     "only the fatal-error recovery asks a queue's size, and no module of this assembly raises a fatal error"},
    // start-up and supervision
    {Diagnostic::MAIN_THREAD_NOT_RAISED, By::ROW, "MainThreadNotRaised"},
    {Diagnostic::SEQUENCE_LOCK_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::SUPERVISION_SLEEP_FAILED, By::NOTHING, SLEEP_ALWAYS_DONE},
    {Diagnostic::TICKER_SLEEP_FAILED, By::NOTHING, SLEEP_ALWAYS_DONE},
    {Diagnostic::RECEIVER_ARGUMENT_WITHOUT_MEMORY, By::ROW, "ReceiverArgumentWithoutMemory"},
    {Diagnostic::HEALTH_PART_STUCK, By::TEST, "service_manager_test (the Ticker held by the fault library)"},
    {Diagnostic::HEALTH_PART_RECOVERED, By::TEST, "service_manager_test (the Ticker held by the fault library)"},
    {Diagnostic::HEALTH_PART_MISSING, By::ROW, "TickerThreadNotStarted"},
    {Diagnostic::STARTED_WITHOUT, By::ROW, "EveryThreadAfterTheTriggersRefused"},
    {Diagnostic::WATCHDOG_WITHIN_LOOP, By::TEST, "service_manager_test (WATCHDOG_USEC of 5 s)"},
    // deployment and controllers
    {Diagnostic::DEPLOYMENT_SIGNAL_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::DEPLOYMENT_LOCK_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::TRIGGER_THREAD_NOT_STARTED, By::ROW, "TriggerThreadNotStarted"},
    {Diagnostic::TRIGGER_INITIALIZE_NOT_QUEUED, By::ROW, "TriggerQueueWithoutRecord"},
    {Diagnostic::OCCUPANCY_LOCK_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::ACTIVATION_SEMAPHORE_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::SLOT_LOCK_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::MODULE_EVENT_NOT_RUNNING, By::ROW, "ModAThreadNotStarted"},
    {Diagnostic::MODULE_QUEUE_FULL, By::TEST, "FlimFlamFlum_components_test, module_instance_controller_test"},
    {Diagnostic::MODULE_EVENT_NOT_QUEUED, By::ROW, "TickNotQueued"},
    {Diagnostic::PARAMETERS_WITHOUT_MEMORY, By::ROW, "RequestWithoutMemory"},
    {Diagnostic::TRIGGER_EVENT_NOT_RUNNING, By::TEST, "FlimFlamFlum_components_test"},
    {Diagnostic::TRIGGER_QUEUE_FULL, By::TEST, "FlimFlamFlum_components_test"},
    {Diagnostic::TRIGGER_EVENT_NOT_QUEUED, By::ROW, "TriggerRequestNotQueued"},
    {Diagnostic::TRIGGER_OUT_OF_TIMERS, By::TEST, "dynamic_trigger_controller_test, delayed_events_test"},
    {Diagnostic::TRIGGER_PARAMETERS_WITHOUT_MEMORY, By::NOTHING,
     "only DL_Trig1 and DL_Trig3 keep parameters, and nothing in this assembly sends them a request"},
    {Diagnostic::TRIGGER_TIMER_NOT_ALLOCATED, By::ROW, "TimerNotCreated"},
    {Diagnostic::FAULT_HANDLER_NOT_FOUND, By::TEST, "FlimFlamFlum_containers_test (no module of this assembly raises an error)"},
    // timer events
    {Diagnostic::TIMER_EVENT_WAIT_FAILED, By::ROW, "ExpiryQueueCountSemaphoreNotInitialised"},
    {Diagnostic::TIMER_EXPIRED_AFTER_RESPONSE, By::TEST,
     "zeq_Timer_Event_Handler_test, dynamic_trigger_delay_logic_test (a reset after the expiry)"},
    {Diagnostic::TIMER_MANAGER_LOCK_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    // ELI
    {Diagnostic::ELI_SEND_LOCK_NOT_CREATED, By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {Diagnostic::ELI_SEND_LOCK_NOT_TAKEN, By::ROW, "EliSendLockInterrupted"},
    {Diagnostic::ELI_FRAGMENT_NOT_SENT, By::NOTHING,
     "Send_Message_Non_Blocking reports Non_Blocking_Message_Sent_OK whatever sendto did"},
    {Diagnostic::ELI_SEND_LOCK_NOT_GIVEN, By::NOTHING, "Post_Semaphore reports Post_Semaphore_OK whatever sem_post did"},
    {Diagnostic::ELI_SEND_REFUSED, By::TEST,
     "zeq_ELI_Support_test (the PD's own messages are 24 and 28 bytes)"},
    {Diagnostic::ELI_NO_UID_MAPPING, By::TEST, "zeq_ELI_Support_test (no service operation crosses PDs)"},
    {Diagnostic::NO_SEND_CIRCUIT, By::TEST, "zeq_ELI_Support_test, leak_test (a request from PD 5)"},
    {Diagnostic::NO_RECEIVE_CIRCUIT, By::TEST, "zeq_ELI_Support_test (no PD caller)"},
    {Diagnostic::ELI_IN_UNKNOWN_OPERATION, By::TEST, "zeq_ELI_In_test, eli_link_test"},
    {Diagnostic::ELI_IN_UNHANDLED, By::TEST, "zeq_ELI_In_test, eli_link_test"},
    {Diagnostic::ELI_IN_SHORT_MESSAGE, By::TEST, "zeq_ELI_In_test"},
    {Diagnostic::ELI_IN_PAYLOAD_PAST_END, By::TEST, "zeq_ELI_In_test"},
    {Diagnostic::ELI_IN_MISSING_FIELD, By::TEST,
     "zeq_ELI_In_test, eli_link_test"},
    {Diagnostic::ELI_IN_OWN_STATUS, By::TEST, "zeq_ELI_In_test, eli_link_test"},
    {Diagnostic::PD_UP, By::TEST, "zeq_PD_Manager_test, eli_link_test (a PF manager's status)"},
    {Diagnostic::PD_TIMED_OUT, By::TEST, "eli_link_test (a silent PF manager)"},
    {Diagnostic::FRAGMENT_NO_MEMORY, By::ROW, "FragmentWithoutMemory"},
    {Diagnostic::REASSEMBLY_NO_MEMORY, By::ROW, "ReassemblyWithoutMemory"},
    {Diagnostic::REASSEMBLY_SECOND_MESSAGE, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_BEGIN_NO_MARK, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_BEGIN_NOT_FULL, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_MIDDLE_FIRST, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_MIDDLE_NOT_FULL, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_END_FIRST, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_SIZE_MISMATCH, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_SOLE_NO_MARK, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_SOLE_TOO_LARGE, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_SOLE_SIZE, By::TEST,
     "reassemble_test"},
    {Diagnostic::REASSEMBLY_SHORT_DATAGRAM, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_SHORT_HEADER, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_BEGIN_TOO_LARGE, By::TEST,
     "reassemble_test"},
    {Diagnostic::REASSEMBLY_BEGIN_TOO_SMALL, By::TEST,
     "reassemble_test"},
    {Diagnostic::REASSEMBLY_MIDDLE_PAST_END, By::TEST,
     "reassemble_test"},
    {Diagnostic::REASSEMBLY_OVER_BUDGET, By::TEST, "reassemble_test"},
    {Diagnostic::REASSEMBLY_OVER_SHARE, By::TEST, "reassemble_test, reassembly_fairness_test"},
    {Diagnostic::REASSEMBLY_GIVEN_UP, By::TEST,
     "reassemble_test"},
    // time services and logging
    {Diagnostic::CLOCK_FAILED, By::NOTHING, "the APOS clock reads report Time_OK whatever clock_gettime did"},
    {Diagnostic::CONTAINER_LEVEL_UNHANDLED, By::TEST, "ecoaLog_test (no PD caller logs at another level)"},
    {Diagnostic::MODULE_LEVEL_UNHANDLED, By::TEST, "ecoaLog_test (no PD caller logs at another level)"},
    {Diagnostic::RATE_LIMIT_SUMMARY, By::TEST,
     "log_throttle_test, flood_console_test, eli_link_test (a flood of refused datagrams)"},
    // the console
    {Diagnostic::CONSOLE_DID_NOT_KEEP_UP, By::TEST,
     "apos_console_test (a console that takes nothing)"},
    {Diagnostic::CONSOLE_WRITE_FAILED, By::ROW, "ConsoleWriteFailed"},
    {Diagnostic::CONSOLE_WITHOUT_WRITER, By::ROW, "ConsoleWriterNotStarted"},
    // data.log
    {Diagnostic::FILE_NOT_OPENED, By::ROW, "DataLogNotOpened"},
    {Diagnostic::FILE_LINE_NOT_WRITTEN, By::ROW, "DataLogLineNotWritten"},
    {Diagnostic::FILE_LINE_WRITTEN_SHORT, By::ROW,
     "DataLogLineWrittenShort"},
    {Diagnostic::FILE_PART_NOT_CUT_OFF, By::ROW,
     "DataLogPartNotCutOff"},
    {Diagnostic::FILE_WRITTEN_AGAIN, By::ROW, "DataLogNotOpened"},
    {Diagnostic::FILE_NOT_REGULAR, By::TEST, "ECOA_append_file_test (a directory or a device in its place)"},
    {Diagnostic::FILE_FOREIGN_LINK, By::TEST,
     "ECOA_append_file_test, data_log_test (another user's link in a sticky world-writable folder)"},
    {Diagnostic::FILE_TOO_MANY_LINKS, By::TEST, "ECOA_append_file_test (a chain of 41 links)"},
    {Diagnostic::FILE_FIFO_WITHOUT_READER, By::TEST, "ECOA_append_file_test, data_log_test (a FIFO in its place)"},
    {Diagnostic::FILE_FIFO_FULL, By::TEST, "ECOA_append_file_test (a reader that does not read)"},
    {Diagnostic::FILE_LINES_NOT_QUEUED, By::TEST, "ECOA_append_writer_test (more lines than the buffer holds)"},
    {Diagnostic::FILE_WRITER_NOT_STARTED, By::ROW, "FileWriterNotStarted"},
};

// "%d", "%09u", "%s" ... stand for anything.
std::regex patternOf(const std::string& format) {
  // Builds the expression character by character, so that "ERROR %d - sem_init\n" becomes "ERROR
  // .* - sem_init". What a conversion prints is not checked, neither its digits nor its width.
  std::string pattern;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%') {
      // A conversion runs from the percent sign to the first of these characters: in "%09u" the
      // search passes the 0 and the 9 and stops at the u. A format with a conversion that ends in
      // another letter needs that letter added here.
      size_t end = format.find_first_of("diuxsc%", i + 1);
      // A second percent sign means "%%", which prints one; it has no special meaning in an
      // expression and goes in as it is.
      if (format[end] == '%') {
        pattern += '%';
      } else {
        pattern += ".*";
      }
      // The loop's own step then moves past the conversion's last character, so its letters are
      // not copied as text.
      i = end;
    } else if (c == '\n' && i + 1 == format.size()) {
      // The texts in the rows are kept without their newline, so the final one is left out. A
      // newline further in belongs to the message and is copied.
      break;
    } else {
      // Formats are full of characters with a meaning in expressions, such as the parentheses in
      // "(0x0)", which would otherwise form a group and match no parenthesis.
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
      pattern += c;
    }
  }
  return std::regex(pattern);
}

}  // namespace

// The kind of line a diagnostic of this origin is.
Line::Kind lineKindOf(Diagnostic_Origin origin) {
  // Ties the origin in the diagnostics' table to the prefix a line is printed with. Whatever is
  // neither of the two container origins counts as printed without one.
  switch (origin) {
    case Diagnostic_Origin::ZEQ: return Line::ZEQ;
    case Diagnostic_Origin::GENERIC: return Line::GENERIC;
    default: return Line::PLAIN;
  }
}

// The list holds every diagnostic once, and each one it says a row provokes is among the lines
// that row expects, as a line of the diagnostic's origin.
TEST(DefinedDiagnostics, EachProvokedByARowIsALineThatRowExpects) {
  std::set<Diagnostic> listed;
  // This compares two tables and starts no PD. That the lines really appear is shown by the rows
  // themselves; together the two show that the diagnostic is printed when its call fails.
  for (const Provoked& d : DIAGNOSTICS) {
    const Diagnostic_Entry& entry = Diagnostic_Entry_Of(d.diagnostic);
    EXPECT_TRUE(listed.insert(d.diagnostic).second) << "listed twice: " << entry.id;
    EXPECT_NE(std::string(d.what), "") << entry.id;
    // Tests in other programs can't be looked up from here, so their entries end with the check
    // that something is written.
    if (d.by != By::ROW) continue;
    const Row* row = nullptr;
    // Names are compared as strings, since comparing the two pointers would ask whether the
    // literals are the same object. A misspelt or renamed row leaves the pointer null, and the
    // ASSERT then ends the test before it is used.
    for (const Row& candidate : ROWS) {
      if (std::string(candidate.name) == d.what) row = &candidate;
    }
    ASSERT_NE(row, nullptr) << "no row " << d.what;
    const std::regex pattern = patternOf(entry.format);
    EXPECT_TRUE(std::any_of(row->lines.begin(), row->lines.end(),
                            [&](const Line& line) {
                              // Both parts count: the same words with another prefix are another
                              // line. The match covers the whole text, so a row whose wording has
                              // drifted from the format is found here without running it.
                              return line.kind == lineKindOf(entry.origin) && std::regex_match(line.text, pattern);
                            }))
        << d.what << " expects no line " << entry.format;
  }
}

// Both ways: every diagnostic of the table has its entry in the list, and every entry of the list
// names one of the table (by its identifier, which the compiler holds to the table).
TEST(DefinedDiagnostics, TheListCoversEveryDiagnosticOfTheTable) {
  std::set<Diagnostic> listed;
  // Repeated entries vanish in the set, which is why the test above looks for them separately.
  for (const Provoked& d : DIAGNOSTICS) listed.insert(d.diagnostic);
  for (const Diagnostic_Entry& entry : DIAGNOSTIC_TABLE) {
    // A diagnostic's value is its position in the table, so the distance of the entry from the
    // table's start gives the diagnostic back. This needs the enumeration and the table to be in
    // the same order.
    const auto id = static_cast<Diagnostic>(&entry - DIAGNOSTIC_TABLE);
    EXPECT_EQ(listed.count(id), 1u) << entry.id << " (" << entry.format << ") has no row, test or reason";
  }
  // With every entry of the table found in the set, an equal size leaves no room for a listed
  // diagnostic that the table does not have.
  EXPECT_EQ(listed.size(), DIAGNOSTIC_COUNT);
}
