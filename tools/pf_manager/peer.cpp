/*
 * Plays the PF manager towards the PD over one datagram socket: it sends statuses, requests and
 * whatever a command asks for, and reassembles and reports what arrives. runDue does all that has
 * come due and says how long the caller may wait; receiveAvailable empties the socket and command
 * takes a typed line. Typed and scheduled commands meet in run, which picks a perform overload,
 * and all but raw datagrams leave through send. The methods share the timers, the requests still
 * awaiting an answer, and the flags that decide when the program ends and with which status.
 */
#include "peer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "ELI_Message.hpp"
#include "ELI_wire.hpp"
#include "fragment.hpp"
#include "help.hpp"
#include "osl004_apos.hpp"
#include "tool_common.hpp"

namespace pf_manager {

using zeq_tools::JsonObject;

namespace {

// Datagrams taken per wake-up, so that a flood cannot hold back the heartbeat.
constexpr int RECEIVES_PER_WAKE = 256;
// Fragments listed per message; a sender that never ends its message cannot grow the list.
constexpr size_t MAX_LISTED_FRAGMENTS = 16;

// The buffer is sized for header and payload before encodeMessage fills it. An empty payload gives
// a message of the header alone.
Bytes eliMessage(uint8_t domain, uint32_t id, eli_wire::ByteView payload) {
  Bytes message(ELI_HEADER_SIZE + payload.size());
  eli_wire::encodeMessage(message, domain, PF_MANAGER_PD_ID, id, payload);
  return message;
}

}  // namespace

Peer::Peer(int sock, const Options& options, Report& report)
    : sock_(sock),
      pdPort_(options.pdPort),
      report_(report),
      status_(options.status),
      period_(options.heartbeat),
      started_(Clock::now()),
      exitOnEof_(options.exitOnEof),
      expectAnswer_(options.expectAnswer) {
  // The times in the options count from the start; here they become points on Clock that runDue
  // can compare with now.
  for (const auto& [when, scheduled] : options.schedule) schedule_.emplace(started_ + when, scheduled);
  if (options.exitAfter) exitAt_ = started_ + *options.exitAfter;
}

// Sends a status at once and counts the heartbeat anew from here. Clock::time_point::max() stands
// for "never", so no period may be added to it; runDue adds one only after a heartbeat has come
// due.
void Peer::announce() {
  sendStatus(Cause::ANNOUNCE);
  nextHeartbeat_ = period_ > Clock::duration::zero() ? Clock::now() + period_ : Clock::time_point::max();
}

// Returns the milliseconds until the next thing is due, 0 if something is due already, or -1 if
// there is nothing to wait for, the form in which poll takes its timeout.
int Peer::runDue() {
  const auto now = Clock::now();
  if (now >= exitAt_) quit_ = true;
  while (!quit_ && !schedule_.empty() && schedule_.begin()->first <= now) {
    // The entry is copied out because the erase would leave a reference dangling. The loop tests
    // quit_ each time, so a scheduled quit keeps later commands from running even if they are due
    // as well.
    const Scheduled scheduled = schedule_.begin()->second;
    schedule_.erase(schedule_.begin());
    report_.command(zeq_tools::realTimeNs(), "at", scheduled.line, commandJson(scheduled.command));
    run(scheduled.command);
  }
  expireRequests(now);
  // This comes before the heartbeat test because announce moves nextHeartbeat_ ahead, so the end
  // of a silence gives one status and not two in the same pass.
  if (silentUntil_ && now >= *silentUntil_) {
    silentUntil_.reset();
    report_.note("silence_over", "silence over");
    announce();
  }
  if (!silentUntil_ && now >= nextHeartbeat_) {
    sendStatus(Cause::HEARTBEAT);
    // A heartbeat that was held up is not made up for with a burst.
    nextHeartbeat_ = std::max(nextHeartbeat_ + period_, Clock::now());
  }
  // Once the input has ended, what was sent last has its time to be answered, every request
  // awaited has been answered or has run out of time, and nothing is left to wait for,
  // pf_manager ends.
  if (inputEnded_ && exitOnEof_ && schedule_.empty() && !silentUntil_) {
    // The time is set once, in the first pass with nothing scheduled and no silence. If the input
    // ends at 1 s and the last --at command runs at 5 s, LINGER counts from 5 s.
    if (!endAt_) endAt_ = Clock::now() + LINGER;
    if (Clock::now() >= *endAt_ && awaited_.empty()) quit_ = true;
  }
  // During a silence its end stands in for the heartbeat. A heartbeat that fell due meanwhile
  // would otherwise give a wait of 0 on each pass, and the caller would spin until the silence was
  // over.
  auto next = std::min({exitAt_, silentUntil_ ? *silentUntil_ : nextHeartbeat_, endAt_.value_or(Clock::time_point::max())});
  if (!schedule_.empty()) next = std::min(next, schedule_.begin()->first);
  if (!awaited_.empty()) next = std::min(next, awaited_.front().deadline);
  if (next == Clock::time_point::max()) return -1;
  // Rounding up matters: 0.4 ms left gives 1, where rounding down would give 0 and wake the caller
  // before the time had come. Overdue times are raised to 0 because a negative result means no
  // limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void Peer::receiveAvailable() {
  for (int i = 0; i < RECEIVES_PER_WAKE; ++i) {
    // MSG_DONTWAIT makes recv fail instead of blocking once the socket is empty, which ends the
    // round. An empty datagram gives 0, not an error, and is passed on like the others.
    const ssize_t got = recv(sock_, datagram_.data(), datagram_.size(), MSG_DONTWAIT);
    if (got < 0) return;
    received(datagram_.data(), static_cast<size_t>(got), zeq_tools::realTimeNs());
  }
}

void Peer::command(const std::string& line) {
  const int64_t now = zeq_tools::realTimeNs();
  auto parsed = parseCommand(line);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    report_.refusedCommand(now, "input", line, *problem);
    // A refused line does not stop the program; it shows in the exit status at the end.
    commandFailed_ = true;
    return;
  }
  // The command is reported before it runs, so its record precedes those of what it sends.
  report_.command(now, "input", line, commandJson(std::get<Command>(parsed)));
  run(std::get<Command>(parsed));
}

