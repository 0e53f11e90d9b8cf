/*
 * Turns container and module messages into prefixed, time-stamped lines and sends them to the
 * console, the monitoring channel or both. The formatting functions build each line in a bounded
 * buffer and hand it to ecoaLog, where the level alone picks the destination. Overloads that take
 * a Log_Throttle ask it first and format nothing when it refuses. The throttle's own summaries
 * come back in through the unthrottled text function it was given.
 */
#include "ecoaLog.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apos_console.hpp"
#include "log_throttle.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"

// The line up to its terminator, as "%s" prints it.
static void printLine(const char* line) { APOS_Console_Write(line, strlen(line)); }

// Sends exactly `length` bytes, so the terminator snprintf wrote is not part of the message. The
// status ends here: a refused send does not hold back the console copy.
static void sendToMonitoring(char* line, int length) {
  SMNB_Status_Type status;
  Send_Message_Non_Blocking(VC_MONITORING, line, length, &status);
}

// The monitoring copy is bounded by messageLen and the console copy by the terminator, so a caller
// must pass terminated text whose length agrees with messageLen.
void ecoaLog(char* logMessage, int messageLen, logLevel_t logLevel) {
  switch (logLevel) {
    case LOG_LEVEL_CONTAINER_LEVEL_1:
    case LOG_LEVEL_CONTAINER_LEVEL_2:
    case LOG_LEVEL_CONTAINER_LEVEL_3:
      sendToMonitoring(logMessage, messageLen);
      printLine(logMessage);
      break;
    case LOG_LEVEL_CONTAINER_MONITOR:
      sendToMonitoring(logMessage, messageLen);
      break;
    // Module levels land here and reach the console only; their monitoring line comes as a
    // separate call with LOG_LEVEL_CONTAINER_MONITOR.
    default:
      printLine(logMessage);
      break;
  }
}

// The length snprintf reports, cut to what the buffer holds.
static int formattedLength(int result, size_t bufferSize) {
  if (result < 0) return 0;
  // snprintf reports the length the whole text would have had: 600 for a 512-byte buffer becomes
  // 511, the characters really stored before the terminator. bufferSize must be at least 1.
  return std::min(result, static_cast<int>(bufferSize) - 1);
}

// A formatting buffer on the stack for ordinary lines, on the heap for long ones.
class LineBuffer {
 public:
  explicit LineBuffer(size_t size) : size_(size) {
    if (size > sizeof local_) {
      large_ = std::make_unique<char[]>(size);
      data_ = large_.get();
    }
  }
  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  char local_[512];
  std::unique_ptr<char[]> large_;
  // Points into the object itself for sizes up to 512, so a LineBuffer has to stay where it was
  // built.
  char* data_ = local_;
  size_t size_;
};

// Builds, for example, "$4_GENERIC~Level1/12 345:text" from prefix, level word, seconds,
// nanoseconds and message. The text is read up to its terminator, while messageLen only sizes the
// buffer.
void ecoaLog_formatContainerMessage(const char* prefix, char* logMessage, int messageLen, logLevel_t logLevel) {
  const char* levelWord;
  if (logLevel == LOG_LEVEL_CONTAINER_LEVEL_2) {
    levelWord = "Level2";
  } else if (logLevel == LOG_LEVEL_CONTAINER_LEVEL_3) {
    levelWord = "Level3";
  } else if (logLevel == LOG_LEVEL_CONTAINER_LEVEL_1) {
    levelWord = "Level1";
  } else {
    // The message is still logged, marked "Level?", and ecoaLog routes it by the level it came
    // with.
    printLine("logContainerLevelMessage - unhandled log level\n");
    levelWord = "Level?";
  }
  Time_Type now;
  Time_Status_Type timeStatus;
  Get_Absolute_Local_Time(&now, &timeStatus);

  // Room for the message, the prefix, the level word, two time fields and the terminator.
  LineBuffer line(static_cast<size_t>(std::max(messageLen, 0)) + 50);
  // With the 11-character generic prefix, a six-letter level word, ten digits of seconds, nine of
  // nanoseconds, three separators and the terminator, 40 of the 50 extra bytes are used. A longer
  // prefix can cut the end of the message but never overruns the buffer.
  const int length = formattedLength(snprintf(line.data(), line.size(), "%s%s/%d %d:%s", prefix, levelWord,
                                              static_cast<int>(now.Seconds), static_cast<int>(now.Nanoseconds),
                                              logMessage),
                                     line.size());
  ecoaLog(line.data(), length, logLevel);
}

