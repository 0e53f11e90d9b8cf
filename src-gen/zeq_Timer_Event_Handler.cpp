#include "zeq_Timer_Event_Handler.hpp"

void zeq_Timer_Event_Handler__Event_Handler() {
  Health_Claim(Platform_Part::TIMER_EVENT_HANDLER);
  for (;;) zeq_Timer_Event_Handler__Handle_Next_Event();
}
