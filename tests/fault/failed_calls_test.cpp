// Every failure outcome of the real executable, provoked through a real failed call: a test
// library preloaded into the PD makes the chosen call fail (tests/fault/library). One row per call
// site; each says which lines the failure gives, byte for byte, and whether the PD then goes on
// (heartbeat, answers to the PF manager, ticks, delayed events) or ends, with which status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ELI_Message.hpp"
#include "container_log.hpp"
#include "fake_pf_manager.hpp"
#include "faults.hpp"
#include "pd_process.hpp"
#include "pd_threads.hpp"
#include "text_lines.hpp"

using namespace std::chrono_literals;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

// A line the failure must print: a plain line of APOS or a socket call, or the text of a container
// line of the PD-specific ("zeq") or the shared ("GENERIC") code.
struct Line {
  // describe uses these values as indexes into its list of prefixes, so the order here and there
  // must agree.
  enum Kind { PLAIN, ZEQ, GENERIC } kind;
  std::string text;
  size_t count = 1;  // exactly this often; 0: at least once
};
// The three makers take the text without its newline. The count defaults to one; a row passes 0
// for a line that repeats for as long as the PD runs.
Line plain(std::string text, size_t count = 1) { return {Line::PLAIN, std::move(text), count}; }
Line zeq(std::string text, size_t count = 1) { return {Line::ZEQ, std::move(text), count}; }
Line generic(std::string text, size_t count = 1) { return {Line::GENERIC, std::move(text), count}; }

// Counts whole lines, never parts of one, so a longer line that merely contains the text does not
// count. The line's own count plays no part here.
size_t occurrences(const std::string& output, const Line& line) {
  if (line.kind == Line::PLAIN) {
    const auto lines = zeq_test::linesOf(output);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line.text));
  }
  // Container lines are first reduced to the texts of the wanted source, "zeq" or "GENERIC". Those
  // texts keep their newline, which the row's text lacks, hence the one added for the comparison.
  const auto texts = zeq_test::containerTexts(output, line.kind == Line::ZEQ ? "zeq" : "GENERIC");
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), line.text + "\n"));
}

std::string describe(const Line& line) {
  // Indexed by Line::Kind. A plain line has no prefix; the others show the form of a container
  // line, with <s> and <ns> standing for the time, which differs in each run.
  const char* kinds[] = {"", "$4_zeq~Level1/<s> <ns>:", "$4_GENERIC~Level1/<s> <ns>:"};
  return kinds[line.kind] + line.text;
}

// What must go on after the failure.
enum Goes : unsigned {
  HEARTBEAT = 1,  // the supervision loop: a further "alive" line
  ANSWERS = 2,    // the ELI receiver and sender: the PF manager is seen up and its request answered
  TICKS = 4,      // the Ticker and modA: data.log grows
  DELAYED = 8,    // the timer path: modA's first Flam arrives
};
// What a PD that lost nothing lasting still does. DELAYED is left out because waiting for the
// first delayed event can take up to 45 seconds; the rows that touch its path add it.
constexpr unsigned RUNS = HEARTBEAT | ANSWERS | TICKS;

// What a row's functions work on. It holds references, so it is valid only while the test that
// made both objects is running.
struct PdRun {
  PdProcess& pd;
  FakePfManager& pf;
};

