/*
 * Asks the allocator the build runs on for its count of bytes handed out.
 */
#include "heap_in_use.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zeq_test {

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks that malloc maps on their own count only in hblkhd.
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace zeq_test
