// The periodic trigger Ticker: modA's Tick every 3 seconds.
#pragma once

#include "FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller.hpp"
#include "osl004_apos.hpp"
#include "periodic_trigger.hpp"

// Sets up a periodic trigger that sends Tick to modA, with clock, sleep and receiver bound as
// compile-time function pointers.
struct FlimFlamFlum_Ticker_Table {
  static constexpr const char* initialiseThreadName = "FlimFlamFlum_TQ";
  static constexpr const char* threadName = "FlimFlamFlum_TO";
  static constexpr Platform_Part healthPart = Platform_Part::TICKER;
  static constexpr Timeout_Type period = {3, 0};
  static constexpr auto readClock = &Get_Absolute_Local_Time;
  static constexpr auto sleep = &Sleep;
  static constexpr auto send = &FlimFlamFlum_FlimFlamFlum_modA_Instance_Controller__Tick__event_received;
};

extern Periodic_Trigger<FlimFlamFlum_Ticker_Table> FlimFlamFlum_FlimFlamFlum_Ticker;

void FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Initialise();
// Thread entry, created only after all three triggers are RUNNING. If creation fails, the manager
// records the part as missing and carries on.
[[noreturn]] void FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Trigger_0();
