// modA, the sensor logger: on every Tick it samples ten simulated sensors and appends a line to
// data.log; every 21 ticks it starts four chains of delayed Flam events and later cancels them.
#pragma once

#include <array>

#include "ECOA.hpp"
#include "ECOA_append_writer.hpp"
#include "FlimFlamFlum_modA_Im_container.hpp"
#include "zeq.hpp"

// The record sent as `b` with every Trig1Set and Trig3Set; only its time stamp changes.
extern zeq__LogItem LOGITEM;

// How a delayed event steps the next delay: (TDEL + step) mod modulo, in seconds.
struct FlimFlamFlum_modA_Im_Delay_Step {
  ECOA__uint32 step;
  ECOA__uint32 modulo;
};

// modA's cycle and the texts of its delayed events. The tools that reconstruct the cycle from the
// PD's lines take it from here too: the build writes it out as share/zeq/application.json.
struct FlimFlamFlum_modA_Im_Cycle {
  // The tick that finds the count here cancels what DL_Trig2 has pending; the one that brings it
  // to `start` asks DL_Trig2 for a Flam after each of `delays` (seconds), in that order.
  static constexpr ECOA__int32 reset = 20;
  static constexpr ECOA__int32 start = 5;
  static constexpr std::array<ECOA__uint32, 4> delays = {10, 11, 12, 13};
  // TDEL at INITIALIZE; every Flim, Flam and Flum steps it from wherever the last one left it.
  static constexpr ECOA__duration firstDelay = {1, 0};
  static constexpr FlimFlamFlum_modA_Im_Delay_Step flimStep = {1, 10};
  static constexpr FlimFlamFlum_modA_Im_Delay_Step flamStep = {2, 30};
  static constexpr FlimFlamFlum_modA_Im_Delay_Step flumStep = {3, 30};
  // Each ends with the delay just requested, seconds and nanoseconds.
  static constexpr char flimText[] =
      "Flim! (DL_Trig1) a = %u; b->timeStamp = {%u,%09u}; next in %u.%09u seconds...";
  static constexpr char flamText[] = "Flam! (DL_Trig2) next in %u.%09u seconds...";
  static constexpr char flumText[] =
      "Flum! (DL_Trig3) a = %d; b->timeStamp = {%u,%09u}; next in %u.%09u seconds...";
};

void FlimFlamFlum_modA_Im__INITIALIZE__received(FlimFlamFlum_modA_Im__context* context);
void FlimFlamFlum_modA_Im__START__received(FlimFlamFlum_modA_Im__context* context);
void FlimFlamFlum_modA_Im__STOP__received(FlimFlamFlum_modA_Im__context* context);
void FlimFlamFlum_modA_Im__SHUTDOWN__received(FlimFlamFlum_modA_Im__context* context);
void FlimFlamFlum_modA_Im__Tick__received(FlimFlamFlum_modA_Im__context* context);
void FlimFlamFlum_modA_Im__Flim__received(FlimFlamFlum_modA_Im__context* context, const ECOA__int32 a,
                                          const zeq__LogItem* b);
void FlimFlamFlum_modA_Im__Flam__received(FlimFlamFlum_modA_Im__context* context);
void FlimFlamFlum_modA_Im__Flum__received(FlimFlamFlum_modA_Im__context* context, const ECOA__int32 a,
                                          const zeq__LogItem* b);

ECOA__double64 ReadSensor(int sensor);

// One tick's line of data.log: sequence number, seconds and nanoseconds (nine digits) of the
// tick's clock reading, and the readings' text; queued whole for the file writer, which appends
// it whole or not at all.
void writeDataLogLine(Queued_Append_File& log, const zeq__LogItem* logEntry);
