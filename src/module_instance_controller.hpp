// The controller of a module instance: its lifecycle, its bounded event queue with admission by
// state and per-ILI limits, and its queue thread, which wakes once per activating message, takes
// every message up to and including that one, and calls the module's entry points one at a time.
// One body serves every instance; each instance's table gives its numbers, names and entry points:
//
//   struct Table {
//     using Context = ...;                          the module's context record
//     static constexpr int queueLength;             one more than the sum of the event limits
//     static constexpr const char* threadName;      given to the thread that runs Initialise
//     static constexpr Platform_Part healthPart;    what the queue thread answers for (apos_health)
//     static constexpr const char* instanceName;    in the "$3_" state lines
//     static constexpr const char* logName;         in the controller's log texts
//     static constexpr size_t clientLookupLength;
//     static constexpr std::array<Module_ILI<Context>, N> ilis;   lifecycle ILIs 0..3, then events
//     static constexpr const char* const (&iliNames)[N];          the component type's ILI names
//     static const char* iliName(ECOA__uint32 iliID);             the lookup the log texts use
//   };
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "Client_Info_Type.hpp"
#include "apos_health.hpp"
#include "controller_queue.hpp"
#include "event_parameters.hpp"

// One ILI of a module instance: its admission limit and the module entry point that handles it,
// either with no parameters or with the (a, b) of a LogItem event.
template <typename Context>
struct Module_ILI {
  using Handler = void (*)(Context* context);
  using LogItem_Handler = void (*)(Context* context, const ECOA__int32 a, const zeq__LogItem* b);

  ECOA__uint32 maxSize;
  bool carriesLogItem;
  Handler handler;
  LogItem_Handler logItemHandler;

  static constexpr Module_ILI plain(ECOA__uint32 maxSize, Handler handler) { return {maxSize, false, handler, nullptr}; }
  static constexpr Module_ILI logItem(ECOA__uint32 maxSize, LogItem_Handler handler) {
    return {maxSize, true, nullptr, handler};
  }
};

template <typename Table>
constexpr bool Module_Table_Is_Consistent() {
  ECOA__uint32 eventLimits = 0;
  for (size_t ili = 0; ili < Table::ilis.size(); ++ili) {
    const auto& entry = Table::ilis[ili];
    if (ili < static_cast<size_t>(ILI_FIRST_EVENT)) {
      if (entry.maxSize != 1 || entry.carriesLogItem) return false;
    } else {
      eventLimits += entry.maxSize;
    }
    const char* name = Table::iliNames[ili];
    if (name == nullptr || name[0] == '\0') return false;
  }
  return std::size(Table::iliNames) == Table::ilis.size() && Table::ilis.size() > static_cast<size_t>(ILI_FIRST_EVENT) &&
         static_cast<ECOA__uint32>(Table::queueLength) == eventLimits + 1;
}

template <typename Table>
class Module_Instance_Controller : public Controller_Queue<Table::ilis.size()> {
  static_assert(Module_Table_Is_Consistent<Table>(),
                "every ILI has a name, lifecycle ILIs carry nothing and have limit 1, and the queue holds "
                "one more than the sum of the event limits");
  static_assert(std::string_view(Table::threadName).size() <= 15, "thread names hold 15 characters");

  using Base = Controller_Queue<Table::ilis.size()>;

 public:
  using Context = typename Table::Context;

  int ActivatingQueueCountingSemaphore = 0;
  Context context{};
  std::array<Client_Lookup_Type, Table::clientLookupLength> clientLookupList{};

  void Initialise() {
    Name_Calling_Thread(Table::threadName);
    std::array<ECOA__uint32, Table::ilis.size()> limits{};
    for (size_t ili = 0; ili < limits.size(); ++ili) limits[ili] = Table::ilis[ili].maxSize;
    for (auto& entry : clientLookupList) entry = {Client_Lookup_Free_ID, {}};
    this->Create(Table::queueLength, limits, Table::logName);
    Create_Semaphore_Status_Type status;
    Create_Semaphore(0, Table::queueLength, Queuing_Discipline_FIFO, &ActivatingQueueCountingSemaphore, &status);
    if (status != Create_Semaphore_OK) logDiagnostic(ZEQ_DIAGNOSTIC(ACTIVATION_SEMAPHORE_NOT_CREATED));
    INITIALIZE_received();
  }

  [[noreturn]] void ProcessQueue() {
    Health_Claim(Table::healthPart);
    for (;;) Process_Activation();
  }

  // One wake-up of the queue thread: every non-activating message queued ahead of the next
  // activating one, then that one.
  void Process_Activation() {
    Time_Type forever = APOS_INFINITE_TIME;
    Wait_For_Semaphore_Status_Type waitStatus;
    Health_Waiting(Table::healthPart,
                   [&] { Wait_For_Semaphore(ActivatingQueueCountingSemaphore, &forever, &waitStatus); });
    bool lastActivating = false;
    while (!lastActivating) {
      // The receive buffer is the thread's own: after a fatal error the replacement thread
      // receives while the old one is still ending.
      ILI_Message queueEntry;
      if (!this->Take_Next(&queueEntry)) continue;
      Parameter_Block_Owner owner(queueEntry);
      lastActivating = queueEntry.isActivating != ECOA__FALSE;
      Dispatch(queueEntry);
    }
  }

