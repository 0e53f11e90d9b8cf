// The controller of the module instance modB: its table and its named operations.
#pragma once

#include <array>

#include "Client_Info_Type.hpp"
#include "FlimFlamFlum_modB_Im.hpp"
#include "FlimFlamFlum_modB_t.hpp"
#include "ILI_Message.hpp"
#include "module_instance_controller.hpp"

// Describes modB to the generic Module_Instance_Controller: its identity, its queue length and one
// handler entry for each ILI. The extern object holds the state, and the manager reaches it
// through the named functions. Initialise comes before the thread that runs ProcessQueue is
// created, and Reinitialise is part of the recovery from a fatal error.
struct FlimFlamFlum_modB_Instance_Table {
  using Context = FlimFlamFlum_modB_Im__context;
  static constexpr int queueLength = 9;
  static constexpr const char* threadName = "FlimFlamFlum_MQ";
  static constexpr Platform_Part healthPart = Platform_Part::MODB;
  static constexpr const char* instanceName = "FlimFlamFlum/FlimFlamFlum_modB_Instance";
  static constexpr const char* logName = "FlimFlamFlum_modB_Instance";
  // Equal to FlimFlamFlum_modB_ID, which the manager compares to decide whose thread to recreate,
  // but written as its own literal, so the two must change together. It must also differ from
  // modA's ID, or the build stops.
  static constexpr ECOA__uint32 moduleID = 4;
  static constexpr size_t clientLookupLength = 0;
  // The order follows the ILI numbers of modB_t: entry 0 is INITIALIZE and entry 4 is Flim. The
  // size comes from the names array, so a sixth entry would not compile, but two swapped plain
  // entries would go unnoticed. Flim is the one entry built with logItem, as it carries data.
  static constexpr std::array<Module_ILI<Context>, FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Count> ilis = {
      Module_ILI<Context>::plain(1, FlimFlamFlum_modB_Im__INITIALIZE__received),
      Module_ILI<Context>::plain(1, FlimFlamFlum_modB_Im__START__received),
      Module_ILI<Context>::plain(1, FlimFlamFlum_modB_Im__STOP__received),
      Module_ILI<Context>::plain(1, FlimFlamFlum_modB_Im__SHUTDOWN__received),
      Module_ILI<Context>::logItem(8, FlimFlamFlum_modB_Im__Flim__received),
  };
  // A reference rather than a pointer, so the length of five stays part of the type.
  static constexpr const auto& iliNames = FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Names_Array;
  static const char* iliName(ECOA__uint32 iliID) { return FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Get_ILI_Name(iliID); }
};

// Its members are modB's module-wide state: moduleState, QueueID, FIFOSizeList,
// FIFOSizeListSemaphore, ActivatingQueueCountingSemaphore, ModuleDead, CurrentQueueSize, context,
// clientLookupList.
extern Module_Instance_Controller<FlimFlamFlum_modB_Instance_Table> FlimFlamFlum_FlimFlamFlum_modB_Instance;

void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Initialise();
// Thread entry, created at start once the triggers are RUNNING, and again after a fatal error of
// modB, when the new thread takes over the same queue.
[[noreturn]] void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue();
// Called first of the five components, whichever module failed. After a fault in modA it therefore
// runs on modA's queue thread, and modB's own thread is not recreated.
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Reinitialise();
ECOA__return_status FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Queue_Message(ILI_Message* iliMessage,
                                                                                       ECOA__boolean8 isActivating);
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__INITIALIZE_received();
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__START_received();
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Flim__event_received(const ECOA__int32 a,
                                                                             const zeq__LogItem* b);
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState);
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Get_Lifecycle_State(ECOA__uint32* moduleState);
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Increment_FIFO(int ID);
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Decrement_FIFO(int ID);
ECOA__boolean8 FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller_isQueueFull(ECOA__uint32 iliID);
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Set_Client_Lookup(Client_Info_Type* clientInfo);
void FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Get_Client_Lookup(ECOA__uint32 ID,
                                                                          Client_Info_Type* clientInfo);
