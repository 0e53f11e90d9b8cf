// pf_manager as the PD's peer: it announces itself and keeps its heartbeat, runs the commands that
// fall due, sends its messages fragmented as the PD fragments them, and reports every datagram it
// receives, put together by the platform's own reassembly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ECOA.hpp"
#include "command.hpp"
#include "diagnostics.hpp"
#include "eli_decode.hpp"
#include "options.hpp"
#include "report.hpp"

namespace pf_manager {

constexpr ECOA__uint8 CHANNEL = 1;
// With --exit-on-eof, how long the PD has to answer what was sent last before pf_manager ends; on
// loopback its answers come within milliseconds.
constexpr Clock::duration LINGER = std::chrono::seconds(1);

class Peer {
 public:
  Peer(int sock, const Options& options, Report& report);

  // The first announcement; the heartbeat follows one period later.
  void announce();

  bool finished() const { return quit_; }

  // Runs what has fallen due and gives the time until the next thing falls due, for poll.
  int runDue();

  void receiveAvailable();
  void command(const std::string& line);
  void inputEnded(bool editing);

  // The exit status of what happened: a command refused or not sent first, then a request that
  // went unanswered in the time asked for.
  int exitStatus() const;

 private:
  void run(const Command& command);
  void perform(const StatusCommand& c);
  void perform(const RequestCommand&);
  void perform(const PullCommand& c);
  void perform(const SendCommand& c);
  void perform(const RawCommand& c);
  void perform(const SilentCommand& c);
  void perform(const HeartbeatCommand& c);
  void perform(const HelpCommand&);
  void perform(const QuitCommand&);

  void sendStatus(Cause cause);
  // Fragments the message as the PD does, sends every fragment and reports the message; whether
  // every fragment went out.
  bool send(const Bytes& message, Cause cause);
  // Reports each request whose answer did not come in time.
  void expireRequests(Clock::time_point now);
  void received(const uint8_t* datagram, size_t size, int64_t timeNs);
  // As the PD without memory for a fragment or a message, pf_manager ends with status 1, saying
  // what was reported on standard error.
  [[noreturn]] void endWithoutMemory(const Diagnostic_Report* reports, size_t count);

  struct Listed {
    std::vector<Fragment> fragments;
    size_t count = 0;
  };

  // A request sent while answers are expected, and until when its answer may come.
  struct Request {
    int64_t sentNs;
    Clock::time_point deadline;
  };

  int sock_;
  uint16_t pdPort_;
  Report& report_;
  uint32_t status_;
  Clock::duration period_;
  Clock::time_point started_;
  bool exitOnEof_;
  std::optional<Clock::duration> expectAnswer_;
  std::deque<Request> awaited_;
  bool commandFailed_ = false;
  bool answerMissed_ = false;
  bool inputEnded_ = false;
  std::optional<Clock::time_point> endAt_;
  Clock::time_point nextHeartbeat_ = Clock::time_point::max();
  Clock::time_point exitAt_ = Clock::time_point::max();
  std::optional<Clock::time_point> silentUntil_;
  std::multimap<Clock::time_point, Scheduled> schedule_;
  ECOA__uint16 counter_ = 0;
  bool quit_ = false;
  Bytes datagram_ = Bytes(65536);
  std::map<std::pair<uint8_t, uint8_t>, Listed> fragments_;
};

}  // namespace pf_manager
