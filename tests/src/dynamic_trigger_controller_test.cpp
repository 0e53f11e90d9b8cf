// The dynamic trigger controller and its slot table, driven one message at a time on the test's
// thread with two test triggers: one whose event carries (a, b), one whose event carries nothing.
#include "dynamic_trigger_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "circuits.hpp"
#include "heap_in_use.hpp"
#include "log_items.hpp"
#include "stdout_capture.hpp"
#include "trigger_expiry.hpp"

using ::testing::ElementsAre;
using zeq_test::logItem;
using zeq_test::StdoutCapture;

namespace {

// Written by the two tables below and compared as a whole by the tests, which therefore count on
// finding them empty. In the two-thread test only the expiry thread appends to `delivered`, and
// the test reads it after joining that thread.
std::vector<std::pair<ECOA__uint32, ECOA__uint32>> notifications;
std::vector<std::string> delivered;

// Binds the controller template to one trigger: names, ids, parameter types and the functions to
// call. The three handlers are only declared here, since they pass on to the object `trigger`,
// which cannot be defined until this type is complete.
struct Param_Trig_Table {
  using Params = LogItem_Event_Params;
  using Context = Dynamic_Trigger_Context<Params>;
  static constexpr const char* threadName = "Test_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static constexpr const char* logName = "Test_Trig";
  static constexpr ECOA__uint32 moduleInstanceID = 7;
  static constexpr ECOA__uint32 operationID = 0x1234;
  static ECOA__duration timeLeft(ECOA__global_time expiryTime) { return Dynamic_Trigger_Time_Left(expiryTime); }
  static void Module_State_Change_Notification(ECOA__uint32 id, ECOA__uint32 state) {
    notifications.emplace_back(id, state);
  }
  static void INITIALIZE__received(Context* context);
  static void in__received(Context* context, const ECOA__global_time* expiryTime, const ECOA__int32 a,
                           const zeq__LogItem* b);
  static void reset__received(Context* context);
  static void deliver(const ECOA__int32 a, const zeq__LogItem* b) {
    // Joins number, seq and text so that one string shows whether the parts belong together:
    // request 101 with the text second gives 101:101:second. The text is cut at current_size, not
    // at a terminating zero.
    delivered.push_back(std::to_string(a) + ":" + std::to_string(b->seq) + ":" +
                        std::string(b->data.data, b->data.current_size));
  }
};

// With Params as void the handler and deliver take no event data. The ids differ from the other
// table's, so a notification shows which trigger it came from.
struct Plain_Trig_Table {
  using Params = void;
  using Context = Dynamic_Trigger_Context<Params>;
  static constexpr const char* threadName = "Plain_TQ";
  static constexpr Platform_Part healthPart = Platform_Part::NONE;
  static constexpr const char* logName = "Plain_Trig";
  static constexpr ECOA__uint32 moduleInstanceID = 8;
  static constexpr ECOA__uint32 operationID = 0x5678;
  static ECOA__duration timeLeft(ECOA__global_time expiryTime) { return Dynamic_Trigger_Time_Left(expiryTime); }
  static void Module_State_Change_Notification(ECOA__uint32 id, ECOA__uint32 state) {
    notifications.emplace_back(id, state);
  }
  static void INITIALIZE__received(Context* context);
  static void in__received(Context* context, const ECOA__global_time* expiryTime);
  static void reset__received(Context* context);
  static void deliver() { delivered.push_back("plain"); }
};

Dynamic_Trigger_Controller<Param_Trig_Table> trigger;
Dynamic_Trigger_Controller<Plain_Trig_Table> plain;

void Param_Trig_Table::INITIALIZE__received(Context* context) { trigger.INITIALIZE__received(context); }
void Param_Trig_Table::in__received(Context* context, const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                    const zeq__LogItem* b) {
  trigger.in__received(context, expiryTime, a, b);
}
void Param_Trig_Table::reset__received(Context* context) { trigger.reset__received(context); }
void Plain_Trig_Table::INITIALIZE__received(Context* context) { plain.INITIALIZE__received(context); }
void Plain_Trig_Table::in__received(Context* context, const ECOA__global_time* expiryTime) {
  plain.in__received(context, expiryTime);
}
void Plain_Trig_Table::reset__received(Context* context) { plain.reset__received(context); }

// So far ahead that no timeout falls due while a test runs; slots expire only when a test calls
// expire.
const ECOA__global_time SOON = {4000000000u, 0};

// `a` also becomes the seq of the log item, which lets a delivery be checked for parameters from
// two different requests.
void requestIn(ECOA__int32 a, const char* text = "b") { trigger.in__event_received(&SOON, a, &logItem(a, text)); }

// Also takes messages that are queued during the handling, such as the START that follows
// INITIALIZE.
template <typename Trigger>
void processAll(Trigger& t) {
  while (Get_Queue_Size(t.QueueID) > 0) t.Process_One();
}

// The first Process_One takes INITIALIZE, which queues START, and the second takes START. The
// notifications of both are cleared, so a test sees only those it causes itself.
template <typename Trigger>
void bringToRunning(Trigger& t) {
  t.Initialise();
  t.Process_One();
  t.Process_One();
  ASSERT_TRUE(t.Is_Running());
  notifications.clear();
}

std::vector<bool> activeSlots() {
  std::vector<bool> active;
  for (const auto& slot : trigger.context) active.push_back(slot.isActive);
  return active;
}

// The heap holds at most `expected` bytes, give or take less than a parameter copy (100 kB).
::testing::AssertionResult heapBackTo(size_t expected) {
  const size_t now = zeq_test::heapInUse();
  // Half a log item of slack absorbs small allocations, yet one parameter copy left behind exceeds
  // it. On failure `now` is above `expected`, so the unsigned difference cannot wrap.
  if (now < expected + sizeof(zeq__LogItem) / 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (now - expected) << " bytes more on the heap than expected";
}

// Separates the look-up from the delivery that expire does in one go, so a test can put a reset
// between the two.
template <typename Trigger>
Timer_Ticket lookUp(Trigger& t, ECOA__uint32 index, void** timerArgs) {
  return zeq_test::lookUpSlotTimeout(t, index, timerArgs);
}
template <typename Trigger>
void expire(Trigger& t, ECOA__uint32 index) {
  zeq_test::expireSlot(t, index);
}
void expire(ECOA__uint32 index) { expire(trigger, index); }

class DynamicTrigger : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zeq_test::openSendCircuits();
    setup_signal_handler();
    zeq_Timer_Event_Manager__Initialise();
  }
};

}  // namespace

