// What pf_manager tells its user: one line per ELI message, refused datagram and note, as text or
// as JSON records; errors on standard error in either form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "diagnostics.hpp"
#include "eli_decode.hpp"
#include "json_line.hpp"
#include "tool_common.hpp"

namespace pf_manager {

// A diagnostic of the platform (a verdict of its reassembly) as the PD logs its text, without the
// text's line end.
std::string diagnosticText(const Diagnostic_Report& report);

// Why a message went out.
enum class Cause { ANNOUNCE, HEARTBEAT, COMMAND };

struct SentFragment {
  Fragment fragment;
  bool sent;
};

class Report {
 public:
  Report(Console& console, bool json) : console_(console), json_(json) {}

  // A message put together from its fragments (as many as are listed of `fragmentCount`).
  void received(int64_t timeNs, const std::vector<Fragment>& fragments, size_t fragmentCount, const Message& message);
  void sent(int64_t timeNs, Cause cause, const std::vector<SentFragment>& fragments, const Message& message);
  // A datagram the reassembly reported on, with its reason.
  void refused(int64_t timeNs, const Fragment& fragment, const std::string& reason);
  void sentRaw(int64_t timeNs, const std::vector<uint8_t>& datagram, bool sent);
  // A command as it was given ("input" or "at"), with its values, or why it was refused.
  void command(int64_t timeNs, std::string_view source, std::string_view line, const zeq_tools::JsonObject& values);
  void refusedCommand(int64_t timeNs, std::string_view source, std::string_view line, const std::string& problem);
  // A request sent at `sentNs` whose answer did not come within `wait`.
  void noAnswer(int64_t sentNs, zeq_tools::Clock::duration wait);
  // One of pf_manager's own notes, with what the JSON record carries beyond its text.
  void note(std::string_view event, const std::string& text, const zeq_tools::JsonObject& fields = {});
  void help(const char* commands);
  // "pf_manager: <text>" on standard error, in every mode.
  void error(const std::string& text);

 private:
  void line(const std::string& text);
  void record(const zeq_tools::JsonObject& record);

  Console& console_;
  bool json_;
};

}  // namespace pf_manager
