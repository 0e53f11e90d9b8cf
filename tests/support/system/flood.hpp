#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ELI_wire.hpp"
#include "file_reading.hpp"
#include "hostile_traffic.hpp"
#include "pd_process.hpp"
#include "pd_threads.hpp"
#include "udp_receiver.hpp"

namespace zeq_test {

// A reproducible stream of hostile and valid datagrams for the PD's port 60000: random bytes,
// truncated and over-long fragments, BEGIN, MIDDLE and END from all 16 x 256 slots, statuses in the
// name of every kind of PD ID (this PD's own among them), requests and other platform messages,
// and whole messages of several fragments sent in a row, now and then an empty datagram. Two
// streams of one seed are identical.
//
// The stream draws from a pool of messages made up front, each datagram a short head followed by
// a slice of one block of random bytes, so that sending costs no more than the send itself.
class FloodStream {
 public:
  struct Datagram {
    std::array<uint8_t, 64> head;
    uint8_t headSize = 0;
    uint32_t bodyFrom = 0;  // the body is noise()[bodyFrom, bodyFrom + bodySize)
    uint32_t bodySize = 0;
    size_t size() const { return headSize + bodySize; }
  };
  explicit FloodStream(uint32_t seed);
  // The datagrams of the next message: one, or the fragments of a whole message in order.
  std::pair<const Datagram*, size_t> next();
  const Bytes& noise() const { return noise_; }
  Bytes bytesOf(const Datagram& datagram) const;

 private:
  uint32_t draw(uint32_t below) { return static_cast<uint32_t>(random_() % below); }
  void add(const Bytes& head, size_t bodyFrom, size_t bodySize);
  void endMessage() { starts_.push_back(datagrams_.size()); }
  void randomBytes();
  void firstFragment();
  void fullBegin();
  void innerOrLast();
  void status();
  void otherMessage();
  void wholeMessage();
  // A BEGIN-END of `eli` from `platformID` on any channel.
  void message(uint8_t platformID, const Bytes& eli);
  // The random bytes read as headers, for the fields a datagram leaves random.
  eli_wire::FragmentHeader noiseFragmentHeader() const;
  eli_wire::MessageHeader noiseMessageHeader() const;

  std::mt19937 random_;
  Bytes noise_;  // FRAGMENT_SIZE random bytes that datagram bodies are cut from
  std::vector<Datagram> datagrams_;
  std::vector<size_t> starts_;  // where each message's datagrams start, then the end
};

// Fires at least `count` datagrams (a message of several goes whole) of a stream of `seed` at
// 127.0.0.1:60000 as fast as the sender can, for at most `limit`.
FloodResult flood(size_t count, uint32_t seed, std::chrono::seconds limit);

// Waits until the PD has handled every datagram sent before the call: a request in the name of a
// PD that nothing else uses is answered with a logged send error naming it, and handling is
// sequential. The request is sent again while no answer comes (it can be dropped while the
// socket is full). False if the PD did not answer within `timeout`.
bool waitUntilHandled(PdProcess& pd, std::chrono::milliseconds timeout);

// Closes every reassembly slot with a BEGIN-END that the PD drops silently, paced so that none is
// lost. False if the PD stopped answering.
bool closeEverySlot(PdProcess& pd);

}  // namespace zeq_test