TEST_F(DynamicTrigger, ReachesRunningWithoutHelpAndReportsEachStateToTheDeployment) {
  trigger.Initialise();
  EXPECT_EQ(trigger.moduleState.load(), 0u);
  trigger.Process_One();
  EXPECT_EQ(trigger.moduleState.load(), 1u);
  EXPECT_EQ(Get_Queue_Size(trigger.QueueID), 1) << "INITIALIZE queues START";
  trigger.Process_One();
  EXPECT_EQ(trigger.moduleState.load(), 2u);
  EXPECT_THAT(notifications, ElementsAre(std::pair(7u, 1u), std::pair(7u, 2u)));
  // Linux thread names have at most 15 characters and a terminating zero. The messages are handled
  // on the test's own thread, so it is this thread that has been given the trigger's name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_STREQ(name, "Test_TQ");
}

TEST_F(DynamicTrigger, RequestsBeforeRunningAreRefusedByNumberAndTheirBlocksFreed) {
  StdoutCapture out;
  trigger.Initialise();
  // Measured after Initialise, so that only the blocks of the refused requests can make a
  // difference.
  const size_t heap = zeq_test::heapInUse();
  // Requests are tried in both states before running: one in and one reset before INITIALIZE is
  // taken, another in once the state is READY. That makes two refusals of message 4 and one of
  // message 5.
  requestIn(1);
  trigger.reset__event_received();
  trigger.Process_One();  // READY
  requestIn(2);
  EXPECT_TRUE(heapBackTo(heap));
  EXPECT_EQ(out.count(":FlimFlamFlum_Test_Trig_Controller - ILI_Message_4 not queued\n"), 2u) << out.text();
  EXPECT_EQ(out.count(":FlimFlamFlum_Test_Trig_Controller - ILI_Message_5 not queued\n"), 1u);
  EXPECT_EQ(trigger.Current_Size(DYNAMIC_TRIGGER_ILI_IN), 0u);
  EXPECT_EQ(Get_Queue_Size(trigger.QueueID), 1) << "only START";
}

