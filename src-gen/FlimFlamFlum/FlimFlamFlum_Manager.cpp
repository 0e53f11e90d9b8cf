#include "FlimFlamFlum_Manager.hpp"

#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_Ticker_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller.hpp"
#include "ECOA_Platform.hpp"
#include "apos_console.hpp"
#include "apos_health.hpp"
#include "ecoaLog.hpp"
#include "osl004_apos.hpp"
#include "semaphore_lock.hpp"

// The triggers' IDs index dtStateList, and with their operation IDs they route timer expiries.
static_assert(FlimFlamFlum_DL_Trig1_Table::moduleInstanceID < 3 && FlimFlamFlum_DL_Trig2_Table::moduleInstanceID < 3 &&
              FlimFlamFlum_DL_Trig3_Table::moduleInstanceID < 3);
// Two triggers with one ID would share an entry of dtStateList and overwrite each other's state.
static_assert(FlimFlamFlum_DL_Trig1_Table::moduleInstanceID != FlimFlamFlum_DL_Trig2_Table::moduleInstanceID &&
              FlimFlamFlum_DL_Trig1_Table::moduleInstanceID != FlimFlamFlum_DL_Trig3_Table::moduleInstanceID &&
              FlimFlamFlum_DL_Trig2_Table::moduleInstanceID != FlimFlamFlum_DL_Trig3_Table::moduleInstanceID);
static_assert(FlimFlamFlum_DL_Trig1_Table::operationID != FlimFlamFlum_DL_Trig2_Table::operationID &&
              FlimFlamFlum_DL_Trig1_Table::operationID != FlimFlamFlum_DL_Trig3_Table::operationID &&
              FlimFlamFlum_DL_Trig2_Table::operationID != FlimFlamFlum_DL_Trig3_Table::operationID);
// Raise_Fatal_Error picks the thread to replace by module ID, so the two modules must be told
// apart by it.
static_assert(FlimFlamFlum_modA_Instance_Table::moduleID != FlimFlamFlum_modB_Instance_Table::moduleID);

// Last reported state of each trigger. The index does not follow the names: Trig2 is 0, Trig1 is 1
// and Trig3 is 2. Read and written with FlimFlamFlum_Manager_Mutex held.
DTStateListType dtStateList = {0, 0, 0};
// Rises on a RUNNING report and falls when a trigger recorded as RUNNING reports another state;
// guarded by the same mutex.
int numOfRunningDTs = 0;
int FlimFlamFlum_Manager_Semaphore = 0;
int FlimFlamFlum_Manager_Mutex = 0;

// The thread IDs are filled in through startThread. A module's ID variable is passed to
// Create_Thread again when its thread is replaced after a fatal error.
int FlimFlamFlum_DL_Trig1_Controller__ProcessQueue_Thread_ID = 0;
int FlimFlamFlum_DL_Trig2_Controller__ProcessQueue_Thread_ID = 0;
int FlimFlamFlum_DL_Trig3_Controller__ProcessQueue_Thread_ID = 0;
int FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Trigger_0_Thread_ID = 0;
int FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID = 0;
int FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID = 0;

namespace {

// Whether the thread runs. A thread that the ticker or a module lacks leaves that component
// silent (APOS has said what failed).
template <auto Entry>
bool startThread(unsigned char priority, int* threadID) {
  Thread_Attr_Type threadAttr = {Sched_FIFO, priority, FlimFlamFlum_COMPONENT_STACK};
  // Written by Create_Thread only when it finds a free slot.
  Create_Thread_Status_Type status = Create_Thread_Max_Number_Threads_Exceeded;
  Create_Thread(&threadAttr, APOS_Entry<Entry>(), nullptr, threadID, &status);
  // Only startTrigger acts on this result; Start and Raise_Fatal_Error go on whatever it is for
  // the ticker and the modules.
  return status == Create_Thread_Call_OK;
}

// The ticker and the modules at start: the PD goes on without one whose thread did not start, and
// the health check counts that part missing.
template <auto Entry>
void startPart(unsigned char priority, int* threadID, Platform_Part part) {
  if (!startThread<Entry>(priority, threadID)) Health_Record_Missing(part);
}

// A trigger that can never report RUNNING would keep Start waiting for ever, and nothing after it
// (the ticker, the modules, the heartbeat, the ELI receiver) would ever run: the PD ends instead,
// naming the trigger.
template <auto Entry, typename Table, typename Trigger>
void startTrigger(Trigger& trigger, int* threadID) {
  if (!trigger.Initialize_Queued()) {
    logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_INITIALIZE_NOT_QUEUED, Table::logName));
  } else if (!startThread<Entry>(FlimFlamFlum_DL_TRIGGER_PRIORITY, threadID)) {
    logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_THREAD_NOT_STARTED, Table::logName));
  } else {
    return;
  }
  APOS_Console_Exit(1);
}

}  // namespace

