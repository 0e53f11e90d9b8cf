// The controller of a dynamic trigger: a queue of 21 ILI messages with per-ILI limits, one thread
// that takes them one at a time, a lifecycle that each change reports to the deployment, the two
// requests `in` (deliver the output event after a delay) and `reset` (cancel every pending delay),
// and the expiry entry out__send. The handlers of the requests are the trigger's delay logic.
// One body serves every trigger; each trigger's table adds to the delay logic's:
//
//   static constexpr const char* threadName;             given to the thread that runs Initialise
//   static constexpr Platform_Part healthPart;           what the queue thread answers for (apos_health)
//   static void Module_State_Change_Notification(ECOA__uint32 moduleInstanceID, ECOA__uint32 newState);
//   static void INITIALIZE__received(Context*), in__received(Context*, ...), reset__received(Context*);
//                                                        the trigger's named delay-logic operations
//   static void deliver(...);                            the output event, (a, b) or nothing
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "apos_health.hpp"
#include "controller_queue.hpp"
#include "dynamic_trigger_delay_logic.hpp"

constexpr int DYNAMIC_TRIGGER_ILI_IN = 4;
constexpr int DYNAMIC_TRIGGER_ILI_RESET = 5;
constexpr size_t DYNAMIC_TRIGGER_ILI_COUNT = 6;
// One place for a lifecycle message and the ten of each request.
constexpr int DYNAMIC_TRIGGER_QUEUE_LENGTH = 21;
constexpr std::array<ECOA__uint32, DYNAMIC_TRIGGER_ILI_COUNT> DYNAMIC_TRIGGER_LIMITS = {1, 1, 1, 1, 10, 10};

// The parameter block of a queued `in` request: its due time and, if the event carries any, the
// parameters to deliver.
template <typename Params>
struct Dynamic_Trigger_In_Params {
  ECOA__global_time expiryTime;
  ECOA__int32 a;
  zeq__LogItem b;
};
template <>
struct Dynamic_Trigger_In_Params<void> {
  ECOA__global_time expiryTime;
};