void Peer::inputEnded(bool editing) {
  inputEnded_ = true;
  if (exitOnEof_) {
    // This chooses the wording only; runDue decides when the end has come.
    const bool pending = !schedule_.empty() || silentUntil_ || !awaited_.empty();
    report_.note("input_ended", std::string("end of input: ending ") +
                                    (pending ? secondsText(LINGER) + " after what is still to come"
                                             : "in " + secondsText(LINGER)),
                 JsonObject().addJson("linger_seconds", jsonSeconds(LINGER)));
  } else if (editing) {
    report_.note("input_ended", "end of input: no more commands; Ctrl-C ends pf_manager");
  }
}

// A failed command outranks a missing answer when both happened.
int Peer::exitStatus() const {
  if (commandFailed_) return zeq_tools::EXIT_COMMAND_REFUSED;
  return answerMissed_ ? zeq_tools::EXIT_NO_ANSWER : zeq_tools::EXIT_DONE;
}

void Peer::expireRequests(Clock::time_point now) {
  // Each request gets the same wait and is appended when sent, so the front has the earliest
  // deadline and the loop can stop at the first one that has not passed.
  while (!awaited_.empty() && awaited_.front().deadline <= now) {
    const Request request = awaited_.front();
    awaited_.pop_front();
    answerMissed_ = true;
    report_.noAnswer(request.sentNs, *expectAnswer_);
  }
}

void Peer::run(const Command& command) {
  // Overload resolution picks the perform for the alternative held, so a new command type without
  // one does not compile.
  std::visit([this](const auto& c) { perform(c); }, command);
}

void Peer::perform(const StatusCommand& c) {
  // The status is kept, so later heartbeats and announcements carry it too. It goes out even
  // during a silence, which holds back the heartbeat only.
  status_ = c.status;
  sendStatus(Cause::COMMAND);
}

void Peer::perform(const RequestCommand&) {
  // The real time is for the report; the deadline below is a point on Clock, as runDue compares
  // it.
  const int64_t sentNs = zeq_tools::realTimeNs();
  // A request that did not go out has no answer to wait for; its failure is said already.
  if (send(eliMessage(ELI_DOMAIN_PD, PLATFORM_STATUS_REQUEST, {}), Cause::COMMAND) && expectAnswer_) {
    awaited_.push_back({sentNs, Clock::now() + *expectAnswer_});
  }
}

void Peer::perform(const PullCommand& c) {
  send(eliMessage(ELI_DOMAIN_PD, VERSIONED_DATA_PULL, eli_wire::encode(VersionedDataPull{c.euid})), Cause::COMMAND);
}

void Peer::perform(const SendCommand& c) {
  Bytes payload(c.size);
  // Each byte is the low eight bits of its index, so the pattern repeats every 256 bytes: byte 257
  // holds 1.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  send(eliMessage(c.domain, c.id, payload), Cause::COMMAND);
}

void Peer::perform(const RawCommand& c) {
  const int64_t now = zeq_tools::realTimeNs();
  std::string error;
  // The bytes go out as typed, past send: no fragment header is added and counter_ is not used.
  const bool sent = zeq_tools::sendToLoopback(sock_, pdPort_, c.datagram.data(), c.datagram.size(), error);
  if (!sent) {
    report_.error("raw datagram not sent: " + error);
    commandFailed_ = true;
  }
  report_.sentRaw(now, c.datagram, sent);
}

void Peer::perform(const SilentCommand& c) {
  // A second silence replaces the one that is running, even if it ends sooner.
  silentUntil_ = Clock::now() + c.length;
  report_.note("silent", "silent for " + secondsText(c.length) + ": no heartbeat until then",
               JsonObject().addJson("seconds", jsonSeconds(c.length)));
}

