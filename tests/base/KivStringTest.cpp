// The option-word comparisons and the number and byte searches every item
// relies on.
#include <gtest/gtest.h>

#include <string>

#include "KivString.h"

namespace KIV_TEST_FILE {

TEST(OptionEquals, Cases) {
  const std::string long64(64, 'a');
  struct Case {
    const char* Word;
    const char* Keyword;
    bool IgnoreCase;
    bool Expected;
  };
  const std::string same64a = long64 + "X";
  const std::string same64b = long64 + "Y";
  const std::string longer = long64 + "more";
  const std::string short63(63, 'a');
  for (const Case& c : {
           Case{"/q", "/q", true, true},
           Case{"/Q", "/q", true, true},
           Case{"/Q", "/q", false, false},
           Case{"/q", "/qz", true, false},
           Case{"", "", true, true},
           Case{nullptr, "", true, true},
           // Words that agree in their first 64 characters are equal.
           Case{same64a.c_str(), same64b.c_str(), true, true},
           Case{long64.c_str(), longer.c_str(), false, true},
           Case{short63.c_str(), long64.c_str(), true, false},
       }) {
    EXPECT_EQ(OptionEquals(c.Word, c.Keyword, c.IgnoreCase), c.Expected)
        << (c.Word ? c.Word : "(null)") << " vs " << c.Keyword;
  }
}

TEST(OptionStartsWith, Cases) {
  struct Case {
    const char* Word;
    const char* Keyword;
    u32 N;
    bool Expected;
  };
  for (const Case& c : {
           Case{"/k", "/k1", 2, true}, Case{"/", "/k", 2, false}, Case{"/K5", "/k", 2, true},
           Case{"/logfile:x", "/LOG", 4, true},
           Case{"/lo", "/log", 4, false},  // shorter than n: only a keyword ending there
           Case{"/log", "/log", 4, true}, Case{"/cmd:{", "/cmd:", 5, true}, Case{"abc", "abd", 0, true},
           Case{"abc", "abc", 500, true},  // n beyond the compared length
       }) {
    EXPECT_EQ(OptionStartsWith(c.Word, c.Keyword, c.N, true), c.Expected)
        << c.Word << " vs " << c.Keyword << " over " << c.N;
  }
  EXPECT_FALSE(OptionStartsWith("/K5", "/k", 2, false));
}

TEST(ParseNumber, Cases) {
  struct Case {
    const char* Text;
    u32 Base;
    bool Ok;
    u32 Value;
  };
  for (const Case& c : {
           Case{"1A", 16, true, 26},
           Case{"1A", 10, true, 20},   // a letter counts as 10 to 15 in any base
           Case{"1G", 16, false, 16},  // the '1' summed at its place, then the stop
           Case{"", 16, true, 0},
           Case{"0", 10, true, 0},
           Case{"ff", 16, true, 255},
           Case{"FFFFFFFF", 16, true, 0xFFFFFFFFu},
           Case{"100000000", 16, true, 0},  // wraps as 32-bit arithmetic
           Case{"12x4", 10, false, 1200},
           Case{"-1", 10, false, 0},
       }) {
    u32 value = 12345;
    EXPECT_EQ(ParseNumber(c.Text, &value, c.Base), c.Ok) << c.Text;
    EXPECT_EQ(value, c.Value) << c.Text;
  }
}

TEST(ParseDecimalWhole, Cases) {
  struct Case {
    const char* Text;
    bool Ok;
    i32 Value;  // the value when Ok; untouched (7) otherwise
  };
  for (const Case& c : {
           Case{"0", true, 0},
           Case{"5", true, 5},
           Case{"-1", true, -1},
           Case{"007", true, 7},
           Case{"2147483647", true, 2147483647},
           Case{"-2147483648", true, -2147483647 - 1},
           Case{"2147483648", false, 7},  // one past the largest: refused, not wrapped
           Case{"-2147483649", false, 7},
           Case{"4294967301", false, 7},  // wraps to 5 in 32 bits
           Case{"99999999999999999999999", false, 7},
           Case{"", false, 7},
           Case{"-", false, 7},
           Case{"+5", false, 7},
           Case{" 5", false, 7},
           Case{"5 ", false, 7},
           Case{"5x", false, 7},
           Case{"x5", false, 7},
           Case{"1A", false, 7},  // no hexadecimal digits in a decimal number
           Case{"--5", false, 7},
       }) {
    i32 value = 7;
    EXPECT_EQ(ParseDecimalWhole(c.Text, &value), c.Ok) << c.Text;
    EXPECT_EQ(value, c.Value) << c.Text;
  }
  i32 value = 7;
  EXPECT_FALSE(ParseDecimalWhole(nullptr, &value));
  EXPECT_EQ(value, 7);
}

TEST(FindBytes, Cases) {
  const std::string data = "abcXYZabcXY";
  auto find = [&](const std::string& pattern) -> long {
    const u8* found = FindBytes(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()),
                                reinterpret_cast<const u8*>(pattern.data()), static_cast<u32>(pattern.size()));
    return found == nullptr ? -1 : found - reinterpret_cast<const u8*>(data.data());
  };
  EXPECT_EQ(find("abc"), 0);
  EXPECT_EQ(find("XYZ"), 3);
  EXPECT_EQ(find("cXY"), 2);
  EXPECT_EQ(find("Zab"), 5);
  EXPECT_EQ(find("abcXY"), 0);
  // A match that ends exactly at the end of the data is not found.
  EXPECT_EQ(find("bcXY"), 1);
  EXPECT_EQ(find("Y"), 4);
  EXPECT_EQ(find("abcXYZabcXY"), -1);
  EXPECT_EQ(find("XYabc"), -1);
  EXPECT_EQ(find("abcXYZabcXYZ"), -1);  // longer than the data
  const std::string tailOnly = "cXY";
  EXPECT_EQ(FindBytes(reinterpret_cast<const u8*>(data.data() + 8), 3, reinterpret_cast<const u8*>(tailOnly.data()), 3),
            nullptr);
}

