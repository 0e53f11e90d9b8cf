// The table of pending timeouts: set-up, look-up, the three kinds of cancellation, and the
// expiry path that tells a timeout from a newer one on the same Timer_ID.
#include "zeq_Timer_Event_Manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "circuits.hpp"
#include "osl004_apos.hpp"
#include "stdout_capture.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::StdoutCapture;

namespace {

// The five values that together select a timeout for cancellation. Several timeouts may share one
// key.
struct Key {
  Timer_Type type;
  ECOA__uint32 compInstID, modInstID, operationID, seqNum;
};
constexpr Key TRIG = {DYNTRIG_TIMER, 0, 1, 0x341062d2u, 0};
constexpr Key OTHER_TRIG = {DYNTRIG_TIMER, 0, 0, 0x341e7a53u, 0};

// Keeps the nanoseconds below one second: 5000 gives {5, 0} and 150 gives {0, 150000000}.
constexpr ECOA__duration ms(uint32_t milliseconds) { return {milliseconds / 1000, (milliseconds % 1000) * 1000000}; }

class TimerEventManager : public ::testing::Test {
 protected:
  // Each test starts with an empty table, and the tests that expect Timer_ID 0 also need no APOS
  // timer left over from before.
  void SetUp() override {
    zeq_test::openSendCircuits();
    setup_signal_handler();
    zeq_Timer_Event_Manager__Initialise();
  }

  // The start values 77 and {-1, 0} are not results of a successful set-up, so an output that was
  // not written shows up in the checks.
  static Timer_Ticket setUp(const Key& key, ECOA__duration time = ms(5000), void* args = nullptr) {
    ECOA__return_status error = 77;
    Timer_Ticket ticket = {-1, 0};
    zeq_Timer_Event_Manager__Setup_Timer(time, key.type, key.compInstID, key.modInstID, key.operationID, key.seqNum,
                                         args, &error, &ticket);
    EXPECT_EQ(error, 0u);
    return ticket;
  }
  static Timer_Manager_Error_Type cancel(const Key& key) {
    return zeq_Timer_Event_Manager__Delete_Timer_ID(key.type, key.compInstID, key.modInstID, key.operationID,
                                                    key.seqNum);
  }
  // Reads the table directly, without its lock, so call it only while no other thread changes
  // timeouts.
  static int entriesInUse() {
    int count = 0;
    for (const auto& entry : zeq_Timer_Event_Manager_Timer_Lookup_List) count += entry.timerID != ZEQ_TIMER_LOOKUP_FREE;
    return count;
  }
  // The APOS Timer_ID the next creation gets: the lowest one no timer holds.
  static int nextFreeAposTimer() {
    // Probes by creating a timer and deleting it again without starting it. A result of 0 shows
    // that ID 0 is free, and says nothing about higher IDs.
    int id = -1;
    Create_Timer_Status_Type status;
    Create_Timer({1, 0}, &id, &status);
    EXPECT_EQ(status, Create_Timer_OK);
    Delete_Timer_Status_Type deleted;
    Delete_Timer(id, &deleted);
    return id;
  }
  // Every expiry that arrives within the wait.
  static std::multiset<int> expiriesWithin(std::chrono::milliseconds wait) {
    // Sleeps for the whole wait and then drains the queue. Checking the size first keeps
    // Wait_For_Timer_Event from blocking, and the multiset would show a timer that expired twice.
    std::this_thread::sleep_for(wait);
    std::multiset<int> ids;
    while (Get_Queue_Size(Wait_For_Event__QueueID) > 0) {
      unsigned id;
      uint32_t generation;
      WFE_Status_Type status;
      Wait_For_Timer_Event(&id, &generation, &status);
      ids.insert(static_cast<int>(id));
    }
    return ids;
  }
};

}  // namespace

// Gathers all outputs of a look-up, so that one comparison covers every field.
struct Fields {
  Timer_Type type;
  ECOA__uint32 compInstID, modInstID, operationID, serviceOpUID, seqNum;
  void* timerArgs;
  friend bool operator==(const Fields&, const Fields&) = default;
};
int sentinel;
// Values that no look-up here is expected to return. If a failed look-up writes even one output,
// the comparison with this constant fails.
const Fields UNTOUCHED = {REQUEST_QOS_TIMEOUT, 91, 92, 93, 94, 95, &sentinel};

