/*
 * Puts one shared prefix on container log lines and hands them to the ecoaLog formatters; the
 * overloads taking a Log_Throttle drop a line it does not admit.
 */
#include <cstring>

#include "ecoaLog.hpp"
#include "log_throttle.hpp"

static constexpr const char ZEQ_PREFIX[] = "$4_zeq~";

void logContainerLevelMessage(char* logMessage, int messageLen, logLevel_t logLevel) {
  ecoaLog_formatContainerMessage(ZEQ_PREFIX, logMessage, messageLen, logLevel);
}

void logContainerText(const char* text) {
  // The length leaves out the terminating null.
  logContainerLevelMessage(const_cast<char*>(text), static_cast<int>(strlen(text)), LOG_LEVEL_CONTAINER_LEVEL_1);
}

void logContainerFormatted(unsigned bufferSize, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ecoaLog_formatContainerText(ZEQ_PREFIX, bufferSize, format, arguments);
  va_end(arguments);
}

void logContainerText(Log_Throttle& kind, const char* text) {
  if (kind.admit()) logContainerText(text);
}

void logContainerFormatted(Log_Throttle& kind, unsigned bufferSize, const char* format, ...) {
  // Returning before va_start means a refused line is never formatted and owes no va_end.
  if (!kind.admit()) return;
  va_list arguments;
  va_start(arguments, format);
  // A variadic function cannot pass its arguments on to another, so this repeats the unthrottled
  // body.
  ecoaLog_formatContainerText(ZEQ_PREFIX, bufferSize, format, arguments);
  va_end(arguments);
}
