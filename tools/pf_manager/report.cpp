/*
 * Turns pf_manager's events into console output. Most methods branch on json_: the text form goes
 * through line(), which puts the time of day in front, and the JSON form builds a record and hands
 * it to record(). Errors go to standard error in both forms, so refusedCommand() and noAnswer()
 * call error() before they look at json_ and add a record only in JSON mode. The Console is held
 * by reference and must outlive the Report.
 */
#include "report.hpp"

#include "apos_log.hpp"
#include "command.hpp"
#include "eli_json.hpp"
#include "eli_text.hpp"
#include "tool_common.hpp"

namespace pf_manager {

using zeq_tools::JsonObject;

namespace {

// COMMAND falls to the default, and so would a cause added to the enumeration later: it would be
// recorded as "command" until it gets a case here.
const char* causeName(Cause cause) {
  switch (cause) {
    case Cause::ANNOUNCE: return "announce";
    case Cause::HEARTBEAT: return "heartbeat";
    default: return "command";
  }
}

}  // namespace

std::string diagnosticText(const Diagnostic_Report& report) {
  const Diagnostic_Text text(report);
  std::string reason(text.data(), static_cast<size_t>(text.length()));
  // Takes off one line end at most; the check for an empty text comes first because back() needs a
  // character.
  if (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason;
}

// The time shown is not the event's timeNs, which the text form leaves unused; the JSON records
// carry it.
void Report::line(const std::string& text) { console_.write(stdout, zeq_tools::timeOfDay() + " " + text); }

void Report::record(const JsonObject& record) { console_.write(stdout, record.text()); }

void Report::received(int64_t timeNs, const std::vector<Fragment>& fragments, size_t fragmentCount,
                      const Message& message) {
  if (!json_) {
    std::string listed;
    for (const Fragment& fragment : fragments) listed += (listed.empty() ? "" : ",") + fragmentText(fragment);
    line("rx " + listed + " " + messageText(message));
    return;
  }
  std::vector<JsonObject> parts;
  for (const Fragment& fragment : fragments) parts.push_back(fragmentJson(fragment));
  JsonObject out = zeq_tools::jsonRecord(timeNs, "rx");
  // The sender is taken from the first fragment, and front() may not be called on an empty list.
  if (!fragments.empty()) out.append(senderJson(fragments.front()));
  out.add("fragments", parts).add("fragment_count", fragmentCount).append(messageJson(message));
  record(out);
}

void Report::sent(int64_t timeNs, Cause cause, const std::vector<SentFragment>& fragments, const Message& message) {
  if (!json_) {
    std::string listed;
    for (const SentFragment& each : fragments) {
      // A failed fragment is marked in its place: with the second of three failed, the list reads
      // "a,b(not sent),c".
      listed += (listed.empty() ? "" : ",") + fragmentText(each.fragment) + (each.sent ? "" : "(not sent)");
    }
    line("tx " + listed + " " + messageText(message));
    return;
  }
  std::vector<JsonObject> parts;
  bool allSent = true;
  for (const SentFragment& each : fragments) {
    parts.push_back(fragmentJson(each.fragment).add("sent", each.sent));
    // One failed fragment makes the whole message count as not sent; an empty list leaves it true.
    allSent = allSent && each.sent;
  }
  JsonObject out = zeq_tools::jsonRecord(timeNs, "tx");
  out.add("cause", causeName(cause)).add("sent", allSent);
  if (!fragments.empty()) out.append(senderJson(fragments.front().fragment));
  out.add("fragments", parts).add("fragment_count", fragments.size()).append(messageJson(message));
  record(out);
}

void Report::refused(int64_t timeNs, const Fragment& fragment, const std::string& reason) {
  if (!json_) {
    std::string origin = fragmentText(fragment);
    if (fragment.channel) origin += " from " + fragmentSender(fragment);
    line("rx " + origin + ": " + reason);
    return;
  }
  record(zeq_tools::jsonRecord(timeNs, "refused").append(senderJson(fragment)).append(fragmentJson(fragment)).add("reason", reason));
}

void Report::sentRaw(int64_t timeNs, const std::vector<uint8_t>& datagram, bool sent) {
  if (!json_) {
    line("tx raw datagram of " + std::to_string(datagram.size()) + " bytes" + (sent ? "" : " (not sent)"));
    return;
  }
  record(zeq_tools::jsonRecord(timeNs, "raw").add("sent", sent).add("size", datagram.size()).add("bytes", hexDigits(datagram.data(), datagram.size())));
}

void Report::command(int64_t timeNs, std::string_view source, std::string_view text, const JsonObject& values) {
  // An accepted command leaves a trace only in JSON mode; the text form prints nothing for it.
  if (!json_) return;
  record(zeq_tools::jsonRecord(timeNs, "command").add("source", source).add("line", text).add("accepted", true).append(values));
}

void Report::refusedCommand(int64_t timeNs, std::string_view source, std::string_view text, const std::string& problem) {
  error(problem);
  if (!json_) return;
  record(zeq_tools::jsonRecord(timeNs, "command")
             .add("source", source)
             .add("line", text)
             .add("accepted", false)
             .add("error", problem));
}

void Report::noAnswer(int64_t sentNs, zeq_tools::Clock::duration wait) {
  const std::string text = "no answer to the request sent at " + zeq_tools::timeOfDay(sentNs) +
                           ": no PLATFORM_STATUS from the PD within " + secondsText(wait);
  error(text);
  if (!json_) return;
  // The record's own time is the moment the wait was given up; the time of the request goes into
  // request_time_ns.
  record(zeq_tools::jsonRecord(zeq_tools::realTimeNs(), "note")
             .add("event", "no_answer")
             .add("text", text)
             .addJson("seconds", jsonSeconds(wait))
             .add("request_time_ns", sentNs));
}

void Report::note(std::string_view event, const std::string& text, const JsonObject& fields) {
  if (!json_) {
    line("-- " + text);
    return;
  }
  record(zeq_tools::jsonRecord(zeq_tools::realTimeNs(), "note").add("event", event).add("text", text).append(fields));
}

void Report::help(const char* commands) {
  if (!json_) {
    std::string text = std::string("Commands:\n") + commands;
    // The heading keeps the text from being empty, so back() is valid even when there are no
    // commands.
    if (text.back() == '\n') text.pop_back();
    console_.write(stdout, text);
    return;
  }
  note("help", commands);
}

void Report::error(const std::string& text) { console_.write(stderr, "pf_manager: " + text); }

}  // namespace pf_manager
