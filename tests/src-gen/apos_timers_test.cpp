// Timer half of APOS: one-shot timers, the timer signal thread and the event wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "osl004_apos.hpp"
#include "stdout_capture.hpp"

using namespace std::chrono_literals;
using zeq_test::StdoutCapture;

namespace {

class AposTimer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup_signal_handler(); }

  static int create(Time_Type duration) {
    int id = -5;
    Create_Timer_Status_Type status;
    Create_Timer(duration, &id, &status);
    EXPECT_EQ(status, Create_Timer_OK);
    return id;
  }
  static void start(int id) {
    Start_Timer_Status_Type status;
    Start_Timer(id, &status);
    EXPECT_EQ(status, Start_Timer_OK);
  }
  static void remove(int id) {
    Delete_Timer_Status_Type status;
    Delete_Timer(id, &status);
    EXPECT_EQ(status, Delete_Timer_OK);
  }
  struct Expiry {
    unsigned timerID;
    uint32_t generation;
  };
  static Expiry next() {
    Expiry expiry = {999, 0};
    WFE_Status_Type status;
    Wait_For_Timer_Event(&expiry.timerID, &expiry.generation, &status);
    EXPECT_EQ(status, Wait_For_Event_OK);
    return expiry;
  }
  static unsigned nextID() {
    Event_Type event = Event_Thread_Destroyed;
    unsigned info = 999;
    WFE_Status_Type status;
    Wait_For_Event(&event, &info, &status);
    EXPECT_EQ(status, Wait_For_Event_OK);
    EXPECT_EQ(event, Event_Timer);
    return info;
  }
};

constexpr Time_Type ms(uint32_t milliseconds) { return {milliseconds / 1000, (milliseconds % 1000) * 1000000}; }

}  // namespace

TEST_F(AposTimer, IdsAreLowestFreeFirst) {
  EXPECT_EQ(create(ms(100)), 0);
  EXPECT_EQ(create(ms(100)), 1);
  remove(0);
  EXPECT_EQ(create(ms(100)), 0);
  EXPECT_EQ(create(ms(100)), 2);
}

TEST_F(AposTimer, ExpiriesComeInTheOrderOfTheirDurations) {
  const int slow = create(ms(300));
  const int fast = create(ms(100));
  const int middle = create(ms(200));
  const auto started = std::chrono::steady_clock::now();
  start(slow);
  start(fast);
  start(middle);
  EXPECT_EQ(nextID(), unsigned(fast));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 99ms) << "never early";
  EXPECT_EQ(nextID(), unsigned(middle));
  EXPECT_EQ(nextID(), unsigned(slow));
  EXPECT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 0) << "one timer, one event";
}

// A zero duration disarms instead of arming; the timer that follows is the only one to expire.
TEST_F(AposTimer, ZeroNeverFiresAndOneNanosecondFiresAtOnce) {
  const int zero = create({0, 0});
  const int tiny = create({0, 1});
  const int marker = create(ms(200));
  start(zero);
  start(marker);
  start(tiny);
  EXPECT_EQ(nextID(), unsigned(tiny));
  EXPECT_EQ(nextID(), unsigned(marker));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 0);
}

TEST_F(AposTimer, CreatedTimerWaitsForItsStart) {
  const int idle = create({0, 1});
  const int marker = create(ms(100));
  start(marker);
  EXPECT_EQ(nextID(), unsigned(marker));
  start(idle);
  EXPECT_EQ(nextID(), unsigned(idle));
}

TEST_F(AposTimer, DurationOfAWholeSecondInNanosecondsIsRefusedOnStart) {
  const int refused = create({0, 1000000000u});
  StdoutCapture out;
  Start_Timer_Status_Type status;
  Start_Timer(refused, &status);
  EXPECT_EQ(status, Start_Timer_Failed);
  EXPECT_THAT(out.text(), ::testing::MatchesRegex("Start_Timer 0 \\(0x[0-9a-f]+\\) failed - errno = 22\n"));
}

