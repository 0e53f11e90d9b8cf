// The module instance controller, driven one wake-up at a time on the test's thread with a test
// instance that records what reaches its module.
#include "module_instance_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "circuits.hpp"
#include "heap_in_use.hpp"
#include "log_items.hpp"
#include "ili_names.hpp"
#include "stdout_capture.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zeq_test::logItem;
using zeq_test::StdoutCapture;
using zeq_test::UdpPort;

namespace {

struct Test_Context {
  int unused;
};

// Filled by the handlers below in the order they run. Of the tests only bringToRunning empties it,
// so a test that starts the controller itself and compares the whole list needs it empty at its
// start.
std::vector<std::string> calls;

void onInitialize(Test_Context*) { calls.push_back("INITIALIZE"); }
void onStart(Test_Context*) { calls.push_back("START"); }
void onStop(Test_Context*) { calls.push_back("STOP"); }
void onShutdown(Test_Context*) { calls.push_back("SHUTDOWN"); }
void onTick(Test_Context*) { calls.push_back("Tick"); }
// The text is built from current_size, not from a terminating zero. With a = 70, sequence number 7
// and the text "quiet" the entry is "Flim 70 7 quiet".
void onFlim(Test_Context*, const ECOA__int32 a, const zeq__LogItem* b) {
  calls.push_back("Flim " + std::to_string(a) + " " + std::to_string(b->seq) + " " +
                  std::string(b->data.data, b->data.current_size));
}

// These IDs are positions in ilis and iliNames below, after the four lifecycle entries at 0 to 3.
// Moving an entry in either array means changing them too.
constexpr int TICK = 4;
constexpr int FLIM = 5;

struct Test_Table {
  using Context = Test_Context;
  // One place more than both events can take together (8 Tick + 8 Flim = 16), so a test can reach
  // an event's own limit while the queue still has room. The queue refusal test sends exactly 17
  // messages to fill it.
  static constexpr int queueLength = 17;
  static constexpr const char* threadName = "Test_MQ";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static constexpr const char* instanceName = "Test/Test_Instance";
  static constexpr const char* logName = "Test_Instance";
  // Small enough that the third entry stored in the client lookup test finds no room.
  static constexpr size_t clientLookupLength = 2;
  // The number is how many of that entry may be queued at once. It holds back Tick and Flim at 8,
  // but the lifecycle entries are queued beyond their 1, as the tests below show.
  static constexpr std::array<Module_ILI<Context>, 6> ilis = {
      Module_ILI<Context>::plain(1, onInitialize),
      Module_ILI<Context>::plain(1, onStart),
      Module_ILI<Context>::plain(1, onStop),
      Module_ILI<Context>::plain(1, onShutdown),
      Module_ILI<Context>::plain(8, onTick),
      Module_ILI<Context>::logItem(8, onFlim),
  };
  static constexpr const char* iliNames[] = {"Initialize", "Start", "Stop", "Shutdown", "Tick", "Flim"};
  static const char* iliName(ECOA__uint32 iliID) { return ILI_Name_Of(iliNames, iliID); }
};

// One instance serves the whole suite, so a test begins with Initialise, directly or through
// bringToRunning, before it uses the queue or the state.
Module_Instance_Controller<Test_Table> controller;

void sendFlim(ECOA__int32 a, ECOA__uint32 seq, const char* text = "x") {
  // The item ends with this function, while the event is handled later, so what is queued must not
  // refer to it.
  const zeq__LogItem item = logItem(seq, text);
  controller.Queue_Event(FLIM, a, &item);
}

// The heap holds at most `expected` bytes, give or take less than a parameter block (100 kB).
::testing::AssertionResult heapBackTo(size_t expected) {
  const size_t now = zeq_test::heapInUse();
  // A Flim block contains a whole zeq__LogItem, so one leaked block exceeds this margin, while
  // small allocations such as the strings in calls stay below it. Only growth fails: a heap
  // smaller than expected passes, and the subtraction below cannot wrap.
  if (now < expected + sizeof(zeq__LogItem) / 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (now - expected) << " bytes more on the heap than expected";
}

// Whether the queue thread would wake now; takes the count if there was one.
bool activationPending() {
  // The short timeout lets the check return when the count is zero instead of blocking the test. A
  // true result uses up an activation that a later Process_Activation would have needed.
  Time_Type shortly = {0, 1000000};
  Wait_For_Semaphore_Status_Type status;
  Wait_For_Semaphore(controller.ActivatingQueueCountingSemaphore, &shortly, &status);
  return status == Wait_For_Semaphore_OK;
}

class ModuleInstance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
  void bringToRunning() {
    controller.Initialise();
    // The first activation handles INITIALIZE, which queues START; the second handles START.
    // Clearing calls afterwards leaves a test with only the entries it causes itself.
    controller.Process_Activation();
    controller.Process_Activation();
    ASSERT_TRUE(controller.Is_Running());
    calls.clear();
  }
  // Built with the fixture, before the test body runs, so the port is already open when the first
  // state is reported.
  UdpPort monitoring{60421};
};

}  // namespace

