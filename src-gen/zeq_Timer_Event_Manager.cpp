/*
 * Keeps a fixed table that ties each registered APOS timer to the identifiers its client gave, so
 * that an expiry can be turned back into its registration and a timeout cancelled by those
 * identifiers. Both set-up calls create the timer and fill an entry under the list's lock, then
 * start the timer after releasing it. On expiry the handler thread looks the entry up by ticket,
 * which opens the one dispatch; that dispatch can be claimed once, and deleting the expired timer
 * closes it. Initialise has to create the lock and mark the entries free before the other
 * operations can work.
 */
#include "zeq_Timer_Event_Manager.hpp"

#include "ecoaLog.hpp"
#include "osl004_apos.hpp"
#include "semaphore_lock.hpp"

// An entry and the element of lookupGeneration at the same index belong together: they are filled
// and freed in pairs under the list's lock.
zeq_Timer_Event_Manager_Timer_Lookup_List_Type zeq_Timer_Event_Manager_Timer_Lookup_List;
// Not a valid semaphore until Initialise, so that a use before it fails visibly instead of
// taking somebody else's lock.
int Timer_Event_Manager_Access_Semaphore = -1;

namespace {

// The generation of each entry's APOS timer, kept beside the list so that an entry is found by
// the exact timer that expired.
uint32_t lookupGeneration[ZEQ_TIMER_LOOKUP_ENTRIES];

// The one expiry the timer event handler is acting on, from its look-up to its deletion.
struct Dispatch {
  // Set by a successful look-up of an expiry and cleared by its deletion or by a look-up that
  // finds nothing; the other two fields count only while it is true.
  bool active;
  // Makes a claim succeed at most once for each look-up.
  bool claimed;
  Timer_Ticket ticket;
};
Dispatch dispatch;

// The list's lock; every operation but the internal Delete_Timer holds it.
class ListLock : public Semaphore_Lock {
 public:
  // The semaphore's ID is read anew at each construction, so a lock taken after Initialise uses
  // the semaphore created there.
  ListLock() : Semaphore_Lock(Timer_Event_Manager_Access_Semaphore) {}
};

timerLookupType& entryAt(int index) { return zeq_Timer_Event_Manager_Timer_Lookup_List[index]; }
// The Timer_ID alone decides whether an entry is in use; the other fields of a free entry are mere
// filler.
bool inUse(int index) { return entryAt(index).timerID != ZEQ_TIMER_LOOKUP_FREE; }

void freeEntry(int index) {
  entryAt(index) = {ZEQ_TIMER_LOOKUP_FREE, REQUEST_TIMEOUT, 0, 0, 0, 0, 0, nullptr};
  lookupGeneration[index] = 0;
}

// Gives -1 when the table is full. The caller must hold the lock until it has filled the entry, or
// another set-up could pick the same one.
int firstFreeEntry() {
  for (int i = 0; i < ZEQ_TIMER_LOOKUP_ENTRIES; ++i) {
    if (!inUse(i)) return i;
  }
  return -1;
}

int firstEntryOf(int timerID) {
  for (int i = 0; i < ZEQ_TIMER_LOOKUP_ENTRIES; ++i) {
    // Testing for use first means that a search for the free marker itself finds nothing.
    if (inUse(i) && entryAt(i).timerID == timerID) return i;
  }
  return -1;
}

// A Timer_ID can be used again, so the generation must match too. With timer 3 held at generation
// 8, a ticket {3, 7} from an earlier timer gives -1 instead of the newcomer's entry.
int entryOf(Timer_Ticket ticket) {
  const int index = firstEntryOf(ticket.timerID);
  return index >= 0 && lookupGeneration[index] == ticket.generation ? index : -1;
}

ECOA__return_status stopStatusCode(Stop_Timer_Status_Type status) {
  switch (status) {
    case Stop_Timer_OK: return 0;
    case Stop_Timer_Already_Stopped: return 4;
    case Stop_Timer_Invalid_Timer: return 4;
    case Stop_Timer_Failed: return 0;
    case Invalid_Stop_Timer_Param: return 10;
  }
  return 0;
}

ECOA__return_status deleteStatusCode(Delete_Timer_Status_Type status) {
  switch (status) {
    case Delete_Timer_OK: return 0;
    case Delete_Timer_Still_Running: return 9;
    case Delete_Timer_Invalid_Timer: return 4;
    case Invalid_Delete_Timer_Param: return 10;
  }
  return 0;
}

// A deletion of a timer that no entry holds touches no APOS timer: its Timer_ID may be free, or
// already another client's, and is reported as an invalid timer.
const ECOA__return_status TIMER_NOT_HELD = deleteStatusCode(Delete_Timer_Invalid_Timer);

// Copies under the caller's lock, so the values stay good after the entry is freed. Only the
// timerArgs pointer is copied, not what it points to.
void copyOut(int index, Timer_Type* type, ECOA__uint32* compInstID, ECOA__uint32* modInstID,
             ECOA__uint32* operationID, ECOA__uint32* serviceOpUID, ECOA__uint32* seqNum, void** timerArgs) {
  const timerLookupType& entry = entryAt(index);
  *type = entry.timerType;
  *compInstID = entry.compInstID;
  *modInstID = entry.modInstID;
  *operationID = entry.operationID;
  *serviceOpUID = entry.serviceOpUID;
  *seqNum = entry.seqNum;
  *timerArgs = entry.timerArgs;
}

// Both kinds of set-up: `record` holds everything but the Timer_ID.
void setUp(ECOA__duration time, timerLookupType record, ECOA__return_status* error, Timer_Ticket* ticket) {
  // Outlives the locked block below, so that the start and its failure path can name this exact
  // timer without relying on an index that may have been freed meanwhile.
  Timer_Ticket registered;
  {
    ListLock lock;
    Create_Timer_Status_Type createStatus;
    int timerID = 0;
    Create_Timer(Time_Type{time.seconds, time.nanoseconds}, &timerID, &createStatus);
    if (createStatus != Create_Timer_OK) {
      *error = ZEQ_TIMER_SETUP_FAILED;
      return;
    }
    const int index = firstFreeEntry();
    if (index < 0) {
      ECOA__return_status ignored;
      // With no entry to hold it, the new timer could never be looked up or cancelled, so it is
      // deleted again. The internal Delete_Timer is used because the lock is already held here.
      zeq_Timer_Event_Manager__Delete_Timer(timerID, &ignored);
      *error = ZEQ_TIMER_SETUP_FAILED;
      return;
    }
    record.timerID = timerID;
    entryAt(index) = record;
    lookupGeneration[index] = Get_Timer_Generation(timerID);
    registered = {timerID, lookupGeneration[index]};
    // Handed out before the timer starts, so the client has its ticket before an expiry can be
    // dispatched. It is also written when the start then fails: the error decides whether it is of
    // use.
    if (ticket != nullptr) *ticket = registered;
  }
  Start_Timer_Status_Type startStatus;
  Start_Timer(registered.timerID, &startStatus);
  if (startStatus != Start_Timer_OK) {
    // A timer that never runs would hold its entry, and whatever the client keeps for it, for
    // ever; the client is told instead, as for a timer that could not be created.
    ListLock lock;
    // The lock was released for the start, so a cancellation may have removed the entry since.
    // Searching again by ticket keeps this path from deleting a timer that is no longer this one.
    const int index = entryOf(registered);
    if (index >= 0) {
      ECOA__return_status ignored;
      zeq_Timer_Event_Manager__Delete_Timer(registered.timerID, &ignored);
      freeEntry(index);
    }
    *error = ZEQ_TIMER_SETUP_FAILED;
    return;
  }
  *error = 0;
}

}  // namespace

