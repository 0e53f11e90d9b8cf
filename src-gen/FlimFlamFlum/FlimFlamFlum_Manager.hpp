// The deployment manager of the assembly: initialises every component in a fixed order, starts
// their threads in a fixed order once the three dynamic triggers are RUNNING, and carries out the
// recovery from a module's fatal error.
#pragma once

#include "ECOA.hpp"

typedef ECOA__uint32 DTStateListType[3];

extern DTStateListType dtStateList;
extern int numOfRunningDTs;
extern int FlimFlamFlum_Manager_Semaphore;
extern int FlimFlamFlum_Manager_Mutex;

extern int FlimFlamFlum_DL_Trig1_Controller__ProcessQueue_Thread_ID;
extern int FlimFlamFlum_DL_Trig2_Controller__ProcessQueue_Thread_ID;
extern int FlimFlamFlum_DL_Trig3_Controller__ProcessQueue_Thread_ID;
extern int FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Trigger_0_Thread_ID;
extern int FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__ProcessQueue_Thread_ID;
extern int FlimFlamFlum_FlimFlamFlum_modB_Instance_Controller__ProcessQueue_Thread_ID;

// Module instance IDs in the manager's calls.
constexpr ECOA__uint32 FlimFlamFlum_DL_Trig2_ID = 0;
constexpr ECOA__uint32 FlimFlamFlum_DL_Trig1_ID = 1;
constexpr ECOA__uint32 FlimFlamFlum_DL_Trig3_ID = 2;
constexpr ECOA__uint32 FlimFlamFlum_modB_ID = 4;
constexpr ECOA__uint32 FlimFlamFlum_modA_ID = 5;

constexpr unsigned char FlimFlamFlum_DL_TRIGGER_PRIORITY = 52;
constexpr unsigned char FlimFlamFlum_TICKER_PRIORITY = 51;
constexpr unsigned char FlimFlamFlum_MODULE_PRIORITY = 50;
constexpr unsigned FlimFlamFlum_COMPONENT_STACK = 2000000;

void FlimFlamFlum_Manager__Initialise();
// Returns once every component thread has been created: after the three dynamic triggers have
// reported RUNNING.
void FlimFlamFlum_Manager__Start();
void FlimFlamFlum_Manager__Module_State_Change_Notification(ECOA__uint32 moduleInstanceID, ECOA__uint32 newState);
void FlimFlamFlum_Manager__DT_State_Change_Handler(ECOA__uint32 moduleInstanceID, ECOA__uint32 newState);
void FlimFlamFlum_Manager__Raise_Fatal_Error(ECOA__uint32 moduleID);
