// What every component controller of the platform shares, module instance and dynamic trigger
// alike: the lifecycle state, the bounded queue of ILI messages with a per-ILI occupancy list and
// its lock, the admission of events, and the draining of what was queued when the controller was
// reinitialised.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "ECOA.hpp"
#include "ECOA_Platform.hpp"
#include "ILI_Message.hpp"
#include "ecoaLog.hpp"
#include "message_queue.hpp"
#include "osl004_apos.hpp"
#include "semaphore_lock.hpp"

// The lifecycle ILIs come first in every controller; its events follow.
constexpr int ILI_INITIALIZE = 0;
constexpr int ILI_START = 1;
constexpr int ILI_STOP = 2;
constexpr int ILI_SHUTDOWN = 3;
constexpr int ILI_FIRST_EVENT = 4;

constexpr ECOA__return_status CONTROLLER_QUEUED = 0;
constexpr ECOA__return_status CONTROLLER_REFUSED = 9;

template <size_t IliCount>
struct Controller_Queue {
  // Written by the queue thread, Reinitialise and a fatal error; read by every sender.
  std::atomic<ECOA__uint32> moduleState{ECOA_Platform__module_states_type_IDLE};
  Message_Queue_ID_Type QueueID = nullptr;
  std::array<fifoSizeType, IliCount> FIFOSizeList{};
  int FIFOSizeListSemaphore = 0;
  // Both written by Reinitialise on another component's thread while the queue thread reads them.
  std::atomic<ECOA__boolean8> ModuleDead{ECOA__FALSE};
  std::atomic<int> CurrentQueueSize{0};

  static constexpr size_t iliCount = IliCount;

