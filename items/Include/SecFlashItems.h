// The secure capsule and recovery items (items/SecFlashItems.cpp): their
// callbacks are the family's behaviour; what others may ask of them is here.
#pragma once

#include "KivBase.h"

// The base name a per-area recovery item kept of its image name (the part
// after the last directory separator); null for another item, before its
// word was taken, or when the base name did not fit the item's 256 bytes
// (the full name stands in for it then).
const char* GetSecFlashRecoveryBaseName(u32 moduleId);

// Forgets the image names the area items kept: tests.
void ResetSecFlashItemsState();
