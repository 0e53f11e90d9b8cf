#include "posix_apos_binding.hpp"
#include "zeq_PD_Controller.hpp"

// The PD takes no arguments and never returns: after start-up it supervises until it is killed.
int main() {
  posix_apos_binding__Initialise();
  zeq_PD_Controller__Initialise();
  for (;;) zeq_PD_Controller__Supervise();
}
