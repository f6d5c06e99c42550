// Console output and the exit report. All console output goes through gPrint;
// a run with a nonzero status ends with one line "%x - %s\n" from gReport.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// printf to standard output, then flush. A format whose first character is
// 'X' is printed from its second character on.
int ConsolePrint(const char* format, ...) KIV_PRINTF(1, 2);

// Prints nothing and returns 0: the printer of a quiet run once the quiet
// option has taken effect.
int SilentPrint(const char* format, ...) KIV_PRINTF(1, 2);

// Exit hook of the completion line: "\n Process completed.\n" when the run
// ended with status 0; nothing otherwise.
void PrintProcessCompleted();

// Pre-init hooks: gPrint = ConsolePrint, gReport = ReportExitCode.
void InstallConsolePrint();
void InstallExitReporter();

// Prints "%x - %s\n" with the code and its text; returns the status the run
// exits with.
KivStatus ReportExitCode(KivStatus status);
// Prints nothing: for paths that printed their own text already.
KivStatus ReportSilently(KivStatus status);
// The one place a status could be mapped to the status the run exits with;
// it is the identity.
KivStatus IdentityErrorCode(KivStatus status);

// Hex dump of data through gPrint: a rule line, then 16 bytes a line with the
// offset, a bar after the 8th byte and, when withAscii, an ASCII column.
void HexDump(const void* data, u32 length, bool withAscii);
