// The ROM-ID policy request (HXPR type 0x53): the firmware names a slice of
// the new image, checks it, and answers with its policy on bypassing the
// ROM-ID check.
#pragma once

#include "KivBase.h"

// Step 1 asks whether the firmware wants a slice; step 2 sends the slice it
// named, taken from the image, and flags become the firmware's status word
// (bit 3: the policy forbids bypassing). Flags are 0 unless the firmware
// answered step 2. False, with nothing sent, while no HXPR version is
// cached: the request never asks the firmware for one. False also without
// memory, when the firmware wants no slice, and when the slice it names does
// not lie in the image or does not fit the request.
[[nodiscard]] bool SendRomIdPolicyRequest(const u8* image, u64 imageSize, u16* flags);
// " - <message> \n" of the step-2 answer, or null.
const char* GetRomIdPolicyMessage();

void ResetRomIdPolicyState();
