// Tasking half of APOS: clocks, semaphores, threads, sleep and the stubs.
#include "osl004_apos.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <alloca.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "apos_console.hpp"
#include "build_kind.hpp"
#include "pd_threads.hpp"
#include "stdout_capture.hpp"

using namespace std::chrono_literals;
using zeq_test::StdoutCapture;

namespace {

// Elapsed seconds come from the steady clock, so a step of the wall clock during a case cannot
// distort the bounds that waits and sleeps are held to.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A refused creation is recorded as a failure but does not stop the caller, which goes on with
// whatever ID was written, or with the initial -1.
int newSemaphore(int initial) {
  int id = -1;
  Create_Semaphore_Status_Type status;
  Create_Semaphore(initial, 1, Queuing_Discipline_FIFO, &id, &status);
  EXPECT_EQ(status, Create_Semaphore_OK);
  return id;
}

}  // namespace

// Each reading is bracketed by two readings of CLOCK_REALTIME and compared in whole seconds, so a
// second that ends in between does no harm: with 10.9 s before and 11.1 s after, both 10 and 11
// pass.
TEST(AposClock, AllThreeReadTheWallClock) {
  using Reader = void (*)(Time_Type*, Time_Status_Type*);
  for (Reader read : {Reader(Get_Absolute_Local_Time), Reader(Get_Relative_Local_Time),
                      Reader(Get_Absolute_Global_Time)}) {
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    Time_Type time = {0, 0};
    // Preset to a failure, so that Time_OK can only come from the call.
    Time_Status_Type status = Invalid_Time_Param;
    read(&time, &status);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_EQ(status, Time_OK);
    EXPECT_GE(time.Seconds, static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(time.Seconds, static_cast<uint32_t>(after.tv_sec));
    EXPECT_LT(time.Nanoseconds, 1000000000u);
  }
}

// The IDs are compared with 0, 1 and 2, so the semaphore table has to be empty when this case
// starts.
TEST(AposSemaphore, IdsFollowCreationOrderAndDeleteKeepsThemWorking) {
  EXPECT_EQ(newSemaphore(1), 0);
  EXPECT_EQ(newSemaphore(0), 1);
  EXPECT_EQ(newSemaphore(0), 2);

  // Preset to OK to show that the refusal is really written. ID 0 exists at this point, and
  // deleting it is still answered with the invalid ID status.
  Delete_Semaphore_Status_Type deleteStatus = Delete_Semaphore_OK;
  Delete_Semaphore(0, &deleteStatus);
  EXPECT_EQ(deleteStatus, Delete_Semaphore_Invalid_Semaphore_ID);

  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  // Semaphore 0 was created with a count of 1, so this infinite wait returns at once if the delete
  // left it alone.
  Wait_For_Semaphore(0, &forever, &waitStatus);
  EXPECT_EQ(waitStatus, Wait_For_Semaphore_OK);
  EXPECT_EQ(newSemaphore(0), 3) << "IDs are never reused";
}

// Counts on an empty table too: creation i must give ID i, and the first mismatch ends the case.
// The creation after the last free entry has to overwrite the ID, here preset to 7, with -1.
TEST(AposSemaphore, TableHoldsFiveHundredAndRefusesMore) {
  for (int i = 0; i < APOS_MAX_SEMAPHORES; ++i) ASSERT_EQ(newSemaphore(0), i);
  int id = 7;
  Create_Semaphore_Status_Type status;
  Create_Semaphore(0, 1, Queuing_Discipline_FIFO, &id, &status);
  EXPECT_EQ(status, Create_Semaphore_Max_Number_Of_Semaphores_Reached);
  EXPECT_EQ(id, -1);
}

// The infinite timeout is exactly one pair of values; its neighbour is an ordinary timed wait.
// Which wait runs shows in the call its failure names.
TEST(AposSemaphore, InfiniteTimeoutIsExactlyOnePair) {
  struct Case {
    Time_Type timeout;
    const char* call;
  };
  for (const Case& c : {Case{{2147483647u, 999999999u}, "sem_wait"}, Case{{2147483647u, 999999998u}, "sem_timedwait"},
                        Case{{2147483646u, 999999999u}, "sem_timedwait"}}) {
    StdoutCapture out;
    Wait_For_Semaphore_Status_Type status;
    Time_Type timeout = c.timeout;
    // The ID -1 belongs to no semaphore, so either kind of wait fails at once with error 22
    // (EINVAL) instead of blocking, even with the infinite timeout. The printed call name then
    // tells which branch was taken.
    Wait_For_Semaphore(-1, &timeout, &status);
    EXPECT_EQ(out.text(), std::string("ERROR 22 - ") + c.call + "\n");
    EXPECT_EQ(status, Wait_For_Semaphore_Invalid_Param);
  }
}

TEST(AposSemaphore, InfiniteWaitBlocksUntilPosted) {
  const int id = newSemaphore(0);
  // Set by the poster just before it posts. A wait that came back early with OK would find it
  // still false.
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(300ms);
    posted = true;
    Post_Semaphore_Status_Type status;
    Post_Semaphore(id, &status);
  });
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type status;
  Wait_For_Semaphore(id, &forever, &status);
  EXPECT_EQ(status, Wait_For_Semaphore_OK);
  EXPECT_TRUE(posted);
  poster.join();
}

