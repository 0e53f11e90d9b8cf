// Handling of whole ELI messages received from the other PDs, by domain and message ID.
#pragma once

#include "ECOA.hpp"
#include "ELI_Message.hpp"

// Handles one reassembled message while this PD is up, and releases it (with free) in any case.
void zeq_processELIMessage(ECOA__uint8* message, ECOA__uint32 messageSize);

// payload_ptr holds the header's payloadSize bytes; header is the message's own, in wire order.
void zeq_processPDELI(ECOA__uint8* payload_ptr, const ELIHeader* header);
void zeq_processServiceOpELI(ECOA__uint8* payload_ptr, const ELIHeader* header);
