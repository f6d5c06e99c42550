// Banners and usage screens. Every line of the boxes is 77 columns: "|", 75
// columns of content, "|". Every box line is printed through PrintBoxLine or
// PrintBoxBorder, which count it on the usage line counter (UpdateFlow.h)
// that the UEFI pager reads.
#pragma once

#include "KivCore.h"

// Prints one box line and counts it: "|", the formatted content padded with
// blanks to the box's 75 columns, "|\n". Content of 75 columns or more is
// printed whole, with no blank added.
void PrintBoxLine(const char* format, ...) KIV_PRINTF(1, 2);
// A box line with the text centred as PrintCentered centres it.
void PrintCenteredBoxLine(const char* text);
// Prints the box's border line and counts it.
void PrintBoxBorder();

// The pager was fitted to the counts the screens have always fed it, and on
// some screens that count is not the number of lines printed (the Norda
// banner counts its title line only, the note leaves out its closing border,
// the manufacture banners count one line more than they print, the options
// line of the usage screen is not counted). Such a screen takes the mark
// before its first line and, after its last, makes its share of the count
// what it has always been, whatever it printed.
u8 MarkUsageLines();
void KeepUsageLineCount(u8 mark, u8 counted);

// A page of the usage screen holds this many counted lines.
inline constexpr u8 kUsagePageLines = 18;
// Run after a banner and after a usage head: once the page is full, a
// platform that pages its console waits for the user
// (OsServiceTable::PauseUsagePage). KIV_SUCCESS, or the firmware's refusal
// to give back flash access after the wait.
[[nodiscard]] KivStatus PauseWhenUsagePageFull();

// Pre-parse hook of the usage head: lets the run go on.
void UsageheadPreParseHook(ArgList* args, u8* continueFlag);

// Usage-head item: its parse step chooses and prints the banner and always
// selects the item; with an embedded version text the usage head becomes the
// ROM usage head. The parse step answers KIV_SUCCESS, or the Norda banner's
// refusal in Tallow mode (PrintNordaBanner).
KivStatus ChooseBanner(ArgList* args, QueueItem* item);
KivStatus UsageheadExecute(QueueItemList* queue, u32 index);
// Usage-foot item.
KivStatus UsagefootParse(ArgList* args, QueueItem* item);
KivStatus UsagefootExecute(QueueItemList* queue, u32 index);

// The banners. In Tallow mode the Norda banner prints nothing and runs the
// keyboard bracket instead, and returns what the bracket returns; otherwise
// KIV_SUCCESS.
KivStatus PrintNordaBanner();
void PrintManufactureBanner();
void PrintTwoPlusTwoBanner();
void PrintOvtBanner();
// In Tallow mode the banner and the capsule usage head give the firmware a
// flash-access and keyboard round trip in place of their lines. KIV_SUCCESS,
// or the refusal to give back flash access the run held before
// (ReacquireFlashAfterWait).
KivStatus RunTallowKeyboardBracket();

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
