/*
 * Holds the one controller object of DL_Trig1 and gives it a set of plain functions, so that other
 * code can call the trigger by name or through a function pointer. Each function passes its
 * arguments unchanged to the member it is named after and keeps no state of its own; whatever must
 * last between calls lives in the object.
 */
#include "FlimFlamFlum_DL_Trig1_Controller.hpp"

// The behaviour comes from the shared template; only the table makes this object DL_Trig1's.
Dynamic_Trigger_Controller<FlimFlamFlum_DL_Trig1_Table> FlimFlamFlum_DL_Trig1;

namespace {
// Local to this file, and bound without run-time initialisation because the object has static
// storage.
auto& trigger = FlimFlamFlum_DL_Trig1;
}

void FlimFlamFlum_DL_Trig1_Controller__Initialise() { trigger.Initialise(); }
void FlimFlamFlum_DL_Trig1_Controller__ProcessQueue() { trigger.ProcessQueue(); }
void FlimFlamFlum_DL_Trig1_Controller__Reinitialise() { trigger.Reinitialise(); }
void FlimFlamFlum_DL_Trig1_Controller__in__event_received(const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                                           const zeq__LogItem* b) {
  trigger.in__event_received(expiryTime, a, b);
}
void FlimFlamFlum_DL_Trig1_Controller__reset__event_received() { trigger.reset__event_received(); }
void FlimFlamFlum_DL_Trig1__out__send(void* timerArgs) { trigger.out__send(timerArgs); }
void FlimFlamFlum_DL_Trig1_Controller__INITIALIZE_received() { trigger.INITIALIZE_received(); }
void FlimFlamFlum_DL_Trig1_Controller__START_received() { trigger.START_received(); }
ECOA__return_status FlimFlamFlum_DL_Trig1_Controller__Queue_Message(ILI_Message* iliMessage) {
  return trigger.Queue_Message(iliMessage);
}
void FlimFlamFlum_DL_Trig1_Controller__Increment_FIFO(int ID) { trigger.Increment_FIFO(ID); }
void FlimFlamFlum_DL_Trig1_Controller__Decrement_FIFO(int ID) { trigger.Decrement_FIFO(ID); }
ECOA__boolean8 FlimFlamFlum_DL_Trig1_isQueueFull(ECOA__uint32 iliID) { return trigger.isQueueFull(iliID); }
void FlimFlamFlum_DL_Trig1_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState) {
  trigger.Update_Lifecycle_State(moduleState);
}
void FlimFlamFlum_DL_Trig1_Controller__Get_Lifecycle_State(ECOA__uint32* moduleState) {
  trigger.Get_Lifecycle_State(moduleState);
}
