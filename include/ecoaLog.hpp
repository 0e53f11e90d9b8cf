// Formatting and routing of every log line of the PD: to standard output, to the monitoring
// circuit (VC 255), or to both, by level.
#pragma once

#include "ECOA.hpp"
#include "ECOA_Platform.hpp"
#include "diagnostics.hpp"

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

// The shared body of the two container formatters; each passes its prefix.
void ecoaLog_formatContainerMessage(const char* prefix, char* logMessage, int messageLen, logLevel_t logLevel);

// A diagnostic of the table from the code above APOS, within its kind's rate limit: a container
// line through the container formatter of its origin at LOG_LEVEL_CONTAINER_LEVEL_1 (with its
// formatted length), or a plain line on the console.
void logDiagnostic(const Diagnostic_Report& report);
