// The delay logic of DL_Trig2: its slot table's types (its slots keep no parameters) and its named
// operations, run on the trigger's queue thread.
#pragma once

#include "ECOA.hpp"
#include "dynamic_trigger_controller.hpp"
#include "zeq.hpp"

using FlimFlamFlum_DL_Trig2__DynamicTriggerListItem = Dynamic_Trigger_Slot<void>;
using FlimFlamFlum_DL_Trig2__context = Dynamic_Trigger_Context<void>;
using DL_Trig2_ILI_in_params = Dynamic_Trigger_In_Params<void>;

void FlimFlamFlum_DL_Trig2__INITIALIZE__received(FlimFlamFlum_DL_Trig2__context* context);
void FlimFlamFlum_DL_Trig2__in__received(FlimFlamFlum_DL_Trig2__context* context,
                                         const ECOA__global_time* expiryTime);
void FlimFlamFlum_DL_Trig2__reset__received(FlimFlamFlum_DL_Trig2__context* context);

namespace FlimFlamFlum_DL_Trig2_DynTrigModule {
ECOA__duration timeLeft(ECOA__global_time expiryTime);
}
