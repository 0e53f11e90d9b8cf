// modA's own state, kept in its context record by the instance controller.
#pragma once

#include "ECOA.hpp"

struct FlimFlamFlum_modA_Im_user_context {
  ECOA__int64 seq;                // ticks handled since INITIALIZE
  ECOA__duration TDEL;            // delay of the next dynamic-trigger request; nanoseconds stay 0
  ECOA__int32 count;              // position in the 21-tick cycle
  ECOA__global_time start_time;   // UTC at START
};
