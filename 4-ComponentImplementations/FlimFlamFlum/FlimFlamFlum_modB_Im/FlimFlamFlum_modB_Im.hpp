// modB, the listener: logs every Flim that DL_Trig1 delivers to it.
#pragma once

#include "ECOA.hpp"
#include "FlimFlamFlum_modB_Im_container.hpp"
#include "zeq.hpp"

// The four lifecycle handlers have empty bodies, so Flim relies on no set-up by them.
void FlimFlamFlum_modB_Im__INITIALIZE__received(FlimFlamFlum_modB_Im__context* context);
void FlimFlamFlum_modB_Im__START__received(FlimFlamFlum_modB_Im__context* context);
void FlimFlamFlum_modB_Im__STOP__received(FlimFlamFlum_modB_Im__context* context);
void FlimFlamFlum_modB_Im__SHUTDOWN__received(FlimFlamFlum_modB_Im__context* context);
// `b` is read without a null test, so the caller must pass a record; no pointer to it outlives the
// call.
void FlimFlamFlum_modB_Im__Flim__received(FlimFlamFlum_modB_Im__context* context, const ECOA__int32 a,
                                          const zeq__LogItem* b);
