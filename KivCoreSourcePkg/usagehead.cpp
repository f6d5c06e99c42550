// Usage-head item: the banner and the head lines of the usage screen.
#include "EmbeddedConfig.h"
#include "ItemBehaviours.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"

namespace {

// The item's live record: its callbacks read its class.
constinit QueueItem mUsageheadItem = {};

constexpr char kDashedLine[] =
    "| ------------------------------------------------------------------------- |\n";
constexpr char kOrLine[] =
    "|           or                                                              |\n";
constexpr char kCommandsLine[] =
    "| Commands:                                                                 |\n";

}  // namespace

constinit const QueueItemBehaviour kUsageheadItem = {
    .Parse = ChooseBanner,
    .Execute = UsageheadExecute,
    .Usage = PrintCapsuleUsage,
    .Record = &mUsageheadItem,
};

void UsageheadPreParseHook(ArgList*, u8* continueFlag) { *continueFlag = 1; }

KivStatus ChooseBanner(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  item->Selected = 1;
  PrepareProjectLine();
  // An embedded version text marks a preconfigured copy, whose usage head
  // names no program.
  const char* version = GetEmbeddedVersionText();
  const bool versionSet = version != nullptr;
  const bool versionGiven = versionSet && version[0] != '\0';
  if (versionGiven) {
    item->Usage = PrintRomUsage;
  }
  if (IsTwoPlusTwoPlatform()) {
    PrintTwoPlusTwoBanner();
  } else if (versionGiven) {
    PrintManufactureBanner();
  } else if (IsOvtFaultTolerantMode() || (versionSet && IsOvtNormalMode())) {
    // Without a version text the Norda banner shows the OVT normal line itself.
    PrintOvtBanner();
  } else {
    PrintNordaBanner();
  }
  return KIV_SUCCESS;
}

KivStatus UsageheadExecute(QueueItemList*, u32) { return KIV_SUCCESS; }

void PrintCapsuleUsage(int part, u32) {
  if (ModeFilterRefuses(mUsageheadItem.Class) || part != 1) {
    return;
  }
  if (IsTallowMode()) {
    RunTallowKeyboardBracket();
    return;
  }
  const char* name = kKivProgramName;
  if (kKivUefiScreens) {
    gPrint("| Usage: %s <Capsule File Name> [Option 1] [Option 2]             |\n", name);
    gPrint("%s", kOrLine);
    gPrint("|        %s <Command> [Options]                                   |\n", name);
  } else {
    gPrint("| Usage: %s <Capsule File Name>                                   |\n", name);
    gPrint("%s", kOrLine);
    gPrint("|        %s <Command>                                             |\n", name);
  }
  gPrint("%s", kDashedLine);
  gPrint("| Example for BIOS Update:                                                  |\n");
  gPrint("|      %s <Capsule File Name> [/Q] [/JBC]                         |\n", name);
  gPrint("| Example for Splash Screen Logo Update:                                    |\n");
  gPrint("|      %s <Capsule File Name> /K1 [/JBC]                          |\n", name);
  gPrint("| Example for Insert Oem Activation Key:                                    |\n");
  gPrint("|      %s /A:<OA Key Bin FileName> [/cmd:\"{OAID:NORDA :VYR4Q2ZT}\"]|\n", name);
  gPrint("|      %s /A:<OA Key Bin FileName> [/cmd:\"{OAID:ABC   :TBLID   }\"]|\n", name);
  gPrint("| Example for Delete Oem Activation Key:                                    |\n");
  gPrint("|      %s /OAD                                                    |\n", name);
  gPrint("%s", kDashedLine);
  gPrint("%s", kCommandsLine);
  if (!kKivUefiScreens) {
    gPrint("|  /MAKEDRV: - Make Zor Linux driver with user defined environment.         |\n");
    gPrint("|   /GENDRV: - Generate Zor Linux driver source files to specific directory.|\n");
  }
  gPrint("|        /A: - Oem Activation file                                          |\n");
  gPrint("|       /OAD - Delete Oem Activation key                                    |\n");
  CountUsageLines(kKivUefiScreens ? 17 : 19);
}

void PrintRomUsage(int part, u32) {
  if (ModeFilterRefuses(mUsageheadItem.Class)) {
    return;
  }
  if (part == 0) {
    // The UEFI screen repeats the options line that the usage screen prints.
    if (kKivUefiScreens) {
      gPrint("| Options:%66s|\n", "");
      CountUsageLines(1);
    }
    return;
  }
  if (part != 1) {
    return;
  }
  const char* name = "TARGET";
  gPrint("| Usage: %s <ROM File Name> [Option 1] [Option 2]...%20s|\n", name, "");
  gPrint("%s", kOrLine);
  gPrint("|        %s <Input or Output File Name> <Command>%23s|\n", name, "");
  gPrint("%s", kOrLine);
  gPrint("|        %s <Command>%51s|\n", name, "");
  gPrint("%s", kDashedLine);
  gPrint("%s", kCommandsLine);
  CountUsageLines(7);
}
