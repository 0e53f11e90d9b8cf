// The wire bytes of each layout, written out: every value's place and byte order, and every length
// too short to decode.
#include "ELI_wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<ECOA__uint8>;
using eli_wire::FragmentHeader;
using eli_wire::MessageHeader;

// The encoders return a `std::array` whose length is part of its type. Copied into a `Bytes`,
// results of different lengths can be compared with one expected value, and a wrong length fails
// the comparison instead of the build.
template <std::size_t Size>
Bytes bytesOf(const std::array<ECOA__uint8, Size>& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// The first `length` bytes of `bytes` in a heap block of exactly that length, so that a decoder
// reading past its end is caught by the address sanitizer.
struct Exact {
  // `length` may not exceed `bytes.size()`: the copy doesn't check it, so the callers keep to that
  // bound. A length of 0 is fine, since it gives an empty block and copies nothing.
  Exact(const Bytes& bytes, std::size_t length) : block(new ECOA__uint8[length]), size(length) {
    std::memcpy(block.get(), bytes.data(), length);
  }
  // The view borrows the block, so it may be used only while this object lives. The tests
  // therefore keep each `Exact` in a named local.
  eli_wire::ByteView view() const { return {block.get(), size}; }
  std::unique_ptr<ECOA__uint8[]> block;
  std::size_t size;
};

}  // namespace

// The PD's first datagram, as the protocol fixes it byte by byte, built at compile time.
static_assert(eli_wire::datagram(FragmentHeader{1, FRAGMENT_BEGIN_END, 1, 0},
                                 eli_wire::platformMessage(OWN_PD_ID, PLATFORM_STATUS,
                                                           PlatformStatus{PD_STATUS_DOWN, DEPLOYMENT_ID})) ==
              std::array<ECOA__uint8, 32>{0x31, 0x01, 0x00, 0x00, 0xEC, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00,
                                          0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7C, 0x22});

TEST(EliWire, ThePlatformMessagesOfThisPd) {
  // A 20-byte header and an 8-byte payload. Bytes 12 to 15 hold the payload's length, 8; the
  // payload is the status, 0, then the deployment ID, 0x00017C22.
  const Bytes down = {0xEC, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7C, 0x22};
  Bytes up = down;
  // The status fills bytes 20 to 23, most significant first, so its lowest byte is the last one:
  // this alone turns the down message into the up message.
  up[23] = 0x01;
  // The payload is a single four-byte field, so the length in bytes 12 to 15 is 4 and the message
  // ends after 24 bytes.
  const Bytes pullAll = {0xEC, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04,
                         0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(
      bytesOf(eli_wire::platformMessage(OWN_PD_ID, PLATFORM_STATUS, PlatformStatus{PD_STATUS_DOWN, DEPLOYMENT_ID})),
      down);
  EXPECT_EQ(bytesOf(eli_wire::platformMessage(OWN_PD_ID, PLATFORM_STATUS, PlatformStatus{PD_STATUS_UP, DEPLOYMENT_ID})),
            up);
  EXPECT_EQ(bytesOf(eli_wire::platformMessage(OWN_PD_ID, VERSIONED_DATA_PULL, VersionedDataPull{EUID_ALL})), pullAll);

  const auto header = eli_wire::decodeMessageHeader(down);
  // An assertion that ends the test, because the next line dereferences the optional, which is
  // undefined when it is empty.
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (MessageHeader{ECOA_MARK, ELI_VERSION, ELI_DOMAIN_PD, OWN_PD_ID, PLATFORM_STATUS, 8, 0}));
  // The record decoder expects the payload alone, so the header's bytes are skipped first.
  const auto status = eli_wire::decodeRecord<PlatformStatus>(eli_wire::ByteView(up).subspan(ELI_HEADER_SIZE));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, PD_STATUS_UP);
  EXPECT_EQ(status->deploymentID, DEPLOYMENT_ID);
  const auto pull = eli_wire::decodeRecord<VersionedDataPull>(eli_wire::ByteView(pullAll).subspan(ELI_HEADER_SIZE));
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->euid, EUID_ALL);
}

