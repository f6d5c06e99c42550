// The printf formatter of the shell application's C library. Every text
// from outside reaches it as a "%s" argument, never as the format.
#include <stdint.h>

#include "UefiCLibrary.h"

namespace Uefi {

namespace {

enum class Length : u8 { Int, Char, Short, Long, LongLong, Size, Max, PtrDiff };

struct Conversion {
  bool LeftAlign = false;
  bool Plus = false;
  bool Space = false;
  bool Alternate = false;
  bool ZeroPad = false;
  int Width = 0;
  int Precision = -1;  // -1: none given
  Length Size = Length::Int;
};

struct Output {
  FormatSink Sink;
  void* Context;
  int Count;

  void Put(const char* bytes, size_t count) {
    if (count > 0) {
      Sink(Context, bytes, count);
      Count += static_cast<int>(count);
    }
  }
  // Fills a 16-byte block once and sends it in chunks: a count of 35 goes out as 16, 16 and 3
  // bytes, and a zero or negative count writes nothing.
  void Repeat(char c, int count) {
    char block[16];
    for (char& b : block) {
      b = c;
    }
    while (count > 0) {
      const int step = count < 16 ? count : 16;
      Put(block, static_cast<size_t>(step));
      count -= step;
    }
  }
};

// Moves the cursor past every digit, even those it drops, and returns 0 when there is none. For
// "1234567" the value grows to 123456, then the 7 is skipped because the value is already at least
// 100000.
int Digits(const char** cursor) {
  int value = 0;
  while (**cursor >= '0' && **cursor <= '9') {
    if (value < 100000) {  // wider than any screen: the rest is dropped
      value = value * 10 + (**cursor - '0');
    }
    (*cursor)++;
  }
  return value;
}

// Arguments of the integer conversions, read at the width the length names
// (shorter ones arrive promoted to int).
u64 UnsignedArgument(Length size, va_list* args) {
  switch (size) {
    case Length::Char:
      // A char or short argument arrives as an unsigned int and is cut to its width, so "%hhu" of
      // 300 prints 44.
      return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case Length::Short:
      return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Length::Long:
      return va_arg(*args, unsigned long);
    case Length::LongLong:
      return va_arg(*args, unsigned long long);
    case Length::Size:
      return va_arg(*args, size_t);
    case Length::Max:
      return va_arg(*args, uintmax_t);
    case Length::PtrDiff:
      // A negative ptrdiff_t wraps into the u64 range: -1 becomes 2^64-1.
      return static_cast<u64>(va_arg(*args, ptrdiff_t));
    case Length::Int:
      break;
  }
  return va_arg(*args, unsigned int);
}

int64_t SignedArgument(Length size, va_list* args) {
  switch (size) {
    case Length::Char:
      return static_cast<signed char>(va_arg(*args, int));
    case Length::Short:
      return static_cast<short>(va_arg(*args, int));
    case Length::Long:
      return va_arg(*args, long);
    case Length::LongLong:
      return va_arg(*args, long long);
    case Length::Size:
      return static_cast<int64_t>(va_arg(*args, size_t));
    case Length::Max:
      return va_arg(*args, intmax_t);
    case Length::PtrDiff:
      return va_arg(*args, ptrdiff_t);
    case Length::Int:
      break;
  }
  return va_arg(*args, int);
}

// One integer: sign or prefix, zeros to the precision (or to the width for
// "0" without a precision), the digits, padded to the width.
void PutInteger(Output* out, const Conversion& spec, u64 magnitude, bool negative, unsigned base, bool upper,
                const char* prefix) {
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // 24 bytes hold the longest digit string, the 22 octal digits of 2^64-1.
  char digits[24];
  int length = 0;
  // A zero magnitude gives no digits here. The default precision of 1 then prints a single "0",
  // and an explicit precision of 0 prints nothing for zero.
  while (magnitude != 0) {
    digits[length++] = digitSet[magnitude % base];
    magnitude /= base;
  }
  int precision = spec.Precision < 0 ? 1 : spec.Precision;
  // "%#o" shows a leading zero, made by the precision if need be.
  if (base == 8 && spec.Alternate && precision <= length) {
    precision = length + 1;
  }
  const char* sign = negative ? "-" : spec.Plus ? "+" : spec.Space ? " " : "";
  const int zeros = precision > length ? precision - length : 0;
  int body = static_cast<int>(__builtin_strlen(sign)) + static_cast<int>(__builtin_strlen(prefix)) + zeros + length;
  int padZeros = 0;
  // Zero padding needs no precision and no left alignment. For "%05d" of -42, body is 1 + 0 + 0 +
  // 2 = 3, so padZeros is 2 and the output is "-0042".
  if (spec.ZeroPad && !spec.LeftAlign && spec.Precision < 0 && spec.Width > body) {
    padZeros = spec.Width - body;
    body = spec.Width;
  }
  const int blanks = spec.Width > body ? spec.Width - body : 0;
  if (!spec.LeftAlign) {
    out->Repeat(' ', blanks);
  }
  out->Put(sign, __builtin_strlen(sign));
  out->Put(prefix, __builtin_strlen(prefix));
  // The zeros follow the sign and prefix, so padding never comes before them.
  out->Repeat('0', padZeros + zeros);
  // The digits were produced least significant first, so they are sent in reverse.
  for (int i = length - 1; i >= 0; i--) {
    out->Put(&digits[i], 1);
  }
  if (spec.LeftAlign) {
    out->Repeat(' ', blanks);
  }
}

void PutText(Output* out, const Conversion& spec, const char* text) {
  size_t length = 0;
  // Stops at the precision before looking at the byte there, so text cut by a precision need not
  // be terminated within it.
  while ((spec.Precision < 0 || length < static_cast<size_t>(spec.Precision)) && text[length] != '\0') {
    length++;
  }
  const int blanks = spec.Width > static_cast<int>(length) ? spec.Width - static_cast<int>(length) : 0;
  if (!spec.LeftAlign) {
    out->Repeat(' ', blanks);
  }
  out->Put(text, length);
  if (spec.LeftAlign) {
    out->Repeat(' ', blanks);
  }
}

// The steps of one conversion, in the order they stand in it: flags, width,
// precision, length, then the conversion character itself.

// "-+ #0", in any order and number.
void ParseFlags(const char** cursor, Conversion* spec) {
  // The cursor advances only past a flag. The first other character stays for the width parser.
  for (;; (*cursor)++) {
    if (**cursor == '-') {
      spec->LeftAlign = true;
    } else if (**cursor == '+') {
      spec->Plus = true;
    } else if (**cursor == ' ') {
      spec->Space = true;
    } else if (**cursor == '#') {
      spec->Alternate = true;
    } else if (**cursor == '0') {
      spec->ZeroPad = true;
    } else {
      return;
    }
  }
}

// Digits or "*" (a negative argument aligns left), then "." and digits or
// "*" (a negative argument: no precision).
void ParseWidthAndPrecision(const char** cursor, Conversion* spec, va_list* args) {
  if (**cursor == '*') {
    (*cursor)++;
    spec->Width = va_arg(*args, int);
    if (spec->Width < 0) {
      spec->LeftAlign = true;
      // INT32_MIN has no positive counterpart in an int, so it becomes width 0 instead of being
      // negated.
      spec->Width = spec->Width == INT32_MIN ? 0 : -spec->Width;
    }
  } else {
    spec->Width = Digits(cursor);
  }
  if (**cursor != '.') {
    return;
  }
  (*cursor)++;
  if (**cursor == '*') {
    (*cursor)++;
    const int precision = va_arg(*args, int);
    spec->Precision = precision < 0 ? -1 : precision;
  } else {
    // A "." with no digits after it gives precision 0.
    spec->Precision = Digits(cursor);
  }
}

// "hh", "ll", or one of "hlzjt".
void ParseLength(const char** cursor, Conversion* spec) {
  const char* at = *cursor;
  // The two-letter forms are tested first, so "hh" and "ll" are not read as a single h or l.
  if (at[0] == 'h' && at[1] == 'h') {
    spec->Size = Length::Char;
    *cursor += 2;
  } else if (at[0] == 'l' && at[1] == 'l') {
    spec->Size = Length::LongLong;
    *cursor += 2;
  } else if (*at == 'h' || *at == 'l' || *at == 'z' || *at == 'j' || *at == 't') {
    spec->Size = *at == 'h'   ? Length::Short
                 : *at == 'l' ? Length::Long
                 : *at == 'z' ? Length::Size
                 : *at == 'j' ? Length::Max
                              : Length::PtrDiff;
    (*cursor)++;
  }
}

void PutCharacter(Output* out, Conversion spec, char c) {
  const char text[2] = {c, '\0'};
  // A precision on "%c" would cut the character, so it is dropped. The spec is a copy and the
  // caller's stays untouched.
  spec.Precision = -1;
  if (c != '\0') {
    PutText(out, spec, text);
    return;
  }
  // A terminator is still one character.
  const int blanks = spec.Width > 1 ? spec.Width - 1 : 0;
  if (!spec.LeftAlign) out->Repeat(' ', blanks);
  out->Put(text, 1);
  if (spec.LeftAlign) out->Repeat(' ', blanks);
}

// The conversion character kind with its argument; written is the whole
// conversion as it stands in the format, shown as it is when kind is none
// of this library's.
void PutConversion(Output* out, Conversion spec, char kind, va_list* args, const char* written, size_t writtenLength) {
  switch (kind) {
    case 'd':
    case 'i': {
      const int64_t value = SignedArgument(spec.Size, args);
      // The magnitude is negated in unsigned arithmetic, so INT64_MIN gives 2^63 without signed
      // overflow.
      const u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
      PutInteger(out, spec, magnitude, value < 0, 10, false, "");
      break;
    }
    case 'u':
      PutInteger(out, spec, UnsignedArgument(spec.Size, args), false, 10, false, "");
      break;
    case 'o':
      // "+" and " " only mean something for signed conversions, so they are cleared here.
      spec.Plus = spec.Space = false;
      PutInteger(out, spec, UnsignedArgument(spec.Size, args), false, 8, false, "");
      break;
    case 'x':
    case 'X': {
      spec.Plus = spec.Space = false;
      const u64 value = UnsignedArgument(spec.Size, args);
      // The alternate prefix applies only to a nonzero value: "%#x" of 0 prints just "0".
      const char* prefix = spec.Alternate && value != 0 ? (kind == 'x' ? "0x" : "0X") : "";
      PutInteger(out, spec, value, false, 16, kind == 'X', prefix);
      break;
    }
    case 'p': {
      const void* pointer = va_arg(*args, void*);
      if (pointer == nullptr) {
        spec.Precision = -1;
        // The precision is dropped so that all of "(nil)" shows.
        PutText(out, spec, "(nil)");
        break;
      }
      spec.Plus = spec.Space = false;
      PutInteger(out, spec, reinterpret_cast<uintptr_t>(pointer), false, 16, false, "0x");
      break;
    }
    case 'c':
      PutCharacter(out, spec, static_cast<char>(va_arg(*args, int)));
      break;
    case 's': {
      const char* text = va_arg(*args, const char*);
      PutText(out, spec, text != nullptr ? text : "(null)");
      break;
    }
    case '%':
      out->Put("%", 1);
      break;
    default:
      // An unknown kind is echoed with its flags and width. When kind is the terminator, written
      // stops before it and FormatTo's loop then ends.
      out->Put(written, writtenLength);
      break;
  }
}

struct BufferSink {
  char* Buffer;
  size_t Size;
  size_t Used;
};

void PutInBuffer(void* context, const char* bytes, size_t count) {
  auto* sink = static_cast<BufferSink*>(context);
  for (size_t i = 0; i < count; i++) {
    // One byte is always kept for the terminator. Used keeps counting past Size, so it ends as the
    // length the whole output needs.
    if (sink->Used + 1 < sink->Size) {
      sink->Buffer[sink->Used] = bytes[i];
    }
    sink->Used++;
  }
}

}  // namespace

int FormatTo(FormatSink sink, void* context, const char* format, va_list args) {
  Output out = {sink, context, 0};
  va_list list;
  // The parsers advance this copy, while the caller still owns args and ends it.
  va_copy(list, args);
  const char* cursor = format;
  while (*cursor != '\0') {
    const char* literal = cursor;
    while (*cursor != '\0' && *cursor != '%') {
      cursor++;
    }
    out.Put(literal, static_cast<size_t>(cursor - literal));
    if (*cursor == '\0') {
      break;
    }
    // Marks the "%" so that an unknown conversion can be echoed from here to the cursor.
    const char* conversion = cursor++;
    Conversion spec;
    ParseFlags(&cursor, &spec);
    ParseWidthAndPrecision(&cursor, &spec, &list);
    ParseLength(&cursor, &spec);
    const char kind = *cursor;
    // A terminator right after "%" is not consumed, so the outer loop stops on it.
    if (kind != '\0') {
      cursor++;
    }
    PutConversion(&out, spec, kind, &list, conversion, static_cast<size_t>(cursor - conversion));
  }
  va_end(list);
  return out.Count;
}

int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args) {
  BufferSink sink = {buffer, size, 0};
  // The result is the full length even when the buffer cuts it: with size 4 and "hello", Used ends
  // at 5, the buffer holds "hel" and 5 is returned.
  const int length = FormatTo(PutInBuffer, &sink, format, args);
  if (size > 0) {
    // The terminator goes after the last stored byte. A size of 0 writes nothing at all.
    buffer[sink.Used < size ? sink.Used : size - 1] = '\0';
  }
  return length;
}

}  // namespace Uefi