TEST_F(ModuleInstance, StartsWithoutHelpThroughReadyToRunningAndReportsEachState) {
  controller.Initialise();
  // The states as the tests see them: 0 after Initialise, 1 once INITIALIZE is handled (READY), 2
  // once START is handled (RUNNING).
  EXPECT_EQ(controller.moduleState.load(), 0u);
  EXPECT_EQ(Get_Queue_Size(controller.QueueID), 1) << "INITIALIZE waits for the queue thread";

  controller.Process_Activation();
  EXPECT_EQ(controller.moduleState.load(), 1u);
  EXPECT_EQ(Get_Queue_Size(controller.QueueID), 1) << "INITIALIZE queues START";
  controller.Process_Activation();
  EXPECT_EQ(controller.moduleState.load(), 2u);
  EXPECT_THAT(calls, ElementsAre("INITIALIZE", "START"));

  // The report carries instanceName, "Test/Test_Instance", whereas the log lines in the other
  // tests carry logName, "Test_Instance".
  EXPECT_EQ(monitoring.receiveText(2s), "$3_Test/Test_Instance:READY");
  EXPECT_EQ(monitoring.receiveText(2s), "$3_Test/Test_Instance:RUNNING");
  EXPECT_EQ(monitoring.receiveText(100ms), std::nullopt) << "nothing else is reported";
}

TEST_F(ModuleInstance, EventsBeforeRunningAreRefusedByNameAndTheirBlocksFreed) {
  StdoutCapture out;
  controller.Initialise();
  ILI_Message tick = {TICK, 0, 0, 0, nullptr};
  // 9 is the result for a message that was not queued, here because of the state and further down
  // because the queue is full; 0 means it was queued.
  EXPECT_EQ(controller.Queue_Message(&tick, ECOA__TRUE), 9u);
  const size_t heap = zeq_test::heapInUse();
  sendFlim(1, 1);
  sendFlim(2, 2);
  EXPECT_TRUE(heapBackTo(heap));
  controller.Process_Activation();  // READY: still refused
  tick = {TICK, 0, 0, 0, nullptr};
  EXPECT_EQ(controller.Queue_Message(&tick, ECOA__TRUE), 9u);

  EXPECT_EQ(out.count(":Tick in FlimFlamFlum Test_Instance not queued as not running\n"), 2u) << out.text();
  EXPECT_EQ(out.count(":Flim in FlimFlamFlum Test_Instance not queued as not running\n"), 2u);
  EXPECT_EQ(controller.Current_Size(TICK), 0u);
  EXPECT_EQ(controller.Current_Size(FLIM), 0u);
  // The refused events took no place: INITIALIZE has been handled, and the START it queued is the
  // one message left.
  EXPECT_EQ(Get_Queue_Size(controller.QueueID), 1) << "only START is queued";
}