void FlimFlamFlum_Manager__Initialise() {
  Create_Semaphore_Status_Type status;
  Create_Semaphore(0, 1, Queuing_Discipline_FIFO, &FlimFlamFlum_Manager_Semaphore, &status);
  if (status != Create_Semaphore_OK) {
    logDiagnostic(ZEQ_DIAGNOSTIC(DEPLOYMENT_SIGNAL_NOT_CREATED, status));
  }
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &FlimFlamFlum_Manager_Mutex, &status);
  if (status != Create_Semaphore_OK) {
    logDiagnostic(ZEQ_DIAGNOSTIC(DEPLOYMENT_LOCK_NOT_CREATED, status));
  }

  FlimFlamFlum_DL_Trig1_Controller__Initialise();
  FlimFlamFlum_DL_Trig2_Controller__Initialise();
  FlimFlamFlum_DL_Trig3_Controller__Initialise();
  FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Initialise();
  FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Initialise();
  FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Initialise();
}

void FlimFlamFlum_Manager__Start() {
  startTrigger<&FlimFlamFlum_DL_Trig1_Controller__ProcessQueue, FlimFlamFlum_DL_Trig1_Table>(
      FlimFlamFlum_DL_Trig1, &FlimFlamFlum_DL_Trig1_Controller__ProcessQueue_Thread_ID);
  startTrigger<&FlimFlamFlum_DL_Trig2_Controller__ProcessQueue, FlimFlamFlum_DL_Trig2_Table>(
      FlimFlamFlum_DL_Trig2, &FlimFlamFlum_DL_Trig2_Controller__ProcessQueue_Thread_ID);
  startTrigger<&FlimFlamFlum_DL_Trig3_Controller__ProcessQueue, FlimFlamFlum_DL_Trig3_Table>(
      FlimFlamFlum_DL_Trig3, &FlimFlamFlum_DL_Trig3_Controller__ProcessQueue_Thread_ID);

  // Posted by the counting step when the third trigger reports RUNNING.
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  Wait_For_Semaphore(FlimFlamFlum_Manager_Semaphore, &forever, &waitStatus);

  startPart<&FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Trigger_0>(
      FlimFlamFlum_TICKER_PRIORITY, &FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Trigger_0_Thread_ID,
      FlimFlamFlum_Ticker_Table::healthPart);
  startPart<&FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue>(
      FlimFlamFlum_MODULE_PRIORITY, &FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID,
      FlimFlamFlum_modA_Instance_Table::healthPart);
  startPart<&FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue>(
      FlimFlamFlum_MODULE_PRIORITY, &FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID,
      FlimFlamFlum_modB_Instance_Table::healthPart);
}

void FlimFlamFlum_Manager__Module_State_Change_Notification(ECOA__uint32 moduleInstanceID, ECOA__uint32 newState) {
  Semaphore_Lock locked(FlimFlamFlum_Manager_Mutex);
  // Keeps the index within the three entries of dtStateList: IDs 0 to 2 pass, while modB (4) and
  // modA (5) are ignored.
  if (moduleInstanceID <= FlimFlamFlum_DL_Trig3_ID) FlimFlamFlum_Manager__DT_State_Change_Handler(moduleInstanceID, newState);
}

// Must be called with the manager's mutex held, as the notification above does. With three
// triggers going RUNNING in turn the count goes 1, 2, 3, and the third report posts the semaphore.
void FlimFlamFlum_Manager__DT_State_Change_Handler(ECOA__uint32 moduleInstanceID, ECOA__uint32 newState) {
  if (newState == ECOA_Platform__module_states_type_RUNNING) {
    numOfRunningDTs += 1;
    if (numOfRunningDTs == 3) {
      Post_Semaphore_Status_Type status;
      Post_Semaphore(FlimFlamFlum_Manager_Semaphore, &status);
    }
  }
  // Only a trigger leaving RUNNING lowers the count; a step between two other states, such as IDLE
  // to READY, leaves it alone.
  if (newState != ECOA_Platform__module_states_type_RUNNING &&
      dtStateList[moduleInstanceID] == ECOA_Platform__module_states_type_RUNNING) {
    numOfRunningDTs -= 1;
  }
  // Stored last, because the test above needs the previous state.
  dtStateList[moduleInstanceID] = newState;
}

// Runs on the faulting module's queue thread, which ends once this returns; the fresh thread
// takes its place on the same queue. Nothing is queued again: every component stays IDLE.
void FlimFlamFlum_Manager__Raise_Fatal_Error(ECOA__uint32 moduleID) {
  // The resets come before the new thread is created, so that it starts on the reset state. The
  // ticker is not among them.
  FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__Reinitialise();
  FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Reinitialise();
  FlimFlamFlum_DL_Trig2_Controller__Reinitialise();
  FlimFlamFlum_DL_Trig1_Controller__Reinitialise();
  FlimFlamFlum_DL_Trig3_Controller__Reinitialise();

  // Only the faulting module loses its thread, so only that one is replaced. Any other ID starts
  // no thread.
  if (moduleID == FlimFlamFlum_modB_ID) {
    startThread<&FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue>(
        FlimFlamFlum_MODULE_PRIORITY, &FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID);
  } else if (moduleID == FlimFlamFlum_modA_ID) {
    startThread<&FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue>(
        FlimFlamFlum_MODULE_PRIORITY, &FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID);
  }
}