template <typename Table>
class Dynamic_Trigger_Controller : public Controller_Queue<DYNAMIC_TRIGGER_ILI_COUNT>,
                                   public Dynamic_Trigger_Delay_Logic<Table> {
  static_assert(std::string_view(Table::threadName).size() <= 15, "thread names hold 15 characters");
  using Logic = Dynamic_Trigger_Delay_Logic<Table>;

 public:
  using Params = typename Logic::Params;
  using Context = typename Logic::Context;
  using In_Params = Dynamic_Trigger_In_Params<Params>;

  void Initialise() {
    Name_Calling_Thread(Table::threadName);
    moduleState.store(ECOA_Platform__module_states_type_IDLE);
    Create(DYNAMIC_TRIGGER_QUEUE_LENGTH, DYNAMIC_TRIGGER_LIMITS, Table::logName);
    this->Create_Slot_Lock();
    initializeQueued = Queue_Without_Data(ILI_INITIALIZE) == CONTROLLER_QUEUED;
  }

  // Whether Initialise queued the INITIALIZE from which the trigger reaches RUNNING by itself; the
  // deployment waits for that RUNNING before it starts anything else.
  bool Initialize_Queued() const { return initializeQueued; }

  [[noreturn]] void ProcessQueue() {
    Health_Claim(Table::healthPart);
    for (;;) Process_One();
  }

  // One message: taken off the queue (waiting for it), guarded by state and handled.
  void Process_One() {
    ILI_Message queueEntry;
    if (!Health_Waiting(Table::healthPart, [&] { return Take_Next(&queueEntry); })) return;
    Parameter_Block_Owner owner(queueEntry);
    switch (queueEntry.messageID) {
      case ILI_INITIALIZE:
        if (ModuleDead.load()) break;
        Update_Lifecycle_State(ECOA_Platform__module_states_type_READY);
        Table::INITIALIZE__received(&this->context);
        START_received();
        break;
      case ILI_START:
        if (ModuleDead.load()) break;
        Update_Lifecycle_State(ECOA_Platform__module_states_type_RUNNING);
        break;
      case DYNAMIC_TRIGGER_ILI_IN: {
        const auto* block = static_cast<const In_Params*>(queueEntry.messageDataPointer);
        if (!Is_Running() || block == nullptr) break;
        if constexpr (Logic::hasParams) {
          Table::in__received(&this->context, &block->expiryTime, block->a, &block->b);
        } else {
          Table::in__received(&this->context, &block->expiryTime);
        }
        break;
      }
      case DYNAMIC_TRIGGER_ILI_RESET:
        if (Is_Running()) Table::reset__received(&this->context);
        break;
      default: break;  // STOP and SHUTDOWN have no effect on a trigger
    }
  }

  void Reinitialise() { Controller_Queue::Reinitialise(); }

  ECOA__return_status Queue_Message(ILI_Message* iliMessage) {
    if (iliMessage->messageID < ILI_FIRST_EVENT) {
      // Taken in any state and whatever their counts; one the queue refuses is lost quietly.
      return Store(iliMessage) ? CONTROLLER_QUEUED : CONTROLLER_REFUSED;
    }
    return Admit_Event<Texts>(iliMessage);
  }

  void INITIALIZE_received() { Queue_Without_Data(ILI_INITIALIZE); }
  void START_received() { Queue_Without_Data(ILI_START); }
  void reset__event_received() { Queue_Without_Data(DYNAMIC_TRIGGER_ILI_RESET); }

  void in__event_received(const ECOA__global_time* expiryTime, const ECOA__int32 a, const zeq__LogItem* b)
    requires Logic::hasParams
  {
    In_Params* block = Allocate_In_Params(expiryTime);
    if (block == nullptr) return;
    block->a = a;
    memcpy(&block->b, b, sizeof(zeq__LogItem));
    Queue_In(block);
  }

  void in__event_received(const ECOA__global_time* expiryTime)
    requires(!Logic::hasParams)
  {
    In_Params* block = Allocate_In_Params(expiryTime);
    if (block != nullptr) Queue_In(block);
  }

  // A delay has run out: the slot's parameters are taken out under the slot lock and the output
  // event is delivered after it is released. The trigger's own state is not consulted: a delay
  // running out after Reinitialise is still delivered.
  void out__send(void* timerArgs) {
    if (timerArgs == nullptr) return;
    const ECOA__uint32 index = *static_cast<const ECOA__uint32*>(timerArgs);
    if constexpr (Logic::hasParams) {
      Params parameters;
      if (this->Take_Expired(index, &parameters)) Table::deliver(parameters.a, &parameters.b);
    } else {
      if (this->Take_Expired(index)) Table::deliver();
    }
  }

  void Update_Lifecycle_State(ECOA__uint32 newState) {
    moduleState.store(newState);
    Table::Module_State_Change_Notification(Table::moduleInstanceID, newState);
  }

  void Get_Lifecycle_State(ECOA__uint32* state) { *state = moduleState.load(); }

 private:
  struct Texts {
    static void Not_Running(int ili) {
      logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_EVENT_NOT_RUNNING, Table::logName, ili));
    }
    static void Queue_Full(int ili) {
      logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_QUEUE_FULL, ili, Table::logName));
    }
    static void Queue_Refused() {
      logDiagnostic(ZEQ_DIAGNOSTIC(TRIGGER_EVENT_NOT_QUEUED, Table::logName));
    }
  };

  ECOA__return_status Queue_Without_Data(int ili) {
    ILI_Message message = {ili, 0, 0, ECOA__FALSE, nullptr};
    return Queue_Message(&message);
  }

  bool initializeQueued = false;

  In_Params* Allocate_In_Params(const ECOA__global_time* expiryTime) {
    auto* block = static_cast<In_Params*>(Allocate_Parameter_Block(sizeof(In_Params), Table::logName));
    if (block != nullptr) block->expiryTime = *expiryTime;
    return block;
  }

  void Queue_In(In_Params* block) {
    ILI_Message message = {DYNAMIC_TRIGGER_ILI_IN, 0, 0, ECOA__FALSE, block};
    Queue_Message(&message);
  }
};
