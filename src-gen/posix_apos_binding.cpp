#include "posix_apos_binding.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "apos_console.hpp"
#include "apos_health.hpp"
#include "apos_log.hpp"
#include "osl004_apos.hpp"

ECOA__uint32 BASE_PORT = 60000;

int rxSock_PF_Manager = -1;
int txSock = -1;
struct sockaddr_in txAddr_PF_Manager;
struct sockaddr_in txAddr_monitoring;

static char loopbackAddress[] = "127.0.0.1";

static struct sockaddr_in onLoopback(int portNo) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(portNo));
  return address;
}

void create_rx_socket(int* sock, int portNo) {
  *sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (*sock < 0) Health_Record_Missing(Platform_Part::RECEIVE_SOCKET);
  const int size = SOCKET_BUFFER_SIZE;
  if (setsockopt(*sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) APOS_Diagnostic(ZEQ_DIAGNOSTIC(RECEIVE_BUFFER_REFUSED));

  // The only peer of this circuit, the PF manager, runs on this host: listening on the loopback
  // address alone keeps other hosts from injecting platform messages.
  struct sockaddr_in address = onLoopback(portNo);
  if (bind(*sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(BIND_FAILED));
    APOS_Console_Exit(0);
  }
}

void create_tx_socket() {
  txSock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (txSock < 0) Health_Record_Missing(Platform_Part::SEND_SOCKET);
  const int size = SOCKET_BUFFER_SIZE;
  if (setsockopt(txSock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEND_BUFFER_REFUSED));

  // Nothing is ever read from this socket, yet whatever is sent to its port would sit in its
  // receive queue for good. A filter that keeps no byte of any datagram drops each on arrival
  // (shutting the socket for reading does not stop an unconnected UDP socket from queueing). It
  // is attached before the socket has a port, so nothing can arrive first.
  static sock_filter dropEverything[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog filter = {sizeof dropEverything / sizeof dropEverything[0], dropEverything};
  if (setsockopt(txSock, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEND_FILTER_REFUSED));
  }
  // Both peers are on this host: on the loopback address, with a port the system picks, the
  // socket is out of other hosts' reach. Unbound, it would take a port on every address at its
  // first send.
  struct sockaddr_in address = onLoopback(0);
  if (bind(txSock, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEND_SOCKET_NOT_BOUND));
  }
}

void setup_tx_addr(struct sockaddr_in* sockAddr, char* ip, int portNo) {
  memset(sockAddr, 0, sizeof *sockAddr);
  sockAddr->sin_family = AF_INET;
  if (inet_aton(ip, &sockAddr->sin_addr) == 0) APOS_Diagnostic(ZEQ_DIAGNOSTIC(ADDRESS_NOT_FORMED));
  sockAddr->sin_port = htons(static_cast<uint16_t>(portNo));
}

void posix_apos_binding__Initialise() {
  create_rx_socket(&rxSock_PF_Manager, static_cast<int>(BASE_PORT));
  create_tx_socket();
  setup_tx_addr(&txAddr_PF_Manager, loopbackAddress, static_cast<int>(BASE_PORT + 1));
  setup_tx_addr(&txAddr_monitoring, loopbackAddress, MONITORING_PORT);
  setup_signal_handler();
}

void Send_Message_Non_Blocking_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length, SMNB_Status_Type* Status) {
  const struct sockaddr_in* destination = nullptr;
  int flags = 0;
  if (VC_ID == VC_PF_MANAGER_SEND) destination = &txAddr_PF_Manager;
  if (VC_ID == VC_MONITORING) {
    destination = &txAddr_monitoring;
    // A log line is a monitoring datagram too: whatever thread logs must not wait for room in the
    // send buffer. The line is lost instead (and the failure said).
    flags = MSG_DONTWAIT;
  }
  // Every failed send says so, within the rate limit of its kind: a flood of them (answers to a
  // flood of requests, monitoring lines while the send buffer is full) costs a count.
  if (destination != nullptr &&
      sendto(txSock, Msg_Buffer, static_cast<size_t>(Msg_Length), flags,
             reinterpret_cast<const struct sockaddr*>(destination), sizeof *destination) < 0) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEND_FAILED));
  }
  *Status = Non_Blocking_Message_Sent_OK;
}

void Receive_Message_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type /*Timeout*/,
                           int* Msg_Length, RM_Status_Type* Status) {
  // Every failure pauses 1 s, so that a caller looping on receive (a real-time thread) never spins.
  Timeout_Type pause = {1, 0};
  Sleep_Status_Type sleepStatus;
  if (VC_ID != VC_PF_MANAGER_RECEIVE) {
    *Status = Invalid_Receive_Blocking_VC;
    Sleep(&pause, &sleepStatus);
    return;
  }
  const ssize_t received =
      recvfrom(rxSock_PF_Manager, Msg_Buffer, static_cast<size_t>(Msg_Length_Available), 0, nullptr, nullptr);
  // An empty datagram is a datagram: the caller drops it like any other that breaks the format.
  // Pausing on it would let any local sender deafen the receiver for a second per datagram.
  if (received >= 0) {
    *Msg_Length = static_cast<int>(received);
    *Status = Blocking_Message_Received_OK;
    return;
  }
  *Status = Received_Blocking_Timeout;
  APOS_Diagnostic(ZEQ_DIAGNOSTIC(RECEIVE_FAILED, errno));
  Sleep(&pause, &sleepStatus);
}
