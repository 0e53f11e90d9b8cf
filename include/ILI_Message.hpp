// One queued request of a component controller, and the per-ILI occupancy record.
#pragma once

#include <type_traits>

#include "ECOA.hpp"

struct ILI_Message {
  int messageID;
  ECOA__uint32 sourceID;
  ECOA__uint32 sequenceNumber;
  ECOA__boolean8 isActivating;
  void* messageDataPointer;  // heap parameter block or null; owned by the controller once queued
};

// Queues copy records byte by byte.
static_assert(std::is_trivially_copyable_v<ILI_Message>);

struct fifoSizeType {
  ECOA__uint32 currentSize;
  ECOA__uint32 maxSize;
};
