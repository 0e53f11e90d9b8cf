// Floods of datagrams whose lines the PD's console cannot all take: a slow terminal, a file at its
// size limit, and no limit at all but the PD's own rate limits. Judged as a peer sees it, and by
// the console's own lines.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_kind.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "pd_process.hpp"
#include "peer_view.hpp"

using namespace std::chrono_literals;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

// A flood of refused datagrams on a thread of its own for `span`, while the PF manager watches. Its
// 20000 a second (2000 for a PD built with a sanitizer, several times slower) are far more lines
// than either console takes, and few enough that the PD keeps up: no request is lost in an
// overflowing receive buffer. The small ones only, so that the buffer holds the flood through a
// stall of a sanitizer's PD too.
zeq_test::PeerView watchThroughAFlood(FakePfManager& pf, std::chrono::seconds span, size_t* sent) {
  const size_t rate = zeq_test::SANITIZER_BUILD ? 2000 : 20000;
  std::vector<zeq_test::Bytes> small = zeq_test::refusedDatagrams();
  std::erase_if(small, [](const zeq_test::Bytes& datagram) { return datagram.size() > 1000; });
  std::thread flood([&] { *sent = zeq_test::floodWith(small, 100000000, span, rate).sent; });
  const auto view = zeq_test::watchAsPeer(pf, span, 500ms, true);
  flood.join();
  return view;
}

}  // namespace

// A terminal that shows 200 kB/s: the console writer waits for it, nobody else does.
TEST(FloodConsole, SlowReaderDelaysNoAnswer) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  FakePfManager pf;
  PdProcess::Options options;
  options.standardOutput = ends[1];
  PdProcess pd(options);
  close(ends[1]);
  std::atomic<bool> reading{true};
  std::atomic<size_t> shown{0};
  std::thread terminal([&] {
    char chunk[2000];
    while (reading) {
      pollfd ready = {ends[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = read(ends[0], chunk, sizeof chunk);  // 2 kB every 10 ms
      if (got <= 0) break;
      shown += static_cast<size_t>(got);
      std::this_thread::sleep_for(10ms);
    }
  });
  zeq_test::expectStartUpStatuses(pf);
  size_t sent = 0;
  zeq_test::expectServed(watchThroughAFlood(pf, 6s, &sent), "slow reader");
  fprintf(stderr, "slow reader: %zu datagrams; the terminal showed %zu bytes\n", sent, shown.load());
  EXPECT_TRUE(pd.running());
  reading = false;
  terminal.join();
  close(ends[0]);
}

// Standard output is a file at its size limit (ulimit -f of 2 MiB): every console write fails
// with EFBIG instead of the process being killed by SIGXFSZ, and data.log goes on.
TEST(FloodConsole, FileAtItsSizeLimitEndsNothing) {
  constexpr rlim_t LIMIT = 2 * 1024 * 1024;
  char path[] = "/tmp/zeq-console-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  ASSERT_EQ(ftruncate(file, static_cast<off_t>(LIMIT)), 0);
  fcntl(file, F_SETFL, O_APPEND);
  FakePfManager pf;
  PdProcess::Options options;
  options.standardOutput = file;
  options.limits = {{RLIMIT_FSIZE, LIMIT}};
  PdProcess pd(options);
  zeq_test::expectStartUpStatuses(pf);
  size_t sent = 0;
  zeq_test::expectServed(watchThroughAFlood(pf, 6s, &sent), "file size limit");
  EXPECT_TRUE(pd.running()) << "ended with " << pd.waitForExit(0ms).value_or(-1);
  struct stat written;
  ASSERT_EQ(fstat(file, &written), 0);
  EXPECT_EQ(static_cast<rlim_t>(written.st_size), LIMIT);
  close(file);
  const auto ticks = zeq_test::ticksOf(pd.readFile("data.log"));
  EXPECT_GE(ticks.size(), 2u) << "data.log is written under the same limit";
}

// An unpaced flood from one sender, every kind of datagram: the PD prints at most 500 lines in any
// second (by the time stamps of its lines), and what it suppresses it counts in summaries of a
// form a program can read.
TEST(FloodConsole, UnpacedFloodPrintsAtMostFiveHundredLinesInAnySecond) {
  FakePfManager pf;
  PdProcess pd;
  ASSERT_TRUE(pd.waitForOutput("alive - sent PD status\n", 10s)) << pd.output();
  const size_t from = pd.outputSize();
  const auto result = zeq_test::flood(100000000, 21, 6s);
  ASSERT_TRUE(zeq_test::waitUntilHandled(pd, 30s)) << "the PD stopped answering";
  const std::string output = pd.output().substr(from);

  const std::regex stamped(
      "(?:\\$4_(?:zeq|GENERIC)~Level1/([0-9]+) ([0-9]+):|([0-9]+) seconds, ([0-9]+) nanoseconds:)");
  std::vector<double> times;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), stamped); it != std::sregex_iterator(); ++it) {
    const auto& match = *it;
    const bool container = match[1].matched;
    times.push_back(std::stod(match[container ? 1 : 3]) + std::stod(match[container ? 2 : 4]) * 1e-9);
  }
  std::sort(times.begin(), times.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= 1.0) ++first;
    most = std::max(most, last - first + 1);
  }
  const size_t lines = static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
  fprintf(stderr, "unpaced flood: %zu datagrams in %.2f s; %zu console lines, at most %zu in one second\n", result.sent,
          result.took.count(), lines, most);
  EXPECT_LE(most, 500u);
  EXPECT_LE(lines - times.size(), 40u) << "lines without a time stamp";

  const std::regex summary(
      ":rate limit: suppressed [0-9]+ lines of kind [a-z0-9-]+ \\(more than [0-9]+ in [0-9]+ s\\)\n");
  EXPECT_GT(std::distance(std::sregex_iterator(output.begin(), output.end(), summary), std::sregex_iterator()), 0);
}
