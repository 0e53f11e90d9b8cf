#include "ECOA_append_writer.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "apos_console.hpp"
#include "apos_stop.hpp"
#include "fragment.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"
#include "zeq.hpp"
#include "zeq_PD_Controller.hpp"

// The stacks of the threads that start-up creates: the timer signal thread's, the six component
// threads' (three dynamic triggers, the Ticker, two module instances) and the two service threads'.
constexpr size_t ZEQ_THREAD_STACKS =
    APOS_TIMER_SIGNAL_STACK + 6 * size_t{FlimFlamFlum_COMPONENT_STACK} + 2 * size_t{ZEQ_SERVICE_THREAD_STACK};
// The heap at its fullest: what unfinished ELI messages may hold, a message being fragmented and
// one reassembled, and the parameter blocks of the requests and events in flight (a LogItem each).
constexpr size_t ZEQ_HEAP_RESERVE = ELI_REASSEMBLY_BUDGET + 2 * size_t{ELI_MAX_MESSAGE_SIZE} + 64 * sizeof(zeq__LogItem);

// The PD takes no arguments and never returns: after start-up it supervises until a signal ends it.
int main() {
  // Before any thread: the console's writer, and the signals a failed console write would raise.
  APOS_Console_Start();
  // Before any platform thread, so that every one inherits their block: SIGTERM and SIGINT.
  APOS_Take_Stop_Signals(&zeq_PD_Controller__Stop);
  // The writer of data.log's lines, a thread of ordinary scheduling like the two before it.
  ECOA_Append_Writer_Start();
  // The memory, locked with what is mapped so far (the stacks of those three threads)
  // before the platform's threads take theirs.
  APOS_Lock_Memory(ZEQ_THREAD_STACKS, ELI_REASSEMBLY_BUDGET, ZEQ_HEAP_RESERVE);
  posix_apos_binding__Initialise();
  zeq_PD_Controller__Initialise();
  zeq_PD_Controller__Report_Missing_Parts();
  zeq_PD_Controller__Report_Ready();
  for (;;) zeq_PD_Controller__Supervise();
}
