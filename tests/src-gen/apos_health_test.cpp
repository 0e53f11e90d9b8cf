// The health check: the judgement of the marks on times of the test's choosing, and each platform
// thread's marks where its loop waits, with the thread held inside a call by the test and a limit
// of 100 ms instead of the PD's 10 s.
#include "apos_health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "circuits.hpp"
#include "dynamic_trigger_controller.hpp"
#include "fake_pf_manager.hpp"
#include "module_instance_controller.hpp"
#include "osl004_apos.hpp"
#include "periodic_trigger.hpp"
#include "posix_apos_binding.hpp"
#include "zeq_ELI_Support.hpp"
#include "zeq_PD_Manager.hpp"
#include "zeq_Timer_Event_Handler.hpp"
#include "zeq_Timer_Event_Manager.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;

namespace {

// Health_Check::look takes the time as an argument, so the tests step over whole limits in no real
// time; only the differences between the times given to one check matter.
constexpr int64_t LIMIT = 1000;  // nanoseconds, on the times the tests give

// Keeps the order of the report, which ElementsAre then checks, and reads only the first
// changeCount entries. It leaves out busyNanoseconds, so tests that care about the duration read
// the report itself.
std::vector<std::pair<Platform_Part, Part_Health>> changesOf(const Health_Report& report) {
  std::vector<std::pair<Platform_Part, Part_Health>> changes;
  for (size_t i = 0; i < report.changeCount; ++i) changes.emplace_back(report.changes[i].part, report.changes[i].now);
  return changes;
}

}  // namespace

// The count runs from the first look that finds the part busy, here at 0: at 999 it is still
// healthy, at 1000 it is stuck, so the limit itself already counts. The healthy flag gives the
// state at every look, while the changes list a part only at the look where its state turns.
TEST(HealthCheck, AWaitingPartIsHealthyHoweverLongAndOneInTheSameCallIsStuckFromTheLimitOn) {
  Health_Check check(LIMIT);
  Health_Claim(Platform_Part::MODB);  // busy from its claim
  Health_Report report = check.look(0);
  EXPECT_TRUE(report.healthy);
  EXPECT_THAT(changesOf(report), IsEmpty());
  EXPECT_TRUE(check.look(LIMIT - 1).healthy);
  report = check.look(LIMIT);
  EXPECT_FALSE(report.healthy);
  ASSERT_EQ(report.changeCount, 1u);
  EXPECT_EQ(report.changes[0].part, Platform_Part::MODB);
  EXPECT_EQ(report.changes[0].now, Part_Health::STUCK);
  EXPECT_EQ(report.changes[0].busyNanoseconds, LIMIT);
  report = check.look(5 * LIMIT);
  EXPECT_FALSE(report.healthy) << "still stuck";
  EXPECT_THAT(changesOf(report), IsEmpty()) << "said once";

  // The mark counts because this same thread made the claim above. One wait is enough to end the
  // stuck state at the next look.
  Health_Mark_Waiting(Platform_Part::MODB, true);
  report = check.look(6 * LIMIT);
  EXPECT_TRUE(report.healthy);
  EXPECT_THAT(changesOf(report), ElementsAre(FieldsAre(Platform_Part::MODB, Part_Health::HEALTHY)));
  report = check.look(1000 * LIMIT);
  EXPECT_TRUE(report.healthy) << "a wait of any length";
  EXPECT_THAT(changesOf(report), IsEmpty());
}

// No look falls into the short wait, so the check has to notice that the part went through one
// although it is busy at both looks. The look at 1500 sees the new call and starts the count
// there: 2499 is 999 later and healthy, 2500 is 1000 later and stuck.
TEST(HealthCheck, AWaitBetweenTwoLooksStartsANewCallAndTheLimitCountsFromTheLookThatSawIt) {
  Health_Check check(LIMIT);
  Health_Claim(Platform_Part::DL_TRIG1);
  check.look(0);
  // The callable stands for the blocking wait and returns at once, which leaves the part busy
  // again in a new call.
  Health_Waiting(Platform_Part::DL_TRIG1, [] {});
  EXPECT_TRUE(check.look(LIMIT + 500).healthy) << "busy again, but in another call";
  EXPECT_TRUE(check.look(2 * LIMIT + 499).healthy);
  const Health_Report report = check.look(2 * LIMIT + 500);
  EXPECT_THAT(changesOf(report), ElementsAre(FieldsAre(Platform_Part::DL_TRIG1, Part_Health::STUCK)));
  EXPECT_EQ(report.changes[0].busyNanoseconds, LIMIT);
}

