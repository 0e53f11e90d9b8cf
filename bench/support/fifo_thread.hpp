// Starting a thread as the platform starts its own: SCHED_FIFO at an explicit priority (0: the
// creator's scheduling), and where real-time scheduling is not allowed, the creator's scheduling
// all the same. Plain POSIX, so that the bare programs build on it without the platform.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>

// 0 or the error of pthread_create; `fellBack` says whether the thread runs without SCHED_FIFO.
inline int startFifoThread(pthread_t* thread, int osPriority, size_t stackSize, bool joinable, void* (*body)(void*),
                           void* argument, bool* fellBack = nullptr) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize > 0) pthread_attr_setstacksize(&attributes, stackSize);
  pthread_attr_setdetachstate(&attributes, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (osPriority > 0) {
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
    sched_param parameters = {};
    parameters.sched_priority = osPriority;
    pthread_attr_setschedparam(&attributes, &parameters);
  }
  int result = pthread_create(thread, &attributes, body, argument);
  if (fellBack != nullptr) *fellBack = false;
  if (result != 0 && osPriority > 0) {
    pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
    result = pthread_create(thread, &attributes, body, argument);
    if (fellBack != nullptr) *fellBack = result == 0;
  }
  pthread_attr_destroy(&attributes);
  return result;
}
