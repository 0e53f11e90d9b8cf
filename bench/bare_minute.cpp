// The floor of the PD's normal running: the same events on the same threads at the same
// priorities, each doing the system calls the PD's road for it makes, and nothing else. A tick
// every 3 s appends a line to data.log on the module's thread; a heartbeat every 5 s sends a status
// and logs its line; on the fifth tick of each 21 four chains of delays start, each delay a
// one-shot timer whose signal goes through a signal thread and a handler thread to the module's
// thread, which logs the event and asks for the next delay; the 21st tick cancels what is pending.
// Every wait blocks. Runs until it is killed.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ELI_wire.hpp"
#include "fifo_thread.hpp"

namespace {

int sock = -1;
sockaddr_in pfManager, monitoring;

void sendTo(const sockaddr_in& to, const char* bytes, size_t size) {
  sendto(sock, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A log line as the PD routes one: its console copy and its monitoring copy.
void logLine(const char* console, const char* monitor) {
  fputs(console, stdout);
  fflush(stdout);
  sendTo(monitoring, monitor, strlen(monitor));
}

timespec realNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// A bounded queue of events for one thread: a lock and a counting semaphore.
class Event_Queue {
 public:
  Event_Queue() {
    sem_init(&count_, 0, 0);
    pthread_mutex_init(&lock_, nullptr);
  }
  void put(int event) {
    pthread_mutex_lock(&lock_);
    ring_[write_++ % ring_.size()] = event;
    pthread_mutex_unlock(&lock_);
    sem_post(&count_);
  }
  int take() {
    while (sem_wait(&count_) != 0) {
    }
    pthread_mutex_lock(&lock_);
    const int event = ring_[read_++ % ring_.size()];
    pthread_mutex_unlock(&lock_);
    return event;
  }

 private:
  sem_t count_;
  pthread_mutex_t lock_;
  std::array<int, 64> ring_{};
  unsigned read_ = 0, write_ = 0;
};

constexpr int TICK = -1;
constexpr int RESET = -2;
Event_Queue module, trigger, handler;

// The trigger's ten slots, each with its timer while a delay is pending.
constexpr int SLOTS = 10;
pthread_mutex_t slotLock = PTHREAD_MUTEX_INITIALIZER;
bool active[SLOTS];
timer_t timers[SLOTS];
unsigned delayOf[SLOTS];

void startThread(int priority, void* (*body)(void*)) {
  pthread_t thread;
  startFifoThread(&thread, priority, 2000000, false, body, nullptr);
}

void* tickerThread(void*) {
  timespec due = realNow();
  for (;;) {
    due.tv_sec += 3;
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    module.put(TICK);
  }
}

// Requests carry their delay in seconds; RESET cancels every pending one.
void* triggerThread(void*) {
  for (;;) {
    const int request = trigger.take();
    pthread_mutex_lock(&slotLock);
    if (request == RESET) {
      for (int slot = 0; slot < SLOTS; ++slot) {
        if (!active[slot]) continue;
        itimerspec stop = {};
        timer_settime(timers[slot], 0, &stop, nullptr);
        timer_delete(timers[slot]);
        active[slot] = false;
      }
    } else {
      int slot = 0;
      while (slot < SLOTS && active[slot]) ++slot;
      if (slot < SLOTS) {
        sigevent notification = {};
        notification.sigev_notify = SIGEV_SIGNAL;
        notification.sigev_signo = SIGRTMIN;
        notification.sigev_value.sival_int = slot;
        timer_create(CLOCK_REALTIME, &notification, &timers[slot]);
        sched_yield();
        itimerspec value = {};
        value.it_value.tv_sec = request;
        timer_settime(timers[slot], 0, &value, nullptr);
        active[slot] = true;
        delayOf[slot] = static_cast<unsigned>(request);
      }
    }
    pthread_mutex_unlock(&slotLock);
  }
}

void* signalThread(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN);
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&set, &info) >= 0) handler.put(info.si_value.sival_int);
  }
}