TEST_F(DynamicTrigger, EachRequestKindIsLimitedToTenQueued) {
  bringToRunning(trigger);
  StdoutCapture out;
  for (int i = 0; i < 10; ++i) requestIn(i);
  requestIn(10);
  EXPECT_EQ(out.count(":Queue Full for ILI_Message_4 in FlimFlamFlum Test_Trig\n"), 1u) << out.text();
  // Eleven resets on top of ten waiting requests: the tenth still goes in, the eleventh does not.
  // Each kind has its own count, hence 20 in the queue.
  for (int i = 0; i < 11; ++i) trigger.reset__event_received();
  EXPECT_EQ(out.count(":Queue Full for ILI_Message_5 in FlimFlamFlum Test_Trig\n"), 1u);
  EXPECT_EQ(Get_Queue_Size(trigger.QueueID), 20);

  trigger.Process_One();
  requestIn(11);
  EXPECT_EQ(out.count("Queue Full for ILI_Message_4"), 1u) << "a taken request frees its place";
  EXPECT_EQ(trigger.Current_Size(DYNAMIC_TRIGGER_ILI_IN), 10u);
}

TEST_F(DynamicTrigger, LifecycleMessagesAreTakenInAnyStateWhateverTheirCounts) {
  trigger.Initialise();
  for (int i = 0; i < 3; ++i) {
    ILI_Message start = {ILI_START, 0, 0, 0, nullptr};
    EXPECT_EQ(trigger.Queue_Message(&start), 0u);
  }
  EXPECT_EQ(trigger.Current_Size(ILI_START), 3u);
  processAll(trigger);
  EXPECT_EQ(trigger.moduleState.load(), 2u);
  EXPECT_EQ(notifications.front(), std::pair(7u, 1u));
}

TEST_F(DynamicTrigger, AMessageTheQueueRefusesIsCountedOutAndRefused) {
  bringToRunning(trigger);
  // STOP messages have no limit of their own, so 21 of them fill the queue to the brim; the 22nd,
  // sent below, is refused with 9.
  for (int i = 0; i < 21; ++i) {
    ILI_Message stop = {ILI_STOP, 0, 0, 0, nullptr};
    ASSERT_EQ(trigger.Queue_Message(&stop), 0u);
  }
  StdoutCapture out;
  // Twelve on purpose: if a refused request stayed counted, the limit of ten would be reached and
  // the last two would log Queue Full instead of the failure to queue.
  for (int i = 0; i < 12; ++i) requestIn(i);
  EXPECT_EQ(out.count(":Failed to queue message in FlimFlamFlum_Test_Trig_Controller__Queue_Message\n"), 12u)
      << out.text();
  EXPECT_EQ(trigger.Current_Size(DYNAMIC_TRIGGER_ILI_IN), 0u) << "no request kind loses places for good";
  ILI_Message extra = {ILI_STOP, 0, 0, 0, nullptr};
  EXPECT_EQ(trigger.Queue_Message(&extra), 9u);
  EXPECT_EQ(trigger.Current_Size(ILI_STOP), 21u);
  processAll(trigger);
  for (int i = 0; i < 10; ++i) requestIn(i);
  EXPECT_EQ(trigger.Current_Size(DYNAMIC_TRIGGER_ILI_IN), 10u);
}

TEST_F(DynamicTrigger, InTakesTheLowestFreeSlotWithACopyOfItsParameters) {
  bringToRunning(trigger);
  requestIn(100, "first");
  requestIn(101, "second");
  requestIn(102, "third");
  processAll(trigger);
  EXPECT_THAT(activeSlots(), ElementsAre(true, true, true, false, false, false, false, false, false, false));
  ASSERT_NE(trigger.context[1].paramRef, nullptr);
  EXPECT_EQ(trigger.context[1].paramRef->a, 101);
  EXPECT_EQ(std::string(trigger.context[1].paramRef->b.data.data), "second");

  // Expiry delivers the copy, frees it and clears the slot, which leaves a gap between the taken
  // slots 0 and 2.
  expire(1);
  EXPECT_THAT(delivered, ElementsAre("101:101:second"));
  EXPECT_FALSE(trigger.context[1].isActive);
  EXPECT_EQ(trigger.context[1].paramRef, nullptr);

  requestIn(103, "fourth");
  processAll(trigger);
  EXPECT_EQ(trigger.context[1].paramRef->a, 103) << "slot 1 is the lowest free one";
  EXPECT_FALSE(trigger.context[3].isActive);
}

TEST_F(DynamicTrigger, AnEleventhPendingRequestIsDroppedUntilASlotIsFree) {
  bringToRunning(trigger);
  for (int i = 0; i < 10; ++i) requestIn(i);
  // Empties the queue before the next request, so what the eleventh runs into is the lack of a
  // slot and not the queue limit of ten.
  processAll(trigger);
  StdoutCapture out;
  requestIn(10);
  processAll(trigger);
  EXPECT_EQ(out.count(":FlimFlamFlum_Test_Trig out of timers (10 max)...\n"), 1u) << out.text();
  for (ECOA__uint32 i = 0; i < 10; ++i) EXPECT_NE(trigger.context[i].paramRef->a, 10) << "slot " << i;

  expire(4);
  requestIn(11);
  processAll(trigger);
  EXPECT_EQ(trigger.context[4].paramRef->a, 11);
  EXPECT_EQ(out.count("out of timers"), 1u);
}

