/*
 * Links the operations named in DL_Trig2's table to the controller object: each passes on the
 * context it is given, and a request brings only its expiry time.
 */
#include "FlimFlamFlum_DL_Trig2_DynTrigModule.hpp"

#include "FlimFlamFlum_DL_Trig2_Controller.hpp"

void FlimFlamFlum_DL_Trig2__INITIALIZE__received(FlimFlamFlum_DL_Trig2__context* context) {
  FlimFlamFlum_DL_Trig2.INITIALIZE__received(context);
}
void FlimFlamFlum_DL_Trig2__in__received(FlimFlamFlum_DL_Trig2__context* context,
                                         const ECOA__global_time* expiryTime) {
  FlimFlamFlum_DL_Trig2.in__received(context, expiryTime);
}
void FlimFlamFlum_DL_Trig2__reset__received(FlimFlamFlum_DL_Trig2__context* context) {
  FlimFlamFlum_DL_Trig2.reset__received(context);
}

// Same calculation as for the triggers that carry data, since only the expiry time matters.
ECOA__duration FlimFlamFlum_DL_Trig2_DynTrigModule::timeLeft(ECOA__global_time expiryTime) {
  return Dynamic_Trigger_Time_Left(expiryTime);
}
