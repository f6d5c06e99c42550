// Small pieces of the update flow that many items share: sums, GUID text,
// the usage line counter and the yes/no prompt.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"
#include "KivUefiTypes.h"

// Byte sum modulo 256.
u8 Checksum8(const void* data, u32 length);
// Sum of count little-endian 16-bit words modulo 65536.
u16 Checksum16(const void* words, u32 count);

// '0'-'9' give 0-9, 'A'-'F' and 'a'-'f' give 10-15, anything else 0.
u8 HexCharValue(char character);
// A GUID written as exactly 32 hexadecimal digits without separators: Data1
// (8 digits), Data2 (4), Data3 (4), each most significant digit first, then
// the eight Data4 bytes in text order. Returns KIV_SUCCESS, or
// KIV_ERR_UNKNOWN_COMMAND for any other text (guid untouched); nothing past
// the text is read.
KivStatus ParseGuidText(const char* text, EFI_GUID* guid);
// Prints the GUID as 8-4-4-16 lower-case digits and a newline; null prints
// nothing.
void PrintGuid(const EFI_GUID* guid);
// Upper-cases the text in place, then reads it from its last character to its
// first, one 4-bit place each; characters that are not hexadecimal digits
// count 0 but take their place. Places beyond the eighth are dropped.
u32 HexTextValue(char* text);

// Usage line counter: the banner and usage lines printed since the last
// reset, in 8 bits (it wraps). The UEFI pager reads it.
void ResetUsageLineCount();
u8 CountUsageLines(u8 lines);

// The yes/no prompt. An answer of 0 means proceed: quiet runs answer 0
// without a word, default-answer runs print "<prompt> Yes". Otherwise the
// prompt repeats until "Y"/"y" (0) or "N"/"n" (1); the end of input answers
// 1. Flash access is given back to the firmware while the user reads, and
// the keyboard is usable only during the prompt. Returns KIV_SUCCESS, or the
// firmware's refusal to give back flash access the run held before the
// prompt (ReacquireFlashAfterWait): the run must then stop, whatever the
// answer.
KivStatus AskYesNo(const char* prompt, u8* answer);

// The power-off warning, " WARNING !!\n  System must power-off to have the
// changes which take effect!\n": what the firmware holds takes effect only
// once the machine was switched off.
void PrintPowerOffWarning();

// Set once the firmware has accepted an update that it applies at the next
// start (a capsule): nothing the run does afterwards takes it back. Every
// way the run ends then says so (the power-off warning, before the report),
// and a stop request no longer reports the update cancelled. Cleared when
// the machine is switched off to apply it.
void SetUpdatePending(u8 pending);
u8 IsUpdatePending();
