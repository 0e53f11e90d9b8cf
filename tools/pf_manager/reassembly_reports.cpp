// pf_manager puts received fragments together with the platform's own reassemble(), which reports
// what it drops through the generic container log. In the PD that log prints "$4_GENERIC~" lines
// and sends them to the monitoring port; pf_manager is no PD and must not send anything there, so
// it defines the two entry points that the fragmentation and reassembly units call, and the
// linker then takes no unit of the platform's log from the library. Should another unit of the
// library that pf_manager pulls in ever need the platform's log, the link fails on these two
// names, never silently.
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

void logGenericContainerFormatted(unsigned bufferSize, const char* format, ...) {
  std::vector<char> text(bufferSize == 0 ? 1 : bufferSize);
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  report(text.data());
}

namespace pf_manager {

std::vector<std::string> takeReassemblyReports() {
  std::vector<std::string> taken;
  taken.swap(reports);
  return taken;
}

}  // namespace pf_manager