  // The queue, the limits and the occupancy lock, in that order; `logName` names the controller
  // in its log texts. A queue that cannot be made is reported by the queue's own messages and
  // leaves QueueID null: every message is then refused, and the queue thread waits for nothing.
  void Create(int queueLength, const std::array<ECOA__uint32, IliCount>& limits, const char* logName) {
    Create_Message_Queue_Status_Type queueStatus;
    Create_Message_Queue(queueLength, static_cast<int>(sizeof(ILI_Message)), &QueueID, &queueStatus);
    if (queueStatus != Create_Message_Queue_OK) QueueID = nullptr;
    for (size_t ili = 0; ili < IliCount; ++ili) FIFOSizeList[ili] = {0, limits[ili]};
    Create_Semaphore_Status_Type status;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &FIFOSizeListSemaphore, &status);
    if (status != Create_Semaphore_OK) {
      logDiagnostic(ZEQ_DIAGNOSTIC(OCCUPANCY_LOCK_NOT_CREATED, logName));
    }
  }

  // currentSize changes only under the lock but isQueueFull reads it without: every access goes
  // through atomic_ref so that the unlocked read is not a data race.
  void Increment_FIFO(int ID) { addToCurrentSize(ID, 1u); }
  void Decrement_FIFO(int ID) { addToCurrentSize(ID, static_cast<ECOA__uint32>(-1)); }

  ECOA__boolean8 isQueueFull(ECOA__uint32 iliID) {
    if (iliID >= IliCount) return ECOA__TRUE;
    const ECOA__uint32 current = std::atomic_ref<ECOA__uint32>(FIFOSizeList[iliID].currentSize).load();
    return current >= FIFOSizeList[iliID].maxSize ? ECOA__TRUE : ECOA__FALSE;
  }

  ECOA__uint32 Current_Size(int ID) { return std::atomic_ref<ECOA__uint32>(FIFOSizeList[ID].currentSize).load(); }

  bool Is_Running() const { return moduleState.load() == ECOA_Platform__module_states_type_RUNNING; }

  // Counts the message in and queues it. A message the queue itself refuses is counted out
  // again: a count left raised would lower that ILI's limit for good.
  bool Store(ILI_Message* iliMessage) {
    Increment_FIFO(iliMessage->messageID);
    Send_Message_Queue_Status_Type status;
    Send_Message_Queue(QueueID, iliMessage, static_cast<int>(sizeof(ILI_Message)), &status);
    if (status == Send_Message_Queue_OK) return true;
    Decrement_FIFO(iliMessage->messageID);
    return false;
  }

  // The refusal of a message: its parameter block belongs to the controller and goes with it.
  static ECOA__return_status Refuse(ILI_Message* iliMessage) {
    free(iliMessage->messageDataPointer);
    iliMessage->messageDataPointer = nullptr;
    return CONTROLLER_REFUSED;
  }

  // A parameter block for a request; without memory the request is dropped with a log line.
  static void* Allocate_Parameter_Block(size_t size, const char* logName) {
    void* block = malloc(size);
    if (block == nullptr) {
      logDiagnostic(ZEQ_DIAGNOSTIC(PARAMETERS_WITHOUT_MEMORY, logName));
    }
    return block;
  }

  // Admission of an event: only while RUNNING, only up to its ILI's limit, only if the queue
  // takes it. `Texts` formats the controller kind's three refusal lines.
  template <typename Texts>
  ECOA__return_status Admit_Event(ILI_Message* iliMessage) {
    const int ili = iliMessage->messageID;
    if (!Is_Running()) {
      Texts::Not_Running(ili);
      return Refuse(iliMessage);
    }
    if (isQueueFull(static_cast<ECOA__uint32>(ili))) {
      Texts::Queue_Full(ili);
      return Refuse(iliMessage);
    }
    if (!Store(iliMessage)) {
      Texts::Queue_Refused();
      return Refuse(iliMessage);
    }
    return CONTROLLER_QUEUED;
  }

  // Takes the next message off the queue into `entry` (blocking until there is one) and counts it
  // out. While draining after Reinitialise, the message that finds nothing left to drain ends the
  // draining and is handled normally; the ones before it are stale, and the handlers' guards skip
  // them (lifecycle messages because ModuleDead is still set, events because the state has left
  // RUNNING). Returns false when the receive failed and `entry` holds nothing new, after a pause
  // of a second: a receive that keeps failing (a queue that does not exist, a semaphore that
  // could not be made) must not make a real-time thread spin.
  bool Take_Next(ILI_Message* entry) {
    Receive_Message_Queue_Status_Type status;
    Receive_Message_Queue(QueueID, entry, static_cast<int>(sizeof(ILI_Message)), &status);
    if (status != Receive_Message_Queue_OK) {
      Timeout_Type pause = {1, 0};
      Sleep_Status_Type sleepStatus;
      Sleep(&pause, &sleepStatus);
      return false;
    }
    Decrement_FIFO(entry->messageID);
    if (ModuleDead.load()) {
      if (CurrentQueueSize.load() == 0) {
        ModuleDead.store(ECOA__FALSE);
      } else {
        CurrentQueueSize.fetch_sub(1);
      }
    }
    return true;
  }

  // Back to IDLE, without a report, and drain what is queued now. The count is set before the
  // flag, so a queue thread that sees the flag also sees the count it goes with.
  void Reinitialise() {
    moduleState.store(ECOA_Platform__module_states_type_IDLE);
    CurrentQueueSize.store(Get_Queue_Size(QueueID));
    ModuleDead.store(ECOA__TRUE);
  }

 private:
  void addToCurrentSize(int ID, ECOA__uint32 delta) {
    if (ID < 0 || static_cast<size_t>(ID) >= IliCount) return;
    Semaphore_Lock locked(FIFOSizeListSemaphore);
    std::atomic_ref<ECOA__uint32> current(FIFOSizeList[ID].currentSize);
    current.store(current.load() + delta);
  }
};

// Frees a queue thread's parameter block when the message has been handled, and also when a
// handler ends the thread (a fatal error unwinds the thread's stack).
class Parameter_Block_Owner {
 public:
  explicit Parameter_Block_Owner(ILI_Message& entry) : entry_(entry) {}
  ~Parameter_Block_Owner() {
    free(entry_.messageDataPointer);
    entry_.messageDataPointer = nullptr;
  }
  Parameter_Block_Owner(const Parameter_Block_Owner&) = delete;
  Parameter_Block_Owner& operator=(const Parameter_Block_Owner&) = delete;

 private:
  ILI_Message& entry_;
};
