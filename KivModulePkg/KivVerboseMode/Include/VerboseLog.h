// The verbose log: trace lines with a level bit, written to the log sink
// (standard error unless a log file was named) when the bit is in the mask.
// Level 1: the log module's own confirmations; 2: registration, file hub and
// mapping traces; 4: firmware-interface traces and dumps.
#pragma once

#include <stdio.h>

#include "KivBase.h"

// Writes when level AND mask is nonzero; returns the characters written.
int LogAtLevel(u32 level, const char* format, ...) KIV_PRINTF(2, 3);
// Writes whatever the mask.
int LogAlways(const char* format, ...) KIV_PRINTF(1, 2);
// A null stream is refused (false).
bool SetLogFile(FILE* stream);
// mask = value OR 1: level 1 is always on.
void SetLogMask(u32 value);
u32 GetLogMask();
// HexDump (see ConsoleOutput.h) into the log when level AND mask is nonzero;
// gPrint is left as it was found.
void LogHexDump(u32 level, const void* data, u32 length, bool withAscii);
// Back to mask 1 and standard error, closing a log file: tests only.
void ResetLog();

// Trace line "[<source file>(<line>)] ..." at a level.
#define KIV_TRACE(level, format, ...) \
  LogAtLevel((level), "[%s(%d)] " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
