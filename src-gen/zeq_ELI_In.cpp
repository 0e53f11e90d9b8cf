#include "zeq_ELI_In.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ecoaLog.hpp"
#include "zeq_PD_Manager.hpp"

// Every line of this unit is caused by a message from outside: each is of a rate-limited kind.

static ECOA__uint32 readWire32(const ECOA__uint8* bytes) {
  ECOA__uint32 value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

// Reassembly delivers only messages as long as their header says; this is the entry for any
// whole message, so it checks again before the header and payload are read.
static void handle(ECOA__uint8* message, ECOA__uint32 messageSize) {
  ELI_Message__PlatformStatus own;
  zeq_PD_Manager__Get_PD_Status(OWN_PD_ID, &own);
  if (own != PD_STATUS_UP) return;
  if (messageSize < ELI_HEADER_SIZE) {
    logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_SHORT_MESSAGE, messageSize));
    return;
  }
  ELIHeader header;
  memcpy(&header, message, sizeof header);
  const ECOA__uint32 payloadSize = ntohl(header.payloadSize);
  if (payloadSize > messageSize - ELI_HEADER_SIZE) {
    logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_PAYLOAD_PAST_END, messageSize, payloadSize));
    return;
  }
  ECOA__uint8* payload = message + ELI_HEADER_SIZE;
  if (header.domain == ELI_DOMAIN_SERVICE_OP) zeq_processServiceOpELI(payload, &header);
  if (header.domain == ELI_DOMAIN_PD) zeq_processPDELI(payload, &header);
}

void zeq_processELIMessage(ECOA__uint8* message, ECOA__uint32 messageSize) {
  handle(message, messageSize);
  free(message);
}

// The platform messages that read a payload field read one 32-bit field.
static bool holdsField(ECOA__uint32 id, ECOA__uint32 payloadSize) {
  if (payloadSize >= sizeof(ECOA__uint32)) return true;
  logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_MISSING_FIELD, id, payloadSize));
  return false;
}

void zeq_processPDELI(ECOA__uint8* payload_ptr, const ELIHeader* header) {
  const ECOA__uint32 id = ntohl(header->ID);
  const ECOA__uint32 sender = ntohl(header->logicalPlatform);
  const ECOA__uint32 payloadSize = ntohl(header->payloadSize);
  switch (id) {
    case PLATFORM_STATUS:
      if (!holdsField(id, payloadSize)) return;
      // Only this PD speaks for itself: a status in its name would overwrite its own entry and
      // could switch it off for good.
      if (sender == OWN_PD_ID) {
        logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_OWN_STATUS, sender));
        return;
      }
      zeq_PD_Manager__Set_PD_Status(sender, ntohl(readWire32(payload_ptr + offsetof(PlatformStatus, status))));
      return;
    case PLATFORM_STATUS_REQUEST: zeq_PD_Manager__Send_PD_Status(sender); return;
    case UNKNOWN_OPERATION: logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_UNKNOWN_OPERATION)); return;
    case VERSIONED_DATA_PULL: {
      if (!holdsField(id, payloadSize)) return;
      const ECOA__uint32 euid = readWire32(payload_ptr + offsetof(VersionedDataPull, euid));
      if (euid == EUID_ALL) {
        zeq_PD_Manager__Send_Versioned_Data(sender);
      } else {
        zeq_PD_Manager__Send_Single_Versioned_Data(ntohl(euid));
      }
      return;
    }
    default: logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_UNHANDLED)); return;
  }
}

// This assembly has no service operation that crosses PDs.
void zeq_processServiceOpELI(ECOA__uint8* /*payload_ptr*/, const ELIHeader* /*header*/) {}
