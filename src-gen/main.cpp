#include "apos_console.hpp"
#include "apos_stop.hpp"
#include "posix_apos_binding.hpp"
#include "zeq_PD_Controller.hpp"

// The PD takes no arguments and never returns: after start-up it supervises until a signal ends it.
int main() {
  // Before any thread: the console's writer, and the signals a failed console write would raise.
  APOS_Console_Start();
  // Before any platform thread, so that every one inherits their block: SIGTERM and SIGINT.
  APOS_Take_Stop_Signals(&zeq_PD_Controller__Stop);
  posix_apos_binding__Initialise();
  zeq_PD_Controller__Initialise();
  zeq_PD_Controller__Report_Ready();
  for (;;) zeq_PD_Controller__Supervise();
}