// The timeout is one nanosecond short of the infinite pair, so a real deadline is computed from
// it. Added to the present time, some 1.7e9 s since 1970, it gives about 3.8e9 s, more than a
// signed 32-bit count holds. A sum that wrapped into the past would end the wait with a timeout
// instead of OK.
TEST(AposSemaphore, LongTimedWaitAlsoReturnsOnPost) {
  const int id = newSemaphore(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(100ms);
    Post_Semaphore_Status_Type status;
    Post_Semaphore(id, &status);
  });
  Time_Type almostForever = {2147483647u, 999999998u};
  Wait_For_Semaphore_Status_Type status;
  Wait_For_Semaphore(id, &almostForever, &status);
  EXPECT_EQ(status, Wait_For_Semaphore_OK);
  poster.join();
}

// Surplus nanoseconds are carried into the deadline's seconds: a deadline with 1.5e9 ns would be
// refused by the system (EINVAL) instead of timing out.
TEST(AposSemaphore, TimedWaitCarriesNanosecondsAndReportsTimeout) {
  // The count starts at 0 and nobody posts, so the wait can end only by its deadline or by an
  // error.
  const int id = newSemaphore(0);
  StdoutCapture out;
  Time_Type timeout = {0, 1500000000u};
  Wait_For_Semaphore_Status_Type status;
  const auto start = std::chrono::steady_clock::now();
  Wait_For_Semaphore(id, &timeout, &status);
  // Dropping the carried second would end the wait after 0.5 s and fail here. The bound is 1.4
  // rather than 1.5 because sem_timedwait goes by the realtime clock while this measurement uses
  // the steady one.
  EXPECT_GE(secondsSince(start), 1.4);
  EXPECT_EQ(status, Wait_For_Semaphore_Timeout_Expired);
  EXPECT_EQ(out.text(), "ERROR " + std::to_string(ETIMEDOUT) + " - sem_timedwait\n");
}

// An interrupted wait (EINTR) gets a status of its own, so a caller can tell it from a timeout
// that ran out. EAGAIN and EDEADLK share the invalid ID status.
TEST(AposSemaphore, FailedWaitStatusByErrorNumber) {
  EXPECT_EQ(Wait_For_Semaphore_Status_For_Error(EINVAL), Wait_For_Semaphore_Invalid_Param);
  EXPECT_EQ(Wait_For_Semaphore_Status_For_Error(ETIMEDOUT), Wait_For_Semaphore_Timeout_Expired);
  EXPECT_EQ(Wait_For_Semaphore_Status_For_Error(EINTR), Wait_For_Semaphore_Invalid_Timeout);
  EXPECT_EQ(Wait_For_Semaphore_Status_For_Error(EAGAIN), Wait_For_Semaphore_Invalid_Semaphore_ID);
  EXPECT_EQ(Wait_For_Semaphore_Status_For_Error(EDEADLK), Wait_For_Semaphore_Invalid_Semaphore_ID);
}

// newSemaphore passes 1 as the second argument of the creation, yet three posts in a row are all
// kept: three waits succeed and the fourth times out.
TEST(AposSemaphore, CountingSemaphoreIsNotCapped) {
  const int id = newSemaphore(0);
  Post_Semaphore_Status_Type postStatus;
  for (int i = 0; i < 3; ++i) Post_Semaphore(id, &postStatus);
  EXPECT_EQ(postStatus, Post_Semaphore_OK);
  // One millisecond: enough for a count that is already there, and a short delay for the last
  // wait, which has to expire.
  Time_Type shortWait = {0, 1000000};
  Wait_For_Semaphore_Status_Type waitStatus;
  for (int i = 0; i < 3; ++i) {
    Wait_For_Semaphore(id, &shortWait, &waitStatus);
    EXPECT_EQ(waitStatus, Wait_For_Semaphore_OK);
  }
  // Keeps the error line that an expired wait prints out of the test's own output.
  StdoutCapture out;
  Wait_For_Semaphore(id, &shortWait, &waitStatus);
  EXPECT_EQ(waitStatus, Wait_For_Semaphore_Timeout_Expired);
}

