#include "peer_view.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "ELI_Message.hpp"
#include "udp_receiver.hpp"

namespace zeq_test {

double PeerView::longestHeartbeatGap() const {
  return heartbeatGaps.empty() ? 0 : *std::max_element(heartbeatGaps.begin(), heartbeatGaps.end());
}

double PeerView::slowestAnswer() const {
  return answerSeconds.empty() ? 0 : *std::max_element(answerSeconds.begin(), answerSeconds.end());
}

PeerView watchAsPeer(FakePfManager& pf, std::chrono::milliseconds span, std::chrono::milliseconds requestEvery,
                     bool reportUp, const Bytes& request, uint8_t channel) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto stopAsking = start + span;
  const auto stop = stopAsking + std::chrono::seconds(1);
  // Every time on the wall clock, in seconds from the start: arrivals as the kernel stamped them,
  // so that a late look at a socket by this process does not count as a late answer.
  timespec wallStart;
  clock_gettime(CLOCK_REALTIME, &wallStart);
  auto seconds = [&](timespec at) {
    if (at.tv_sec == 0) clock_gettime(CLOCK_REALTIME, &at);
    return static_cast<double>(at.tv_sec - wallStart.tv_sec) +
           static_cast<double>(at.tv_nsec - wallStart.tv_nsec) * 1e-9;
  };
  const double end = std::chrono::duration<double>(stop - start).count();

  std::vector<double> alive;
  UdpPort monitoring(60421);
  monitoring.stampArrivals();
  std::thread monitor([&] {
    for (auto now = Clock::now(); now < stop; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - now);
      timespec arrival = {};
      const auto line =
          monitoring.receive(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(50)), arrival);
      const std::string text = line ? std::string(line->begin(), line->end()) : std::string();
      if (text.find(":alive - sent PD status\n") != std::string::npos) alive.push_back(seconds(arrival));
    }
  });

  pf.stampArrivals();
  std::vector<double> asked, statuses;
  auto nextRequest = start;
  for (auto now = start; now < stop; now = Clock::now()) {
    if (now >= nextRequest && now < stopAsking) {
      if (reportUp) pf.send(platformStatus(PD_STATUS_UP));
      asked.push_back(seconds({}));
      pf.send(request, 0, channel);
      nextRequest += requestEvery;
    }
    const auto until = now < stopAsking ? std::min(nextRequest, stop) : stop;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    const auto message = pf.receive(std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(50)));
    if (message && message->id() == PLATFORM_STATUS) statuses.push_back(seconds(message->arrival));
  }
  monitor.join();
  std::sort(statuses.begin(), statuses.end());

  PeerView view;
  view.requests = asked.size();
  // Each alive line's heartbeat: the PD sends the status, then logs the line, so the heartbeat is
  // stamped before the line, within 0.1 s. An answer may come between the two, or just after the
  // line: of the statuses before the line the earliest is taken, so that an answer to a request
  // sent after the heartbeat is left to that request (nearest in time, it could be taken for the
  // heartbeat on a loaded machine, and its request then found unanswered). A line with no status
  // before it takes the nearest after it.
  std::vector<bool> taken(statuses.size(), false);
  for (const double at : alive) {
    size_t chosen = statuses.size();
    for (size_t i = 0; i < statuses.size() && chosen == statuses.size(); ++i)
      if (!taken[i] && statuses[i] <= at && at - statuses[i] <= 0.1) chosen = i;
    for (size_t i = 0; i < statuses.size() && chosen == statuses.size(); ++i)
      if (!taken[i] && statuses[i] > at && statuses[i] - at <= 0.1) chosen = i;
    if (chosen < statuses.size()) taken[chosen] = true;
  }
  for (const double at : asked) {
    size_t answer = 0;
    while (answer < statuses.size() && (taken[answer] || statuses[answer] < at)) ++answer;
    if (answer < statuses.size() && statuses[answer] <= at + 1.0) {
      taken[answer] = true;
      view.answerSeconds.push_back(statuses[answer] - at);
    } else {
      ++view.unanswered;
    }
  }
  double last = 0;
  for (const double at : alive) {
    view.heartbeatGaps.push_back(at - last);
    last = at;
  }
  view.heartbeatGaps.push_back(end - last);
  return view;
}

void expectStartUpStatuses(FakePfManager& pf) {
  for (uint32_t status : {PD_STATUS_DOWN, PD_STATUS_UP, PD_STATUS_UP}) {
    const auto message = pf.receive(std::chrono::seconds(10));
    ASSERT_TRUE(message) << "no start-up status";
    EXPECT_EQ(message->firstPayloadField(), status);
  }
}

void expectServed(const PeerView& view, const char* what) {
  EXPECT_GT(view.requests, 0u);
  EXPECT_EQ(view.unanswered, 0u) << "of " << view.requests << " requests";
  EXPECT_LE(view.slowestAnswer(), 1.0);
  EXPECT_LE(view.longestHeartbeatGap(), 6.0);
  fprintf(stderr, "%s: %zu requests, slowest answer %.4f s, longest heartbeat gap %.3f s\n", what, view.requests,
          view.slowestAnswer(), view.longestHeartbeatGap());
}

}  // namespace zeq_test
