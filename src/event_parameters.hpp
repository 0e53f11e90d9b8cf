// Parameter records of the assembly's events: what a queued Flim or Flum carries, and what a
// dynamic trigger keeps for a pending delay. Queues copy them byte by byte.
#pragma once

#include <type_traits>

#include "ECOA.hpp"
#include "zeq.hpp"

struct LogItem_Event_Params {
  ECOA__int32 a;
  zeq__LogItem b;
};
static_assert(std::is_trivially_copyable_v<LogItem_Event_Params>);
