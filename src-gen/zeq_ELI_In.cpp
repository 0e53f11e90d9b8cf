#include "zeq_ELI_In.hpp"

#include <cstdlib>
#include <cstring>

#include "ELI_wire.hpp"
#include "ecoaLog.hpp"
#include "zeq_PD_Manager.hpp"

// Every line of this unit is caused by a message from outside: each is of a rate-limited kind.

// Reassembly delivers only messages as long as their header says; this is the entry for any
// whole message, so it checks again before the header and payload are read.
static void handle(ECOA__uint8* message, ECOA__uint32 messageSize) {
  ELI_Message__PlatformStatus own;
  zeq_PD_Manager__Get_PD_Status(OWN_PD_ID, &own);
  if (own != PD_STATUS_UP) return;
  const auto fields = eli_wire::decodeMessageHeader({message, messageSize});
  if (!fields) {
    logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_SHORT_MESSAGE, messageSize));
    return;
  }
  const ECOA__uint32 payloadSize = fields->payloadSize;
  if (payloadSize > messageSize - ELI_HEADER_SIZE) {
    logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_PAYLOAD_PAST_END, messageSize, payloadSize));
    return;
  }
  // The handlers are given the header as it came, in wire order.
  ELIHeader header;
  memcpy(&header, message, sizeof header);
  ECOA__uint8* payload = message + ELI_HEADER_SIZE;
  if (fields->domain == ELI_DOMAIN_SERVICE_OP) zeq_processServiceOpELI(payload, &header);
  if (fields->domain == ELI_DOMAIN_PD) zeq_processPDELI(payload, &header);
}

void zeq_processELIMessage(ECOA__uint8* message, ECOA__uint32 messageSize) {
  handle(message, messageSize);
  free(message);
}

// The platform messages that read a payload field read one 32-bit field, at the start of their
// record: once the payload holds it, decodeField finds it.
static bool holdsField(ECOA__uint32 id, ECOA__uint32 payloadSize) {
  if (payloadSize >= sizeof(ECOA__uint32)) return true;
  logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_MISSING_FIELD, id, payloadSize));
  return false;
}

void zeq_processPDELI(ECOA__uint8* payload_ptr, const ELIHeader* header) {
  const eli_wire::MessageHeader fields = eli_wire::decodeMessageHeader(*header);
  const ECOA__uint32 id = fields.ID;
  const ECOA__uint32 sender = fields.logicalPlatform;
  const ECOA__uint32 payloadSize = fields.payloadSize;
  const eli_wire::ByteView payload(payload_ptr, payloadSize);
  switch (id) {
    case PLATFORM_STATUS:
      if (!holdsField(id, payloadSize)) return;
      // Only this PD speaks for itself: a status in its name would overwrite its own entry and
      // could switch it off for good.
      if (sender == OWN_PD_ID) {
        logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_OWN_STATUS, sender));
        return;
      }
      zeq_PD_Manager__Set_PD_Status(sender, *eli_wire::decodeField(payload, offsetof(PlatformStatus, status)));
      return;
    case PLATFORM_STATUS_REQUEST: zeq_PD_Manager__Send_PD_Status(sender); return;
    case UNKNOWN_OPERATION: logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_UNKNOWN_OPERATION)); return;
    case VERSIONED_DATA_PULL: {
      if (!holdsField(id, payloadSize)) return;
      const ECOA__uint32 euid = *eli_wire::decodeField(payload, offsetof(VersionedDataPull, euid));
      if (euid == EUID_ALL) {
        zeq_PD_Manager__Send_Versioned_Data(sender);
      } else {
        zeq_PD_Manager__Send_Single_Versioned_Data(euid);
      }
      return;
    }
    default: logDiagnostic(ZEQ_DIAGNOSTIC(ELI_IN_UNHANDLED)); return;
  }
}

// This assembly has no service operation that crosses PDs.
void zeq_processServiceOpELI(ECOA__uint8* /*payload_ptr*/, const ELIHeader* /*header*/) {}
