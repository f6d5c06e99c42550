// String and memory helpers of the shared base, above all the utility's
// option-word comparisons every parse callback uses.
#pragma once

#include "KivBase.h"

u32 StrLen(const char* text);
void StrToLower(char* text);
void StrToUpper(char* text);
void MemSet(void* buffer, u8 value, u32 count);
void MemCopy(void* destination, const void* source, u32 count);
bool MemEqual(const void* a, const void* b, u32 count);
// True when each of the count bytes at data is value (an empty area is).
bool AllBytesAre(const void* data, u64 count, u8 value);
// Copies source and its terminator; nothing when source is null or empty or
// destination is null.
void StrCopy(char* destination, const char* source);
// A MemAlloc copy of the first length characters of text with a terminator;
// null when no memory is left. The caller frees it with MemFree.
// Difference of the first differing characters, 0 when equal.
int StrCompare(const char* a, const char* b);

// Option words are compared over at most their first 64 characters.
inline constexpr u32 kOptionCompareLength = 64;
bool OptionEquals(const char* word, const char* keyword, bool ignoreCase);
// True when the first n characters agree (a word shorter than n matches only a
// keyword that ends at the same place).
bool OptionStartsWith(const char* word, const char* keyword, u32 n, bool ignoreCase);

// First position of pattern in data. A match that ends exactly at the end of
// the data is not found (callers rely on this).
const u8* FindBytes(const u8* data, u32 length, const u8* pattern, u32 patternLength);

int IntPower(int base, int exponent);
// Digits '0'-'9' count 0-9 and 'a'-'f'/'A'-'F' count 10-15 whatever the base.
// Any other character ends with false, value holding what was summed so far.
// An empty text gives true and 0.
bool ParseNumber(const char* text, u32* value, u32 base);
// A signed decimal number that is the whole text: an optional '-', then one
// or more digits '0'-'9' and nothing else, within the range of i32. False
// (value untouched) for an empty text, any other character, or a number
// that does not fit; nothing past the terminator is read.
[[nodiscard]] bool ParseDecimalWhole(const char* text, i32* value);
bool IsHexDigit(char character);
u8 ChecksumComplement8(const void* data, u32 count);
// count decimal digits, zero-padded on the left, no terminator.
void FormatFixedDecimal(u32 value, char* buffer, u32 count);