TEST_F(ModuleInstance, EachEventIsLimitedToEightQueuedAndAdmittedAgainOnceOneIsTaken) {
  bringToRunning();
  StdoutCapture out;
  for (int i = 1; i <= 8; ++i) sendFlim(i, static_cast<ECOA__uint32>(i));
  EXPECT_EQ(controller.Current_Size(FLIM), 8u);
  sendFlim(9, 9);
  // Only 8 of the 17 places are taken here, so this line comes from Flim's own limit and not from
  // a full queue.
  EXPECT_EQ(out.count("Queue Full for Flim in FlimFlamFlum Test_Instance\n"), 1u) << out.text();
  EXPECT_EQ(controller.Current_Size(FLIM), 8u);

  // Another event has its own limit.
  for (int i = 0; i < 8; ++i) controller.Queue_Event(TICK);
  EXPECT_EQ(out.count("Queue Full for"), 1u);

  // Takes Flim 1, which lowers the count from 8 to 7, so the tenth fits and brings it back to 8.
  controller.Process_Activation();
  sendFlim(10, 10);
  EXPECT_EQ(out.count("Queue Full for"), 1u) << "a taken Flim frees its place";
  EXPECT_EQ(controller.Current_Size(FLIM), 8u);

  while (Get_Queue_Size(controller.QueueID) > 0) controller.Process_Activation();
  // Nine Flims (1 to 8 and 10) and eight Ticks. The Ticks fill entries 8 to 15, which puts Flim 10
  // at 16.
  ASSERT_EQ(calls.size(), 17u);
  EXPECT_EQ(calls[0], "Flim 1 1 x");
  EXPECT_EQ(calls[7], "Flim 8 8 x");
  EXPECT_EQ(calls[16], "Flim 10 10 x") << "arrival order; the refused ninth never arrives";
  EXPECT_EQ(controller.Current_Size(FLIM), 0u);
  EXPECT_EQ(controller.Current_Size(TICK), 0u);
}

TEST_F(ModuleInstance, LifecycleRequestsAreQueuedAtTheirLimitAndInAnyState) {
  controller.Initialise();
  EXPECT_EQ(controller.Current_Size(ILI_INITIALIZE), 1u);
  ILI_Message again = {ILI_INITIALIZE, 0, 0, 0, nullptr};
  EXPECT_EQ(controller.Queue_Message(&again, ECOA__TRUE), 0u);
  EXPECT_EQ(controller.Current_Size(ILI_INITIALIZE), 2u);
  ILI_Message stop = {ILI_STOP, 0, 0, 0, nullptr};
  EXPECT_EQ(controller.Queue_Message(&stop, ECOA__TRUE), 0u);
  while (Get_Queue_Size(controller.QueueID) > 0) controller.Process_Activation();
  // INITIALIZE, INITIALIZE, STOP, then the two STARTs the INITIALIZEs queued.
  EXPECT_THAT(calls, ElementsAre("INITIALIZE", "INITIALIZE", "STOP", "START", "START"));
  // STOP was queued before either START, so the STARTs come last and leave the module RUNNING.
  EXPECT_EQ(controller.moduleState.load(), 2u);
}

TEST_F(ModuleInstance, StopAndShutdownReachTheModuleAndLeaveRunning) {
  bringToRunning();
  ILI_Message stop = {ILI_STOP, 0, 0, 0, nullptr};
  controller.Queue_Message(&stop, ECOA__TRUE);
  controller.Process_Activation();
  EXPECT_EQ(controller.moduleState.load(), 1u);
  ILI_Message shutdown = {ILI_SHUTDOWN, 0, 0, 0, nullptr};
  controller.Queue_Message(&shutdown, ECOA__TRUE);
  controller.Process_Activation();
  EXPECT_EQ(controller.moduleState.load(), 0u);
  EXPECT_THAT(calls, ElementsAre("STOP", "SHUTDOWN"));
}

