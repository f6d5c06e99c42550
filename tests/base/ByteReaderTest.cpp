// The reader of outside bytes: nothing outside the view is read, whatever
// the offset and length, and a refused read changes nothing.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ByteReader.h"

namespace KIV_TEST_FILE {

constexpr u64 kMax = std::numeric_limits<u64>::max();

#pragma pack(push, 1)
struct Record7 {
  u8 Tag;
  u16 Kind;
  u32 Length;
};
#pragma pack(pop)
static_assert(sizeof(Record7) == 7);

struct RangeCase {
  u64 Offset;
  u64 Length;
  bool Inside;
};

// An 8-byte view: the last byte, one past it, and offsets or lengths that
// wrap when added.
constexpr RangeCase kRanges[] = {
    {0, 8, true},  {0, 0, true},  {8, 0, true},     {7, 1, true},     {7, 2, false},       {8, 1, false},
    {9, 0, false}, {1, 8, false}, {kMax, 2, false}, {2, kMax, false}, {kMax, kMax, false}, {kMax - 6, 8, false},
};

class ByteReaderTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ByteReaderTest, ReadsOnlyWhatLiesInsideAndLeavesTheDestinationOnRefusal) {
  const std::array<u8, 8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  const ByteReader reader(bytes.data(), bytes.size());
  const RangeCase& range = GetParam();
  EXPECT_EQ(reader.Contains(range.Offset, range.Length), range.Inside);

  std::array<u8, 9> copy{};
  copy.fill(0xEE);
  const u64 length = range.Length <= copy.size() ? range.Length : 0;
  if (range.Length <= copy.size()) {
    ASSERT_EQ(reader.ReadBytes(range.Offset, copy.data(), length), range.Inside);
    for (size_t index = 0; index < copy.size(); index++) {
      const u8 expected = range.Inside && index < length ? bytes[static_cast<size_t>(range.Offset) + index] : 0xEE;
      EXPECT_EQ(copy[index], expected) << "byte " << index;
    }
  }

