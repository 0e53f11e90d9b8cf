#include "apos_console.hpp"
#include "posix_apos_binding.hpp"
#include "zeq_PD_Controller.hpp"

// The PD takes no arguments and never returns: after start-up it supervises until it is killed.
int main() {
  // Before any thread: the console's writer, and the signals a failed console write would raise.
  APOS_Console_Start();
  posix_apos_binding__Initialise();
  zeq_PD_Controller__Initialise();
  for (;;) zeq_PD_Controller__Supervise();
}