TEST(HealthCheck, AThreadThatTakesOverAPartIsJudgedAnewAndTheOneItReplacedNoLongerMarksIt) {
  Health_Check check(LIMIT);
  // Each semaphore starts at 0 and carries one hand-over: the old thread has claimed, the
  // replacement is in place, the old thread has made its late marks. Together they fix the order
  // of claims and marks without sleeps.
  std::binary_semaphore claimed{0}, replaced{0}, marked{0};
  std::thread old([&] {
    Health_Claim(Platform_Part::DL_TRIG3);
    claimed.release();
    // The old thread stays here, busy since its claim, while the main thread sees it stuck at 1000
    // and takes the part over.
    replaced.acquire();
    // Its marks after the replacement's claim, busy last: none of them counts.
    Health_Mark_Waiting(Platform_Part::DL_TRIG3, true);
    Health_Mark_Waiting(Platform_Part::DL_TRIG3, false);
    marked.release();
  });
  claimed.acquire();
  // This look only starts the count for the old thread's call; without it the look at the limit
  // would be the first to see the part busy and would not find it stuck.
  check.look(0);
  EXPECT_THAT(changesOf(check.look(LIMIT)), ElementsAre(FieldsAre(Platform_Part::DL_TRIG3, Part_Health::STUCK)));

  Health_Claim(Platform_Part::DL_TRIG3);
  EXPECT_THAT(changesOf(check.look(LIMIT + 1)), ElementsAre(FieldsAre(Platform_Part::DL_TRIG3, Part_Health::HEALTHY)))
      << "the replacement is busy since its claim, seen first now";
  // The replacement marks itself waiting before the old thread is let go, so both late marks come
  // after everything the replacement did.
  Health_Mark_Waiting(Platform_Part::DL_TRIG3, true);
  replaced.release();
  marked.acquire();
  old.join();
  const Health_Report report = check.look(100 * LIMIT);
  EXPECT_TRUE(report.healthy) << "the replacement waits";
  EXPECT_THAT(changesOf(report), IsEmpty());
}

// If the busy mark of the unclaimed part counted, the part would be found busy at 0 and, a hundred
// limits later, stuck.
TEST(HealthCheck, MarksOfAThreadThatClaimedNothingChangeNothing) {
  Health_Check check(LIMIT);
  std::thread stranger([] {
    Health_Mark_Waiting(Platform_Part::TIMER_EVENT_HANDLER, false);
    Health_Waiting(Platform_Part::NONE, [] {});
  });
  stranger.join();
  check.look(0);
  const Health_Report report = check.look(100 * LIMIT);
  EXPECT_TRUE(report.healthy) << "a part nobody claimed has not started: nothing to judge";
  EXPECT_THAT(changesOf(report), IsEmpty());
}

// The parts are recorded as send socket, then Ticker, but listed in the order of their
// Platform_Part values. A missing part has no limit to run out: the first look already reports it,
// and later looks stay unhealthy without naming it again.
TEST(HealthCheck, APartMissingSinceStartIsUnhealthyForGoodAndListedByName) {
  Health_Record_Missing(Platform_Part::SEND_SOCKET);
  Health_Record_Missing(Platform_Part::TICKER);
  const Missing_Parts missing = Health_Missing_Parts();
  ASSERT_EQ(missing.count, 2u);
  EXPECT_EQ(missing.parts[0].part, Platform_Part::TICKER);
  EXPECT_STREQ(missing.parts[0].name, "Ticker thread");
  EXPECT_EQ(missing.parts[1].part, Platform_Part::SEND_SOCKET);
  EXPECT_STREQ(missing.parts[1].name, "send socket");

  Health_Check check(LIMIT);
  Health_Report report = check.look(0);
  EXPECT_FALSE(report.healthy);
  EXPECT_THAT(changesOf(report), ElementsAre(FieldsAre(Platform_Part::TICKER, Part_Health::MISSING),
                                             FieldsAre(Platform_Part::SEND_SOCKET, Part_Health::MISSING)));
  report = check.look(100 * LIMIT);
  EXPECT_FALSE(report.healthy);
  EXPECT_THAT(changesOf(report), IsEmpty());
}

