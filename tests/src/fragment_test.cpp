// Cutting messages into fragments: sizes at every boundary, header bytes, counters.
#include "fragment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// cut() carries the checks that hold for any message: it builds one, has fragment() split it,
// compares the number of pieces with fragmentsFor(), and joins the data behind the headers to see
// that the message comes back. It returns copies of the fragments, in which the tests then read
// sizes and header bytes. The counter goes in by reference, so a test picks its start value and
// sees where it ends.
struct Produced {
  std::vector<std::vector<ECOA__uint8>> fragments;
};

// Fragments `size` bytes of a counting pattern and takes the buffers over.
Produced cut(ECOA__uint32 size, ECOA__uint16& counter, ECOA__uint8 plid = 1, ECOA__uint8 chanid = 1) {
  std::vector<ECOA__uint8> message(size);
  // The added i / 65503 moves the pattern on by one per full fragment: fragment k starts with 26 *
  // k modulo 256 (0, 26, 52, ...), so swapped fragments fail the comparison.
  for (ECOA__uint32 i = 0; i < size; ++i) message[i] = static_cast<ECOA__uint8>(i * 7 + i / 65503);
  // One object more than needed, preset to nullptr, to show a write past the end.
  std::vector<fragmentObj_t> objects(fragmentsFor(size) + 1, fragmentObj_t{nullptr, 0xDEAD});
  const ECOA__uint32 count = fragment(plid, chanid, counter, message.data(), size, objects.data());
  EXPECT_EQ(count, fragmentsFor(size));
  EXPECT_EQ(objects[count].fragment, nullptr) << "nothing beyond the fragments it returns";
  Produced produced;
  std::vector<ECOA__uint8> joined;
  for (ECOA__uint32 i = 0; i < count; ++i) {
    produced.fragments.emplace_back(objects[i].fragment, objects[i].fragment + objects[i].sizeOfFragment);
    joined.insert(joined.end(), objects[i].fragment + 4, objects[i].fragment + objects[i].sizeOfFragment);
    // The buffers belong to the caller once fragment() returns, so they are copied before this.
    free(objects[i].fragment);
  }
  EXPECT_EQ(joined, message) << "the data of the fragments, in order, is the message";
  return produced;
}

}  // namespace

TEST(Fragment, SizesAndPartsAtEveryBoundary) {
  struct Case {
    ECOA__uint32 size;
    std::vector<ECOA__uint8> parts;
    std::vector<ECOA__uint32> fragmentSizes;
  };
  // A full fragment is 4 header bytes and 65503 data bytes. 131006 is exactly two of them and
  // needs no third; one byte more gives a third of 4 + 1 = 5. An empty message still makes one
  // fragment, a bare header.
  const std::vector<Case> cases = {
      {0, {0x30}, {4}},
      {1, {0x30}, {5}},
      {65503, {0x30}, {65507}},
      {65504, {0x00, 0x20}, {65507, 5}},
      {131006, {0x00, 0x20}, {65507, 65507}},
      {131007, {0x00, 0x10, 0x20}, {65507, 65507, 5}},
      {327515, {0x00, 0x10, 0x10, 0x10, 0x20}, {65507, 65507, 65507, 65507, 65507}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ECOA__uint16 counter = 0;
    const Produced produced = cut(c.size, counter);
    ASSERT_EQ(produced.fragments.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const auto& f = produced.fragments[i];
      EXPECT_EQ(f.size(), c.fragmentSizes[i]);
      EXPECT_EQ(f[0], c.parts[i] | 0x01) << "platform ID 1 with the part, reserved bits clear";
      EXPECT_EQ(f[1], 0x01);
      EXPECT_EQ(f[2] << 8 | f[3], static_cast<int>(i));
    }
    EXPECT_EQ(counter, c.parts.size()) << "one counter value per fragment";
  }
}

TEST(Fragment, HeaderCarriesPlatformChannelAndBigEndianCounter) {
  // 258 is 0x0102, so its two bytes differ and a swapped order would show.
  ECOA__uint16 counter = 258;
  const Produced produced = cut(131007, counter, 0x0F, 0xFF);
  ASSERT_EQ(produced.fragments.size(), 3u);
  EXPECT_EQ(produced.fragments[0][0], 0x0F);
  EXPECT_EQ(produced.fragments[1][0], 0x1F);
  EXPECT_EQ(produced.fragments[2][0], 0x2F);
  for (const auto& f : produced.fragments) EXPECT_EQ(f[1], 0xFF);
  EXPECT_EQ(produced.fragments[0][2], 0x01);
  EXPECT_EQ(produced.fragments[0][3], 0x02);
  EXPECT_EQ(produced.fragments[2][3], 0x04);
  EXPECT_EQ(counter, 261);
}

TEST(Fragment, CounterWrapsFromAllOnesToZero) {
  ECOA__uint16 counter = 65535;
  increment_counter(counter);
  EXPECT_EQ(counter, 0);

  // Three fragments take 65534, 65535 and 0, which leaves 1 for the next message.
  counter = 65534;
  const Produced produced = cut(131007, counter);
  ASSERT_EQ(produced.fragments.size(), 3u);
  EXPECT_EQ(produced.fragments[0][2] << 8 | produced.fragments[0][3], 0xFFFE);
  EXPECT_EQ(produced.fragments[1][2] << 8 | produced.fragments[1][3], 0xFFFF);
  EXPECT_EQ(produced.fragments[2][2] << 8 | produced.fragments[2][3], 0x0000);
  EXPECT_EQ(counter, 1);
}
