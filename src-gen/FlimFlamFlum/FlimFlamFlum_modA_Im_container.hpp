// The container of modA: what the module implementation may call, always on modA's queue thread.
#pragma once

#include "ECOA.hpp"
#include "FlimFlamFlum_modA_Im_user_context.hpp"
#include "zeq.hpp"

// Only declared here, which is enough for the pointer below; the module cannot look inside it.
struct FlimFlamFlum_modA_Im__platform_hook;

// One module instance's context. The container calls take it as their first argument, but modA's
// implementations of them do not read it.
struct FlimFlamFlum_modA_Im__context {
  FlimFlamFlum_modA_Im__platform_hook* platform_hook;  // stays null
  // The module's own data, whose type comes from the user context header, so state can be added
  // there without touching this struct.
  FlimFlamFlum_modA_Im_user_context user;
};

// The delay is relative to the moment of the call and is turned into an expiry time before the
// trigger sees it.
void FlimFlamFlum_modA_Im_container__Trig1Set__send(FlimFlamFlum_modA_Im__context* context,
                                                    const ECOA__duration* delay, const ECOA__int32 a,
                                                    const zeq__LogItem* b);
// Needs no identifier of an earlier set: the reset is addressed to the trigger as a whole.
void FlimFlamFlum_modA_Im_container__Trig1Reset__send(FlimFlamFlum_modA_Im__context* context);
// The only one of the three sets without parameters beyond the delay.
void FlimFlamFlum_modA_Im_container__Trig2Set__send(FlimFlamFlum_modA_Im__context* context,
                                                    const ECOA__duration* delay);
void FlimFlamFlum_modA_Im_container__Trig2Reset__send(FlimFlamFlum_modA_Im__context* context);
void FlimFlamFlum_modA_Im_container__Trig3Set__send(FlimFlamFlum_modA_Im__context* context,
                                                    const ECOA__duration* delay, const ECOA__int32 a,
                                                    const zeq__LogItem* b);
void FlimFlamFlum_modA_Im_container__Trig3Reset__send(FlimFlamFlum_modA_Im__context* context);

// The time and resolution queries write their result through the last pointer, which the caller
// must supply.
void FlimFlamFlum_modA_Im_container__get_relative_local_time(FlimFlamFlum_modA_Im__context* context,
                                                             ECOA__hr_time* relative_local_time);
// The time is to be used only after the returned status has been checked.
ECOA__return_status FlimFlamFlum_modA_Im_container__get_UTC_time(FlimFlamFlum_modA_Im__context* context,
                                                                 ECOA__global_time* utc_time);
ECOA__return_status FlimFlamFlum_modA_Im_container__get_absolute_system_time(
    FlimFlamFlum_modA_Im__context* context, ECOA__global_time* absolute_system_time);
void FlimFlamFlum_modA_Im_container__get_relative_local_time_resolution(
    FlimFlamFlum_modA_Im__context* context, ECOA__duration* relative_local_time_resolution);
void FlimFlamFlum_modA_Im_container__get_UTC_time_resolution(FlimFlamFlum_modA_Im__context* context,
                                                             ECOA__duration* utc_time_resolution);
void FlimFlamFlum_modA_Im_container__get_absolute_system_time_resolution(
    FlimFlamFlum_modA_Im__context* context, ECOA__duration* absolute_system_time_resolution);

// The log text is passed by value, so the caller's copy can be changed or dropped once the call
// returns.
void FlimFlamFlum_modA_Im_container__log_trace(FlimFlamFlum_modA_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modA_Im_container__log_debug(FlimFlamFlum_modA_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modA_Im_container__log_info(FlimFlamFlum_modA_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modA_Im_container__log_warning(FlimFlamFlum_modA_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modA_Im_container__raise_error(FlimFlamFlum_modA_Im__context* context, const ECOA__log log);
// Nothing written after this call is reached. The manager resets the modules and triggers and
// starts a new queue thread for modA, so locals on the calling thread's stack are not carried
// over.
[[noreturn]] void FlimFlamFlum_modA_Im_container__raise_fatal_error(FlimFlamFlum_modA_Im__context* context,
                                                                    const ECOA__log log);
