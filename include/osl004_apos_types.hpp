// Types of the APOS operating-system interface: times, thread attributes and the status
// enumerations every APOS operation reports through its last out-parameter.
#pragma once

#include <cstdint>

// Gives the operating-system interface its plain data: a time pair, thread attributes, a set of
// circuit numbers and a status enumeration per operation. Zero is success in every status
// enumeration, but the other numbers have no common meaning: an expired timeout is 5 for a
// semaphore wait and 2 for a mutex lock. A status must therefore be compared with the names of its
// own operation. The enumerations are unscoped, so all their names share one namespace and must
// stay distinct.
struct Time_Struct {
  uint32_t Seconds;
  uint32_t Nanoseconds;
};
typedef Time_Struct Time_Type;
// The same type as Time_Type, so the compiler does not notice when one is passed for the other.
typedef Time_Struct Timeout_Type;

// The one timeout value that means "wait for ever".
constexpr uint32_t APOS_INFINITE_SECONDS = 2147483647u;
// One short of a full second, so the infinite value is still a normalised time; its seconds are
// 2^31 - 1, the most a signed 32-bit count holds.
constexpr uint32_t APOS_INFINITE_NANOSECONDS = 999999999u;
// Both fields make the value: 2147483647 s with 0 ns is a different time. The struct has no
// comparison operator, so a test must compare the fields.
constexpr Time_Type APOS_INFINITE_TIME = {APOS_INFINITE_SECONDS, APOS_INFINITE_NANOSECONDS};

// These numbers are the interface's own. Linux gives SCHED_OTHER, SCHED_FIFO and SCHED_RR the
// values 0, 1 and 2, so a policy has to be translated, not cast.
enum Sched_Policy_Type : int32_t { Sched_FIFO = 0, Sched_RR = 1, Sched_Other = 2 };

// No field has a default, so a local variable holds indeterminate values until all three are set.
struct Thread_Attr_Struct {
  Sched_Policy_Type Sched_Policy;
  // Wider than Linux's real-time range of 1 to 99: 200 is valid here but not there. A wider
  // integer is cut on assignment, so 256 becomes 0.
  unsigned char Sched_Priority;  // the platform's own scale, 0 to 255
  uint32_t Stack_Size;           // bytes
};
typedef Thread_Attr_Struct Thread_Attr_Type;

// The fixed underlying type lets a cast bring in any 32-bit value, so a discipline outside these
// two can reach an operation; the creation statuses have a value for that.
enum Queuing_Discipline_Type : int32_t { Queuing_Discipline_FIFO = 0, Queuing_Discipline_Priority = 1 };

enum Time_Status_Type : int32_t { Time_OK = 0, Time_Resource_Not_Available = 1, Invalid_Time_Param = 2 };

enum Create_Semaphore_Status_Type : int32_t {
  Create_Semaphore_OK = 0,
  Create_Semaphore_Invalid_Semaphore_Value = 1,
  Create_Semaphore_Invalid_Initial_Value = 2,
  Create_Semaphore_Invalid_Max_Value = 3,
  Create_Semaphore_Invalid_Queuing_Policy = 4,
  Create_Semaphore_Max_Number_Of_Semaphores_Reached = 5,
  Create_Semaphore_Invalid_Param = 6
};

enum Delete_Semaphore_Status_Type : int32_t {
  Delete_Semaphore_OK = 0,
  Delete_Semaphore_Invalid_Semaphore_ID = 1,
  Delete_Semaphore_Semaphore_Busy = 2,
  Delete_Semaphore_Invalid_Param = 3
};

// Not getting the semaphore has two values, 1 for unavailable and 5 for an expired timeout; a
// caller that treats them alike must test both.
enum Wait_For_Semaphore_Status_Type : int32_t {
  Wait_For_Semaphore_OK = 0,
  Wait_For_Semaphore_Semaphore_Unavailable = 1,
  Wait_For_Semaphore_Invalid_Semaphore_ID = 2,
  Wait_For_Semaphore_Invalid_Timeout = 3,
  Wait_For_Semaphore_Timer_Unavailable = 4,
  Wait_For_Semaphore_Timeout_Expired = 5,
  Wait_For_Semaphore_Invalid_Param = 6
};

enum Post_Semaphore_Status_Type : int32_t {
  Post_Semaphore_OK = 0,
  Post_Semaphore_Invalid_Semaphore_ID = 1,
  Post_Semaphore_Invalid_Timer = 2,
  Post_Semaphore_Exceeded_Semaphore_Value = 3,
  Post_Semaphore_Invalid_Param = 4
};