struct Row {
  // Also the name of the generated test and the key by which DIAGNOSTICS refers to the row, so
  // renaming a row means changing its entries there.
  const char* name;
  // One fault per string: the call and the error it is to give, then what narrows it down, such as
  // the calling function, the thread, which of the calls (nth) and how many in a row (times).
  // ThreadRefusedAlsoInherited uses times=2 to refuse the second attempt as well, and so expects
  // its line twice.
  std::vector<std::string> rules;
  // May be empty, for a failure that prints nothing; the test then rests on the record of injected
  // faults and on what the PD does afterwards.
  std::vector<Line> lines;
  // 0 is a real outcome, for instance when the bind is refused, so "runs on" needs a value below
  // it.
  int exitStatus = -1;  // the PD ends with this status; -1: it runs on
  // Looked at only when the PD runs on. A row leaves out what its failure takes away: without the
  // ELI receiver, for example, there are no ANSWERS.
  unsigned goes = 0;
  // ReassemblyWithoutMemory uses this: the status it sends makes the receiver ask for 28 bytes,
  // and that is the request refused. Rows are filled by position, so a row that needs only `more`
  // passes nullptr here.
  std::function<void(PdRun&)> provoke = nullptr;  // what makes the call, once start-up is through
  std::function<void(PdRun&)> more = nullptr;     // what else the row's failure leaves behind
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// Polls every 50 milliseconds. The condition is tested before the clock, so it is tried at least
// once, and something that comes true during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The output is read afresh at each call, so two results can be compared to see whether a new
// heartbeat has come.
size_t aliveLines(PdProcess& pd) { return occurrences(pd.output(), zeq("alive - sent PD status", 0)); }
size_t dataLogLines(PdProcess& pd) { return zeq_test::linesOf(pd.readFile("data.log")).size(); }

// Takes messages off the PF manager's socket until a PLATFORM_STATUS comes, and discards the
// others. Each receive waits 100 milliseconds at most, so the limit is overrun by no more than
// about that.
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
  // Statuses sent before this point would pass for the greeting, so they are cleared away first.
  run.pf.drain();
  run.pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  EXPECT_TRUE(run.pd.waitForOutput(":PD 0 is now up\n", 3s)) << "the PF manager is seen up";
  EXPECT_TRUE(statusArrives(run.pf, 2s)) << "and greeted";
  // Cleared again, so that a status left over from the greeting is not taken for the answer to the
  // request.
  run.pf.drain();
  run.pf.send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
  EXPECT_TRUE(statusArrives(run.pf, 2s)) << "its request answered";
}

void expectGoesOn(PdRun& run, unsigned goes) {
  if (goes & HEARTBEAT) {
    // Heartbeats have usually been printed by now, so the proof is one more than there were, not
    // that one exists.
    const size_t seen = aliveLines(run.pd);
    // The heartbeat comes every 5 seconds; 7 leaves room for one full period and some delay.
    EXPECT_TRUE(waitFor([&] { return aliveLines(run.pd) > seen; }, 7s)) << "a further heartbeat";
  }
  if (goes & ANSWERS) expectAnswers(run);
  if (goes & TICKS) {
    // Two lines, so that a first tick which wrote a line before everything stopped is not enough.
    EXPECT_TRUE(waitFor([&] { return dataLogLines(run.pd) >= 2; }, 10s)) << "ticks in data.log";
  }
  if (goes & DELAYED) {
    // The text fixes more than the arrival: the delay starts at 1 second and a Flam adds 2, so
    // "next in 3" means no other event has stepped it before. The first of these requests is made
    // at the fifth tick and is due 10 seconds later, hence the long wait.
    EXPECT_TRUE(run.pd.waitForOutput(":INFO:cpu:zeq:Flam! (DL_Trig2) next in 3.000000000 seconds...\n", 45s))
        << "the first delayed event";
  }
}

// What a row's failure leaves behind, for the rows that share it.
void nobodyReceives(PdRun& run) {
  // The same message makes a healthy PD print that PD 0 is up, so 2 seconds without that line show
  // that the receiver is missing.
  run.pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  EXPECT_FALSE(run.pd.waitForOutput(":PD 0 is now up\n", 2s)) << "nobody receives";
}
// modA writes the lines of data.log, so an empty or absent file shows that no tick reached it.
void modANeverRuns(PdRun& run) { EXPECT_EQ(dataLogLines(run.pd), 0u) << "modA never runs"; }
void firstTickWritesNoLine(PdRun& run) {
  EXPECT_EQ(run.pd.readFile("data.log").substr(0, 2), "2:") << "the first tick writes no line";
}
// A failure that comes back for ever comes back about once a second, not as often as the thread
// could spin.
std::function<void(PdRun&)> pacedAndThen(Line line, void (*then)(PdRun&) = nullptr) {
  line.count = 0;
  return [line, then](PdRun& run) {
    // Counted from here, because the line may have been printed many times while the earlier
    // checks ran.
    const size_t now = occurrences(run.pd.output(), line);
    std::this_thread::sleep_for(3s);
    // Three seconds at one line a second give three, and a fourth is allowed for where the
    // interval falls. A thread that spun would print far more.
    EXPECT_LE(occurrences(run.pd.output(), line), now + 4) << describe(line) << " once a second at most";
    // Lets a row add a check of its own after the pacing, as the module queue row does with
    // modANeverRuns.
    if (then) then(run);
  };
}

// Holds no state: each row starts its own PD and its own PF manager in the test body, so no fault
// reaches another row.
class FailedCall : public ::testing::TestWithParam<Row> {};

}  // namespace

