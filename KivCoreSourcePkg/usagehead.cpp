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

constexpr char kDashedLine[] = " ------------------------------------------------------------------------- ";
constexpr char kOrLine[] = "           or";
constexpr char kCommandsLine[] = " Commands:";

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
    // A refused flash bracket ends the parse pass with its status.
    const KivStatus status = PrintNordaBanner();
    if (status != KIV_SUCCESS) {
      return status;
    }
  }
  return PauseWhenUsagePageFull();
}

KivStatus UsageheadExecute(QueueItemList*, u32) { return KIV_SUCCESS; }

void PrintCapsuleUsage(int part, u32) {
  if (ModeFilterRefuses(mUsageheadItem.Class) || part != 1) {
    return;
  }
  if (IsTallowMode()) {
    // The usage screen ends the run; a refused bracket is its status.
    RecordFailure(RunTallowKeyboardBracket());
    return;
  }
  const char* name = kKivProgramName;
  if (kKivUefiScreens) {
    PrintBoxLine(" Usage: %s <Capsule File Name> [Option 1] [Option 2]", name);
    PrintBoxLine("%s", kOrLine);
    PrintBoxLine("        %s <Command> [Options]", name);
  } else {
    PrintBoxLine(" Usage: %s <Capsule File Name>", name);
    PrintBoxLine("%s", kOrLine);
    PrintBoxLine("        %s <Command>", name);
  }
  PrintBoxLine("%s", kDashedLine);
  PrintBoxLine(" Example for BIOS Update:");
  PrintBoxLine("      %s <Capsule File Name> [/Q] [/JBC]", name);
  PrintBoxLine(" Example for Splash Screen Logo Update:");
  PrintBoxLine("      %s <Capsule File Name> /K1 [/JBC]", name);
  PrintBoxLine(" Example for Insert Oem Activation Key:");
  PrintBoxLine("      %s /A:<OA Key Bin FileName> [/cmd:\"{OAID:NORDA :VYR4Q2ZT}\"]", name);
  PrintBoxLine("      %s /A:<OA Key Bin FileName> [/cmd:\"{OAID:ABC   :TBLID   }\"]", name);
  PrintBoxLine(" Example for Delete Oem Activation Key:");
  PrintBoxLine("      %s /OAD", name);
  PrintBoxLine("%s", kDashedLine);
  PrintBoxLine("%s", kCommandsLine);
  if (!kKivUefiScreens) {
    PrintBoxLine("  /MAKEDRV: - Make Zor Linux driver with user defined environment.");
    PrintBoxLine("   /GENDRV: - Generate Zor Linux driver source files to specific directory.");
  }
  PrintBoxLine("        /A: - Oem Activation file");
  PrintBoxLine("       /OAD - Delete Oem Activation key");
  RecordFailure(PauseWhenUsagePageFull());
}

void PrintRomUsage(int part, u32) {
  if (ModeFilterRefuses(mUsageheadItem.Class)) {
    return;
  }
  if (part == 0) {
    // The UEFI screen repeats the options line that the usage screen prints.
    if (kKivUefiScreens) {
      PrintBoxLine(" Options:");
    }
    return;
  }
  if (part != 1) {
    return;
  }
  const char* name = "TARGET";
  PrintBoxLine(" Usage: %s <ROM File Name> [Option 1] [Option 2]...", name);
  PrintBoxLine("%s", kOrLine);
  PrintBoxLine("        %s <Input or Output File Name> <Command>", name);
  PrintBoxLine("%s", kOrLine);
  PrintBoxLine("        %s <Command>", name);
  PrintBoxLine("%s", kDashedLine);
  PrintBoxLine("%s", kCommandsLine);
  RecordFailure(PauseWhenUsagePageFull());
}
