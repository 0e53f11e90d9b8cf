/*
 * Hands container-level log messages to the common formatter, adding the ZEQ origin's prefix.
 */
#include "ecoaLog.hpp"

void logContainerLevelMessage(char* logMessage, int messageLen, logLevel_t logLevel) {
  ecoaLog_formatContainerMessage(Diagnostic_Prefix(Diagnostic_Origin::ZEQ), logMessage, messageLen, logLevel);
}
