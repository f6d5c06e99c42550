// What the fuzz targets share beside their input fields: an OS service table
// of plain heap memory, a way back from ExitProgram, and a fresh core for
// every input.
#pragma once

#include "FuzzInput.h"
#include "OsServices.h"

// MemAlloc, MemFree, no keys (GetKey -1), no keyboard lock, no sleeping, and
// an ExitProgram that finishes the run and returns to RunUntilExit. A target
// copies it and fills the slots it needs.
OsServiceTable FuzzOsServices();

// gPrint and gReport of the targets: the text is formatted (so that every
// format meets its arguments) and dropped.
int FuzzPrint(const char* format, ...) KIV_PRINTF(1, 2);
KivStatus FuzzReport(KivStatus status);

// Runs body; true when it returned, false when it ended through
// ExitProgram (gStatus then holds the run's status).
bool RunUntilExit(void (*body)(void* context), void* context);

// A fresh core with the fuzz table, gPrint and gReport installed, and the
// verbose log at every level into a sink that drops it, so that the traces
// of outside values are formatted too.
void StartFuzzRun(const OsServiceTable* services);
// Everything the core holds freed and reset; the table stays installed.
void EndFuzzRun();
