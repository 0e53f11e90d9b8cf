// The value types that cross between PDs, each with the names of its serialiser, deserialiser and
// defaulter. Every unit of the value support expands these tables, so a type added here gets all
// three functions and a type cannot get one of them without the others.
#pragma once

#include <type_traits>

#include "ECOA.hpp"
#include "zeq.hpp"

// A serialiser only reads its value: numbers come by value, records by reference to const, so that
// a LogItem's 100 kB are not copied once more on every call before they are written out.
template <typename T>
using Serialiser_Argument = std::conditional_t<std::is_arithmetic_v<T>, T, const T&>;

// X(type, serialiser, deserialiser, defaulter)
#define ZEQ_ECOA_VALUE_TYPES(X)                                                                               \
  X(ECOA__boolean8, serialise_ECOA__boolean8, deserialise_ECOA__boolean8, default_ECOA__boolean8)             \
  X(ECOA__int8, serialise_ECOA__int8, deserialise_ECOA__int8, default_ECOA__int8)                             \
  X(ECOA__char8, serialise_ECOA__char8, deserialise_ECOA__char8, default_ECOA__char8)                         \
  X(ECOA__byte, serialise_ECOA__byte, deserialise_ECOA__byte, default_ECOA__byte)                             \
  X(ECOA__int16, serialise_ECOA__int16, deserialise_ECOA__int16, default_ECOA__int16)                         \
  X(ECOA__int32, serialise_ECOA__int32, deserialise_ECOA__int32, default_ECOA__int32)                         \
  X(ECOA__int64, serialise_ECOA__int64, deserialise_ECOA__int64, default_ECOA__int64)                         \
  X(ECOA__uint8, serialise_ECOA__uint8, deserialise_ECOA__uint8, default_ECOA__uint8)                         \
  X(ECOA__uint16, serialise_ECOA__uint16, deserialise_ECOA__uint16, default_ECOA__uint16)                     \
  X(ECOA__uint32, serialise_ECOA__uint32, deserialise_ECOA__uint32, default_ECOA__uint32)                     \
  X(ECOA__uint64, serialise_ECOA__uint64, deserialise_ECOA__uint64, default_ECOA__uint64)                     \
  X(ECOA__float32, serialise_ECOA__float32, deserialise_ECOA__float32, default_ECOA__float32)                 \
  X(ECOA__double64, serialise_ECOA__double64, deserialise_ECOA__double64, default_ECOA__double64)             \
  X(ECOA__return_status, serialise_ECOA__return_status, deserialise_ECOA__return_status,                      \
    default_ECOA__return_status)                                                                              \
  X(ECOA__hr_time, serialise_ECOA__hr_time, deserialise_ECOA__hr_time, default_ECOA__hr_time)                 \
  X(ECOA__global_time, serialise_ECOA__global_time, deserialise_ECOA__global_time, default_ECOA__global_time) \
  X(ECOA__duration, serialise_ECOA__duration, deserialise_ECOA__duration, default_ECOA__duration)             \
  X(ECOA__log, serialise_ECOA__log, deserialise_ECOA__log, default_ECOA__log)                                 \
  X(ECOA__error_id, serialise_ECOA__error_id, deserialise_ECOA__error_id, default_ECOA__error_id)             \
  X(ECOA__error_type, serialise_ECOA__error_type, deserialise_ECOA__error_type, default_ECOA__error_type)     \
  X(ECOA__asset_id, serialise_ECOA__asset_id, deserialise_ECOA__asset_id, default_ECOA__asset_id)             \
  X(ECOA__asset_type, serialise_ECOA__asset_type, deserialise_ECOA__asset_type, default_ECOA__asset_type)     \
  X(ECOA__recovery_action_type, serialise_ECOA__recovery_action_type, deserialise_ECOA__recovery_action_type, \
    default_ECOA__recovery_action_type)                                                                       \
  X(ECOA__pinfo_filename, serialise_ECOA__pinfo_filename, deserialise_ECOA__pinfo_filename,                   \
    default_ECOA__pinfo_filename)                                                                             \
  X(ECOA__seek_whence_type, serialise_ECOA__seek_whence_type, deserialise_ECOA__seek_whence_type,             \
    default_ECOA__seek_whence_type)

// The application types of the zeq type library.
#define ZEQ_APPLICATION_VALUE_TYPES(X)                                                                  \
  X(zeq__BLOB, serialise_zeq__BLOB, deserialise_zeq__BLOB, default_zeq__BLOB)                           \
  X(zeq__TimeStamp, serialise_zeq__TimeStamp, deserialise_zeq__TimeStamp, default_zeq__TimeStamp)       \
  X(zeq__LogItem, serialise_zeq__LogItem, deserialise_zeq__LogItem, default_zeq__LogItem)

// A serialiser writes at the cursor and moves it past what it wrote; a deserialiser reads at the
// cursor and moves it past the encoded value. Neither checks the buffer: the caller provides room
// for what it writes and reads only what its message holds.
#define ZEQ_DECLARE_SERIALISER(Type, serialiser, deserialiser, defaulter) \
  void serialiser(Serialiser_Argument<Type> data, unsigned char*& bufferptr);
#define ZEQ_DECLARE_DESERIALISER(Type, serialiser, deserialiser, defaulter) \
  void deserialiser(unsigned char*& bufferptr, Type* data);
#define ZEQ_DECLARE_DEFAULTER(Type, serialiser, deserialiser, defaulter) void defaulter(Type* ptr);