  ByteReader part(bytes.data(), 3);
  ASSERT_EQ(reader.Sub(range.Offset, range.Length, &part), range.Inside);
  if (range.Inside) {
    EXPECT_EQ(part.Data(), bytes.data() + range.Offset);
    EXPECT_EQ(part.Size(), range.Length);
  } else {
    EXPECT_EQ(part.Data(), bytes.data());
    EXPECT_EQ(part.Size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, ByteReaderTest, ::testing::ValuesIn(kRanges));

TEST(ByteReaderRecords, RecordsAndIntegersAreCopiedOutLittleEndianAtAnyOffset) {
  const std::array<u8, 12> bytes = {0xAA, 0x5A, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90};
  const ByteReader reader(bytes.data(), bytes.size());

  Record7 record{};
  ASSERT_TRUE(reader.Read(1, &record));
  EXPECT_EQ(record.Tag, 0x5A);
  EXPECT_EQ(u16{record.Kind}, 0x1234);  // packed fields are read by value
  EXPECT_EQ(u32{record.Length}, 0x12345678u);

  u16 kind = 0;
  u32 length = 0;
  u64 wide = 0;
  ASSERT_TRUE(reader.ReadU16(2, &kind));
  ASSERT_TRUE(reader.ReadU32(4, &length));
  ASSERT_TRUE(reader.ReadU64(4, &wide));
  EXPECT_EQ(kind, 0x1234);
  EXPECT_EQ(length, 0x12345678u);
  EXPECT_EQ(wide, 0x90ABCDEF12345678ull);

  // One byte short of a record, at the end of the view.
  Record7 untouched{0x11, 0x2222, 0x33333333};
  EXPECT_FALSE(reader.Read(6, &untouched));
  EXPECT_EQ(untouched.Tag, 0x11);
  EXPECT_EQ(u16{untouched.Kind}, 0x2222);
  EXPECT_EQ(u32{untouched.Length}, 0x33333333u);
  EXPECT_FALSE(reader.ReadU32(9, &length));
  EXPECT_EQ(length, 0x12345678u);
}

TEST(ByteReaderRecords, SignaturesMatchOnlyWhollyInside) {
  const char text[] = "...$FID";
  const ByteReader reader(text, 7);
  EXPECT_TRUE(reader.Matches(3, "$FID", 4));
  EXPECT_FALSE(reader.Matches(4, "$FID", 4));
  EXPECT_FALSE(reader.Matches(kMax, "$", 1));
  EXPECT_FALSE(reader.Matches(2, "$FID", 4));

  ByteReader tail;
  ASSERT_TRUE(reader.Tail(3, &tail));
  EXPECT_TRUE(tail.Matches(0, "$FID", 4));
  EXPECT_EQ(tail.Size(), 4u);
  ASSERT_TRUE(reader.Tail(7, &tail));
  EXPECT_EQ(tail.Size(), 0u);
  EXPECT_FALSE(reader.Tail(8, &tail));
}

// The search finds whole patterns only, at or after its start, up to the
// last place the pattern fits; near hits (a first byte without the rest)
// do not stop it.
TEST(ByteReaderRecords, FindSeesOnlyWholePatternsInside) {
  const char text[] = "$F$FI$FID..$FID";  // 15 bytes
  const ByteReader reader(text, 15);
  struct Case {
    u64 From;
    const char* Pattern;
    bool Found;
    u64 At;
  };
  const Case cases[] = {
      {0, "$FID", true, 5}, {6, "$FID", true, 11}, {12, "$FID", false, 0}, {0, "ID", true, 7}, {13, "ID", true, 13},
      {14, "ID", false, 0}, {15, "D", false, 0},   {kMax, "$", false, 0},  {0, "", false, 0},  {0, "$FIDX", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Pattern) + " from " + std::to_string(c.From));
    u64 at = 99;
    EXPECT_EQ(reader.Find(c.From, c.Pattern, strlen(c.Pattern), &at), c.Found);
    EXPECT_EQ(at, c.Found ? c.At : 99u);
  }
  // A pattern as long as the view.
  u64 at = 99;
  EXPECT_TRUE(reader.Find(0, text, 15, &at));
  EXPECT_EQ(at, 0u);
}

// Patterns that start with filler bytes (0x00, 0xFF) are searched by a
// later byte: a hit must still begin where the whole pattern begins, not
// before the start, and not past the last place it fits.
TEST(ByteReaderRecords, FindPatternsLedByFillerBytes) {
  const u8 image[] = {0x00, 0xFF, 0x00, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0x5A, 0x00, 0x00, 0xFF, 0xFF};
  const ByteReader reader(image, sizeof image);
  struct Case {
    u64 From;
    std::vector<u8> Pattern;
    bool Found;
    u64 At;
  };
  const Case cases[] = {
      {0, {0x00, 0x5A}, true, 2},
      {3, {0x00, 0x5A}, true, 7},
      {8, {0x00, 0x5A}, false, 0},
      {0, {0xFF, 0x00, 0x5A}, true, 1},
      {2, {0xFF, 0x00, 0x5A}, true, 6},
      {0, {0x00, 0xFF, 0xFF}, true, 10},
      {11, {0x00, 0xFF, 0xFF}, false, 0},
      {0, {0xFF, 0xFF}, true, 11},
      {0, {0x00, 0x00, 0x00}, false, 0},
      {0, {0x5A, 0x00, 0x00, 0xFF, 0xFF}, true, 8},
      {0, {0x5A, 0x00, 0x00, 0xFF, 0xFF, 0x00}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case from " + std::to_string(c.From) + ", " + std::to_string(c.Pattern.size()) + " bytes at " +
                 std::to_string(c.At));
    u64 at = 99;
    EXPECT_EQ(reader.Find(c.From, c.Pattern.data(), c.Pattern.size(), &at), c.Found);
    EXPECT_EQ(at, c.Found ? c.At : 99u);
  }
}

TEST(ByteReaderRecords, AViewOfNothingRefusesEveryRead) {
  const ByteReader none(nullptr, 16);
  u8 byte = 7;
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_FALSE(none.ReadU8(0, &byte));
  EXPECT_EQ(byte, 7);
  EXPECT_TRUE(none.Contains(0, 0));
}

}  // namespace
