/*
 * Carries out the calls that modA's implementation makes to the outside. Setting a trigger turns
 * the relative delay into an expiry time and hands it to that trigger's controller, while a reset
 * goes straight through. Time queries are passed to the ECOA time functions, and logs and errors
 * go to the shared Module_Container, which Traits ties to modA. The context argument is unused
 * throughout, so no call here depends on the module's own data.
 */
#include "FlimFlamFlum_modA_Im_container.hpp"

#include "ECOA_time_utils.hpp"
#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "module_container.hpp"
#include "zeq_container_names.hpp"

namespace {

// Ties the generic container to modA: its ID, its own lifecycle update and the manager's recovery
// routine.
struct Traits : zeq_Container_Names {
  // Taken from the instance table, whose 5 equals the FlimFlamFlum_modA_ID that the manager's
  // Raise_Fatal_Error compares with.
  static constexpr ECOA__uint32 moduleID = FlimFlamFlum_modA_Instance_Table::moduleID;
  static constexpr auto Update_Lifecycle_State = &FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Update_Lifecycle_State;
  static constexpr auto Raise_Fatal_Error = &FlimFlamFlum_Manager__Raise_Fatal_Error;
};
using Container = Module_Container<Traits>;

}  // namespace

void FlimFlamFlum_modA_Im_container__Trig1Set__send(FlimFlamFlum_modA_Im__context*, const ECOA__duration* delay,
                                                    const ECOA__int32 a, const zeq__LogItem* b) {
  // The delay counts from this call, not from when the trigger handles the event, so time spent in
  // the trigger's queue does not postpone the expiry. The result is a local variable, so the
  // controller may use its address only until it returns.
  const ECOA__global_time expiryTime = Container_Expiry_Time(delay);
  FlimFlamFlum_DL_Trig1_Controller__in__event_received(&expiryTime, a, b);
}
void FlimFlamFlum_modA_Im_container__Trig1Reset__send(FlimFlamFlum_modA_Im__context*) {
  FlimFlamFlum_DL_Trig1_Controller__reset__event_received();
}
// Trig2 carries no data, so only the expiry time is passed on.
void FlimFlamFlum_modA_Im_container__Trig2Set__send(FlimFlamFlum_modA_Im__context*, const ECOA__duration* delay) {
  const ECOA__global_time expiryTime = Container_Expiry_Time(delay);
  FlimFlamFlum_DL_Trig2_Controller__in__event_received(&expiryTime);
}
void FlimFlamFlum_modA_Im_container__Trig2Reset__send(FlimFlamFlum_modA_Im__context*) {
  FlimFlamFlum_DL_Trig2_Controller__reset__event_received();
}
// Follows the same path as Trig1Set, but to the third trigger's controller.
void FlimFlamFlum_modA_Im_container__Trig3Set__send(FlimFlamFlum_modA_Im__context*, const ECOA__duration* delay,
                                                    const ECOA__int32 a, const zeq__LogItem* b) {
  const ECOA__global_time expiryTime = Container_Expiry_Time(delay);
  FlimFlamFlum_DL_Trig3_Controller__in__event_received(&expiryTime, a, b);
}
void FlimFlamFlum_modA_Im_container__Trig3Reset__send(FlimFlamFlum_modA_Im__context*) {
  FlimFlamFlum_DL_Trig3_Controller__reset__event_received();
}

// Returns no status, unlike the UTC and absolute system time queries below.
void FlimFlamFlum_modA_Im_container__get_relative_local_time(FlimFlamFlum_modA_Im__context*,
                                                             ECOA__hr_time* relative_local_time) {
  ECOA_get_relative_local_time(relative_local_time);
}
// The status is handed back unchanged, so the module has to check it before using the time.
ECOA__return_status FlimFlamFlum_modA_Im_container__get_UTC_time(FlimFlamFlum_modA_Im__context*,
                                                                 ECOA__global_time* utc_time) {
  return ECOA_get_UTC_time(utc_time);
}
ECOA__return_status FlimFlamFlum_modA_Im_container__get_absolute_system_time(FlimFlamFlum_modA_Im__context*,
                                                                             ECOA__global_time* absolute_system_time) {
  return ECOA_get_absolute_system_time(absolute_system_time);
}
void FlimFlamFlum_modA_Im_container__get_relative_local_time_resolution(
    FlimFlamFlum_modA_Im__context*, ECOA__duration* relative_local_time_resolution) {
  ECOA_get_relative_local_time_resolution(relative_local_time_resolution);
}
void FlimFlamFlum_modA_Im_container__get_UTC_time_resolution(FlimFlamFlum_modA_Im__context*,
                                                             ECOA__duration* utc_time_resolution) {
  ECOA_get_UTC_time_resolution(utc_time_resolution);
}
void FlimFlamFlum_modA_Im_container__get_absolute_system_time_resolution(
    FlimFlamFlum_modA_Im__context*, ECOA__duration* absolute_system_time_resolution) {
  ECOA_get_absolute_system_time_resolution(absolute_system_time_resolution);
}

// The four log calls differ only in the level they pass.
void FlimFlamFlum_modA_Im_container__log_trace(FlimFlamFlum_modA_Im__context*, const ECOA__log log) {
  Container::log(log, LOG_LEVEL_TRACE);
}
void FlimFlamFlum_modA_Im_container__log_debug(FlimFlamFlum_modA_Im__context*, const ECOA__log log) {
  Container::log(log, LOG_LEVEL_DEBUG);
}
void FlimFlamFlum_modA_Im_container__log_info(FlimFlamFlum_modA_Im__context*, const ECOA__log log) {
  Container::log(log, LOG_LEVEL_INFO);
}
void FlimFlamFlum_modA_Im_container__log_warning(FlimFlamFlum_modA_Im__context*, const ECOA__log log) {
  Container::log(log, LOG_LEVEL_WARNING);
}
// Not declared as non-returning, so the module must be ready to carry on after it.
void FlimFlamFlum_modA_Im_container__raise_error(FlimFlamFlum_modA_Im__context*, const ECOA__log log) {
  Container::raise_error(log);
}
// The header declares this [[noreturn]], so Container::raise_fatal_error must never come back;
// returning from here would be undefined behaviour.
void FlimFlamFlum_modA_Im_container__raise_fatal_error(FlimFlamFlum_modA_Im__context*, const ECOA__log log) {
  Container::raise_fatal_error(log);
}
