#pragma once

namespace zeq_test {

// Whether the tests, and the PD and tools they start, are built with a sanitizer: everything is
// several times slower, and resident memory is not the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif

}  // namespace zeq_test