// Without real-time privilege every thread start is refused once and made again without it
// (README): the rows that refuse thread starts or their attributes count and expect the
// privileged starts.
static bool needsRealTime(const Row& row) {
  // rfind at position 0 tests for a prefix. "pthread_create=" takes the thread starts and
  // "pthread_attr_" every attribute call; the row that refuses pthread_setschedparam matches
  // neither and runs without the privilege too.
  return std::any_of(row.rules.begin(), row.rules.end(), [](const std::string& rule) {
    return rule.rfind("pthread_create=", 0) == 0 || rule.rfind("pthread_attr_", 0) == 0;
  });
}

TEST_P(FailedCall, SaysWhatFailedAndGoesOnOrEndsAsItShould) {
  const Row& row = GetParam();
  // Without the privilege each start is refused once and repeated, so there would be more "ERROR 1
  // - pthread_create" lines and the nth call would be a different thread. Such rows are skipped
  // because their counts would be wrong.
  if (needsRealTime(row) && !zeq_test::realTimeSchedulingAllowed()) {
    GTEST_SKIP() << "needs the privilege of real-time scheduling";
  }
  // Made before the PD, so that it is there when the PD sends its first status, and destroyed
  // after it, since locals go in reverse order.
  FakePfManager pf;
  // The faults are handed over when the process starts, so they also reach the calls made during
  // start-up.
  PdProcess pd(zeq_test::withFaults(row.rules));
  PdRun run{pd, pf};
  if (row.provoke) {
    // The first heartbeat marks the end of start-up. Provoking the call earlier could reach a PD
    // that is not receiving yet. An ASSERT, because the rest means nothing if the PD never got
    // that far.
    ASSERT_TRUE(pd.waitForOutput("alive - sent PD status", 10s)) << pd.output();
    row.provoke(run);
  }
  for (const Line& line : row.lines) {
    // Waits for at least the expected number, and for one where the count is 0. The exact number
    // is checked at the end, since a surplus line may still be on its way now.
    const bool seen = waitFor([&] { return occurrences(pd.output(), line) >= std::max<size_t>(line.count, 1); }, 45s);
    EXPECT_TRUE(seen) << "expected the line " << describe(line);
  }
  // Shows that the failure really came from the injected fault. For a row without lines this is
  // the one proof that its rule met a call; without it, a rule naming a renamed function would
  // pass unnoticed.
  EXPECT_TRUE(waitFor([&] { return !zeq_test::injectedFaults(pd).empty(); }, 45s)) << "no call failed";
  if (row.exitStatus >= 0) {
    // By now the row's lines have been seen, so the PD needs no more than the time to end; the
    // status must be the row's own.
    EXPECT_EQ(pd.waitForExit(10s), row.exitStatus);
  } else {
    EXPECT_TRUE(pd.running()) << "the PD goes on";
    // The abilities are tried after the failure has shown itself, so they speak for the PD as the
    // failure left it.
    expectGoesOn(run, row.goes);
  }
  // Comes last because these checks may take seconds or need ticks that the checks before have
  // waited for.
  if (row.more) row.more(run);
  // Exactly as often as expected, now that everything the failure gave has been printed.
  for (const Line& line : row.lines) {
    // Lines with count 0 go on appearing while the PD runs, so they have no final number to
    // compare.
    if (line.count > 0) {
      EXPECT_EQ(occurrences(pd.output(), line), line.count) << describe(line);
    }
  }
  // Gives the faults that were injected and the start of the output, cut at 20000 characters so
  // that a repeating line cannot swamp the report.
  if (HasFailure()) {
    ADD_FAILURE() << "injected:\n" << ::testing::PrintToString(zeq_test::injectedFaults(pd)) << "\noutput:\n"
                  << pd.output().substr(0, 20000);
  }
}

