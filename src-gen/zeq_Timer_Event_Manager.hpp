// The PD's table of pending timeouts. A client sets up a timeout with the identifiers of what is
// to happen at its expiry; the manager creates and starts a one-shot APOS timer for it and keeps
// the identifiers against the timer. The timer event handler looks each expiry up here, acts on
// it and deletes it; clients cancel their timeouts by identifiers.
#pragma once

#include <cstdint>

#include "ECOA.hpp"

enum Timer_Type : int32_t { REQUEST_TIMEOUT = 0, REQUEST_QOS_TIMEOUT = 1, DYNTRIG_TIMER = 2 };

enum Timer_Manager_Error_Type : int32_t {
  Timer_Manager_Error_Type_OK = 0,
  Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER = 1
};

constexpr int ZEQ_TIMER_LOOKUP_ENTRIES = 100;
constexpr int ZEQ_TIMER_LOOKUP_FREE = -1;

// What a set-up reports when no timer runs for it.
constexpr ECOA__return_status ZEQ_TIMER_SETUP_FAILED = 1;

struct timerLookupType {
  int timerID;  // APOS Timer_ID; ZEQ_TIMER_LOOKUP_FREE marks a free entry
  Timer_Type timerType;
  ECOA__uint32 compInstID;
  ECOA__uint32 modInstID;
  ECOA__uint32 operationID;
  ECOA__uint32 serviceOpUID;
  ECOA__uint32 seqNum;
  void* timerArgs;  // the client's; stored and handed back, never read through
};
typedef timerLookupType zeq_Timer_Event_Manager_Timer_Lookup_List_Type[ZEQ_TIMER_LOOKUP_ENTRIES];

// Both only under Timer_Event_Manager_Access_Semaphore.
extern zeq_Timer_Event_Manager_Timer_Lookup_List_Type zeq_Timer_Event_Manager_Timer_Lookup_List;
extern int Timer_Event_Manager_Access_Semaphore;

// One timeout's identity: its APOS timer and that timer's generation. Timer_IDs are reused lowest
// first, so the ID alone may already name a newer timeout by the time an expiry is acted upon.
struct Timer_Ticket {
  int timerID;
  uint32_t generation;
  friend bool operator==(const Timer_Ticket&, const Timer_Ticket&) = default;
};

void zeq_Timer_Event_Manager__Initialise();

// `ticket`, if given, receives the new timeout's identity before its timer starts.
void zeq_Timer_Event_Manager__Setup_Timer(ECOA__duration time, Timer_Type type, ECOA__uint32 compInstID,
                                          ECOA__uint32 modInstID, ECOA__uint32 operationID, ECOA__uint32 seqNum,
                                          void* timerArgs, ECOA__return_status* error, Timer_Ticket* ticket = nullptr);
void zeq_Timer_Event_Manager__Setup_RequestQoS_Timer(ECOA__duration time, Timer_Type type, ECOA__uint32 serviceOpUID,
                                                     ECOA__uint32 seqNum, ECOA__return_status* error);

Timer_Manager_Error_Type zeq_Timer_Event_Manager__Get_Timer(int timerID, Timer_Type* type, ECOA__uint32* compInstID,
                                                            ECOA__uint32* modInstID, ECOA__uint32* operationID,
                                                            ECOA__uint32* serviceOpUID, ECOA__uint32* seqNum,
                                                            void** timerArgs);
void zeq_Timer_Event_Manager__Delete_Timer_ByID(int aposTimerID, ECOA__return_status* error);
Timer_Manager_Error_Type zeq_Timer_Event_Manager__Delete_Timer_ID(Timer_Type type, ECOA__uint32 compInstID,
                                                                  ECOA__uint32 modInstID, ECOA__uint32 operationID,
                                                                  ECOA__uint32 seqNum);
Timer_Manager_Error_Type zeq_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(ECOA__uint32 serviceOpUID,
                                                                             ECOA__uint32 seqNum);

// Stops and deletes one APOS timer; the caller holds the lock.
void zeq_Timer_Event_Manager__Delete_Timer(int aposTimerID, ECOA__return_status* error);

// The expiry path of the timer event handler, one expiry at a time. Get_Expired_Timer finds the
// timeout of exactly that timer and makes it the one being dispatched; a client acting on the
// dispatch claims it once, and only while the timeout is still registered (a cancellation removes
// it); Delete_Expired_Timer removes that timeout only, never a newer one on the same Timer_ID,
// and ends the dispatch.
Timer_Manager_Error_Type zeq_Timer_Event_Manager__Get_Expired_Timer(Timer_Ticket expired, Timer_Type* type,
                                                                    ECOA__uint32* compInstID, ECOA__uint32* modInstID,
                                                                    ECOA__uint32* operationID,
                                                                    ECOA__uint32* serviceOpUID, ECOA__uint32* seqNum,
                                                                    void** timerArgs);
bool zeq_Timer_Event_Manager__Claim_Dispatched_Timer(Timer_Ticket ticket);
void zeq_Timer_Event_Manager__Delete_Expired_Timer(Timer_Ticket expired, ECOA__return_status* error);
