#include "osl004_apos.hpp"

#include <alloca.h>
#include <errno.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include "apos_console.hpp"
#include "apos_health.hpp"
#include "apos_log.hpp"
#include "posix_apos_binding.hpp"

static void notImplemented() { APOS_Diagnostic(ZEQ_DIAGNOSTIC(NOT_IMPLEMENTED)); }

// ---------------------------------------------------------------- clocks

// The last reading taken, seconds in the high half and nanoseconds in the low.
static std::atomic<uint64_t> lastClockReading{0};

static void readRealTimeClock(Time_Type* Time, Time_Status_Type* Status) {
  // The status is Time_OK whatever the call says, so a refused reading must still be a reading of
  // the present: a schedule counted from whatever the stack held, or from 0 s, would have the
  // Ticker send every tick since then at once. The same clock is read through gettimeofday, and
  // only if that fails too is the last reading taken again.
  struct timespec now;
  uint64_t reading = lastClockReading.load();
  bool read = clock_gettime(CLOCK_REALTIME, &now) == 0;
  struct timeval microseconds;
  if (!read && gettimeofday(&microseconds, nullptr) == 0) {
    now = {microseconds.tv_sec, microseconds.tv_usec * 1000};
    read = true;
  }
  if (read) {
    reading = static_cast<uint64_t>(static_cast<uint32_t>(now.tv_sec)) << 32 | static_cast<uint32_t>(now.tv_nsec);
    lastClockReading.store(reading);
  }
  Time->Seconds = static_cast<uint32_t>(reading >> 32);
  Time->Nanoseconds = static_cast<uint32_t>(reading);
  *Status = Time_OK;
}

void Get_Absolute_Local_Time(Time_Type* Time, Time_Status_Type* Status) { readRealTimeClock(Time, Status); }
void Get_Relative_Local_Time(Time_Type* Time, Time_Status_Type* Status) { readRealTimeClock(Time, Status); }
void Get_Absolute_Global_Time(Time_Type* Time, Time_Status_Type* Status) { readRealTimeClock(Time, Status); }

// ---------------------------------------------------------------- semaphores

static sem_t mutexes[APOS_MAX_SEMAPHORES];
static std::atomic<int> mutindex{0};
// Whether each entry holds a semaphore: one that sem_init refused is handed out all the same, and
// is then an invalid semaphore, whose waits fail at once instead of blocking on memory that was
// never made a semaphore.
static std::atomic<bool> semaphoreInitialised[APOS_MAX_SEMAPHORES];

static sem_t* semaphoreFor(int Semaphore_ID) {
  if (Semaphore_ID < 0 || Semaphore_ID >= APOS_MAX_SEMAPHORES || Semaphore_ID >= mutindex.load() ||
      !semaphoreInitialised[Semaphore_ID].load()) {
    return nullptr;
  }
  return &mutexes[Semaphore_ID];
}

void Create_Semaphore(int Init_Value, int /*Max_Value*/, Queuing_Discipline_Type /*Queuing_Discipline*/,
                      int* Semaphore_ID, Create_Semaphore_Status_Type* Status) {
  const int index = mutindex.fetch_add(1);
  if (index >= APOS_MAX_SEMAPHORES) {
    mutindex.store(APOS_MAX_SEMAPHORES);
    *Semaphore_ID = -1;
    *Status = Create_Semaphore_Max_Number_Of_Semaphores_Reached;
    return;
  }
  if (sem_init(&mutexes[index], 0, static_cast<unsigned>(Init_Value)) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEM_INIT_FAILED, errno));
  } else {
    semaphoreInitialised[index].store(true);
  }
  *Semaphore_ID = index;
  *Status = Create_Semaphore_OK;
}

void Delete_Semaphore(int /*Semaphore_ID*/, Delete_Semaphore_Status_Type* Status) {
  *Status = Delete_Semaphore_Invalid_Semaphore_ID;
}

