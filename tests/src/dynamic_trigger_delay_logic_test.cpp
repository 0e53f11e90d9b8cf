// The delay logic of the dynamic triggers on real platform timers: each request becomes a timeout
// for the time left until its due time, a reset cancels them, and an expiry is delivered only for
// the request whose timer ran out. Three test triggers (two whose event carries (a, b), one whose
// event carries nothing) are driven either on the test's thread, one message at a time, or by
// their own queue threads under load from the real threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "circuits.hpp"
#include "dynamic_trigger_controller.hpp"
#include "stdout_capture.hpp"
#include "zeq_Timer_Event_Handler.hpp"

using namespace std::chrono_literals;
using zeq_test::StdoutCapture;

namespace {

constexpr int MAX_REQUESTS = 100000;
constexpr int PLAIN = 2;  // the trigger whose event carries nothing
constexpr int64_t MILLISECOND = 1000000;
constexpr int64_t SECOND = 1000000000;

int64_t wallClockNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * SECOND + now.tv_nsec;
}
ECOA__global_time globalTime(int64_t at) {
  return {static_cast<ECOA__uint32>(at / SECOND), static_cast<ECOA__uint32>(at % SECOND)};
}

struct Request {
  int trigger;
  int epoch;  // how many resets of its trigger were sent before it
  int64_t due;
};
// Written by a requester before it sends the request; read after the request has gone through
// the trigger's queue and the timer event manager, whose locks order the two.
Request requests[MAX_REQUESTS];
std::atomic<int> nextRequest{0};

// The parameters of request `id`: a = id, b = its number, its due time and a pattern of its own.
const zeq__LogItem& itemFor(int id, int64_t due) {
  thread_local zeq__LogItem item;
  item.seq = static_cast<ECOA__uint32>(id);
  item.timeStamp = {static_cast<ECOA__uint32>(due / SECOND), static_cast<ECOA__uint32>(due % SECOND)};
  item.data.current_size = static_cast<ECOA__uint32>(id % 97);
  for (ECOA__uint32 i = 0; i < item.data.current_size; ++i) item.data.data[i] = static_cast<char>((id + i) & 0x7f);
  return item;
}

struct Delivery {
  int id;
  int64_t at;
  bool intact;  // the parameters are exactly those the request was sent with
};

// Everything the deliveries and resets leave behind, under one lock.
std::mutex recordLock;
std::vector<Delivery> deliveries;
std::map<std::pair<int, int>, int> deliveredPerEpoch;  // (trigger, epoch) -> count
std::vector<int64_t> resetDone[3];                     // per trigger, by epoch: when the reset returned
int plainDeliveries = 0;

void recordDelivery(int trigger, ECOA__int32 a, const zeq__LogItem* b) {
  const int64_t at = wallClockNow();
  std::lock_guard<std::mutex> lock(recordLock);
  const int id = a;
  bool intact = id >= 0 && id < nextRequest.load() && requests[id].trigger == trigger;
  if (intact) {
    const zeq__LogItem& expected = itemFor(id, requests[id].due);
    intact = b->seq == expected.seq && b->timeStamp.secs == expected.timeStamp.secs &&
             b->timeStamp.nsecs == expected.timeStamp.nsecs && b->data.current_size == expected.data.current_size &&
             memcmp(b->data.data, expected.data.data, expected.data.current_size) == 0;
    ++deliveredPerEpoch[{trigger, requests[id].epoch}];
  }
  deliveries.push_back({id, at, intact});
}

template <int T>
struct Test_Table;
template <int T>
Dynamic_Trigger_Controller<Test_Table<T>>& controller();

template <int T>
struct Test_Table {
  using Params = std::conditional_t<T == PLAIN, void, LogItem_Event_Params>;
  using Context = Dynamic_Trigger_Context<Params>;
  static constexpr const char* threadName = "Test_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static constexpr const char* logName = T == 0 ? "TestA" : T == 1 ? "TestB" : "TestC";
  static constexpr ECOA__uint32 moduleInstanceID = 10 + T;
  static constexpr ECOA__uint32 operationID = 0x51000000u + T;
  static ECOA__duration timeLeft(ECOA__global_time expiryTime) { return Dynamic_Trigger_Time_Left(expiryTime); }
  static void Module_State_Change_Notification(ECOA__uint32, ECOA__uint32) {}
  static void INITIALIZE__received(Context* context) { controller<T>().INITIALIZE__received(context); }
  static void in__received(Context* context, const ECOA__global_time* expiryTime, const ECOA__int32 a,
                           const zeq__LogItem* b) {
    controller<T>().in__received(context, expiryTime, a, b);
  }
  static void in__received(Context* context, const ECOA__global_time* expiryTime) {
    controller<T>().in__received(context, expiryTime);
  }
  static void reset__received(Context* context) {
    controller<T>().reset__received(context);
    const int64_t done = wallClockNow();
    std::lock_guard<std::mutex> lock(recordLock);
    resetDone[T].push_back(done);
  }
  static void deliver(const ECOA__int32 a, const zeq__LogItem* b) { recordDelivery(T, a, b); }
  static void deliver() {
    std::lock_guard<std::mutex> lock(recordLock);
    ++plainDeliveries;
  }
};

