#include "zeq_VC_IDS.hpp"

#include "ELI_Message.hpp"
#include "ecoaLog.hpp"
#include "posix_apos_binding.hpp"

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID) {
  if (pdID == PF_MANAGER_PD_ID) return VC_PF_MANAGER_SEND;
  // A request in the name of any PD is answered, so a flood of them would log this without end but
  // for its rate limit.
  logDiagnostic(ZEQ_DIAGNOSTIC(NO_SEND_CIRCUIT, static_cast<int>(pdID)));
  return 0;
}

ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID) {
  logDiagnostic(ZEQ_DIAGNOSTIC(NO_RECEIVE_CIRCUIT, static_cast<int>(pdID)));
  return 0;
}
