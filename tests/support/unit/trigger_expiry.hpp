#pragma once

#include "ECOA.hpp"
#include "semaphore_lock.hpp"
#include "zeq_Timer_Event_Manager.hpp"

namespace zeq_test {

// The timer event handler's look-up once the timeout of a dynamic trigger's slot `index` has run
// out: the timeout becomes the one being dispatched; `timerArgs` is null if it is gone.
template <typename Trigger>
Timer_Ticket lookUpSlotTimeout(Trigger& trigger, ECOA__uint32 index, void** timerArgs) {
  Timer_Ticket ticket;
  {
    Semaphore_Lock locked(trigger.slotLock);
    ticket = trigger.slotTimer[index];
  }
  Timer_Type type;
  ECOA__uint32 compInstID, modInstID, operationID, serviceOpUID, seqNum;
  *timerArgs = nullptr;
  zeq_Timer_Event_Manager__Get_Expired_Timer(ticket, &type, &compInstID, &modInstID, &operationID, &serviceOpUID,
                                             &seqNum, timerArgs);
  return ticket;
}

// The whole of the handler's part: look-up, the trigger's out__send, deletion.
template <typename Trigger>
void expireSlot(Trigger& trigger, ECOA__uint32 index) {
  void* timerArgs;
  const Timer_Ticket ticket = lookUpSlotTimeout(trigger, index, &timerArgs);
  if (timerArgs == nullptr) return;
  trigger.out__send(timerArgs);
  ECOA__return_status error;
  zeq_Timer_Event_Manager__Delete_Expired_Timer(ticket, &error);
}

}  // namespace zeq_test
