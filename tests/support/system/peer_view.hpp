#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "ELI_Message.hpp"
#include "fake_pf_manager.hpp"

namespace zeq_test {

// What a PF manager sees of the PD over a stretch of time while it asks for the PD's status at a
// steady pace (and, if asked to, reports itself up with each request, as a live PF manager does).
// The request is any message that the PD answers with its status, sent as platform 0 on
// `channel`: a PLATFORM_STATUS_REQUEST of one fragment by default.
struct PeerView {
  size_t requests = 0;
  std::vector<double> answerSeconds;  // per answered request: request to answer
  size_t unanswered = 0;              // requests with no answer within a second
  // Seconds between heartbeats, and from the start of the watch to the first and from the last to
  // its end: a heartbeat that stops shows as one long gap.
  std::vector<double> heartbeatGaps;
  double longestHeartbeatGap() const;
  double slowestAnswer() const;
};

// The heartbeat is told from the answers by the monitoring port: each cycle's "alive" line follows
// its status datagram at once, so the status that arrives with it is the heartbeat and every other
// status an answer. Each request claims the first answer that comes after it. Binds 60421 for the
// time of the watch.
PeerView watchAsPeer(FakePfManager& pf, std::chrono::milliseconds span, std::chrono::milliseconds requestEvery,
                     bool reportUp, const Bytes& request = platformMessage(PLATFORM_STATUS_REQUEST, {}),
                     uint8_t channel = 0);

// Start-up as the PF manager receives it: the statuses down, up and up (the last is the first
// heartbeat).
void expectStartUpStatuses(FakePfManager& pf);

// Every request answered within a second and the heartbeat on its 5-second cadence; the figures
// go to standard error, headed `what`.
void expectServed(const PeerView& view, const char* what);

}  // namespace zeq_test