namespace {

// nth counts calls in the order the code makes them. In FlimFlamFlum_Manager__Start the second
// thread is DL_Trig2's, the fourth the Ticker's, the fifth modA's and the sixth modB's; the
// sockets, mallocs and semaphores are told apart in the same way. Adding, removing or moving such
// a call shifts the numbers, and the rows after it then strike the wrong one. ENOMEM shows as 12
// in the lines, EAGAIN as 11 and EINVAL as 22, the numbers Linux gives them.
const Row ROWS[] = {
    // ---- start-up: the threads
    {"SignalThreadNotStarted",
     {"pthread_create=EAGAIN,caller=setup_signal_handler"},
     {plain("ERROR 11 - pthread_create"), plain("ERROR - timer signal thread not started, ending")},
     1},
    {"TriggerThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=2"},
     {plain("ERROR 11 - pthread_create"), zeq("ERROR - DL_Trig2 cannot reach RUNNING: queue thread not started, ending")},
     1},
    {"TickerThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=4"},
     {plain("ERROR 11 - pthread_create")},
     -1,
     HEARTBEAT | ANSWERS,
     nullptr,
     [](PdRun& run) {
       // An absence can only be shown by waiting: with a Ticker there would be lines in data.log
       // after this time.
       std::this_thread::sleep_for(4s);
       EXPECT_EQ(dataLogLines(run.pd), 0u) << "no tick";
     }},
    {"ModAThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=5"},
     {plain("ERROR 11 - pthread_create"), zeq("Tick in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running", 0)},
     -1,
     HEARTBEAT | ANSWERS,
     nullptr,
     modANeverRuns},
    {"ModBThreadNotStarted",
     {"pthread_create=EAGAIN,caller=FlimFlamFlum_Manager__Start,nth=6"},
     {plain("ERROR 11 - pthread_create")},
     -1,
     RUNS},
    {"TimerEventHandlerNotStarted",
     {"pthread_create=EAGAIN,caller=zeq_PD_Controller__Initialise,nth=7"},
     {plain("ERROR 11 - pthread_create")},
     -1,
     RUNS},
    {"EliReceiverNotStarted",
     {"pthread_create=EAGAIN,caller=zeq_PD_Controller__Initialise,nth=8"},
     {plain("ERROR 11 - pthread_create")},
     -1,
     HEARTBEAT | TICKS,
     nullptr,
     nobodyReceives},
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
     {},
     -1,
     RUNS,
     nullptr,
     [](PdRun& run) {
       // Reads the threads of the live process. That no zeq_console is among them, while the
       // heartbeats and the other lines still arrive, shows that the output does not depend on the
       // writer thread.
       const auto threads = zeq_test::threadsOf(run.pd.pid());
       EXPECT_TRUE(std::none_of(threads.begin(), threads.end(), [](const auto& t) { return t.name == "zeq_console"; }))
           << "the lines go out as they come";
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
    {"TimerSignalNotBlocked",
     {"pthread_sigmask=EINVAL,caller=setup_signal_handler"},
     {plain("failed to set sigmask"), plain("ERROR - SIGRTMIN not blocked, ending")},
     1},
    {"ExpiryQueueWithoutRecord",
     {"malloc=ENOMEM,caller=setup_signal_handler,nth=1"},
     {generic("Create_Message_Queue - ERROR qPtr <= 0"), plain("ERROR - timer expiry queue not created, ending")},
     1},
    {"ExpiryQueueWithoutStore",
     {"malloc=ENOMEM,caller=setup_signal_handler,nth=2"},
     {generic("Create_Message_Queue - ERROR qData <= 0"), plain("ERROR - timer expiry queue not created, ending")},
     1},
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
    {"SendSocketRefused",
     {"socket=EMFILE,nth=2"},
     {plain("failed set size for txSock "), plain("failed to attach the receive filter to txSock"),
      plain("failed to bind txSock to the loopback address"), plain("sendto failed", 0)},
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
     {zeq("malloc failed in zeq_PD_Controller")},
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
       // The first write takes 100 bytes of the line and the cut that should remove them is
       // refused, so the file keeps them.
       const auto lines = zeq_test::linesOf(run.pd.readFile("data.log"));
       // The next checks index two lines, so the test must stop here if there are fewer.
       ASSERT_GE(lines.size(), 2u);
       // Exactly the 100 bytes and nothing after them: the second line did not continue the first.
       EXPECT_EQ(lines[0].size(), 100u) << "the part that stayed";
       // The tick after the failed one is number 2, and its line starts cleanly after a newline of
       // its own.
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
       // Long enough for a Ticker that was behind to show it by sending its missed ticks at once.
       std::this_thread::sleep_for(4s);
       // At the normal pace 4 seconds give only a few lines. A schedule counted from 0 seconds
       // would be far in the past, and the Ticker would send tick after tick to catch up.
       EXPECT_LE(dataLogLines(run.pd), 4u) << "the schedule starts from a reading of the present, not from 0 s";
       // The other sign of a rush of ticks: modA's queue would fill and the surplus would be
       // reported with this line.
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
       // The name is set by prctl, which failed, so no thread may be called ELI_RX; that the
       // receiver works all the same is checked through RUNS.
       const auto threads = zeq_test::threadsOf(run.pd.pid());
       EXPECT_TRUE(std::none_of(threads.begin(), threads.end(), [](const auto& t) { return t.name == "ELI_RX"; }));
     }},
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