// Resets the table alone: no APOS timer is stopped or deleted here. If the lock cannot be created,
// that is logged and the reset still goes on.
void zeq_Timer_Event_Manager__Initialise() {
  Create_Semaphore_Status_Type status;
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Timer_Event_Manager_Access_Semaphore, &status);
  if (status != Create_Semaphore_OK) logDiagnostic(ZEQ_DIAGNOSTIC(TIMER_MANAGER_LOCK_NOT_CREATED));
  for (int i = 0; i < ZEQ_TIMER_LOOKUP_ENTRIES; ++i) freeEntry(i);
  dispatch = {};
}

void zeq_Timer_Event_Manager__Setup_Timer(ECOA__duration time, Timer_Type type, ECOA__uint32 compInstID,
                                          ECOA__uint32 modInstID, ECOA__uint32 operationID, ECOA__uint32 seqNum,
                                          void* timerArgs, ECOA__return_status* error, Timer_Ticket* ticket) {
  setUp(time, {ZEQ_TIMER_LOOKUP_FREE, type, compInstID, modInstID, operationID, 0, seqNum, timerArgs}, error, ticket);
}

void zeq_Timer_Event_Manager__Setup_RequestQoS_Timer(ECOA__duration time, Timer_Type type, ECOA__uint32 serviceOpUID,
                                                     ECOA__uint32 seqNum, ECOA__return_status* error) {
  // Such a timer is known by serviceOpUID and seqNum, so the component fields stay 0; it has no
  // arguments and its caller receives no ticket.
  setUp(time, {ZEQ_TIMER_LOOKUP_FREE, type, 0, 0, 0, serviceOpUID, seqNum, nullptr}, error, nullptr);
}

