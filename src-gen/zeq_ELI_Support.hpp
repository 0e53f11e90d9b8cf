// The ELI link of this PD: sending ELI messages in fragments on their virtual circuit, one sender
// at a time, and the receive thread that reassembles what arrives and hands it to zeq_ELI_In.
#pragma once

#include "ECOA.hpp"

// Creates the send lock; every fragment counter is 0 afterwards. Called once at start-up, before
// the first send and before the receive thread starts.
void zeq_ELI_Support__Initialise();

// Sends a PD-domain message (header first, Num_Bytes long) to pdID. Only a PLATFORM_STATUS goes
// to a PD that is not up. The buffer stays the caller's.
void zeq_ELI_Support__SendPDELIMessage(ECOA__uint8* Message_Buffer, int Num_Bytes, ECOA__uint32 pdID);

// Sends a service-operation message on the circuit of the operation named by its header's ID,
// only while this PD is up.
void zeq_ELI_Support__SendELIMessage(ECOA__uint8* Message_Buffer, int Num_Bytes);

// The ELI receive thread ("ELI_RX") on the circuit *vcID.
[[noreturn]] void zeq_ELI_Support__ReceiveELIMessage(int* vcID);

// One received datagram: reassembled, and a completed message handled. The receive thread's step.
void zeq_ELI_Support__HandleDatagram(const ECOA__uint8* datagram, ECOA__uint32 size);

int zeq_ELI_Support__UIDToVC(int uid);
