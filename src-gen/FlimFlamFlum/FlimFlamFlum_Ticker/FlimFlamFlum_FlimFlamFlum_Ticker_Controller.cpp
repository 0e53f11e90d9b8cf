/*
 * Defines the ticker object and forwards its set-up and its thread entry to it.
 */
#include "FlimFlamFlum_FlimFlamFlum_Ticker_Controller.hpp"

Periodic_Trigger<FlimFlamFlum_Ticker_Table> FlimFlamFlum_FlimFlamFlum_Ticker;

void FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Initialise() { FlimFlamFlum_FlimFlamFlum_Ticker.Initialise(); }
void FlimFlamFlum_FlimFlamFlum_Ticker_Controller__Trigger_0() { FlimFlamFlum_FlimFlamFlum_Ticker.Trigger(); }
