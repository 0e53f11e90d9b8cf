// The deployment manager: the counting of RUNNING reports, the start order that holds the Ticker
// and the module instances back until all three triggers run, and the fatal-error recovery.
#include "FlimFlamFlum_Manager.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller.hpp"
#include "circuits.hpp"
#include "pd_threads.hpp"
#include "scratch_directory.hpp"
#include "stdout_capture.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::StdoutCapture;
using zeq_test::UdpPort;

// The platform priority each thread is started with, read where the process asks the system for it.
// APOS scales a platform priority onto the system's range, where 50, 51 and 52 all become 20; on
// a thread that records its starts the range of SCHED_FIFO reads as 0 to 255, so that the scale
// is the identity and each priority the thread asks a start for is the platform priority.
namespace {
// Thread-local, so only the thread that sets it sees the changed priority range. The threads it
// starts begin with false and get the system's real answers.
thread_local bool recordingStarts = false;
// Has no lock: the recording thread alone appends to it, and the test reads it after joining that
// thread.
std::vector<int> startPriorities;

// Looks the name up in the objects loaded after this one, which finds the system's own definition.
// A plain call from a wrapper below would reach the wrapper itself and recurse without end. The
// template argument is the function's type, since dlsym returns an untyped pointer.
template <typename Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// Defined in the test program with C linkage, so the dynamic linker finds it before the library's
// function of the same name. Other policies and threads that do not record are passed on
// unchanged.
extern "C" int sched_get_priority_min(int policy) {
  if (recordingStarts && policy == SCHED_FIFO) return 0;
  return next<int(int)>("sched_get_priority_min")(policy);
}

extern "C" int sched_get_priority_max(int policy) {
  if (recordingStarts && policy == SCHED_FIFO) return 255;
  return next<int(int)>("sched_get_priority_max")(policy);
}

// Notes the priority, then still makes the real call, so the attributes are filled in as usual. 50
// to 52 lie within Linux's own SCHED_FIFO range of 1 to 99, so the unscaled values can be handed
// on.
extern "C" int pthread_attr_setschedparam(pthread_attr_t* attributes, const sched_param* parameters) {
  if (recordingStarts) startPriorities.push_back(parameters->sched_priority);
  return next<int(pthread_attr_t*, const sched_param*)>("pthread_attr_setschedparam")(attributes, parameters);
}

namespace {

// Whether the all-running signal has been posted; takes it if so.
bool allRunningPosted() {
  // A bounded wait, so that a signal that was not posted gives false instead of blocking the test.
  // Because a successful wait takes the signal, a later call answers only for posts made after
  // this one.
  Time_Type shortly = {0, 1000000};
  Wait_For_Semaphore_Status_Type status;
  Wait_For_Semaphore(FlimFlamFlum_Manager_Semaphore, &shortly, &status);
  return status == Wait_For_Semaphore_OK;
}

// Puts the counting back to its start without running the manager: new semaphores, so that no post
// of an earlier round is left over, a count of 0 and each state 0.
void freshCounting() {
  Create_Semaphore_Status_Type status;
  Create_Semaphore(0, 1, Queuing_Discipline_FIFO, &FlimFlamFlum_Manager_Semaphore, &status);
  // Starts at 1, that is free. The notifications take this lock, and starting at 0 would block the
  // first of them.
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &FlimFlamFlum_Manager_Mutex, &status);
  numOfRunningDTs = 0;
  std::fill(std::begin(dtStateList), std::end(dtStateList), 0u);
}

size_t threadsNamed(const std::string& name) {
  const auto threads = zeq_test::threadsOf(getpid());
  return static_cast<size_t>(
      std::count_if(threads.begin(), threads.end(), [&](const auto& thread) { return thread.name == name; }));
}

// Polls until the condition holds or the time is up. The condition is tested again after each
// sleep before the deadline is looked at, so one that comes true during the last sleep still
// counts, and it is tested at least once. The steady clock keeps changes of the system time out of
// it.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The threads of this process, once any helper thread of a sanitizer (started with the first
// thread a test creates) runs; the console's writer, which starts with the first line printed,
// is not counted.
size_t threadCount() {
  std::thread([] {}).join();
  const auto threads = zeq_test::threadsOf(getpid());
  return static_cast<size_t>(
      std::count_if(threads.begin(), threads.end(), [](const auto& thread) { return thread.name != "zeq_console"; }));
}

std::array<ECOA__uint32, 3> triggerStates() {
  return {FlimFlamFlum_DL_Trig1.moduleState.load(), FlimFlamFlum_DL_Trig2.moduleState.load(),
          FlimFlamFlum_DL_Trig3.moduleState.load()};
}

}  // namespace

