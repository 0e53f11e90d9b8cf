// The body of every module container: module logging, error raising with the platform's recovery,
// and the expiry time of a trigger request. Each container's named operations forward here; its
// traits bind the container to its instance:
//
//   struct Traits {
//     static constexpr ECOA__uint32 moduleID;                  passed to the fatal-error recovery
//     static void Update_Lifecycle_State(ECOA__uint32 state);  the own instance's controller
//     static void Raise_Fatal_Error(ECOA__uint32 moduleID);    the deployment's recovery
//     static char nodeName[], pdName[];                        named in module log lines
//   };
#pragma once

#include "ECOA.hpp"
#include "ECOA_Platform.hpp"
#include "ECOA_time_utils.hpp"
#include "ecoaLog.hpp"
#include "osl004_apos.hpp"

template <typename Traits>
struct Module_Container {
  static void log(const ECOA__log log, logLevel_t logLevel) {
    logFormattedModuleMessage(log, logLevel, Traits::nodeName, Traits::pdName);
  }

  // No fault handler exists on this platform: the module is told so and goes on.
  static void raise_error(const ECOA__log log) {
    Module_Container::log(log, LOG_LEVEL_ERROR);
    logDiagnostic(ZEQ_DIAGNOSTIC(FAULT_HANDLER_NOT_FOUND));
  }

  // The recovery replaces the calling thread, the instance's queue thread, by a fresh one on the
  // same queue; the module entry point that raised the error never resumes.
  [[noreturn]] static void raise_fatal_error(const ECOA__log log) {
    Module_Container::log(log, LOG_LEVEL_FATAL);
    Traits::Update_Lifecycle_State(ECOA_Platform__module_states_type_IDLE);
    Traits::Raise_Fatal_Error(Traits::moduleID);
    logDiagnostic(ZEQ_DIAGNOSTIC(FAULT_HANDLER_NOT_FOUND));
    Exit_Thread(0);
  }
};

// A trigger request's due time: now plus the delay, so that the time the request then waits in
// the trigger's queue counts against its delay.
inline ECOA__global_time Container_Expiry_Time(const ECOA__duration* delay) {
  ECOA__global_time now;
  ECOA_setTimestamp(&now);
  const Time_Type due = ECOA__APOS__addTimes({now.seconds, now.nanoseconds}, {delay->seconds, delay->nanoseconds});
  return {due.Seconds, due.Nanoseconds};
}