TEST_F(ModuleInstance, NonActivatingMessagesWaitForTheNextActivatingOneAndAreHandledFirst) {
  bringToRunning();
  ILI_Message quiet = {TICK, 0, 0, 0, nullptr};
  EXPECT_EQ(controller.Queue_Message(&quiet, ECOA__FALSE), 0u);
  const zeq__LogItem item = logItem(7, "quiet");
  // A block handed to Queue_Message directly has to be on the heap, because it goes with the
  // message: the test does not free it after queueing.
  auto* block = static_cast<LogItem_Event_Params*>(malloc(sizeof(LogItem_Event_Params)));
  block->a = 70;
  block->b = item;
  ILI_Message quietFlim = {FLIM, 0, 0, 0, block};
  EXPECT_EQ(controller.Queue_Message(&quietFlim, ECOA__FALSE), 0u);
  EXPECT_FALSE(activationPending()) << "nothing wakes the queue thread yet";

  sendFlim(1, 1, "loud");
  // A single activation handles three messages: the two quiet ones left in the queue and then the
  // loud one that woke it.
  controller.Process_Activation();
  EXPECT_THAT(calls, ElementsAre("Tick", "Flim 70 7 quiet", "Flim 1 1 loud"));
  EXPECT_EQ(Get_Queue_Size(controller.QueueID), 0);
}

TEST_F(ModuleInstance, EventsReachedAfterLeavingRunningAreDroppedQuietly) {
  bringToRunning();
  sendFlim(1, 1);
  controller.Queue_Event(TICK);
  ILI_Message stop = {ILI_STOP, 0, 0, 0, nullptr};
  controller.Queue_Message(&stop, ECOA__TRUE);
  sendFlim(2, 2);  // behind STOP: reached while READY
  StdoutCapture out;
  // Measured with both Flim blocks already queued, so the heap must end two blocks lower: one
  // freed after its event was handled, the other when its event was dropped.
  const size_t heap = zeq_test::heapInUse();
  while (Get_Queue_Size(controller.QueueID) > 0) controller.Process_Activation();
  EXPECT_TRUE(heapBackTo(heap - 2 * sizeof(LogItem_Event_Params))) << "both blocks are freed";
  EXPECT_THAT(calls, ElementsAre("Flim 1 1 x", "Tick", "STOP"));
  EXPECT_EQ(out.text(), "") << "no log line for a dropped event";
  EXPECT_EQ(controller.Current_Size(FLIM), 0u);
}

TEST_F(ModuleInstance, ReinitialiseDiscardsExactlyWhatIsQueuedAndHandlesTheNextNormally) {
  bringToRunning();
  sendFlim(1, 1);
  controller.Queue_Event(TICK);
  ILI_Message initialize = {ILI_INITIALIZE, 0, 0, 0, nullptr};
  controller.Queue_Message(&initialize, ECOA__TRUE);  // stale lifecycle request: skipped too
  sendFlim(2, 2);

  // Removes the READY and RUNNING reports left by bringToRunning, which the check for silence
  // below would otherwise receive.
  monitoring.drain();
  controller.Reinitialise();
  EXPECT_EQ(controller.moduleState.load(), 0u);
  // The four messages queued so far: Flim 1, Tick, INITIALIZE and Flim 2. This is how many will be
  // discarded, and the Flim sent next is refused, so it does not add to them.
  EXPECT_EQ(controller.CurrentQueueSize.load(), 4);
  EXPECT_EQ(monitoring.receiveText(100ms), std::nullopt) << "Reinitialise reports no state";

  StdoutCapture out;
  sendFlim(3, 3);
  EXPECT_EQ(out.count(":Flim in FlimFlamFlum Test_Instance not queued as not running\n"), 1u);

  const size_t heap = zeq_test::heapInUse();
  for (int i = 0; i < 4; ++i) controller.Process_Activation();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(calls.empty()) << calls.front();
  EXPECT_TRUE(heapBackTo(heap - 2 * sizeof(LogItem_Event_Params))) << "the discarded blocks are freed";
  EXPECT_EQ(controller.CurrentQueueSize.load(), 0);
  // Still set after the last stale message: the count reaching 0 does not clear it, the next
  // message does.
  EXPECT_TRUE(controller.ModuleDead.load());

  // The first message after the stale ones ends the draining and is handled normally.
  controller.INITIALIZE_received();
  controller.Process_Activation();
  EXPECT_FALSE(controller.ModuleDead.load());
  controller.Process_Activation();
  EXPECT_THAT(calls, ElementsAre("INITIALIZE", "START"));
  EXPECT_EQ(controller.moduleState.load(), 2u);
}

