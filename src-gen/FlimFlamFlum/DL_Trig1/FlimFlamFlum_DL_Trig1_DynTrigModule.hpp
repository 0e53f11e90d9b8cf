// The delay logic of DL_Trig1: its slot table's types and its named operations, run on the
// trigger's queue thread.
#pragma once

#include "ECOA.hpp"
#include "dynamic_trigger_controller.hpp"
#include "event_parameters.hpp"
#include "zeq.hpp"

using FlimFlamFlum_DL_Trig1__TriggerParams = LogItem_Event_Params;
using FlimFlamFlum_DL_Trig1__DynamicTriggerListItem = Dynamic_Trigger_Slot<FlimFlamFlum_DL_Trig1__TriggerParams>;
using FlimFlamFlum_DL_Trig1__context = Dynamic_Trigger_Context<FlimFlamFlum_DL_Trig1__TriggerParams>;
using DL_Trig1_ILI_in_params = Dynamic_Trigger_In_Params<FlimFlamFlum_DL_Trig1__TriggerParams>;

// The trigger's table holds the address of this function and of the next two, so a change of
// signature here must suit the controller template as well.
void FlimFlamFlum_DL_Trig1__INITIALIZE__received(FlimFlamFlum_DL_Trig1__context* context);
// Takes the same values as the controller's in__event_received, with the slot table context in
// front.
void FlimFlamFlum_DL_Trig1__in__received(FlimFlamFlum_DL_Trig1__context* context,
                                         const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                         const zeq__LogItem* b);
void FlimFlamFlum_DL_Trig1__reset__received(FlimFlamFlum_DL_Trig1__context* context);

namespace FlimFlamFlum_DL_Trig1_DynTrigModule {
// Sits in a namespace of its own because every trigger has a function called timeLeft.
ECOA__duration timeLeft(ECOA__global_time expiryTime);
}
