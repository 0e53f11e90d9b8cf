// The PD's one thread that acts on timer expiries: it waits for each expiry, looks its timeout up
// in the timer event manager, dispatches it and has the manager delete it. Dynamic-trigger
// timeouts are routed to their trigger's out__send by the assembly's table.
#pragma once

#include <cstddef>

#include "ECOA.hpp"
#include "apos_health.hpp"
#include "ecoaLog.hpp"
#include "osl004_apos.hpp"
#include "zeq_Timer_Event_Manager.hpp"

[[noreturn]] void zeq_Timer_Event_Handler__Event_Handler();

// Defined by the assembly, with its routing table.
void handleDynTrigTimeout(ECOA__uint32 compInstID, ECOA__uint32 dynTrigInstID, ECOA__uint32 operationID,
                          ECOA__uint32 seqNum, void* timerArgs);

// One row of a routing table: the identifiers a trigger registers its timeouts with, and its
// expiry entry.
struct DynTrigTimeoutRoute {
  ECOA__uint32 compInstID;
  ECOA__uint32 dynTrigInstID;
  ECOA__uint32 operationID;
  void (*out__send)(void* timerArgs);
};

// Calls the expiry entry of the row that matches all three identifiers; no row, no call.
template <std::size_t N>
void routeDynTrigTimeout(const DynTrigTimeoutRoute (&table)[N], ECOA__uint32 compInstID, ECOA__uint32 dynTrigInstID,
                         ECOA__uint32 operationID, void* timerArgs) {
  for (const DynTrigTimeoutRoute& route : table) {
    if (route.compInstID == compInstID && route.dynTrigInstID == dynTrigInstID && route.operationID == operationID) {
      route.out__send(timerArgs);
      return;
    }
  }
}

// One turn of the handler's loop: wait for an expiry, look it up, dispatch it, delete it. The
// thread runs it with the assembly's dispatch; a test can run it with its own.
template <auto DynTrigDispatch = &handleDynTrigTimeout>
void zeq_Timer_Event_Handler__Handle_Next_Event() {
  Timer_Ticket expired;
  unsigned int timerID = 0;
  WFE_Status_Type waitStatus;
  Health_Waiting(Platform_Part::TIMER_EVENT_HANDLER,
                 [&] { Wait_For_Timer_Event(&timerID, &expired.generation, &waitStatus); });
  if (waitStatus != Wait_For_Event_OK) {
    logDiagnostic(ZEQ_DIAGNOSTIC(TIMER_EVENT_WAIT_FAILED, waitStatus));
    // A wait that keeps failing must not make the thread spin at its real-time priority.
    Timeout_Type pause = {1, 0};
    Sleep_Status_Type sleepStatus;
    Sleep(&pause, &sleepStatus);
    return;
  }
  expired.timerID = static_cast<int>(timerID);

  Timer_Type timerType;
  ECOA__uint32 compInstID, modInstID, operationID, serviceOpUID, seqNum;
  void* timerArgs;
  if (zeq_Timer_Event_Manager__Get_Expired_Timer(expired, &timerType, &compInstID, &modInstID, &operationID,
                                                  &serviceOpUID, &seqNum, &timerArgs) != Timer_Manager_Error_Type_OK) {
    logDiagnostic(ZEQ_DIAGNOSTIC(TIMER_EXPIRED_AFTER_RESPONSE, expired.timerID));
    return;
  }
  if (timerType != DYNTRIG_TIMER) return;
  DynTrigDispatch(compInstID, modInstID, operationID, seqNum, timerArgs);
  ECOA__return_status error;
  zeq_Timer_Event_Manager__Delete_Expired_Timer(expired, &error);
}