// The position in this list is the value of the enumerator, so a new part needs its name at the
// matching place, not just at the end.
TEST(HealthCheck, EveryPartHasItsName) {
  const std::vector<std::string> names = {"DL_Trig1 queue thread", "DL_Trig2 queue thread", "DL_Trig3 queue thread",
                                          "Ticker thread",         "modA queue thread",     "modB queue thread",
                                          "timer event handler",   "timer expiry queue",    "timer signal thread",
                                          "ELI receiver",          "send socket",           "receive socket",
                                          "file writer"};
  // This must stop the test on a mismatch: the loop casts each index to a Platform_Part, and a
  // longer list would ask for names past the last part.
  ASSERT_EQ(names.size(), PLATFORM_PART_COUNT);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(Platform_Part_Name(static_cast<Platform_Part>(i)), names[i]);
}

// ---- each platform thread's marks, on its own loop

namespace {

// Ten times the 10 ms between two looks in firstChange, so a held thread is looked at several
// times before it counts as stuck.
constexpr int64_t PROBE_LIMIT = 100000000;  // 100 ms of the monotonic clock

// Taken by whatever call a row holds its thread in; the row's release gives it back.
std::binary_semaphore held{0};
// While this is false the handlers pass straight through, so the same loops can run freely before
// the hold and after the release.
std::atomic<bool> holding{false};
void holdHere() {
  if (holding.load()) held.acquire();
}

struct Held_Context {
  int unused;
};
void nothing(Held_Context*) {}
void heldTick(Held_Context*) { holdHere(); }

// The table gives the controller a module whose first four handlers do nothing and whose fifth can
// be held. It reports as MODA, the part its probe row watches.
struct Held_Module_Table {
  using Context = Held_Context;
  static constexpr int queueLength = 2;
  static constexpr const char* threadName = "Held_MQ";
  static constexpr Platform_Part healthPart = Platform_Part::MODA;
  static constexpr const char* instanceName = "Test/Held_Instance";
  static constexpr const char* logName = "Held_Instance";
  static constexpr size_t clientLookupLength = 0;
  // The index of an entry is also its index in iliNameList: entry 4, "Tick", is the one that holds
  // its thread.
  static constexpr std::array<Module_ILI<Context>, 5> ilis = {
      Module_ILI<Context>::plain(1, nothing), Module_ILI<Context>::plain(1, nothing),
      Module_ILI<Context>::plain(1, nothing), Module_ILI<Context>::plain(1, nothing),
      Module_ILI<Context>::plain(1, heldTick),
  };
  static constexpr const char* const iliNameList[] = {"INITIALIZE", "START", "STOP", "SHUTDOWN", "Tick"};
  static constexpr const auto& iliNames = iliNameList;
  // The ID is unsigned, so one comparison covers the range: 0 to 4 have names, 5 and above give
  // "?".
  static const char* iliName(ECOA__uint32 iliID) { return iliID < 5 ? iliNameList[iliID] : "?"; }
};
// This and the other held objects have static storage because startThread detaches the threads
// that run their loops, which go on after the test body has returned.
Module_Instance_Controller<Held_Module_Table> heldModule;

struct Held_Trig_Table {
  using Params = void;
  using Context = Dynamic_Trigger_Context<Params>;
  static constexpr const char* threadName = "Held_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::DL_TRIG2;
  static constexpr const char* logName = "Held_Trig";
  static constexpr ECOA__uint32 moduleInstanceID = 9;
  static constexpr ECOA__uint32 operationID = 0x9999;
  static ECOA__duration timeLeft(ECOA__global_time expiryTime) { return Dynamic_Trigger_Time_Left(expiryTime); }
  static void Module_State_Change_Notification(ECOA__uint32, ECOA__uint32) {}
  static void INITIALIZE__received(Context*) {}
  // The only call of this table that can hold the queue thread; it is reached through
  // in__event_received in the probe row.
  static void in__received(Context*, const ECOA__global_time*) { holdHere(); }
  static void reset__received(Context*) {}
  static void deliver() {}
};
Dynamic_Trigger_Controller<Held_Trig_Table> heldTrigger;

// Unlike the other tables this one needs no event: send comes round with every period, so raising
// the flag is enough to catch the thread at its next tick.
struct Held_Ticker_Table {
  static constexpr const char* initialiseThreadName = "Held_TQ";
  static constexpr const char* threadName = "Held_TO";
  static constexpr Platform_Part healthPart = Platform_Part::TICKER;
  static constexpr Timeout_Type period = {0, 10000000};
  static constexpr auto readClock = &Get_Absolute_Local_Time;
  static constexpr auto sleep = &Sleep;
  static void send() { holdHere(); }
};
Periodic_Trigger<Held_Ticker_Table> heldTicker;

void heldDispatch(ECOA__uint32, ECOA__uint32, ECOA__uint32, ECOA__uint32, void*) { holdHere(); }

// Gives up after 300 tries of 10 ms, about 3 s, and does not tell the caller; a loop that never
// started shows up later, when the probe sees no stuck part.
template <typename Condition>
void waitUntil(Condition condition) {
  for (int i = 0; i < 300 && !condition(); ++i) std::this_thread::sleep_for(10ms);
}

// Detached because the loops are not expected to return: there is nothing to join, and destroying
// a joinable std::thread would end the process.
void startThread(void (*loop)()) { std::thread(loop).detach(); }

// Holds the semaphore that releaseSemaphore gives back. The ELI receiver's row also stores its
// number here in start, for hold to use.
int heldSemaphore = -1;
// The test's thread takes the semaphore, so the platform thread blocks when it wants the same one.
// An ASSERT leaves only this function; the probe itself goes on.
void holdSemaphore(int semaphore) {
  heldSemaphore = semaphore;
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type status;
  Wait_For_Semaphore(semaphore, &forever, &status);
  ASSERT_EQ(status, Wait_For_Semaphore_OK);
}
void releaseSemaphore() {
  Post_Semaphore_Status_Type status;
  Post_Semaphore(heldSemaphore, &status);
}

// The members are plain function pointers, so the lambdas in the table can capture nothing;
// whatever start, hold and release share lives in the variables above.
struct Probe_Row {
  const char* name;
  Platform_Part part;
  void (*start)();    // the part's loop running on its own thread, waiting for work
  void (*hold)();     // the thread inside a call it does not leave
  void (*release)();  // and out of it again
};
// GoogleTest prints the parameter of a failing test with this, instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Probe_Row& row) { return out << row.name; }

void holdInHandler() { holding.store(true); }
// The flag must fall before the semaphore is given back. The other way round, the freed thread
// could come to holdHere again, still find the flag set and block on a semaphore nobody releases
// any more.
void releaseHandler() {
  holding.store(false);
  held.release();
}

// Created by the ELI receiver's start and kept, since its hold sends the status request through
// it.
zeq_test::FakePfManager* pf = nullptr;

const Probe_Row PROBE_ROWS[] = {
    {"ModuleInstanceQueueThread", Platform_Part::MODA,
     [] {
       zeq_test::openSendCircuits();
       heldModule.Initialise();
       startThread([] { heldModule.ProcessQueue(); });
       // The event in hold is meant for a running module, so start does not return until the
       // controller says it runs or the wait gives up.
       waitUntil([] { return heldModule.Is_Running(); });
     },
     [] {
       // The flag goes up before the event is queued; otherwise the thread could run the handler
       // and be waiting again before there was anything to hold it.
       holdInHandler();
       heldModule.Queue_Event(ILI_FIRST_EVENT);
     },
     releaseHandler},
    {"DynamicTriggerQueueThread", Platform_Part::DL_TRIG2,
     [] {
       zeq_test::openSendCircuits();
       heldTrigger.Initialise();
       startThread([] { heldTrigger.ProcessQueue(); });
       waitUntil([] { return heldTrigger.Is_Running(); });
     },
     [] {
       holdInHandler();
       // Only the address is passed on, so the object is static and stays valid after hold
       // returns. Despite its name the time lies far ahead, and 4000000000 still fits 32 unsigned
       // bits.
       static const ECOA__global_time soon = {4000000000u, 0};
       heldTrigger.in__event_received(&soon);
     },
     releaseHandler},
    {"PeriodicTriggerThread", Platform_Part::TICKER, [] { startThread([] { heldTicker.Trigger(); }); }, holdInHandler,
     releaseHandler},
    {"TimerEventHandler", Platform_Part::TIMER_EVENT_HANDLER,
     [] {
       zeq_test::openSendCircuits();
       setup_signal_handler();
       zeq_Timer_Event_Manager__Initialise();
       startThread([] {
         // The loop is written out here, so it makes the claim itself, and on this thread: marks
         // count only for the thread that claimed the part.
         Health_Claim(Platform_Part::TIMER_EVENT_HANDLER);
         for (;;) zeq_Timer_Event_Handler__Handle_Next_Event<&heldDispatch>();
       });
     },
     [] {
       holdInHandler();
       ECOA__return_status error;
       // A timer of 1 ms whose expiry takes the handler thread into heldDispatch, where the flag
       // set above holds it.
       zeq_Timer_Event_Manager__Setup_Timer({0, 1000000}, DYNTRIG_TIMER, 0, 1, 2, 0, nullptr, &error);
     },
     releaseHandler},
    // The timer signal thread held where it hands an expiry on: the expiry queue's lock.
    {"TimerSignalThread", Platform_Part::TIMER_SIGNAL_THREAD,
     [] {
       zeq_test::openSendCircuits();
       setup_signal_handler();
     },
     [] {
       // The lock is taken before the timer exists, so the expiry 1 ms after the start is sure to
       // find it taken.
       holdSemaphore(Wait_For_Event__QueueID->Access_Semaphore);
       int timer = -1;
       Create_Timer_Status_Type created;
       Create_Timer({0, 1000000}, &timer, &created);
       Start_Timer_Status_Type started;
       Start_Timer(timer, &started);
     },
     releaseSemaphore},
    // The ELI receiver held where it answers a status request: the ELI send lock, the one semaphore
    // its Initialise creates (semaphores are handed out in the order they are created).
    {"EliReceiver", Platform_Part::ELI_RECEIVER,
     [] {
       posix_apos_binding__Initialise();
       zeq_PD_Manager__Initialise();
       int before = -1;
       Create_Semaphore_Status_Type status;
       // A semaphore made only to learn the next number: if it gets 7, the one made by
       // zeq_ELI_Support__Initialise is 8. Nothing may create another semaphore between these two
       // calls.
       Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &before, &status);
       zeq_ELI_Support__Initialise();
       heldSemaphore = before + 1;
       pf = new zeq_test::FakePfManager;
       zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
       // Waits up to 2 s for a message to reach the fake manager before the receiver thread
       // starts.
       ASSERT_TRUE(pf->receive(2s));
       // Static because the detached thread gets its address and outlives this lambda; it also
       // lets the inner lambda use it without a capture.
       static int vc = VC_PF_MANAGER_RECEIVE;
       std::thread([] { zeq_ELI_Support__ReceiveELIMessage(&vc); }).detach();
     },
     [] {
       // The send lock is taken before the request goes out, or the receiver could answer it and
       // be waiting again without ever being held.
       holdSemaphore(heldSemaphore);
       pf->send(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}));
     },
     releaseSemaphore},
};

