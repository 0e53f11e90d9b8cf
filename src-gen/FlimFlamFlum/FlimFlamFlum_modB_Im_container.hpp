// The container of modB: what the module implementation may call, always on modB's queue thread.
#pragma once

#include "ECOA.hpp"
#include "FlimFlamFlum_modB_Im_user_context.hpp"
#include "zeq.hpp"

// An incomplete type, so code that includes this header can hold the pointer but not follow it.
struct FlimFlamFlum_modB_Im__platform_hook;

// The same layout as modA's context, but a separate type, so passing one module's context to the
// other's container does not compile.
struct FlimFlamFlum_modB_Im__context {
  FlimFlamFlum_modB_Im__platform_hook* platform_hook;  // stays null
  // modB's own data, defined in its user context header.
  FlimFlamFlum_modB_Im_user_context user;
};

// Unlike modA's container, this one offers no trigger operations: modB can only read the time, log
// and raise errors.
void FlimFlamFlum_modB_Im_container__get_relative_local_time(FlimFlamFlum_modB_Im__context* context,
                                                             ECOA__hr_time* relative_local_time);
// The returned status tells whether the time can be used; the relative local time above has none.
ECOA__return_status FlimFlamFlum_modB_Im_container__get_UTC_time(FlimFlamFlum_modB_Im__context* context,
                                                                 ECOA__global_time* utc_time);
ECOA__return_status FlimFlamFlum_modB_Im_container__get_absolute_system_time(
    FlimFlamFlum_modB_Im__context* context, ECOA__global_time* absolute_system_time);
// The resolutions are durations, not points in time, and come back without a status.
void FlimFlamFlum_modB_Im_container__get_relative_local_time_resolution(
    FlimFlamFlum_modB_Im__context* context, ECOA__duration* relative_local_time_resolution);
void FlimFlamFlum_modB_Im_container__get_UTC_time_resolution(FlimFlamFlum_modB_Im__context* context,
                                                             ECOA__duration* utc_time_resolution);
void FlimFlamFlum_modB_Im_container__get_absolute_system_time_resolution(
    FlimFlamFlum_modB_Im__context* context, ECOA__duration* absolute_system_time_resolution);

void FlimFlamFlum_modB_Im_container__log_trace(FlimFlamFlum_modB_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modB_Im_container__log_debug(FlimFlamFlum_modB_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modB_Im_container__log_info(FlimFlamFlum_modB_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modB_Im_container__log_warning(FlimFlamFlum_modB_Im__context* context, const ECOA__log log);
void FlimFlamFlum_modB_Im_container__raise_error(FlimFlamFlum_modB_Im__context* context, const ECOA__log log);
// Must not return, so nothing after the call in the module runs. For modB's ID, 4, the manager's
// recovery starts a new thread on modB's queue.
[[noreturn]] void FlimFlamFlum_modB_Im_container__raise_fatal_error(FlimFlamFlum_modB_Im__context* context,
                                                                    const ECOA__log log);
