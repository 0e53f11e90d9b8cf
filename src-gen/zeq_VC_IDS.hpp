// The virtual circuits that lead to each PD of the deployment. Only the PF manager is
// connected: every other PD maps to VC 0, which leads nowhere.
#pragma once

#include "ECOA.hpp"

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID);
// Nothing in this PD calls it: the receive circuit is handed to the ELI receive thread at start.
ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID);
