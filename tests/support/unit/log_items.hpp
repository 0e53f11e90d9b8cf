#pragma once

#include <cstring>

#include "zeq.hpp"

namespace zeq_test {

// A LogItem with the given sequence number and text and zeros elsewhere. One static record is
// reused: callers copy it (the platform's entries do) before asking for the next.
inline const zeq__LogItem& logItem(ECOA__uint32 seq, const char* text) {
  static zeq__LogItem item;
  memset(&item, 0, sizeof item);
  item.seq = seq;
  item.data.current_size = static_cast<ECOA__uint32>(strlen(text));
  memcpy(item.data.data, text, strlen(text));
  return item;
}

}  // namespace zeq_test
