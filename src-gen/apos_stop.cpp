#include "apos_stop.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

#include "apos_log.hpp"
#include "osl004_apos.hpp"

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};
constexpr size_t STOP_THREAD_STACK = 256 * 1024;

sigset_t taken;  // the stop signals blocked in every thread and waited for
// Each stop signal's action when the process started, given back to it at the end.
struct sigaction startingActions[std::size(STOP_SIGNALS)];
Stop_Action stopAction = nullptr;
pthread_t stopThread;

void* stopLoop(void*) {
  Name_Calling_Thread("zeq_stop");
  for (;;) {
    siginfo_t info;
    const int signal = sigwaitinfo(&taken, &info);
    if (signal > 0) {
      stopAction(signal);
      APOS_End_By_Signal(signal);
    }
    // A stop and continue of the process ends the wait too.
    if (errno == EINTR) continue;
    // A wait that cannot be made: the stop signals are let through to this thread, which they
    // then end with their own action.
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SIGNAL_WAIT_FAILED, errno));
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    for (;;) pause();
  }
}

}  // namespace

void APOS_Take_Stop_Signals(Stop_Action stop) {
  stopAction = stop;
  sigemptyset(&taken);
  for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
    struct sigaction& action = startingActions[i];
    if (sigaction(STOP_SIGNALS[i], nullptr, &action) != 0) continue;
    if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, STOP_SIGNALS[i]);
  }
  if (sigisemptyset(&taken)) return;
  if (pthread_sigmask(SIG_BLOCK, &taken, nullptr) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SIGMASK_FAILED));
    return;
  }
  Deferred_Reports failures;
  if (Start_Ordinary_Thread(&stopThread, STOP_THREAD_STACK, stopLoop, failures) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  }
  failures.log();
}

void APOS_End_By_Signal(int signal) {
  for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
    if (STOP_SIGNALS[i] == signal) sigaction(signal, &startingActions[i], nullptr);
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Only an action that returns (a handler something before main installed) comes back here.
  _exit(128 + signal);
}
