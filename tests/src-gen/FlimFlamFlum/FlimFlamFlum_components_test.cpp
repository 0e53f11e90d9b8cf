// The assembly's component instances as their tables make them: queue lengths, limits, names in
// their log texts, thread names, the IDs they report, and where each trigger delivers. Every
// component is driven one message at a time on the test's thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_Ticker_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "circuits.hpp"
#include "log_items.hpp"
#include "scratch_directory.hpp"
#include "stdout_capture.hpp"
#include "text_lines.hpp"
#include "trigger_expiry.hpp"
#include "zeq_Timer_Event_Manager.hpp"

using ::testing::HasSubstr;
using zeq_test::StdoutCapture;

namespace {

// Short names for the two module instances under test.
auto& modA = FlimFlamFlum_FlimFlamFlum_modA_Instance;
auto& modB = FlimFlamFlum_FlimFlamFlum_modB_Instance;

// An expiry time in the year 2096, still within 32 bits of seconds. A timeout set for it does not
// run out during a test, so the test alone decides when a slot expires.
const ECOA__global_time LATER = {4000000000u, 0};

// A log item whose time stamp is chosen by the test, so that the module's printed text can be
// compared exactly: {3, 5} has to appear as {3,000000005}.
zeq__LogItem stamped(ECOA__uint32 secs, ECOA__uint32 nsecs) {
  zeq__LogItem item = zeq_test::logItem(9, "x");
  item.timeStamp = {secs, nsecs};
  return item;
}

// Starts each test with freshly initialised components that have not taken a step yet. Tests that
// need them running call the two helpers below; the others check what happens before that.
class Components : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
  void SetUp() override {
    // A trigger's pending delays run on platform timers: the timer table must exist.
    zeq_Timer_Event_Manager__Initialise();
    FlimFlamFlum_Manager__Initialise();
  }
  // Two steps for each trigger: after the first its reported state is 1, after the second it is 2,
  // running. A further step would find the queue empty and wait.
  static void triggersRunning() {
    for (int i = 0; i < 2; ++i) {
      FlimFlamFlum_DL_Trig1.Process_One();
      FlimFlamFlum_DL_Trig2.Process_One();
      FlimFlamFlum_DL_Trig3.Process_One();
    }
  }
  // The same two steps for the modules. Kept apart from the triggers' so that a test can have
  // running triggers with modules that still refuse events.
  static void modulesRunning() {
    for (int i = 0; i < 2; ++i) {
      modA.Process_Activation();
      modB.Process_Activation();
    }
  }
  zeq_test::ScratchDirectory scratch;
};

}  // namespace

// The lengths follow from the limits of the single operations. A trigger takes 10 in and 10 reset
// requests, plus one makes 21; modB takes 8 Flim, plus one makes 9; modA has four operations, and
// 4 times 8 plus one makes 33. The size lists have 8 and 5 entries because modA has three
// operations more than modB: Tick, Flam and Flum.
TEST_F(Components, QueuesHoldOneMoreThanTheirEventLimits) {
  EXPECT_EQ(modA.QueueID->Queue_Length, 33);
  EXPECT_EQ(modB.QueueID->Queue_Length, 9);
  for (auto* queue : {FlimFlamFlum_DL_Trig1.QueueID, FlimFlamFlum_DL_Trig2.QueueID, FlimFlamFlum_DL_Trig3.QueueID}) {
    EXPECT_EQ(queue->Queue_Length, 21);
  }
  EXPECT_EQ(modA.FIFOSizeList.size(), 8u);
  EXPECT_EQ(modB.FIFOSizeList.size(), 5u);
  EXPECT_EQ(modA.FIFOSizeList[FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flum].maxSize, 8u);
  EXPECT_EQ(FlimFlamFlum_DL_Trig3.FIFOSizeList[DYNAMIC_TRIGGER_ILI_RESET].maxSize, 10u);
  EXPECT_STREQ(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Get_ILI_Name(6), "Flam");
  EXPECT_STREQ(FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Get_ILI_Name(4), "Flim");
}