// Starts from the sorted order because next_permutation ends after the highest one; from 0, 1, 2
// it goes through all 6 orders.
TEST(DeploymentCounting, TheThirdRunningReportPostsWhateverTheOrder) {
  std::array<ECOA__uint32, 3> order = {0, 1, 2};
  do {
    freshCounting();
    // State 1 is not RUNNING (2 is), so these reports must leave the count at 0.
    for (ECOA__uint32 id : order) FlimFlamFlum_Manager__Module_State_Change_Notification(id, 1);
    for (size_t i = 0; i < order.size(); ++i) {
      // Looked at before each report: with i = 2 two triggers have reported, the count is 2 and
      // nothing may have been posted yet.
      EXPECT_FALSE(allRunningPosted()) << "before report " << i;
      FlimFlamFlum_Manager__Module_State_Change_Notification(order[i], 2);
    }
    EXPECT_TRUE(allRunningPosted()) << order[0] << order[1] << order[2];
    EXPECT_EQ(numOfRunningDTs, 3);
    EXPECT_THAT(dtStateList, ::testing::Each(2u));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(DeploymentCounting, LeavingRunningCountsDownAndReturningPostsAgain) {
  freshCounting();
  for (ECOA__uint32 id = 0; id < 3; ++id) FlimFlamFlum_Manager__Module_State_Change_Notification(id, 2);
  // Also takes the first signal, so that the one found after the return to RUNNING can only be a
  // new one.
  ASSERT_TRUE(allRunningPosted());
  // The count goes from 3 to 2 here, stays at 2 when the same report is repeated, since the state
  // kept for trigger 1 is then already 1, and is back at 3 with the next RUNNING report.
  FlimFlamFlum_Manager__Module_State_Change_Notification(1, 1);
  EXPECT_EQ(numOfRunningDTs, 2);
  EXPECT_EQ(dtStateList[1], 1u);
  FlimFlamFlum_Manager__Module_State_Change_Notification(1, 1);
  EXPECT_EQ(numOfRunningDTs, 2) << "only a state that was RUNNING counts down";
  FlimFlamFlum_Manager__Module_State_Change_Notification(1, 2);
  EXPECT_TRUE(allRunningPosted());

  // Only IDs 0 to 2 belong to the counted triggers. 3 is the first one past them and 4294967295
  // the largest the type can hold.
  for (ECOA__uint32 id : {3u, 4u, 5u, 4294967295u}) FlimFlamFlum_Manager__Module_State_Change_Notification(id, 2);
  EXPECT_EQ(numOfRunningDTs, 3) << "other IDs change nothing";
  EXPECT_FALSE(allRunningPosted());
}

TEST(DeploymentCounting, OnlyTheThirdRunningReportPostsNotAFourth) {
  freshCounting();
  for (ECOA__uint32 id = 0; id < 3; ++id) FlimFlamFlum_Manager__Module_State_Change_Notification(id, 2);
  // Taking the signal here matters: left in place, it would be mistaken for one posted by the
  // fourth report.
  ASSERT_TRUE(allRunningPosted());
  FlimFlamFlum_Manager__Module_State_Change_Notification(0, 2);
  EXPECT_EQ(numOfRunningDTs, 4);
  EXPECT_FALSE(allRunningPosted()) << "the count passes 3 without reaching it";
}

TEST(Deployment, InitialiseQueuesEveryInitializeAndLeavesTheMainThreadNamedForTheModules) {
  FlimFlamFlum_Manager__Initialise();
  for (Message_Queue_ID_Type queue : {FlimFlamFlum_DL_Trig1.QueueID, FlimFlamFlum_DL_Trig2.QueueID,
                                      FlimFlamFlum_DL_Trig3.QueueID, FlimFlamFlum_FlimFlamFlum_modA_Instance.QueueID,
                                      FlimFlamFlum_FlimFlamFlum_modB_Instance.QueueID}) {
    ASSERT_NE(queue, nullptr);
    // Exactly one message: Initialise queues it and no queue thread has been started to take it.
    EXPECT_EQ(Get_Queue_Size(queue), 1);
  }
  // Linux limits a thread name to 16 bytes with its terminator; the expected name has 15
  // characters and just fits.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_STREQ(name, "FlimFlamFlum_MQ");
}

// Start runs in a thread of its own because it is expected to block. The test first looks at what
// must not have happened while the lock is held, then gives the lock back, joins, and checks the
// finished start.
TEST(Deployment, StartHoldsTheTickerAndTheModulesBackUntilAllThreeTriggersRun) {
  zeq_test::ScratchDirectory scratch;
  zeq_test::openSendCircuits();
  // Opened before anything is started, as UDP keeps no datagram for a receiver that comes later.
  UdpPort monitoring(60421);
  FlimFlamFlum_Manager__Initialise();

  // Holding the notification lock keeps every trigger from reporting.
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  Wait_For_Semaphore(FlimFlamFlum_Manager_Mutex, &forever, &waitStatus);
  std::atomic<bool> started{false};
  std::thread main([&] {
    // Set inside this thread, since the flag is thread-local: set by the test's thread it would
    // have no effect on the starts made here.
    recordingStarts = true;
    FlimFlamFlum_Manager__Start();
    recordingStarts = false;
    started.store(true);
  });
  EXPECT_TRUE(eventually([] { return threadsNamed("FlimFlamFlum_MQ") >= 4; })) << "the three trigger threads";
  // Gives a start that wrongly did not wait the time to show itself; without the pause the checks
  // below could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(started.load());
  EXPECT_EQ(threadsNamed("FlimFlamFlum_TO"), 0u);
  EXPECT_EQ(FlimFlamFlum_FlimFlamFlum_modA_Instance.moduleState.load(), 0u);
  EXPECT_EQ(Get_Queue_Size(FlimFlamFlum_FlimFlamFlum_modA_Instance.QueueID), 1) << "nobody took modA's INITIALIZE";

  Post_Semaphore_Status_Type postStatus;
  Post_Semaphore(FlimFlamFlum_Manager_Mutex, &postStatus);
  main.join();
  // Start returned, so the third RUNNING report came before the rest was started.
  EXPECT_THAT(triggerStates(), ::testing::Each(2u));
  EXPECT_EQ(numOfRunningDTs, 3);
  EXPECT_EQ(threadsNamed("FlimFlamFlum_TO"), 1u);
  // The modules are polled for, unlike the triggers: Start returning says only that the triggers
  // run, not that the modules have handled their INITIALIZE yet.
  EXPECT_TRUE(eventually([] {
    return FlimFlamFlum_FlimFlamFlum_modA_Instance.Is_Running() && FlimFlamFlum_FlimFlamFlum_modB_Instance.Is_Running();
  }));

  // Started in their order, each with its platform priority (all three map to one on Linux, so
  // only the priorities asked for tell them apart): slots are handed out lowest free first.
  const std::pair<int, int> threads[] = {
      {FlimFlamFlum_DL_Trig1_Controller__ProcessQueue_Thread_ID, 52},
      {FlimFlamFlum_DL_Trig2_Controller__ProcessQueue_Thread_ID, 52},
      {FlimFlamFlum_DL_Trig3_Controller__ProcessQueue_Thread_ID, 52},
      {FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Trigger_0_Thread_ID, 51},
      {FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID, 50},
      {FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID, 50},
  };
  // An ASSERT, because the loop below indexes the recorded priorities by the same i.
  ASSERT_EQ(startPriorities.size(), std::size(threads)) << "one start per thread";
  for (size_t i = 0; i < std::size(threads); ++i) {
    EXPECT_EQ(startPriorities[i], threads[i].second) << "thread " << i;
    if (i > 0) {
      // IDs need only rise, not follow each other directly, as slots in between may be taken
      // already.
      EXPECT_GT(threads[i].first, threads[i - 1].first) << "thread " << i << " started after " << i - 1;
    }
  }

  std::vector<std::string> lines;
  while (auto line = monitoring.receiveText(500ms)) lines.push_back(*line);
  const auto position = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  const auto aReady = position("$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY");
  const auto aRunning = position("$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:RUNNING");
  const auto bReady = position("$3_FlimFlamFlum/FlimFlamFlum_modB_Instance:READY");
  const auto bRunning = position("$3_FlimFlamFlum/FlimFlamFlum_modB_Instance:RUNNING");
  // With RUNNING known to be present, a missing READY is caught too: its position would be the
  // end, which is not before RUNNING.
  ASSERT_NE(aRunning, lines.end());
  ASSERT_NE(bRunning, lines.end());
  EXPECT_LT(aReady, aRunning);
  EXPECT_LT(bReady, bRunning);
  // Two modules with two states each, READY and RUNNING, make 4.
  EXPECT_EQ(lines.size(), 4u) << "trigger states are not logged";
}

// The test's thread stands in for the faulting module's queue thread: the module's own thread has
// not been started, so the replacement is the only thread on the queue.
class FatalError : public ::testing::TestWithParam<bool> {
 protected:
  // Runs for the parameterised cases only: the plain TEST cases below that share the suite name do
  // not derive from this class.
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
};

TEST_P(FatalError, ReinitialisesEverythingAndGivesOnlyTheFaultingModuleAFreshThread) {
  const bool fromModA = GetParam();
  zeq_test::ScratchDirectory scratch;
  UdpPort monitoring(60421);
  StdoutCapture out;
  FlimFlamFlum_Manager__Initialise();
  const size_t threadsBefore = threadCount();
  // -1 stands for no thread, so an ID of 0 or more afterwards can only come from the recovery.
  FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID = -1;
  FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID = -1;

  std::atomic<bool> resumed{false};
  // Raised in a helper thread because the call ends its caller; on the test's own thread the
  // checks would never be reached.
  std::thread faulting([&] {
    ECOA__log log = {};
    // The log text is counted, not terminated: 4 is the length of "boom".
    log.current_size = 4;
    memcpy(log.data, "boom", 4);
    if (fromModA) {
      FlimFlamFlum_modA_Im__context context = {};
      FlimFlamFlum_modA_Im_container__raise_fatal_error(&context, log);
    } else {
      FlimFlamFlum_modB_Im__context context = {};
      FlimFlamFlum_modB_Im_container__raise_fatal_error(&context, log);
    }
    resumed.store(true);
  });
  faulting.join();
  EXPECT_FALSE(resumed.load()) << "the faulting thread ends in raise_fatal_error";

  const char* instance = fromModA ? "FlimFlamFlum_modA_Instance" : "FlimFlamFlum_modB_Instance";
  EXPECT_THAT(out.text(), HasSubstr(":FATAL:cpu:zeq:boom\n"));
  EXPECT_THAT(out.text(), HasSubstr(":FAULT HANDLER NOT FOUND\n"));
  EXPECT_LT(out.text().find(":FATAL:cpu:zeq:boom\n"), out.text().find(":FAULT HANDLER NOT FOUND\n"));
  std::vector<std::string> lines;
  while (auto line = monitoring.receiveText(300ms)) lines.push_back(*line);
  EXPECT_THAT(lines, ::testing::Contains(std::string("$3_FlimFlamFlum/") + instance + ":IDLE"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("$5_zeq~FATAL/")));

  // Every module instance and trigger is draining the INITIALIZE it had queued.
  EXPECT_TRUE(FlimFlamFlum_DL_Trig1.ModuleDead.load());
  EXPECT_TRUE(FlimFlamFlum_DL_Trig2.ModuleDead.load());
  EXPECT_TRUE(FlimFlamFlum_DL_Trig3.ModuleDead.load());
  EXPECT_TRUE(FlimFlamFlum_FlimFlamFlum_modB_Instance.ModuleDead.load());
  // Still 1, because no thread serves this trigger's queue to discard the message.
  EXPECT_EQ(FlimFlamFlum_DL_Trig2.CurrentQueueSize.load(), 1);

  auto& faulted = fromModA ? FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID
                           : FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID;
  auto& other = fromModA ? FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID
                         : FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID;
  EXPECT_GE(faulted, 0) << "a fresh queue thread for the faulting module";
  EXPECT_EQ(other, -1);
  // The faulting thread has been joined and is gone from the count, so the one extra is the
  // replacement.
  EXPECT_EQ(threadCount(), threadsBefore + 1);

  // The fresh thread serves the same queue: it discards the stale INITIALIZE and handles the next.
  auto& controller = FlimFlamFlum_FlimFlamFlum_modA_Instance;
  if (fromModA) {
    // Must come before the new INITIALIZE is sent: while the old messages are being drained, a new
    // one could be discarded along with them.
    EXPECT_TRUE(eventually([&] { return controller.CurrentQueueSize.load() == 0; }));
    // Sent while the module is not running, to show that draining the queue alone does not make it
    // accept events.
    FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Tick__event_received();
    EXPECT_THAT(out.text(), HasSubstr(":Tick in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running\n"));
    FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__INITIALIZE_received();
    EXPECT_TRUE(eventually([&] { return controller.Is_Running(); }));
  } else {
    auto& modB = FlimFlamFlum_FlimFlamFlum_modB_Instance;
    EXPECT_TRUE(eventually([&] { return modB.CurrentQueueSize.load() == 0; }));
    FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__INITIALIZE_received();
    EXPECT_TRUE(eventually([&] { return modB.Is_Running(); }));
    // The module that did not fault has no queue thread here, so it stays in state 0.
    EXPECT_EQ(controller.moduleState.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(FromEitherModule, FatalError, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "modA" : "modB"; });

// Each reinitialisation asks its queue's size under the queue's lock. With every lock held, the
// recovery stops at the first component; given back one at a time in the order modB, modA,
// DL_Trig2, DL_Trig1, DL_Trig3, each lets exactly the next one through.
TEST(FatalError, ReinitialisesModBModADLTrig2DLTrig1DLTrig3InThatOrder) {
  FlimFlamFlum_Manager__Initialise();
  struct Component {
    const char* name;
    Message_Queue_ID_Type queue;
    // A reference to the live flag, not a copy, so the loop below sees it change while the
    // recovery runs.
    const std::atomic<ECOA__boolean8>& drained;
  };
  const Component order[] = {
      {"modB", FlimFlamFlum_FlimFlamFlum_modB_Instance.QueueID, FlimFlamFlum_FlimFlamFlum_modB_Instance.ModuleDead},
      {"modA", FlimFlamFlum_FlimFlamFlum_modA_Instance.QueueID, FlimFlamFlum_FlimFlamFlum_modA_Instance.ModuleDead},
      {"DL_Trig2", FlimFlamFlum_DL_Trig2.QueueID, FlimFlamFlum_DL_Trig2.ModuleDead},
      {"DL_Trig1", FlimFlamFlum_DL_Trig1.QueueID, FlimFlamFlum_DL_Trig1.ModuleDead},
      {"DL_Trig3", FlimFlamFlum_DL_Trig3.QueueID, FlimFlamFlum_DL_Trig3.ModuleDead},
  };
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waited;
  // All five locks are taken before the recovery starts; one taken later could already have been
  // passed.
  for (const Component& c : order) Wait_For_Semaphore(c.queue->Access_Semaphore, &forever, &waited);
  // 3 is the ID of neither module instance, so this recovery only reinitialises and starts no
  // queue thread.
  std::thread recovery([] { FlimFlamFlum_Manager__Raise_Fatal_Error(3); });
  for (size_t i = 0; i < std::size(order); ++i) {
    std::this_thread::sleep_for(50ms);
    // Starts at i itself, whose lock is still held. At i = 2, for example, modB and modA are
    // through, and DL_Trig2, DL_Trig1 and DL_Trig3 must still be waiting.
    for (size_t later = i; later < std::size(order); ++later) {
      EXPECT_FALSE(order[later].drained.load()) << order[later].name << " before " << order[i].name;
    }
    Post_Semaphore_Status_Type posted;
    Post_Semaphore(order[i].queue->Access_Semaphore, &posted);
    EXPECT_TRUE(eventually([&] { return order[i].drained.load() != ECOA__FALSE; }, 2s)) << order[i].name;
  }
  recovery.join();
}

TEST(FatalError, FromAnyOtherComponentReinitialisesEverythingAndStartsNoThread) {
  FlimFlamFlum_Manager__Initialise();
  const size_t threadsBefore = threadCount();
  FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID = -1;
  FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID = -1;
  // Called directly on the test's thread: for this ID the call returns, so the checks can follow
  // it.
  FlimFlamFlum_Manager__Raise_Fatal_Error(3);
  EXPECT_TRUE(FlimFlamFlum_FlimFlamFlum_modA_Instance.ModuleDead.load());
  EXPECT_TRUE(FlimFlamFlum_FlimFlamFlum_modB_Instance.ModuleDead.load());
  EXPECT_TRUE(FlimFlamFlum_DL_Trig1.ModuleDead.load());
  EXPECT_TRUE(FlimFlamFlum_DL_Trig3.ModuleDead.load());
  EXPECT_EQ(FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID, -1);
  EXPECT_EQ(FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID, -1);
  EXPECT_EQ(threadCount(), threadsBefore);
}