// bufferSize counts the terminator, so 100 keeps at most 99 characters of text. The caller starts
// and ends the argument list, which is used up here.
void ecoaLog_formatContainerText(const char* prefix, unsigned bufferSize, const char* format, va_list arguments) {
  if (bufferSize == 0) return;
  LineBuffer text(bufferSize);
  const int length = formattedLength(vsnprintf(text.data(), text.size(), format, arguments), text.size());
  ecoaLog_formatContainerMessage(prefix, text.data(), length, LOG_LEVEL_CONTAINER_LEVEL_1);
}

static constexpr const char GENERIC_PREFIX[] = "$4_GENERIC~";

void logGenericContainerLevelMessage(char* logMessage, int messageLen, logLevel_t logLevel) {
  ecoaLog_formatContainerMessage(GENERIC_PREFIX, logMessage, messageLen, logLevel);
}

void logGenericContainerText(const char* text) {
  // The cast is only for the parameter type: the formatter reads the text through "%s" and writes
  // to its own buffer.
  logGenericContainerLevelMessage(const_cast<char*>(text), static_cast<int>(strlen(text)),
                                  LOG_LEVEL_CONTAINER_LEVEL_1);
}

void logGenericContainerFormatted(unsigned bufferSize, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ecoaLog_formatContainerText(GENERIC_PREFIX, bufferSize, format, arguments);
  va_end(arguments);
}

void logGenericContainerText(Log_Throttle& kind, const char* text) {
  // admit may first log the summary of the previous window, which therefore appears ahead of this
  // text.
  if (kind.admit()) logGenericContainerText(text);
}

void logGenericContainerFormatted(Log_Throttle& kind, unsigned bufferSize, const char* format, ...) {
  // Refused before the arguments are touched; admit has already counted the line for the summary.
  if (!kind.admit()) return;
  va_list arguments;
  va_start(arguments, format);
  ecoaLog_formatContainerText(GENERIC_PREFIX, bufferSize, format, arguments);
  va_end(arguments);
}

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
    // Other states send nothing at all.
    default: return;
  }
  ecoaLog(line, formattedLength(result, sizeof line), LOG_LEVEL_CONTAINER_MONITOR);
}

static const char* moduleLevelWord(logLevel_t logLevel) {
  switch (logLevel) {
    case LOG_LEVEL_TRACE: return "TRACE";
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARNING: return "WARNING";
    case LOG_LEVEL_ERROR: return "ERROR";
    case LOG_LEVEL_FATAL: return "FATAL";
    default: return nullptr;
  }
}

// Produces two differently laid out lines from one message: a readable one routed by logLevel,
// then a "$5_" one for monitoring.
void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, char* nodeName, char* pdName) {
  // The text ends at current_size, or at an earlier NUL; never beyond data.
  char text[ECOA__LOG_MAXSIZE + 1];
  const size_t size = std::min<size_t>(log.current_size, ECOA__LOG_MAXSIZE);
  memcpy(text, log.data, size);
  text[size] = '\0';

  const char* levelWord = moduleLevelWord(logLevel);
  if (levelWord == nullptr) {
    printLine("logFormattedModuleMessage - unhandled log level\n");
    levelWord = "UNKNOWN";
  }
  Time_Type now;
  Time_Status_Type timeStatus;
  Get_Absolute_Local_Time(&now, &timeStatus);
  if (timeStatus != Time_OK) return;
  const int seconds = static_cast<int>(now.Seconds);
  const int nanoseconds = static_cast<int>(now.Nanoseconds);

  char line[512];
  int length = formattedLength(snprintf(line, sizeof line, "%d seconds, %d nanoseconds:0:%s:%s:%s:%s\n", seconds,
                                        nanoseconds, levelWord, nodeName, pdName, text),
                               sizeof line);
  // The console has copied or written a module-level line by the time this returns, so the buffer
  // can be reused for the monitoring line. A line cut at 511 characters loses its newline, which
  // the console adds again.
  ecoaLog(line, length, logLevel);
  length = formattedLength(
      snprintf(line, sizeof line, "$5_%s~%s/%d %d:%s\n", pdName, levelWord, seconds, nanoseconds, text), sizeof line);
  ecoaLog(line, length, LOG_LEVEL_CONTAINER_MONITOR);
}
