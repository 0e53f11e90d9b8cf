/*
 * Values are serialised and compared with hand-written big-endian bytes, then read back and
 * serialised again to show that nothing was lost. The tables of cases feed one checker, which also
 * compares how far the reading cursor moved. Separate tests cover a long mixed stream, what a
 * short read leaves behind, and sizes larger than a record's array, both when reading and when
 * writing. Every serialiser and deserialiser moves the cursor it is given, so calls must follow
 * one another in the order of the stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ELI_ECOA__deserialiser.hpp"
#include "ELI_ECOA__serialiser.hpp"
#include "ELI_In__deserialiser.hpp"
#include "ELI_Out__serialiser.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Room for the largest value of any type, so that a faulty serialiser that writes too much still
// writes into the test's own memory.
constexpr std::size_t ROOM = 2 * sizeof(zeq__LogItem);

// The comparison covers the whole object, including array bytes past current_size, so both sides
// must have started from zeroed memory to count as equal.
template <typename T>
bool sameValue(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// One value of a type and what it must encode as. Reading those bytes back must consume exactly them
// and give a value that encodes the same (for a counted record: the same meaningful bytes).
struct Case {
  std::string name;
  Bytes expected;
  std::function<Bytes()> encode;
  // The second argument receives the number of bytes that the reader consumed.
  std::function<Bytes(Bytes, std::size_t*)> readAndEncodeAgain;
};

template <typename T>
Bytes encoded(void (*serialise)(Serialiser_Argument<T>, unsigned char*&), const T& value) {
  Bytes buffer(ROOM);
  unsigned char* cursor = buffer.data();
  serialise(value, cursor);
  // The distance the cursor moved is the encoded length, so a serialiser that writes the right
  // bytes but moves too far or too little fails the comparison.
  buffer.resize(static_cast<std::size_t>(cursor - buffer.data()));
  return buffer;
}

// Both lambdas capture by copy, so a case owns its value and stays usable after the function that
// built it has returned.
template <typename T>
Case valueCase(std::string name, void (*serialise)(Serialiser_Argument<T>, unsigned char*&), void (*deserialise)(unsigned char*&, T*),
               T value, Bytes expected) {
  return {std::move(name), std::move(expected), [=] { return encoded(serialise, value); },
          [=](Bytes bytes, std::size_t* consumed) {
            // The input is padded with zeros to ROOM, so a reader that goes too far stays inside
            // the vector and is caught by the consumed count instead.
            bytes.resize(ROOM);
            unsigned char* cursor = bytes.data();
            auto read = std::make_unique<T>();
            // A non-zero fill keeps a field that the reader skipped from passing as a correctly
            // read zero.
            std::memset(read.get(), 0x5A, sizeof *read);
            deserialise(cursor, read.get());
            *consumed = static_cast<std::size_t>(cursor - bytes.data());
            return encoded(serialise, *read);
          }};
}

// The text must fit the record's array, since nothing here limits the copy. The terminator is not
// counted in current_size; the bytes after the text are zero because the value starts zeroed.
template <typename Counted>
Counted textOf(const char* text) {
  Counted value = {};
  value.current_size = static_cast<ECOA__uint32>(std::strlen(text));
  std::memcpy(value.data, text, value.current_size);
  return value;
}
ECOA__log logOf(const char* text) { return textOf<ECOA__log>(text); }
ECOA__pinfo_filename filenameOf(const char* text) { return textOf<ECOA__pinfo_filename>(text); }

std::vector<Case> ecoaCases() {
  // The expected bytes are written out by hand so that they do not depend on the code under test.
  // For -2.5, which is -1.25 times 2, the sign bit is set, the exponent field is 127 + 1 = 128 and
  // the fraction is 0.25, which gives C0 20 00 00. The value 999999999 is 0x3B9AC9FF. A boolean of
  // 7 must stay 7 and not be reduced to 1, and the subnormal double is built from its bits to
  // reach the lowest byte.
  return {
      valueCase("boolean8 kept as it is", serialise_ECOA__boolean8, deserialise_ECOA__boolean8, ECOA__boolean8{7},
                {0x07}),
      valueCase("int8 -2", serialise_ECOA__int8, deserialise_ECOA__int8, ECOA__int8{-2}, {0xFE}),
      valueCase("char8", serialise_ECOA__char8, deserialise_ECOA__char8, ECOA__char8{'a'}, {0x61}),
      valueCase("byte", serialise_ECOA__byte, deserialise_ECOA__byte, ECOA__byte{0xA5}, {0xA5}),
      valueCase("uint8", serialise_ECOA__uint8, deserialise_ECOA__uint8, ECOA__uint8{0xFF}, {0xFF}),
      valueCase("int16 -2", serialise_ECOA__int16, deserialise_ECOA__int16, ECOA__int16{-2}, {0xFF, 0xFE}),
      valueCase("uint16 258", serialise_ECOA__uint16, deserialise_ECOA__uint16, ECOA__uint16{258}, {0x01, 0x02}),
      valueCase("int32 -2", serialise_ECOA__int32, deserialise_ECOA__int32, ECOA__int32{-2}, {0xFF, 0xFF, 0xFF, 0xFE}),
      valueCase("uint32", serialise_ECOA__uint32, deserialise_ECOA__uint32, ECOA__uint32{0x01020304},
                {0x01, 0x02, 0x03, 0x04}),
      valueCase("int64 -2", serialise_ECOA__int64, deserialise_ECOA__int64, ECOA__int64{-2},
                {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
      valueCase("uint64", serialise_ECOA__uint64, deserialise_ECOA__uint64, ECOA__uint64{0x0102030405060708},
                {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
      valueCase("float32 1.0", serialise_ECOA__float32, deserialise_ECOA__float32, ECOA__float32{1.0f},
                {0x3F, 0x80, 0x00, 0x00}),
      valueCase("float32 -2.5", serialise_ECOA__float32, deserialise_ECOA__float32, ECOA__float32{-2.5f},
                {0xC0, 0x20, 0x00, 0x00}),
      valueCase("double64 1.0", serialise_ECOA__double64, deserialise_ECOA__double64, ECOA__double64{1.0},
                {0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      valueCase("double64 smallest subnormal", serialise_ECOA__double64, deserialise_ECOA__double64,
                std::bit_cast<ECOA__double64>(ECOA__uint64{1}), {0, 0, 0, 0, 0, 0, 0, 0x01}),
      valueCase("return_status", serialise_ECOA__return_status, deserialise_ECOA__return_status,
                ECOA__return_status{0x0A0B0C0D}, {0x0A, 0x0B, 0x0C, 0x0D}),
      valueCase("error_id", serialise_ECOA__error_id, deserialise_ECOA__error_id, ECOA__error_id{0x11223344},
                {0x11, 0x22, 0x33, 0x44}),
      valueCase("error_type", serialise_ECOA__error_type, deserialise_ECOA__error_type, ECOA__error_type{9},
                {0, 0, 0, 9}),
      valueCase("asset_id", serialise_ECOA__asset_id, deserialise_ECOA__asset_id, ECOA__asset_id{0xFFFFFFFE},
                {0xFF, 0xFF, 0xFF, 0xFE}),
      valueCase("asset_type", serialise_ECOA__asset_type, deserialise_ECOA__asset_type, ECOA__asset_type{256},
                {0, 0, 1, 0}),
      valueCase("recovery_action_type", serialise_ECOA__recovery_action_type, deserialise_ECOA__recovery_action_type,
                ECOA__recovery_action_type{2}, {0, 0, 0, 2}),
      valueCase("seek_whence_type", serialise_ECOA__seek_whence_type, deserialise_ECOA__seek_whence_type,
                ECOA__seek_whence_type{0x80000000}, {0x80, 0, 0, 0}),
      valueCase("hr_time", serialise_ECOA__hr_time, deserialise_ECOA__hr_time, ECOA__hr_time{1, 999999999},
                {0, 0, 0, 1, 0x3B, 0x9A, 0xC9, 0xFF}),
      valueCase("global_time", serialise_ECOA__global_time, deserialise_ECOA__global_time,
                ECOA__global_time{0x01020304, 5}, {1, 2, 3, 4, 0, 0, 0, 5}),
      valueCase("duration", serialise_ECOA__duration, deserialise_ECOA__duration, ECOA__duration{0, 0x00010000},
                {0, 0, 0, 0, 0, 1, 0, 0}),
      valueCase("log abc", serialise_ECOA__log, deserialise_ECOA__log, logOf("abc"), {0, 0, 0, 3, 0x61, 0x62, 0x63}),
      valueCase("log empty", serialise_ECOA__log, deserialise_ECOA__log, logOf(""), {0, 0, 0, 0}),
      valueCase("pinfo_filename", serialise_ECOA__pinfo_filename, deserialise_ECOA__pinfo_filename, filenameOf("f.b"),
                {0, 0, 0, 3, 'f', '.', 'b'}),
  };
}

// The item is returned through a pointer because it is too large to pass around on the stack with
// ease. make_unique zeroes it, which sameValue relies on for the array past the data.
std::unique_ptr<zeq__LogItem> logItem(ECOA__uint32 seq, ECOA__uint32 secs, ECOA__uint32 nsecs, const Bytes& data) {
  auto item = std::make_unique<zeq__LogItem>();
  item->seq = seq;
  item->timeStamp = {secs, nsecs};
  item->data.current_size = static_cast<ECOA__uint32>(data.size());
  // The copy has no limit of its own, so data may hold at most zeq__BLOB_MAXSIZE bytes. Empty data
  // copies nothing and leaves a size of 0.
  std::copy(data.begin(), data.end(), item->data.data);
  return item;
}

std::vector<Case> applicationCases() {
  auto blob = std::make_unique<zeq__BLOB>();
  blob->current_size = 2;
  blob->data[0] = 0;
  // A zero byte and 0xFF together show that the content is carried by its size, not ended at a
  // zero, and that the top bit survives.
  blob->data[1] = static_cast<ECOA__char8>(0xFF);
  // Dereferencing the temporary pointers from logItem works because valueCase takes its value by
  // copy before the full expression ends.
  return {
      valueCase("TimeStamp", serialise_zeq__TimeStamp, deserialise_zeq__TimeStamp, zeq__TimeStamp{0x0A0B0C0D, 7},
                {0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 7}),
      valueCase("BLOB", serialise_zeq__BLOB, deserialise_zeq__BLOB, *blob, {0, 0, 0, 2, 0x00, 0xFF}),
      valueCase("LogItem with an empty BLOB", serialise_zeq__LogItem, deserialise_zeq__LogItem, *logItem(1, 2, 3, {}),
                {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0}),
      valueCase("LogItem with data", serialise_zeq__LogItem, deserialise_zeq__LogItem,
                *logItem(0x01000000, 0, 0xFFFFFFFF, {'x', 'y'}),
                {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 'x', 'y'}),
  };
}

void checkCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace adds the case name to any failure below, which would otherwise show only bytes.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
    std::size_t consumed = 0;
    EXPECT_EQ(c.readAndEncodeAgain(c.expected, &consumed), c.expected);
    // Encoding again cannot reveal a reader that moved its cursor too far, so the distance is
    // compared separately.
    EXPECT_EQ(consumed, c.expected.size());
  }
}

}  // namespace

TEST(ValueEncoding, EcoaTypesEncodeBigEndianAndReadBack) { checkCases(ecoaCases()); }

TEST(ValueEncoding, ApplicationTypesEncodeFieldByFieldAndReadBack) { checkCases(applicationCases()); }

// Values of every kind back to back, none aligned: the readers must come back to the same values
// and stop where the writers stopped.
TEST(ValueEncoding, MixedSequenceRoundTripsAndBothCursorsAgree) {
  const ECOA__log log = logOf("sensor 3 high");
  const ECOA__pinfo_filename file = filenameOf("data.log");
  Bytes blobBytes(70000);
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, for
  // example 37 * 7 = 259 becomes 3. A lost or shifted byte therefore changes the content.
  for (std::size_t i = 0; i < blobBytes.size(); ++i) blobBytes[i] = static_cast<unsigned char>(i * 7);
  const auto item = logItem(42, 1700000000, 123456789, blobBytes);

  Bytes buffer(ROOM);
  unsigned char* out = buffer.data();
  // The single byte written first puts the int16 at offset 1 and the log at offset 3, so the
  // values that follow are not at their natural alignment.
  serialise_ECOA__boolean8(1, out);
  serialise_ECOA__int16(-300, out);
  serialise_ECOA__log(log, out);
  serialise_ECOA__double64(-0.1, out);
  serialise_zeq__LogItem(*item, out);
  serialise_ECOA__char8('z', out);
  serialise_ECOA__pinfo_filename(file, out);
  serialise_ECOA__int64(-9000000000, out);
  serialise_ECOA__duration({3, 4}, out);
  serialise_ECOA__float32(3.25f, out);
  const std::size_t written = static_cast<std::size_t>(out - buffer.data());
  // The sum comes to 70077 bytes. Each text adds a four-byte size to its characters, and the log
  // item adds sixteen bytes for its number, time and size before its 70000 data bytes.
  EXPECT_EQ(written, 1 + 2 + (4 + 13) + 8 + (16 + 70000) + 1 + (4 + 8) + 8 + 8 + 4);

  unsigned char* in = buffer.data();
  ECOA__boolean8 b;
  ECOA__int16 i16;
  // The counted records start zeroed because reading fills only the announced bytes, while
  // sameValue compares the whole array.
  ECOA__log readLog = {};
  ECOA__double64 d;
  auto readItem = std::make_unique<zeq__LogItem>();
  std::memset(readItem.get(), 0, sizeof *readItem);
  ECOA__char8 c;
  ECOA__pinfo_filename readFile = {};
  ECOA__int64 i64;
  ECOA__duration duration;
  ECOA__float32 f;
  // The reads must follow the order of the writes exactly, as the stream holds no type marks that
  // could bring a reader back in step.
  deserialise_ECOA__boolean8(in, &b);
  deserialise_ECOA__int16(in, &i16);
  deserialise_ECOA__log(in, &readLog);
  deserialise_ECOA__double64(in, &d);
  deserialise_zeq__LogItem(in, readItem.get());
  deserialise_ECOA__char8(in, &c);
  deserialise_ECOA__pinfo_filename(in, &readFile);
  deserialise_ECOA__int64(in, &i64);
  deserialise_ECOA__duration(in, &duration);
  deserialise_ECOA__float32(in, &f);

  EXPECT_EQ(in, out);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(i16, -300);
  EXPECT_TRUE(sameValue(readLog, log));
  // Exact equality is right even for -0.1, which has no exact binary form, because the bits are
  // carried over without any conversion.
  EXPECT_EQ(d, -0.1);
  EXPECT_TRUE(sameValue(*readItem, *item));
  EXPECT_EQ(c, 'z');
  EXPECT_TRUE(sameValue(readFile, file));
  EXPECT_EQ(i64, -9000000000);
  EXPECT_EQ(duration.seconds, 3u);
  EXPECT_EQ(duration.nanoseconds, 4u);
  EXPECT_EQ(f, 3.25f);
}

TEST(ValueEncoding, ReadingAShorterTextKeepsTheRestOfTheArray) {
  // The old text has 18 characters and the new one 3, so characters 3 to 17 must survive the read.
  ECOA__log log = logOf("a much longer text");
  const Bytes encoded = {0, 0, 0, 3, 'a', 'b', 'c'};
  Bytes buffer = encoded;
  unsigned char* cursor = buffer.data();
  deserialise_ECOA__log(cursor, &log);
  EXPECT_EQ(cursor - buffer.data(), 7);
  EXPECT_EQ(log.current_size, 3u);
  // The string is built with an explicit length of 18 to look past the new size: "abc" replaces "a
  // m" and "uch longer text" remains.
  EXPECT_EQ(std::string(log.data, 18), "abcuch longer text");
  EXPECT_EQ(log.data[18], '\0');
}

namespace {

// A counted record behind a guard that a copy past its array would overwrite.
template <typename T>
struct Guarded {
  T value;
  // The guard is larger than the 44 surplus bytes announced by the test below, so a copy that is
  // not cut still ends inside this object.
  unsigned char guard[64];
};

// A stream that announces more bytes than the record holds, followed by a marker value: the copy
// stops at the capacity, the size read is cut to it, and the marker is still found where it was
// written.
template <typename T>
void checkOversizedSizeIsCutOnRead(void (*deserialise)(unsigned char*&, T*), ECOA__uint32 capacity) {
  // A capacity of 256, for instance, would announce 300 bytes, and the four size bytes would be 0,
  // 0, 1 and 44. The stream really holds all the announced bytes, so only the target is too small.
  const ECOA__uint32 announced = capacity + 44;
  Bytes stream(4 + announced + 4);
  stream[0] = static_cast<unsigned char>(announced >> 24);
  stream[1] = static_cast<unsigned char>(announced >> 16);
  stream[2] = static_cast<unsigned char>(announced >> 8);
  stream[3] = static_cast<unsigned char>(announced);
  // The values run from 1 to 251 and are never zero, so they differ from the zeroed target. The
  // period of 251 makes a copy shifted by a power of two visible.
  for (ECOA__uint32 i = 0; i < announced; ++i) stream[4 + i] = static_cast<unsigned char>(1 + i % 251);
  const unsigned char marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(&stream[4 + announced], marker, 4);

  auto target = std::make_unique<Guarded<T>>();
  std::memset(target.get(), 0, sizeof *target);
  // The guard gets its own value after the whole object has been zeroed; the reverse order would
  // wipe it.
  std::memset(target->guard, 0x77, sizeof target->guard);
  unsigned char* cursor = stream.data();
  deserialise(cursor, &target->value);

  EXPECT_EQ(target->value.current_size, capacity);
  EXPECT_EQ(std::memcmp(target->value.data, &stream[4], capacity), 0);
  // The assertion leaves this helper at the first damaged byte instead of reporting up to 64 of
  // them.
  for (unsigned char g : target->guard) ASSERT_EQ(g, 0x77) << "copied past the array";
  // The cursor must pass all announced bytes, including those not copied. Stopping at the capacity
  // would make the next read take surplus data for a value.
  EXPECT_EQ(cursor, &stream[4 + announced]);
  ECOA__uint32 next;
  deserialise_ECOA__uint32(cursor, &next);
  EXPECT_EQ(next, 0xDEADBEEFu);
}

// A value whose size exceeds its capacity goes out as a full record that says it is full, so the
// stream stays one that its reader can follow.
template <typename T>
void checkOversizedSizeIsCutOnWrite(void (*serialise)(Serialiser_Argument<T>, unsigned char*&), void (*deserialise)(unsigned char*&, T*),
                                    ECOA__uint32 capacity) {
  // One size lies just past the limit and the other is the largest possible. Adding the four size
  // bytes to 0xFFFFFFFF in 32 bits would wrap to 3, so a bound computed that way would be missed
  // by the first size alone.
  for (ECOA__uint32 size : {capacity + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    auto value = std::make_unique<T>();
    value->current_size = size;
    // Only the capacity is filled, whatever current_size claims, because the array holds no more.
    for (ECOA__uint32 i = 0; i < capacity; ++i) value->data[i] = static_cast<ECOA__char8>('A' + i % 26);

    // The fill 0xEE is not a letter, so the first byte after the record shows whether the
    // serialiser wrote beyond it.
    Bytes buffer(ROOM, 0xEE);
    unsigned char* cursor = buffer.data();
    serialise(*value, cursor);
    // A wrong length ends the helper here, since the checks below index and read by that length.
    ASSERT_EQ(cursor - buffer.data(), 4 + static_cast<std::ptrdiff_t>(capacity));
    EXPECT_EQ(buffer[4 + capacity], 0xEE);

    auto read = std::make_unique<T>();
    unsigned char* in = buffer.data();
    deserialise(in, read.get());
    EXPECT_EQ(in, cursor);
    // The reader sees the cut size, which shows that the size field itself was reduced and not
    // just the data.
    EXPECT_EQ(read->current_size, capacity);
    EXPECT_EQ(std::memcmp(read->data, value->data, capacity), 0);
  }
}

}  // namespace

// Each block has its own trace because the shared helpers report the same lines for every type.
TEST(ValueEncoding, OversizedCurrentSizeNeverPassesTheArray) {
  {
    SCOPED_TRACE("ECOA__log");
    checkOversizedSizeIsCutOnRead(deserialise_ECOA__log, ECOA__LOG_MAXSIZE);
    checkOversizedSizeIsCutOnWrite(serialise_ECOA__log, deserialise_ECOA__log, ECOA__LOG_MAXSIZE);
  }
  {
    SCOPED_TRACE("ECOA__pinfo_filename");
    checkOversizedSizeIsCutOnRead(deserialise_ECOA__pinfo_filename, ECOA__LOG_MAXSIZE);
    checkOversizedSizeIsCutOnWrite(serialise_ECOA__pinfo_filename, deserialise_ECOA__pinfo_filename, ECOA__LOG_MAXSIZE);
  }
  {
    SCOPED_TRACE("zeq__BLOB");
    checkOversizedSizeIsCutOnRead(deserialise_zeq__BLOB, zeq__BLOB_MAXSIZE);
    checkOversizedSizeIsCutOnWrite(serialise_zeq__BLOB, deserialise_zeq__BLOB, zeq__BLOB_MAXSIZE);
  }
}

TEST(ValueEncoding, LogItemCarriesAFullBlobAndCutsAnOversizedOne) {
  Bytes full(zeq__BLOB_MAXSIZE);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<unsigned char>(i % 253);
  // Sizes equal to the capacity are the largest that must pass through unchanged.
  auto item = logItem(5, 6, 7, full);

  Bytes buffer(ROOM);
  unsigned char* out = buffer.data();
  serialise_zeq__LogItem(*item, out);
  // The sixteen bytes are four for the number, eight for the time and four for the BLOB's size.
  EXPECT_EQ(out - buffer.data(), 16 + static_cast<std::ptrdiff_t>(zeq__BLOB_MAXSIZE));

  item->data.current_size = zeq__BLOB_MAXSIZE + 1;
  // A second cursor keeps out at the end of the first item, so the lengths of the two encodings
  // can be compared. Both fit in the buffer, as ROOM is twice the size of an item.
  unsigned char* cut = out;
  serialise_zeq__LogItem(*item, cut);
  EXPECT_EQ(cut - out, out - buffer.data()) << "an oversized BLOB goes out as a full one";

  unsigned char* in = buffer.data();
  auto read = std::make_unique<zeq__LogItem>();
  for (int i = 0; i < 2; ++i) {
    std::memset(read.get(), 0, sizeof *read);
    deserialise_zeq__LogItem(in, read.get());
    // The size was raised above the capacity for the second write. It is set back here because
    // both encodings must read as a full item.
    item->data.current_size = zeq__BLOB_MAXSIZE;
    EXPECT_TRUE(sameValue(*read, *item));
  }
  EXPECT_EQ(in, cut);
}
