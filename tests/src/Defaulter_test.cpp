/*
 * Each defaulting function is run on memory filled with a pattern, and the result is judged by the
 * bytes its serialiser writes. A table pairs every type under test with its expected bytes, and
 * one loop walks the table. Two further tests look at the values in memory, because an encoding
 * cannot show everything: one compares floating-point limits, the other checks the array bytes
 * that an empty counted record does not send.
 */
#include "Defaulter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ELI_ECOA__serialiser.hpp"
#include "ELI_Out__serialiser.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// A variable full of a pattern that no default has, defaulted, then encoded: the bytes show the
// default without trusting the defaulter's own notion of the type.
template <typename T>
std::function<Bytes()> defaultedAndEncoded(void (*defaulter)(T*), void (*serialise)(Serialiser_Argument<T>, unsigned char*&)) {
  // The lambda copies the two function pointers and does its work only when the test loop calls
  // it. The value lives on the heap because some of the types are large.
  return [=] {
    auto value = std::make_unique<T>();
    std::memset(value.get(), 0xA5, sizeof *value);
    defaulter(value.get());
    Bytes buffer(sizeof(T) + 16);
    unsigned char* cursor = buffer.data();
    serialise(*value, cursor);
    // Cutting the buffer to what the cursor passed makes the comparison check the length as well
    // as the content.
    buffer.resize(static_cast<std::size_t>(cursor - buffer.data()));
    return buffer;
  };
}

// Braces do not protect commas in macro arguments, so {0x80, 0x01} arrives as two arguments and
// __VA_ARGS__ joins them again.
#define CASE(type, ...) \
  { #type, defaultedAndEncoded(default_##type, serialise_##type), Bytes __VA_ARGS__ }

struct Case {
  std::string name;
  std::function<Bytes()> encodeDefault;
  Bytes expected;
};

}  // namespace

TEST(Defaults, EveryTypeDefaultsToItsValue) {
  const Bytes zero4(4, 0), zero8(8, 0);
  // The signed integers default to one above their minimum: 0x8001 is -32767, where the minimum
  // would be 0x8000. Counted records expect just a zero size of four bytes; the log item adds its
  // number and time, giving sixteen.
  const Case cases[] = {
      CASE(ECOA__boolean8, {0x00}),
      CASE(ECOA__int8, {0x81}),
      CASE(ECOA__char8, {0x00}),
      CASE(ECOA__byte, {0x00}),
      CASE(ECOA__int16, {0x80, 0x01}),
      CASE(ECOA__int32, {0x80, 0x00, 0x00, 0x01}),
      CASE(ECOA__int64, {0x80, 0, 0, 0, 0, 0, 0, 0x01}),
      CASE(ECOA__uint8, {0x00}),
      CASE(ECOA__uint16, {0x00, 0x00}),
      CASE(ECOA__uint32, {zero4}),
      CASE(ECOA__uint64, {zero8}),
      CASE(ECOA__float32, {0xFF, 0x7F, 0xFF, 0xFF}),
      CASE(ECOA__double64, {0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      CASE(ECOA__return_status, {zero4}),
      CASE(ECOA__hr_time, {zero8}),
      CASE(ECOA__global_time, {zero8}),
      CASE(ECOA__duration, {zero8}),
      CASE(ECOA__log, {zero4}),
      CASE(ECOA__error_id, {zero4}),
      CASE(ECOA__error_type, {zero4}),
      CASE(ECOA__asset_id, {zero4}),
      CASE(ECOA__asset_type, {zero4}),
      CASE(ECOA__recovery_action_type, {zero4}),
      CASE(ECOA__pinfo_filename, {zero4}),
      CASE(ECOA__seek_whence_type, {zero4}),
      CASE(zeq__BLOB, {zero4}),
      CASE(zeq__TimeStamp, {zero8}),
      CASE(zeq__LogItem, (Bytes(16, 0))),
  };
  for (const Case& c : cases) EXPECT_EQ(c.encodeDefault(), c.expected) << c.name;
}

TEST(Defaults, FloatingPointDefaultsAreTheMostNegativeFiniteValues) {
  ECOA__float32 f = 0;
  ECOA__double64 d = 0;
  default_ECOA__float32(&f);
  default_ECOA__double64(&d);
  EXPECT_EQ(f, -std::numeric_limits<float>::max());
  EXPECT_EQ(d, -std::numeric_limits<double>::max());
}

TEST(Defaults, CountedRecordsClearTheirWholeArray) {
  auto log = std::make_unique<ECOA__log>();
  auto name = std::make_unique<ECOA__pinfo_filename>();
  auto item = std::make_unique<zeq__LogItem>();
  // The pattern makes any byte that the defaulter leaves alone show up as non-zero.
  std::memset(log.get(), 0xA5, sizeof *log);
  std::memset(name.get(), 0xA5, sizeof *name);
  std::memset(item.get(), 0xA5, sizeof *item);
  default_ECOA__log(log.get());
  default_ECOA__pinfo_filename(name.get());
  default_zeq__LogItem(item.get());

  const auto allZero = [](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  // The whole object is checked, so array bytes beyond a size of zero count too, though no
  // encoding would carry them.
  EXPECT_TRUE(allZero(log.get(), sizeof *log));
  EXPECT_TRUE(allZero(name.get(), sizeof *name));
  EXPECT_TRUE(allZero(item.get(), sizeof *item));
}