TEST_F(DynamicTrigger, InitializeLeavesAllTenSlotsFreeAndTheirCopiesFreed) {
  bringToRunning(trigger);
  const size_t heap = zeq_test::heapInUse();
  for (int i = 0; i < 10; ++i) requestIn(i);
  processAll(trigger);
  ASSERT_THAT(activeSlots(), ::testing::Each(true));
  trigger.INITIALIZE_received();
  // Takes INITIALIZE alone, so the slots are seen before START is handled.
  trigger.Process_One();
  EXPECT_THAT(activeSlots(), ::testing::Each(false));
  for (const auto& slot : trigger.context) EXPECT_EQ(slot.paramRef, nullptr);
  EXPECT_TRUE(heapBackTo(heap)) << "the ten copies are freed";
  processAll(trigger);  // the START that INITIALIZE queued
  requestIn(10);
  processAll(trigger);
  EXPECT_EQ(trigger.context[0].paramRef->a, 10) << "a fresh request takes slot 0";
}

TEST_F(DynamicTrigger, ResetReleasesEverySlotAndItsCopyAndLaterExpiriesDeliverNothing) {
  bringToRunning(trigger);
  const size_t heap = zeq_test::heapInUse();
  for (int i = 0; i < 4; ++i) requestIn(i);
  trigger.reset__event_received();  // behind the four: they are taken, then cancelled
  // Four steps take the four requests and leave the reset in the queue, which opens the gap in
  // which an expiry is looked up.
  for (int i = 0; i < 4; ++i) trigger.Process_One();
  // An expiry that the timer event handler had already looked up when the reset ran.
  void* lookedUp;
  lookUp(trigger, 0, &lookedUp);
  ASSERT_NE(lookedUp, nullptr);
  processAll(trigger);
  EXPECT_TRUE(heapBackTo(heap)) << "request blocks and slot copies are all freed";
  for (const auto& slot : trigger.context) {
    EXPECT_FALSE(slot.isActive);
    EXPECT_EQ(slot.paramRef, nullptr);
  }
  // The stale look-up still refers to slot 0, whose request is gone, so it must deliver nothing;
  // expire(3) does the same with a look-up made after the reset.
  trigger.out__send(lookedUp);
  expire(3);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(zeq_Timer_Event_Manager__Delete_Timer_ID(DYNTRIG_TIMER, 0, 7, 0x1234, 0),
            Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER)
      << "the reset cancelled the four timeouts";
  trigger.reset__event_received();  // nothing pending: not an error
  processAll(trigger);
}

TEST_F(DynamicTrigger, ReinitialiseDrainsWhatIsQueuedAndRefusesLaterRequests) {
  bringToRunning(trigger);
  requestIn(1);
  requestIn(2);
  trigger.reset__event_received();
  trigger.Reinitialise();
  // Two requests and one reset are waiting, and that number of messages is to be thrown away: the
  // next three Process_One calls drop them unhandled. The INITIALIZE queued later lies beyond the
  // count and takes effect.
  EXPECT_EQ(trigger.CurrentQueueSize.load(), 3);
  StdoutCapture out;
  requestIn(3);
  EXPECT_EQ(out.count("ILI_Message_4 not queued\n"), 1u);
  for (int i = 0; i < 3; ++i) trigger.Process_One();
  EXPECT_THAT(activeSlots(), ::testing::Each(false)) << "the stale requests were not handled";
  EXPECT_TRUE(notifications.empty()) << "Reinitialise reports nothing";

  trigger.INITIALIZE_received();
  trigger.Process_One();
  trigger.Process_One();
  EXPECT_EQ(trigger.moduleState.load(), 2u);
  EXPECT_THAT(notifications, ElementsAre(std::pair(7u, 1u), std::pair(7u, 2u)));
}

TEST_F(DynamicTrigger, ADelayPendingAtReinitialiseIsStillDelivered) {
  bringToRunning(trigger);
  requestIn(5, "kept");
  processAll(trigger);
  trigger.Reinitialise();
  EXPECT_EQ(trigger.CurrentQueueSize.load(), 0);
  EXPECT_TRUE(trigger.context[0].isActive) << "the table is left as it is";
  // Reinitialise drops queued messages, not timeouts, so the delivery comes even though new
  // requests would be refused.
  expire(0);
  EXPECT_THAT(delivered, ElementsAre("5:5:kept"));

  trigger.INITIALIZE_received();  // the first message after an empty drain is handled normally
  trigger.Process_One();
  EXPECT_EQ(trigger.moduleState.load(), 1u);
}