enum Create_Mutex_Status_Type : int32_t {
  Create_Mutex_OK = 0,
  Create_Mutex_Invalid_Queuing_Policy = 1,
  Create_Mutex_Max_Number_Of_Mutexes_Reached = 2,
  Create_Mutex_Invalid_Param = 3
};
enum Delete_Mutex_Status_Type : int32_t {
  Delete_Mutex_OK = 0,
  Delete_Mutex_Invalid_Mutex_ID = 1,
  Delete_Mutex_Mutex_Busy = 2,
  Delete_Mutex_Invalid_Param = 3
};
enum Lock_Mutex_Status_Type : int32_t {
  Lock_Mutex_OK = 0,
  Lock_Mutex_Invalid_Mutex_ID = 1,
  Lock_Mutex_Timeout_Expired = 2,
  Lock_Mutex_Invalid_Param = 3
};
// Has a value for a caller that is not the owner, which the semaphore post status lacks: a mutex
// belongs to the thread that locked it.
enum Unlock_Mutex_Status_Type : int32_t {
  Unlock_Mutex_OK = 0,
  Unlock_Mutex_Invalid_Mutex_ID = 1,
  Unlock_Mutex_Not_Owner = 2,
  Unlock_Mutex_Invalid_Param = 3
};

// Success is spelled Create_Thread_Call_OK, unlike in the neighbouring enumerations. Values 3 to 5
// follow the order of the fields of Thread_Attr_Struct.
enum Create_Thread_Status_Type : int32_t {
  Create_Thread_Call_OK = 0,
  Create_Thread_Max_Number_Threads_Exceeded = 1,
  Create_Thread_Out_Of_Memory = 2,
  Create_Thread_Invalid_Policy = 3,
  Create_Thread_Invalid_Priority = 4,
  Create_Thread_Invalid_Stack_Size = 5,
  Create_Thread_Invalid_Entry_Point = 6,
  Create_Thread_Invalid_Param = 7
};

enum Join_Thread_Status_Type : int32_t {
  Join_Thread_OK = 0,
  Join_Thread_Invalid_Thread_ID = 1,
  Join_Thread_Failed = 2,
  Join_Thread_Invalid_Param = 3
};
enum Destroy_Thread_Status_Type : int32_t {
  Destroy_Thread_OK = 0,
  Destroy_Thread_Invalid_Thread_ID = 1,
  Destroy_Thread_Failed = 2,
  Destroy_Thread_Invalid_Param = 3
};
enum Get_Scheduling_Parameters_Status_Type : int32_t {
  Get_Scheduling_Parameters_OK = 0,
  Get_Scheduling_Parameters_Invalid_Thread_ID = 1,
  Get_Scheduling_Parameters_Invalid_Param = 2
};
enum Set_Scheduling_Parameters_Status_Type : int32_t {
  Set_Scheduling_Parameters_OK = 0,
  Set_Scheduling_Parameters_Invalid_Thread_ID = 1,
  Set_Scheduling_Parameters_Invalid_Policy = 2,
  Set_Scheduling_Parameters_Invalid_Priority = 3,
  Set_Scheduling_Parameters_Invalid_Param = 4
};
// With no policy to reject, the numbers shift: an invalid priority is 2 here but 3 in
// Set_Scheduling_Parameters_Status_Type.
enum Set_Scheduling_Priority_Status_Type : int32_t {
  Set_Scheduling_Priority_OK = 0,
  Set_Scheduling_Priority_Invalid_Thread_ID = 1,
  Set_Scheduling_Priority_Invalid_Priority = 2,
  Set_Scheduling_Priority_Invalid_Param = 3
};
enum RAE_Status_Type : int32_t { RAE_OK = 0, RAE_Failed = 1, RAE_Invalid_Param = 2 };
enum LE_Status_Type : int32_t { LE_OK = 0, LE_Failed = 1, LE_Invalid_Param = 2 };

enum Sleep_Status_Type : int32_t {
  Sleep_Call_OK = 0,
  Sleep_Invalid_Timeout = 1,
  Sleep_Failed = 2,
  Sleep_Invalid_Param = 3
};

// Timers and events.
enum Event_Type : int32_t { Event_Timer = 0, Event_Thread_Self_Exit = 1, Event_Thread_Destroyed = 2 };