TEST(AposThread, ScalesPlatformPrioritiesOntoFifoRange) {
  // The table below holds for a system range of 1 to 99, so another range ends the case here
  // instead of failing row by row.
  ASSERT_EQ(sched_get_priority_min(SCHED_FIFO), 1);
  ASSERT_EQ(sched_get_priority_max(SCHED_FIFO), 99);
  // The values fit 1 + platform * 98 / 255, rounded down: 49 gives 1 + 18 = 19, 50 gives 1 + 19 =
  // 20 and so does 52, 128 gives 1 + 49 = 50. Both ends of the platform's range land on the ends
  // of the system's.
  const std::pair<int, int> table[] = {{0, 1},   {49, 19},  {50, 20},  {51, 20},
                                       {52, 20}, {128, 50}, {240, 93}, {255, 99}};
  for (auto [platform, os] : table) {
    EXPECT_EQ(Scale_ThreadPriority(static_cast<unsigned char>(platform), SCHED_FIFO), os) << platform;
  }
}

namespace {
// What the started thread saw. The plain variables are written before the thread posts threadDone
// and read after the wait for it, which orders the accesses. ranWith is atomic because one case
// also reads it without such a wait.
std::atomic<int> ranWith{-1};
int slotSeen = -2;
int policySeen = -1;
int prioritySeen = -1;
// The semaphore a started thread posts when its results are in place. Each case that starts
// threads sets it first.
int threadDone = -1;

// Records its slot, its actual scheduling and its argument, then posts. The post has to stay
// behind all the writes, since startAndWait returns on it and the test reads the values straight
// away.
void recordThread(int* value) {
  slotSeen = Get_My_Thread_ID();
  struct sched_param parameters;
  pthread_getschedparam(pthread_self(), &policySeen, &parameters);
  prioritySeen = parameters.sched_priority;
  ranWith = *value;
  Post_Semaphore_Status_Type status;
  Post_Semaphore(threadDone, &status);
  Exit_Thread(0);
}

// Starts recordThread and returns once it has posted. A thread that never posts fails the
// assertion after 10 s instead of hanging the test; the assertion leaves this helper, not the
// calling case.
void startAndWait(Thread_Attr_Type attributes, int value, int* threadID) {
  // The thread is handed a pointer, so the value has to outlive this call even if the wait times
  // out. Reusing the one variable works because each thread has read it before it posts.
  static int argument;
  argument = value;
  Create_Thread_Status_Type status;
  Create_Thread(&attributes, APOS_Entry<&recordThread>(), &argument, threadID, &status);
  Time_Type timeout = {10, 0};
  Wait_For_Semaphore_Status_Type waitStatus;
  Wait_For_Semaphore(threadDone, &timeout, &waitStatus);
  ASSERT_EQ(waitStatus, Wait_For_Semaphore_OK);
}
}  // namespace

// Slots are handed out lowest first and stay taken after the thread ends; whatever policy the
// record names, the thread runs first-in-first-out at the scaled priority.
TEST(AposThread, SlotsPoliciesAndPriorities) {
  threadDone = newSemaphore(0);
  // Without the privilege a thread runs with inherited scheduling and an error line is printed, so
  // the policy, priority and output are checked only with it.
  const bool privileged = zeq_test::realTimeSchedulingAllowed();
  const Sched_Policy_Type policies[] = {Sched_FIFO, Sched_RR, Sched_Other};
  for (int i = 0; i < 3; ++i) {
    StdoutCapture out;
    int threadID = -1;
    // Platform priority 128 scales to 50, the value expected below. The argument differs in each
    // round, so a value left by the previous thread would not pass.
    startAndWait({policies[i], 128, 2000000}, 40 + i, &threadID);
    EXPECT_EQ(threadID, i);
    EXPECT_EQ(slotSeen, i);
    EXPECT_EQ(ranWith, 40 + i);
    if (privileged) {
      EXPECT_EQ(policySeen, SCHED_FIFO);
      EXPECT_EQ(prioritySeen, 50);
      EXPECT_EQ(out.text(), "");
    }
  }
}

