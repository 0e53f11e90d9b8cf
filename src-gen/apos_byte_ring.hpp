// A ring of bytes of a fixed size, which one side fills and the other empties whole: the buffers
// of the writers that keep the platform's threads off the console and the disk. It has no lock of
// its own: its owner holds one around every use.
#pragma once

#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

template <size_t Capacity>
struct Byte_Ring {
  char bytes[Capacity];
  size_t head = 0;  // the oldest byte
  size_t used = 0;

  size_t room() const { return Capacity - used; }

  // Appends `length` bytes, which the caller has made sure fit.
  void put(const void* data, size_t length) {
    const auto* from = static_cast<const char*>(data);
    const size_t at = (head + used) % Capacity;
    const size_t first = std::min(length, Capacity - at);
    memcpy(bytes + at, from, first);
    memcpy(bytes, from + first, length - first);
    used += length;
  }

  // Moves every byte into `out` (room for Capacity bytes), oldest first; returns how many.
  size_t takeAll(char* out) {
    const size_t size = used;
    const size_t first = std::min(size, Capacity - head);
    memcpy(out, bytes + head, first);
    memcpy(out + first, bytes, size - first);
    head = (head + size) % Capacity;
    used = 0;
    return size;
  }
};

// A drain's wait for such a writer: until every line queued before `target` is written (the
// writer advances `written`, under `lock`, and posts `advanced` once for each of the `draining`
// waiters), or `until` (the wall clock, as sem_timedwait takes it) has passed. The caller has
// counted itself in `draining`; the wait takes it off again. True when the lines are written.
template <typename Writer_State>
bool Byte_Ring_Wait_Until_Written(Writer_State& state, uint64_t target, const timespec& until) {
  for (;;) {
    const bool timedOut = sem_timedwait(&state.advanced, &until) != 0 && errno != EINTR;
    std::lock_guard<decltype(state.lock)> held(state.lock);
    const bool done = state.written >= target;
    if (done || timedOut) {
      --state.draining;
      return done;
    }
  }
}
