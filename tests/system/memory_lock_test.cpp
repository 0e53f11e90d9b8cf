// The PD's memory: locked where the PD may lock all it needs, so that no page of a real-time
// thread is faulted in or taken away while it runs; where it may not, one line says why and the PD
// runs on as it would unlocked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "build_kind.hpp"
#include "pd_process.hpp"
#include "pd_threads.hpp"
#include "text_lines.hpp"

using namespace std::chrono_literals;
using zeq_test::PdProcess;

namespace {

long kilobytes(pid_t pid, const char* field) {
  const auto text = zeq_test::statusField(pid, field);
  return text ? std::stol(*text) : -1;
}

bool holdsIpcLock() {
  const auto text = zeq_test::statusField(getpid(), "CapEff");
  return text && (std::stoull(*text, nullptr, 16) >> CAP_IPC_LOCK & 1) != 0;
}

// The stacks of the component and service threads alone: eight of 2000000 bytes.
constexpr long THREAD_STACKS_KB = 8 * 2000000 / 1024;

}  // namespace

TEST(MemoryLock, WithTheRightToLockItThePdLocksAllItsMemory) {
  if (!holdsIpcLock()) GTEST_SKIP() << "needs CAP_IPC_LOCK";
  if (zeq_test::SANITIZER_BUILD) GTEST_SKIP() << "the sanitizers' runtime makes mlockall do nothing";
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status", 10s)) << pd.output();
  EXPECT_GE(kilobytes(pd.pid(), "VmLck"), THREAD_STACKS_KB);
  EXPECT_GE(kilobytes(pd.pid(), "VmLck"), kilobytes(pd.pid(), "VmRSS") * 9 / 10);
  EXPECT_THAT(pd.output(), ::testing::Not(::testing::HasSubstr("memory not locked")));
}

// Root without CAP_IPC_LOCK, under a limit of 1 MiB: the line, once, and a PD that starts every
// thread (with MCL_FUTURE a stack beyond the limit could not even be mapped) and runs on.
TEST(MemoryLock, WithoutTheRightUnderASmallLimitOneLineSaysWhyAndThePdRunsOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give up CAP_IPC_LOCK and keep the rest";
  PdProcess::Options options;
  options.binary = "/usr/bin/setpriv";
  options.arguments = {"--bounding-set=-ipc_lock", "--inh-caps=-ipc_lock", "--", ZEQ_BINARY};
  options.limits = {{RLIMIT_MEMLOCK, 1u << 20}};
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status", 10s)) << pd.output();
  const std::string output = pd.output();
  EXPECT_TRUE(std::regex_search(output, std::regex("(^|\n)memory not locked: RLIMIT_MEMLOCK 1024 kB is below the "
                                                   "[0-9]+ kB the PD needs, and no CAP_IPC_LOCK\n")))
      << output;
  EXPECT_EQ(zeq_test::occurrences(output, "memory not locked"), 1u) << output;
  EXPECT_EQ(kilobytes(pd.pid(), "VmLck"), 0);
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("pthread_create")));
  // The ELI receiver is the last thread start-up starts.
  bool receiver = false;
  for (const auto& thread : zeq_test::threadsOf(pd.pid())) receiver = receiver || thread.name == "ELI_RX";
  EXPECT_TRUE(receiver);
}