Wait_For_Semaphore_Status_Type Wait_For_Semaphore_Status_For_Error(int errorNumber) {
  switch (errorNumber) {
    case EINVAL: return Wait_For_Semaphore_Invalid_Param;
    case ETIMEDOUT: return Wait_For_Semaphore_Timeout_Expired;
    case EINTR: return Wait_For_Semaphore_Invalid_Timeout;
    default: return Wait_For_Semaphore_Invalid_Semaphore_ID;
  }
}

void Wait_For_Semaphore(int Semaphore_ID, Time_Type* Timeout, Wait_For_Semaphore_Status_Type* Status) {
  sem_t* semaphore = semaphoreFor(Semaphore_ID);
  int result;
  const bool forever = Timeout->Seconds == APOS_INFINITE_SECONDS && Timeout->Nanoseconds == APOS_INFINITE_NANOSECONDS;
  if (forever) {
    result = semaphore ? sem_wait(semaphore) : (errno = EINVAL, -1);
  } else {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t seconds = static_cast<int64_t>(now.tv_sec) + Timeout->Seconds;
    int64_t nanoseconds = static_cast<int64_t>(now.tv_nsec) + Timeout->Nanoseconds;
    while (nanoseconds > 999999999) {
      nanoseconds -= 1000000000;
      seconds += 1;
    }
    const struct timespec deadline = {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
    result = semaphore ? sem_timedwait(semaphore, &deadline) : (errno = EINVAL, -1);
  }
  if (result == 0) {
    *Status = Wait_For_Semaphore_OK;
    return;
  }
  const int error = errno;
  APOS_Diagnostic(forever ? ZEQ_DIAGNOSTIC(SEM_WAIT_FAILED, error) : ZEQ_DIAGNOSTIC(SEM_TIMEDWAIT_FAILED, error));
  *Status = Wait_For_Semaphore_Status_For_Error(error);
}

void Post_Semaphore(int Semaphore_ID, Post_Semaphore_Status_Type* Status) {
  sem_t* semaphore = semaphoreFor(Semaphore_ID);
  if (semaphore == nullptr) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEM_POST_FAILED, EINVAL));
  } else if (sem_post(semaphore) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEM_POST_FAILED, errno));
  }
  *Status = Post_Semaphore_OK;
}

// ---------------------------------------------------------------- mutexes (stubs)

void Create_Mutex(Queuing_Discipline_Type, int*, Create_Mutex_Status_Type*) { notImplemented(); }
void Delete_Mutex(int, Delete_Mutex_Status_Type*) { notImplemented(); }
void Lock_Mutex(int, Time_Type*, Lock_Mutex_Status_Type*) { notImplemented(); }
void Unlock_Mutex(int, Unlock_Mutex_Status_Type*) { notImplemented(); }

// ---------------------------------------------------------------- threads

// 0 marks a free slot; a slot is never given back.
static std::atomic<pthread_t> threadLookupList[APOS_MAX_THREADS];

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
};
static ThreadStart threadStarts[APOS_MAX_THREADS];

// Held from the search for a free slot until the slot is claimed.
static std::mutex threadCreationLock;

// Writes `bytes` of the calling thread's stack below its caller's frame, so that they are in
// memory before a loop of the thread needs them.
__attribute__((noinline)) static void touchStack(size_t bytes) {
  constexpr size_t PAGE = 4096;
  char* area = static_cast<char*>(alloca(bytes));
  for (size_t offset = 0; offset < bytes; offset += PAGE) static_cast<volatile char*>(area)[offset] = 0;
  asm volatile("" : : "r"(area) : "memory");
}

// What the calling thread has of its stack below this frame: the stack's size less what its
// thread-local storage, at the top of it, and the frames above take.
static size_t stackLeft() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* lowest = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  const char here = 0;
  return static_cast<size_t>(&here - static_cast<const char*>(lowest));
}