class ThreadProbe : public ::testing::TestWithParam<Probe_Row> {};

// Looks every 10 ms for at most `within`: the part's first change, if it has one.
std::optional<Part_Health> firstChange(Health_Check& check, Platform_Part part, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const Health_Report report = check.look(Get_Monotonic_Nanoseconds());
    for (size_t i = 0; i < report.changeCount; ++i) {
      // Changes of other parts in the same report are passed over, and since a change is said only
      // once, later looks with this check will not bring them back.
      if (report.changes[i].part == part) return report.changes[i].now;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace

// One check serves all four phases, because a change is relative to what its earlier looks saw: a
// fresh one would not report the recovery. The quiet phases last five and three limits, long
// enough for a part wrongly left busy to turn stuck; the 3 s are upper bounds that end at the
// first change.
TEST_P(ThreadProbe, WaitingForWorkIsAliveHeldInACallItIsStuckAndOutOfItItRecovers) {
  const Probe_Row& row = GetParam();
  row.start();
  Health_Check check(PROBE_LIMIT);
  EXPECT_EQ(firstChange(check, row.part, 500ms), std::nullopt) << "waiting for work";
  row.hold();
  EXPECT_EQ(firstChange(check, row.part, 3s), Part_Health::STUCK) << "held in one call";
  row.release();
  EXPECT_EQ(firstChange(check, row.part, 3s), Part_Health::HEALTHY) << "out of it";
  EXPECT_EQ(firstChange(check, row.part, 300ms), std::nullopt) << "waiting again";
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Threads, ThreadProbe, ::testing::ValuesIn(PROBE_ROWS),
                         [](const ::testing::TestParamInfo<Probe_Row>& info) { return info.param.name; });