TEST_F(ModuleInstance, ReinitialiseWithAnEmptyQueueHandlesTheVeryNextMessage) {
  bringToRunning();
  controller.Reinitialise();
  EXPECT_EQ(controller.CurrentQueueSize.load(), 0);
  controller.INITIALIZE_received();
  controller.Process_Activation();
  EXPECT_THAT(calls, ElementsAre("INITIALIZE"));
  // With nothing to discard, the count is 0 from the start and INITIALIZE is not mistaken for a
  // stale message.
  EXPECT_EQ(controller.moduleState.load(), 1u);
}

TEST_F(ModuleInstance, AnEventTheQueueRefusesIsCountedOutAndWakesNobody) {
  bringToRunning();
  // Lifecycle requests have no limit: 17 of them fill the queue.
  for (int i = 0; i < 17; ++i) {
    ILI_Message stop = {ILI_STOP, 0, 0, 0, nullptr};
    ASSERT_EQ(controller.Queue_Message(&stop, ECOA__TRUE), 0u);
  }
  StdoutCapture out;
  for (int i = 0; i < 10; ++i) sendFlim(i, 1);  // more than the Flim limit: all refused by the queue
  // Ten queue errors also show that each refusal gives its place back. If the count stayed raised,
  // the ninth Flim would meet the limit of 8 and log "Queue Full for Flim" instead.
  EXPECT_EQ(out.count(":ERROR - Failed to queue message in FlimFlamFlum_Test_Instance_Controller__Queue_Message\n"),
            10u)
      << out.text();
  EXPECT_EQ(controller.Current_Size(FLIM), 0u) << "the refusals lower no limit";
  ILI_Message extra = {ILI_STOP, 0, 0, 0, nullptr};
  EXPECT_EQ(controller.Queue_Message(&extra, ECOA__TRUE), 9u) << "a refused lifecycle request is not success";
  EXPECT_EQ(controller.Current_Size(ILI_STOP), 17u);

  for (int i = 0; i < 17; ++i) controller.Process_Activation();
  EXPECT_FALSE(activationPending()) << "one activation per stored message, none for the refused ones";
  // The STOPs have left the module out of RUNNING, where a Flim would be refused for its state.
  // Setting the state directly lets the limit be tested without another start.
  controller.moduleState.store(2);
  for (int i = 0; i < 8; ++i) sendFlim(i, 1);
  EXPECT_EQ(controller.Current_Size(FLIM), 8u) << "all eight places are there again";
}

TEST_F(ModuleInstance, ClientLookupTakesTheFirstFreeEntryAndGivesItBackOnce) {
  controller.Initialise();
  // The fourth value (5, 6, 7) is the key Get_Client_Lookup searches by. The others differ between
  // the entries, so a result shows which one was found.
  Client_Info_Type first = {1, 11, 111, 5, 55};
  Client_Info_Type second = {2, 22, 222, 6, 66};
  Client_Info_Type third = {3, 33, 333, 7, 77};
  controller.Set_Client_Lookup(&first);
  controller.Set_Client_Lookup(&second);
  controller.Set_Client_Lookup(&third);  // no free entry: not stored

  Client_Info_Type got = {};
  controller.Get_Client_Lookup(6, &got);
  EXPECT_EQ(got.ID, 22u);
  EXPECT_EQ(got.globalSeqNum, 66u);
  // Nines occur in none of the entries, so finding them afterwards proves that the output was not
  // written.
  got = {9, 9, 9, 9, 9};
  controller.Get_Client_Lookup(6, &got);
  EXPECT_EQ(got.ID, 9u) << "taken back once; the output is left alone";
  controller.Get_Client_Lookup(7, &got);
  EXPECT_EQ(got.ID, 9u) << "the third was never stored";
  controller.Set_Client_Lookup(&third);
  controller.Get_Client_Lookup(7, &got);
  EXPECT_EQ(got.serviceUID, 333u) << "the freed entry is used again";
}

TEST_F(ModuleInstance, InitialiseNamesTheCallingThread) {
  controller.Initialise();
  char name[16] = {};
  // Linux thread names take at most 16 bytes with the terminating zero. Initialise ran on the
  // test's own thread, so that thread now bears the table's threadName.
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_STREQ(name, "Test_MQ");
}
