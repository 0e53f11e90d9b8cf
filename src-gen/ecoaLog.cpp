/*
 * Routes log lines by level and builds the lines for containers, module states and module
 * messages. Finished lines pass through ecoaLog, which picks the monitoring circuit, the console
 * or both. Diagnostics are rate-limited and formatted by the APOS layer, then go out through the
 * container formatters here or straight to the console.
 */
#include "ecoaLog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "apos_console.hpp"
#include "apos_log.hpp"
#include "osl004_apos.hpp"

// The line up to its terminator, as "%s" prints it.
static void printLine(const char* line) { APOS_Console_Write(line, strlen(line)); }

// messageLen matters just for the monitoring circuit; the console reads up to the NUL, so a line
// for it must be terminated.
void ecoaLog(char* logMessage, int messageLen, logLevel_t logLevel) {
  switch (logLevel) {
    case LOG_LEVEL_CONTAINER_LEVEL_1:
    case LOG_LEVEL_CONTAINER_LEVEL_2:
    case LOG_LEVEL_CONTAINER_LEVEL_3:
      APOS_Send_Container_Line(logMessage, messageLen);
      break;
    case LOG_LEVEL_CONTAINER_MONITOR:
      APOS_Send_Monitoring_Line(logMessage, messageLen);
      break;
    // The module levels, LOG_LEVEL_INFO for example, end up here and reach the console alone.
    default:
      printLine(logMessage);
      break;
  }
}

void ecoaLog_formatContainerMessage(const char* prefix, char* logMessage, int messageLen, logLevel_t logLevel) {
  const char* levelWord;
  if (logLevel == LOG_LEVEL_CONTAINER_LEVEL_2) {
    levelWord = CONTAINER_LEVEL_WORDS[1];
  } else if (logLevel == LOG_LEVEL_CONTAINER_LEVEL_3) {
    levelWord = CONTAINER_LEVEL_WORDS[2];
  } else if (logLevel == LOG_LEVEL_CONTAINER_LEVEL_1) {
    levelWord = CONTAINER_LEVEL_WORDS[0];
  } else {
    // The message still goes out, marked "Level?", on the route ecoaLog has for its level. The
    // diagnostic's own line is made at Level1, so when it comes back through this function it does
    // not enter this branch again.
    logDiagnostic(ZEQ_DIAGNOSTIC(CONTAINER_LEVEL_UNHANDLED));
    levelWord = "Level?";
  }
  Container_Line line(prefix, levelWord, logMessage, messageLen);
  ecoaLog(line.data(), line.length(), logLevel);
}

void logGenericContainerLevelMessage(char* logMessage, int messageLen, logLevel_t logLevel) {
  ecoaLog_formatContainerMessage(Diagnostic_Prefix(Diagnostic_Origin::GENERIC), logMessage, messageLen, logLevel);
}

// Like APOS_Diagnostic, but container lines go through this layer's formatters. `text` owns the
// characters that `message` points to and must outlive the calls below.
void logDiagnostic(const Diagnostic_Report& report) {
  if (!Diagnostic_Admitted(report)) return;
  const Diagnostic_Text text(report);
  // The container formatters take the text as the specified interface gives it, and keep it as is.
  char* const message = const_cast<char*>(text.data());
  switch (report.entry().origin) {
    case Diagnostic_Origin::ZEQ: logContainerLevelMessage(message, text.length(), LOG_LEVEL_CONTAINER_LEVEL_1); break;
    case Diagnostic_Origin::GENERIC:
      logGenericContainerLevelMessage(message, text.length(), LOG_LEVEL_CONTAINER_LEVEL_1);
      break;
    default: printLine(text.data()); break;
  }
}

// An instance "m1" that becomes idle gives "$3_m1:IDLE", length 10, on the monitoring circuit
// only. A state not listed sends nothing, and a long name is cut so that the line keeps to 254
// characters.
void logModuleStateChange(ECOA_Platform__module_states_type moduleState, char* instanceName) {
  char line[255];
  int result;
  switch (moduleState) {
    case ECOA_Platform__module_states_type_IDLE: result = snprintf(line, sizeof line, "$3_%s:IDLE", instanceName); break;
    case ECOA_Platform__module_states_type_READY:
      result = snprintf(line, sizeof line, "$3_%s:READY", instanceName);
      break;
    case ECOA_Platform__module_states_type_RUNNING:
      result = snprintf(line, sizeof line, "$3_%s:RUNNING", instanceName);
      break;
    default: return;
  }
  ecoaLog(line, Formatted_Length(result, sizeof line), LOG_LEVEL_CONTAINER_MONITOR);
}

static const char* moduleLevelWord(logLevel_t logLevel) {
  switch (logLevel) {
    case LOG_LEVEL_TRACE: return "TRACE";
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARNING: return "WARNING";
    case LOG_LEVEL_ERROR: return "ERROR";
    case LOG_LEVEL_FATAL: return "FATAL";
    // Null lets the caller report the unknown level and choose a substitute word.
    default: return nullptr;
  }
}

// One module message becomes two lines with the same time stamp: a readable one routed by its
// level, and a "$5_" one for the monitoring circuit.
void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, char* nodeName, char* pdName) {
  // The text ends at current_size, or at an earlier NUL; never beyond data.
  char text[ECOA__LOG_MAXSIZE + 1];
  // The size comes with the message, so it is capped before the copy; the extra byte of `text`
  // leaves room for the terminator at full size.
  const size_t size = std::min<size_t>(log.current_size, ECOA__LOG_MAXSIZE);
  memcpy(text, log.data, size);
  text[size] = '\0';

  const char* levelWord = moduleLevelWord(logLevel);
  if (levelWord == nullptr) {
    logDiagnostic(ZEQ_DIAGNOSTIC(MODULE_LEVEL_UNHANDLED));
    levelWord = "UNKNOWN";
  }
  Time_Type now;
  Time_Status_Type timeStatus;
  Get_Absolute_Local_Time(&now, &timeStatus);
  // Without a valid time neither line is sent, though a diagnostic about the level has gone out by
  // now.
  if (timeStatus != Time_OK) return;
  const int seconds = static_cast<int>(now.Seconds);
  const int nanoseconds = static_cast<int>(now.Nanoseconds);

  // A line that does not fit is cut at 511 characters and loses its newline, which the console
  // adds again.
  char line[512];
  int length = Formatted_Length(snprintf(line, sizeof line, "%d seconds, %d nanoseconds:0:%s:%s:%s:%s\n", seconds,
                                        nanoseconds, levelWord, nodeName, pdName, text),
                               sizeof line);
  ecoaLog(line, length, logLevel);
  // The buffer can be used again because the console has copied the first line by the time ecoaLog
  // returns.
  length = Formatted_Length(
      snprintf(line, sizeof line, "$5_%s~%s/%d %d:%s\n", pdName, levelWord, seconds, nanoseconds, text), sizeof line);
  ecoaLog(line, length, LOG_LEVEL_CONTAINER_MONITOR);
}
