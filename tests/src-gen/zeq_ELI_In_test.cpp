// Handling of whole received messages: the dispatch by domain and ID, and what is dropped.
#include "zeq_ELI_In.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "circuits.hpp"
#include "container_log.hpp"
#include "fake_pf_manager.hpp"
#include "stdout_capture.hpp"
#include "zeq_ELI_Support.hpp"
#include "zeq_PD_Manager.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using zeq_test::Bytes;
using zeq_test::FakePfManager;
using zeq_test::StdoutCapture;

namespace {

// Feeds messages to the ELI input and watches three effects: the lines it logs, the answers that
// reach the fake PF manager, and the availability list. Each case calls restart itself, which
// decides whether this PD counts as up.
class EliIn : public ::testing::Test {
 protected:
  void SetUp() override {
    zeq_test::openSendCircuits();
    zeq_ELI_Support__Initialise();
  }
  // A fresh availability list, with this PD up unless asked otherwise.
  void restart(bool ownUp = true) {
    // The order matters: setting the status before the list is initialised would lose it, and the
    // drain comes last so that nothing sent up to then is counted as an answer to the message
    // under test.
    zeq_PD_Manager__Initialise();
    if (ownUp) zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
    pf.drain();
  }
  // Puts the message through reassembly and dispatch, as the receive thread does.
  void receive(const Bytes& message) {
    uint16_t counter = 0;
    // A long message is split into several datagrams, handed over in order; the one of 131007
    // bytes in the table below takes three.
    for (const Bytes& datagram : zeq_test::fragmentsOf(message, 0, 0, counter)) {
      zeq_ELI_Support__HandleDatagram(datagram.data(), static_cast<ECOA__uint32>(datagram.size()));
    }
  }
  static ELI_Message__PlatformStatus statusOf(ECOA__uint32 pdID) {
    ELI_Message__PlatformStatus status;
    zeq_PD_Manager__Get_PD_Status(pdID, &status);
    return status;
  }
  FakePfManager pf;
};

}  // namespace

// Each message meets a fresh list in which this PD is up and the PF manager is not, so the rows do
// not build on each other.
TEST_F(EliIn, DispatchByDomainAndID) {
  using zeq_test::firstBytes;
  using zeq_test::platformMessage;
  using zeq_test::recordBytes;
  const Bytes pullAll = platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{EUID_ALL});
  // For each message: the exact container lines of the zeq code, the number of answers sent to the
  // PF manager, and the status the list then holds for it.
  struct Case {
    const char* what;
    Bytes message;
    std::vector<std::string> logged;
    size_t answers;
    ELI_Message__PlatformStatus pfManagerAfter;
  };
  // A status of 1 is logged and answered, while 2 is stored in silence. A status request is
  // answered without changing the sender's entry. Domain 3 with the ID of a status request has no
  // effect, so the ID counts only within its domain. A status payload of 3 bytes is too short for
  // its field, but 4 bytes are enough without the rest of the record.
  const std::vector<Case> cases = {
      {"status up from the PF manager", zeq_test::platformStatus(1), {"PD 0 is now up\n"}, 1, 1},
      {"status 2 from the PF manager", zeq_test::platformStatus(2), {}, 0, 2},
      {"status request", platformMessage(PLATFORM_STATUS_REQUEST, {}), {}, 1, 0},
      {"any version and sequence number",
       zeq_test::messageWith({.version = 5, .ID = PLATFORM_STATUS_REQUEST, .sequenceNumber = 99}, {}),
       {},
       1,
       0},
      {"unknown operation",
       platformMessage(UNKNOWN_OPERATION, UnknownOperation{4}),
       {"ELI_In received UNKNOWN_OPERATION error\n"},
       0,
       0},
      {"versioned data pull for all", pullAll, {}, 0, 0},
      {"versioned data pull for one", platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{12}), {}, 0, 0},
      {"platform message 7", platformMessage(7, {}), {"ELI_In received an unhandled message type\n"}, 0, 0},
      {"service operation", zeq_test::eliMessage(ELI_DOMAIN_SERVICE_OP, 0, 1, {1, 2, 3, 4}), {}, 0, 0},
      {"domain 3", zeq_test::eliMessage(3, 0, PLATFORM_STATUS_REQUEST, {}), {}, 0, 0},
      {"status in this PD's name",
       zeq_test::platformStatus(0, OWN_PD_ID),
       {"ELI_In ignored a PLATFORM_STATUS in the name of this PD (1)\n"},
       0,
       0},
      {"status without its field",
       platformMessage(PLATFORM_STATUS, {0, 0, 1}),
       {"ELI_In dropped platform message 1: its payload of 3 bytes lacks the field it needs\n"},
       0,
       0},
      {"pull without its field",
       platformMessage(VERSIONED_DATA_PULL, {}),
       {"ELI_In dropped platform message 4: its payload of 0 bytes lacks the field it needs\n"},
       0,
       0},
      // Up again within a second of the first case: answered, and with its line.
      {"status with only its status field",
       platformMessage(PLATFORM_STATUS, firstBytes(recordBytes(PlatformStatus{PD_STATUS_UP, DEPLOYMENT_ID}), 4)),
       {"PD 0 is now up\n"},
       1,
       1},
      {"message of three fragments with an unknown ID",
       platformMessage(9, Bytes(131007 - 20, 3)),
       {"ELI_In received an unhandled message type\n"},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    StdoutCapture out;
    receive(c.message);
    // Listens for the full 50 ms even where no answer is expected, so that a surplus one is
    // noticed.
    const auto answers = pf.receiveFor(50ms);
    EXPECT_EQ(zeq_test::containerTexts(out.text(), "zeq"), c.logged);
    ASSERT_EQ(answers.size(), c.answers);
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.id(), PLATFORM_STATUS);
      // The first payload field of an answer is this PD's own status, not an echo of the one
      // received.
      EXPECT_EQ(answer.firstPayloadField(), PD_STATUS_UP);
    }
    EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), c.pfManagerAfter);
    // Guards above all the row that reports status 0 in this PD's name: it must not take this PD
    // down.
    EXPECT_EQ(statusOf(OWN_PD_ID), PD_STATUS_UP);
  }
  // Checked once, for the answers of all rows together.
  EXPECT_TRUE(pf.faults().empty());
}

