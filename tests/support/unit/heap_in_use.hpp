#pragma once

#include <cstddef>

namespace zeq_test {

// Bytes the process holds on the heap now (under a sanitizer: what its allocator counts). A test
// compares two readings to see whether blocks were given back.
size_t heapInUse();

}  // namespace zeq_test
