// ECOA basic types shared by every unit of the platform.
#pragma once

#include <cstdint>

typedef uint8_t ECOA__boolean8;
typedef signed char ECOA__int8;
typedef char ECOA__char8;
typedef unsigned char ECOA__byte;
typedef uint8_t ECOA__uint8;
typedef int16_t ECOA__int16;
typedef uint16_t ECOA__uint16;
typedef int32_t ECOA__int32;
typedef uint32_t ECOA__uint32;
typedef int64_t ECOA__int64;
typedef uint64_t ECOA__uint64;
typedef float ECOA__float32;
typedef double ECOA__double64;

typedef ECOA__uint32 ECOA__return_status;
typedef ECOA__uint32 ECOA__error_id;
typedef ECOA__uint32 ECOA__error_type;
typedef ECOA__uint32 ECOA__asset_id;
typedef ECOA__uint32 ECOA__asset_type;
typedef ECOA__uint32 ECOA__recovery_action_type;
typedef ECOA__uint32 ECOA__seek_whence_type;

constexpr ECOA__boolean8 ECOA__TRUE = 1;
constexpr ECOA__boolean8 ECOA__FALSE = 0;

// Absolute times are on the wall clock, durations are relative; both are seconds then nanoseconds.
struct ECOA__hr_time {
  ECOA__uint32 seconds;
  ECOA__uint32 nanoseconds;
};
struct ECOA__global_time {
  ECOA__uint32 seconds;
  ECOA__uint32 nanoseconds;
};
struct ECOA__duration {
  ECOA__uint32 seconds;
  ECOA__uint32 nanoseconds;
};

constexpr ECOA__uint32 ECOA__LOG_MAXSIZE = 256;

// A module's log text: current_size characters of data are meaningful.
struct ECOA__log {
  ECOA__uint32 current_size;
  ECOA__char8 data[ECOA__LOG_MAXSIZE];
};

struct ECOA__pinfo_filename {
  ECOA__uint32 current_size;
  ECOA__char8 data[ECOA__LOG_MAXSIZE];
};