static void* threadTrampoline(void* start) {
  // The creator stores the new thread's handle before it releases the lock; waiting for the lock
  // here means the thread finds itself in the table from its first instruction on.
  { std::lock_guard<std::mutex> claimed(threadCreationLock); }
  const ThreadStart* what = static_cast<const ThreadStart*>(start);
  touchStack(std::min(APOS_STACK_TOUCHED, stackLeft() / 2));
  what->entry(what->argument);
  return nullptr;
}

int Scale_ThreadPriority(unsigned char Thread_Priority, int Sched_Policy) {
  const int min = sched_get_priority_min(Sched_Policy);
  const int max = sched_get_priority_max(Sched_Policy);
  return min + (static_cast<int>(Thread_Priority) * (max - min)) / 255;
}

static Create_Thread_Status_Type createThreadStatusFor(int error) {
  switch (error) {
    case 0: return Create_Thread_Call_OK;
    case EAGAIN: return Create_Thread_Out_Of_Memory;
    case EPERM: return Create_Thread_Invalid_Policy;
    default: return Create_Thread_Invalid_Param;
  }
}

void Create_Thread(Thread_Attr_Type* Thread_Attr, void* Entry_Point, void* Argument, int* Thread_ID,
                   Create_Thread_Status_Type* Status) {
  std::lock_guard<std::mutex> creating(threadCreationLock);
  int slot = -1;
  for (int i = 0; i < APOS_MAX_THREADS; ++i) {
    if (threadLookupList[i].load() == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return;
  *Thread_ID = slot;

  // Every platform thread is first-in-first-out real-time, whatever the record asks for.
  pthread_attr_t attributes;
  Deferred_Reports failures;
  Initialise_Thread_Attributes(&attributes,
                               {SCHED_FIFO, Scale_ThreadPriority(Thread_Attr->Sched_Priority, SCHED_FIFO),
                                Thread_Attr->Stack_Size},
                               failures);
  failures.log();

  threadStarts[slot] = {reinterpret_cast<void (*)(void*)>(Entry_Point), Argument};
  pthread_t handle;
  int result = pthread_create(&handle, &attributes, threadTrampoline, &threadStarts[slot]);
  if (result != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(THREAD_NOT_CREATED, result));
    if (result == EPERM) {
      // Without the privilege for real-time scheduling the thread still runs, with the creator's
      // scheduling: the PD works with degraded timing instead of waiting for ever on threads
      // that never started. The line above says so.
      pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
      result = pthread_create(&handle, &attributes, threadTrampoline, &threadStarts[slot]);
      if (result != 0) APOS_Diagnostic(ZEQ_DIAGNOSTIC(THREAD_NOT_CREATED, result));
    }
  }
  if (result == 0) threadLookupList[slot].store(handle);
  *Status = createThreadStatusFor(result);

  Deferred_Reports destroyed;
  Destroy_Thread_Attributes(&attributes, destroyed);
  destroyed.log();
}

void Initialise_Thread_Attributes(pthread_attr_t* attributes, const Thread_Attributes_Wanted& wanted,
                                  Deferred_Reports& failures) {
  memset(attributes, 0, sizeof *attributes);
  int result;
  if ((result = pthread_attr_init(attributes)) != 0) failures.add(ZEQ_DIAGNOSTIC(THREAD_ATTR_INIT_FAILED, result));
  if ((result = pthread_attr_setstacksize(attributes, wanted.stackSize)) != 0)
    failures.add(ZEQ_DIAGNOSTIC(THREAD_STACK_SIZE_REFUSED, result));
  if ((result = pthread_attr_setschedpolicy(attributes, wanted.policy)) != 0)
    failures.add(ZEQ_DIAGNOSTIC(THREAD_POLICY_REFUSED, result));
  if ((result = pthread_attr_setinheritsched(attributes, PTHREAD_EXPLICIT_SCHED)) != 0)
    failures.add(ZEQ_DIAGNOSTIC(THREAD_INHERITANCE_REFUSED, result));
  struct sched_param parameters = {};
  parameters.sched_priority = wanted.priority;
  if ((result = pthread_attr_setschedparam(attributes, &parameters)) != 0)
    failures.add(ZEQ_DIAGNOSTIC(THREAD_PRIORITY_REFUSED, result));
}

void Destroy_Thread_Attributes(pthread_attr_t* attributes, Deferred_Reports& failures) {
  const int result = pthread_attr_destroy(attributes);
  if (result != 0) failures.add(ZEQ_DIAGNOSTIC(THREAD_ATTR_DESTROY_FAILED, result));
}

int Start_Ordinary_Thread(pthread_t* thread, size_t stackSize, void* (*entry)(void*), Deferred_Reports& failures) {
  pthread_attr_t attributes;
  Initialise_Thread_Attributes(&attributes, {SCHED_OTHER, 0, stackSize}, failures);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int result = pthread_create(thread, &attributes, entry, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (result != 0) failures.add(ZEQ_DIAGNOSTIC(THREAD_NOT_CREATED, result));
  Destroy_Thread_Attributes(&attributes, failures);
  return result;
}

int Initialise_Private_Semaphore(sem_t* semaphore, unsigned value, Deferred_Reports& failures) {
  if (sem_init(semaphore, 0, value) == 0) return 0;
  const int error = errno;
  failures.add(ZEQ_DIAGNOSTIC(SEM_INIT_FAILED, error));
  return error;
}

void Exit_Thread(int /*Termination_Value*/) { pthread_exit(nullptr); }

// ---------------------------------------------------------------- memory

bool APOS_May_Lock_Memory(bool holdsIpcLock, rlim_t memlockLimit, size_t needed) {
  return holdsIpcLock || memlockLimit == RLIM_INFINITY || memlockLimit >= needed;
}

static bool holdsIpcLock() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32))) != 0;
}

