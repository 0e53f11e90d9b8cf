#include "zeq_PD_Controller.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>

#include "ECOA_append_writer.hpp"
#include "ELI_Message.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "apos_console.hpp"
#include "apos_health.hpp"
#include "apos_service_manager.hpp"
#include "apos_stop.hpp"
#include "ecoaLog.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"
#include "zeq_ELI_Support.hpp"
#include "zeq_PD_Manager.hpp"
#include "zeq_Timer_Event_Handler.hpp"
#include "zeq_Timer_Event_Manager.hpp"

ECOA__uint32 Sequence_Number = 1;
int Sequence_Number_Access_Semaphore = 0;

// Both service threads are created from this one record.
static Thread_Attr_Type threadAttr = {Sched_FIFO, ZEQ_SERVICE_THREAD_PRIORITY, ZEQ_SERVICE_THREAD_STACK};
// The ELI receive thread reads its circuit from here; it lives as long as the process.
static int* vcID_pfManager = nullptr;

void zeq_PD_Controller__Initialise() {
  if (Set_Calling_Thread_FIFO_Priority(Scale_ThreadPriority(ZEQ_MAIN_THREAD_PRIORITY, SCHED_FIFO)) != 0) {
    logDiagnostic(ZEQ_DIAGNOSTIC(MAIN_THREAD_NOT_RAISED));
  }

  Create_Semaphore_Status_Type semaphoreStatus;
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Sequence_Number_Access_Semaphore, &semaphoreStatus);
  if (semaphoreStatus != Create_Semaphore_OK) {
    logDiagnostic(ZEQ_DIAGNOSTIC(SEQUENCE_LOCK_NOT_CREATED));
  }

  zeq_PD_Manager__Initialise();
  FlimFlamFlum_Manager__Initialise();
  // Returns once every component thread runs: the triggers first, the rest once all three are RUNNING.
  FlimFlamFlum_Manager__Start();

  int threadID = 0;
  // Written by Create_Thread only when it finds a free slot.
  Create_Thread_Status_Type threadStatus = Create_Thread_Max_Number_Threads_Exceeded;

  zeq_Timer_Event_Manager__Initialise();
  Create_Thread(&threadAttr, APOS_Entry<&zeq_Timer_Event_Handler__Event_Handler>(), nullptr, &threadID,
                &threadStatus);
  if (threadStatus != Create_Thread_Call_OK) Health_Record_Missing(Platform_Part::TIMER_EVENT_HANDLER);

  zeq_delay(0, 200000);
  zeq_ELI_Support__Initialise();
  // Without its argument the receiver cannot start; the PD goes on without it, as without its thread.
  vcID_pfManager = new (std::nothrow) int(VC_PF_MANAGER_RECEIVE);
  threadStatus = Create_Thread_Max_Number_Threads_Exceeded;
  if (vcID_pfManager != nullptr) {
    Create_Thread(&threadAttr, APOS_Entry<&zeq_ELI_Support__ReceiveELIMessage>(), vcID_pfManager, &threadID,
                  &threadStatus);
  } else {
    logDiagnostic(ZEQ_DIAGNOSTIC(RECEIVER_ARGUMENT_WITHOUT_MEMORY));
  }
  if (threadStatus != Create_Thread_Call_OK) Health_Record_Missing(Platform_Part::ELI_RECEIVER);

  // Announced down first, then up: the up is sent by the change of the own status.
  zeq_PD_Manager__Send_PD_Status(PF_MANAGER_PD_ID);
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
}

void zeq_delay(unsigned int seconds, unsigned int nanoseconds) {
  Timeout_Type timeout = {seconds, nanoseconds};
  Sleep_Status_Type status;
  Sleep(&timeout, &status);
  if (status != Sleep_Call_OK) logDiagnostic(ZEQ_DIAGNOSTIC(SUPERVISION_SLEEP_FAILED, status));
}

void zeq_PD_Controller__Allocate_Sequence_Number(ECOA__uint32* SeqNum) {
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  Wait_For_Semaphore(Sequence_Number_Access_Semaphore, &forever, &waitStatus);
  *SeqNum = Sequence_Number;
  Sequence_Number = Sequence_Number + 1;
  // 0 and all-ones are never handed out.
  if (Sequence_Number == 4294967295u) Sequence_Number = 1;
  Post_Semaphore_Status_Type postStatus;
  Post_Semaphore(Sequence_Number_Access_Semaphore, &postStatus);
}