template <int T>
Dynamic_Trigger_Controller<Test_Table<T>>& controller() {
  static Dynamic_Trigger_Controller<Test_Table<T>> instance;
  return instance;
}

template <int T>
void outSend(void* timerArgs) {
  controller<T>().out__send(timerArgs);
}
template <int T>
constexpr DynTrigTimeoutRoute routeOf() {
  return {0, Test_Table<T>::moduleInstanceID, Test_Table<T>::operationID, &outSend<T>};
}
constexpr DynTrigTimeoutRoute ROUTES[] = {routeOf<0>(), routeOf<1>(), routeOf<2>()};

// Under load, now and then a dispatch is slow, so that resets and new requests fall between the
// handler's look-up and the trigger's taking of its slot.
std::atomic<bool> slowDispatches{false};
// What a test lets happen between the handler's look-up and the trigger's out__send.
void (*afterLookUp)() = nullptr;

void testDispatch(ECOA__uint32 compInstID, ECOA__uint32 dynTrigInstID, ECOA__uint32 operationID, ECOA__uint32,
                  void* timerArgs) {
  static unsigned turn = 0;
  if (slowDispatches.load() && ++turn % 2 == 0) {
    const struct timespec pause = {0, 500000};
    nanosleep(&pause, nullptr);
  }
  if (afterLookUp != nullptr) afterLookUp();
  routeDynTrigTimeout(ROUTES, compInstID, dynTrigInstID, operationID, timerArgs);
}

void handleNext() { zeq_Timer_Event_Handler__Handle_Next_Event<&testDispatch>(); }
void handleForEver() {
  for (;;) handleNext();
}

void startHandlerThread() {
  Thread_Attr_Type attributes = {Sched_FIFO, 50, 2000000};
  int threadID;
  Create_Thread_Status_Type status;
  Create_Thread(&attributes, APOS_Entry<&handleForEver>(), nullptr, &threadID, &status);
}

template <int T>
void processQueue() {
  controller<T>().ProcessQueue();
}

template <int T>
void processAll() {
  while (Get_Queue_Size(controller<T>().QueueID) > 0) controller<T>().Process_One();
}

// Initialised and RUNNING, driven by the test's thread.
template <int T>
void bringToRunning() {
  controller<T>().Initialise();
  processAll<T>();
}

template <int T>
void startTriggerThread() {
  controller<T>().Initialise();
  Thread_Attr_Type attributes = {Sched_FIFO, 52, 2000000};
  int threadID;
  Create_Thread_Status_Type status;
  Create_Thread(&attributes, APOS_Entry<&processQueue<T>>(), nullptr, &threadID, &status);
}

// Sends request `id` to trigger T, due `delay` from now.
template <int T>
int64_t sendRequest(int id, int64_t delay, int epoch = 0) {
  const int64_t due = wallClockNow() + delay;
  requests[id] = {T, epoch, due};
  const ECOA__global_time expiryTime = globalTime(due);
  if constexpr (T == PLAIN) {
    controller<T>().in__event_received(&expiryTime);
  } else {
    controller<T>().in__event_received(&expiryTime, id, &itemFor(id, due));
  }
  return due;
}
template <int T>
int64_t sendRequest(int64_t delay) {
  return sendRequest<T>(nextRequest.fetch_add(1), delay);
}

