// The availability of the PDs this PD knows (the PF manager and itself): this PD's own status
// reported to the PF manager, peers coming up on their status and timed out when they fall
// silent.
#pragma once

#include "ECOA.hpp"
#include "ELI_Message.hpp"

struct PD_Availability_Type {
  ECOA__uint32 pdID;
  ELI_Message__PlatformStatus pdStatus;
  ECOA__hr_time timestamp;  // relative local time at which pdStatus was last set
};

constexpr int ZEQ_KNOWN_PDS = 2;
typedef PD_Availability_Type PD_Availability_List_Type[ZEQ_KNOWN_PDS];

// Used by the main thread and the ELI receive thread, always under the manager's own short lock,
// which is never held across a send. Declared here so that tests can stamp an entry.
extern PD_Availability_List_Type zeq_pdAvailabilityList;

// A peer whose last status is older than this many whole seconds (strictly) is timed out.
constexpr ECOA__uint32 ZEQ_PD_TIMEOUT_SECONDS = 5;

void zeq_PD_Manager__Initialise();
// PD_STATUS_DOWN for a PD that is not in the list.
void zeq_PD_Manager__Get_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus* status);
void zeq_PD_Manager__Set_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus status);
void zeq_PD_Manager__Send_PD_Status(ECOA__uint32 pdID);
void zeq_PD_Manager__Send_Versioned_Data_Request(ECOA__uint32 pdID);
void zeq_PD_Manager__Send_Versioned_Data(ECOA__uint32 pdID);
void zeq_PD_Manager__Send_Single_Versioned_Data(ECOA__uint32 euid);
void zeq_PD_Manager__Check_PDs();
// The check against a given relative local time; Check_PDs passes the clock's.
void zeq_PD_Manager__Check_PDs_At(ECOA__hr_time now);
