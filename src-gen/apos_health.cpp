#include "apos_health.hpp"

#include <pthread.h>

#include <atomic>

namespace {

// The lowest bit of a part's progress is set while its thread waits for work; every mark adds 2
// above it, so the value a look sees changes with every wait that begins or ends.
constexpr uint64_t WAITING = 1;

struct Slot {
  std::atomic<pthread_t> owner{0};  // the thread that claimed the part last; 0 before any did
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> missing{false};
};
Slot slots[PLATFORM_PART_COUNT];

Slot* slotOf(Platform_Part part) {
  const auto index = static_cast<size_t>(part);
  return index < PLATFORM_PART_COUNT ? &slots[index] : nullptr;
}

uint64_t nextMark(uint64_t progress, bool waiting) { return ((progress | WAITING) + 1) | (waiting ? WAITING : 0); }

}  // namespace

const char* Platform_Part_Name(Platform_Part part) {
  const auto index = static_cast<size_t>(part);
  return index < PLATFORM_PART_COUNT ? PLATFORM_PART_NAMES[index] : "no part";
}

void Health_Claim(Platform_Part part) {
  Slot* slot = slotOf(part);
  if (slot == nullptr) return;
  slot->owner.store(pthread_self(), std::memory_order_relaxed);
  slot->progress.store(nextMark(slot->progress.load(std::memory_order_relaxed), false), std::memory_order_relaxed);
}

// Relaxed is enough: each part has one writer, and the checker only compares what it sees.
void Health_Mark_Waiting(Platform_Part part, bool waiting) {
  Slot* slot = slotOf(part);
  if (slot == nullptr || !pthread_equal(slot->owner.load(std::memory_order_relaxed), pthread_self())) return;
  slot->progress.store(nextMark(slot->progress.load(std::memory_order_relaxed), waiting), std::memory_order_relaxed);
}

void Health_Record_Missing(Platform_Part part) {
  if (Slot* slot = slotOf(part)) slot->missing.store(true);
}

Missing_Parts Health_Missing_Parts() {
  Missing_Parts missing;
  for (size_t i = 0; i < PLATFORM_PART_COUNT; ++i) {
    if (!slots[i].missing.load()) continue;
    const auto part = static_cast<Platform_Part>(i);
    missing.parts[missing.count++] = {part, Platform_Part_Name(part)};
  }
  return missing;
}

Health_Report Health_Check::look(int64_t now) {
  Health_Report report;
  for (size_t i = 0; i < PLATFORM_PART_COUNT; ++i) {
    const Slot& slot = slots[i];
    Seen& seen = seen_[i];
    Part_Health state = Part_Health::HEALTHY;
    int64_t busy = 0;
    if (slot.missing.load()) {
      state = Part_Health::MISSING;
    } else if (slot.owner.load(std::memory_order_relaxed) != 0) {
      const uint64_t progress = slot.progress.load(std::memory_order_relaxed);
      if ((progress & WAITING) == 0) {
        // The same busy value as at the last look: the thread has not left the call it was in.
        if (progress != seen.progress) seen.busySince = now;
        busy = now - seen.busySince;
        if (busy >= limit_) state = Part_Health::STUCK;
      }
      seen.progress = progress;
    }
    if (state != Part_Health::HEALTHY) report.healthy = false;
    if (state != seen.reported) {
      report.changes[report.changeCount++] = {static_cast<Platform_Part>(i), state, busy};
      seen.reported = state;
    }
  }
  return report;
}
