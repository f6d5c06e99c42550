// The banner boxes at the top of every run.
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
static_assert(sizeof kProjectText - 1 <= 62);

constexpr u8 kBoxWidth = 75;

// kProjectText, padded to an even length by PrepareProjectLine.
constinit char mProjectLine[64] = {};

// The OVT mode lines: the mode's text and the blanks that close its box line.
struct OvtModeLine {
  u8 (*Mode)();
  bool RuntimeFlashUnavailable;
  const char* Text;
  int Blanks;
};

constexpr OvtModeLine kOvtModeLines[] = {
    {IsOvtFaultTolerantMode, false, "|                        OVT FaultTolerance Mode", 28},
    {IsOvtFaultTolerantMode, true, "|                        OVT FaultTolerance EMMC Mode", 23},
    {IsOvtNormalMode, false, "|                             OVT Normal Mode", 31},
    {IsOvtNormalMode, true, "|                          OVT Normal EMMC Mode", 29},
};

// The OVT mode line of the current mode; false in no OVT mode.
bool PrintOvtModeLine() {
  const bool unavailable = IsRuntimeFlashUnavailable() != 0;
  for (const OvtModeLine& line : kOvtModeLines) {
    if (line.Mode() != 0 && line.RuntimeFlashUnavailable == unavailable) {
      gPrint("%s%*s|\n", line.Text, line.Blanks, "");
      return true;
    }
  }
  return false;
}

// "|", the manufacture title centred, "|".
void PrintManufactureTitle() {
  char title[80];
  snprintf(title, sizeof title, "Zor Firmware Update Utility Manufacture v%s", kKivVersionText);
  gPrint("|");
  PrintCentered(title, kBoxWidth);
  gPrint("|\n");
}

void PrintProjectLine() {
  const u32 length = StrLen(mProjectLine);
  const u32 left = 37 - length / 2;
  gPrint("|%*s%s%*s|\n", static_cast<int>(left), "", mProjectLine,
         static_cast<int>(kBoxWidth - left - length), "");
}

}  // namespace

void PrepareProjectLine() {
  StrCopy(mProjectLine, kProjectText);
  const u32 length = StrLen(mProjectLine);
  if (length % 2 != 0) {
    mProjectLine[length] = ' ';
    mProjectLine[length + 1] = '\0';
  }
}

void PrintCentered(const char* text, u8 width) {
  const u8 length = static_cast<u8>(StrLen(text));
  const u8 left = static_cast<u8>(static_cast<u8>(width - length) / 2);
  const u8 right = static_cast<u8>(width - left - length);
  gPrint("%*s%s%*s", left, "", text, right, "");
}

KivStatus RunTallowKeyboardBracket() {
  const bool flashHeld = ReleaseFlashForWait();
  KeyboardLock(1);
  KeyboardLock(0);
  return ReacquireFlashAfterWait(flashHeld);
}

KivStatus PrintNordaBanner() {
  if (IsTallowMode()) {
    return RunTallowKeyboardBracket();
  }
  gPrint("%s", kBoxBorder);
  if (kKivUefiScreens) {
    gPrint("|                   Norda Firmware Update Utility v%s             |\n", kKivVersionText);
    gPrint("%s", kBoxBorder);
    CountUsageLines(1);
    return KIV_SUCCESS;
  }
  gPrint("|                 Norda Firmware Update Utility v%s               |\n", kKivVersionText);
  gPrint("%s", kBoxBorder);
  CountUsageLines(1);
  if (PrintOvtModeLine()) {
    gPrint("%s", kBoxBorder);
    CountUsageLines(2);
  }
  return KIV_SUCCESS;
}

void PrintOvtBanner() {
  gPrint("%s", kBoxBorder);
  if (kKivUefiScreens) {
    PrintManufactureTitle();
    PrintProjectLine();
    (void)PrintOvtModeLine();
    gPrint("%s", kBoxBorder);
    CountUsageLines(6);
    return;
  }
  gPrint("|               Norda Firmware Update Utility v%s                 |\n", kKivVersionText);
  const bool extraBorder = IsOvtFaultTolerantMode() && !IsRuntimeFlashUnavailable();
  if (extraBorder) {
    gPrint("%s", kBoxBorder);
  }
  (void)PrintOvtModeLine();
  gPrint("%s", kBoxBorder);
  CountUsageLines(extraBorder ? 3 : 2);
}

void PrintManufactureBanner() {
  gPrint("%s", kBoxBorder);
  PrintManufactureTitle();
  PrintProjectLine();
  gPrint("%s", kBoxBorder);
  CountUsageLines(5);
}

void PrintTwoPlusTwoBanner() {
  gPrint("%s", kBoxBorder);
  PrintManufactureTitle();
  PrintProjectLine();
  gPrint("|                              2+2 Mode%37s|\n", "");
  gPrint("%s", kBoxBorder);
  CountUsageLines(6);
}
