/*
 * Connects the operations named in DL_Trig3's table with the controller object defined for this
 * trigger; the functions keep nothing themselves and work only through the context and arguments
 * they receive.
 */
#include "FlimFlamFlum_DL_Trig3_DynTrigModule.hpp"

#include "FlimFlamFlum_DL_Trig3_Controller.hpp"

void FlimFlamFlum_DL_Trig3__INITIALIZE__received(FlimFlamFlum_DL_Trig3__context* context) {
  FlimFlamFlum_DL_Trig3.INITIALIZE__received(context);
}
void FlimFlamFlum_DL_Trig3__in__received(FlimFlamFlum_DL_Trig3__context* context,
                                         const ECOA__global_time* expiryTime, const ECOA__int32 a,
                                         const zeq__LogItem* b) {
  FlimFlamFlum_DL_Trig3.in__received(context, expiryTime, a, b);
}
void FlimFlamFlum_DL_Trig3__reset__received(FlimFlamFlum_DL_Trig3__context* context) {
  FlimFlamFlum_DL_Trig3.reset__received(context);
}

// Defers to the common helper, so a change to how remaining time is computed there reaches all
// three triggers at once.
ECOA__duration FlimFlamFlum_DL_Trig3_DynTrigModule::timeLeft(ECOA__global_time expiryTime) {
  return Dynamic_Trigger_Time_Left(expiryTime);
}
