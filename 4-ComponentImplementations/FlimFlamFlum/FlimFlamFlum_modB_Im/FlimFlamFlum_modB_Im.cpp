/*
 * Formats each Flim event into a log record on the stack and hands that to the container; the
 * lifecycle handlers do nothing.
 */
#include "FlimFlamFlum_modB_Im.hpp"

#include <algorithm>
#include <cstdio>

void FlimFlamFlum_modB_Im__INITIALIZE__received(FlimFlamFlum_modB_Im__context*) {}
void FlimFlamFlum_modB_Im__START__received(FlimFlamFlum_modB_Im__context*) {}
void FlimFlamFlum_modB_Im__STOP__received(FlimFlamFlum_modB_Im__context*) {}
void FlimFlamFlum_modB_Im__SHUTDOWN__received(FlimFlamFlum_modB_Im__context*) {}

void FlimFlamFlum_modB_Im__Flim__received(FlimFlamFlum_modB_Im__context* context, const ECOA__int32 a,
                                          const zeq__LogItem* b) {
  ECOA__log log;
  const int length = snprintf(log.data, sizeof log.data, "Beep! (DL_Trig1) a = %u; b->timeStamp = {%u,%09u}...",
                              static_cast<unsigned>(a), b->timeStamp.secs, b->timeStamp.nsecs);
  // snprintf returns the length the whole text needs, so a cut line counts as the buffer less its
  // terminator; a negative result, an encoding error, gives an empty record.
  log.current_size = length < 0 ? 0 : static_cast<ECOA__uint32>(std::min<int>(length, sizeof log.data - 1));
  FlimFlamFlum_modB_Im_container__log_info(context, log);
}
