// Sending ELI messages to the PF manager, and the receive thread.
#include "zeq_ELI_Support.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "circuits.hpp"
#include "container_log.hpp"
#include "fake_pf_manager.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"
#include "stdout_capture.hpp"
#include "zeq_PD_Manager.hpp"
#include "zeq_VC_IDS.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::StdoutCapture;

namespace {

// A complete first datagram from a PD that is down. The first four bytes are the fragment header,
// whose last byte is the counter, here 0; the other 28 are the ELI message: a 20-byte header,
// giving a payload size of 8, then the payload, which opens with status 0.
const Bytes STATUS_DOWN_FIRST = {0x31, 0x01, 0x00, 0x00, 0xEC, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00,
                                 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7C, 0x22};

std::vector<std::string> logged(const StdoutCapture& out) { return zeq_test::containerTexts(out.text(), "zeq"); }

// `length` overrides the size handed over, so a test can claim a length that does not fit its
// buffer.
void send(Bytes message, ECOA__uint32 pdID, std::optional<int> length = std::nullopt) {
  zeq_ELI_Support__SendPDELIMessage(message.data(), length.value_or(static_cast<int>(message.size())), pdID);
}

class EliSend : public ::testing::Test {
 protected:
  void SetUp() override {
    zeq_test::openSendCircuits();
    zeq_PD_Manager__Initialise();
    zeq_ELI_Support__Initialise();
  }
  // Marks the PF manager up as its first status would, and takes the answer off the wire.
  void pfManagerUp() {
    // The change from down to up is answered with one status, which uses up counter 0 of the
    // circuit. Unless it is received here, the next receive in a test would return it instead of
    // the message under test.
    zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, PD_STATUS_UP);
    ASSERT_TRUE(pf.receive(2s));
  }
  FakePfManager pf;
};

}  // namespace

TEST_F(EliSend, StatusGoesToADownDestinationOtherMessagesDoNot) {
  StdoutCapture out;
  zeq_PD_Manager__Send_PD_Status(PF_MANAGER_PD_ID);
  auto status = pf.receive(2s);
  ASSERT_TRUE(status);
  EXPECT_THAT(status->datagrams, ElementsAre(STATUS_DOWN_FIRST));

  zeq_PD_Manager__Send_Versioned_Data_Request(PF_MANAGER_PD_ID);
  send(zeq_test::platformMessage(9, {1, 2, 3}), PF_MANAGER_PD_ID);
  EXPECT_FALSE(pf.receive(200ms)) << "only a PLATFORM_STATUS goes to a PD that is not up";

  pfManagerUp();
  zeq_PD_Manager__Send_Versioned_Data_Request(PF_MANAGER_PD_ID);
  auto pull = pf.receive(2s);
  ASSERT_TRUE(pull);
  // Counter 2 shows that refused messages use no number: the first status had 0, the answer in
  // pfManagerUp 1, and the two messages held back in between none.
  EXPECT_EQ(zeq_test::hex(pull->datagrams.at(0)),
            "31 01 00 02 EC 0A 02 02 00 00 00 01 00 00 00 04 00 00 00 04 00 00 00 00 FF FF FF FF");
  EXPECT_TRUE(logged(out) == std::vector<std::string>{"PD 0 is now up\n"});
  EXPECT_TRUE(pf.faults().empty());
}

TEST_F(EliSend, PdWithoutACircuitGetsNothing) {
  StdoutCapture out;
  zeq_PD_Manager__Send_PD_Status(5);
  EXPECT_FALSE(pf.receive(200ms));
  EXPECT_THAT(logged(out), ElementsAre("ERROR - failed to Get_Send_VC_ID for PD - 5\n"));
  EXPECT_EQ(Get_Receive_VC_ID(0), 0u);
  EXPECT_EQ(Get_Send_VC_ID(PF_MANAGER_PD_ID), 1u);
  EXPECT_THAT(logged(out), ElementsAre("ERROR - failed to Get_Send_VC_ID for PD - 5\n",
                                       "ERROR - failed to Get_Receive_VC_ID for PD - 0\n"));
}

