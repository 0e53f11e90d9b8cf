// The input of the eli_datagrams target (and its seeds, fuzz/make_seeds.py): a list of datagram
// records, each a byte to fill with, a big-endian 16-bit count of literal bytes, a big-endian
// 16-bit count of fill bytes, then the literal bytes. The datagram is the literal bytes followed
// by the fill, cut to 65507 bytes, so that full-size fragments cost a few input bytes. Where the
// input ends inside a record, the counts read as zeros and the literal bytes are as many as are
// left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ELI_Message.hpp"

namespace zeq_fuzz {

// Calls `each` with every datagram of the input in order, an empty one left out (the receiver
// never passes one on).
template <typename Each>
void forEachEliDatagram(const uint8_t* data, size_t size, Each&& each) {
  size_t at = 0;
  const auto byte = [&]() -> size_t { return at < size ? data[at++] : 0; };
  std::vector<uint8_t> datagram;
  while (at < size) {
    const auto fill = static_cast<uint8_t>(byte());
    const size_t literalCount = byte() << 8 | byte();
    const size_t fillCount = byte() << 8 | byte();
    const size_t literal = std::min(literalCount, size - at);
    datagram.assign(data + at, data + at + literal);
    at += literal;
    datagram.resize(std::min<size_t>(literal + fillCount, FRAGMENT_SIZE), fill);
    if (!datagram.empty()) each(static_cast<const std::vector<uint8_t>&>(datagram));
  }
}

}  // namespace zeq_fuzz
