// Where the timer event handler sends an expired dynamic-trigger timeout: each of the assembly's
// triggers gets its own, through its out__send to its targets, and a timeout with identifiers of
// no trigger goes nowhere. Real timers, the real handler's turn, the real triggers and modules.
#include <gtest/gtest.h>

#include <functional>

#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "circuits.hpp"
#include "log_items.hpp"
#include "stdout_capture.hpp"
#include "zeq_Timer_Event_Handler.hpp"

namespace {

// Short names for the two module instances, used for their queue sizes and lifecycle steps.
auto& modA = FlimFlamFlum_FlimFlamFlum_modA_Instance;
auto& modB = FlimFlamFlum_FlimFlamFlum_modB_Instance;

// Already due: the timeout is the shortest there is and has run out by the handler's turn.
const ECOA__global_time DUE = {1, 0};

// Brings the assembly to the running state on the test's thread, so that a test decides itself
// when a trigger, a module or the timer event handler takes its next step.
class TimerEventRoutes : public ::testing::Test {
 protected:
  // The order matters: expiries arrive as signals, so signal handling and the timer table are in
  // place before any trigger can arm a timeout. Each component then takes two steps, the first to
  // initialise and the second to start, which also leaves its queue empty for the test.
  void SetUp() override {
    zeq_test::openSendCircuits();
    setup_signal_handler();
    zeq_Timer_Event_Manager__Initialise();
    FlimFlamFlum_Manager__Initialise();
    for (int i = 0; i < 2; ++i) {
      FlimFlamFlum_DL_Trig1.Process_One();
      FlimFlamFlum_DL_Trig2.Process_One();
      FlimFlamFlum_DL_Trig3.Process_One();
      modA.Process_Activation();
      modB.Process_Activation();
    }
  }
};

}  // namespace

// The modules never take a step in the loop, so delivered events pile up and the expected sizes
// are running totals: DL_Trig1 gives 1, 0, 0, 1, DL_Trig2 adds a Flam for 1, 1, 0, 1, and DL_Trig3
// adds a Flum for 1, 1, 1, 1.
TEST_F(TimerEventRoutes, EachTriggersTimeoutReachesItsOwnTargets) {
  struct Case {
    const char* name;
    std::function<void()> request;
    ECOA__uint32 modAFlim, modAFlam, modAFlum, modBFlim;
  };
  const zeq__LogItem& item = zeq_test::logItem(1, "b");
  const Case cases[] = {
      {"DL_Trig1",
       [&] {
         // Receiving the event only queues the request; the trigger's own step is what arms the
         // timeout.
         FlimFlamFlum_DL_Trig1_Controller__in__event_received(&DUE, 1, &item);
         FlimFlamFlum_DL_Trig1.Process_One();
       },
       1, 0, 0, 1},
      {"DL_Trig2",
       [] {
         FlimFlamFlum_DL_Trig2_Controller__in__event_received(&DUE);
         FlimFlamFlum_DL_Trig2.Process_One();
       },
       1, 1, 0, 1},
      {"DL_Trig3",
       [&] {
         FlimFlamFlum_DL_Trig3_Controller__in__event_received(&DUE, 3, &item);
         FlimFlamFlum_DL_Trig3.Process_One();
       },
       1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.request();
    zeq_Timer_Event_Handler__Handle_Next_Event();
    EXPECT_EQ(modA.Current_Size(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flim), c.modAFlim);
    EXPECT_EQ(modA.Current_Size(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flam), c.modAFlam);
    EXPECT_EQ(modA.Current_Size(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flum), c.modAFlum);
    EXPECT_EQ(modB.Current_Size(FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Flim), c.modBFlim);
  }
}

TEST_F(TimerEventRoutes, ATimeoutOfNoTriggerIsDeletedWithoutAnEvent) {
  struct Case {
    ECOA__uint32 compInstID, dynTrigInstID, operationID;
  };
  // Each case spoils one part of a valid combination: a component instance other than 0, the
  // operation of DL_Trig2 under the ID of DL_Trig1, and trigger ID 3, one past the highest ID in
  // use.
  for (const Case& c : {Case{1, FlimFlamFlum_DL_Trig1_ID, FlimFlamFlum_DL_Trig1_Table::operationID},
                        Case{0, FlimFlamFlum_DL_Trig1_ID, FlimFlamFlum_DL_Trig2_Table::operationID},
                        Case{0, 3, FlimFlamFlum_DL_Trig3_Table::operationID}}) {
    ECOA__return_status error;
    Timer_Ticket ticket;
    // One nanosecond is the shortest delay that still fires, since a zero duration would disarm
    // the timer.
    zeq_Timer_Event_Manager__Setup_Timer({0, 1}, DYNTRIG_TIMER, c.compInstID, c.dynTrigInstID, c.operationID, 0,
                                         &FlimFlamFlum_DL_Trig1.slotIndex[0], &error, &ticket);
    ASSERT_EQ(error, 0u);
    zeq_Timer_Event_Handler__Handle_Next_Event();
    // Both queues were emptied by the two steps in SetUp, so anything found here would come from
    // the timeout.
    EXPECT_EQ(Get_Queue_Size(modA.QueueID), 0);
    EXPECT_EQ(Get_Queue_Size(modB.QueueID), 0);
    Timer_Type type;
    ECOA__uint32 comp, mod, op, uid, seq;
    void* args;
    // The ticket's timer can no longer be looked up, which shows that the handler deleted it
    // although it had nowhere to send it.
    EXPECT_EQ(zeq_Timer_Event_Manager__Get_Timer(ticket.timerID, &type, &comp, &mod, &op, &uid, &seq, &args),
              Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
  }
}
