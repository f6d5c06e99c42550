// The secure capsule and recovery items (items/SecFlashItems.cpp): their
// callbacks are the family's behaviour; what others may ask of them is here.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// Whether the firmware's policy allows method (SECURE_METHOD_*) for the boot
// block (bootBlock) or for the other areas, which share one methods byte:
// KIV_SUCCESS, KIV_ERR_SECURE_FLASH_UNSUPPORTED without a policy,
// KIV_ERR_SECURE_FLASH_POLICY when it cannot be copied,
// KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED when the byte lacks the method.
[[nodiscard]] KivStatus CheckSecureFlashMethod(bool bootBlock, u8 method);
// Uploads the signed image the image analysis kept (once per run; later
// calls send nothing), with the verify progress: KIV_SUCCESS, or
// KIV_ERR_LOAD_IMAGE when there is none or the firmware does not take it.
[[nodiscard]] KivStatus UploadSignedImage();

// The base name a per-area recovery item kept of its image name (the part
// after the last directory separator); null for another item, before its
// word was taken, or when the base name did not fit the item's 256 bytes
// (the full name stands in for it then).
const char* GetSecFlashRecoveryBaseName(u32 moduleId);

// Forgets the image names the area items kept: tests.
void ResetSecFlashItemsState();
