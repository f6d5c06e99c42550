// The QZ image checks: whether a ROM file holds the whole flash (descriptor,
// QZ and the other regions, then the BIOS region), only the QZ region or
// only the BIOS region, whether its sizes agree with what the firmware
// reported (QzRegion.h), and the split of a whole-flash image into the QZ
// data in front of the BIOS region and the BIOS region itself, whose "$FID"
// record must be found in place. On RXN firmware: the recovery table, the
// mask of regions to recover and the check of the image's RXN region.
//
// The statuses go to the QZ error (GetQzError): 3 the size matches neither
// region, 159 no "$FID" in the BIOS region, 200 a whole-flash image whose
// sizes or rows do not add up, 192 a recovery table that does not fit.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"
#include "QzRecords.h"

// The bool and u8 answers below are the QZ interface's own; the reason of a
// false one is the QZ error.

// The windows of the backward "$FID" search: consecutive windows overlap,
// so a record across a seam is found.
inline constexpr u32 kQzFidWindow = 1024;
inline constexpr u32 kQzFidStep = 894;

// Whether the flash descriptor's signature stands at an offset 0 to 27. A
// length below 1024 is none. The first call of the run notes the image for
// the later checks.
bool CheckDescriptorSignature(const u8* image, u32 length);
// The data-size check: on success *image and *length are the BIOS region
// (null and 0 for a QZ-only image). It runs once per run; later calls get
// the first result without printing.
bool CheckQzDataSize(const u8** image, u32* length);
// After a data-size check: the QZ-only flag. Before it: whether the noted
// image, with no descriptor, is as long as the BIOS region (else error 3).
bool IsSingleRegionImage();
// The QZ data size the data-size check left: the bytes in front of the BIOS
// region of a whole-flash image.
u32 GetQzDataSize();
bool GetQzInfo(const HXPR_QZ_INFO** info);
// The end item's reset of the image state.
void ResetQzImageState();

// Step 1 of the RXN request; false when not handled, not answered or too
// long for the record (192).
bool LoadRxnRecoveryTable();
u16 GetRxnRecoveryCount();
const char* GetRxnRecoveryCommand(u32 row);
const char* GetRxnRecoveryDescription(u32 row);
u8 GetRxnRecoveryType(u32 row);
// Step 2; true when the firmware accepts the mask.
bool SendRxnRecoveryMask(u32 mask);
// With a loaded recovery table: the image's RXN region (the first row of
// Type 5) must hold "$FID". *image and *length become that region.
bool CheckRxnDataSize(const u8** image, u32* length);

// Everything of the image checks and the RXN table: tests and the run's reset.
void ResetQzImageChecks();

// Where "$FID" lies in the bytes from base down to the windows of the search
// (the offset from the start of image), or false. Pure: the check's search.
bool FindFidBackward(const u8* image, u32 length, u32 base, u32* found);
