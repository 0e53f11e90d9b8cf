// What a dynamic trigger does with its requests: a table of ten slots, one per pending delay, each
// holding a copy of its request's parameters and bound to the one-shot timeout that the timer
// event manager runs for it, until the delay has run out or is cancelled. The handlers run on the
// trigger's queue thread; an expiry takes its slot on the timer event handler's thread. The slot
// lock separates the two: it is held by every reading or change of the table, including the
// set-up and cancellation of the slots' timeouts, and never across a delivery to a module
// instance.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ECOA.hpp"
#include "ECOA_time_utils.hpp"
#include "ecoaLog.hpp"
#include "event_parameters.hpp"
#include "osl004_apos.hpp"
#include "semaphore_lock.hpp"
#include "zeq_Timer_Event_Manager.hpp"

constexpr size_t DYNAMIC_TRIGGER_SLOTS = 10;
// The component instance every dynamic trigger registers its timeouts with; the timer event
// handler routes them by it too.
constexpr ECOA__uint32 DYNAMIC_TRIGGER_COMP_INST_ID = 0;

// A slot keeps its request's parameters (Params is void for a trigger whose event carries none).
template <typename Params>
struct Dynamic_Trigger_Slot {
  bool isActive;
  Params* paramRef;  // owned by the slot; null when free
};
template <>
struct Dynamic_Trigger_Slot<void> {
  bool isActive;
};

template <typename Params>
using Dynamic_Trigger_Context = std::array<Dynamic_Trigger_Slot<Params>, DYNAMIC_TRIGGER_SLOTS>;

// What remains until `expiryTime` at `now`; nothing once it is reached or past.
inline ECOA__duration Dynamic_Trigger_Time_Left(ECOA__global_time expiryTime, ECOA__global_time now) {
  const bool past = now.seconds > expiryTime.seconds ||
                    (now.seconds == expiryTime.seconds && now.nanoseconds > expiryTime.nanoseconds);
  if (past) return {0, 0};
  return ECOA_subtractTimes(expiryTime, now);
}

inline ECOA__duration Dynamic_Trigger_Time_Left(ECOA__global_time expiryTime) {
  ECOA__global_time now;
  // A failed reading leaves 0 s 0 ns, and what remains is then the whole expiry time.
  ECOA_setTimestamp(&now);
  return Dynamic_Trigger_Time_Left(expiryTime, now);
}

// The table binds the delay logic to its trigger:
//   using Params = LogItem_Event_Params or void;
//   static constexpr const char* logName;                     "DL_Trig1" in "FlimFlamFlum_DL_Trig1 ..."
//   static constexpr ECOA__uint32 moduleInstanceID, operationID;   the trigger's timer identifiers
//   static ECOA__duration timeLeft(ECOA__global_time expiryTime);  the trigger's own
template <typename Table>
class Dynamic_Trigger_Delay_Logic {
 public:
  using Params = typename Table::Params;
  using Context = Dynamic_Trigger_Context<Params>;
  static constexpr bool hasParams = !std::is_void_v<Params>;

  Context context{};
  int slotLock = 0;
  // A pending delay's timer argument is the address of its slot's entry here: it stays valid for
  // as long as the process runs, whatever happens to the slot.
  std::array<ECOA__uint32, DYNAMIC_TRIGGER_SLOTS> slotIndex = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The timeout each active slot is bound to. An expiry is delivered only while its slot is still
  // bound to the timeout being dispatched: never after a reset or for a request that took the
  // slot since.
  std::array<Timer_Ticket, DYNAMIC_TRIGGER_SLOTS> slotTimer{};