std::vector<int> deliveredIds() {
  std::lock_guard<std::mutex> lock(recordLock);
  std::vector<int> ids;
  for (const Delivery& d : deliveries) {
    EXPECT_TRUE(d.intact) << "request " << d.id;
    ids.push_back(d.id);
  }
  return ids;
}
bool waitForDeliveries(size_t count, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(recordLock);
      if (deliveries.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The timeouts the trigger has registered with the timer event manager.
template <int T>
std::vector<timerLookupType> timeoutsOf() {
  std::vector<timerLookupType> found;
  Semaphore_Lock locked(Timer_Event_Manager_Access_Semaphore);
  for (const timerLookupType& entry : zeq_Timer_Event_Manager_Timer_Lookup_List) {
    if (entry.timerID != ZEQ_TIMER_LOOKUP_FREE && entry.modInstID == Test_Table<T>::moduleInstanceID) {
      found.push_back(entry);
    }
  }
  return found;
}

int64_t durationOf(const timerLookupType& timeout) {
  const struct timespec& value = timerList[timeout.timerID].time.it_value;
  return static_cast<int64_t>(value.tv_sec) * SECOND + value.tv_nsec;
}

class DelayLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    zeq_test::openSendCircuits();
    setup_signal_handler();
    zeq_Timer_Event_Manager__Initialise();
  }
};

}  // namespace

TEST_F(DelayLogic, EachRequestIsATimeoutForTheTimeLeftWithTheTriggersIdentifiers) {
  bringToRunning<0>();
  sendRequest<0>(5 * SECOND);
  sendRequest<0>(-SECOND);  // already past its due time when it is handled
  processAll<0>();
  const std::vector<timerLookupType> timeouts = timeoutsOf<0>();
  ASSERT_EQ(timeouts.size(), 2u);
  for (const timerLookupType& timeout : timeouts) {
    EXPECT_EQ(timeout.timerType, DYNTRIG_TIMER);
    EXPECT_EQ(timeout.compInstID, 0u);
    EXPECT_EQ(timeout.operationID, Test_Table<0>::operationID);
    EXPECT_EQ(timeout.seqNum, 0u);
  }
  EXPECT_EQ(timeouts[0].timerArgs, &controller<0>().slotIndex[0]);
  EXPECT_EQ(timeouts[1].timerArgs, &controller<0>().slotIndex[1]);
  EXPECT_LE(durationOf(timeouts[0]), 5 * SECOND);
  EXPECT_GT(durationOf(timeouts[0]), 4 * SECOND) << "what is left of the 5 s when the request is handled";
  EXPECT_EQ(durationOf(timeouts[1]), 1) << "a due time already past gets the shortest timer";
}

TEST_F(DelayLogic, DelaysComeInTheOrderOfTheirDueTimesEachWithItsOwnParameters) {
  startHandlerThread();
  bringToRunning<0>();
  const int64_t late = sendRequest<0>(300 * MILLISECOND);
  const int64_t early = sendRequest<0>(100 * MILLISECOND);
  const int64_t now = sendRequest<0>(-5 * MILLISECOND);
  processAll<0>();
  ASSERT_TRUE(waitForDeliveries(3, 2s));
  EXPECT_THAT(deliveredIds(), ::testing::ElementsAre(2, 1, 0)) << "the one already due first";
  std::lock_guard<std::mutex> lock(recordLock);
  EXPECT_GE(deliveries[0].at, now);
  EXPECT_GE(deliveries[1].at, early) << "never early";
  EXPECT_GE(deliveries[2].at, late);
  EXPECT_TRUE(timeoutsOf<0>().empty()) << "each delivered timeout is deleted";
  for (const auto& slot : controller<0>().context) EXPECT_FALSE(slot.isActive);
}

