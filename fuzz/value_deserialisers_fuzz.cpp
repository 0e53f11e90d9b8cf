// Every value deserialiser on arbitrary bytes, as a receiver of a service-operation payload would
// call them: one after another on one cursor, each only once the bytes left hold the value's whole
// encoding (the deserialisers trust their buffer). An input is a list of a type selector byte
// followed by what is meant to be that type's encoding.
//
// Each value read must account for exactly its encoding, keep within its array, leave the bytes
// of its array beyond the ones read as they were, and serialise back to the bytes it came from
// (a counted size above the array's capacity serialises as the capacity).
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "ELI_ECOA__deserialiser.hpp"
#include "ELI_ECOA__serialiser.hpp"
#include "ELI_In__deserialiser.hpp"
#include "ELI_Out__serialiser.hpp"
#include "fuzz_harness.hpp"

namespace {

constexpr uint8_t CANARY = 0xA5;

uint32_t big32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

template <typename T>
concept Counted = requires(T value) { value.current_size; };

// Where the counted part of a value's encoding starts, and the record it fills.
template <typename T>
constexpr size_t countedOffset() {
  if constexpr (std::is_same_v<T, zeq__LogItem>) return 12;
  return 0;
}
template <typename T>
auto& countedPart(T& value) {
  if constexpr (std::is_same_v<T, zeq__LogItem>) {
    return value.data;
  } else {
    return value;
  }
}
template <typename T>
constexpr bool hasCountedPart = Counted<T> || std::is_same_v<T, zeq__LogItem>;

// The length of the encoding that starts at `bytes`, read as a real receiver reads it: fixed for
// every type but the counted ones, whose size field says how many bytes follow.
template <typename T>
bool encodedSize(const uint8_t* bytes, size_t available, uint64_t* size) {
  if constexpr (hasCountedPart<T>) {
    constexpr size_t at = countedOffset<T>();
    if (available < at + 4) return false;
    *size = at + 4 + uint64_t{big32(bytes + at)};
  } else {
    *size = sizeof(T);
  }
  return *size <= available;
}

// Scalars are serialised by value, records by reference to const: the serialiser is taken as it is.
template <typename T, void (*deserialise)(unsigned char*&, T*), auto serialise>
bool readOne(const uint8_t* bytes, size_t available, size_t* consumed) {
  uint64_t size;
  if (!encodedSize<T>(bytes, available, &size)) return false;

  // Static: the largest records are 100 kB.
  alignas(T) static unsigned char storage[sizeof(T)];
  memset(storage, CANARY, sizeof storage);
  T* value = std::launder(reinterpret_cast<T*>(storage));

  // Kept between calls: a fresh 100 kB allocation per value is most of the cost of a run.
  static std::vector<unsigned char> input, expected, output;
  input.assign(bytes, bytes + size);
  unsigned char* cursor = input.data();
  deserialise(cursor, value);
  if (static_cast<uint64_t>(cursor - input.data()) != size)
    zeq_fuzz::fail("a value of %llu encoded bytes moved the cursor by %td", static_cast<unsigned long long>(size),
                   cursor - input.data());

  expected = input;
  if constexpr (hasCountedPart<T>) {
    auto& counted = countedPart(*value);
    constexpr uint32_t capacity = sizeof counted.data;
    constexpr size_t at = countedOffset<T>();
    const uint32_t announced = big32(bytes + at);
    const uint32_t kept = announced < capacity ? announced : capacity;
    if (counted.current_size != kept)
      zeq_fuzz::fail("a counted size of %u was read as %u (capacity %u)", announced, counted.current_size, capacity);
    if (memcmp(counted.data, bytes + at + 4, kept) != 0) zeq_fuzz::fail("the counted bytes were not copied as sent");
    for (uint32_t i = kept; i < capacity; ++i)
      if (static_cast<uint8_t>(counted.data[i]) != CANARY)
        zeq_fuzz::fail("byte %u of %u was changed past the %u bytes read", i, capacity, kept);
    expected.resize(at + 4 + kept);
    expected[at] = static_cast<unsigned char>(kept >> 24);
    expected[at + 1] = static_cast<unsigned char>(kept >> 16);
    expected[at + 2] = static_cast<unsigned char>(kept >> 8);
    expected[at + 3] = static_cast<unsigned char>(kept);
  }

  output.assign(expected.size() + 1, CANARY);
  unsigned char* writer = output.data();
  serialise(*value, writer);
  if (static_cast<size_t>(writer - output.data()) != expected.size() || output.back() != CANARY ||
      memcmp(output.data(), expected.data(), expected.size()) != 0)
    zeq_fuzz::fail("a value read from %llu bytes serialised to %td other bytes", static_cast<unsigned long long>(size),
                   writer - output.data());
  *consumed = static_cast<size_t>(size);
  return true;
}

using Reader = bool (*)(const uint8_t*, size_t, size_t*);

#define ZEQ_FUZZ_READER(Type, serialiser, deserialiser, defaulter) readOne<Type, deserialiser, serialiser>,
constexpr Reader readers[] = {ZEQ_ECOA_VALUE_TYPES(ZEQ_FUZZ_READER) ZEQ_APPLICATION_VALUE_TYPES(ZEQ_FUZZ_READER)};
constexpr size_t typeCount = sizeof readers / sizeof readers[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zeq_fuzz::start(zeq_fuzz::Console::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const Reader read = readers[data[at] % typeCount];
    ++at;
    size_t consumed;
    if (!read(data + at, size - at, &consumed)) break;
    at += consumed;
  }
  return 0;
}
