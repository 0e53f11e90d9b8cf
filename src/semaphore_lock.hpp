// Holds an APOS semaphore used as a lock for the life of a scope. The wait is the infinite one,
// so a failure is an interrupted wait or an invalid semaphore, which APOS reports itself; the
// scope then runs without the lock, and gives back only a lock it took: a post without its wait
// would let two holders in at once from then on.
#pragma once

#include "osl004_apos.hpp"

class Semaphore_Lock {
 public:
  explicit Semaphore_Lock(int semaphoreID) : semaphoreID_(semaphoreID) {
    Time_Type forever = APOS_INFINITE_TIME;
    Wait_For_Semaphore_Status_Type status;
    Wait_For_Semaphore(semaphoreID_, &forever, &status);
    held_ = status == Wait_For_Semaphore_OK;
  }
  ~Semaphore_Lock() {
    if (!held_) return;
    Post_Semaphore_Status_Type status;
    Post_Semaphore(semaphoreID_, &status);
  }
  Semaphore_Lock(const Semaphore_Lock&) = delete;
  Semaphore_Lock& operator=(const Semaphore_Lock&) = delete;

 private:
  int semaphoreID_;
  bool held_;
};
