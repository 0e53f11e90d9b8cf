// The real-time rights of the systemd unit, without systemd: the PD started as an unprivileged
// user holding only the capabilities the unit grants gets every thread's SCHED_FIFO priority, as
// a root run does, locks its memory, and holds nothing more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_kind.hpp"
#include "pd_process.hpp"
#include "pd_threads.hpp"

using namespace std::chrono_literals;
using zeq_test::PdProcess;

namespace {

// The capability names of the unit's AmbientCapabilities= ("CAP_SYS_NICE", ...).
std::vector<std::string> unitCapabilities() {
  std::ifstream unit(std::string(ZEQ_SOURCE_DIR) + "/deploy/zeq.service.in");
  std::vector<std::string> names;
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("AmbientCapabilities=", 0) != 0) continue;
    std::istringstream list(line.substr(line.find('=') + 1));
    for (std::string name; list >> name;) names.push_back(name);
  }
  return names;
}

// "name FIFO priority" or "name not FIFO" per thread, in the order the threads were started.
std::vector<std::string> schedulingOf(pid_t pid) {
  auto threads = zeq_test::threadsOf(pid);
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.tid < b.tid; });
  std::vector<std::string> table;
  for (const auto& thread : threads) {
    table.push_back(thread.name + (thread.policy == SCHED_FIFO ? " FIFO " + std::to_string(thread.priority)
                                                               : std::string(" not FIFO")));
  }
  return table;
}

unsigned long long effectiveCapabilities(pid_t pid) {
  const auto field = zeq_test::statusField(pid, "CapEff");
  return field ? std::stoull(*field, nullptr, 16) : ~0ull;
}

// The thread table once start-up is over (the Ticker and the ELI receiver name themselves as
// they start): `expected` if it comes within a while.
std::vector<std::string> settledScheduling(PdProcess& pd, const std::vector<std::string>& expected) {
  std::vector<std::string> table;
  if (!pd.waitForOutput("alive - sent PD status", 10s)) return table;
  for (int tries = 0; tries < 100; ++tries) {
    table = schedulingOf(pd.pid());
    if (table == expected) break;
    std::this_thread::sleep_for(20ms);
  }
  return table;
}

}  // namespace

TEST(ServiceRights, WithOnlyTheUnitsCapabilitiesAnUnprivilegedPdGetsEveryPriority) {
  const auto nobody = zeq_test::unprivilegedUser();
  if (!nobody) GTEST_SKIP() << "needs real-time privilege to give up and a user 'nobody' to drop to";
  const std::vector<std::string> granted = unitCapabilities();
  ASSERT_THAT(granted, ::testing::ElementsAre("CAP_SYS_NICE", "CAP_IPC_LOCK"))
      << "the rights this test knows how to grant";

  std::vector<std::string> privileged;
  {
    PdProcess root;
    ASSERT_TRUE(root.waitForOutput("alive - sent PD status", 10s)) << root.output();
    std::this_thread::sleep_for(500ms);
    privileged = schedulingOf(root.pid());
  }
  ASSERT_THAT(privileged, ::testing::Contains(::testing::HasSubstr(" FIFO "))) << "a root run is the reference";

  // As systemd starts the unit: another user, no supplementary group, the unit's capabilities
  // inherited as ambient ones and nothing else in reach, no new privileges.
  const passwd* user = getpwuid(*nobody);
  ASSERT_NE(user, nullptr);
  PdProcess::Options options;
  options.binary = "/usr/bin/setpriv";
  options.arguments = {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                       "--clear-groups", "--inh-caps=-all,+sys_nice,+ipc_lock",
                       "--ambient-caps=-all,+sys_nice,+ipc_lock", "--bounding-set=-all,+sys_nice,+ipc_lock",
                       "--no-new-privs", "--", ZEQ_BINARY};
  PdProcess pd(options);
  EXPECT_EQ(settledScheduling(pd, privileged), privileged) << pd.output();
  EXPECT_EQ(effectiveCapabilities(pd.pid()), 1ull << CAP_SYS_NICE | 1ull << CAP_IPC_LOCK);
  // The sanitizers' runtime makes mlockall do nothing.
  const auto locked = zeq_test::statusField(pd.pid(), "VmLck");
  if (!zeq_test::SANITIZER_BUILD) {
    EXPECT_GT(locked ? std::stol(*locked) : 0, 0) << "memory locked";
  }
  EXPECT_THAT(pd.output(), ::testing::Not(::testing::HasSubstr("memory not locked")));
  EXPECT_THAT(pd.output(), ::testing::Not(::testing::HasSubstr("pthread_")));
}
