// The string, memory and number helpers both products use, with the
// option-word comparisons of the parse callbacks.
#include "KivString.h"

#include <ctype.h>
#include <string.h>

u32 StrLen(const char* text) { return static_cast<u32>(strlen(text)); }

void StrToLower(char* text) {
  for (; text != nullptr && *text != '\0'; text++) {
    *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
  }
}

void StrToUpper(char* text) {
  for (; text != nullptr && *text != '\0'; text++) {
    *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
  }
}

void MemSet(void* buffer, u8 value, u32 count) { memset(buffer, value, count); }

void MemCopy(void* destination, const void* source, u32 count) { memmove(destination, source, count); }

bool MemEqual(const void* a, const void* b, u32 count) { return memcmp(a, b, count) == 0; }

bool AllBytesAre(const void* data, u64 count, u8 value) {
  const u8* bytes = static_cast<const u8*>(data);
  for (u64 i = 0; i < count; i++) {
    if (bytes[i] != value) {
      return false;
    }
  }
  return true;
}

void StrCopy(char* destination, const char* source) {
  if (destination == nullptr || source == nullptr || source[0] == '\0') {
    return;
  }
  strcpy(destination, source);
}

int StrCompare(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

namespace {

// An option word as compared: at most 64 characters, zero-filled to 65 bytes,
// lower-cased on request. A null word compares as empty.
struct OptionText {
  char Text[kOptionCompareLength + 1];

  OptionText(const char* word, bool ignoreCase) : Text{} {
    if (word != nullptr) {
      strncpy(Text, word, kOptionCompareLength);
    }
    if (ignoreCase) {
      StrToLower(Text);
    }
  }
};

}  // namespace

bool OptionEquals(const char* word, const char* keyword, bool ignoreCase) {
  const OptionText a(word, ignoreCase);
  const OptionText b(keyword, ignoreCase);
  return StrCompare(a.Text, b.Text) == 0;
}

bool OptionStartsWith(const char* word, const char* keyword, u32 n, bool ignoreCase) {
  const OptionText a(word, ignoreCase);
  const OptionText b(keyword, ignoreCase);
  if (n > sizeof a.Text) {
    n = sizeof a.Text;
  }
  return memcmp(a.Text, b.Text, n) == 0;
}

const u8* FindBytes(const u8* data, u32 length, const u8* pattern, u32 patternLength) {
  if (patternLength >= length) {
    return nullptr;
  }
  // Candidates p satisfy p + patternLength < data + length.
  const u32 candidates = length - patternLength;
  if (patternLength == 0) {
    return data;
  }
  const u8* p = data;
  const u8* const end = data + candidates;
  while (p < end) {
    p = static_cast<const u8*>(memchr(p, pattern[0], static_cast<size_t>(end - p)));
    if (p == nullptr) {
      return nullptr;
    }
    if (memcmp(p, pattern, patternLength) == 0) {
      return p;
    }
    p++;
  }
  return nullptr;
}

namespace {

u32 UnsignedPower(u32 base, u32 exponent) {
  u32 result = 1;
  while (exponent-- > 0) {
    result *= base;
  }
  return result;
}

}  // namespace

int IntPower(int base, int exponent) {
  return static_cast<int>(UnsignedPower(static_cast<u32>(base), exponent < 0 ? 0u : static_cast<u32>(exponent)));
}

bool ParseNumber(const char* text, u32* value, u32 base) {
  // The value is the sum of digit x base^(digits after it). It is built by
  // Horner's rule; when a bad character stops the walk, the digits read so far
  // are scaled to their place so that value holds their part of the sum.
  const u32 length = StrLen(text);
  u32 sum = 0;
  for (u32 i = 0; i < length; i++) {
    const char c = text[i];
    u32 digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<u32>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<u32>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<u32>(c - 'A' + 10);
    } else {
      *value = sum * UnsignedPower(base, length - i);
      return false;
    }
    sum = sum * base + digit;
  }
  *value = sum;
  return true;
}

bool ParseDecimalWhole(const char* text, i32* value) {
  if (text == nullptr) {
    return false;
  }
  const bool negative = text[0] == '-';
  const char* digits = negative ? text + 1 : text;
  // The magnitude is built in 64 bits and checked at every digit, so no text
  // wraps, however long it is.
  const u64 limit = negative ? u64{0x80000000u} : u64{0x7FFFFFFFu};
  u64 magnitude = 0;
  u32 count = 0;
  for (; digits[count] != '\0'; count++) {
    const char c = digits[count];
    if (c < '0' || c > '9') {
      return false;
    }
    magnitude = magnitude * 10 + static_cast<u64>(c - '0');
    if (magnitude > limit) {
      return false;
    }
  }
  if (count == 0) {
    return false;
  }
  *value = negative ? static_cast<i32>(-static_cast<int64_t>(magnitude)) : static_cast<i32>(magnitude);
  return true;
}

bool IsHexDigit(char character) {
  return (character >= '0' && character <= '9') || (character >= 'A' && character <= 'F') ||
         (character >= 'a' && character <= 'f');
}

u8 ChecksumComplement8(const void* data, u32 count) {
  const u8* bytes = static_cast<const u8*>(data);
  u8 sum = 0;
  for (u32 i = 0; i < count; i++) {
    sum = static_cast<u8>(sum + bytes[i]);
  }
  return static_cast<u8>(0 - sum);
}

void FormatFixedDecimal(u32 value, char* buffer, u32 count) {
  for (u32 i = count; i > 0; i--) {
    buffer[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}