// The process's address space now: mlockall counts all of it against the limit, mapped or not.
static size_t addressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void APOS_Lock_Memory(size_t threadStacks, size_t largestBlock, size_t heapReserve) {
  // One arena: another thread's arena would reserve 64 MiB of address space, all of it counted
  // against the limit once memory is locked.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(largestBlock));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(heapReserve));
  const size_t needed = addressSpaceBytes() + threadStacks + heapReserve;
  struct rlimit limit = {};
  getrlimit(RLIMIT_MEMLOCK, &limit);
  const bool privileged = holdsIpcLock();
  if (!APOS_May_Lock_Memory(privileged, limit.rlim_cur, needed)) {
    // With MCL_FUTURE a thread whose stack would pass the limit could not be started at all.
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(MEMORY_NOT_LOCKED_LIMIT, static_cast<unsigned long>(limit.rlim_cur / 1024),
                                   static_cast<unsigned long>(needed / 1024)));
  } else if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(MEMORY_NOT_LOCKED, errno));
  }
  touchStack(APOS_STACK_TOUCHED);
}

void APOS_End_Start_Up(const Diagnostic_Report& report) {
  APOS_Diagnostic(report);
  APOS_Console_Exit(1);
}

int Get_My_Thread_ID() {
  const pthread_t self = pthread_self();
  for (int i = 0; i < APOS_MAX_THREADS; ++i) {
    const pthread_t entry = threadLookupList[i].load();
    if (entry != 0 && pthread_equal(entry, self)) return i;
  }
  APOS_Diagnostic(ZEQ_DIAGNOSTIC(NO_THREAD_ID));
  return 0;
}

void Sleep(Timeout_Type* Timeout, Sleep_Status_Type* Status) {
  const struct timespec duration = {static_cast<time_t>(Timeout->Seconds), static_cast<long>(Timeout->Nanoseconds)};
  nanosleep(&duration, nullptr);
  *Status = Sleep_Call_OK;
}