Timer_Manager_Error_Type zeq_Timer_Event_Manager__Get_Timer(int timerID, Timer_Type* type, ECOA__uint32* compInstID,
                                                            ECOA__uint32* modInstID, ECOA__uint32* operationID,
                                                            ECOA__uint32* serviceOpUID, ECOA__uint32* seqNum,
                                                            void** timerArgs) {
  // Searches by Timer_ID without a generation, so it finds whichever timer holds the ID now. On
  // failure the outputs are left unwritten.
  ListLock lock;
  const int index = firstEntryOf(timerID);
  if (index < 0) return Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
  copyOut(index, type, compInstID, modInstID, operationID, serviceOpUID, seqNum, timerArgs);
  return Timer_Manager_Error_Type_OK;
}

// Takes no lock and leaves the table alone: callers hold the lock and free the entry themselves.
// The deletion's code is the one that remains in error: a stop reporting Already_Stopped writes 4,
// and a deletion that then succeeds replaces it with 0.
void zeq_Timer_Event_Manager__Delete_Timer(int aposTimerID, ECOA__return_status* error) {
  Stop_Timer_Status_Type stopStatus;
  Stop_Timer(aposTimerID, &stopStatus);
  *error = stopStatusCode(stopStatus);
  Delete_Timer_Status_Type deleteStatus;
  Delete_Timer(aposTimerID, &deleteStatus);
  *error = deleteStatusCode(deleteStatus);
}

void zeq_Timer_Event_Manager__Delete_Timer_ByID(int aposTimerID, ECOA__return_status* error) {
  ListLock lock;
  if (firstEntryOf(aposTimerID) < 0) {
    *error = TIMER_NOT_HELD;
    return;
  }
  zeq_Timer_Event_Manager__Delete_Timer(aposTimerID, error);
  // The entry is freed whatever code the deletion gave, so the table never keeps a timer that its
  // client has given up.
  for (int i = 0; i < ZEQ_TIMER_LOOKUP_ENTRIES; ++i) {
    if (inUse(i) && entryAt(i).timerID == aposTimerID) freeEntry(i);
  }
}