TEST_F(DynamicTrigger, ATriggerWithoutParametersKeepsOnlyTheDueTimeAndDeliversWithoutData) {
  bringToRunning(plain);
  plain.in__event_received(&SOON);
  plain.in__event_received(&SOON);
  processAll(plain);
  EXPECT_TRUE(plain.context[0].isActive);
  EXPECT_TRUE(plain.context[1].isActive);
  expire(plain, 1);
  expire(plain, 1);  // already taken
  EXPECT_THAT(delivered, ElementsAre("plain"));
  EXPECT_FALSE(plain.context[1].isActive);
  // Without parameters nothing is stored beside the due time, not even an empty member that would
  // take up room.
  static_assert(sizeof(Dynamic_Trigger_In_Params<void>) == sizeof(ECOA__global_time));
}

TEST(DynamicTriggerTimeLeft, IsWhatRemainsUntilTheDueTimeAndNothingOnceReached) {
  struct Case {
    ECOA__global_time expiry, now;
    ECOA__duration left;
  };
  // Covers the borrow: 105 s 100 ns less 100 s 200 ns is 4 s 999999900 ns. Seconds outrank
  // nanoseconds, so 100.999999999 is past at 101.0, and a due time long gone gives 0 instead of an
  // unsigned wrap-around.
  const Case cases[] = {
      {{105, 0}, {100, 0}, {5, 0}},
      {{105, 100}, {100, 200}, {4, 999999900}},
      {{100, 5}, {100, 5}, {0, 0}},
      {{100, 5}, {100, 6}, {0, 0}},
      {{100, 999999999}, {101, 0}, {0, 0}},
      {{99, 0}, {4000000000u, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    const ECOA__duration left = Dynamic_Trigger_Time_Left(c.expiry, c.now);
    EXPECT_EQ(left.seconds, c.left.seconds) << c.expiry.seconds << "." << c.expiry.nanoseconds;
    EXPECT_EQ(left.nanoseconds, c.left.nanoseconds) << c.expiry.seconds << "." << c.expiry.nanoseconds;
  }
  ECOA__global_time now;
  ECOA_setTimestamp(&now);
  // Some time may pass between the two readings of the clock, so the rest is 5 s exactly or 4 s
  // and a fraction.
  const ECOA__duration fromClock = Dynamic_Trigger_Time_Left({now.seconds + 5, now.nanoseconds});
  EXPECT_LE(fromClock.seconds, 5u);
  EXPECT_GE(fromClock.seconds, 4u);
}

// The queue thread takes and releases slots while the expiry side takes them on another thread;
// every delivery must carry the parameters of the request that filled its slot.
TEST_F(DynamicTrigger, SlotsTakenAndExpiredOnTwoThreadsNeverMixParameters) {
  bringToRunning(trigger);
  StdoutCapture quiet;  // a full table logs its refusals
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  // The expiry side runs for as long as the requests go in, however the two threads are scheduled
  // (bounded all the same), then once more over every slot: the requests still pending are
  // delivered whatever share of the machine either thread had.
  std::thread expiries([&] {
    for (ECOA__uint32 round = 0; !done.load() && round < 50000000; ++round) expire(round % DYNAMIC_TRIGGER_SLOTS);
    for (ECOA__uint32 slot = 0; slot < DYNAMIC_TRIGGER_SLOTS; ++slot) expire(slot);
  });
  for (int i = 0; i < 3000; ++i) {
    const std::string text = "p" + std::to_string(i);
    requestIn(i, text.c_str());
    // The last reset comes with request 2996, a multiple of 7. No later one cancels requests 2997
    // to 2999, so they stay pending until the expiry thread takes them.
    if (i % 7 == 0) trigger.reset__event_received();
    processAll(trigger);
  }
  done.store(true);
  expiries.join();
  for (const std::string& d : delivered) {
    // Splits a:seq:text at its two colons; for request 12 the parts must be 12, 12 and p12.
    const auto first = d.find(':');
    const auto second = d.find(':', first + 1);
    EXPECT_EQ(d.substr(0, first), d.substr(first + 1, second - first - 1)) << d;
    EXPECT_EQ("p" + d.substr(0, first), d.substr(second + 1)) << d;
  }
  EXPECT_FALSE(delivered.empty());
}
