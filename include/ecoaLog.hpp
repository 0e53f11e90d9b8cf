// Formatting and routing of every log line of the PD: to standard output, to the monitoring
// circuit (VC 255), or to both, by level.
#pragma once

#include "ECOA.hpp"
#include "ECOA_Platform.hpp"

enum logLevel_t : int32_t {
  LOG_LEVEL_TRACE = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARNING = 3,
  LOG_LEVEL_ERROR = 4,
  LOG_LEVEL_FATAL = 5,
  LOG_LEVEL_CONTAINER_LEVEL_1 = 6,
  LOG_LEVEL_CONTAINER_LEVEL_2 = 7,
  LOG_LEVEL_CONTAINER_LEVEL_3 = 8,
  LOG_LEVEL_CONTAINER_MONITOR = 9
};

void ecoaLog(char* logMessage, int messageLen, logLevel_t logLevel);

// Container messages of the code shared by every PD ("$4_GENERIC~").
void logGenericContainerLevelMessage(char* logMessage, int messageLen, logLevel_t logLevel);

// Container messages of the PD-specific code ("$4_zeq~"); defined in zeq_ecoaLog.
void logContainerLevelMessage(char* logMessage, int messageLen, logLevel_t logLevel);

void logModuleStateChange(ECOA_Platform__module_states_type moduleState, char* instanceName);

void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, char* nodeName, char* pdName);

#include <cstdarg>

// Shared bodies of the two container formatters and their conveniences; each passes its prefix.
void ecoaLog_formatContainerMessage(const char* prefix, char* logMessage, int messageLen, logLevel_t logLevel);
void ecoaLog_formatContainerText(const char* prefix, unsigned bufferSize, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// Every container message of the platform is logged at LOG_LEVEL_CONTAINER_LEVEL_1. These log a
// fixed text with its own length, or format into a buffer of the given size and log the text with
// its formatted length (cut to the buffer, as the buffer would hold it).
void logContainerText(const char* text);
void logContainerFormatted(unsigned bufferSize, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logGenericContainerText(const char* text);
void logGenericContainerFormatted(unsigned bufferSize, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same for a line of a kind that traffic from outside can cause: beyond the kind's rate limit
// (log_throttle) nothing is formatted or logged, only counted.
class Log_Throttle;
void logContainerText(Log_Throttle& kind, const char* text);
void logContainerFormatted(Log_Throttle& kind, unsigned bufferSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logGenericContainerText(Log_Throttle& kind, const char* text);
void logGenericContainerFormatted(Log_Throttle& kind, unsigned bufferSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