TEST_F(EliSend, LongMessagesGoOutInFragmentsCountedPerCircuit) {
  pfManagerUp();  // counter 0
  // Three fragments for 131007 bytes and five for 327515 fix the share of one fragment at 65503
  // bytes: 2 x 65503 is 131006, so a single byte spills into the third, and 5 x 65503 is exactly
  // the largest message.
  Bytes message = zeq_test::platformMessage(9, Bytes(131007 - 20, 0x77));
  // The pattern repeats every 256 bytes, and 65503 is no multiple of that, so fragments joined in
  // the wrong order would not compare equal. It starts behind the header to leave the header's
  // fields intact.
  for (size_t i = ELI_HEADER_SIZE; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  send(message, PF_MANAGER_PD_ID);
  auto three = pf.receive(2s);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->message, message);
  EXPECT_THAT(three->counters, ElementsAre(1, 2, 3));
  EXPECT_EQ(three->platformID, 1);
  EXPECT_EQ(three->channel, 1);

  const Bytes largest = zeq_test::platformMessage(9, Bytes(327515 - 20, 0x42));
  send(largest, PF_MANAGER_PD_ID);
  auto five = pf.receive(2s);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->message, largest);
  EXPECT_THAT(five->counters, ElementsAre(4, 5, 6, 7, 8));
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(pf.faults().empty()) << pf.faults().front();
}

TEST_F(EliSend, BuffersThatCannotBeAMessageAreRefused) {
  pfManagerUp();
  StdoutCapture out;
  // One byte above the largest size; the next two sends keep this buffer and only claim 19, one
  // less than a header, and a negative length. The PF manager is up, so nothing but the length can
  // hold the messages back.
  Bytes large = zeq_test::platformMessage(9, Bytes(327516 - 20, 0));
  send(large, PF_MANAGER_PD_ID);
  send(large, PF_MANAGER_PD_ID, 19);
  send(large, PF_MANAGER_PD_ID, -1000);
  EXPECT_FALSE(pf.receive(200ms));
  const std::string tail = " bytes: an ELI message takes 20 to 327515 bytes\n";
  EXPECT_THAT(logged(out),
              ElementsAre("ELI send refused a message of 327516" + tail, "ELI send refused a message of 19" + tail,
                          "ELI send refused a message of -1000" + tail));
}

TEST(EliSendWithoutLock, NothingIsSentBeforeTheLockExists) {
  zeq_test::openSendCircuits();
  zeq_PD_Manager__Initialise();
  FakePfManager pf;
  StdoutCapture out;
  zeq_PD_Manager__Send_PD_Status(PF_MANAGER_PD_ID);
  EXPECT_FALSE(pf.receive(200ms));
  EXPECT_THAT(logged(out), ElementsAre("ERROR - getting zeq_Send_ELI_SemaphoreID\n"));
}

TEST_F(EliSend, ServiceOperationsHaveNoCircuitInThisAssembly) {
  StdoutCapture out;
  Bytes message = zeq_test::eliMessage(ELI_DOMAIN_SERVICE_OP, OWN_PD_ID, 77, {1, 2, 3, 4});
  // The service message is tried with the own PD down and then up, which rules out its status as
  // the reason for the refusal. The third mapping line below comes from the direct UIDToVC call.
  zeq_ELI_Support__SendELIMessage(message.data(), static_cast<int>(message.size()));
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
  ASSERT_TRUE(pf.receive(2s)) << "the own status change";
  zeq_ELI_Support__SendELIMessage(message.data(), static_cast<int>(message.size()));
  EXPECT_FALSE(pf.receive(200ms));
  EXPECT_EQ(zeq_ELI_Support__UIDToVC(77), 0);
  const char* mapping = "ELI_Support - couldn't complete UID to VC mapping\n";
  EXPECT_EQ(zeq_test::containerTexts(out.text(), "zeq"), std::vector<std::string>(3, mapping));
}

