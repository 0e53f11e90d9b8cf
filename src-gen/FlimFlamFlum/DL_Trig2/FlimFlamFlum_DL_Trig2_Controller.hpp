// The controller of the dynamic trigger DL_Trig2: Trig2Set requests of modA come back as Flam to
// modA, without data.
#pragma once

#include "ECOA.hpp"
#include "FlimFlamFlum_DL_Trig2_DynTrigModule.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "ILI_Message.hpp"
#include "dynamic_trigger_controller.hpp"
#include "zeq.hpp"

// The counterpart of DL_Trig1's table for a trigger that carries no parameters. The names of the
// members are the same, so one controller template serves both; the thread name, health part, log
// name and the two identifiers are this trigger's own.
struct FlimFlamFlum_DL_Trig2_Table {
  using Params = void;
  static constexpr const char* threadName = "DL_Trig2_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::DL_TRIG2;
  static constexpr const char* logName = "DL_Trig2";
  static constexpr ECOA__uint32 moduleInstanceID = FlimFlamFlum_DL_Trig2_ID;
  static constexpr ECOA__uint32 operationID = 0x341e7a53;
  // Turns an expiry time into the duration left; it takes only the time, not the slot context that
  // the named operations below receive.
  static constexpr auto timeLeft = &FlimFlamFlum_DL_Trig2_DynTrigModule::timeLeft;
  static constexpr auto Module_State_Change_Notification = &FlimFlamFlum_Manager__Module_State_Change_Notification;
  static constexpr auto INITIALIZE__received = &FlimFlamFlum_DL_Trig2__INITIALIZE__received;
  // Takes the context and the expiry time alone, which fits Params being void: a parameter added
  // to the request would have to change both, and the slot types of the module header as well.
  static constexpr auto in__received = &FlimFlamFlum_DL_Trig2__in__received;
  static constexpr auto reset__received = &FlimFlamFlum_DL_Trig2__reset__received;
  // One receiver and no values to pass on, so its address is enough. A second receiver would need
  // a function that calls each in turn, as in DL_Trig1's table.
  static constexpr auto deliver = &FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Flam__event_received;
};

// Its members are DL_Trig2's module-wide state: moduleState, QueueID, FIFOSizeList,
// FIFOSizeListSemaphore, ModuleDead, CurrentQueueSize, and the slot table context.
extern Dynamic_Trigger_Controller<FlimFlamFlum_DL_Trig2_Table> FlimFlamFlum_DL_Trig2;

void FlimFlamFlum_DL_Trig2_Controller__Initialise();
// Never returns, so code placed after a call to it is not reached.
[[noreturn]] void FlimFlamFlum_DL_Trig2_Controller__ProcessQueue();
void FlimFlamFlum_DL_Trig2_Controller__Reinitialise();
// The expiry time is the whole request here; DL_Trig1's counterpart takes two values more.
void FlimFlamFlum_DL_Trig2_Controller__in__event_received(const ECOA__global_time* expiryTime);
void FlimFlamFlum_DL_Trig2_Controller__reset__event_received();
void FlimFlamFlum_DL_Trig2__out__send(void* timerArgs);
void FlimFlamFlum_DL_Trig2_Controller__INITIALIZE_received();
void FlimFlamFlum_DL_Trig2_Controller__START_received();
ECOA__return_status FlimFlamFlum_DL_Trig2_Controller__Queue_Message(ILI_Message* iliMessage);
void FlimFlamFlum_DL_Trig2_Controller__Increment_FIFO(int ID);
void FlimFlamFlum_DL_Trig2_Controller__Decrement_FIFO(int ID);
ECOA__boolean8 FlimFlamFlum_DL_Trig2_isQueueFull(ECOA__uint32 iliID);
void FlimFlamFlum_DL_Trig2_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState);
void FlimFlamFlum_DL_Trig2_Controller__Get_Lifecycle_State(ECOA__uint32* moduleState);
