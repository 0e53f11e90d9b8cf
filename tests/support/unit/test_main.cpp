// Test entry: every test process first moves into a network namespace of its own, with loopback
// up, so that the PD's fixed ports never collide between parallel tests or with a PD running on
// the machine. SIGRTMIN is blocked before any thread exists, as the PD itself does, so that no
// helper thread of a test can be hit by a timer signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "netns.hpp"

// Sanitizer settings of every test process (they also hold when a test binary is run by hand).
// Platform threads are joinable and never joined (an ended thread keeps its slot for the life of
// the process), so ThreadSanitizer's thread-leak report is off; every other report fails the test.
// Allocation tests ask for impossible sizes and expect a null result.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=1:exitcode=66";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1:report_thread_leaks=0:halt_on_error=1:exitcode=66:second_deadlock_stack=1";
}

namespace {

std::string namespaceFailure;

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!namespaceFailure.empty()) GTEST_SKIP() << "no private network namespace: " << namespaceFailure;
  }
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t timerSignal;
  sigemptyset(&timerSignal);
  sigaddset(&timerSignal, SIGRTMIN);
  pthread_sigmask(SIG_BLOCK, &timerSignal, nullptr);

  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) namespaceFailure = zeq_test::enterPrivateNetworkNamespace();
  ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);
  return RUN_ALL_TESTS();
}
