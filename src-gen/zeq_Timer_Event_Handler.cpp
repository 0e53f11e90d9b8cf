#include "zeq_Timer_Event_Handler.hpp"

#include <unistd.h>

void zeq_Timer_Event_Handler__Event_Handler() {
  Health_Claim(Platform_Part::TIMER_EVENT_HANDLER);
  // Without the expiry queue (start-up names it among the parts it went without) no expiry can
  // ever come: the handler waits for good, idle, rather than failing its wait once a second.
  if (Wait_For_Event__QueueID == nullptr) {
    Health_Waiting(Platform_Part::TIMER_EVENT_HANDLER, [] {
      for (;;) pause();
    });
  }
  for (;;) zeq_Timer_Event_Handler__Handle_Next_Event();
}
