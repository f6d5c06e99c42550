// The banner boxes at the top of every run, and the box lines of every
// usage screen.
#include <stdarg.h>
#include <stdio.h>

#include "KivCore.h"
#include "KivBuildVariant.h"
#include "KivString.h"
#include "OptionState.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"

namespace {

// The project the build is made for; at most 62 characters.
constexpr char kProjectText[] = "for <TBD>";
// The 62-character limit lets mProjectLine's 64 bytes hold the text, the one padding blank
// PrepareProjectLine may add, and the terminator.
static_assert(sizeof kProjectText - 1 <= 62);

// The content width between the two bars of each box line; PrintBoxLine pads content to this
// width.
constexpr u8 kBoxWidth = 75;

constexpr char kBoxBorder[] = "+---------------------------------------------------------------------------+\n";

// kProjectText, padded to an even length by PrepareProjectLine.
constinit char mProjectLine[64] = {};

// The OVT mode lines, each the mode's text behind its indent.
struct OvtModeLine {
  // A mode test; nonzero means the machine is in that OVT mode.
  u8 (*Mode)();
  // The row is chosen only when this matches IsRuntimeFlashUnavailable, which selects the EMMC
  // text.
  bool RuntimeFlashUnavailable;
  const char* Text;
};

// The first matching row wins. Each mode has one row per runtime-flash state, so at most one row
// per mode matches. If both mode tests are nonzero, the fault-tolerant rows win because they come
// first.
constexpr OvtModeLine kOvtModeLines[] = {
    {IsOvtFaultTolerantMode, false, "                        OVT FaultTolerance Mode"},
    {IsOvtFaultTolerantMode, true, "                        OVT FaultTolerance EMMC Mode"},
    {IsOvtNormalMode, false, "                             OVT Normal Mode"},
    {IsOvtNormalMode, true, "                          OVT Normal EMMC Mode"},
};

// The OVT mode line of the current mode; false in no OVT mode.
bool PrintOvtModeLine() {
  const bool unavailable = IsRuntimeFlashUnavailable() != 0;
  for (const OvtModeLine& line : kOvtModeLines) {
    if (line.Mode() != 0 && line.RuntimeFlashUnavailable == unavailable) {
      PrintBoxLine("%s", line.Text);
      return true;
    }
  }
  return false;
}

void PrintManufactureTitle() {
  char title[80];
  snprintf(title, sizeof title, "Zor Firmware Update Utility Manufacture v%s", kKivVersionText);
  PrintCenteredBoxLine(title);
}

void PrintProjectLine() {
  const u32 length = StrLen(mProjectLine);
  // This relies on PrepareProjectLine having run and made the length even. For example, "for
  // <TBD>" is padded to 10 characters, giving left 32; the text then fills columns 32 to 41 and
  // PrintBoxLine pads the remaining 33.
  const u32 left = 37 - length / 2;
  PrintBoxLine("%*s%s", static_cast<int>(left), "", mProjectLine);
}

}  // namespace

void PrintBoxLine(const char* format, ...) {
  // Wider than any box line, so that a line that overruns the box is
  // printed whole.
  char content[2 * kBoxWidth];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts content at 149 characters, so only a line longer than that loses text.
  vsnprintf(content, sizeof content, format, args);
  va_end(args);
  const u32 length = StrLen(content);
  // For example, 60 characters of content get 15 blanks. Content of 75 or more gets none, and the
  // right bar is pushed past the box edge.
  const int blanks = length < kBoxWidth ? static_cast<int>(kBoxWidth - length) : 0;
  // PauseWhenUsagePageFull compares the total reached through these CountUsageLines calls with
  // kUsagePageLines.
  gPrint("|%s%*s|\n", content, blanks, "");
  (void)CountUsageLines(1);
}

void PrintCenteredBoxLine(const char* text) {
  // The centring of PrintCentered, in its 8-bit arithmetic.
  const u8 left = static_cast<u8>(static_cast<u8>(kBoxWidth - StrLen(text)) / 2);
  PrintBoxLine("%*s%s", left, "", text);
}

void PrintBoxBorder() {
  gPrint("%s", kBoxBorder);
  (void)CountUsageLines(1);
}