  void Reinitialise() { Base::Reinitialise(); }

  ECOA__return_status Queue_Message(ILI_Message* iliMessage, ECOA__boolean8 isActivating) {
    iliMessage->isActivating = isActivating;
    if (iliMessage->messageID < ILI_FIRST_EVENT) {
      // Lifecycle requests are taken in any state and whatever their counts.
      if (!this->Store(iliMessage)) return CONTROLLER_REFUSED;
      Post_Activation();
      return CONTROLLER_QUEUED;
    }
    const ECOA__return_status result = this->template Admit_Event<Texts>(iliMessage);
    // An activation is counted only for a message that is in the queue: a count without its
    // message would wake the thread for a message that never comes.
    if (result == CONTROLLER_QUEUED && isActivating != ECOA__FALSE) Post_Activation();
    return result;
  }

  void INITIALIZE_received() { Queue_Lifecycle(ILI_INITIALIZE); }
  void START_received() { Queue_Lifecycle(ILI_START); }

  void Queue_Event(int ili) {
    ILI_Message message = {ili, 0, 0, ECOA__FALSE, nullptr};
    Queue_Message(&message, ECOA__TRUE);
  }

  void Queue_Event(int ili, const ECOA__int32 a, const zeq__LogItem* b) {
    auto* block =
        static_cast<LogItem_Event_Params*>(Base::Allocate_Parameter_Block(sizeof(LogItem_Event_Params), Table::logName));
    if (block == nullptr) return;
    block->a = a;
    memcpy(&block->b, b, sizeof(zeq__LogItem));
    ILI_Message message = {ili, 0, 0, ECOA__FALSE, block};
    Queue_Message(&message, ECOA__TRUE);
  }

  void Update_Lifecycle_State(ECOA__uint32 moduleState) {
    this->moduleState.store(moduleState);
    logModuleStateChange(moduleState, const_cast<char*>(Table::instanceName));
  }

  void Get_Lifecycle_State(ECOA__uint32* moduleState) { *moduleState = this->moduleState.load(); }

  void Set_Client_Lookup(Client_Info_Type* clientInfo) {
    for (auto& entry : clientLookupList) {
      if (entry.ID == Client_Lookup_Free_ID) {
        entry.ID = clientInfo->localSeqNum;
        entry.clientInfo = *clientInfo;
        return;
      }
    }
  }

  void Get_Client_Lookup(ECOA__uint32 ID, Client_Info_Type* clientInfo) {
    for (auto& entry : clientLookupList) {
      if (entry.ID == ID) {
        entry.ID = Client_Lookup_Free_ID;
        *clientInfo = entry.clientInfo;
        return;
      }
    }
  }

 private:
  struct Texts {
    static void Not_Running(int ili) {
      logDiagnostic(ZEQ_DIAGNOSTIC(MODULE_EVENT_NOT_RUNNING, Table::iliName(static_cast<ECOA__uint32>(ili)),
                                   Table::logName));
    }
    static void Queue_Full(int ili) {
      logDiagnostic(
          ZEQ_DIAGNOSTIC(MODULE_QUEUE_FULL, Table::iliName(static_cast<ECOA__uint32>(ili)), Table::logName));
    }
    static void Queue_Refused() {
      logDiagnostic(ZEQ_DIAGNOSTIC(MODULE_EVENT_NOT_QUEUED, Table::logName));
    }
  };

  void Post_Activation() {
    Post_Semaphore_Status_Type status;
    Post_Semaphore(ActivatingQueueCountingSemaphore, &status);
  }

  void Queue_Lifecycle(int ili) {
    ILI_Message message = {ili, 0, 0, ECOA__FALSE, nullptr};
    Queue_Message(&message, ECOA__TRUE);
  }

  void Dispatch(const ILI_Message& entry) {
    const int ili = entry.messageID;
    if (ili < 0 || static_cast<size_t>(ili) >= Table::ilis.size()) return;
    const Module_ILI<Context>& target = Table::ilis[static_cast<size_t>(ili)];
    if (ili < ILI_FIRST_EVENT) {
      // The lifecycle handlers do not look at the state: an INITIALIZE is carried out in any.
      if (this->ModuleDead.load()) return;
      target.handler(&context);
      switch (ili) {
        case ILI_INITIALIZE:
          Update_Lifecycle_State(ECOA_Platform__module_states_type_READY);
          START_received();
          break;
        case ILI_START: Update_Lifecycle_State(ECOA_Platform__module_states_type_RUNNING); break;
        case ILI_STOP: Update_Lifecycle_State(ECOA_Platform__module_states_type_READY); break;
        default: Update_Lifecycle_State(ECOA_Platform__module_states_type_IDLE); break;
      }
      return;
    }
    // An event admitted while RUNNING but reached after the state has left it is dropped quietly.
    if (!this->Is_Running()) return;
    if (!target.carriesLogItem) {
      target.handler(&context);
    } else {
      const auto* block = static_cast<const LogItem_Event_Params*>(entry.messageDataPointer);
      if (block != nullptr) target.logItemHandler(&context, block->a, &block->b);
    }
  }
};