TEST_F(AposTimer, StopKeepsTheDurationAndRestartRunsItInFull) {
  const int id = create(ms(300));
  start(id);
  std::this_thread::sleep_for(200ms);
  Stop_Timer_Status_Type stopStatus;
  Stop_Timer(id, &stopStatus);
  EXPECT_EQ(stopStatus, Stop_Timer_OK);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 0) << "a stopped timer does not expire";
  const auto restarted = std::chrono::steady_clock::now();
  start(id);
  EXPECT_EQ(nextID(), unsigned(id));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 299ms);
}

TEST_F(AposTimer, AllHundredInUseThenCreationFails) {
  for (int i = 0; i < APOS_MAX_TIMERS; ++i) ASSERT_EQ(create(ms(1000)), i);
  StdoutCapture out;
  int id = 77;
  Create_Timer_Status_Type status = Create_Timer_OK;
  Create_Timer(ms(1000), &id, &status);
  EXPECT_EQ(status, Create_Timer_Resource_Not_Available);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(out.text(), "failed to add timer 77 to timerList\n");
  remove(42);
  EXPECT_EQ(create(ms(1000)), 42);
}

// The handle of a process's first timer is 0; that entry is in use all the same.
TEST_F(AposTimer, FirstTimerEntryIsInUseWhateverItsHandle) {
  EXPECT_EQ(create(ms(100)), 0);
  EXPECT_EQ(create(ms(100)), 1) << "entry 0 holds a timer";
  start(0);
  EXPECT_EQ(nextID(), 0u);
}

TEST_F(AposTimer, DeletedTimerNeverExpires) {
  const int doomed = create(ms(100));
  const int marker = create(ms(300));
  start(doomed);
  start(marker);
  remove(doomed);
  EXPECT_EQ(nextID(), unsigned(marker));
}

// An expiry carries the generation of the timer that raised it: after its timer is deleted and
// the entry reused, the queued expiry is told apart from the new timer's.
TEST_F(AposTimer, ExpiryOfAReusedEntryCarriesItsOldGeneration) {
  const int first = create({0, 1});
  const uint32_t firstGeneration = Get_Timer_Generation(first);
  start(first);
  std::this_thread::sleep_for(50ms);  // the expiry is queued
  remove(first);
  const int second = create(ms(100));
  ASSERT_EQ(second, first);
  const uint32_t secondGeneration = Get_Timer_Generation(second);
  EXPECT_NE(secondGeneration, firstGeneration);
  start(second);

  const Expiry old = next();
  EXPECT_EQ(old.timerID, unsigned(first));
  EXPECT_EQ(old.generation, firstGeneration);
  const Expiry fresh = next();
  EXPECT_EQ(fresh.timerID, unsigned(second));
  EXPECT_EQ(fresh.generation, secondGeneration);
}

// The expiry queue holds 100; a further expiry is dropped silently.
TEST_F(AposTimer, ExpiriesBeyondTheQueueAreDropped) {
  std::vector<int> ids;
  for (int i = 0; i < APOS_MAX_TIMERS; ++i) ids.push_back(create({0, 1}));
  for (int id : ids) start(id);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 100);
  StdoutCapture out;
  start(5);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 100);
  for (int i = 0; i < APOS_MAX_TIMERS; ++i) EXPECT_EQ(nextID(), unsigned(i));
  EXPECT_EQ(out.text(), "");
}

// A SIGRTMIN that no timer raised carries no expiry, even with the very value a live timer's
// expiry carries (its entry and generation).
TEST_F(AposTimer, ForeignSignalIsIgnored) {
  const int marker = create(ms(200));
  union sigval value;
  value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(Get_Timer_Generation(marker) << 8 | marker));
  sigqueue(getpid(), SIGRTMIN, value);
  const auto started = std::chrono::steady_clock::now();
  start(marker);
  EXPECT_EQ(nextID(), unsigned(marker));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms) << "the marker's own expiry, not the forged one";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 0);
}