TEST_F(DelayLogic, ResetCancelsEveryPendingTimeoutOfItsTriggerOnly) {
  startHandlerThread();
  bringToRunning<0>();
  bringToRunning<1>();
  for (int i = 0; i < 4; ++i) sendRequest<0>(100 * MILLISECOND);
  sendRequest<1>(150 * MILLISECOND);
  processAll<0>();
  processAll<1>();
  ASSERT_EQ(timeoutsOf<0>().size(), 4u);
  controller<0>().reset__event_received();
  processAll<0>();
  EXPECT_TRUE(timeoutsOf<0>().empty());
  for (const auto& slot : controller<0>().context) EXPECT_EQ(slot.paramRef, nullptr);
  ASSERT_TRUE(waitForDeliveries(1, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(deliveredIds(), ::testing::ElementsAre(4)) << "only the other trigger's delay comes";
}

TEST_F(DelayLogic, AFailedTimerSetupReleasesTheSlotAndIsLogged) {
  bringToRunning<0>();
  bringToRunning<PLAIN>();
  for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
    int id;
    Create_Timer_Status_Type status;
    Create_Timer({5, 0}, &id, &status);
  }
  StdoutCapture out;
  sendRequest<0>(SECOND);
  processAll<0>();
  sendRequest<PLAIN>(SECOND);
  processAll<PLAIN>();
  for (const char* name : {"TestA", "TestC"}) {
    EXPECT_EQ(out.count(std::string(":FlimFlamFlum_") + name + " failed to allocate a timer.  Error Code = 1\n"), 1u)
        << out.text();
  }
  EXPECT_FALSE(controller<0>().context[0].isActive);
  EXPECT_EQ(controller<0>().context[0].paramRef, nullptr);
  EXPECT_FALSE(controller<PLAIN>().context[0].isActive);
}

// The expiry is queued, then the reset comes before the handler takes it, and a new request
// takes the slot and the Timer_ID: the handler finds nothing for the expiry, and the new request
// comes only when its own timer runs out.
TEST_F(DelayLogic, AnExpiryWhoseResetCameBeforeItsLookUpIsNotDelivered) {
  bringToRunning<0>();
  sendRequest<0>(-MILLISECOND);
  processAll<0>();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 1) << "the expiry is queued";
  controller<0>().reset__event_received();
  const int64_t due = sendRequest<0>(200 * MILLISECOND);
  processAll<0>();
  ASSERT_EQ(timeoutsOf<0>().size(), 1u);
  ASSERT_EQ(timeoutsOf<0>()[0].timerID, 0) << "the new timeout has the old one's Timer_ID";

  StdoutCapture out;
  handleNext();
  EXPECT_THAT(out.text(), ::testing::HasSubstr(
                              ":INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID 0\n"));
  EXPECT_TRUE(deliveredIds().empty());
  handleNext();
  EXPECT_THAT(deliveredIds(), ::testing::ElementsAre(1));
  EXPECT_GE(deliveries[0].at, due);
}

// The handler has looked the expiry up, then a reset and a new request for the same slot come
// before out__send takes the slot: neither the cancelled request nor the new one is delivered.
TEST_F(DelayLogic, AnExpiryLookedUpBeforeTheSlotWasTakenAgainDeliversNothing) {
  bringToRunning<0>();
  static bool newRegistered;
  afterLookUp = [] {
    controller<0>().reset__event_received();
    sendRequest<0>(60 * SECOND);
    processAll<0>();
    newRegistered = controller<0>().context[0].isActive;
  };
  sendRequest<0>(-MILLISECOND);
  processAll<0>();
  handleNext();
  EXPECT_TRUE(newRegistered) << "the new request took slot 0";
  EXPECT_TRUE(deliveredIds().empty());
  ASSERT_EQ(timeoutsOf<0>().size(), 1u) << "the new request's timeout is kept";
  EXPECT_EQ(controller<0>().context[0].paramRef->a, 1);
}

// Three dynamic triggers under load from the real threads for a few seconds: requesters set and
// reset delays of 0 to 6 ms while the timer signal thread, the timer event handler and the
// triggers' queue threads run as in the PD. Whatever the interleaving, no event may be wrong,
// early or duplicated, none may come whose reset was done before its timer could run out, and
// every delay that no reset cancelled must come.
namespace {

int deliveredIn(int trigger, int epoch) {
  std::lock_guard<std::mutex> lock(recordLock);
  const auto found = deliveredPerEpoch.find({trigger, epoch});
  return found == deliveredPerEpoch.end() ? 0 : found->second;
}

void sleepMicroseconds(unsigned microseconds) {
  const struct timespec pause = {0, static_cast<long>(microseconds) * 1000};
  nanosleep(&pause, nullptr);
}

// One in twenty requests is already due; now and then a reset. A requester never asks for more
// than the trigger's ten slots hold: the requests of its current epoch not yet delivered are at
// most ten, and no more than ten of a kind wait in its queue (a queue thread held back by the
// load can still hold a cancelled epoch's requests). Returns the last epoch.
template <int T>
int requestUntil(std::chrono::steady_clock::time_point until) {
  auto& trigger = controller<T>();
  std::mt19937 random(1234 + T);
  int epoch = 0, issued = 0;
  while (std::chrono::steady_clock::now() < until) {
    const unsigned roll = random() % 100;
    if (roll < 6 && trigger.Current_Size(DYNAMIC_TRIGGER_ILI_RESET) < 10) {
      trigger.reset__event_received();
      ++epoch;
      issued = 0;
    } else if (T == PLAIN ? trigger.Current_Size(DYNAMIC_TRIGGER_ILI_IN) == 0
                          : issued - deliveredIn(T, epoch) < 10 && trigger.Current_Size(DYNAMIC_TRIGGER_ILI_IN) < 10) {
      const int id = nextRequest.fetch_add(1);
      if (id >= MAX_REQUESTS) break;
      sendRequest<T>(id, roll < 11 ? -MILLISECOND : static_cast<int64_t>(random() % 6000) * 1000, epoch);
      ++issued;
    }
    sleepMicroseconds(T == PLAIN ? 1000 : 100 + random() % 900);
  }
  return epoch;
}

}  // namespace

