// The OEM activation key items.
#pragma once

// Frees the image copy and the block selection and forgets the key file
// and the flags: tests and the run's reset.
void ResetOaKeyItemsState();
