// How each kind of value is encoded on an ELI payload and what its default is: one rule per kind,
// which the named serialisers, deserialisers and defaulters only forward to.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ECOA.hpp"
#include "zeq.hpp"

namespace zeq_value {

// Integers, characters, booleans and floating point: the value's bit pattern, most significant
// byte first. A one-byte value is therefore its byte as it is (a boolean is not normalised).
template <typename T>
concept Scalar = std::is_arithmetic_v<T>;

// A record whose first current_size bytes of data are meaningful.
template <typename T>
concept Counted = requires(T value) {
  { value.current_size } -> std::same_as<ECOA__uint32&>;
  requires std::is_array_v<decltype(T::data)>;
};

template <Counted T>
constexpr ECOA__uint32 capacity = std::extent_v<decltype(T::data)>;

// The fields of a record in the order they travel.
template <typename T>
struct Fields;

template <typename T>
  requires requires(T time) {
    time.seconds;
    time.nanoseconds;
  }
struct Fields<T> {
  static constexpr auto list = std::make_tuple(&T::seconds, &T::nanoseconds);
};
template <>
struct Fields<zeq__TimeStamp> {
  static constexpr auto list = std::make_tuple(&zeq__TimeStamp::secs, &zeq__TimeStamp::nsecs);
};
template <>
struct Fields<zeq__LogItem> {
  static constexpr auto list = std::make_tuple(&zeq__LogItem::seq, &zeq__LogItem::timeStamp, &zeq__LogItem::data);
};

template <typename T>
concept Record = requires { Fields<T>::list; };

// A field added to a record but not to its list would silently stay off the wire; these records
// have no padding, so their lists must account for every byte.
template <Record T>
constexpr const auto& fieldsOf() {
  constexpr std::size_t listed =
      std::apply([](auto... field) { return (sizeof(std::declval<T&>().*field) + ...); }, Fields<T>::list);
  static_assert(listed == sizeof(T), "a field of the record is missing from its list");
  return Fields<T>::list;
}

template <std::size_t Size>
using Bits = std::conditional_t<
    Size == 1, std::uint8_t,
    std::conditional_t<Size == 2, std::uint16_t, std::conditional_t<Size == 4, std::uint32_t, std::uint64_t>>>;

template <Scalar T>
void serialise(T value, unsigned char*& cursor) {
  const auto bits = std::bit_cast<Bits<sizeof(T)>>(value);
  for (std::size_t shift = 8 * sizeof(T); shift > 0;) {
    shift -= 8;
    *cursor++ = static_cast<unsigned char>(bits >> shift);
  }
}

template <Scalar T>
void deserialise(unsigned char*& cursor, T* value) {
  using B = Bits<sizeof(T)>;
  B bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits = static_cast<B>((bits << 8) | *cursor++);
  *value = std::bit_cast<T>(bits);
}

// A size above the array's capacity cannot have come from a value of this type; only the
// capacity is written, and the size written says so, so that a reader of the stream stays in step.
template <Counted T>
void serialise(const T& value, unsigned char*& cursor) {
  const ECOA__uint32 size = std::min(value.current_size, capacity<T>);
  serialise(size, cursor);
  std::memcpy(cursor, value.data, size);
  cursor += size;
}

// Bytes beyond the copied ones keep what they held. An announced size above the capacity is cut to
// it, but the cursor still moves past every announced byte, so the next value is read where the
// sender wrote it.
template <Counted T>
void deserialise(unsigned char*& cursor, T* value) {
  ECOA__uint32 size;
  deserialise(cursor, &size);
  const ECOA__uint32 kept = std::min(size, capacity<T>);
  std::memcpy(value->data, cursor, kept);
  value->current_size = kept;
  cursor += size;
}

template <Record T>
void serialise(const T& value, unsigned char*& cursor) {
  std::apply([&](auto... field) { (serialise(value.*field, cursor), ...); }, fieldsOf<T>());
}

template <Record T>
void deserialise(unsigned char*& cursor, T* value) {
  std::apply([&](auto... field) { (deserialise(cursor, &(value->*field)), ...); }, fieldsOf<T>());
}

// Signed integers default to the lowest value plus one (the negative of the largest), floating point
// to the most negative finite value, everything else to zero. A character is not a number: its
// default is zero even where char is signed.
template <Scalar T>
void setDefault(T* value) {
  if constexpr (std::is_same_v<T, char> || !std::is_signed_v<T>) {
    *value = 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    *value = std::numeric_limits<T>::lowest();
  } else {
    *value = std::numeric_limits<T>::min() + 1;
  }
}

template <Counted T>
void setDefault(T* value) {
  setDefault(&value->current_size);
  for (auto& character : value->data) setDefault(&character);
}

template <Record T>
void setDefault(T* value) {
  std::apply([&](auto... field) { (setDefault(&(value->*field)), ...); }, fieldsOf<T>());
}

}  // namespace zeq_value

#define ZEQ_DEFINE_SERIALISER(Type, serialiser, deserialiser, defaulter) \
  void serialiser(Serialiser_Argument<Type> data, unsigned char*& bufferptr) { zeq_value::serialise(data, bufferptr); }
#define ZEQ_DEFINE_DESERIALISER(Type, serialiser, deserialiser, defaulter) \
  void deserialiser(unsigned char*& bufferptr, Type* data) { zeq_value::deserialise(bufferptr, data); }
#define ZEQ_DEFINE_DEFAULTER(Type, serialiser, deserialiser, defaulter) \
  void defaulter(Type* ptr) { zeq_value::setDefault(ptr); }
