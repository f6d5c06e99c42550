// The Tallow update mode: on a platform whose firmware protection is on,
// one queue item takes the whole command line and drives the update through
// the protected interface, module by module, as a capsule or recovery
// request, as an OEM capsule, or (for a file that is no Tallow image) by
// the option items alone. Outside Tallow mode the item does nothing.
#pragma once

#include "KivCore.h"

extern const QueueItemBehaviour kTlwItem;

// Takes every argument; argument 1 names the image. Selects the item when
// there is one. Returns 0.
KivStatus TLWParse(ArgList* args, QueueItem* self);
// The update. KIV_SUCCESS, KIV_ERR_TALLOW_UNKNOWN_OPTION,
// KIV_ERR_TALLOW_DISABLED, KIV_ERR_READ_FILE, KIV_ERR_TALLOW_INTERFACE (a
// recovery request the interface cannot take), or the statuses of the
// ROM-file checks, the flash loop and the whole-image requests.
[[nodiscard]] KivStatus RunTallowUpdate(QueueItemList* queue, u32 index);
// In Tallow mode, in the head pass: the banner and the usage box.
void TLWUsage(int header, u32 index);

// The banner box, once per run.
void PrintTallowBanner();
void PrintTallowUsage();
// The command help; closing adds the box's closing line.
void PrintTallowCommandHelp(u8 closing);

// 0 when an argument from position 2 on is "/CAPSULE" or "/RECOVERY"
// (each upper-cased in place on the way), 1 otherwise.
u8 LacksCapsuleOption();

// The mode's run state back to a new run's (tests).
void ResetTallowModeState();
