// A periodic trigger: one thread that sends its event at the end of every period on an absolute
// schedule. Each due time is the previous one plus the period, so the time spent sending and
// looping never pushes later ticks back; ticks that fell due while the thread was held up are sent
// at once, back to back, until a due time lies in the future again. One body serves every
// periodic trigger; its table gives:
//
//   static constexpr const char* initialiseThreadName;   given to the thread that runs Initialise
//   static constexpr const char* threadName;             the trigger thread's own name
//   static constexpr Platform_Part healthPart;           what the trigger thread answers for (apos_health)
//   static constexpr Timeout_Type period;
//   static void readClock(Time_Type*, Time_Status_Type*);  the real-time clock
//   static void sleep(Timeout_Type*, Sleep_Status_Type*);  a relative sleep
//   static void send();                                   the event, queued at its target
#pragma once

#include <string_view>

#include "ECOA_time_utils.hpp"
#include "apos_health.hpp"
#include "ecoaLog.hpp"
#include "osl004_apos.hpp"

template <typename Table>
class Periodic_Trigger {
  static_assert(std::string_view(Table::threadName).size() <= 15, "thread names hold 15 characters");
  static_assert(std::string_view(Table::initialiseThreadName).size() <= 15, "thread names hold 15 characters");

 public:
  void Initialise() { Name_Calling_Thread(Table::initialiseThreadName); }

  [[noreturn]] void Trigger() {
    Time_Type nextTime = Begin();
    for (;;) Tick(nextTime);
  }

  // The start of the trigger thread: its name, and the time the schedule counts from.
  Time_Type Begin() {
    Health_Claim(Table::healthPart);
    Name_Calling_Thread(Table::threadName);
    Time_Type start;
    Time_Status_Type timeStatus;
    Table::readClock(&start, &timeStatus);
    return start;
  }

  // One period: wait until the next due time unless it has already come, then send.
  void Tick(Time_Type& nextTime) {
    Timeout_Type S_Timeout = Table::period;
    nextTime = ECOA__APOS__addTimes(nextTime, S_Timeout);
    Time_Type timeNow;
    Time_Status_Type timeStatus;
    Table::readClock(&timeNow, &timeStatus);
    if (ECOA__APOS__Time_More_Than(nextTime, timeNow)) {
      Timeout_Type delayTime = ECOA__APOS__subtractTimes(nextTime, timeNow);
      Sleep_Status_Type S_Status;
      Health_Waiting(Table::healthPart, [&] { Table::sleep(&delayTime, &S_Status); });
      if (S_Status != Sleep_Call_OK) logDiagnostic(ZEQ_DIAGNOSTIC(TICKER_SLEEP_FAILED, S_Status));
    }
    Table::send();
  }
};
