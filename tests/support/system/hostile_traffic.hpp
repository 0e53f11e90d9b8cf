// Traffic for the PD's port 60000 from a sender that never waits for it: datagrams it refuses,
// fired as fast as the local stack takes them or at a given rate. Used by the tests and the
// benchmarks alike.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "udp_receiver.hpp"

namespace zeq_test {

struct FloodResult {
  size_t sent = 0;
  size_t refused = 0;  // sends the local stack refused (and that were retried)
  std::chrono::duration<double> took{};
};

// A socket that sends to 127.0.0.1:60000 as fast as the local stack takes datagrams.
class PdSender {
 public:
  PdSender();
  ~PdSender();
  PdSender(const PdSender&) = delete;
  PdSender& operator=(const PdSender&) = delete;

  // One datagram of two parts; a send the stack refuses for want of room is retried.
  void send(const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize, FloodResult& result);

 private:
  int sock_;
  sockaddr_in pd_ = {};
};

// Datagrams the PD refuses, each with a line of a kind of its own and none with an answer or a
// change of any PD's status: too short (empty among them), without the mark, parts out of order,
// sizes that lie, unknown and incomplete platform messages, a status in this PD's name, a request
// in the name of a PD that has no circuit, and a full BEGIN announcing the largest message with a
// MIDDLE.
std::vector<Bytes> refusedDatagrams();

// Fires at least `count` datagrams, taken from `datagrams` in turn, at 127.0.0.1:60000 for at most
// `limit`: as fast as the sender can, or `perSecond` a second (in batches of a hundred).
FloodResult floodWith(const std::vector<Bytes>& datagrams, size_t count, std::chrono::seconds limit,
                      size_t perSecond = 0);

}  // namespace zeq_test