namespace {

// The stack a thread's entry uses, and how many of its pages faulted in as it used them.
size_t stackUsed = 0;
// Page faults counted between the two readings in useStack. Like the other results it is written
// before the post and read after the wait.
long stackFaults = -1;

// Runs as the thread's entry. RUSAGE_THREAD limits the count to the calling thread, so faults of
// other threads do not disturb the difference.
void useStack() {
  rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  // Taken from the thread's own stack at run time, as the size changes from round to round.
  // Volatile keeps the compiler from dropping writes whose result nobody reads.
  volatile char* area = static_cast<volatile char*>(alloca(stackUsed));
  // One write per page of 4096 bytes is enough to bring a page in: 64 KiB makes 16 writes, 8 KiB
  // makes 2.
  for (size_t offset = 0; offset < stackUsed; offset += 4096) area[offset] = 1;
  getrusage(RUSAGE_THREAD, &after);
  stackFaults = after.ru_minflt - before.ru_minflt;
  Post_Semaphore_Status_Type status;
  Post_Semaphore(threadDone, &status);
}

}  // namespace

// A thread's entry finds the part of its stack a platform thread uses already in memory: using
// it faults no page in (16 would, untouched). A stack smaller than the touched part is touched
// only up to half of what is left of it, and the thread still runs.
TEST(AposThread, EntryFindsItsStackInMemory) {
  threadDone = newSemaphore(0);
  for (const uint32_t stack : {1u << 20, 32u * 1024}) {
    const bool large = stack > 2 * APOS_STACK_TOUCHED;
    // Set before the creation, because the thread reads it as soon as it runs. The small case uses
    // 8 KiB of a 32 KiB stack, which leaves room for the thread's own frames.
    stackUsed = large ? 64 * 1024 : 8 * 1024;
    stackFaults = -1;
    int threadID = -1;
    Create_Thread_Status_Type status;
    Thread_Attr_Type attributes = {Sched_FIFO, 1, stack};
    Create_Thread(&attributes, APOS_Entry<&useStack>(), nullptr, &threadID, &status);
    ASSERT_EQ(status, Create_Thread_Call_OK) << stack;
    Time_Type timeout = {10, 0};
    Wait_For_Semaphore_Status_Type waitStatus;
    Wait_For_Semaphore(threadDone, &timeout, &waitStatus);
    ASSERT_EQ(waitStatus, Wait_For_Semaphore_OK) << stack;
    // A sanitizer's shadow of the stack faults in on its own.
    if (large && !zeq_test::SANITIZER_BUILD) {
      // One fault is tolerated, far from the 16 that untouched pages would cost.
      EXPECT_LE(stackFaults, 1) << "of " << stackUsed / 4096 << " pages";
    }
  }
}

// Memory is locked with the privilege, or under a limit that holds all that is needed.
TEST(AposMemory, LockedWithThePrivilegeOrALimitThatHoldsWhatIsNeeded) {
  constexpr size_t NEEDED = 30u << 20;
  // With the privilege the limit does not count, not even one of 0. Without it the comparison
  // includes equality: a limit of exactly NEEDED is enough, one byte less is not.
  const struct {
    bool privileged;
    rlim_t limit;
    bool locked;
  } cases[] = {
      {true, 0, true},           {true, 8u << 20, true},           {false, RLIM_INFINITY, true},
      {false, NEEDED, true},     {false, NEEDED - 1, false},       {false, 8u << 20, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APOS_May_Lock_Memory(c.privileged, c.limit, NEEDED), c.locked) << c.privileged << " " << c.limit;
  }
}

// Each thread has posted before the next is created, so the table fills up through slots that stay
// taken, not through threads that run at the same time. The slot numbers again need a table that
// is empty at the start.
TEST(AposThread, HundredSlotsThenNothing) {
  threadDone = newSemaphore(0);
  StdoutCapture out;
  for (int i = 0; i < APOS_MAX_THREADS; ++i) {
    int threadID = -1;
    startAndWait({Sched_FIFO, 1, 100000}, i, &threadID);
    ASSERT_EQ(threadID, i);
  }
  // The ID and the status are preset to recognisable values, since a creation without a free slot
  // must leave both as they were.
  int threadID = 1234;
  Create_Thread_Status_Type status = Create_Thread_Invalid_Param;
  // The last round left its own index here. The reset makes a thread that was started after all
  // visible.
  ranWith = -1;
  Thread_Attr_Type attributes = {Sched_FIFO, 1, 100000};
  int argument = 7;
  Create_Thread(&attributes, APOS_Entry<&recordThread>(), &argument, &threadID, &status);
  EXPECT_EQ(threadID, 1234);
  EXPECT_EQ(status, Create_Thread_Invalid_Param) << "status is not written";
  // No post is due, so there is nothing to wait on; the pause gives a wrongly started thread time
  // to record its value.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ranWith, -1) << "no thread was started";
  if (zeq_test::realTimeSchedulingAllowed()) {
    EXPECT_EQ(out.text(), "");
  }
}

