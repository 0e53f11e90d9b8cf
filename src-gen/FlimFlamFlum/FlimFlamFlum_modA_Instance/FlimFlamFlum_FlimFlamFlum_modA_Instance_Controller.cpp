/*
 * Gives modA's single controller object a set of plain functions that the ticker, the triggers,
 * the manager and the container can call by name or address. Events are turned into an ILI number
 * plus any parameters and queued, and the thread in ProcessQueue takes them from there. Initialise
 * has to come before that thread is started.
 */
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"

// The one instance; all functions below work on it, so they share its queue and lifecycle state.
Module_Instance_Controller<FlimFlamFlum_modA_Instance_Table> FlimFlamFlum_FlimFlamFlum_modA_Instance;

namespace {
// A short name private to this file; it refers to the same object and makes no copy.
auto& instance = FlimFlamFlum_FlimFlamFlum_modA_Instance;
}

void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Initialise() { instance.Initialise(); }
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue() { instance.ProcessQueue(); }
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Reinitialise() { instance.Reinitialise(); }
// Takes a ready-made message, whereas the event functions below go through Queue_Event with an ILI
// number.
ECOA__return_status FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Queue_Message(ILI_Message* iliMessage,
                                                                                       ECOA__boolean8 isActivating) {
  return instance.Queue_Message(iliMessage, isActivating);
}
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__INITIALIZE_received() { instance.INITIALIZE_received(); }
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__START_received() { instance.START_received(); }
// The ticker's send pointer leads here, so this runs on the ticker's thread.
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Tick__event_received() {
  instance.Queue_Event(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Tick);
}
// Flim and Flum pass their parameters along with the number; Tick and Flam have none.
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flim__event_received(const ECOA__int32 a,
                                                                             const zeq__LogItem* b) {
  instance.Queue_Event(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flim, a, b);
}
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flam__event_received() {
  instance.Queue_Event(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flam);
}
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flum__event_received(const ECOA__int32 a,
                                                                             const zeq__LogItem* b) {
  instance.Queue_Event(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flum, a, b);
}
// The container's Traits also point here, so lifecycle changes from the module side reach the same
// object.
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState) {
  instance.Update_Lifecycle_State(moduleState);
}
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Get_Lifecycle_State(ECOA__uint32* moduleState) {
  instance.Get_Lifecycle_State(moduleState);
}
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Increment_FIFO(int ID) { instance.Increment_FIFO(ID); }
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Decrement_FIFO(int ID) { instance.Decrement_FIFO(ID); }
ECOA__boolean8 FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller_isQueueFull(ECOA__uint32 iliID) {
  return instance.isQueueFull(iliID);
}
// modA's table sets clientLookupLength to 0, so there are no lookup entries behind this pair.
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Set_Client_Lookup(Client_Info_Type* clientInfo) {
  instance.Set_Client_Lookup(clientInfo);
}
void FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Get_Client_Lookup(ECOA__uint32 ID,
                                                                          Client_Info_Type* clientInfo) {
  instance.Get_Client_Lookup(ID, clientInfo);
}
