// APOS: the operating-system interface the whole platform is written against. Tasking (clocks,
// semaphores, threads, sleep), one-shot timers with their event wait, and the messaging entry
// points of the virtual circuits.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "apos_log.hpp"
#include "diagnostics.hpp"
#include "message_queue.hpp"
#include "osl004_apos_types.hpp"

// ---- Clocks (all read the real-time clock) ----
void Get_Absolute_Local_Time(Time_Type* Time, Time_Status_Type* Status);
void Get_Relative_Local_Time(Time_Type* Time, Time_Status_Type* Status);
void Get_Absolute_Global_Time(Time_Type* Time, Time_Status_Type* Status);

// ---- Semaphores ----
constexpr int APOS_MAX_SEMAPHORES = 500;

void Create_Semaphore(int Init_Value, int Max_Value, Queuing_Discipline_Type Queuing_Discipline, int* Semaphore_ID,
                      Create_Semaphore_Status_Type* Status);
void Delete_Semaphore(int Semaphore_ID, Delete_Semaphore_Status_Type* Status);
void Wait_For_Semaphore(int Semaphore_ID, Time_Type* Timeout, Wait_For_Semaphore_Status_Type* Status);
void Post_Semaphore(int Semaphore_ID, Post_Semaphore_Status_Type* Status);

// ---- Mutexes (stubs: the platform builds its locks from semaphores) ----
void Create_Mutex(Queuing_Discipline_Type Queuing_Discipline, int* Mutex_ID, Create_Mutex_Status_Type* Status);
void Delete_Mutex(int Mutex_ID, Delete_Mutex_Status_Type* Status);
void Lock_Mutex(int Mutex_ID, Time_Type* Timeout, Lock_Mutex_Status_Type* Status);
void Unlock_Mutex(int Mutex_ID, Unlock_Mutex_Status_Type* Status);

// ---- Threads ----
constexpr int APOS_MAX_THREADS = 100;
constexpr uint32_t APOS_TIMER_SIGNAL_STACK = 200000;
// What a thread started by Create_Thread has of its stack touched before its entry runs, so that
// its loop meets no first touch of a stack page: the deepest of the platform's threads (the ELI
// receiver, with its datagram buffer) uses some 72 KiB. Never more than half of what is left.
constexpr size_t APOS_STACK_TOUCHED = 96 * 1024;

int Scale_ThreadPriority(unsigned char Thread_Priority, int Sched_Policy);

// Before the platform's threads exist: the heap keeps its memory (blocks up to `largestBlock`
// come from it rather than from mappings of their own, and up to `heapReserve` of free memory is
// never given back), and the process's memory is locked, now and as it grows, when it may lock
// what it will need: the address space it has, `threadStacks` for the threads still to come and
// `heapReserve`. That is with CAP_IPC_LOCK, or under an RLIMIT_MEMLOCK that holds it all; else
// one line says why not and the PD runs on unlocked. The caller's own stack is touched too.
void APOS_Lock_Memory(size_t threadStacks, size_t largestBlock, size_t heapReserve);
// The decision alone: whether memory of `needed` bytes may be locked.
bool APOS_May_Lock_Memory(bool holdsIpcLock, rlim_t memlockLimit, size_t needed);

// Entry_Point is a `void (*)(void*)`; APOS_Entry<&f>() adapts any `void f()` or `void f(T*)`.
void Create_Thread(Thread_Attr_Type* Thread_Attr, void* Entry_Point, void* Argument, int* Thread_ID,
                   Create_Thread_Status_Type* Status);
[[noreturn]] void Exit_Thread(int Termination_Value);
int Get_My_Thread_ID();
void Sleep(Timeout_Type* Timeout, Sleep_Status_Type* Status);

void Suspend_Self();
void Raise_Application_Error(int Code, unsigned char* Log_Entry, RAE_Status_Type* Status);
void Log_Error(unsigned char* Log_Entry, LE_Status_Type* Status);
void Ada_Destroy_Thread(int Thread_ID, Destroy_Thread_Status_Type* Status);
void Destroy_Thread(int Thread_ID, Destroy_Thread_Status_Type* Status);
void Yield_Thread();
void Join_Thread(int Thread_ID, int* Exit_Value, Join_Thread_Status_Type* Status);
void Get_Scheduling_Parameters(int Thread_ID, Sched_Policy_Type* Policy, unsigned char* Priority,
                               Get_Scheduling_Parameters_Status_Type* Status);
void Set_Scheduling_Parameters(int Thread_ID, Sched_Policy_Type Policy, unsigned char Priority,
                               Set_Scheduling_Parameters_Status_Type* Status);
void Set_Scheduling_Priority(int Thread_ID, unsigned char Priority, Set_Scheduling_Priority_Status_Type* Status);
int Ada_Get_My_Thread_ID();

template <typename F>
struct APOS_Entry_Argument;
template <typename A>
struct APOS_Entry_Argument<void (*)(A*)> {
  using type = A*;
};