void Name_Calling_Thread(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

int Set_Calling_Thread_FIFO_Priority(int osPriority) {
  struct sched_param parameters = {};
  parameters.sched_priority = osPriority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
}

void Suspend_Self() { notImplemented(); }
void Raise_Application_Error(int, unsigned char*, RAE_Status_Type*) { notImplemented(); }
void Log_Error(unsigned char*, LE_Status_Type*) { notImplemented(); }
void Ada_Destroy_Thread(int, Destroy_Thread_Status_Type*) { notImplemented(); }
void Destroy_Thread(int, Destroy_Thread_Status_Type*) { notImplemented(); }
void Yield_Thread() { notImplemented(); }
void Join_Thread(int, int*, Join_Thread_Status_Type*) { notImplemented(); }
void Get_Scheduling_Parameters(int, Sched_Policy_Type*, unsigned char*, Get_Scheduling_Parameters_Status_Type*) {
  notImplemented();
}
void Set_Scheduling_Parameters(int, Sched_Policy_Type, unsigned char, Set_Scheduling_Parameters_Status_Type*) {
  notImplemented();
}
void Set_Scheduling_Priority(int, unsigned char, Set_Scheduling_Priority_Status_Type*) { notImplemented(); }
int Ada_Get_My_Thread_ID() {
  notImplemented();
  return 0;
}

// ---------------------------------------------------------------- timers and events

timerListType timerList;
Message_Queue_ID_Type Wait_For_Event__QueueID = nullptr;
static sigset_t set;

// Beside each entry: whether it is in use, and the generation of the timer it holds. Both are
// written under the timer event manager's lock and read by the timer signal thread.
static std::atomic<bool> timerInUse[APOS_MAX_TIMERS];
static std::atomic<uint32_t> timerGeneration[APOS_MAX_TIMERS];

// An expiry travels as one 32-bit word: the Timer_ID in the low byte, the generation above it.
constexpr uint32_t TIMER_GENERATION_MASK = 0x00FFFFFFu;
static uint32_t packExpiry(int Timer_ID, uint32_t generation) {
  return (generation & TIMER_GENERATION_MASK) << 8 | static_cast<uint32_t>(Timer_ID);
}

static unsigned long handleValue(timer_t handle) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle));
}

// Without the signal thread nothing ever takes a timer's signal: the timers are made to raise none.
// A signal left pending outlives its timer's deletion, so each cycle's expired requests would pile
// up against the user's limit of pending signals.
static std::atomic<bool> noTimerSignalThread{false};

// Without the expiry queue or the timer signal thread the PD goes on without delayed events, and
// the health check counts the part missing. A queue that does not exist refuses every send and
// receive at once, so the signal thread drops what it takes and the timer event handler's wait
// fails (and pauses); without the thread, the timers expire silently. A timer signal that is not
// blocked, though, would end the process with SIGRTMIN's default action at the first expiry:
// start-up ends here instead.
void setup_signal_handler() {
  Create_Message_Queue_Status_Type queueStatus;
  Create_Message_Queue(APOS_MAX_TIMERS, sizeof(uint32_t), &Wait_For_Event__QueueID, &queueStatus);
  if (queueStatus != Create_Message_Queue_OK) Health_Record_Missing(Platform_Part::TIMER_EXPIRY_QUEUE);

  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SIGMASK_FAILED));
    APOS_End_Start_Up(ZEQ_DIAGNOSTIC(SIGRTMIN_NOT_BLOCKED));
  }

  Thread_Attr_Type attributes = {Sched_FIFO, 240, APOS_TIMER_SIGNAL_STACK};
  int threadID = 0;
  // Written by Create_Thread only when it finds a free slot.
  Create_Thread_Status_Type threadStatus = Create_Thread_Max_Number_Threads_Exceeded;
  Create_Thread(&attributes, APOS_Entry<&Timer_Sig_Handler>(), nullptr, &threadID, &threadStatus);
  if (threadStatus != Create_Thread_Call_OK) {
    noTimerSignalThread.store(true);
    Health_Record_Missing(Platform_Part::TIMER_SIGNAL_THREAD);
  }
}