void Peer::perform(const HeartbeatCommand& c) {
  period_ = c.period;
  const JsonObject seconds = JsonObject().addJson("seconds", jsonSeconds(period_));
  if (period_ == Clock::duration::zero()) {
    nextHeartbeat_ = Clock::time_point::max();
    report_.note("heartbeat", "heartbeat off", seconds);
  } else {
    // No status is sent here: the next heartbeat comes one full new period from now.
    nextHeartbeat_ = Clock::now() + period_;
    report_.note("heartbeat", "heartbeat every " + secondsText(period_), seconds);
  }
}

void Peer::perform(const HelpCommand&) { report_.help(COMMANDS_HELP); }

void Peer::perform(const QuitCommand&) { quit_ = true; }

void Peer::sendStatus(Cause cause) {
  send(eliMessage(ELI_DOMAIN_PD, PLATFORM_STATUS, eli_wire::encode(PlatformStatus{status_, DEPLOYMENT_ID})), cause);
}

// Cuts the message into fragments, sends each and reports them together. A fragment that fails
// does not hold back the rest; the result is true only if all went out.
bool Peer::send(const Bytes& message, Cause cause) {
  const int64_t now = zeq_tools::realTimeNs();
  std::vector<fragmentObj_t> fragments(fragmentsFor(static_cast<ECOA__uint32>(message.size())));
  Diagnostic_Report noMemory{};
  const ECOA__uint32 count = fragmentOrReport(static_cast<ECOA__uint8>(PF_MANAGER_PD_ID), CHANNEL, counter_,
                                              message.data(), static_cast<ECOA__uint32>(message.size()),
                                              fragments.data(), &noMemory);
  if (count == 0) endWithoutMemory(&noMemory, 1);
  std::vector<SentFragment> sent;
  std::string error;
  bool all = true;
  for (ECOA__uint32 i = 0; i < count; ++i) {
    // The values for the report are read out of the fragment before its buffer is freed at the end
    // of this round.
    const Fragment header = decodeFragment(fragments[i].fragment, fragments[i].sizeOfFragment);
    const bool ok =
        zeq_tools::sendToLoopback(sock_, pdPort_, fragments[i].fragment, fragments[i].sizeOfFragment, error);
    all = all && ok;
    if (!ok) {
      report_.error(std::string(partName(*header.part)) + "#" + std::to_string(*header.counter) +
                    " not sent: " + error);
    }
    sent.push_back({header, ok});
    // The buffer is released here whether or not it could be sent.
    free(fragments[i].fragment);
  }
  report_.sent(now, cause, sent, decodeMessage(message.data(), message.size()));
  // A heartbeat or announcement that fails is reported but leaves the exit status alone.
  if (!all && cause == Cause::COMMAND) commandFailed_ = true;
  return all;
}

void Peer::received(const uint8_t* datagram, size_t size, int64_t timeNs) {
  const Fragment header = decodeFragment(datagram, size);
  // The reassembly sees even a datagram too short for a header, so that its refusal is reported
  // before the return below.
  const Reassembly_Verdict verdict =
      reassembleVerdict(datagram, static_cast<ECOA__uint32>(size), Get_Monotonic_Nanoseconds());
  if (verdict.noMemory) endWithoutMemory(verdict.reports.data(), verdict.reportCount);
  for (size_t i = 0; i < verdict.reportCount; ++i) {
    report_.refused(timeNs, header, diagnosticText(verdict.reports[i]));
  }
  ECOA__uint8* message = verdict.message;
  const ECOA__uint32 messageSize = verdict.messageSize;
  // A counter is present only when the whole header was decoded, so part, platform and channel can
  // be dereferenced from here on.
  if (!header.counter) return;

  // The fragments of each sender's message, for its line; the reassembly keeps the message.
  const auto key = std::make_pair(*header.platform, *header.channel);
  Listed& listed = fragments_[key];
  // A new beginning drops what was listed of an earlier message that this sender never finished.
  if (*header.part == FRAGMENT_BEGIN || *header.part == FRAGMENT_BEGIN_END) listed = {};
  // The list stops growing but the count goes on: a message of 20 fragments is reported with 16
  // listed and a count of 20.
  if (listed.fragments.size() < MAX_LISTED_FRAGMENTS) listed.fragments.push_back(header);
  ++listed.count;
  if (message != nullptr) {
    const Message decoded = decodeMessage(message, messageSize);
    report_.received(timeNs, listed.fragments, listed.count, decoded);
    // The protocol carries no key to pair them: the PD's first status after a request answers it,
    // and every request before it.
    if (decoded.record == Record::PLATFORM_STATUS && !decoded.tooShort && decoded.fromPd != PF_MANAGER_PD_ID) {
      awaited_.clear();
    }
    // decoded points into this buffer, so it is freed only after the report and the test above.
    free(message);
  }
  // An END that completes no message closes the entry as well. The reference listed is invalid
  // after the erase.
  if (message != nullptr || *header.part == FRAGMENT_END) fragments_.erase(key);
}

// Does not return, and its callers rely on that: send would otherwise go on to report a message of
// no fragments.
void Peer::endWithoutMemory(const Diagnostic_Report* reports, size_t count) {
  for (size_t i = 0; i < count; ++i) report_.error(diagnosticText(reports[i]));
  exit(zeq_tools::EXIT_CANNOT_RUN);
}

}  // namespace pf_manager