// With this PD up, these three messages would bring a line and an answer, an answer, and a line,
// as the dispatch table shows. Silence here therefore comes from the state of this PD.
TEST_F(EliIn, EverythingIsDroppedWhileThisPdIsDown) {
  restart(false);
  StdoutCapture out;
  for (const Bytes& message : {zeq_test::platformStatus(1), zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {}),
                               zeq_test::platformMessage(7, {})}) {
    receive(message);
  }
  EXPECT_TRUE(pf.receiveFor(100ms).empty());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), PD_STATUS_DOWN);
  EXPECT_EQ(zeq_pdAvailabilityList[0].timestamp.seconds, 0u) << "the entry is not touched";
}

// Skips reassembly and hands the buffers straight to zeq_processELIMessage, so that a message can
// be shorter than it claims.
TEST_F(EliIn, MessagesShorterThanTheirHeaderSaysAreNotRead) {
  restart();
  StdoutCapture out;
  struct Case {
    Bytes message;
    std::string logged;
  };
  // Announces 9 payload bytes, carries 8.
  const Bytes lying = zeq_test::messageWith({.ID = PLATFORM_STATUS, .payloadSize = 9},
                                            zeq_test::recordBytes(PlatformStatus{PD_STATUS_UP, DEPLOYMENT_ID}));
  // The ELI header takes 20 bytes, so 19 is one too few. The second message has 20 + 8 = 28 bytes
  // while its header announces 9 of payload.
  const std::vector<Case> cases = {
      {Bytes(19, 0xEC), "ELI_In dropped a message of 19 bytes, shorter than an ELI header\n"},
      {lying, "ELI_In dropped a message of 28 bytes whose header announces 9 payload bytes\n"},
  };
  for (const Case& c : cases) {
    // Allocated with malloc because the called function takes over the buffer. The exact size
    // leaves no spare bytes, so a memory checker can spot a read past the end.
    auto* buffer = static_cast<ECOA__uint8*>(malloc(c.message.size()));
    memcpy(buffer, c.message.data(), c.message.size());
    zeq_processELIMessage(buffer, static_cast<ECOA__uint32>(c.message.size()));  // releases it
  }
  EXPECT_THAT(zeq_test::containerTexts(out.text(), "zeq"), ElementsAre(cases[0].logged, cases[1].logged));
  // The second message carries a status of up, so an entry that is still down shows that its
  // payload was not applied.
  EXPECT_EQ(statusOf(PF_MANAGER_PD_ID), PD_STATUS_DOWN);
}