void Timer_Sig_Handler() {
  Health_Claim(Platform_Part::TIMER_SIGNAL_THREAD);
  for (;;) {
    siginfo_t info;
    if (Health_Waiting(Platform_Part::TIMER_SIGNAL_THREAD, [&] { return sigwaitinfo(&set, &info); }) < 0) {
      APOS_Diagnostic(ZEQ_DIAGNOSTIC(SIGNAL_WAIT_FAILED, errno));
      continue;
    }
    // Only our timers raise SIGRTMIN with a value we gave them; a signal sent by anybody else
    // carries no expiry.
    if (info.si_code != SI_TIMER) continue;
    const uintptr_t value = reinterpret_cast<uintptr_t>(info.si_value.sival_ptr);
    const int index = static_cast<int>(value & 0xFF);
    const uint32_t generation = static_cast<uint32_t>(value >> 8);
    if (index >= APOS_MAX_TIMERS) continue;
    // A timer deleted after its signal was raised leaves nothing to report.
    if (!timerInUse[index].load() || timerGeneration[index].load() != generation) continue;
    uint32_t expiry = packExpiry(index, generation);
    Send_Message_Queue_Status_Type sendStatus;
    Send_Message_Queue(Wait_For_Event__QueueID, &expiry, sizeof expiry, &sendStatus);
  }
}

void Wait_For_Timer_Event(unsigned int* Timer_ID, uint32_t* Generation, WFE_Status_Type* Status) {
  uint32_t expiry = 0;
  Receive_Message_Queue_Status_Type receiveStatus;
  Receive_Message_Queue(Wait_For_Event__QueueID, &expiry, sizeof expiry, &receiveStatus);
  if (receiveStatus != Receive_Message_Queue_OK) {
    *Status = Wait_For_Event_Failed;
    return;
  }
  *Timer_ID = expiry & 0xFF;
  *Generation = expiry >> 8;
  *Status = Wait_For_Event_OK;
}

void Wait_For_Event(Event_Type* Event, unsigned int* Event_Info, WFE_Status_Type* Status) {
  unsigned int timerID;
  uint32_t generation;
  Wait_For_Timer_Event(&timerID, &generation, Status);
  if (*Status != Wait_For_Event_OK) return;
  *Event = Event_Timer;
  *Event_Info = timerID;
}

uint32_t Get_Timer_Generation(int Timer_ID) { return timerGeneration[Timer_ID].load() & TIMER_GENERATION_MASK; }

void Create_Timer(Time_Type Time, int* Timer_ID, Create_Timer_Status_Type* Status) {
  bool created = false;
  for (int i = 0; i < APOS_MAX_TIMERS && !created; ++i) {
    if (timerInUse[i].load()) continue;
    timerListItemType& entry = timerList[i];
    entry.time.it_value.tv_sec = static_cast<time_t>(Time.Seconds);
    entry.time.it_value.tv_nsec = static_cast<long>(Time.Nanoseconds);
    entry.time.it_interval = {0, 0};

    const uint32_t generation = (timerGeneration[i].load() + 1) & TIMER_GENERATION_MASK;
    timerGeneration[i].store(generation);
    struct sigevent notification = {};
    notification.sigev_notify = noTimerSignalThread.load() ? SIGEV_NONE : SIGEV_SIGNAL;
    notification.sigev_signo = SIGRTMIN;
    notification.sigev_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(packExpiry(i, generation)));
    if (timer_create(CLOCK_REALTIME, &notification, &entry.timerID) == 0) {
      timerInUse[i].store(true);
      *Timer_ID = i;
      *Status = Create_Timer_OK;
      created = true;
    } else {
      APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_NOT_CREATED, i, handleValue(entry.timerID), errno));
      entry.timerID = nullptr;
      *Status = Create_Timer_Resource_Not_Available;
      *Timer_ID = -1;
    }
  }
  if (!created) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_LIST_FULL, *Timer_ID));
    *Timer_ID = 0;
    *Status = Create_Timer_Resource_Not_Available;
    return;
  }
  sched_yield();
}

