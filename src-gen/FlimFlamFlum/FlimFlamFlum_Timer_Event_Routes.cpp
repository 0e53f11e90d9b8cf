// The assembly's part of the timer event handler: where an expired dynamic-trigger timeout goes,
// by the identifiers each trigger registers its timeouts with.
#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "zeq_Timer_Event_Handler.hpp"

namespace {

// Takes both identifiers from the trigger's own table, so a changed ID reaches the route without
// an edit here.
template <typename Table>
constexpr DynTrigTimeoutRoute routeTo(void (*out__send)(void*)) {
  return {DYNAMIC_TRIGGER_COMP_INST_ID, Table::moduleInstanceID, Table::operationID, out__send};
}

constexpr DynTrigTimeoutRoute handleDynTrigTimeout_Routes[] = {
    routeTo<FlimFlamFlum_DL_Trig1_Table>(&FlimFlamFlum_DL_Trig1__out__send),
    routeTo<FlimFlamFlum_DL_Trig2_Table>(&FlimFlamFlum_DL_Trig2__out__send),
    routeTo<FlimFlamFlum_DL_Trig3_Table>(&FlimFlamFlum_DL_Trig3__out__send),
};

// Each row matches itself once, so the expected total is 1. If two rows shared just an operation
// ID, the total for either would be 2 and the build would stop.
constexpr bool routesAreDistinct() {
  for (const auto& one : handleDynTrigTimeout_Routes) {
    int same = 0;
    for (const auto& other : handleDynTrigTimeout_Routes) {
      same += one.dynTrigInstID == other.dynTrigInstID || one.operationID == other.operationID;
    }
    if (same != 1) return false;
  }
  return true;
}
static_assert(routesAreDistinct(), "each trigger has its own number and operation identifier");

}  // namespace

// The sequence number plays no part in choosing the route; the component instance, trigger and
// operation identifiers do, and timerArgs is passed on.
void handleDynTrigTimeout(ECOA__uint32 compInstID, ECOA__uint32 dynTrigInstID, ECOA__uint32 operationID,
                          ECOA__uint32 /*seqNum*/, void* timerArgs) {
  routeDynTrigTimeout(handleDynTrigTimeout_Routes, compInstID, dynTrigInstID, operationID, timerArgs);
}
