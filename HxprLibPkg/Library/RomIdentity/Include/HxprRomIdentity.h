// The ROM identity request (HXPR type 0x5C): the firmware names a marker,
// and the utility sends the slice of the new image that starts at it, so
// that the firmware can check that the image belongs to this machine.
#pragma once

#include "KivBase.h"

// Asks for the marker (sub-function 1) and keeps the answer when the
// firmware calls it valid; keeps the firmware's message and error. False
// only without memory for the work request.
[[nodiscard]] bool GetRomIdentityMarker();
// Sends the slice at the marker (sub-function 2), or says the marker is not
// in the image (4). True at once without a valid marker; false, with
// "- [DBG] File Error !!!", for an empty image, and when the slice cannot be
// placed in the SMI data buffer.
[[nodiscard]] bool SendRomIdentitySlice(const u8* image, u64 size);

// The length of the kept marker: the firmware's own when it gives one (at
// most the 64 bytes of the field), else its text's.
u32 RomIdentityMarkerLength();
// " <message> \n" of the last answer, or null.
const char* GetRomIdentityMessage();
bool HasRomIdentityMessage();
bool IsRomIdentityErrorReported();

void ResetRomIdentityState();