// A timer's signal that the signal thread takes after the timer was deleted, or deleted and
// created anew in the same entry, is dropped. The kernel here may drop such a signal itself, so
// the late signals are raised as the kernel raises a timer's: SIGRTMIN with SI_TIMER, carrying the
// value the timer was created with.
TEST_F(AposTimer, TimerSignalsOfDeletedOrRenewedTimersAreDropped) {
  const auto raiseLate = [](int timerID, uint32_t generation) {
    siginfo_t info = {};
    info.si_signo = SIGRTMIN;
    info.si_code = SI_TIMER;
    info.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(generation << 8 | timerID));
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, getpid(), SIGRTMIN, &info), 0);
  };
  const int deleted = create(ms(10000));
  const uint32_t deletedGeneration = Get_Timer_Generation(deleted);
  const int renewed = create(ms(10000));
  const uint32_t oldGeneration = Get_Timer_Generation(renewed);
  remove(renewed);
  ASSERT_EQ(create(ms(10000)), renewed) << "the same entry, a new generation";
  remove(deleted);
  raiseLate(deleted, deletedGeneration);
  raiseLate(renewed, oldGeneration);

  const int marker = create(ms(200));
  start(marker);
  const Expiry first = next();
  EXPECT_EQ(first.timerID, unsigned(marker));
  EXPECT_EQ(first.generation, Get_Timer_Generation(marker)) << "the marker's expiry comes first";
  EXPECT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 0);
}

// A deleted entry's handle is null, and null is also the handle of the process's first timer:
// a freed Timer_ID is refused and never reaches the live timer of entry 0.
TEST_F(AposTimer, FreedTimerIdIsRefusedAndLeavesTheFirstTimerAlone) {
  const int first = create(ms(200));
  ASSERT_EQ(first, 0);
  const int freed = create(ms(200));
  remove(freed);

  StdoutCapture out;
  Start_Timer_Status_Type startStatus;
  Start_Timer(freed, &startStatus);
  EXPECT_EQ(startStatus, Start_Timer_Invalid_Timer);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Get_Queue_Size(Wait_For_Event__QueueID), 0) << "the first timer was not started";

  start(first);
  Stop_Timer_Status_Type stopStatus;
  Stop_Timer(freed, &stopStatus);
  EXPECT_EQ(stopStatus, Stop_Timer_Invalid_Timer);
  Delete_Timer_Status_Type deleteStatus;
  Delete_Timer(freed, &deleteStatus);
  EXPECT_EQ(deleteStatus, Delete_Timer_Invalid_Timer);
  EXPECT_EQ(nextID(), unsigned(first)) << "neither stopped nor deleted";
  EXPECT_EQ(out.text(), "Start_Timer 1 (0x0) failed - errno = 22\nStop_Timer 1 (0x0) failed - errno = 22\n"
                        "Delete_Timer 1 (0x0) failed - errno = 22\n");
  remove(first);
}

// The last Timer_ID, 99, is a timer like any other: created once the 99 below it are, started,
// its expiry carrying its ID and generation, stopped and deleted; 100 names no timer. Run by the
// AddressSanitizer build, which reports any access past the end of the timer tables.
TEST_F(AposTimer, TheLastTimerIdWorksAndTheOnePastItIsRefused) {
  for (int i = 0; i < APOS_MAX_TIMERS - 1; ++i) ASSERT_EQ(create(ms(60000)), i);
  const int last = create({0, 1});
  ASSERT_EQ(last, 99);
  const uint32_t generation = Get_Timer_Generation(last);
  start(last);
  const Expiry expiry = next();
  EXPECT_EQ(expiry.timerID, 99u);
  EXPECT_EQ(expiry.generation, generation);
  Stop_Timer_Status_Type stopStatus;
  Stop_Timer(last, &stopStatus);
  EXPECT_EQ(stopStatus, Stop_Timer_OK);
  remove(last);

  StdoutCapture out;
  Start_Timer_Status_Type startStatus;
  Start_Timer(100, &startStatus);
  EXPECT_EQ(startStatus, Start_Timer_Invalid_Timer);
  Stop_Timer(100, &stopStatus);
  EXPECT_EQ(stopStatus, Stop_Timer_Invalid_Timer);
  Delete_Timer_Status_Type deleteStatus;
  Delete_Timer(100, &deleteStatus);
  EXPECT_EQ(deleteStatus, Delete_Timer_Invalid_Timer);
  EXPECT_EQ(out.text(), "Start_Timer 100 (0x0) failed - errno = 22\nStop_Timer 100 (0x0) failed - errno = 22\n"
                        "Delete_Timer 100 (0x0) failed - errno = 22\n");
  EXPECT_EQ(create(ms(100)), 99) << "the last entry free again";
}