template <auto Fn>
void* APOS_Entry() {
  void (*adapter)(void*);
  if constexpr (std::is_invocable_v<decltype(Fn)>) {
    adapter = [](void*) { Fn(); };
  } else {
    adapter = [](void* argument) { Fn(static_cast<typename APOS_Entry_Argument<decltype(Fn)>::type>(argument)); };
  }
  return reinterpret_cast<void*>(adapter);
}

// Beside the APOS calls: the two thread operations other units make directly, so that their
// operating-system results are checked in one place. Both act on the calling thread.
void Name_Calling_Thread(const char* name);
int Set_Calling_Thread_FIFO_Priority(int osPriority);  // 0 or the pthread_setschedparam error

// Thread attributes as a start wants them: its policy and operating-system priority (explicit,
// not inherited from the starter) and its stack. Every step is taken even when an earlier one
// failed: after a refused initialisation they act on an empty object rather than on whatever the
// memory held.
struct Thread_Attributes_Wanted {
  int policy;
  int priority;
  size_t stackSize;
};
void Initialise_Thread_Attributes(pthread_attr_t* attributes, const Thread_Attributes_Wanted& wanted,
                                  Deferred_Reports& failures);
void Destroy_Thread_Attributes(pthread_attr_t* attributes, Deferred_Reports& failures);

// A thread for work on no real-time path: ordinary scheduling whoever starts it, so that it never
// competes with the real-time threads, and every signal blocked from its first instruction, so that
// none meant for another thread (the timers' SIGRTMIN above all) is ever delivered to it. 0, or the
// error of pthread_create with the reports of what failed added to `failures`.
int Start_Ordinary_Thread(pthread_t* thread, size_t stackSize, void* (*entry)(void*), Deferred_Reports& failures);

// An unnamed semaphore of the process that is not one of APOS's numbered ones: 0, or the error of
// sem_init with its report added to `failures`.
int Initialise_Private_Semaphore(sem_t* semaphore, unsigned value, Deferred_Reports& failures);

// The monotonic clock in nanoseconds: for ages and intervals that a change of the wall clock must
// not stretch or shrink.
inline int64_t Get_Monotonic_Nanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A lock whose holder inherits the priority of its highest waiter, so that a real-time thread never
// waits behind an ordinary thread preempted while it holds the lock. Held only for a few
// instructions at a time. It is never destroyed: it lives as long as the process, also while exit
// runs.
class Priority_Inheritance_Mutex {
 public:
  Priority_Inheritance_Mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Where the system offers no priority inheritance the lock still locks.
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// The status a failed semaphore wait reports for an operating-system error number.
Wait_For_Semaphore_Status_Type Wait_For_Semaphore_Status_For_Error(int errorNumber);

// Ends the process with status 1 after a start-up step that going on would crash or hang, saying which.
[[noreturn]] void APOS_End_Start_Up(const Diagnostic_Report& report);

// ---- Timers and events ----
constexpr int APOS_MAX_TIMERS = 100;

// The operating system hands out 0 as the handle of a process's first timer, so the handle
// cannot mark a free entry: whether an entry is in use is kept beside the table.
struct timerListItemType {
  timer_t timerID;         // null while the entry is free
  struct itimerspec time;  // it_interval always zero: one-shot
};
typedef timerListItemType timerListType[APOS_MAX_TIMERS];

extern timerListType timerList;
extern Message_Queue_ID_Type Wait_For_Event__QueueID;

void setup_signal_handler();
[[noreturn]] void Timer_Sig_Handler();
void Wait_For_Event(Event_Type* Event, unsigned int* Event_Info, WFE_Status_Type* Status);
void Create_Timer(Time_Type Time, int* Timer_ID, Create_Timer_Status_Type* Status);
void Start_Timer(int Timer_ID, Start_Timer_Status_Type* Status);
void Stop_Timer(int Timer_ID, Stop_Timer_Status_Type* Status);
void Delete_Timer(int Timer_ID, Delete_Timer_Status_Type* Status);
void Create_Absolute_Local_Timer(Time_Type Time, int* Timer_ID, Create_Timer_Status_Type* Status);

// Each creation of a timer in an entry gets a new generation number. Expiries carry the
// generation of the timer that raised them, so an expiry of a deleted timer is never taken for
// one of a newer timer that reused its Timer_ID.
uint32_t Get_Timer_Generation(int Timer_ID);
void Wait_For_Timer_Event(unsigned int* Timer_ID, uint32_t* Generation, WFE_Status_Type* Status);

// ---- Messaging on virtual circuits (bound to UDP by posix_apos_binding) ----
void Send_Message_Non_Blocking(int VC_ID, void* Msg_Buffer, int Msg_Length, SMNB_Status_Type* Status);
void Receive_Message(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type Timeout, int* Msg_Length,
                     RM_Status_Type* Status);
void Send_Message(int VC_ID, void* Msg_Buffer, int Msg_Length, Time_Type Timeout, SM_Status_Type* Status);
void Receive_Message_Non_Blocking(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, int* Msg_Length,
                                  RMNB_Status_Type* Status);
void Wait_On_Multi_Channel(short unsigned int* VC_Set_In, int Min_VCs_To_Receive, Time_Type Timeout,
                           VC_Set_Type* VC_Set_Out, WOMC_Status_Type* Status);
