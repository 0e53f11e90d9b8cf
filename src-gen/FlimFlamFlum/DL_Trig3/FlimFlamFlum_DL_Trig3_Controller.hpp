// The controller of the dynamic trigger DL_Trig3: Trig3Set requests of modA come back as Flum to
// modA.
#pragma once

#include "ECOA.hpp"
#include "FlimFlamFlum_DL_Trig3_DynTrigModule.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "ILI_Message.hpp"
#include "dynamic_trigger_controller.hpp"
#include "zeq.hpp"

// Binds the generic Dynamic_Trigger_Controller to DL_Trig3 at compile time: the table supplies its
// identity, its handlers, the manager's state callback and the delivery target, and the single
// extern object holds the state. The manager first calls Initialise, then queues the initialise
// message and creates the ProcessQueue thread, in that order.
struct FlimFlamFlum_DL_Trig3_Table {
  using Params = FlimFlamFlum_DL_Trig3__TriggerParams;
  static constexpr const char* threadName = "DL_Trig3_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::DL_TRIG3;
  static constexpr const char* logName = "DL_Trig3";
  // The value is 2, the last index of the manager's three-entry dtStateList. The manager also uses
  // this ID as the upper bound for triggers, so a state change from 4 (modB) or 5 (modA) is
  // ignored there.
  static constexpr ECOA__uint32 moduleInstanceID = FlimFlamFlum_DL_Trig3_ID;
  static constexpr ECOA__uint32 operationID = 0x342c91d4;
  static constexpr auto timeLeft = &FlimFlamFlum_DL_Trig3_DynTrigModule::timeLeft;
  // This report feeds the manager's count of RUNNING triggers. With only two counted,
  // FlimFlamFlum_Manager__Start keeps waiting and neither the ticker nor the modules get a thread.
  static constexpr auto Module_State_Change_Notification = &FlimFlamFlum_Manager__Module_State_Change_Notification;
  static constexpr auto INITIALIZE__received = &FlimFlamFlum_DL_Trig3__INITIALIZE__received;
  static constexpr auto in__received = &FlimFlamFlum_DL_Trig3__in__received;
  static constexpr auto reset__received = &FlimFlamFlum_DL_Trig3__reset__received;
  static void deliver(const ECOA__int32 a, const zeq__LogItem* b) {
    FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flum__event_received(a, b);
  }
};

// Its members are DL_Trig3's module-wide state: moduleState, QueueID, FIFOSizeList,
// FIFOSizeListSemaphore, ModuleDead, CurrentQueueSize, and the slot table context.
extern Dynamic_Trigger_Controller<FlimFlamFlum_DL_Trig3_Table> FlimFlamFlum_DL_Trig3;

void FlimFlamFlum_DL_Trig3_Controller__Initialise();
[[noreturn]] void FlimFlamFlum_DL_Trig3_Controller__ProcessQueue();
// Called last of the five components after a fatal error in modA or modB. The manager creates no
// new thread for the trigger there.
void FlimFlamFlum_DL_Trig3_Controller__Reinitialise();
void FlimFlamFlum_DL_Trig3_Controller__in__event_received(const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                                           const zeq__LogItem* b);
void FlimFlamFlum_DL_Trig3_Controller__reset__event_received();
void FlimFlamFlum_DL_Trig3__out__send(void* timerArgs);
void FlimFlamFlum_DL_Trig3_Controller__INITIALIZE_received();
void FlimFlamFlum_DL_Trig3_Controller__START_received();
ECOA__return_status FlimFlamFlum_DL_Trig3_Controller__Queue_Message(ILI_Message* iliMessage);
void FlimFlamFlum_DL_Trig3_Controller__Increment_FIFO(int ID);
void FlimFlamFlum_DL_Trig3_Controller__Decrement_FIFO(int ID);
ECOA__boolean8 FlimFlamFlum_DL_Trig3_isQueueFull(ECOA__uint32 iliID);
void FlimFlamFlum_DL_Trig3_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState);
void FlimFlamFlum_DL_Trig3_Controller__Get_Lifecycle_State(ECOA__uint32* moduleState);