Timer_Manager_Error_Type getTimer(int timerID, Fields* out) {
  return zeq_Timer_Event_Manager__Get_Timer(timerID, &out->type, &out->compInstID, &out->modInstID,
                                            &out->operationID, &out->serviceOpUID, &out->seqNum, &out->timerArgs);
}
// Looks up by Timer_ID and generation. A successful call also marks the timeout as the one being
// dispatched, which Claim_Dispatched_Timer depends on.
Timer_Manager_Error_Type getExpired(Timer_Ticket ticket, Fields* out) {
  return zeq_Timer_Event_Manager__Get_Expired_Timer(ticket, &out->type, &out->compInstID, &out->modInstID,
                                                    &out->operationID, &out->serviceOpUID, &out->seqNum,
                                                    &out->timerArgs);
}

TEST_F(TimerEventManager, FirstSetupTakesEntryZeroAndIsFoundByItsTimer) {
  int args = 0;
  const Timer_Ticket ticket = setUp({DYNTRIG_TIMER, 3, 2, 0x342c91d4u, 17}, ms(5000), &args);
  EXPECT_EQ(ticket.timerID, 0);
  EXPECT_EQ(ticket.generation, Get_Timer_Generation(0));
  const timerLookupType& entry = zeq_Timer_Event_Manager_Timer_Lookup_List[0];
  EXPECT_EQ(entry.timerID, 0);
  EXPECT_EQ(entry.timerArgs, &args);
  EXPECT_EQ(entriesInUse(), 1);

  Fields found = UNTOUCHED;
  ASSERT_EQ(getTimer(0, &found), Timer_Manager_Error_Type_OK);
  // The 0 is serviceOpUID, which this kind of set-up does not take as an argument.
  EXPECT_EQ(found, (Fields{DYNTRIG_TIMER, 3, 2, 0x342c91d4u, 0, 17, &args}));

  Fields missing = UNTOUCHED;
  EXPECT_EQ(getTimer(1, &missing), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
  EXPECT_EQ(missing, UNTOUCHED) << "outputs are left as they were";
}

TEST_F(TimerEventManager, SetupStartsTheTimerForItsDuration) {
  // Taken before the set-up, so the measured time is at least the timer's own; the bound of 149 ms
  // leaves 1 ms for clock differences.
  const auto started = std::chrono::system_clock::now();
  const Timer_Ticket ticket = setUp(TRIG, ms(150));
  unsigned id = 999;
  uint32_t generation = 0;
  WFE_Status_Type status;
  Wait_For_Timer_Event(&id, &generation, &status);
  EXPECT_GE(std::chrono::system_clock::now() - started, 149ms) << "never early";
  EXPECT_EQ(static_cast<int>(id), ticket.timerID);
  EXPECT_EQ(generation, ticket.generation);
  EXPECT_EQ(entriesInUse(), 1) << "an expiry leaves the entry to the timer event handler";
}

// A dynamic trigger's key cancels every timeout it set up; the other kinds cancel one at a time.
TEST_F(TimerEventManager, CancelByKeyTakesAllForDynamicTriggersAndTheFirstOtherwise) {
  struct Case {
    Timer_Type type;
    std::multiset<int> cancelled;
  };
  // After four set-ups, cancelling the dynamic trigger's key leaves one entry and only timer 3
  // expires. For the other two kinds only timer 0 goes, so three entries stay and timers 1, 2 and
  // 3 expire.
  for (const Case& c : {Case{DYNTRIG_TIMER, {0, 1, 2}}, Case{REQUEST_TIMEOUT, {0}}, Case{REQUEST_QOS_TIMEOUT, {0}}}) {
    SCOPED_TRACE(c.type);
    zeq_Timer_Event_Manager__Initialise();
    const Key key = {c.type, 0, 4, 5, 6};
    // The IDs 0, 1, 2 in order hold only if no APOS timer remains from the previous case. The 200
    // ms must also outlast the set-ups and the cancellation, or a cancelled timer could already
    // have queued its expiry.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(setUp(key, ms(200)).timerID, i);
    ASSERT_EQ(setUp({c.type, 0, 4, 5, 7}, ms(200)).timerID, 3) << "another sequence number, another key";

    EXPECT_EQ(cancel(key), Timer_Manager_Error_Type_OK);
    EXPECT_EQ(entriesInUse(), 4 - static_cast<int>(c.cancelled.size()));
    std::multiset<int> expected = {0, 1, 2, 3};
    for (int id : c.cancelled) expected.erase(id);
    EXPECT_EQ(expiriesWithin(400ms), expected) << "only the timers left expire";
    EXPECT_EQ(nextFreeAposTimer(), 0) << "the cancelled timers are deleted";

    // Clean up what the case left for the next one.
    for (int id : expected) {
      // Expired timers keep their entry and their APOS timer. Initialising the table for the next
      // case is not relied on to delete them, so they are deleted here by ID.
      ECOA__return_status error;
      zeq_Timer_Event_Manager__Delete_Timer_ByID(id, &error);
    }
  }
}

TEST_F(TimerEventManager, CancelOfAnUnknownKeyChangesNothing) {
  setUp(TRIG);
  setUp(OTHER_TRIG);
  zeq_Timer_Event_Manager_Timer_Lookup_List_Type before;
  // A byte copy of the whole table catches a change to any entry, including the free ones.
  memcpy(before, zeq_Timer_Event_Manager_Timer_Lookup_List, sizeof before);
  EXPECT_EQ(cancel({DYNTRIG_TIMER, 0, 2, 0x342c91d4u, 0}), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
  // Same four numbers as the registered TRIG, so only the type can make this a miss.
  EXPECT_EQ(cancel({REQUEST_TIMEOUT, TRIG.compInstID, TRIG.modInstID, TRIG.operationID, TRIG.seqNum}),
            Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER)
      << "the type is part of the key";
  EXPECT_EQ(0, memcmp(before, zeq_Timer_Event_Manager_Timer_Lookup_List, sizeof before));
}

TEST_F(TimerEventManager, DeleteByIdFreesTheEntryAndTheTimerForTheNextSetup) {
  setUp(TRIG);
  // The middle one of three is deleted, so the freed entry and ID lie between two that are in use.
  const Timer_Ticket second = setUp(TRIG);
  setUp(TRIG);
  ECOA__return_status error = 77;
  zeq_Timer_Event_Manager__Delete_Timer_ByID(second.timerID, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(zeq_Timer_Event_Manager_Timer_Lookup_List[1].timerID, ZEQ_TIMER_LOOKUP_FREE);
  Fields found = UNTOUCHED;
  EXPECT_EQ(getTimer(second.timerID, &found), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);

  const Timer_Ticket again = setUp(OTHER_TRIG);
  EXPECT_EQ(again.timerID, second.timerID);
  // The ID returns but the generation differs, which is how an old ticket is told from the new
  // one.
  EXPECT_NE(again.generation, second.generation);
  EXPECT_EQ(zeq_Timer_Event_Manager_Timer_Lookup_List[1].timerID, second.timerID);
  EXPECT_EQ(zeq_Timer_Event_Manager_Timer_Lookup_List[1].modInstID, OTHER_TRIG.modInstID);
}

// Deleting by an ID that no timeout holds must not destroy an APOS timer it does not own.
TEST_F(TimerEventManager, DeleteByIdOfATimerItDoesNotHoldTouchesNoTimer) {
  int foreign = -1;
  Create_Timer_Status_Type created;
  // Created directly through APOS, so the table has no entry for it. It lasts 100 ms, well within
  // the 250 ms wait below.
  Create_Timer({0, 100000000}, &foreign, &created);
  ASSERT_EQ(created, Create_Timer_OK);
  ECOA__return_status error = 0;
  zeq_Timer_Event_Manager__Delete_Timer_ByID(foreign, &error);
  // 4 is the error for an ID that the table does not hold.
  EXPECT_EQ(error, 4u);
  Start_Timer_Status_Type started;
  Start_Timer(foreign, &started);
  EXPECT_EQ(expiriesWithin(250ms), std::multiset<int>{foreign}) << "the timer still exists";
}

TEST_F(TimerEventManager, StopAndDeleteFailuresAreMappedIntoTheError) {
  const Timer_Ticket ticket = setUp(TRIG);
  Delete_Timer_Status_Type behindItsBack;
  // Removes the APOS timer but leaves the table entry, so the manager finds the timeout and then
  // both its stop and its delete fail.
  Delete_Timer(ticket.timerID, &behindItsBack);
  StdoutCapture out;
  ECOA__return_status error = 0;
  zeq_Timer_Event_Manager__Delete_Timer_ByID(ticket.timerID, &error);
  EXPECT_EQ(error, 4u) << "a failed stop maps to 0, then a failed delete to 4 replaces it";
  EXPECT_THAT(out.text(), ::testing::MatchesRegex("Stop_Timer 0 \\(0x0\\) failed - errno = 22\n"
                                                  "Delete_Timer 0 \\(0x0\\) failed - errno = 22\n"));
  // The entry is freed although both calls failed; otherwise it would stay occupied with no timer
  // behind it.
  EXPECT_EQ(entriesInUse(), 0);
}

TEST_F(TimerEventManager, SetupWithoutAnAposTimerFailsAndRegistersNothing) {
  // Uses up every APOS timer, so the set-up fails at creation, before it could register anything.
  for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
    int id;
    Create_Timer_Status_Type status;
    Create_Timer({5, 0}, &id, &status);
    ASSERT_EQ(status, Create_Timer_OK);
  }
  StdoutCapture out;
  ECOA__return_status error = 0;
  zeq_Timer_Event_Manager__Setup_Timer(ms(100), DYNTRIG_TIMER, 0, 1, 2, 0, nullptr, &error);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(entriesInUse(), 0);
  EXPECT_THAT(out.text(), HasSubstr("failed to add timer"));
}

TEST_F(TimerEventManager, SetupWithAFullListFailsAndDeletesItsTimer) {
  // Any ID other than ZEQ_TIMER_LOOKUP_FREE marks an entry as taken. IDs from 1000 up fill the
  // list without using real timers, so creating one still succeeds and the set-up fails for lack
  // of an entry.
  for (int i = 0; i < ZEQ_TIMER_LOOKUP_ENTRIES; ++i) zeq_Timer_Event_Manager_Timer_Lookup_List[i].timerID = 1000 + i;
  ECOA__return_status error = 0;
  zeq_Timer_Event_Manager__Setup_Timer(ms(100), DYNTRIG_TIMER, 0, 1, 2, 0, nullptr, &error);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(nextFreeAposTimer(), 0) << "no APOS timer is left behind";
  // The refused timeout was for 100 ms, so a timer left running would have expired within this
  // wait.
  EXPECT_EQ(expiriesWithin(200ms), std::multiset<int>{});
}

// With entries 0 to 98 taken, every operation reaches the last entry: set-up, both look-ups, the
// claim, and each kind of deletion.
TEST_F(TimerEventManager, TheLastEntryIsUsedFoundAndFreedLikeAnyOther) {
  constexpr int LAST = ZEQ_TIMER_LOOKUP_ENTRIES - 1;
  // Leaves only the last entry free, so a search loop that stops one short would fail in each
  // section below.
  for (int i = 0; i < LAST; ++i) zeq_Timer_Event_Manager_Timer_Lookup_List[i].timerID = 1000 + i;
  const auto freeAgain = [] { return zeq_Timer_Event_Manager_Timer_Lookup_List[LAST].timerID == ZEQ_TIMER_LOOKUP_FREE; };

  int args = 0;
  Timer_Ticket ticket = setUp(TRIG, ms(5000), &args);
  // The entry's position and the Timer_ID are independent: the last entry holds whatever ID APOS
  // gave.
  ASSERT_EQ(zeq_Timer_Event_Manager_Timer_Lookup_List[LAST].timerID, ticket.timerID);
  Fields found = UNTOUCHED;
  ASSERT_EQ(getTimer(ticket.timerID, &found), Timer_Manager_Error_Type_OK);
  EXPECT_EQ(found.timerArgs, &args);
  EXPECT_EQ(cancel(TRIG), Timer_Manager_Error_Type_OK);
  EXPECT_TRUE(freeAgain()) << "cancelled by key";

  ticket = setUp(TRIG);
  ECOA__return_status error = 77;
  zeq_Timer_Event_Manager__Delete_Timer_ByID(ticket.timerID, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(freeAgain()) << "deleted by Timer_ID";

  ticket = setUp(TRIG);
  // The 5 s timer has not expired. The look-up goes by the ticket alone, so the test can begin a
  // dispatch without waiting for an expiry.
  ASSERT_EQ(getExpired(ticket, &found), Timer_Manager_Error_Type_OK);
  EXPECT_TRUE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(ticket));
  zeq_Timer_Event_Manager__Delete_Expired_Timer(ticket, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(freeAgain()) << "deleted after its expiry";

  zeq_Timer_Event_Manager__Setup_RequestQoS_Timer(ms(5000), REQUEST_QOS_TIMEOUT, 41, 8, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(zeq_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(41, 8), Timer_Manager_Error_Type_OK);
  EXPECT_TRUE(freeAgain()) << "a request-QoS timeout cancelled";
  // Each section reuses ID 0 once the one before has released it, so a timer leaked by any of them
  // would keep 0 from being free.
  EXPECT_EQ(nextFreeAposTimer(), 0) << "every APOS timer deleted";
}

// A duration the system refuses to arm would leave a timeout that never expires.
TEST_F(TimerEventManager, SetupWhoseTimerCannotStartFailsAndRegistersNothing) {
  StdoutCapture out;
  ECOA__return_status error = 0;
  // Nanoseconds must stay below 1000000000, so this is the smallest value refused. The timer is
  // created and only its start fails, which means the set-up has to undo the creation.
  zeq_Timer_Event_Manager__Setup_Timer({0, 1000000000u}, DYNTRIG_TIMER, 0, 1, 2, 0, nullptr, &error);
  EXPECT_EQ(error, ZEQ_TIMER_SETUP_FAILED);
  EXPECT_THAT(out.text(), ::testing::MatchesRegex("Start_Timer 0 \\(0x[0-9a-f]+\\) failed - errno = 22\n"));
  EXPECT_EQ(entriesInUse(), 0);
  EXPECT_EQ(nextFreeAposTimer(), 0);
}

TEST_F(TimerEventManager, RequestQosTimeoutsAreKeptAndCancelledByServiceOperation) {
  ECOA__return_status error = 77;
  zeq_Timer_Event_Manager__Setup_RequestQoS_Timer(ms(5000), REQUEST_QOS_TIMEOUT, 41, 8, &error);
  EXPECT_EQ(error, 0u);
  // A second timeout with the same key, to show below that one cancellation removes only one of
  // them.
  zeq_Timer_Event_Manager__Setup_RequestQoS_Timer(ms(5000), REQUEST_QOS_TIMEOUT, 41, 8, &error);
  Fields found = UNTOUCHED;
  ASSERT_EQ(getTimer(0, &found), Timer_Manager_Error_Type_OK);
  // This kind is identified by serviceOpUID and seqNum; the component, module and operation fields
  // are 0 and there are no arguments.
  EXPECT_EQ(found, (Fields{REQUEST_QOS_TIMEOUT, 0, 0, 0, 41, 8, nullptr}));

  // The right service operation with another sequence number is a miss, so both values must match.
  EXPECT_EQ(zeq_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(41, 9), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
  EXPECT_EQ(zeq_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(41, 8), Timer_Manager_Error_Type_OK);
  EXPECT_EQ(entriesInUse(), 1) << "the first match only";
  EXPECT_EQ(zeq_Timer_Event_Manager_Timer_Lookup_List[0].timerID, ZEQ_TIMER_LOOKUP_FREE);
  EXPECT_EQ(nextFreeAposTimer(), 0);
}

// The expiry path goes by (Timer_ID, generation): an expiry of a timeout that was cancelled
// finds nothing, although a newer timeout holds the same Timer_ID and the same entry.
TEST_F(TimerEventManager, ExpiryOfACancelledTimeoutNeverFindsItsSuccessor) {
  int older = 1, newer = 2;
  const Timer_Ticket cancelled = setUp(TRIG, ms(5000), &older);
  // Frees ID 0 and its entry, so that the next set-up gets the same ID under a new generation.
  ASSERT_EQ(cancel(TRIG), Timer_Manager_Error_Type_OK);
  const Timer_Ticket successor = setUp(TRIG, ms(5000), &newer);
  ASSERT_EQ(successor.timerID, cancelled.timerID);

  Fields found = UNTOUCHED;
  EXPECT_EQ(getExpired(cancelled, &found), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
  EXPECT_EQ(found, UNTOUCHED);
  // The failed look-up began no dispatch, so even the registered successor cannot be claimed.
  EXPECT_FALSE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(successor));
  ECOA__return_status error = 0;
  zeq_Timer_Event_Manager__Delete_Expired_Timer(cancelled, &error);
  // Deleting by the old ticket reports 4, as for an unknown ID, and does not touch the entry now
  // held by the successor.
  EXPECT_EQ(error, 4u);
  EXPECT_EQ(entriesInUse(), 1) << "the successor stays";

  ASSERT_EQ(getExpired(successor, &found), Timer_Manager_Error_Type_OK);
  EXPECT_EQ(found.timerArgs, &newer);
  zeq_Timer_Event_Manager__Delete_Expired_Timer(successor, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(entriesInUse(), 0);
  EXPECT_EQ(nextFreeAposTimer(), 0);
}

// Only the timeout being dispatched can be claimed, once, and only while it is registered.
TEST_F(TimerEventManager, DispatchIsClaimedOnceWhileItsTimeoutIsRegistered) {
  // Both use the same key but have different tickets, so the claims below can only be told apart
  // by ticket.
  const Timer_Ticket first = setUp(TRIG);
  const Timer_Ticket second = setUp(TRIG);
  EXPECT_FALSE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(first)) << "nothing is being dispatched";

  Fields found;
  ASSERT_EQ(getExpired(first, &found), Timer_Manager_Error_Type_OK);
  EXPECT_FALSE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(second)) << "pending, not expired";
  // The claim succeeds once between the look-up and the end of the dispatch, so a second attempt
  // to deliver the same expiry is turned away.
  EXPECT_TRUE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(first));
  EXPECT_FALSE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(first)) << "one expiry, one delivery";
  ECOA__return_status error;
  zeq_Timer_Event_Manager__Delete_Expired_Timer(first, &error);
  EXPECT_FALSE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(first)) << "the dispatch has ended";

  ASSERT_EQ(getExpired(second, &found), Timer_Manager_Error_Type_OK);
  // The first timeout is already deleted, so this cancels the second in the middle of its
  // dispatch. Its claim must then fail, or a cancelled timeout would still be delivered.
  ASSERT_EQ(cancel(TRIG), Timer_Manager_Error_Type_OK);
  EXPECT_FALSE(zeq_Timer_Event_Manager__Claim_Dispatched_Timer(second)) << "cancelled after its look-up";
}

// Does not use the fixture, whose SetUp would already have initialised the manager while
// semaphores were available.
TEST(TimerEventManagerStart, FailureToCreateTheLockIsLogged) {
  zeq_test::openSendCircuits();
  // Takes every semaphore the system offers, so that creating the manager's own lock must fail.
  for (int i = 0; i < APOS_MAX_SEMAPHORES; ++i) {
    int id;
    Create_Semaphore_Status_Type status;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &id, &status);
  }
  StdoutCapture out;
  zeq_Timer_Event_Manager__Initialise();
  EXPECT_THAT(out.text(), ::testing::MatchesRegex(
                              "\\$4_zeq~Level1/[0-9]+ [0-9]+:ERROR - creating Timer_Event_Manager_Access_Semaphore\n"));
}
