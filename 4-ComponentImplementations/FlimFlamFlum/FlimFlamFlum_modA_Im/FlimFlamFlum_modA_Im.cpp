#include "FlimFlamFlum_modA_Im.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BLOB.hpp"
#include "ECOA_append_writer.hpp"

zeq__LogItem LOGITEM = {0, {0, 0}, {3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};

namespace {

using Cycle = FlimFlamFlum_modA_Im_Cycle;

constexpr int SENSORS = 10;
constexpr ECOA__int32 TRIGGER_A = 1234;

// Each tick's line goes to the file writer, which opens the file, writes the line and closes the
// file again, off this real-time thread; what it has reported of failures lasts from line to line.
Queued_Append_File dataLog("data.log");

void logInfo(FlimFlamFlum_modA_Im__context* context, const char* format, ...) __attribute__((format(printf, 2, 3)));

void logInfo(FlimFlamFlum_modA_Im__context* context, const char* format, ...) {
  ECOA__log log;
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(log.data, sizeof log.data, format, arguments);
  va_end(arguments);
  log.current_size = length < 0 ? 0 : static_cast<ECOA__uint32>(std::min<int>(length, sizeof log.data - 1));
  FlimFlamFlum_modA_Im_container__log_info(context, log);
}

}  // namespace

void FlimFlamFlum_modA_Im__INITIALIZE__received(FlimFlamFlum_modA_Im__context* context) {
  context->user.seq = 0;
  context->user.TDEL = Cycle::firstDelay;
  context->user.count = 0;
}

void FlimFlamFlum_modA_Im__START__received(FlimFlamFlum_modA_Im__context* context) {
  FlimFlamFlum_modA_Im_container__get_UTC_time(context, &context->user.start_time);
}

void FlimFlamFlum_modA_Im__STOP__received(FlimFlamFlum_modA_Im__context* context) {
  logInfo(context, "%s", "FlimFlamFlum_modA_Im__STOP__received");
}

void FlimFlamFlum_modA_Im__SHUTDOWN__received(FlimFlamFlum_modA_Im__context* context) {
  logInfo(context, "%s", "FlimFlamFlum_modA_Im__SHUTDOWN__received");
}

void FlimFlamFlum_modA_Im__Tick__received(FlimFlamFlum_modA_Im__context* context) {
  FlimFlamFlum_modA_Im_user_context& user = context->user;

  ECOA__global_time utc_time;
  FlimFlamFlum_modA_Im_container__get_UTC_time(context, &utc_time);
  // Two separate differences: no borrow passes from the nanoseconds to the seconds.
  LOGITEM.timeStamp.secs = utc_time.seconds - user.start_time.seconds;
  LOGITEM.timeStamp.nsecs = utc_time.nanoseconds - user.start_time.nanoseconds;

  ECOA__double64 reading[SENSORS];
  for (int sensor = 0; sensor < SENSORS; ++sensor) reading[sensor] = ReadSensor(sensor);
  BLOB readingsBLOB = blobCreate(reinterpret_cast<const unsigned char*>(reading), sizeof reading);

  zeq__LogItem logEntry;
  logEntry.timeStamp = {utc_time.seconds, utc_time.nanoseconds};
  user.seq = user.seq + 1;
  logEntry.seq = static_cast<ECOA__uint32>(user.seq);
  // Without the readings' text the tick writes no line; the count and the cycle go on.
  if (readingsBLOB != nullptr && readingsBLOB->data != nullptr) {
    blobToString(readingsBLOB, logEntry.data.data);
    logEntry.data.current_size = static_cast<ECOA__uint32>(strlen(logEntry.data.data));
    writeDataLogLine(dataLog, &logEntry);
  }

  if (user.count == Cycle::reset) {
    FlimFlamFlum_modA_Im_container__Trig2Reset__send(context);
    logInfo(context, "%s", "FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a");
    user.count = 0;
  } else {
    user.count = user.count + 1;
  }
  if (user.count == Cycle::start) {
    for (const ECOA__uint32 seconds : Cycle::delays) {
      const ECOA__duration delay = {seconds, 0};
      FlimFlamFlum_modA_Im_container__Trig2Set__send(context, &delay);
    }
  }

  blobDestroy(readingsBLOB);
  // Where the file was closed: the writer is woken once the tick's requests are out.
  dataLog.flush();
}

void FlimFlamFlum_modA_Im__Flim__received(FlimFlamFlum_modA_Im__context* context, const ECOA__int32 a,
                                          const zeq__LogItem* b) {
  ECOA__duration& TDEL = context->user.TDEL;
  TDEL.seconds = (TDEL.seconds + Cycle::flimStep.step) % Cycle::flimStep.modulo;
  logInfo(context, Cycle::flimText, static_cast<unsigned>(a), b->timeStamp.secs, b->timeStamp.nsecs, TDEL.seconds,
          TDEL.nanoseconds);
  FlimFlamFlum_modA_Im_container__Trig1Set__send(context, &TDEL, TRIGGER_A, &LOGITEM);
}

void FlimFlamFlum_modA_Im__Flam__received(FlimFlamFlum_modA_Im__context* context) {
  ECOA__duration& TDEL = context->user.TDEL;
  TDEL.seconds = (TDEL.seconds + Cycle::flamStep.step) % Cycle::flamStep.modulo;
  logInfo(context, Cycle::flamText, TDEL.seconds, TDEL.nanoseconds);
  FlimFlamFlum_modA_Im_container__Trig2Set__send(context, &TDEL);
}

void FlimFlamFlum_modA_Im__Flum__received(FlimFlamFlum_modA_Im__context* context, const ECOA__int32 a,
                                          const zeq__LogItem* b) {
  ECOA__duration& TDEL = context->user.TDEL;
  TDEL.seconds = (TDEL.seconds + Cycle::flumStep.step) % Cycle::flumStep.modulo;
  logInfo(context, Cycle::flumText, a, b->timeStamp.secs, b->timeStamp.nsecs, TDEL.seconds, TDEL.nanoseconds);
  FlimFlamFlum_modA_Im_container__Trig3Set__send(context, &TDEL, TRIGGER_A, &LOGITEM);
}

void writeDataLogLine(Queued_Append_File& log, const zeq__LogItem* logEntry) {
  // The line is formatted whole first, so that it reaches the file in one write. A tick's line
  // is about 200 characters; a longer text is formatted on the heap.
  char local[512];
  std::string large;
  char* line = local;
  const auto format = [&](char* buffer, size_t size) {
    return snprintf(buffer, size, "%ld:%ld.%09ld:%s\n", static_cast<long>(logEntry->seq),
                    static_cast<long>(logEntry->timeStamp.secs), static_cast<long>(logEntry->timeStamp.nsecs),
                    logEntry->data.data);
  };
  int length = format(local, sizeof local);
  if (length < 0) return;
  if (static_cast<size_t>(length) >= sizeof local) {
    large.resize(static_cast<size_t>(length));
    length = format(large.data(), large.size() + 1);
    line = large.data();
  }
  log.queueLine(line, static_cast<size_t>(length));
}

// The generator is never seeded: every run reads the same sequence.
ECOA__double64 ReadSensor(int sensor) {
  return static_cast<ECOA__double64>(rand()) / static_cast<ECOA__double64>(sensor + 1);
}
