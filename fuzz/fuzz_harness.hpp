// What every fuzz target of the platform shares: a process set up as the PD's receive side would
// be, without binding the PD's receive port, and a way to read back what the code under test
// printed and sent to the monitoring circuit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeq_fuzz {

enum class Console { Discard, Capture };

// Once, from LLVMFuzzerInitialize: moves the process into a network namespace of its own where it
// can (so that its datagrams to 60001 and 60421 reach nobody else's PD or listener), points standard
// output at /dev/null (kept, for a replay by hand, with ZEQ_FUZZ_CONSOLE=1) or at an in-memory file, and opens the PD's send circuits (VC 1 and VC 255).
void start(Console console);

// Whether the monitoring port could be bound (only inside a private namespace).
bool monitoring();
// Everything printed on standard output since the last call (Console::Capture only).
std::string takeConsole();
// Every datagram that reached the monitoring port since the last call, in arrival order.
std::vector<std::string> takeMonitoring();

// Reports a broken property on standard error and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads input bytes front to back; past the end every read gives zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t left() const { return size_ - at_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t big(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }
  // Up to `wanted` bytes, fewer where the input ends.
  const uint8_t* take(size_t wanted, size_t* got) {
    *got = wanted < left() ? wanted : left();
    const uint8_t* start = data_ + at_;
    at_ += *got;
    return start;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace zeq_fuzz