void* handlerThread(void*) {
  for (;;) {
    const int slot = handler.take();
    pthread_mutex_lock(&slotLock);
    const bool pending = slot >= 0 && slot < SLOTS && active[slot];
    if (pending) {
      itimerspec stop = {};
      timer_settime(timers[slot], 0, &stop, nullptr);
      timer_delete(timers[slot]);
      active[slot] = false;
    }
    pthread_mutex_unlock(&slotLock);
    if (pending) module.put(slot);
  }
}

// The module's thread: modA's ticks with their data.log lines and cycle, and its Flam chains.
void* moduleThread(void*) {
  long seq = 0;
  int count = 0;
  unsigned tdel = 1;
  for (;;) {
    const int event = module.take();
    const timespec now = realNow();
    char console[320], monitor[320];
    if (event == TICK) {
      FILE* log = fopen("data.log", "a");
      unsigned char readings[80];
      for (unsigned char& byte : readings) byte = static_cast<unsigned char>(rand());
      char text[2 * sizeof readings + 1];
      for (size_t i = 0; i < sizeof readings; ++i) snprintf(text + 2 * i, 3, "%02x", readings[i]);
      ++seq;
      if (log != nullptr) {
        fprintf(log, "%ld:%ld.%09ld:#%ld#%s\n", seq, static_cast<long>(now.tv_sec), now.tv_nsec, seq, text);
        fclose(log);
      }
      if (count == 20) {
        trigger.put(RESET);
        snprintf(console, sizeof console, "%ld seconds, %ld nanoseconds:0:INFO:cpu:zeq:reset sent\n",
                 static_cast<long>(now.tv_sec), now.tv_nsec);
        snprintf(monitor, sizeof monitor, "$5_zeq~INFO/%ld %ld:reset sent\n", static_cast<long>(now.tv_sec),
                 now.tv_nsec);
        logLine(console, monitor);
        count = 0;
      } else {
        ++count;
      }
      if (count == 5) {
        for (int delay = 10; delay <= 13; ++delay) trigger.put(delay);
      }
    } else {
      tdel = (tdel + 2) % 30;
      snprintf(console, sizeof console,
               "%ld seconds, %ld nanoseconds:0:INFO:cpu:zeq:Flam! (DL_Trig2) next in %u.000000000 seconds...\n",
               static_cast<long>(now.tv_sec), now.tv_nsec, tdel);
      snprintf(monitor, sizeof monitor, "$5_zeq~INFO/%ld %ld:Flam! (DL_Trig2) next in %u.000000000 seconds...\n",
               static_cast<long>(now.tv_sec), now.tv_nsec, tdel);
      logLine(console, monitor);
      trigger.put(static_cast<int>(tdel));
    }
  }
}

}  // namespace

int main() {
  sigset_t timerSignal;
  sigemptyset(&timerSignal);
  sigaddset(&timerSignal, SIGRTMIN);
  pthread_sigmask(SIG_BLOCK, &timerSignal, nullptr);
  sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  for (auto [address, port] : {std::pair{&pfManager, 60001}, std::pair{&monitoring, 60421}}) {
    *address = {};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(static_cast<uint16_t>(port));
  }
  sched_param parameters = {};
  parameters.sched_priority = 19;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);

  startThread(93, signalThread);
  startThread(20, triggerThread);
  startThread(20, handlerThread);
  startThread(20, moduleThread);
  startThread(20, tickerThread);

  // The heartbeat: a status to the PF manager and the supervision line, every 5 s.
  constexpr auto status = eli_wire::datagram(
      {OWN_PD_ID, FRAGMENT_BEGIN_END, 1, 0},
      eli_wire::platformMessage(OWN_PD_ID, PLATFORM_STATUS, PlatformStatus{PD_STATUS_UP, DEPLOYMENT_ID}));
  for (;;) {
    sendTo(pfManager, reinterpret_cast<const char*>(status.data()), status.size());
    const timespec now = realNow();
    char line[128];
    snprintf(line, sizeof line, "$4_zeq~Level1/%ld %ld:alive - sent PD status\n", static_cast<long>(now.tv_sec),
             now.tv_nsec);
    logLine(line, line);
    const timespec pause = {5, 0};
    nanosleep(&pause, nullptr);
  }
}
