// Banners and usage screens. Every line of the boxes is 77 columns: "|", 75
// columns of content, "|". Every banner and usage head adds its line count to
// the usage line counter (UpdateFlow.h), which the UEFI pager reads.
#pragma once

#include "KivCore.h"

inline constexpr char kBoxBorder[] =
    "+---------------------------------------------------------------------------+\n";

// Pre-parse hook of the usage head: lets the run go on.
void UsageheadPreParseHook(ArgList* args, u8* continueFlag);

// Usage-head item: its parse step chooses and prints the banner and always
// selects the item; with an embedded version text the usage head becomes the
// ROM usage head.
KivStatus ChooseBanner(ArgList* args, QueueItem* item);
KivStatus UsageheadExecute(QueueItemList* queue, u32 index);
// Usage-foot item.
KivStatus UsagefootParse(ArgList* args, QueueItem* item);
KivStatus UsagefootExecute(QueueItemList* queue, u32 index);

// The banners. In Tallow mode the Norda banner prints nothing and runs the
// keyboard bracket instead.
void PrintNordaBanner();
void PrintManufactureBanner();
void PrintTwoPlusTwoBanner();
void PrintOvtBanner();
// In Tallow mode the banner and the capsule usage head give the firmware a
// flash-access and keyboard round trip in place of their lines.
void RunTallowKeyboardBracket();

// Prints (width - length) / 2 blanks, the text and the blanks that fill the
// width; all arithmetic in 8 bits, as the box layout was drawn for it.
void PrintCentered(const char* text, u8 width);

// Fills the project line of the banners from the build's project text,
// padded with one blank to an even length so that it centres evenly.
void PrepareProjectLine();

// Usage callbacks: part 1 the head lines, part 0 the option lines.
void PrintCapsuleUsage(int part, u32 index);
void PrintRomUsage(int part, u32 index);
void PrintUsageNote(int part, u32 index);