// The main thread gets 0, the same number as the first slot. The console line is what tells the
// two apart.
TEST(AposThread, MainThreadIsNotInTheTable) {
  StdoutCapture out;
  EXPECT_EQ(Get_My_Thread_ID(), 0);
  EXPECT_EQ(out.text(), "ERROR - APOS failed to Get_My_Thread_ID\n");
}

// The two cases below run in a child process dropped to an unprivileged user: without the
// privilege for real-time scheduling the start is refused with EPERM, and as an ordinary user the
// process limit can refuse the start altogether. The body returns the child's exit code.
void inUnprivilegedChild(const std::function<int()>& body, const char* expectedOutput) {
  const auto nobody = zeq_test::unprivilegedUser();
  // The skip returns from this helper, so neither the child nor the body is run.
  if (!nobody) GTEST_SKIP() << "needs real-time privilege to give up and a user 'nobody' to drop to";
  const uid_t user = *nobody;
  // The pattern is matched against the child's stderr, so stdout is pointed there first. The group
  // IDs go before the user IDs, because giving up the user takes away the right to change groups.
  // Exit code 3 means that this drop failed; other codes come from the body. The semaphore is
  // created inside the child, where the body's threads post it.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) _exit(3);
        threadDone = newSemaphore(0);
        const int code = body();
        APOS_Console_Drain(std::chrono::seconds(5));  // _exit would not wait for the console
        _exit(code);
      },
      ::testing::ExitedWithCode(0), expectedOutput);
}

// The refused real-time start still runs the thread, with the creator's scheduling, and says so.
TEST(AposThread, UnprivilegedStartFallsBackToInheritedScheduling) {
  inUnprivilegedChild(
      [] {
        int threadID = -1;
        startAndWait({Sched_FIFO, 52, 2000000}, 9, &threadID);
        // SCHED_OTHER is the creator's policy, which the thread got in place of the refused one.
        // The output pattern is anchored at both ends, so the EPERM line must be the whole output.
        return ranWith == 9 && policySeen == SCHED_OTHER && threadID == 0 ? 0 : 4;
      },
      "^ERROR 1 - pthread_create\n$");
}

// A start the system refuses leaves the slot free: the next creation is given the same index.
TEST(AposThread, RefusedStartLeavesTheSlotFree) {
  inUnprivilegedChild(
      [] {
        struct rlimit limit;
        getrlimit(RLIMIT_NPROC, &limit);
        // Only the soft limit drops to 0. The hard limit is kept, because an unprivileged process
        // may raise its soft limit again up to the hard one, which the second half of the body
        // needs.
        const struct rlimit none = {0, limit.rlim_max};
        setrlimit(RLIMIT_NPROC, &none);
        Thread_Attr_Type attributes = {Sched_FIFO, 1, 100000};
        int threadID = -1;
        int argument = 1;
        Create_Thread_Status_Type status = Create_Thread_Call_OK;
        Create_Thread(&attributes, APOS_Entry<&recordThread>(), &argument, &threadID, &status);
        // The index is written even though the start failed; the status is what reports the
        // failure. Error 11 in the expected output is EAGAIN, the answer to a reached process
        // limit.
        if (threadID != 0 || status == Create_Thread_Call_OK) return 5;
        setrlimit(RLIMIT_NPROC, &limit);
        int next = -1;
        // This start is again refused real-time scheduling and prints its own line, so the output
        // pattern is not anchored here.
        startAndWait({Sched_FIFO, 1, 100000}, 2, &next);
        return next == 0 && ranWith == 2 ? 0 : 6;
      },
      "ERROR 11 - pthread_create\n");
}

