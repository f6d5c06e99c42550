// The QZ items: the QZ regions from the ROM file, WRM and RXN recovery by
// the words of the firmware's region tables, and "/QZUL" for QZ data from a
// file at run time or as a capsule.
#pragma once

#include "KivCore.h"

// The file names the items keep hold 255 characters and a terminator; a
// longer name is refused with KIV_ERR_FILE_OPEN when its word is parsed.
inline constexpr u32 kQzFileNameSize = 256;

// The exit report of a run that the RXN item refused: for
// KIV_ERR_RXN_RECOVERY_ONLY first "Can not supported run-time command or
// option : %s\n" with the refused word, then for every status the usual
// "%x - %s\n" line. Returns the status the run exits with.
KivStatus ReportRxnRuntimeOption(KivStatus status);

// Frees the selection arrays and clears every item's state: tests.
void ResetQzItemsState();