// No component has taken a step here, so each request is turned down at the call. Modules name the
// operation in their line, while triggers give the message number: 4 for in, 5 for reset.
TEST_F(Components, RefusalsBeforeRunningNameTheInstanceAndTheRequest) {
  const zeq__LogItem item = stamped(1, 2);
  struct Case {
    std::function<void()> send;
    const char* line;
  };
  // Operations without parameters go into the table as plain functions; the others need a lambda
  // to supply their arguments.
  const Case cases[] = {
      {FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Tick__event_received,
       ":Tick in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running\n"},
      {[&] { FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flim__event_received(1, &item); },
       ":Flim in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running\n"},
      {FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flam__event_received,
       ":Flam in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running\n"},
      {[&] { FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flum__event_received(1, &item); },
       ":Flum in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running\n"},
      {[&] { FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Flim__event_received(1, &item); },
       ":Flim in FlimFlamFlum FlimFlamFlum_modB_Instance not queued as not running\n"},
      {[&] { FlimFlamFlum_DL_Trig1_Controller__in__event_received(&LATER, 1, &item); },
       ":FlimFlamFlum_DL_Trig1_Controller - ILI_Message_4 not queued\n"},
      {[] { FlimFlamFlum_DL_Trig2_Controller__in__event_received(&LATER); },
       ":FlimFlamFlum_DL_Trig2_Controller - ILI_Message_4 not queued\n"},
      {FlimFlamFlum_DL_Trig3_Controller__reset__event_received,
       ":FlimFlamFlum_DL_Trig3_Controller - ILI_Message_5 not queued\n"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that the count covers the output of this one send.
    StdoutCapture out;
    c.send();
    EXPECT_EQ(out.count(c.line), 1u) << c.line << "\n" << out.text();
  }
}

// Nothing takes a step between the sends, so the counts only grow. Each loop sends one more than
// the limit, 9 against 8 and 11 against 10, and exactly one refusal must follow. The limit is the
// operation's own: with 8 Ticks waiting, modA's queue of 33 still has plenty of room.
TEST_F(Components, ARequestBeyondItsLimitIsRefusedAsQueueFull) {
  triggersRunning();
  modulesRunning();
  const zeq__LogItem item = stamped(1, 2);
  StdoutCapture out;
  for (int i = 0; i < 9; ++i) FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Tick__event_received();
  for (int i = 0; i < 9; ++i) FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Flim__event_received(i, &item);
  for (int i = 0; i < 11; ++i) FlimFlamFlum_DL_Trig2_Controller__in__event_received(&LATER);
  for (int i = 0; i < 11; ++i) FlimFlamFlum_DL_Trig1_Controller__reset__event_received();
  EXPECT_EQ(out.count(":Queue Full for Tick in FlimFlamFlum FlimFlamFlum_modA_Instance\n"), 1u) << out.text();
  EXPECT_EQ(out.count(":Queue Full for Flim in FlimFlamFlum FlimFlamFlum_modB_Instance\n"), 1u);
  EXPECT_EQ(out.count(":Queue Full for ILI_Message_4 in FlimFlamFlum DL_Trig2\n"), 1u);
  EXPECT_EQ(out.count(":Queue Full for ILI_Message_5 in FlimFlamFlum DL_Trig1\n"), 1u);
}

// The state list is indexed by trigger ID, and the IDs do not follow the numbers in the names:
// DL_Trig2 is 0, DL_Trig1 is 1, DL_Trig3 is 2. DL_Trig1 takes a single step, so its entry shows 1
// where the running triggers show 2.
TEST_F(Components, TriggersReportTheirOwnIDsToTheDeployment) {
  FlimFlamFlum_DL_Trig2.Process_One();
  FlimFlamFlum_DL_Trig2.Process_One();
  EXPECT_EQ(dtStateList[0], 2u) << "DL_Trig2 is 0";
  EXPECT_EQ(numOfRunningDTs, 1);
  FlimFlamFlum_DL_Trig1.Process_One();
  EXPECT_EQ(dtStateList[1], 1u) << "DL_Trig1 is 1";
  FlimFlamFlum_DL_Trig3.Process_One();
  FlimFlamFlum_DL_Trig3.Process_One();
  EXPECT_EQ(dtStateList[2], 2u) << "DL_Trig3 is 2";
}

// Needs no fixture: each Initialise is called directly and renames the thread it runs on, here the
// test's own, so the name is read back before the next case replaces it.
TEST(ComponentInitialise, EachNamesTheCallingThread) {
  struct Case {
    void (*initialise)();
    const char* name;
  };
  const Case cases[] = {
      {FlimFlamFlum_DL_Trig1_Controller__Initialise, "DL_Trig1_TQ"},
      {FlimFlamFlum_DL_Trig2_Controller__Initialise, "DL_Trig2_TQ"},
      {FlimFlamFlum_DL_Trig3_Controller__Initialise, "DL_Trig3_TQ"},
      {FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Initialise, "FlimFlamFlum_TQ"},
      {FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Initialise, "FlimFlamFlum_MQ"},
      {FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Initialise, "FlimFlamFlum_MQ"},
  };
  for (const Case& c : cases) {
    c.initialise();
    // Linux limits a thread name to 16 bytes with its terminating null; FlimFlamFlum_TQ, at 15
    // characters, just fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, c.name);
  }
}

// Follows one request all the way: queued at the trigger, held in slot 0, sent on expiry to both
// modules, and printed by each with the parameters it was given.
TEST_F(Components, DL_Trig1DeliversFlimToModAThenModBWithTheSameParameters) {
  triggersRunning();
  modulesRunning();
  const zeq__LogItem item = stamped(3, 5);
  FlimFlamFlum_DL_Trig1_Controller__in__event_received(&LATER, 77, &item);
  FlimFlamFlum_DL_Trig1.Process_One();
  ASSERT_TRUE(FlimFlamFlum_DL_Trig1.context[0].isActive);

  // As the timer event handler does, through the trigger's named expiry entry.
  void* timerArgs;
  // The timeout is not due for decades, so its ticket and arguments are looked up and the expiry
  // entry is called by hand.
  const Timer_Ticket ticket = zeq_test::lookUpSlotTimeout(FlimFlamFlum_DL_Trig1, 0, &timerArgs);
  ASSERT_EQ(timerArgs, &FlimFlamFlum_DL_Trig1.slotIndex[0]);
  FlimFlamFlum_DL_Trig1__out__send(timerArgs);
  ECOA__return_status error;
  // Calling the entry directly bypasses the timer event handler, so the test has to remove the
  // timer itself.
  zeq_Timer_Event_Manager__Delete_Expired_Timer(ticket, &error);
  // Sending must also release the slot and let go of its parameters, or the slot could not serve
  // another request.
  EXPECT_FALSE(FlimFlamFlum_DL_Trig1.context[0].isActive);
  EXPECT_EQ(FlimFlamFlum_DL_Trig1.context[0].paramRef, nullptr);
  // Asserted: the queue threads' steps below would otherwise wait for ever.
  ASSERT_EQ(modA.Current_Size(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flim), 1u);
  ASSERT_EQ(modB.Current_Size(FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Flim), 1u);

  StdoutCapture out;
  modA.Process_Activation();
  modB.Process_Activation();
  EXPECT_THAT(out.text(), HasSubstr(":INFO:cpu:zeq:Flim! (DL_Trig1) a = 77; b->timeStamp = {3,000000005}; next in "
                                    "2.000000000 seconds...\n"));
  EXPECT_THAT(out.text(), HasSubstr(":INFO:cpu:zeq:Beep! (DL_Trig1) a = 77; b->timeStamp = {3,000000005}...\n"));
  // This order comes from the two steps above, modA before modB. The order in which the trigger
  // delivers is checked by a test of its own.
  EXPECT_LT(out.text().find("Flim!"), out.text().find("Beep!"));
  // Handling Flim makes modA request the next one. The request stays countable because DL_Trig1
  // takes no further step.
  EXPECT_EQ(FlimFlamFlum_DL_Trig1.Current_Size(DYNAMIC_TRIGGER_ILI_IN), 1u) << "modA asks DL_Trig1 for the next";
}

// DL_Trig2 carries no parameters, while DL_Trig3 carries a negative number and a log item, so both
// forms of request are covered. Both timeouts are expired by hand, and modB must receive nothing.
TEST_F(Components, DL_Trig2DeliversFlamAndDL_Trig3FlumToModA) {
  triggersRunning();
  modulesRunning();
  const zeq__LogItem item = stamped(4, 6);
  FlimFlamFlum_DL_Trig2_Controller__in__event_received(&LATER);
  FlimFlamFlum_DL_Trig3_Controller__in__event_received(&LATER, -5, &item);
  FlimFlamFlum_DL_Trig2.Process_One();
  FlimFlamFlum_DL_Trig3.Process_One();
  zeq_test::expireSlot(FlimFlamFlum_DL_Trig2, 0);
  zeq_test::expireSlot(FlimFlamFlum_DL_Trig3, 0);
  EXPECT_EQ(modB.Current_Size(FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Flim), 0u);
  // Asserted because each of the two steps below takes one message and would wait on an empty
  // queue.
  ASSERT_EQ(Get_Queue_Size(modA.QueueID), 2);

  StdoutCapture out;
  modA.Process_Activation();
  modA.Process_Activation();
  EXPECT_THAT(out.text(), HasSubstr(":INFO:cpu:zeq:Flam! (DL_Trig2) next in 3.000000000 seconds...\n"));
  EXPECT_THAT(out.text(), HasSubstr(":INFO:cpu:zeq:Flum! (DL_Trig3) a = -5; b->timeStamp = {4,000000006}; next in "
                                    "6.000000000 seconds...\n"));
}

// Neither module runs, so each refuses the Flim with a line of its own at the moment it is handed
// the event: the order of the two lines is the order of delivery.
TEST_F(Components, DL_Trig1HandsFlimToModABeforeModB) {
  // The modules are deliberately left without their two steps, since a running module would queue
  // the Flim silently.
  triggersRunning();
  const zeq__LogItem item = stamped(3, 5);
  FlimFlamFlum_DL_Trig1_Controller__in__event_received(&LATER, 77, &item);
  FlimFlamFlum_DL_Trig1.Process_One();
  StdoutCapture out;
  zeq_test::expireSlot(FlimFlamFlum_DL_Trig1, 0);
  EXPECT_TRUE(zeq_test::comesBefore(out.text(),
                                    ":Flim in FlimFlamFlum FlimFlamFlum_modA_Instance not queued as not running\n",
                                    ":Flim in FlimFlamFlum FlimFlamFlum_modB_Instance not queued as not running\n"));
}
