// modA, the sensor logger: on every Tick it samples ten simulated sensors and appends a line to
// data.log; every 21 ticks it starts four chains of delayed Flam events and later cancels them.
#pragma once

#include "ECOA.hpp"
#include "ECOA_append_file.hpp"
#include "FlimFlamFlum_modA_Im_container.hpp"
#include "zeq.hpp"

// The record sent as `b` with every Trig1Set and Trig3Set; only its time stamp changes.
extern zeq__LogItem LOGITEM;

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
// tick's clock reading, and the readings' text; appended whole or not at all.
void writeDataLogLine(AppendFile& log, const zeq__LogItem* logEntry);
