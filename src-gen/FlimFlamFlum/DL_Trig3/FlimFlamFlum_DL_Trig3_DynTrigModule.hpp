// The delay logic of DL_Trig3: its slot table's types and its named operations, run on the
// trigger's queue thread.
#pragma once

#include "ECOA.hpp"
#include "dynamic_trigger_controller.hpp"
#include "event_parameters.hpp"
#include "zeq.hpp"

using FlimFlamFlum_DL_Trig3__TriggerParams = LogItem_Event_Params;
using FlimFlamFlum_DL_Trig3__DynamicTriggerListItem = Dynamic_Trigger_Slot<FlimFlamFlum_DL_Trig3__TriggerParams>;
using FlimFlamFlum_DL_Trig3__context = Dynamic_Trigger_Context<FlimFlamFlum_DL_Trig3__TriggerParams>;
using DL_Trig3_ILI_in_params = Dynamic_Trigger_In_Params<FlimFlamFlum_DL_Trig3__TriggerParams>;

// The table in the controller header takes the address of each of these three operations, so they
// must stay declared here, ahead of that struct.
void FlimFlamFlum_DL_Trig3__INITIALIZE__received(FlimFlamFlum_DL_Trig3__context* context);
// The context comes first; the expiry time and the two event values follow in the order the
// controller's in__event_received takes them.
void FlimFlamFlum_DL_Trig3__in__received(FlimFlamFlum_DL_Trig3__context* context,
                                         const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                         const zeq__LogItem* b);
void FlimFlamFlum_DL_Trig3__reset__received(FlimFlamFlum_DL_Trig3__context* context);

namespace FlimFlamFlum_DL_Trig3_DynTrigModule {
// The namespace keeps this apart from the timeLeft of the other triggers.
ECOA__duration timeLeft(ECOA__global_time expiryTime);
}