// Has no value for an expired timeout, so this status cannot report one.
enum WFE_Status_Type : int32_t {
  Wait_For_Event_OK = 0,
  Wait_For_Event_Failed = 1,
  Wait_For_Event_Invalid_Param = 2
};
enum Create_Timer_Status_Type : int32_t {
  Create_Timer_OK = 0,
  Create_Timer_Invalid_Time = 1,
  Create_Timer_Resource_Not_Available = 2,
  Invalid_Create_Timer_Param = 3
};
// A redundant start has its own value, apart from a real failure, as a redundant stop has below.
enum Start_Timer_Status_Type : int32_t {
  Start_Timer_OK = 0,
  Start_Timer_Already_Running = 1,
  Start_Timer_Invalid_Timer = 2,
  Start_Timer_Failed = 3,
  Invalid_Start_Timer_Param = 4
};
enum Stop_Timer_Status_Type : int32_t {
  Stop_Timer_OK = 0,
  Stop_Timer_Already_Stopped = 1,
  Stop_Timer_Invalid_Timer = 2,
  Stop_Timer_Failed = 3,
  Invalid_Stop_Timer_Param = 4
};
enum Delete_Timer_Status_Type : int32_t {
  Delete_Timer_OK = 0,
  // Separate from an invalid timer, so a caller can tell that the timer exists but has to be
  // stopped first.
  Delete_Timer_Still_Running = 1,
  Delete_Timer_Invalid_Timer = 2,
  Invalid_Delete_Timer_Param = 3
};

// Messaging on virtual circuits.
enum SMNB_Status_Type : int32_t {
  Non_Blocking_Message_Sent_OK = 0,
  Invalid_Send_Non_Blocking_VC = 1,
  Invalid_Send_Non_Blocking_Buffer = 2,
  Invalid_Send_Non_Blocking_Length = 3,
  Send_Non_Blocking_Comms_Failure = 4,
  // Takes the place of the timeout that the blocking send reports.
  Send_Non_Blocking_Buffer_Unavailable = 5,
  Invalid_Send_Message_Non_Blocking_Param = 6
};
enum RM_Status_Type : int32_t {
  Blocking_Message_Received_OK = 0,
  Received_Blocking_Buffer_Overflow = 1,
  Received_Blocking_Timeout = 2,
  Invalid_Receive_Blocking_VC = 3,
  Invalid_Receive_Blocking_Buffer = 4,
  Invalid_Receive_Blocking_Length = 5,
  Invalid_Receive_Blocking_Timeout = 6,
  Receive_Blocking_Comms_Failure = 7,
  Receive_Blocking_Timer_Failure = 8,
  Invalid_Receive_Message_Param = 9
};
enum SM_Status_Type : int32_t {
  Blocking_Message_Sent_OK = 0,
  Sent_Blocking_Timeout = 1,
  Invalid_Send_Blocking_VC = 2,
  Invalid_Send_Blocking_Buffer = 3,
  Invalid_Send_Blocking_Length = 4,
  Invalid_Send_Blocking_Timeout = 5,
  Send_Blocking_Comms_Failure = 6,
  Send_Blocking_Timer_Failure = 7,
  Invalid_Send_Message_Blocking_Param = 8
};
// Value 2 is the ordinary result of finding nothing to read; the blocking receive uses the same
// number for its timeout. With no timeout or timer values, the communication failure is 6 here and
// 7 there.
enum RMNB_Status_Type : int32_t {
  Non_Blocking_Message_Received_OK = 0,
  Received_Non_Blocking_Buffer_Overflow = 1,
  Received_Non_Blocking_No_Message = 2,
  Invalid_Receive_Non_Blocking_VC = 3,
  Invalid_Receive_Non_Blocking_Buffer = 4,
  Invalid_Receive_Non_Blocking_Length = 5,
  Receive_Non_Blocking_Comms_Failure = 6,
  Invalid_Receive_Message_Non_Blocking_Param = 7
};
// Numbered in the same order as RM_Status_Type, from 0 to 9, yet a distinct type that does not
// convert to it implicitly.
enum WOMC_Status_Type : int32_t {
  Wait_On_Multi_Channel_Received_OK = 0,
  Wait_On_Multi_Channel_Buffer_Overflow = 1,
  Wait_On_Multi_Channel_Timeout = 2,
  Invalid_Wait_On_Multi_Channel_VC = 3,
  Invalid_Wait_On_Multi_Channel_Buffer = 4,
  Invalid_Wait_On_Multi_Channel_Length = 5,
  Invalid_Wait_On_Multi_Channel_Timeout = 6,
  Wait_On_Multi_Channel_Comms_Failure = 7,
  Wait_On_Multi_Channel_Timer_Failure = 8,
  Invalid_Wait_On_Multi_Channel_Param = 9
};

// Holds exactly six entries and no count of those in use. Wrapping the array in a struct lets the
// whole set be copied or passed by value.
struct VC_Set_Type {
  uint16_t VC[6];
};