void zeq_PD_Controller__Supervise() {
  static char message[255] = "alive - sent PD status\n";
  static const int messageLength = 23;
  zeq_PD_Manager__Send_PD_Status(PF_MANAGER_PD_ID);
  logContainerLevelMessage(message, messageLength, LOG_LEVEL_CONTAINER_LEVEL_1);
  zeq_PD_Controller__Check_Health();
  zeq_delay(ZEQ_SUPERVISION_PERIOD_SECONDS, 0);
  zeq_PD_Manager__Check_PDs();
}

// The text holds every part's name at once, whatever start-up went without.
static_assert(std::char_traits<char>::length(diagnostic_format::STARTED_WITHOUT) - 2 + PLATFORM_PART_NAMES_JOINED <
              STARTED_WITHOUT_BUFFER);

void zeq_PD_Controller__Report_Missing_Parts() {
  const Missing_Parts missing = Health_Missing_Parts();
  if (missing.count == 0) return;
  char names[PLATFORM_PART_NAMES_JOINED + 1] = "";
  size_t length = 0;
  for (size_t i = 0; i < missing.count; ++i) {
    const int added = snprintf(names + length, sizeof names - length, "%s%s", i == 0 ? "" : ", ", missing.parts[i].name);
    if (added > 0) length = std::min(length + static_cast<size_t>(added), sizeof names - 1);
  }
  logDiagnostic(ZEQ_DIAGNOSTIC(STARTED_WITHOUT, names));
}

void zeq_PD_Controller__Report_Ready() {
  Service_Manager_Notify(SERVICE_MANAGER_READY);
  // Pings come once a loop: a watchdog that expects them faster ends a healthy PD.
  const uint64_t watchdog = Service_Manager_Watchdog_Microseconds();
  if (watchdog > 0 && watchdog <= uint64_t{ZEQ_SUPERVISION_PERIOD_SECONDS} * 1000000) {
    logDiagnostic(ZEQ_DIAGNOSTIC(WATCHDOG_WITHIN_LOOP, static_cast<unsigned long long>(watchdog),
                                 ZEQ_SUPERVISION_PERIOD_SECONDS));
  }
}

void zeq_PD_Controller__Check_Health() {
  static Health_Check check(ZEQ_HEALTH_LIMIT_SECONDS * 1000000000);
  const Health_Report report = check.look(Get_Monotonic_Nanoseconds());
  for (size_t i = 0; i < report.changeCount; ++i) {
    const Health_Change& change = report.changes[i];
    const char* name = Platform_Part_Name(change.part);
    switch (change.now) {
      case Part_Health::STUCK: {
        const auto seconds = static_cast<long long>(change.busyNanoseconds / 1000000000);
        logDiagnostic(ZEQ_DIAGNOSTIC(HEALTH_PART_STUCK, name, seconds));
        break;
      }
      case Part_Health::MISSING: logDiagnostic(ZEQ_DIAGNOSTIC(HEALTH_PART_MISSING, name)); break;
      case Part_Health::HEALTHY: logDiagnostic(ZEQ_DIAGNOSTIC(HEALTH_PART_RECOVERED, name)); break;
    }
  }
  if (report.healthy && Service_Manager_Watchdog_Microseconds() > 0) Service_Manager_Notify(SERVICE_MANAGER_WATCHDOG);
}

// What a stop waits for before the process ends, in this order, all within ZEQ_STOP_DRAIN_TIME of
// the signal: every line appended before it, in its file (data.log), and every line logged before
// it, out on the console.
static void drainAtStop() {
  const auto deadline = std::chrono::steady_clock::now() + ZEQ_STOP_DRAIN_TIME;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  ECOA_Append_Writer_Drain(left());
  APOS_Console_Drain(left());
}

void zeq_PD_Controller__Stop(int signal) {
  Service_Manager_Notify(SERVICE_MANAGER_STOPPING);
  drainAtStop();
  APOS_End_By_Signal(signal);
}