TEST_F(EliSend, ConcurrentSendersNeverInterleaveFragments) {
  pfManagerUp();  // counter 0
  constexpr int perThread = 12;
  auto sender = [](uint8_t tag) {
    for (int i = 0; i < perThread; ++i) {
      // 65704 bytes in all, 201 more than one fragment carries, so each message needs two and
      // gives the other sender a chance to cut in. The first payload byte holds the number within
      // the sender, the remaining ones its tag.
      Bytes message = zeq_test::platformMessage(9, Bytes(65504 + 200 - 20, tag));
      message[ELI_HEADER_SIZE] = static_cast<uint8_t>(i);
      send(message, PF_MANAGER_PD_ID);
    }
  };
  std::thread first(sender, 0xA1), second(sender, 0xB2);
  std::vector<zeq_test::ReceivedMessage> received;
  while (received.size() < 2 * perThread) {
    auto next = pf.receive(5s);
    if (!next) break;
    received.push_back(*next);
  }
  // Join before the first ASSERT: it returns from the test on failure, and destroying a thread
  // that is still joinable terminates the process.
  first.join();
  second.join();
  ASSERT_EQ(received.size(), 2u * perThread);
  EXPECT_TRUE(pf.faults().empty()) << pf.faults().front();
  std::set<uint16_t> counters;
  std::map<uint8_t, int> next = {{0xA1, 0}, {0xB2, 0}};
  for (const auto& whole : received) {
    ASSERT_EQ(whole.counters.size(), 2u);
    EXPECT_EQ(whole.counters[1], whole.counters[0] + 1) << "the fragments of one message follow each other";
    counters.insert(whole.counters.begin(), whole.counters.end());
    const uint8_t tag = whole.message.back();
    EXPECT_EQ(whole.message[20], next[tag]++) << "each sender's messages in its order";
  }
  // 24 messages of two fragments make 48 counters. 48 different values with 1 as the smallest and
  // 48 as the largest leave no room for a gap or a repeat.
  EXPECT_EQ(counters.size(), 4u * perThread);
  EXPECT_EQ(*counters.begin(), 1);
  EXPECT_EQ(*counters.rbegin(), 4 * perThread);
}

namespace {

// Linux lists each thread of the process as a directory under /proc/self/task, with the name in
// its comm file.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(tasks);
  return names;
}

}  // namespace

TEST(EliReceiveThread, NamedThreadReassemblesAndAnswersAndDropsAnEmptyDatagramAtOnce) {
  posix_apos_binding__Initialise();
  zeq_PD_Manager__Initialise();
  zeq_ELI_Support__Initialise();
  FakePfManager pf;
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
  ASSERT_TRUE(pf.receive(2s));

  // The new thread gets this address and nothing in the test ends that thread, so the variable
  // must outlive the test function.
  static int vc = VC_PF_MANAGER_RECEIVE;
  Thread_Attr_Type attributes = {Sched_FIFO, 50, 2000000};
  int threadID = -1;
  Create_Thread_Status_Type status;
  StdoutCapture out;
  Create_Thread(&attributes, APOS_Entry<&zeq_ELI_Support__ReceiveELIMessage>(), &vc, &threadID, &status);

  const Bytes request = zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {});
  pf.send(request);
  auto answer = pf.receive(2s);
  ASSERT_TRUE(answer) << out.text();
  EXPECT_EQ(answer->id(), PLATFORM_STATUS);
  EXPECT_EQ(answer->firstPayloadField(), PD_STATUS_UP);
  EXPECT_THAT(threadNames(), ::testing::Contains("ELI_RX"));

  // An empty datagram is refused like any other too short for its header, without a pause.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pf.sendDatagram({}));
  // Needs three fragments, so the single line about an unhandled type, checked at the end, shows
  // that they were put together into one message.
  pf.send(zeq_test::platformMessage(9, Bytes(131007 - 20, 1)));
  const auto sent = std::chrono::steady_clock::now();
  pf.send(request);
  ASSERT_TRUE(pf.receive(5s)) << out.text();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 900ms) << "the receiver paused";
  EXPECT_THAT(out.text(), ::testing::Not(::testing::HasSubstr("failed to receive message")));
  EXPECT_THAT(zeq_test::containerTexts(out.text(), "GENERIC"),
              ElementsAre("ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header\n",
                          "ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header\n",
                          "ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header\n"));
  EXPECT_THAT(logged(out), ElementsAre("ELI_In received an unhandled message type\n"));
}
