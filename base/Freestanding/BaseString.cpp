// String, memory and character functions of every freestanding image (the
// shell applications, the DXE drivers, the PEI modules). Built without
// loop-to-call rewriting, so that memset is not made a call to itself.
#include <stddef.h>

extern "C" {

// Copies forward one byte at a time; ranges that overlap are memmove's to handle.
void* memcpy(void* destination, const void* source, size_t count) {
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(source);
  for (size_t index = 0; index < count; index++) {
    out[index] = in[index];
  }
  return destination;
}

// Overlapping ranges are copied as if through a buffer.
void* memmove(void* destination, const void* source, size_t count) {
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(source);
  // Below the source, a forward copy reads each byte before it is overwritten. Above it, the copy
  // runs backwards for the same reason. For example, with destination at source plus 1 and count
  // 3, indexes 2, 1 and 0 are written in that order. Equal pointers copy nothing.
  if (out < in) {
    for (size_t index = 0; index < count; index++) {
      out[index] = in[index];
    }
  } else if (out > in) {
    for (size_t index = count; index > 0; index--) {
      out[index - 1] = in[index - 1];
    }
  }
  return destination;
}

// Only the low byte of value is stored, so 0x141 fills with 0x41.
void* memset(void* destination, int value, size_t count) {
  auto* out = static_cast<unsigned char*>(destination);
  for (size_t index = 0; index < count; index++) {
    out[index] = static_cast<unsigned char>(value);
  }
  return destination;
}

// Bytes are compared as unsigned, so 0x80 ranks above 0x7F. Only -1, 0 or 1 is returned, and a
// count of 0 gives 0.
int memcmp(const void* left, const void* right, size_t count) {
  const auto* a = static_cast<const unsigned char*>(left);
  const auto* b = static_cast<const unsigned char*>(right);
  for (size_t index = 0; index < count; index++) {
    if (a[index] != b[index]) {
      return a[index] < b[index] ? -1 : 1;
    }
  }
  return 0;
}

// value is narrowed to unsigned char first, so -1 finds a 0xFF byte.
void* memchr(const void* block, int value, size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t index = 0; index < count; index++) {
    if (bytes[index] == static_cast<unsigned char>(value)) {
      return const_cast<unsigned char*>(bytes + index);
    }
  }
  return nullptr;
}

// The first place the needle's bytes stand in the block; the block itself
// for an empty needle.
void* memmem(const void* block, size_t count, const void* needle, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  const auto* wanted = static_cast<const unsigned char*>(needle);
  if (length == 0) {
    return const_cast<unsigned char*>(bytes);
  }
  // length <= count is tested first so that count - length cannot wrap. With count 5 and length 2,
  // indexes 0 through 3 are tried. The first-byte test spares memcmp at most positions.
  for (size_t index = 0; length <= count && index <= count - length; index++) {
    if (bytes[index] == wanted[0] && memcmp(bytes + index, wanted, length) == 0) {
      return const_cast<unsigned char*>(bytes + index);
    }
  }
  return nullptr;
}

size_t strlen(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') {
    length++;
  }
  return length;
}

// The walk stops at the first difference or at a terminator both share, so nothing past it is
// read.
int strncmp(const char* left, const char* right, size_t count) {
  for (size_t index = 0; index < count; index++) {
    const auto a = static_cast<unsigned char>(left[index]);
    const auto b = static_cast<unsigned char>(right[index]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
    if (a == '\0') {
      return 0;
    }
  }
  return 0;
}

// The largest size_t as count means only a difference or a terminator ends the walk.
int strcmp(const char* left, const char* right) { return strncmp(left, right, static_cast<size_t>(-1)); }

char* strcpy(char* destination, const char* source) {
  size_t index = 0;
  for (; source[index] != '\0'; index++) {
    destination[index] = source[index];
  }
  // The loop stops before the terminator, so it is written here.
  destination[index] = '\0';
  return destination;
}

// As the C library's: the rest of the destination is filled with zeros, and
// a source of count characters or more leaves it unterminated.
char* strncpy(char* destination, const char* source, size_t count) {
  size_t index = 0;
  for (; index < count && source[index] != '\0'; index++) {
    destination[index] = source[index];
  }
  for (; index < count; index++) {
    destination[index] = '\0';
  }
  return destination;
}

char* strcat(char* destination, const char* source) {
  strcpy(destination + strlen(destination), source);
  return destination;
}

// At most count characters are appended, and a terminator always follows, so count + 1 bytes past
// the current end must be free.
char* strncat(char* destination, const char* source, size_t count) {
  char* out = destination + strlen(destination);
  size_t index = 0;
  for (; index < count && source[index] != '\0'; index++) {
    out[index] = source[index];
  }
  out[index] = '\0';
  return destination;
}

char* strchr(const char* text, int value) {
  const char c = static_cast<char>(value);
  for (;; text++) {
    // The match is tested before the end, so a value of 0 returns the terminator's address.
    if (*text == c) {
      return const_cast<char*>(text);
    }
    if (*text == '\0') {
      return nullptr;
    }
  }
}

char* strrchr(const char* text, int value) {
  const char c = static_cast<char>(value);
  const char* found = nullptr;
  for (;; text++) {
    // found keeps the last match; a value of 0 gives the terminator.
    if (*text == c) {
      found = text;
    }
    if (*text == '\0') {
      return const_cast<char*>(found);
    }
  }
}

char* strstr(const char* text, const char* part) {
  const size_t length = strlen(part);
  for (; *text != '\0'; text++) {
    if (strncmp(text, part, length) == 0) {
      return const_cast<char*>(text);
    }
  }
  // An empty part matches the first character, because strncmp over 0 characters is 0. An empty
  // text with an empty part reaches here and returns the text itself.
  return length == 0 ? const_cast<char*>(text) : nullptr;
}

// The "C" locale's classes.
int isdigit(int c) { return c >= '0' && c <= '9'; }
int isupper(int c) { return c >= 'A' && c <= 'Z'; }
int islower(int c) { return c >= 'a' && c <= 'z'; }
int isalpha(int c) { return isupper(c) || islower(c); }
int isalnum(int c) { return isalpha(c) || isdigit(c); }
int isxdigit(int c) { return isdigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// '\t' through '\r' are tab, newline, vertical tab, form feed and carriage return.
int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Space through '~'; control characters and bytes from 0x7F up are not printable.
int isprint(int c) { return c >= 0x20 && c < 0x7F; }
int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }

// Leading blanks, a sign, decimal digits; the value wraps as the unsigned
// sum would.
int atoi(const char* text) {
  // For "  -12x", the blanks are skipped and the sign is read. The walk then stops at 'x', and 0u
  // - 12 gives -12.
  while (isspace(static_cast<unsigned char>(*text))) {
    text++;
  }
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    text++;
  }
  unsigned int value = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); text++) {
    value = value * 10u + static_cast<unsigned int>(*text - '0');
  }
  // Negating in unsigned keeps "-2147483648" from overflowing a signed int.
  return static_cast<int>(negative ? 0u - value : value);
}

}  // extern "C"
