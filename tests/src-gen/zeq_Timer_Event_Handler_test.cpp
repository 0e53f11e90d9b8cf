// The timer event handler's turn (wait, look up, dispatch, delete), driven on the test's thread
// with a dispatch of the test's own, and the routing of dynamic-trigger timeouts.
#include "zeq_Timer_Event_Handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "circuits.hpp"
#include "stdout_capture.hpp"

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using zeq_test::StdoutCapture;

namespace {

struct Dispatched {
  ECOA__uint32 compInstID, dynTrigInstID, operationID, seqNum;
  void* timerArgs;
};
std::vector<Dispatched> dispatched;
void (*duringDispatch)() = nullptr;

// Stands in for the production dispatch as a template argument. It records the arguments first and
// then runs the hook, which therefore acts after the handler's look-up and before its deletion.
void recordDispatch(ECOA__uint32 compInstID, ECOA__uint32 dynTrigInstID, ECOA__uint32 operationID, ECOA__uint32 seqNum,
                    void* timerArgs) {
  dispatched.push_back({compInstID, dynTrigInstID, operationID, seqNum, timerArgs});
  if (duringDispatch != nullptr) duringDispatch();
}

// Runs one turn on the calling thread. It blocks until an expiry is queued, so a timer must be due
// first.
void handleNext() { zeq_Timer_Event_Handler__Handle_Next_Event<&recordDispatch>(); }

constexpr ECOA__uint32 TRIG = 1, OPERATION = 0x341062d2u;

// The error starts at 77, so a 0 shows that the set-up wrote it. A time of {0, 1} is one
// nanosecond, which expires almost at once.
Timer_Ticket setUp(ECOA__duration time, void* args, Timer_Type type = DYNTRIG_TIMER) {
  ECOA__return_status error = 77;
  Timer_Ticket ticket;
  zeq_Timer_Event_Manager__Setup_Timer(time, type, 0, TRIG, OPERATION, 0, args, &error, &ticket);
  EXPECT_EQ(error, 0u);
  return ticket;
}
void cancel() { zeq_Timer_Event_Manager__Delete_Timer_ID(DYNTRIG_TIMER, 0, TRIG, OPERATION, 0); }
// Looks up by Timer_ID alone, so it cannot tell a timeout from a newer one on the same ID.
bool registered(int timerID) {
  Timer_Type type;
  ECOA__uint32 c, m, o, s, q;
  void* args;
  return zeq_Timer_Event_Manager__Get_Timer(timerID, &type, &c, &m, &o, &s, &q, &args) == Timer_Manager_Error_Type_OK;
}

class TimerEventHandler : public ::testing::Test {
 protected:
  // Empties the table but leaves dispatched and duringDispatch as they are. Tests that count
  // dispatches from zero need both still in their initial state.
  void SetUp() override {
    zeq_test::openSendCircuits();
    setup_signal_handler();
    zeq_Timer_Event_Manager__Initialise();
  }
};

const char* const CAUGHT =
    "\\$4_zeq~Level1/[0-9]+ [0-9]+:INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID 0\n";

}  // namespace

TEST_F(TimerEventHandler, ExpiredTimeoutIsDispatchedOnceAndThenDeleted) {
  int args = 0;
  const Timer_Ticket ticket = setUp({0, 1}, &args);
  ECOA__return_status error;
  // Takes Timer_ID 1 and stays pending for 60 s, to show that the handler deletes only the timeout
  // that expired.
  zeq_Timer_Event_Manager__Setup_Timer({60, 0}, DYNTRIG_TIMER, 0, 2, 7, 3, nullptr, &error);  // a bystander
  StdoutCapture out;
  handleNext();
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].compInstID, 0u);
  EXPECT_EQ(dispatched[0].dynTrigInstID, TRIG);
  EXPECT_EQ(dispatched[0].operationID, OPERATION);
  EXPECT_EQ(dispatched[0].seqNum, 0u);
  EXPECT_EQ(dispatched[0].timerArgs, &args);
  EXPECT_FALSE(registered(ticket.timerID)) << "deleted after its dispatch";
  EXPECT_TRUE(registered(1));
  EXPECT_EQ(out.text(), "");

  // The freed Timer_ID serves the next timeout, which is dispatched in its turn.
  EXPECT_EQ(setUp({0, 1}, &args).timerID, ticket.timerID);
  handleNext();
  EXPECT_EQ(dispatched.size(), 2u);
}