// The row's name becomes part of the test's name, so GoogleTest needs it unique and made of
// letters, digits and underscores. A single row can then be chosen with a filter on its name.
INSTANTIATE_TEST_SUITE_P(Rows, FailedCall, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Every diagnostic and failure outcome the PD defines, as its code formats it, and what provokes
// it: a row of the table above (a failed call), another test (hostile input, load, or a unit
// driven by hand), or nothing, and why not.
enum class By { ROW, TEST, NOTHING };
// One entry per format string. For By::ROW the test looks up the row and compares its lines; for
// the other two kinds `what` is information for the reader and must merely not be empty.
struct Diagnostic {
  // Written as in the code that prints it, conversions and closing newline included; patternOf
  // turns it into something a row's line can be compared with.
  const char* format;
  By by;
  const char* what;  // the row, the test, or why nothing can provoke it
};

// Shared by the entries for a semaphore that could not be created. A refused sem_init shows later,
// when a wait or post on the semaphore fails, and the rows on semaphores cover that. The reason
// holds while the PD makes far fewer than 500.
constexpr const char* SEMAPHORE_ALWAYS_CREATED =
    "Create_Semaphore reports OK after a refused sem_init, and the table of 500 is never full (the PD makes 27)";

// A new diagnostic needs an entry here, and one provoked by a row also needs its line in that row.
// Several entries may name the same row: TimerNotCreated serves three formats, because one refused
// timer_create leads to three different lines.
const Diagnostic DIAGNOSTICS[] = {
    // APOS: semaphores, threads, signals, timers
    {"ERROR %d - sem_init\n", By::ROW, "DeploymentLockNotInitialised"},
    {"ERROR %d - sem_wait\n", By::ROW, "ModuleActivationWaitInterrupted"},
    {"ERROR %d - sem_timedwait\n", By::TEST, "osl004_apos_test AposSemaphore (no PD caller waits with a timeout)"},
    {"ERROR %d - sem_post\n", By::ROW, "TickActivationNotPosted"},
    {"ERROR %d - pthread_attr_init\n", By::ROW, "AttributesNotInitialised"},
    {"ERROR %d - pthread_attr_setstacksize\n", By::ROW, "StackSizeRefused"},
    {"ERROR %d - pthread_attr_setschedpolicy\n", By::ROW, "PolicyRefused"},
    {"ERROR %d - pthread_attr_setinheritsched\n", By::ROW, "ExplicitSchedulingRefused"},
    {"ERROR %d - pthread_attr_setschedparam\n", By::ROW, "PriorityRefused"},
    {"ERROR %d - pthread_create\n", By::ROW, "TickerThreadNotStarted"},
    {"ERROR %d - pthread_attr_destroy\n", By::ROW, "AttributesNotDestroyed"},
    {"ERROR - APOS failed to Get_My_Thread_ID\n", By::TEST, "osl004_apos_test (no PD caller asks)"},
    {"APOS interface not yet implemented\n", By::TEST, "osl004_apos_test (no PD caller of a stub)"},
    {"failed to set sigmask\n", By::ROW, "TimerSignalNotBlocked"},
    {"ERROR - timer expiry queue not created, ending\n", By::ROW, "ExpiryQueueWithoutRecord"},
    {"ERROR - SIGRTMIN not blocked, ending\n", By::ROW, "TimerSignalNotBlocked"},
    {"ERROR - timer signal thread not started, ending\n", By::ROW, "SignalThreadNotStarted"},
    {"sigwaitinfo failed - errno = %d\n", By::ROW, "SignalWaitInterrupted"},
    {"Create_Timer %d (0x%lx) failed - errno = %d\n", By::ROW, "TimerNotCreated"},
    {"failed to add timer %d to timerList\n", By::ROW, "TimerNotCreated"},
    {"Start_Timer %d (0x%lx) failed - errno = %d\n", By::ROW, "TimerNotStarted"},
    {"Stop_Timer %d (0x%lx) failed - errno = %d\n", By::ROW, "TimerNotStopped"},
    {"Delete_Timer %d (0x%lx) failed - errno = %d\n", By::ROW, "TimerNotDeleted"},
    // APOS: sockets
    {"failed set size for socket\n", By::ROW, "ReceiveBufferSizeRefused"},
    {"Bind failed\n", By::ROW, "BindRefused"},
    {"failed set size for txSock \n", By::ROW, "SendBufferSizeRefused"},
    {"failed to attach the receive filter to txSock\n", By::ROW, "SendSocketFilterRefused"},
    {"failed to bind txSock to the loopback address\n", By::ROW, "SendSocketNotBound"},
    {"inet_aton failed\n", By::ROW, "PfManagerAddressNotFormed"},
    {"sendto failed\n", By::ROW, "StatusNotSent"},
    {"failed to receive message - errno = %d\n", By::ROW, "ReceiveRefused"},
    // message queue
    {"Create_Message_Queue - ERROR qPtr <= 0\n", By::ROW, "ExpiryQueueWithoutRecord"},
    {"Create_Message_Queue - ERROR qData <= 0\n", By::ROW, "ExpiryQueueWithoutStore"},
    {"Create_Message_Queue - ERROR count semaphore - %d\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"Create_Message_Queue - ERROR access semaphore - %d\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"Send_Message_Queue - Wait for access semaphore failed - %d\n", By::ROW, "TickNotQueued"},
    {"Receive_Message_Queue - Wait for count semaphore failed - %d\n", By::ROW, "ModuleReceiveCountWaitInterrupted"},
    {"Receive_Message_Queue - Wait for access semaphore failed - %d\n", By::ROW, "ModuleReceiveAccessWaitInterrupted"},
    {"Get_Queue_Size - Wait for access semaphore failed - %d\n", By::NOTHING,
     "only the fatal-error recovery asks a queue's size, and no module of this assembly raises a fatal error"},
    // start-up and supervision
    {"ERROR - (SELF) pthread_setschedparam\n", By::ROW, "MainThreadNotRaised"},
    {"ERROR - creating Sequence_Number_Access_Semaphore\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"Sleep failed - %d\n", By::NOTHING, "Sleep reports Sleep_Call_OK whatever nanosleep did (zeq_delay and the Ticker)"},
    {"malloc failed in zeq_PD_Controller\n", By::ROW, "ReceiverArgumentWithoutMemory"},
    // deployment and controllers
    {"ERROR creating FlimFlamFlum_Manager_Semaphore - %d\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"ERROR creating FlimFlamFlum_Manager_Mutex - %d\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"ERROR - %s cannot reach RUNNING: queue thread not started, ending\n", By::ROW, "TriggerThreadNotStarted"},
    {"ERROR - %s cannot reach RUNNING: INITIALIZE not queued, ending\n", By::ROW, "TriggerQueueWithoutRecord"},
    {"ERROR - creating FlimFlamFlum_%s_FIFOSizeListSemaphore\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"ERROR creating Activating Queue Counting Semaphore\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"ERROR - creating FlimFlamFlum_%s slot lock\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"%s in FlimFlamFlum %s not queued as not running\n", By::ROW, "ModAThreadNotStarted"},
    {"Queue Full for %s in FlimFlamFlum %s\n", By::TEST, "FlimFlamFlum_components_test, module_instance_controller_test"},
    {"ERROR - Failed to queue message in FlimFlamFlum_%s_Controller__Queue_Message\n", By::ROW, "TickNotQueued"},
    {"malloc failed in FlimFlamFlum_%s_Controller\n", By::ROW, "RequestWithoutMemory"},
    {"FlimFlamFlum_%s_Controller - ILI_Message_%d not queued\n", By::TEST, "FlimFlamFlum_components_test"},
    {"Queue Full for ILI_Message_%d in FlimFlamFlum %s\n", By::TEST, "FlimFlamFlum_components_test"},
    {"Failed to queue message in FlimFlamFlum_%s_Controller__Queue_Message\n", By::ROW, "TriggerRequestNotQueued"},
    {"FlimFlamFlum_%s out of timers (10 max)...\n", By::TEST, "dynamic_trigger_controller_test, delayed_events_test"},
    {"FlimFlamFlum_%s has no memory for a request's parameters\n", By::NOTHING,
     "only DL_Trig1 and DL_Trig3 keep parameters, and nothing in this assembly sends them a request"},
    {"FlimFlamFlum_%s failed to allocate a timer.  Error Code = %d\n", By::ROW, "TimerNotCreated"},
    {"FAULT HANDLER NOT FOUND\n", By::TEST, "FlimFlamFlum_containers_test (no module of this assembly raises an error)"},
    // timer events
    {"Wait_For_Event failed - status = %d\n", By::ROW, "ExpiryQueueCountSemaphoreNotInitialised"},
    {"INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID %d\n", By::TEST,
     "zeq_Timer_Event_Handler_test, dynamic_trigger_delay_logic_test (a reset after the expiry)"},
    {"ERROR - creating Timer_Event_Manager_Access_Semaphore\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    // ELI
    {"ERROR - creating zeq_Send_ELI_SemaphoreID\n", By::NOTHING, SEMAPHORE_ALWAYS_CREATED},
    {"ERROR - getting zeq_Send_ELI_SemaphoreID\n", By::ROW, "EliSendLockInterrupted"},
    {"ERROR - PD zeq failed to send message %d\n", By::NOTHING,
     "Send_Message_Non_Blocking reports Non_Blocking_Message_Sent_OK whatever sendto did"},
    {"ERROR - giving zeq_Send_ELI_SemaphoreID\n", By::NOTHING, "Post_Semaphore reports Post_Semaphore_OK whatever sem_post did"},
    {"ELI send refused a message of %d bytes: an ELI message takes %u to %u bytes\n", By::TEST,
     "zeq_ELI_Support_test (the PD's own messages are 24 and 28 bytes)"},
    {"ELI_Support - couldn't complete UID to VC mapping", By::TEST, "zeq_ELI_Support_test (no service operation crosses PDs)"},
    {"ERROR - failed to Get_Send_VC_ID for PD - %d\n", By::TEST, "zeq_ELI_Support_test, leak_test (a request from PD 5)"},
    {"ERROR - failed to Get_Receive_VC_ID for PD - %d\n", By::TEST, "zeq_ELI_Support_test (no PD caller)"},
    {"ELI_In received UNKNOWN_OPERATION error", By::TEST, "zeq_ELI_In_test, eli_link_test"},
    {"ELI_In received an unhandled message type", By::TEST, "zeq_ELI_In_test, eli_link_test"},
    {"ELI_In dropped a message of %u bytes, shorter than an ELI header\n", By::TEST, "zeq_ELI_In_test"},
    {"ELI_In dropped a message of %u bytes whose header announces %u payload bytes\n", By::TEST, "zeq_ELI_In_test"},
    {"ELI_In dropped platform message %u: its payload of %u bytes lacks the field it needs\n", By::TEST,
     "zeq_ELI_In_test, eli_link_test"},
    {"ELI_In ignored a PLATFORM_STATUS in the name of this PD (%u)\n", By::TEST, "zeq_ELI_In_test, eli_link_test"},
    {"PD Timeout for PD %d\n", By::TEST, "eli_link_test (a silent PF manager)"},
    {"ELI fragment: no memory for a fragment of %u bytes, ending\n", By::ROW, "FragmentWithoutMemory"},
    {"ELI reassembly: no memory for a message of %u bytes, ending\n", By::ROW, "ReassemblyWithoutMemory"},
    {"reassemble ERROR - received a 2nd message from same sender without completing 1st!\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR - received a BEGIN message not of full size (65503)\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR - MIDDLE received before BEGIN\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR - received a MIDDLE message not of full size (65503)\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR - END received before BEGIN\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR - Total assembled size does not match expected payload size\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n", By::TEST, "reassemble_test"},
    {"reassemble ERROR -  message size received is not the same as ELI Header payload size\n", By::TEST,
     "reassemble_test"},
    {"ELI reassembly: dropped a datagram of %u bytes, shorter than a fragment header\n", By::TEST, "reassemble_test"},
    {"ELI reassembly: dropped a %s of %u data bytes, too short for an ELI header\n", By::TEST, "reassemble_test"},
    {"ELI reassembly: dropped a BEGIN announcing %llu bytes, more than the largest message of %u bytes\n", By::TEST,
     "reassemble_test"},
    {"ELI reassembly: dropped a BEGIN announcing %u bytes, fewer than the %d bytes it carries\n", By::TEST,
     "reassemble_test"},
    {"ELI reassembly: dropped a MIDDLE that would pass the end of its %u-byte message at byte %u\n", By::TEST,
     "reassemble_test"},
    {"ELI reassembly: dropped a BEGIN announcing %u bytes: unfinished messages hold %u of the %u bytes allowed\n",
     By::TEST, "reassemble_test"},
    {"ELI reassembly: gave up the unfinished %u-byte message of platform %u channel %u to make room\n", By::TEST,
     "reassemble_test"},
    // time services and logging
    {"Get %s time failed, %d\n", By::NOTHING, "the APOS clock reads report Time_OK whatever clock_gettime did"},
    {"logContainerLevelMessage - unhandled log level\n", By::TEST, "ecoaLog_test (no PD caller logs at another level)"},
    {"logFormattedModuleMessage - unhandled log level\n", By::TEST, "ecoaLog_test (no PD caller logs at another level)"},
    {"rate limit: suppressed %llu lines of kind %s (more than %u in %lld s)\n", By::TEST,
     "log_throttle_test, flood_console_test, eli_link_test (a flood of refused datagrams)"},
    // the console
    {"console: %llu lines dropped: standard output did not keep up\n", By::TEST,
     "apos_console_test (a console that takes nothing)"},
    {"console: %llu lines dropped: writing standard output failed (errno %d)\n", By::ROW, "ConsoleWriteFailed"},
    // data.log
    {"%s cannot be opened - errno = %d\n", By::ROW, "DataLogNotOpened"},
    {"%s: line not written - errno = %d\n", By::ROW, "DataLogLineNotWritten"},
    {"%s: line not written, the file took %zd of its %zu bytes and is cut back to its last whole line\n", By::ROW,
     "DataLogLineWrittenShort"},
    {"%s: part of a line could not be cut off - errno = %d; the next line starts on a line of its own\n", By::ROW,
     "DataLogPartNotCutOff"},
    {"%s written again\n", By::ROW, "DataLogNotOpened"},
    {"%s refused: %s, not a regular file\n", By::TEST, "ECOA_append_file_test, data_log_test (a FIFO in its place)"},
    {"%s refused: a symbolic link of uid %u, not of this process's uid %u\n", By::TEST,
     "ECOA_append_file_test, data_log_test"},
    {"%s refused: more than %d symbolic links\n", By::TEST, "ECOA_append_file_test"},
};

// "%d", "%09u", "%s" ... stand for anything.
std::regex patternOf(const std::string& format) {
  // Builds the pattern a character at a time: "ERROR %d - sem_wait" with its newline becomes
  // "ERROR .* - sem_wait", which fits "ERROR 4 - sem_wait" and "ERROR 22 - sem_wait" alike.
  std::string pattern;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%') {
      // Finds the letter that ends the conversion and so steps over flags, width and length: in
      // "%09u" it stops at u, in "%llu" at u and in "%zd" at d. The formats must keep to the
      // letters listed; a conversion ending in another one needs it added here.
      size_t end = format.find_first_of("diuxsc%", i + 1);
      // A doubled percent sign prints a single one, so it stands for itself in the pattern.
      if (format[end] == '%') {
        pattern += '%';
      } else {
        pattern += ".*";
      }
      // Moves to the conversion's last letter; the loop's own step then goes past it.
      i = end;
    } else if (c == '\n' && i + 1 == format.size()) {
      // The closing newline is dropped because the rows hold their lines without one.
      break;
    } else {
      // Characters with a meaning in a regular expression are escaped, so the brackets in
      // "(0x%lx)" match real brackets instead of forming a group.
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
      pattern += c;
    }
  }
  return std::regex(pattern);
}

}  // namespace

// The list holds every diagnostic once, and each one it says a row provokes is among the lines
// that row expects.
TEST(DefinedDiagnostics, EachProvokedByARowIsALineThatRowExpects) {
  std::set<std::string> formats;
  for (const Diagnostic& d : DIAGNOSTICS) {
    // insert reports false when the format is already in the set.
    EXPECT_TRUE(formats.insert(d.format).second) << "listed twice: " << d.format;
    // Every entry must say what provokes it or why nothing can, whichever kind it is.
    EXPECT_NE(std::string(d.what), "") << d.format;
    if (d.by != By::ROW) continue;
    const Row* row = nullptr;
    // Names are compared as strings, so an entry must spell the row's name exactly.
    for (const Row& candidate : ROWS) {
      if (std::string(candidate.name) == d.what) row = &candidate;
    }
    // The row is used below, so a name that matches none must end the test here and not merely be
    // noted.
    ASSERT_NE(row, nullptr) << "no row " << d.what;
    const std::regex pattern = patternOf(d.format);
    // regex_match needs the whole line to fit, so a format that covers just part of a line does
    // not count. One fitting line is enough, and its kind and count are not compared.
    EXPECT_TRUE(std::any_of(row->lines.begin(), row->lines.end(),
                            [&](const Line& line) { return std::regex_match(line.text, pattern); }))
        << d.what << " expects no line " << d.format;
  }
}