  void Create_Slot_Lock() {
    Create_Semaphore_Status_Type status;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &slotLock, &status);
    if (status != Create_Semaphore_OK) {
      logDiagnostic(ZEQ_DIAGNOSTIC(SLOT_LOCK_NOT_CREATED, Table::logName));
    }
  }

  // Start-up: every slot free. Releasing (rather than only clearing) keeps a later INITIALIZE from
  // losing a parameter copy that a slot still owns.
  void INITIALIZE__received(Context* table) {
    Semaphore_Lock locked(slotLock);
    for (auto& slot : *table) Release(slot);
  }

  void in__received(Context* table, const ECOA__global_time* expiryTime, const ECOA__int32 a, const zeq__LogItem* b)
    requires hasParams
  {
    Take_Slot(table, expiryTime, [a, b](Params* copy) {
      copy->a = a;
      memcpy(&copy->b, b, sizeof(zeq__LogItem));
    });
  }

  void in__received(Context* table, const ECOA__global_time* expiryTime)
    requires(!hasParams)
  {
    Take_Slot(table, expiryTime, [](auto*) {});
  }

  // Cancels every pending delay of the trigger. An expiry that the timer event handler has looked
  // up but whose slot it has not yet taken finds the slot released and delivers nothing.
  void reset__received(Context* table) {
    Semaphore_Lock locked(slotLock);
    zeq_Timer_Event_Manager__Delete_Timer_ID(DYNTRIG_TIMER, DYNAMIC_TRIGGER_COMP_INST_ID, Table::moduleInstanceID,
                                             Table::operationID, 0);
    for (auto& slot : *table) Release(slot);
  }

  // The expiry of the delay in slot `index`: its parameters are copied out and the slot is freed.
  // A slot found free was released by a reset after its timer had run out: there is nothing to
  // deliver for it. Returns whether there is.
  bool Take_Expired(ECOA__uint32 index, Params* parameters)
    requires hasParams
  {
    if (index >= DYNAMIC_TRIGGER_SLOTS) return false;
    Semaphore_Lock locked(slotLock);
    auto& slot = context[index];
    if (!slot.isActive || slot.paramRef == nullptr || !Claim(index)) return false;
    memcpy(parameters, slot.paramRef, sizeof(Params));
    Release(slot);
    return true;
  }

  bool Take_Expired(ECOA__uint32 index)
    requires(!hasParams)
  {
    if (index >= DYNAMIC_TRIGGER_SLOTS) return false;
    Semaphore_Lock locked(slotLock);
    auto& slot = context[index];
    if (!slot.isActive || !Claim(index)) return false;
    Release(slot);
    return true;
  }

 private:
  bool Claim(ECOA__uint32 index) { return zeq_Timer_Event_Manager__Claim_Dispatched_Timer(slotTimer[index]); }

  static void Release(Dynamic_Trigger_Slot<Params>& slot) {
    if constexpr (hasParams) {
      free(slot.paramRef);
      slot.paramRef = nullptr;
    }
    slot.isActive = false;
  }

  template <typename Fill>
  void Take_Slot(Context* table, const ECOA__global_time* expiryTime, Fill fill) {
    ECOA__duration delay = Table::timeLeft(*expiryTime);
    Semaphore_Lock locked(slotLock);
    size_t index = 0;
    while (index < DYNAMIC_TRIGGER_SLOTS && (*table)[index].isActive) ++index;
    if (index == DYNAMIC_TRIGGER_SLOTS) {
      logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_OUT_OF_TIMERS, Table::logName));
      return;
    }
    auto& slot = (*table)[index];
    if constexpr (hasParams) {
      auto* copy = static_cast<Params*>(malloc(sizeof(Params)));
      if (copy == nullptr) {
        logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_PARAMETERS_WITHOUT_MEMORY, Table::logName));
        return;
      }
      fill(copy);
      slot.paramRef = copy;
    }
    slot.isActive = true;
    // A request handled at or after its due time still gets a timer, the shortest there is: a
    // zero duration would never run out.
    if (delay.seconds == 0 && delay.nanoseconds == 0) delay.nanoseconds = 1;
    ECOA__return_status erc = 0;
    zeq_Timer_Event_Manager__Setup_Timer(delay, DYNTRIG_TIMER, DYNAMIC_TRIGGER_COMP_INST_ID, Table::moduleInstanceID,
                                         Table::operationID, 0, &slotIndex[index], &erc, &slotTimer[index]);
    if (erc != 0) {
      Release(slot);
      logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_TIMER_NOT_ALLOCATED, Table::logName, static_cast<int>(erc)));
    }
  }
};
