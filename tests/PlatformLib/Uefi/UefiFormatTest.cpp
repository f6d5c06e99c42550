// The application's printf formatter, held against the host's C library on
// every conversion the utility's texts use and their edges.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>

#include <string>

#include "UefiCLibrary.h"

namespace KIV_TEST_FILE {

// Formats into 256 bytes and checks that the returned length equals strlen of the result. A text
// of 256 characters or more would be cut short and fail this check.
std::string Ours(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int length = Uefi::FormatToBuffer(buffer, sizeof buffer, format, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(length), strlen(buffer)) << format;
  return buffer;
}

// The host's answer beside ours, for one format and its arguments.
#define EXPECT_AS_HOST(format, ...)                                                  \
  do {                                                                               \
    char host[256];                                                                  \
    snprintf(host, sizeof host, format __VA_OPT__(, ) __VA_ARGS__);                  \
    EXPECT_EQ(Ours(format __VA_OPT__(, ) __VA_ARGS__), std::string(host)) << format; \
  } while (0)

TEST(UefiFormat, SignedAndUnsignedDecimals) {
  EXPECT_AS_HOST("%d|%i|%u", 0, -1, 0u);
  // INT_MIN's magnitude does not fit in an int, so its digits must come out without negating it as
  // an int.
  EXPECT_AS_HOST("%d %d", INT_MIN, INT_MAX);
  EXPECT_AS_HOST("%5d|%-5d|%05d|%+d|% d|%+05d", 42, 42, -42, 42, 42, 7);
  EXPECT_AS_HOST("%.3d|%8.3d|%-8.3d|%.0d|%5.0d", 7, -7, 7, 0, 0);
  EXPECT_AS_HOST("%02d:%02d", 5, 123);
  EXPECT_AS_HOST("%ld %lld %lu %llu", LONG_MIN, LLONG_MIN, ULONG_MAX, ULLONG_MAX);
  // The length modifiers narrow the argument: 300 as hh becomes 44 (300 − 256), and 70000 as h
  // becomes 4464 (70000 − 65536).
  EXPECT_AS_HOST("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
  EXPECT_AS_HOST("%zu %jd %td", static_cast<size_t>(SIZE_MAX), static_cast<intmax_t>(INTMAX_MIN),
                 static_cast<ptrdiff_t>(-5));
}

TEST(UefiFormat, HexadecimalAndOctal) {
  // With # a zero value gets no 0x prefix, so the last conversion prints plain "0".
  EXPECT_AS_HOST("%x %X %#x %#X %#x", 0xBEEFu, 0xBEEFu, 0xBEEFu, 0xBEEFu, 0u);
  EXPECT_AS_HOST("%02X %04x %08X %08lX %016llX", 0xAu, 0xABCu, 0x1234ABCDu, 0xFFUL, 0x1ULL);
  EXPECT_AS_HOST("%llX %lX %02llX", ULLONG_MAX, ULONG_MAX, 0x5ULL);
  // The zero-padded width includes the prefix: 0x1F under %#010x gives "0x0000001f".
  EXPECT_AS_HOST("%#010x|%-#10x|%#.6x", 0x1Fu, 0x1Fu, 0x1Fu);
  // %#o adds a leading 0 only when the digits lack one: 8 gives "010", 0 gives "0", and with
  // precision 3 the digits "010" already lead with 0.
  EXPECT_AS_HOST("%o %#o %#o %#.3o", 8u, 8u, 0u, 8u);
}

TEST(UefiFormat, CharactersTextsAndPointers) {
  const char* nothing = nullptr;
  EXPECT_AS_HOST("%c|%3c|%-3c|", 'a', 'b', 'c');
  EXPECT_AS_HOST("%s|%10s|%-10s|%.2s|%.0s|%5.1s|", "text", "text", "text", "text", "text", "text");
  // A negative width from * is taken as left-justification with width 6.
  EXPECT_AS_HOST("%*s|%-*s|%*s|", 6, "ab", 6, "ab", -6, "ab");
  // A negative precision from * counts as none, so the whole text is printed.
  EXPECT_AS_HOST("%.*s|%.*s|", 3, "abcdef", -1, "abcdef");
  EXPECT_AS_HOST("%28s\r\n", "");
  EXPECT_AS_HOST("100%% %s", "done");
  EXPECT_AS_HOST("%p %p", static_cast<void*>(&nothing), static_cast<void*>(nullptr));
  // A null text is checked against a fixed "(null)" rather than the host, since passing null to
  // the host's %s is undefined behaviour.
  EXPECT_EQ(Ours("%s", nothing), "(null)");
}

// "%c" of a terminator is one character of the text, as in the host's.
TEST(UefiFormat, ATerminatorCharacterCountsAsOne) {
  char ours[8];
  const auto format = [&](const char* f, ...) {
    va_list args;
    va_start(args, f);
    const int length = Uefi::FormatToBuffer(ours, sizeof ours, f, args);
    va_end(args);
    return length;
  };
  // The NUL from %c counts as one character, so the length is 3 and the buffer holds 'a', NUL, 'b'
  // and the closing terminator.
  EXPECT_EQ(format("a%cb", 0), 3);
  EXPECT_EQ(memcmp(ours, "a\0b", 4), 0);
}

TEST(UefiFormat, TheBufferIsNeverOverrunAndTheLengthIsTheWholeText) {
  const struct {
    size_t Size;
    const char* Kept;
  } cases[] = {{12, "hello world"}, {11, "hello worl"}, {5, "hell"}, {1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    char ours[16];
    memset(ours, '#', sizeof ours);
    const auto format = [&](const char* f, ...) {
      va_list args;
      va_start(args, f);
      const int length = Uefi::FormatToBuffer(ours, c.Size, f, args);
      va_end(args);
      return length;
    };
    EXPECT_EQ(format("%s", "hello world"), 11);
    EXPECT_STREQ(ours, c.Kept);
    // The byte just past the given size keeps its '#', showing that nothing was written beyond the
    // size.
    EXPECT_EQ(ours[c.Size], '#');
  }
  char untouched = '#';
  const auto formatNone = [&](const char* f, ...) {
    va_list args;
    va_start(args, f);
    const int length = Uefi::FormatToBuffer(&untouched, 0, f, args);
    va_end(args);
    return length;
  };
  // With size 0 nothing is written, not even a terminator, but the full length 5 is still
  // returned.
  EXPECT_EQ(formatNone("%d", 12345), 5);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