TEST(FindBytes, PatternPastTheLastCandidateIsNotFound) {
  // "$BTS" whose last byte is the last byte of the data stays unseen.
  u8 data[16] = {};
  memcpy(data + 12, "$BTS", 4);
  EXPECT_EQ(FindBytes(data, 16, reinterpret_cast<const u8*>("$BTS"), 4), nullptr);
  EXPECT_EQ(FindBytes(data, 17 - 1 + 0, reinterpret_cast<const u8*>("$BT"), 3), data + 12);
}

TEST(StringHelpers, Cases) {
  char text[] = "MiXeD-09";
  StrToLower(text);
  EXPECT_STREQ(text, "mixed-09");
  StrToUpper(text);
  EXPECT_STREQ(text, "MIXED-09");
  StrToLower(nullptr);

  char copy[8] = "keep";
  StrCopy(copy, "");
  EXPECT_STREQ(copy, "keep");
  StrCopy(copy, nullptr);
  EXPECT_STREQ(copy, "keep");
  StrCopy(copy, "new");
  EXPECT_STREQ(copy, "new");

  EXPECT_EQ(StrCompare("abc", "abc"), 0);
  EXPECT_LT(StrCompare("abc", "abd"), 0);
  EXPECT_GT(StrCompare("abc", "ab"), 0);
  EXPECT_TRUE(MemEqual("ab", "cd", 0));
  EXPECT_EQ(IntPower(3, 0), 1);
  EXPECT_EQ(IntPower(2, 10), 1024);
  EXPECT_TRUE(IsHexDigit('f'));
  EXPECT_FALSE(IsHexDigit('g'));

  const u8 bytes[] = {0x10, 0x20, 0xF0};
  EXPECT_EQ(ChecksumComplement8(bytes, 3), 0xE0);
  char digits[5] = "xxxx";
  FormatFixedDecimal(42, digits, 4);
  EXPECT_STREQ(digits, "0042");
}

// The last byte counts as much as the first, and nothing past count is read.
TEST(StringHelpers, AllBytesAre) {
  const u8 erased[] = {0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(AllBytesAre(erased, 3, 0xFF));
  EXPECT_FALSE(AllBytesAre(erased, 4, 0xFF));
  EXPECT_FALSE(AllBytesAre(erased + 1, 3, 0x00));
  EXPECT_TRUE(AllBytesAre(erased + 3, 1, 0x00));
  EXPECT_TRUE(AllBytesAre(nullptr, 0, 0x5A));
}

}  // namespace
