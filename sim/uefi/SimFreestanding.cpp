// What the simulator's use of the C++ library's containers and of the C
// library needs beyond the application's C library, for the UEFI test build
// only. Without exceptions a failed allocation or a length error cannot be
// reported: the run stops there.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bits/functexcept.h>

#include "KivBase.h"

namespace {

constinit int mErrno = 0;

int DigitOf(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'z' ? c - 'a' + 10
         : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                : 99;
}

}  // namespace

extern "C" int* __errno_location() noexcept { return &mErrno; }

// The number at text in base (0: from its prefix, "0x" hexadecimal, "0"
// octal), as strtoull reads it; ERANGE and the largest value past it.
extern "C" unsigned long long strtoull(const char* text, char** end, int base) noexcept {
  const char* at = text;
  while (*at == ' ' || (*at >= '\t' && *at <= '\r')) {
    at++;
  }
  const bool negative = *at == '-';
  if (*at == '+' || *at == '-') {
    at++;
  }
  if ((base == 0 || base == 16) && at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && DigitOf(at[2]) < 16) {
    at += 2;
    base = 16;
  } else if (base == 0) {
    base = at[0] == '0' ? 8 : 10;
  }
  const char* digits = at;
  unsigned long long value = 0;
  bool overflow = false;
  for (; DigitOf(*at) < base; at++) {
    const unsigned digit = static_cast<unsigned>(DigitOf(*at));
    if (value > (~0ull - digit) / static_cast<unsigned>(base)) {
      overflow = true;
    }
    value = value * static_cast<unsigned>(base) + digit;
  }
  if (end != nullptr) {
    *end = const_cast<char*>(at == digits ? text : at);
  }
  if (overflow) {
    errno = ERANGE;
    return ~0ull;
  }
  return negative ? 0 - value : value;
}

extern "C" size_t strnlen(const char* text, size_t limit) noexcept {
  size_t length = 0;
  while (length < limit && text[length] != '\0') {
    length++;
  }
  return length;
}

// Only the description of a pending update is scanned, when the machine
// starts again with one; the UEFI test application does not simulate that
// start, so nothing is ever read: no conversion.
extern "C" int __isoc99_sscanf(const char*, const char*, ...) noexcept { return EOF; }

namespace std {

void __throw_bad_alloc() { __builtin_trap(); }
void __throw_length_error(const char*) { __builtin_trap(); }
void __throw_out_of_range_fmt(const char*, ...) { __builtin_trap(); }
void __throw_logic_error(const char*) { __builtin_trap(); }
void __throw_bad_array_new_length() { __builtin_trap(); }

}  // namespace std