TEST(AposSleep, RefusedDurationReturnsAtOnce) {
  // The nanoseconds of a sleep may go up to 999999999. This value is one too many, so the system
  // refuses it without sleeping, and Sleep reports OK all the same.
  Timeout_Type refused = {0, 1000000000u};
  Sleep_Status_Type status = Sleep_Failed;
  const auto start = std::chrono::steady_clock::now();
  Sleep(&refused, &status);
  // A sleep that carried the surplus over would take a full second and miss this bound.
  EXPECT_LT(secondsSince(start), 0.9);
  EXPECT_EQ(status, Sleep_Call_OK);

  Timeout_Type short_ = {0, 50000000};
  const auto again = std::chrono::steady_clock::now();
  Sleep(&short_, &status);
  EXPECT_GE(secondsSince(again), 0.049);
  EXPECT_EQ(status, Sleep_Call_OK);
}

TEST(AposStub, EveryStubPrintsOnceAndWritesNothing) {
  // Being a const int with a constant value, it can be read in the lambdas without a capture, so
  // they all fit one array type.
  const int untouched = 1234;
  // Each entry with an output parameter presets it to the marker and returns it, so a stub that
  // wrote it would show. Those without one return the marker themselves, which leaves the printed
  // line as their check; Ada_Get_My_Thread_ID must also return 0.
  const std::function<int()> stubs[] = {
      [] { Suspend_Self(); return untouched; },
      [] { RAE_Status_Type s = RAE_Status_Type(untouched); Raise_Application_Error(1, nullptr, &s); return int(s); },
      [] { LE_Status_Type s = LE_Status_Type(untouched); Log_Error(nullptr, &s); return int(s); },
      [] { int id = untouched; Create_Mutex_Status_Type s; Create_Mutex(Queuing_Discipline_FIFO, &id, &s); return id; },
      [] { Delete_Mutex_Status_Type s = Delete_Mutex_Status_Type(untouched); Delete_Mutex(0, &s); return int(s); },
      [] { Lock_Mutex_Status_Type s = Lock_Mutex_Status_Type(untouched); Time_Type t = {1, 0}; Lock_Mutex(0, &t, &s); return int(s); },
      [] { Unlock_Mutex_Status_Type s = Unlock_Mutex_Status_Type(untouched); Unlock_Mutex(0, &s); return int(s); },
      [] { Destroy_Thread_Status_Type s = Destroy_Thread_Status_Type(untouched); Ada_Destroy_Thread(0, &s); return int(s); },
      [] { Destroy_Thread_Status_Type s = Destroy_Thread_Status_Type(untouched); Destroy_Thread(0, &s); return int(s); },
      [] { Yield_Thread(); return untouched; },
      [] { int v = untouched; Join_Thread_Status_Type s; Join_Thread(0, &v, &s); return v; },
      [] { Sched_Policy_Type p = Sched_Policy_Type(untouched); unsigned char q; Get_Scheduling_Parameters_Status_Type s; Get_Scheduling_Parameters(0, &p, &q, &s); return int(p); },
      [] { Set_Scheduling_Parameters_Status_Type s = Set_Scheduling_Parameters_Status_Type(untouched); Set_Scheduling_Parameters(0, Sched_FIFO, 1, &s); return int(s); },
      [] { Set_Scheduling_Priority_Status_Type s = Set_Scheduling_Priority_Status_Type(untouched); Set_Scheduling_Priority(0, 1, &s); return int(s); },
      [] { return Ada_Get_My_Thread_ID() == 0 ? untouched : -1; },
      [] { int id = untouched; Create_Timer_Status_Type s; Create_Absolute_Local_Timer({1, 0}, &id, &s); return id; },
      [] { SM_Status_Type s = SM_Status_Type(untouched); Send_Message(1, nullptr, 0, {0, 0}, &s); return int(s); },
      [] { int n = untouched; RMNB_Status_Type s; Receive_Message_Non_Blocking(2, nullptr, 0, &n, &s); return n; },
      [] { WOMC_Status_Type s = WOMC_Status_Type(untouched); Wait_On_Multi_Channel(nullptr, 1, {0, 0}, nullptr, &s); return int(s); },
  };
  for (size_t i = 0; i < std::size(stubs); ++i) {
    // A fresh capture for each stub, so a missing or doubled line is pinned to the stub that
    // caused it.
    StdoutCapture out;
    EXPECT_EQ(stubs[i](), untouched) << "stub " << i;
    EXPECT_EQ(out.text(), "APOS interface not yet implemented\n") << "stub " << i;
  }
}