// Cancels by the full key of type, three identifiers and sequence number. OK means that a matching
// entry was found and freed, not that APOS reported success.
Timer_Manager_Error_Type zeq_Timer_Event_Manager__Delete_Timer_ID(Timer_Type type, ECOA__uint32 compInstID,
                                                                  ECOA__uint32 modInstID, ECOA__uint32 operationID,
                                                                  ECOA__uint32 seqNum) {
  ListLock lock;
  Timer_Manager_Error_Type result = Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
  for (int i = 0; i < ZEQ_TIMER_LOOKUP_ENTRIES; ++i) {
    const timerLookupType& entry = entryAt(i);
    if (!inUse(i) || entry.timerType != type || entry.compInstID != compInstID || entry.modInstID != modInstID ||
        entry.operationID != operationID || entry.seqNum != seqNum) {
      continue;
    }
    ECOA__return_status ignored;
    // entry refers into the table, so its Timer_ID has to be used before freeEntry overwrites it.
    zeq_Timer_Event_Manager__Delete_Timer(entry.timerID, &ignored);
    freeEntry(i);
    result = Timer_Manager_Error_Type_OK;
    // A dynamic trigger cancels every pending timeout of its key at once.
    if (type != DYNTRIG_TIMER) break;
  }
  return result;
}

Timer_Manager_Error_Type zeq_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(ECOA__uint32 serviceOpUID,
                                                                             ECOA__uint32 seqNum) {
  ListLock lock;
  for (int i = 0; i < ZEQ_TIMER_LOOKUP_ENTRIES; ++i) {
    const timerLookupType& entry = entryAt(i);
    // The type is fixed here: an entry registered with a type other than REQUEST_QOS_TIMEOUT is
    // not found, even if both identifiers match.
    if (inUse(i) && entry.timerType == REQUEST_QOS_TIMEOUT && entry.serviceOpUID == serviceOpUID &&
        entry.seqNum == seqNum) {
      ECOA__return_status ignored;
      zeq_Timer_Event_Manager__Delete_Timer(entry.timerID, &ignored);
      freeEntry(i);
      return Timer_Manager_Error_Type_OK;
    }
  }
  return Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
}

Timer_Manager_Error_Type zeq_Timer_Event_Manager__Get_Expired_Timer(Timer_Ticket expired, Timer_Type* type,
                                                                    ECOA__uint32* compInstID, ECOA__uint32* modInstID,
                                                                    ECOA__uint32* operationID,
                                                                    ECOA__uint32* serviceOpUID, ECOA__uint32* seqNum,
                                                                    void** timerArgs) {
  ListLock lock;
  const int index = entryOf(expired);
  if (index < 0) {
    // Clears any earlier dispatch as well, so that nothing can be claimed after a look-up that
    // failed.
    dispatch = {};
    return Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
  }
  copyOut(index, type, compInstID, modInstID, operationID, serviceOpUID, seqNum, timerArgs);
  // The entry stays in the table during the dispatch, so a cancellation can still remove it before
  // the claim.
  dispatch = {true, false, expired};
  return Timer_Manager_Error_Type_OK;
}

bool zeq_Timer_Event_Manager__Claim_Dispatched_Timer(Timer_Ticket ticket) {
  ListLock lock;
  // The last test settles the race with a cancellation: if the entry was deleted after the
  // look-up, the dispatch is still active but the claim fails. Both sides hold the lock, so
  // whichever comes first wins.
  if (!dispatch.active || dispatch.claimed || !(dispatch.ticket == ticket) || entryOf(ticket) < 0) return false;
  dispatch.claimed = true;
  return true;
}

void zeq_Timer_Event_Manager__Delete_Expired_Timer(Timer_Ticket expired, ECOA__return_status* error) {
  ListLock lock;
  // Closed before the search, so the dispatch ends even when the client has already cancelled the
  // timer and its entry is gone.
  dispatch = {};
  const int index = entryOf(expired);
  if (index < 0) {
    *error = TIMER_NOT_HELD;
    return;
  }
  // The ticket was matched under this same lock, so a timer registered under the same Timer_ID
  // during the dispatch is left alone.
  zeq_Timer_Event_Manager__Delete_Timer(expired.timerID, error);
  freeEntry(index);
}
