#include "zeq_ELI_Support.hpp"

#include <array>
#include <cstdlib>

#include "ELI_Message.hpp"
#include "ELI_wire.hpp"
#include "apos_health.hpp"
#include "ecoaLog.hpp"
#include "fragment.hpp"
#include "osl004_apos.hpp"
#include "zeq_ELI_In.hpp"
#include "zeq_PD_Manager.hpp"
#include "zeq_VC_IDS.hpp"

// No lock until Initialise creates it: a send before then fails to take it and sends nothing.
static int zeq_Send_ELI_SemaphoreID = -1;

// One fragment counter per send circuit, touched only under the send lock.
constexpr int ELI_SEND_CIRCUITS = 16;
static ECOA__uint16 count[ELI_SEND_CIRCUITS];

static constexpr ECOA__uint8 OWN_CHANNEL_ID = 1;

void zeq_ELI_Support__Initialise() {
  Create_Semaphore_Status_Type status;
  Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &zeq_Send_ELI_SemaphoreID, &status);
  if (status != Create_Semaphore_OK) logDiagnostic(ZEQ_DIAGNOSTIC(ELI_SEND_LOCK_NOT_CREATED));
  for (auto& counter : count) counter = 0;
}

int zeq_ELI_Support__UIDToVC(int /*uid*/) {
  logDiagnostic(ZEQ_DIAGNOSTIC(ELI_NO_UID_MAPPING));
  return 0;
}

// The senders read the header's ID before anything else and hold room for 5 fragments: a buffer
// that cannot be such a message is refused rather than read or fragmented past its end.
static bool sendable(int Num_Bytes) {
  if (Num_Bytes >= static_cast<int>(ELI_HEADER_SIZE) && Num_Bytes <= static_cast<int>(ELI_MAX_MESSAGE_SIZE)) {
    return true;
  }
  logDiagnostic(ZEQ_DIAGNOSTIC(ELI_SEND_REFUSED, Num_Bytes, ELI_HEADER_SIZE, ELI_MAX_MESSAGE_SIZE));
  return false;
}

static ECOA__uint32 headerID(const ECOA__uint8* message) {
  return eli_wire::decodeMessageHeader({message, ELI_HEADER_SIZE})->ID;
}

// Fragmenting, advancing the circuit's counter and sending every fragment are one step under the
// send lock, so the fragments of two messages never interleave on a circuit.
static void sendFragments(ECOA__uint32 vc, const ECOA__uint8* message, int numBytes) {
  Time_Type forever = APOS_INFINITE_TIME;
  Wait_For_Semaphore_Status_Type waitStatus;
  Wait_For_Semaphore(zeq_Send_ELI_SemaphoreID, &forever, &waitStatus);
  if (waitStatus != Wait_For_Semaphore_OK) {
    logDiagnostic(ZEQ_DIAGNOSTIC(ELI_SEND_LOCK_NOT_TAKEN));
    return;
  }
  std::array<fragmentObj_t, ELI_MAX_FRAGMENTS> Fragments;
  const ECOA__uint32 fragments =
      fragment(OWN_PD_ID, OWN_CHANNEL_ID, count[vc], message, static_cast<ECOA__uint32>(numBytes), Fragments.data());
  for (ECOA__uint32 i = 0; i < fragments; ++i) {
    SMNB_Status_Type status;
    Send_Message_Non_Blocking(static_cast<int>(vc), Fragments[i].fragment,
                              static_cast<int>(Fragments[i].sizeOfFragment), &status);
    if (status != Non_Blocking_Message_Sent_OK)
      logDiagnostic(ZEQ_DIAGNOSTIC(ELI_FRAGMENT_NOT_SENT, status));
    free(Fragments[i].fragment);
  }
  Post_Semaphore_Status_Type postStatus;
  Post_Semaphore(zeq_Send_ELI_SemaphoreID, &postStatus);
  if (postStatus != Post_Semaphore_OK) logDiagnostic(ZEQ_DIAGNOSTIC(ELI_SEND_LOCK_NOT_GIVEN));
}

void zeq_ELI_Support__SendPDELIMessage(ECOA__uint8* Message_Buffer, int Num_Bytes, ECOA__uint32 pdID) {
  if (!sendable(Num_Bytes)) return;
  const ECOA__uint32 messageID = headerID(Message_Buffer);
  const ECOA__uint32 vc = Get_Send_VC_ID(pdID);
  ELI_Message__PlatformStatus destination;
  zeq_PD_Manager__Get_PD_Status(pdID, &destination);
  // A PD learns that this one exists from its status, so that goes out whatever the destination's.
  if (destination != PD_STATUS_UP && messageID != PLATFORM_STATUS) return;
  sendFragments(vc, Message_Buffer, Num_Bytes);
}

void zeq_ELI_Support__SendELIMessage(ECOA__uint8* Message_Buffer, int Num_Bytes) {
  if (!sendable(Num_Bytes)) return;
  const auto vc = static_cast<ECOA__uint32>(zeq_ELI_Support__UIDToVC(static_cast<int>(headerID(Message_Buffer))));
  ELI_Message__PlatformStatus own;
  zeq_PD_Manager__Get_PD_Status(OWN_PD_ID, &own);
  if (own != PD_STATUS_UP) return;
  sendFragments(vc, Message_Buffer, Num_Bytes);
}

void zeq_ELI_Support__HandleDatagram(const ECOA__uint8* datagram, ECOA__uint32 size) {
  ECOA__uint8* message;
  ECOA__uint32 messageSize;
  reassemble(datagram, size, &message, &messageSize);
  if (message != nullptr) zeq_processELIMessage(message, messageSize);
}

void zeq_ELI_Support__ReceiveELIMessage(int* vcID) {
  Name_Calling_Thread("ELI_RX");
  Health_Claim(Platform_Part::ELI_RECEIVER);
  const int vc = *vcID;
  // The largest datagram, so that none is cut short.
  std::array<ECOA__uint8, FRAGMENT_SIZE> Rx_Message;
  for (;;) {
    int length = 0;
    RM_Status_Type status;
    Health_Waiting(Platform_Part::ELI_RECEIVER, [&] {
      Receive_Message(vc, Rx_Message.data(), FRAGMENT_SIZE, APOS_INFINITE_TIME, &length, &status);
    });
    if (status != Blocking_Message_Received_OK) continue;
    zeq_ELI_Support__HandleDatagram(Rx_Message.data(), static_cast<ECOA__uint32>(length));
  }
}
