// The running PD with a console that does not take its lines: a pipe nobody reads, and one whose
// reader has gone. Judged as its PF manager sees it: the heartbeat keeps its cadence and every
// status request is answered within a second.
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
#include "console_pipe.hpp"
#include "fake_pf_manager.hpp"
#include "flood.hpp"
#include "pd_process.hpp"
#include "peer_view.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::ConsolePipe;
using zeq_test::FakePfManager;
using zeq_test::PdProcess;

namespace {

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