// Also run by the ThreadSanitizer build, which reports a cancellation or an expiry that touches
// the timeout table outside its lock on the first try.
TEST_F(DelayLogic, UnderLoadNoEventIsWrongEarlyDuplicatedLostOrAfterItsReset) {
  StdoutCapture out;
  slowDispatches.store(true);
  startHandlerThread();
  startTriggerThread<0>();
  startTriggerThread<1>();
  startTriggerThread<PLAIN>();
  for (int i = 0; i < 200 && !(controller<0>().Is_Running() && controller<1>().Is_Running() &&
                               controller<PLAIN>().Is_Running());
       ++i) {
    std::this_thread::sleep_for(10ms);
  }

  const auto until = std::chrono::steady_clock::now() + 3s;
  int lastEpoch[3];
  std::thread a([&] { lastEpoch[0] = requestUntil<0>(until); });
  std::thread b([&] { lastEpoch[1] = requestUntil<1>(until); });
  std::thread c([&] { lastEpoch[PLAIN] = requestUntil<PLAIN>(until); });
  a.join();
  b.join();
  c.join();
  const int requested = std::min(nextRequest.load(), MAX_REQUESTS);

  // Whatever no reset cancelled comes: the requests of each trigger's last epoch.
  int expectedLast[2] = {0, 0};
  for (int id = 0; id < requested; ++id) {
    const Request& r = requests[id];
    if (r.trigger != PLAIN && r.epoch == lastEpoch[r.trigger]) ++expectedLast[r.trigger];
  }
  const auto patience = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < patience &&
         (deliveredIn(0, lastEpoch[0]) < expectedLast[0] || deliveredIn(1, lastEpoch[1]) < expectedLast[1])) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);  // room for a duplicate to show

  std::lock_guard<std::mutex> lock(recordLock);
  std::vector<int> times(static_cast<size_t>(requested), 0);
  int beforeItsReset = 0;
  for (const Delivery& d : deliveries) {
    ASSERT_TRUE(d.intact) << "delivery of request " << d.id << " carries parameters it was not sent with";
    const Request& r = requests[d.id];
    EXPECT_EQ(++times[static_cast<size_t>(d.id)], 1) << "request " << d.id << " delivered twice";
    EXPECT_GE(d.at, r.due) << "request " << d.id << " delivered " << (r.due - d.at) << " ns early";
    // Its timer could not run out before its due time: a reset done by then came before the
    // handler could look the timeout up.
    if (static_cast<size_t>(r.epoch) < resetDone[r.trigger].size()) {
      EXPECT_LT(r.due, resetDone[r.trigger][static_cast<size_t>(r.epoch)])
          << "request " << d.id << " was delivered although its reset was done before it was due";
      ++beforeItsReset;
    }
  }
  int plainRequested = 0;
  for (int id = 0; id < requested; ++id) plainRequested += requests[id].trigger == PLAIN;
  EXPECT_LE(plainDeliveries, plainRequested);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(deliveredPerEpoch[std::pair(t, lastEpoch[t])], expectedLast[t]) << "trigger " << t << " lost a delay";
    EXPECT_EQ(resetDone[t].size(), static_cast<size_t>(lastEpoch[t])) << "every reset was handled";
    Semaphore_Lock slots(t == 0 ? controller<0>().slotLock : controller<1>().slotLock);
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(t == 0 ? controller<0>().context[i].isActive : controller<1>().context[i].isActive)
          << "trigger " << t << " slot " << i;
    }
  }
  EXPECT_EQ(out.count("FlimFlamFlum_TestA out of timers"), 0u);
  EXPECT_EQ(out.count("FlimFlamFlum_TestB out of timers"), 0u);
  EXPECT_EQ(out.count("failed to allocate a timer"), 0u);
  EXPECT_EQ(out.count("Queue Full"), 0u);

  const size_t caught = out.count("INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED");
  fprintf(stderr,
          "%d requests, %zu delivered (%d of them before a later reset), %d resets, %zu expiries found cancelled\n",
          requested, deliveries.size() + static_cast<size_t>(plainDeliveries), beforeItsReset,
          lastEpoch[0] + lastEpoch[1] + lastEpoch[PLAIN], caught);
  EXPECT_GT(deliveries.size(), 100u);
  EXPECT_GT(lastEpoch[0] + lastEpoch[1], 10);
}
