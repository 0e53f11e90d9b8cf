/*
 * Reads the platform's APOS clocks into ECOA time records and does carry and borrow arithmetic on
 * pairs of seconds and nanoseconds. The clock getters go through one helper, which checks the
 * clock's status before the record is filled, so a caller sees either a full reading or zero.
 * Subtraction is written once as a template, and Time_Type values are converted on the way in and
 * out to share it. Nothing here keeps state between calls.
 */
#include "ECOA_time_utils.hpp"

#include "ecoaLog.hpp"
#include "osl004_apos.hpp"

namespace {

constexpr ECOA__uint32 NANOSECONDS_PER_SECOND = 1000000000u;
constexpr ECOA__uint32 CLOCK_FAILED = 8;

// One rule for every pair of seconds and nanoseconds.
template <typename Time>
Time subtract(Time timeOne, Time timeTwo) {
  // For 5 s 200 ns less 3 s 700 ns a second is borrowed: 200 - 700 wraps in unsigned arithmetic,
  // adding 1000000000 wraps it back to 999999500, and the seconds become 5 - 3 - 1 = 1.
  const bool borrow = timeOne.nanoseconds < timeTwo.nanoseconds;
  Time result;
  result.nanoseconds = timeOne.nanoseconds - timeTwo.nanoseconds + (borrow ? NANOSECONDS_PER_SECOND : 0);
  result.seconds = timeOne.seconds - timeTwo.seconds - (borrow ? 1 : 0);
  return result;
}

// Time_Type names its fields differently; these views let it share the rule.
struct AposTime {
  ECOA__uint32 seconds;
  ECOA__uint32 nanoseconds;
};
AposTime view(Time_Type time) { return {time.Seconds, time.Nanoseconds}; }
Time_Type apos(AposTime time) { return {time.seconds, time.nanoseconds}; }

template <typename Time>
void fromClock(Time* target, const Time_Type& reading) {
  target->seconds = reading.Seconds;
  target->nanoseconds = reading.Nanoseconds;
}

// Reads an APOS clock into an ECOA record; on a failure the record is zero and the failure is
// logged as "Get <what> time failed, <status>" where the caller reports it.
enum class OnFailure { Silent, Log };
template <typename Time>
bool readClock(void (*clock)(Time_Type*, Time_Status_Type*), Time* target, const char* what, OnFailure report) {
  Time_Type now;
  Time_Status_Type status;
  clock(&now, &status);
  if (status != Time_OK) {
    *target = {0, 0};
    // The log line is the only place that uses what, so a Silent caller may pass an empty text.
    if (report == OnFailure::Log) logDiagnostic(ZEQ_DIAGNOSTIC(CLOCK_FAILED, what, status));
    return false;
  }
  fromClock(target, now);
  return true;
}

}  // namespace

// Returns no status: a caller can tell a failed clock only by the zero record.
void ECOA_get_relative_local_time(ECOA__hr_time* relative_local_time) {
  readClock(Get_Relative_Local_Time, relative_local_time, "relative", OnFailure::Log);
}

ECOA__return_status ECOA_get_absolute_system_time(ECOA__global_time* absolute_system_time) {
  return readClock(Get_Absolute_Local_Time, absolute_system_time, "absolute system", OnFailure::Log) ? 0
                                                                                                   : CLOCK_FAILED;
}

// Stamps from the relative clock, not the absolute one, and logs nothing on failure, so the caller
// has to look at the status.
ECOA__return_status ECOA_setTimestamp(ECOA__global_time* ts) {
  return readClock(Get_Relative_Local_Time, ts, "", OnFailure::Silent) ? 0 : CLOCK_FAILED;
}

// The same reading as the absolute system time, so a failure here is logged under that name.
ECOA__return_status ECOA_get_UTC_time(ECOA__global_time* utc_time) { return ECOA_get_absolute_system_time(utc_time); }

// A fixed 1000 ns, one microsecond; no clock is asked.
void ECOA_get_relative_local_time_resolution(ECOA__duration* relative_local_time_resolution) {
  *relative_local_time_resolution = {0, 1000};
}
void ECOA_get_UTC_time_resolution(ECOA__duration* utc_time_resolution) { *utc_time_resolution = {0, 1000}; }
void ECOA_get_absolute_system_time_resolution(ECOA__duration* absolute_system_time_resolution) {
  *absolute_system_time_resolution = {0, 1000};
}

ECOA__duration ECOA_subtractTimes(ECOA__global_time timeOne, ECOA__global_time timeTwo) {
  const ECOA__global_time difference = subtract(timeOne, timeTwo);
  return {difference.seconds, difference.nanoseconds};
}

Time_Type ECOA__APOS__addTimes(Time_Type timeOne, Time_Type timeTwo) {
  // With 600000000 and 500000000 the test is 600000000 > 499999999, so one second is carried and
  // 100000000 ns stay. A sum of exactly one second carries too, leaving 0. A second operand of
  // 1000000000 ns or more would wrap the right-hand side and miss the carry.
  const bool carry = timeOne.Nanoseconds > (NANOSECONDS_PER_SECOND - 1) - timeTwo.Nanoseconds;
  Time_Type result;
  result.Nanoseconds = timeOne.Nanoseconds + timeTwo.Nanoseconds - (carry ? NANOSECONDS_PER_SECOND : 0);
  result.Seconds = timeOne.Seconds + timeTwo.Seconds + (carry ? 1 : 0);
  return result;
}

Time_Type ECOA__APOS__subtractTimes(Time_Type timeOne, Time_Type timeTwo) {
  return apos(subtract(view(timeOne), view(timeTwo)));
}

// Strictly later: equal times give 0. Seconds that have wrapped round compare as small numbers,
// hence as earlier.
ECOA__boolean8 ECOA__APOS__Time_More_Than(Time_Type timeOne, Time_Type timeTwo) {
  if (timeOne.Seconds != timeTwo.Seconds) return timeOne.Seconds > timeTwo.Seconds ? 1 : 0;
  return timeOne.Nanoseconds > timeTwo.Nanoseconds ? 1 : 0;
}
