// A ring of bytes of a fixed size, which one side fills and the other empties whole: the buffers
// of the writers that keep the platform's threads off the console and the disk. It has no lock of
// its own: its owner holds one around every use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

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