// A Timer_ID whose entry holds no timer (never created, or deleted) names nothing: its handle,
// null, is also the handle of the process's first timer, so it is refused rather than used.
static bool holdsTimer(int Timer_ID) {
  return Timer_ID >= 0 && Timer_ID < APOS_MAX_TIMERS && timerInUse[Timer_ID].load();
}

void Start_Timer(int Timer_ID, Start_Timer_Status_Type* Status) {
  if (!holdsTimer(Timer_ID)) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_NOT_STARTED, Timer_ID, 0ul, EINVAL));
    *Status = Start_Timer_Invalid_Timer;
    return;
  }
  timerListItemType& entry = timerList[Timer_ID];
  if (timer_settime(entry.timerID, 0, &entry.time, nullptr) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_NOT_STARTED, Timer_ID, handleValue(entry.timerID), errno));
    *Status = Start_Timer_Failed;
    return;
  }
  *Status = Start_Timer_OK;
}

void Stop_Timer(int Timer_ID, Stop_Timer_Status_Type* Status) {
  if (!holdsTimer(Timer_ID)) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_NOT_STOPPED, Timer_ID, 0ul, EINVAL));
    *Status = Stop_Timer_Invalid_Timer;
    return;
  }
  timerListItemType& entry = timerList[Timer_ID];
  const struct itimerspec disarmed = {};
  if (timer_settime(entry.timerID, 0, &disarmed, nullptr) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_NOT_STOPPED, Timer_ID, handleValue(entry.timerID), errno));
    *Status = Stop_Timer_Failed;
    return;
  }
  *Status = Stop_Timer_OK;
}

void Delete_Timer(int Timer_ID, Delete_Timer_Status_Type* Status) {
  if (!holdsTimer(Timer_ID)) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_NOT_DELETED, Timer_ID, 0ul, EINVAL));
    *Status = Delete_Timer_Invalid_Timer;
    return;
  }
  timerListItemType& entry = timerList[Timer_ID];
  if (timer_delete(entry.timerID) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(TIMER_NOT_DELETED, Timer_ID, handleValue(entry.timerID), errno));
    *Status = Delete_Timer_Invalid_Timer;
    return;
  }
  entry.timerID = nullptr;
  timerInUse[Timer_ID].store(false);
  *Status = Delete_Timer_OK;
}

void Create_Absolute_Local_Timer(Time_Type, int*, Create_Timer_Status_Type*) { notImplemented(); }

// ---------------------------------------------------------------- messaging

void Send_Message_Non_Blocking(int VC_ID, void* Msg_Buffer, int Msg_Length, SMNB_Status_Type* Status) {
  Send_Message_Non_Blocking_POSIX(VC_ID, Msg_Buffer, Msg_Length, Status);
}

void Receive_Message(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type Timeout, int* Msg_Length,
                     RM_Status_Type* Status) {
  Receive_Message_POSIX(VC_ID, Msg_Buffer, Msg_Length_Available, Timeout, Msg_Length, Status);
}

void Send_Message(int, void*, int, Time_Type, SM_Status_Type*) { notImplemented(); }
void Receive_Message_Non_Blocking(int, void*, int, int*, RMNB_Status_Type*) { notImplemented(); }
void Wait_On_Multi_Channel(short unsigned int*, int, Time_Type, VC_Set_Type*, WOMC_Status_Type*) {
  notImplemented();
}