// A value of different bytes in every field, so that a field in the wrong place or in the wrong
// order shows.
TEST(EliWire, EveryFieldOfTheHeaderInItsPlace) {
  // Two bytes, two single bytes and four times four bytes make up the 20 of the header.
  const MessageHeader header = {0xEC0A, 0x12, 0x34, 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
  const Bytes bytes = {0xEC, 0x0A, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                       0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  EXPECT_EQ(bytesOf(eli_wire::encode(header)), bytes);
  EXPECT_EQ(eli_wire::decodeMessageHeader(bytes), header);

  // The other overload takes the header as a struct that still holds the received byte order.
  // Copying the bytes in needs no aligned source, but the struct may not be larger than the 20
  // bytes there are.
  ELIHeader asReceived;
  std::memcpy(&asReceived, bytes.data(), sizeof asReceived);
  EXPECT_EQ(eli_wire::decodeMessageHeader(asReceived), header);

  // A header of another mark is still read: telling it apart is the reader's business.
  const Bytes unmarked = {0xCE, 0x0A, 0x02, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(eli_wire::decodeMessageHeader(unmarked)->ecoaMark, 0xCE0A);
}

TEST(EliWire, EveryRecordAndItsFields) {
  EXPECT_EQ(bytesOf(eli_wire::encode(PlatformStatus{0x01020304, 0x05060708})),
            (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  EXPECT_EQ(bytesOf(eli_wire::encode(DeploymentChangeRequest{0x0A0B0C0D})), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(bytesOf(eli_wire::encode(DeploymentChangeRequestAck{0x11223344})), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(bytesOf(eli_wire::encode(VersionedDataPull{0x00000102})), (Bytes{0x00, 0x00, 0x01, 0x02}));
  // A value with its top bit set, which a signed 32-bit step on the way would turn negative.
  EXPECT_EQ(bytesOf(eli_wire::encode(UnknownOperation{0xFEDCBA98})), (Bytes{0xFE, 0xDC, 0xBA, 0x98}));

  const Bytes status = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const auto decoded = eli_wire::decodeRecord<PlatformStatus>(status);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->status, 0x01020304u);
  EXPECT_EQ(decoded->deploymentID, 0x05060708u);
  EXPECT_EQ(eli_wire::decodeRecord<UnknownOperation>(Bytes{0xFE, 0xDC, 0xBA, 0x98})->euid, 0xFEDCBA98u);

  // A field is read where the record puts it, also from a payload that holds only part of it.
  EXPECT_EQ(eli_wire::decodeField(status, offsetof(PlatformStatus, deploymentID)), 0x05060708u);
  // Four bytes are just enough for the field at offset 0, though decoding the whole record would
  // need eight.
  EXPECT_EQ(eli_wire::decodeField(eli_wire::ByteView(status).first(4), offsetof(PlatformStatus, status)), 0x01020304u);
}

TEST(EliWire, FragmentHeadersOfEveryPartAtTheirExtremes) {
  struct Case {
    FragmentHeader header;
    Bytes bytes;
  };
  // The first byte holds the part in bits 4-5 and the platform ID in bits 0-3: part 2 with ID 15
  // gives 0x2F. The last two bytes are one number, high byte first, so 258 is sent as 0x01, 0x02.
  const std::vector<Case> cases = {
      {{0, FRAGMENT_BEGIN, 0, 0}, {0x00, 0x00, 0x00, 0x00}},
      {{15, FRAGMENT_BEGIN, 255, 0xFFFF}, {0x0F, 0xFF, 0xFF, 0xFF}},
      {{0, FRAGMENT_MIDDLE, 255, 1}, {0x10, 0xFF, 0x00, 0x01}},
      {{15, FRAGMENT_MIDDLE, 0, 0x8000}, {0x1F, 0x00, 0x80, 0x00}},
      {{1, FRAGMENT_END, 1, 258}, {0x21, 0x01, 0x01, 0x02}},
      {{15, FRAGMENT_END, 128, 0x00FF}, {0x2F, 0x80, 0x00, 0xFF}},
      {{0, FRAGMENT_BEGIN_END, 0, 0xFFFF}, {0x30, 0x00, 0xFF, 0xFF}},
      {{15, FRAGMENT_BEGIN_END, 255, 0}, {0x3F, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // All cases fail on the same lines, so the trace tells which one it was.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(bytesOf(eli_wire::encode(c.header)), c.bytes);
    EXPECT_EQ(eli_wire::decodeFragmentHeader(c.bytes), c.header);
  }

  // Bits 6-7 are sent as 0 and ignored on receipt; a platform ID or part beyond its bits is cut.
  EXPECT_EQ(eli_wire::decodeFragmentHeader(Bytes{0xF5, 0x07, 0x00, 0x09}),
            (FragmentHeader{5, FRAGMENT_BEGIN_END, 7, 9}));
  // Only the low four bits of the ID and the low two of the part remain: 0x0F and 3 << 4 make
  // 0x3F, and neither spills into bits 6-7.
  EXPECT_EQ(bytesOf(eli_wire::encode(FragmentHeader{0xFF, 0xFF, 2, 3})), (Bytes{0x3F, 0x02, 0x00, 0x03}));
  EXPECT_EQ(bytesOf(eli_wire::datagram(FragmentHeader{2, FRAGMENT_END, 3, 4}, std::array<ECOA__uint8, 2>{0xAB, 0xCD})),
            (Bytes{0x22, 0x03, 0x00, 0x04, 0xAB, 0xCD}));
}

TEST(EliWire, AMessageOfAnyPayload) {
  const Bytes payload = {0xAA, 0xBB, 0xCC};
  // 20 bytes of header and 3 of payload. The filling, 0x55, occurs nowhere in the expected bytes,
  // so a byte left unwritten shows.
  Bytes message(23, 0x55);
  ASSERT_TRUE(eli_wire::encodeMessage(message, ELI_DOMAIN_SERVICE_OP, 0x0102, 0x03040506, payload));
  EXPECT_EQ(message, (Bytes{0xEC, 0x0A, 0x02, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                            0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));

  // Without a payload the message is the header alone, with a length of 0. The zeros at its end
  // must be written too, over the filling.
  Bytes empty(20, 0x55);
  ASSERT_TRUE(eli_wire::encodeMessage(empty, ELI_DOMAIN_PD, PF_MANAGER_PD_ID, PLATFORM_STATUS_REQUEST, {}));
  EXPECT_EQ(empty, (Bytes{0xEC, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // A buffer of any other length is left as it was.
  for (std::size_t length : {0u, 19u, 22u, 24u}) {
    SCOPED_TRACE(length);
    // The payload needs exactly 23 bytes: 22 and 24 miss that by one on either side, and 19 can't
    // even hold the header.
    Bytes other(length, 0x55);
    EXPECT_FALSE(eli_wire::encodeMessage(other, ELI_DOMAIN_PD, 1, 1, payload));
    EXPECT_EQ(other, Bytes(length, 0x55));
  }
}

TEST(EliWire, EveryLengthTooShortDecodesToNothing) {
  const Bytes whole = {0x31, 0x01, 0x00, 0x00, 0xEC, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                       0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x7C, 0x22};
  // Dropping the 4 bytes of the fragment header leaves a message of 28 bytes; dropping its 20-byte
  // header leaves a payload of 8.
  const Bytes message(whole.begin() + 4, whole.end());
  const Bytes payload(message.begin() + 20, message.end());
  // The full length is included, so each decoder is also seen to succeed once it has enough bytes.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    const Exact datagram(whole, length);
    EXPECT_EQ(eli_wire::decodeFragmentHeader(datagram.view()).has_value(), length >= 4);
    // Past 28 bytes there is no more message to copy, and `Exact` would read beyond its source.
    // The payload has the same guard at 8.
    if (length <= message.size()) {
      const Exact exact(message, length);
      EXPECT_EQ(eli_wire::decodeMessageHeader(exact.view()).has_value(), length >= 20);
    }
    if (length <= payload.size()) {
      const Exact exact(payload, length);
      EXPECT_EQ(eli_wire::decodeRecord<PlatformStatus>(exact.view()).has_value(), length >= 8);
      EXPECT_EQ(eli_wire::decodeRecord<VersionedDataPull>(exact.view()).has_value(), length >= 4);
      EXPECT_EQ(eli_wire::decodeField(exact.view(), offsetof(PlatformStatus, status)).has_value(), length >= 4);
      // A field needs its offset plus its own four bytes: 4 + 4 = 8 here, against 4 for the
      // status.
      EXPECT_EQ(eli_wire::decodeField(exact.view(), offsetof(PlatformStatus, deploymentID)).has_value(), length >= 8);
      // The offset exceeds even the longest payload. A bound worked out as size minus offset would
      // wrap around in unsigned arithmetic, 8 - 9 becoming a huge number, and let the read
      // through.
      EXPECT_FALSE(eli_wire::decodeField(exact.view(), 9).has_value()) << "an offset past the end";
    }
  }
}
