// pf_manager puts received fragments together with the platform's own reassemble(), which reports
// what it drops through the generic container log. In the PD that log prints "$4_GENERIC~" lines
// and sends them to the monitoring port; pf_manager is no PD and must not send anything there, so
// it defines the entry points that the fragmentation and reassembly units call, and the linker
// then takes no unit of the platform's log from the library. Should another unit of the library
// that pf_manager pulls in ever need the platform's log, the link fails on these names, never
// silently. The PD limits the lines a sender can cause per kind; pf_manager reports every datagram
// it refuses, so the kind is not looked at here.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ecoaLog.hpp"
#include "reassembly_reports.hpp"

namespace {
std::vector<std::string> reports;

void report(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  reports.push_back(std::move(text));
}
}  // namespace

void logGenericContainerText(const char* text) { report(text); }

__attribute__((format(printf, 2, 0))) static void reportFormatted(unsigned bufferSize, const char* format,
                                                                  va_list arguments) {
  std::vector<char> text(bufferSize == 0 ? 1 : bufferSize);
  vsnprintf(text.data(), text.size(), format, arguments);
  report(text.data());
}

void logGenericContainerFormatted(unsigned bufferSize, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  reportFormatted(bufferSize, format, arguments);
  va_end(arguments);
}

void logGenericContainerText(Log_Throttle&, const char* text) { report(text); }

void logGenericContainerFormatted(Log_Throttle&, unsigned bufferSize, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  reportFormatted(bufferSize, format, arguments);
  va_end(arguments);
}

namespace pf_manager {

std::vector<std::string> takeReassemblyReports() {
  std::vector<std::string> taken;
  taken.swap(reports);
  return taken;
}

}  // namespace pf_manager