// A timeout cancelled after its expiry was queued is not dispatched, even though a newer timeout
// holds its Timer_ID by the time the handler takes the expiry.
TEST_F(TimerEventHandler, ExpiryOfACancelledTimeoutIsCaughtAndTheSuccessorKept) {
  int older = 1, newer = 2;
  const Timer_Ticket cancelled = setUp({0, 1}, &older);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 1) << "the expiry is queued";
  cancel();
  const Timer_Ticket successor = setUp({60, 0}, &newer);
  // The reused ID is the point of the test: a handler going by Timer_ID alone would find the
  // successor and dispatch it 60 s early.
  ASSERT_EQ(successor.timerID, cancelled.timerID);

  StdoutCapture out;
  handleNext();
  EXPECT_TRUE(dispatched.empty());
  EXPECT_THAT(out.text(), MatchesRegex(CAUGHT));
  EXPECT_TRUE(registered(successor.timerID));
}

// A cancellation during the dispatch may free the Timer_ID for a newer timeout before the
// handler deletes: the handler's deletion removes only the timeout it looked up.
TEST_F(TimerEventHandler, DeletionAfterDispatchSparesATimeoutSetUpMeanwhile) {
  // Static because the hook is a plain function pointer, and only a lambda without captures
  // converts to one.
  static int newer = 2;
  static Timer_Ticket successor;
  duringDispatch = [] {
    cancel();
    successor = setUp({60, 0}, &newer);
  };
  int older = 1;
  const Timer_Ticket expired = setUp({0, 1}, &older);
  handleNext();
  ASSERT_EQ(dispatched.size(), 1u);
  ASSERT_EQ(successor.timerID, expired.timerID);
  EXPECT_TRUE(registered(successor.timerID));
  Timer_Type type;
  ECOA__uint32 c, m, o, s, q;
  void* args = nullptr;
  zeq_Timer_Event_Manager__Get_Timer(successor.timerID, &type, &c, &m, &o, &s, &q, &args);
  // The ID is the same for both timeouts, so the argument pointer is what shows that the surviving
  // entry is the newer one.
  EXPECT_EQ(args, &newer);
}

// The expiry is taken from the queue, but a request timeout is neither dispatched, deleted nor
// logged by this handler; its entry stays registered.
TEST_F(TimerEventHandler, OtherKindsOfTimeoutAreLeftAsTheyAre) {
  const Timer_Ticket ticket = setUp({0, 1}, nullptr, REQUEST_TIMEOUT);
  StdoutCapture out;
  handleNext();
  EXPECT_TRUE(dispatched.empty());
  EXPECT_TRUE(registered(ticket.timerID));
  EXPECT_EQ(out.text(), "");
}

TEST_F(TimerEventHandler, FailedWaitIsLoggedAndTheTurnEnds) {
  Message_Queue_Type broken = {};
  // Makes the wait on this queue fail at once instead of blocking.
  broken.Count_Semaphore = -1;
  const Message_Queue_ID_Type queue = Wait_For_Event__QueueID;
  Wait_For_Event__QueueID = &broken;
  StdoutCapture out;
  handleNext();
  // Restored before the local queue goes out of scope, so that the global never points to a dead
  // object.
  Wait_For_Event__QueueID = queue;
  EXPECT_TRUE(dispatched.empty());
  EXPECT_THAT(out.lines(), ::testing::Contains(MatchesRegex(
                               "\\$4_zeq~Level1/[0-9]+ [0-9]+:Wait_For_Event failed - status = 1")));
}

namespace {
std::vector<int> routed;
void sendA(void* args) { routed.push_back(*static_cast<int*>(args)); }
// The negated value tells the two senders apart: with args 5, sendA records 5 and sendB records
// -5.
void sendB(void* args) { routed.push_back(-*static_cast<int*>(args)); }
constexpr DynTrigTimeoutRoute ROUTES[] = {{0, 1, 0x341062d2u, &sendA}, {0, 0, 0x341e7a53u, &sendB}};
}  // namespace

TEST(DynTrigTimeoutRouting, OnlyARowMatchingAllThreeIdentifiersIsCalled) {
  struct Case {
    ECOA__uint32 compInstID, dynTrigInstID, operationID;
    std::vector<int> expected;
  };
  int args = 5;
  // The three misses each agree with a row in part: the first differs only in compInstID, the
  // second joins the trigger of one row to the operation of the other, and the third differs only
  // in dynTrigInstID. Comparing fewer fields would call a sender for one of them.
  for (const Case& c : {Case{0, 1, 0x341062d2u, {5}}, Case{0, 0, 0x341e7a53u, {-5}}, Case{1, 1, 0x341062d2u, {}},
                        Case{0, 1, 0x341e7a53u, {}}, Case{0, 2, 0x341062d2u, {}}}) {
    routed.clear();
    routeDynTrigTimeout(ROUTES, c.compInstID, c.dynTrigInstID, c.operationID, &args);
    EXPECT_EQ(routed, c.expected) << c.compInstID << " " << c.dynTrigInstID << " " << c.operationID;
  }
}
