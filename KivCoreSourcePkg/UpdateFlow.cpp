// Small pieces of the update flow that many items share: sums, GUID text,
// the usage line counter and the yes/no prompt.
#include "UpdateFlow.h"

#include <stdio.h>

#include "KivCore.h"
#include "KivString.h"
#include "OptionState.h"

namespace {

// Running total of usage lines printed; it is a u8, so it wraps past 255.
constinit u8 mUsageLineCount = 0;
constinit u8 mUpdatePending = 0;

constexpr u32 kGuidDigits = 32;

// Value of digits [first, first + count) of a checked GUID text.
u32 DigitsValue(const char* text, u32 first, u32 count) {
  u32 value = 0;
  // Each digit shifts the value four bits left, so "1A" gives 0x1A; callers ask for at most 8
  // digits, which fits in a u32.
  for (u32 i = first; i < first + count; i++) {
    value = (value << 4) | HexCharValue(text[i]);
  }
  return value;
}

}  // namespace

// Byte sum that wraps modulo 256, e.g. 0xF0 + 0x20 gives 0x10.
u8 Checksum8(const void* data, u32 length) {
  const u8* bytes = static_cast<const u8*>(data);
  u8 sum = 0;
  for (u32 i = 0; i < length; i++) {
    sum = static_cast<u8>(sum + bytes[i]);
  }
  return sum;
}

// Sums count little-endian 16-bit words (2 * count bytes), wrapping modulo 65536; bytes 0x34, 0x12
// add 0x1234.
u16 Checksum16(const void* words, u32 count) {
  const u8* bytes = static_cast<const u8*>(words);
  u16 sum = 0;
  for (u32 i = 0; i < count; i++) {
    sum = static_cast<u16>(sum + (bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return sum;
}

u8 HexCharValue(char character) {
  if (character >= '0' && character <= '9') {
    return static_cast<u8>(character - '0');
  }
  if (character >= 'A' && character <= 'F') {
    return static_cast<u8>(character - 'A' + 10);
  }
  if (character >= 'a' && character <= 'f') {
    return static_cast<u8>(character - 'a' + 10);
  }
  // Any character that is not a hex digit counts as 0.
  return 0;
}

KivStatus ParseGuidText(const char* text, EFI_GUID* guid) {
  if (text == nullptr) {
    return KIV_ERR_UNKNOWN_COMMAND;
  }
  // The walk stops at the terminator, so a short text is never read past.
  for (u32 i = 0; i < kGuidDigits; i++) {
    if (!IsHexDigit(text[i])) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
  }
  // Exactly 32 digits with no dashes; a 33rd character is refused.
  if (text[kGuidDigits] != '\0') {
    return KIV_ERR_UNKNOWN_COMMAND;
  }
  // Digits 0-7 become Data1, 8-11 Data2, 12-15 Data3, and the pairs from 16 to 31 become
  // Data4[0..7], each read high digit first.
  guid->Data1 = DigitsValue(text, 0, 8);
  guid->Data2 = static_cast<u16>(DigitsValue(text, 8, 4));
  guid->Data3 = static_cast<u16>(DigitsValue(text, 12, 4));
  for (u32 i = 0; i < 8; i++) {
    guid->Data4[i] = static_cast<u8>(DigitsValue(text, 16 + 2 * i, 2));
  }
  return KIV_SUCCESS;
}

void PrintGuid(const EFI_GUID* guid) {
  if (guid == nullptr) {
    return;
  }
  gPrint("%08lx-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x\n", static_cast<unsigned long>(guid->Data1), guid->Data2,
         guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5],
         guid->Data4[6], guid->Data4[7]);
}

u32 HexTextValue(char* text) {
  StrToUpper(text);
  const u32 length = text != nullptr ? StrLen(text) : 0;
  u32 value = 0;
  // The last eight characters are read, the rightmost as the lowest nibble: "1a2" gives 0x1A2 and
  // "123456789" gives 0x23456789.
  for (u32 place = 0; place < length && place < 8; place++) {
    value |= static_cast<u32>(HexCharValue(text[length - 1 - place])) << (4 * place);
  }
  return value;
}

void ResetUsageLineCount() { mUsageLineCount = 0; }

// Adds the lines to the running total and returns the new total.
u8 CountUsageLines(u8 lines) {
  mUsageLineCount = static_cast<u8>(mUsageLineCount + lines);
  return mUsageLineCount;
}

// An answer of 0 means yes and 1 means no; quiet mode takes yes without a prompt.
KivStatus AskYesNo(const char* prompt, u8* answer) {
  const bool flashHeld = ReleaseFlashForWait();
  KeyboardLock(1);
  *answer = 1;
  if (IsQuietSelected()) {
    *answer = 0;
  } else if (IsDefAnsSelected()) {
    gPrint("%s Yes\n", prompt);
    *answer = 0;
  } else {
    for (;;) {
      gPrint("%s", prompt);
      fflush(stdout);
      const int key = GetKey();
      if (key < 0) {
        // Nobody is there to answer: an unattended run must not loop.
        gPrint("\n");
        *answer = 1;
        break;
      }
      // Any key other than Y or N prints the prompt again.
      gPrint("%c\n", key);
      if (key == 'Y' || key == 'y') {
        *answer = 0;
        break;
      }
      if (key == 'N' || key == 'n') {
        *answer = 1;
        break;
      }
    }
  }
  // Every path unlocks the keyboard and takes back the flash; the result is that step's status.
  KeyboardLock(0);
  return ReacquireFlashAfterWait(flashHeld);
}

void PrintPowerOffWarning() {
  gPrint(" WARNING !!\n  System must power-off to have the changes which take effect!");
  gPrint("\n");
}

void SetUpdatePending(u8 pending) { mUpdatePending = pending; }
u8 IsUpdatePending() { return mUpdatePending; }
