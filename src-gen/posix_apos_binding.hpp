// The virtual circuits of this PD, bound to UDP datagram sockets on the local host:
//   VC 1   send     to the PF manager, loopback port 60001
//   VC 2   receive  from the PF manager, loopback port 60000
//   VC 255 send     to the monitoring listener, loopback port 60421
#pragma once

#include <netinet/in.h>

#include "ECOA.hpp"
#include "osl004_apos_types.hpp"

extern ECOA__uint32 BASE_PORT;
constexpr int MONITORING_PORT = 60421;
constexpr int SOCKET_BUFFER_SIZE = 402042;

constexpr int VC_PF_MANAGER_SEND = 1;
constexpr int VC_PF_MANAGER_RECEIVE = 2;
constexpr int VC_MONITORING = 255;

extern int rxSock_PF_Manager;
extern int txSock;
extern struct sockaddr_in txAddr_PF_Manager;
extern struct sockaddr_in txAddr_monitoring;

// The process's first call: opens the sockets, fills the send addresses, then sets up the timer
// signal machinery before any other thread exists.
void posix_apos_binding__Initialise();

void create_rx_socket(int* sock, int portNo);
void create_tx_socket();
void setup_tx_addr(struct sockaddr_in* sockAddr, char* ip, int portNo);

void Send_Message_Non_Blocking_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length, SMNB_Status_Type* Status);
void Receive_Message_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type Timeout, int* Msg_Length,
                           RM_Status_Type* Status);