KivStatus PauseWhenUsagePageFull() {
  // With no pause service the listing never stops. Otherwise it stops once the counted lines reach
  // a page.
  if (gOsServices->PauseUsagePage == nullptr || CountUsageLines(0) < kUsagePageLines) {
    return KIV_SUCCESS;
  }
  return gOsServices->PauseUsagePage();
}

u8 MarkUsageLines() { return CountUsageLines(0); }

void KeepUsageLineCount(u8 mark, u8 counted) {
  // The lines counted since the mark. Passing counted - printed as a u8 corrects the running
  // count; for example, 3 lines printed against counted 1 passes 254.
  const u8 printed = static_cast<u8>(CountUsageLines(0) - mark);
  (void)CountUsageLines(static_cast<u8>(counted - printed));
}

void PrepareProjectLine() {
  StrCopy(mProjectLine, kProjectText);
  const u32 length = StrLen(mProjectLine);
  // Padding an odd length to even makes PrintProjectLine's halving exact; for example, 9 becomes
  // 10.
  if (length % 2 != 0) {
    mProjectLine[length] = ' ';
    mProjectLine[length + 1] = '\0';
  }
}

void PrintCentered(const char* text, u8 width) {
  const u8 length = static_cast<u8>(StrLen(text));
  // The odd blank goes to the right: width 20 with text of 7 gives 6 blanks on the left and 7 on
  // the right.
  const u8 left = static_cast<u8>(static_cast<u8>(width - length) / 2);
  const u8 right = static_cast<u8>(width - left - length);
  gPrint("%*s%s%*s", left, "", text, right, "");
}

KivStatus RunTallowKeyboardBracket() {
  // The keyboard lock toggle runs with the flash released, and the returned flag tells the
  // reacquire step whether the flash was held.
  const bool flashHeld = ReleaseFlashForWait();
  KeyboardLock(1);
  KeyboardLock(0);
  return ReacquireFlashAfterWait(flashHeld);
}

KivStatus PrintNordaBanner() {
  // In Tallow mode no banner is printed. Only the keyboard bracket runs, and its status is
  // returned.
  if (IsTallowMode()) {
    return RunTallowKeyboardBracket();
  }
  const u8 mark = MarkUsageLines();
  PrintBoxBorder();
  if (kKivUefiScreens) {
    PrintBoxLine("                   Norda Firmware Update Utility v%s", kKivVersionText);
    PrintBoxBorder();
    KeepUsageLineCount(mark, 1);
    return KIV_SUCCESS;
  }
  PrintBoxLine("                 Norda Firmware Update Utility v%s", kKivVersionText);
  PrintBoxBorder();
  u8 counted = 1;
  // An OVT mode line adds that line and a closing border to the count: 1 becomes 3.
  if (PrintOvtModeLine()) {
    PrintBoxBorder();
    counted = static_cast<u8>(counted + 2);
  }
  KeepUsageLineCount(mark, counted);
  return KIV_SUCCESS;
}

void PrintOvtBanner() {
  const u8 mark = MarkUsageLines();
  PrintBoxBorder();
  if (kKivUefiScreens) {
    PrintManufactureTitle();
    PrintProjectLine();
    (void)PrintOvtModeLine();
    PrintBoxBorder();
    KeepUsageLineCount(mark, 6);
    return;
  }
  PrintBoxLine("               Norda Firmware Update Utility v%s", kKivVersionText);
  // The extra border is printed only in fault-tolerant mode with runtime flash available, and it
  // raises the count from 2 to 3.
  const bool extraBorder = IsOvtFaultTolerantMode() && !IsRuntimeFlashUnavailable();
  if (extraBorder) {
    PrintBoxBorder();
  }
  (void)PrintOvtModeLine();
  PrintBoxBorder();
  KeepUsageLineCount(mark, extraBorder ? 3 : 2);
}

void PrintManufactureBanner() {
  const u8 mark = MarkUsageLines();
  PrintBoxBorder();
  PrintManufactureTitle();
  PrintProjectLine();
  PrintBoxBorder();
  KeepUsageLineCount(mark, 5);
}

void PrintTwoPlusTwoBanner() {
  const u8 mark = MarkUsageLines();
  PrintBoxBorder();
  PrintManufactureTitle();
  PrintProjectLine();
  PrintBoxLine("                              2+2 Mode");
  PrintBoxBorder();
  KeepUsageLineCount(mark, 6);
}
