#include "zeq_VC_IDS.hpp"

#include "ELI_Message.hpp"
#include "ecoaLog.hpp"
#include "log_throttle.hpp"
#include "posix_apos_binding.hpp"

// A request in the name of any PD is answered, so a flood of them would log this without end.
static Log_Throttle noSendCircuit{"vc-mapping", logContainerText};

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID) {
  if (pdID == PF_MANAGER_PD_ID) return VC_PF_MANAGER_SEND;
  logContainerFormatted(noSendCircuit, 100, "ERROR - failed to Get_Send_VC_ID for PD - %d\n", static_cast<int>(pdID));
  return 0;
}

ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID) {
  logContainerFormatted(100, "ERROR - failed to Get_Receive_VC_ID for PD - %d\n", static_cast<int>(pdID));
  return 0;
}
