/*
 * Gives DL_Trig1's operations the plain function form that its table can point at, and leads each
 * one back to the controller object, which does the work on the context passed in.
 */
#include "FlimFlamFlum_DL_Trig1_DynTrigModule.hpp"

#include "FlimFlamFlum_DL_Trig1_Controller.hpp"

void FlimFlamFlum_DL_Trig1__INITIALIZE__received(FlimFlamFlum_DL_Trig1__context* context) {
  FlimFlamFlum_DL_Trig1.INITIALIZE__received(context);
}
void FlimFlamFlum_DL_Trig1__in__received(FlimFlamFlum_DL_Trig1__context* context,
                                         const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                         const zeq__LogItem* b) {
  FlimFlamFlum_DL_Trig1.in__received(context, expiryTime, a, b);
}
void FlimFlamFlum_DL_Trig1__reset__received(FlimFlamFlum_DL_Trig1__context* context) {
  FlimFlamFlum_DL_Trig1.reset__received(context);
}

// Adds no rule of its own: the remaining time is worked out by the helper that all three triggers
// use.
ECOA__duration FlimFlamFlum_DL_Trig1_DynTrigModule::timeLeft(ECOA__global_time expiryTime) {
  return Dynamic_Trigger_Time_Left(expiryTime);
}
