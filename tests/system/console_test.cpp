// The running PD with a console that does not take its lines: a pipe nobody reads, and one whose
// reader has gone. Judged as its PF manager sees it: the heartbeat keeps its cadence and every
// status request is answered within a second.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "ELI_Message.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "pd_process.hpp"
#include "peer_view.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

// A pipe for the PD's standard output, of 4 KiB, that the test reads only when it says so.
class ConsolePipe {
 public:
  explicit ConsolePipe(bool full) {
    EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    fcntl(ends_[1], F_SETPIPE_SZ, 4096);
    if (full) {
      // As a stalled log collector leaves it; the flag is the test's only while it fills.
      fcntl(ends_[1], F_SETFL, O_NONBLOCK);
      const std::string filler(4096, '.');
      while (write(ends_[1], filler.data(), filler.size()) > 0) continue;
      fcntl(ends_[1], F_SETFL, 0);
    }
  }
  ~ConsolePipe() {
    closeWriteEnd();
    closeReadEnd();
  }
  int writeEnd() const { return ends_[1]; }
  void closeWriteEnd() {
    if (ends_[1] >= 0) close(ends_[1]);
    ends_[1] = -1;
  }
  void closeReadEnd() {
    if (ends_[0] >= 0) close(ends_[0]);
    ends_[0] = -1;
  }
  // Reads until `needle` has come (true) or `timeout` has passed.
  bool readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_.find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd ready = {ends_[0], POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(ends_[0], chunk, sizeof chunk);
      if (got <= 0) return false;
      read_.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }
  const std::string& text() const { return read_; }

 private:
  int ends_[2] = {-1, -1};
  std::string read_;
};

PdProcess::Options printingTo(const ConsolePipe& console) {
  PdProcess::Options options;
  options.standardOutput = console.writeEnd();
  return options;
}

}  // namespace

// A full pipe nobody reads, and no traffic: the heartbeat and the answers go on.
TEST(Console, FullPipeNobodyReadsStopsNeitherHeartbeatNorAnswers) {
  ConsolePipe console(true);
  FakePfManager pf;
  PdProcess pd(printingTo(console));
  console.closeWriteEnd();
  zeq_test::expectStartUpStatuses(pf);
  zeq_test::expectServed(zeq_test::watchAsPeer(pf, 11s, 1000ms, false), "console");
  EXPECT_TRUE(pd.running());
}

// A pipe nobody reads, and about a thousand malformed datagrams whose lines fill it: the receiver
// still answers and the heartbeat goes on; once the pipe is read, the lines come out whole.
TEST(Console, PipeNobodyReadsWithMalformedTrafficStopsNeitherHeartbeatNorAnswers) {
  ConsolePipe console(false);
  FakePfManager pf;
  PdProcess pd(printingTo(console));
  console.closeWriteEnd();
  zeq_test::expectStartUpStatuses(pf);
  zeq_test::floodWith(zeq_test::refusedDatagrams(), 1000, 10s);
  zeq_test::expectServed(zeq_test::watchAsPeer(pf, 6s, 500ms, false), "console");
  ASSERT_TRUE(console.readUntil(":ERROR - failed to Get_Send_VC_ID for PD - 5\n", 10s)) << console.text();
  const std::regex whole("(\\$4_(zeq|GENERIC)~Level1/[0-9]+ [0-9]+:[^$\n]*|console: [0-9]+ lines dropped: [a-z ]+)");
  const std::string& text = console.text();
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), whole)) << text.substr(start, end - start);
}

// The reader of the PD's standard output exits: the next lines fail to be written (EPIPE), and the
// PD lives on, heartbeating and answering.
TEST(Console, ReaderThatExitsEndsNothing) {
  ConsolePipe console(false);
  FakePfManager pf;
  PdProcess pd(printingTo(console));
  console.closeWriteEnd();
  zeq_test::expectStartUpStatuses(pf);
  ASSERT_TRUE(console.readUntil(":alive - sent PD status\n", 5s)) << console.text();
  console.closeReadEnd();
  // The next cycle's alive line is written to the closed pipe about 5 s later.
  zeq_test::expectServed(zeq_test::watchAsPeer(pf, 7s, 1000ms, false), "console");
  EXPECT_TRUE(pd.running()) << "ended with " << pd.waitForExit(0ms).value_or(-1);
}

// A stop while lines wait for a console that takes nothing: the refusal lines of a few hundred
// small malformed datagrams (none a slow PD's receive buffer could not hold) fill the pipe, and the
// PF manager's coming up is logged after them. Read once SIGTERM has come, the pipe gives every
// line up to that last one before the signal ends the PD.
TEST(Console, AStopWritesTheLinesLoggedBeforeItAndThenTheSignalEndsThePd) {
  ConsolePipe console(false);
  zeq_test::UdpPort monitoring(60421);
  FakePfManager pf;
  PdProcess pd(printingTo(console));
  console.closeWriteEnd();
  zeq_test::expectStartUpStatuses(pf);
  std::vector<zeq_test::Bytes> small;
  for (const zeq_test::Bytes& datagram : zeq_test::refusedDatagrams()) {
    if (datagram.size() < 1000) small.push_back(datagram);
  }
  zeq_test::floodWith(small, 300, 10s);
  pf.send(zeq_test::platformStatus(PD_STATUS_UP));
  bool logged = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    const auto line = monitoring.receiveText(1s);
    logged = line && line->find(":PD 0 is now up\n") != std::string::npos;
  }
  ASSERT_TRUE(logged) << "the PF manager's coming up is logged";
  kill(pd.pid(), SIGTERM);
  EXPECT_TRUE(console.readUntil(":PD 0 is now up\n", 5s)) << console.text().size() << " " << console.text().substr(console.text().size() > 300 ? console.text().size() - 300 : 0);
  EXPECT_EQ(pd.waitForExit(5s), 128 + SIGTERM);
}
