// The scoped lock over an APOS semaphore gives back only a lock it took.
#include "semaphore_lock.hpp"

#include <gtest/gtest.h>

#include "stdout_capture.hpp"

using zeq_test::StdoutCapture;

TEST(SemaphoreLock, HoldsForItsScopeAndGivesBackOnlyWhatItTook) {
  int id;
  Create_Semaphore_Status_Type status;
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &id, &status);
  Time_Type now = {0, 0};
  Wait_For_Semaphore_Status_Type waited;
  {
    Semaphore_Lock locked(id);
    Wait_For_Semaphore(id, &now, &waited);
    EXPECT_EQ(waited, Wait_For_Semaphore_Timeout_Expired) << "held";
  }
  // A wait that fails takes nothing, so nothing is posted: a post here would let a second holder
  // in once the semaphore works again.
  StdoutCapture out;
  { Semaphore_Lock notTaken(id + 1); }
  EXPECT_EQ(out.text(), "ERROR 22 - sem_wait\n");
  Wait_For_Semaphore(id, &now, &waited);
  EXPECT_EQ(waited, Wait_For_Semaphore_OK) << "given back";
  Wait_For_Semaphore(id, &now, &waited);
  EXPECT_EQ(waited, Wait_For_Semaphore_Timeout_Expired) << "once";
}
