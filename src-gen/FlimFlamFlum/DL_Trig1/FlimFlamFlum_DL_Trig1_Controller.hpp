// The controller of the dynamic trigger DL_Trig1: Trig1Set requests of modA come back as Flim to
// modA, then to modB.
#pragma once

#include "ECOA.hpp"
#include "FlimFlamFlum_DL_Trig1_DynTrigModule.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "ILI_Message.hpp"
#include "dynamic_trigger_controller.hpp"
#include "zeq.hpp"

// What sets this trigger apart, handed to Dynamic_Trigger_Controller as a template argument. Every
// member is static and, but for deliver and the Params alias, a compile-time constant, so the
// table is never instantiated and holds no state that changes.
struct FlimFlamFlum_DL_Trig1_Table {
  using Params = FlimFlamFlum_DL_Trig1__TriggerParams;
  static constexpr const char* threadName = "DL_Trig1_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::DL_TRIG1;
  static constexpr const char* logName = "DL_Trig1";
  static constexpr ECOA__uint32 moduleInstanceID = FlimFlamFlum_DL_Trig1_ID;
  static constexpr ECOA__uint32 operationID = 0x341062d2;
  // The functions are bound by address with their types deduced, so each must be declared by the
  // headers above and must not be overloaded: auto could not choose between two signatures.
  static constexpr auto timeLeft = &FlimFlamFlum_DL_Trig1_DynTrigModule::timeLeft;
  static constexpr auto Module_State_Change_Notification = &FlimFlamFlum_Manager__Module_State_Change_Notification;
  static constexpr auto INITIALIZE__received = &FlimFlamFlum_DL_Trig1__INITIALIZE__received;
  static constexpr auto in__received = &FlimFlamFlum_DL_Trig1__in__received;
  static constexpr auto reset__received = &FlimFlamFlum_DL_Trig1__reset__received;
  // Both receivers are called in turn on the calling thread, modA's before modB's. They get the
  // same pointer b, not a copy made here, so the item must stay valid and unchanged until the
  // second call returns.
  static void deliver(const ECOA__int32 a, const zeq__LogItem* b) {
    FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flim__event_received(a, b);
    FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Flim__event_received(a, b);
  }
};

// Its members are DL_Trig1's module-wide state: moduleState, QueueID, FIFOSizeList,
// FIFOSizeListSemaphore, ModuleDead, CurrentQueueSize, and the slot table context.
extern Dynamic_Trigger_Controller<FlimFlamFlum_DL_Trig1_Table> FlimFlamFlum_DL_Trig1;

void FlimFlamFlum_DL_Trig1_Controller__Initialise();
// Control never comes back to the caller, so whatever must happen before the queue is served has
// to be done before this call.
[[noreturn]] void FlimFlamFlum_DL_Trig1_Controller__ProcessQueue();
void FlimFlamFlum_DL_Trig1_Controller__Reinitialise();
// Takes a point in time, not a delay, followed by the two values that deliver passes on.
void FlimFlamFlum_DL_Trig1_Controller__in__event_received(const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                                           const zeq__LogItem* b);
void FlimFlamFlum_DL_Trig1_Controller__reset__event_received();
// The argument is untyped, so the compiler cannot check that a caller passes what the function
// expects.
void FlimFlamFlum_DL_Trig1__out__send(void* timerArgs);
void FlimFlamFlum_DL_Trig1_Controller__INITIALIZE_received();
void FlimFlamFlum_DL_Trig1_Controller__START_received();
ECOA__return_status FlimFlamFlum_DL_Trig1_Controller__Queue_Message(ILI_Message* iliMessage);
void FlimFlamFlum_DL_Trig1_Controller__Increment_FIFO(int ID);
void FlimFlamFlum_DL_Trig1_Controller__Decrement_FIFO(int ID);
ECOA__boolean8 FlimFlamFlum_DL_Trig1_isQueueFull(ECOA__uint32 iliID);
void FlimFlamFlum_DL_Trig1_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState);
void FlimFlamFlum_DL_Trig1_Controller__Get_Lifecycle_State(ECOA__uint32* moduleState);
