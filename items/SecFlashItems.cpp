// The secure capsule and recovery items: each hands one region (or the whole
// image) of a signed ROM file to the firmware, to be taken as a capsule or
// as a recovery image. The region words select one capsule and one recovery
// item per area; "/CAPSULE" selects the capsule item, which commits the
// session after the areas were noted and the image uploaded, and offers to
// switch the machine off so that the firmware applies the capsule at the
// next start.
//
// The whole-image recovery item is never appended (Build/ItemTable.def), so
// its parse never runs and the recovery selection stays 0: the per-area
// recovery items only note their section at parse time, a note that the
// policy load at the start of the execute pass clears again. Its records and
// callbacks are complete all the same: "/RECOVERY" (or "/RECOVERY:" with
// "esp" or a folder) selects it, each area loads its file and names it to
// the firmware (as "RECOVERY.CAP" on the EFI system partition when that is
// the target), and the item commits the session, writes the partition's
// file and, once the user agrees, restarts the machine at the run's end.
#include "SecFlashItems.h"

#include "FileHub.h"
#include "FlashIfc.h"
#include "GlobalItems.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "RegionItems.h"
#include "RomFile.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"
#include "UpdateFlow.h"

namespace {

enum class SecFlashRegion : u8 { WholeImage, BootBlock, EmbeddedEc, MainBios, Nvram };

struct SecFlashMember {
  u32 ModuleId;
  SecFlashRegion Region;
  bool Recovery;     // false: capsule
  const char* Word;  // the area's region word; the whole-image items' own word
  u32 SectionBit;    // of the session's ROMSection
  u8 Slot;           // of the per-area state; kNoSlot for the whole-image items
};

constexpr u8 kNoSlot = 0xFF;
constexpr u32 kAreaSlots = 8;

constexpr SecFlashMember kMembers[] = {
    {ID_SECFLASH_CAPSULE, SecFlashRegion::WholeImage, false, "/CAPSULE", 0, kNoSlot},
    {ID_SECFLASH_RECOVERY, SecFlashRegion::WholeImage, true, "/RECOVERY", 0, kNoSlot},
    {ID_SECFLASH_BOOTBLOCK_CAPSULE, SecFlashRegion::BootBlock, false, "/B", SECURE_SECTION_BOOT_BLOCK, 0},
    {ID_SECFLASH_BOOTBLOCK_RECOVERY, SecFlashRegion::BootBlock, true, "/B", SECURE_SECTION_BOOT_BLOCK, 1},
    {ID_SECFLASH_EMBEDDEDEC_CAPSULE, SecFlashRegion::EmbeddedEc, false, "/E", SECURE_SECTION_EC, 2},
    {ID_SECFLASH_EMBEDDEDEC_RECOVERY, SecFlashRegion::EmbeddedEc, true, "/E", SECURE_SECTION_EC, 3},
    {ID_SECFLASH_MAINBIOS_CAPSULE, SecFlashRegion::MainBios, false, "/P", SECURE_SECTION_MAIN_BLOCK, 4},
    {ID_SECFLASH_MAINBIOS_RECOVERY, SecFlashRegion::MainBios, true, "/P", SECURE_SECTION_MAIN_BLOCK, 5},
    {ID_SECFLASH_NVRAM_CAPSULE, SecFlashRegion::Nvram, false, "/N", SECURE_SECTION_NVRAM, 6},
    {ID_SECFLASH_NVRAM_RECOVERY, SecFlashRegion::Nvram, true, "/N", SECURE_SECTION_NVRAM, 7},
};
static_assert(FamilyIdsUnique(kMembers));

constexpr u8 kCapsuleClass = 0x39;
constexpr u32 kWordsOfALoneCapsule = 3;  // the program, the file and "/CAPSULE"
constexpr const char* kPowerOffPrompt = " System is going to reboot, are you ready? (Y/N)...";
// "/RECOVERY:" names the target: the EFI system partition, or a folder.
constexpr char kRecoveryTargetWord[] = "/RECOVERY:";
constexpr u32 kRecoveryTargetWordLength = sizeof kRecoveryTargetWord - 1;
constexpr char kEspTarget[] = "esp";
// The name the firmware's recovery path looks for on the partition.
constexpr char kEspRecoveryFileName[] = "RECOVERY.CAP";

// What an area item keeps of its word: the image name (argument 1, borrowed
// from the argument list) and, for the recovery form, its base name. A base
// name that does not fit the 256 bytes is not kept: BaseNameFits says so and
// the full name stands in for it.
constexpr u32 kBaseNameSize = 256;
struct AreaState {
  const char* ImageName;
  char BaseName[kBaseNameSize];
  u8 BaseNameFits;
};
constinit AreaState mAreas[kAreaSlots] = {};

const SecFlashMember* MemberOf(u32 moduleId) { return FindFamilyMember(kMembers, moduleId); }

// The policy checks every area item makes before it notes its section:
// KIV_SUCCESS when the firmware allows method for the area.
KivStatus CheckAreaPolicy(const SecFlashMember& member, u8 method) {
  return CheckSecureFlashMethod(member.Region == SecFlashRegion::BootBlock, method);
}

// The part of name after its last directory separator.
const char* BaseNameOf(const char* name) {
  const char* base = name;
  for (const char* at = name; *at != '\0'; at++) {
    if (*at == '/' || *at == '\\') {
      base = at + 1;
    }
  }
  return base;
}

// Keeps the image name and, when it fits with its terminator, the base name.
void KeepImageName(AreaState* area, const char* name) {
  area->ImageName = name;
  area->BaseName[0] = '\0';
  area->BaseNameFits = 0;
  if (name == nullptr) {
    return;
  }
  const char* base = BaseNameOf(name);
  const u32 length = StrLen(base);
  if (length < kBaseNameSize) {
    MemCopy(area->BaseName, base, length + 1);
    area->BaseNameFits = 1;
  }
}

// The name a recovery request hands the firmware: the base name when it was
// kept, else the full name.
const char* RecoveryName(const AreaState& area) { return area.BaseNameFits != 0 ? area.BaseName : area.ImageName; }

// ---------------------------------------------------------------------------
// What the capsule and the recovery item share

// The rule of both whole-image words, unless the firmware takes the JEPT
// command set: a region word or a QZ capsule must come with them.
bool StandsAlone(ArgList* args) {
  if (IsJeptSupported() != 0 || IsQzCapsuleRequested() != 0) {
    return false;
  }
  return ListCount(args) <= kWordsOfALoneCapsule ||
         (!IsBootBlockOpenSelected() && !IsMainBiosOpenSelected() && !IsNvRamOpenSelected());
}

// Runs after every area item: commits the session once, then runs
// afterCommit (null: nothing) and, when the session holds method, asks
// whether the machine may go down. *agreed is true on a yes (quiet mode
// and default answers count as yes).
//
// Once the commit is accepted the update is pending whatever follows: the
// run ends saying so (SetUpdatePending), also when it is stopped at the
// prompt or after it. Flash access refused back after the prompt matters to no step of
// these items, so it neither hides the pending update behind a
// write-protection report nor keeps a "yes" from restarting the machine.
KivStatus CommitAndAsk(QueueItemList* queue, u32 index, u8 method, KivStatus (*afterCommit)(), bool* agreed) {
  *agreed = false;
  if (ModeFilterRefuses(QueuedItem(queue, index).Class)) {
    return KIV_SUCCESS;
  }
  if (!IsFlashPolicyLoaded()) {
    return IsCapsuleOrRecoverySelected() ? KIV_ERR_SECURE_FLASH_UNSUPPORTED : KIV_SUCCESS;
  }
  if (CommitFlashSession() != 0) {
    return KIV_ERR_SECURE_FLASH_VERIFY;
  }
  if (afterCommit != nullptr) {
    if (const KivStatus status = afterCommit(); status != KIV_SUCCESS) {
      return status;
    }
  }
  if (GetFlashOpType() != method) {
    return KIV_SUCCESS;
  }
  SetUpdatePending(1);
  u8 answer = 1;
  (void)AskYesNo(kPowerOffPrompt, &answer);
  // A yes leaves it pending too, until the machine is really switched off
  // (SwitchMachineNow): a stop before that does not switch it off.
  *agreed = answer == 0;
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// The capsule item ("/CAPSULE")

KivStatus CapsuleParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  if (ModeFilterRefuses(kCapsuleClass)) {
    return KIV_SUCCESS;
  }
  u32 at = 1;
  while (ArgRecord* word = NextOptionWord(args, &at, "/CAPSULE", WordMatch::Whole)) {
    if (StandsAlone(args)) {
      return KIV_ERR_CAPSULE_ALONE;
    }
    word->Consumed = 1;
    item->Selected = 1;
    AddJeptCommand(HXPR_JEPT_CAPSULE);
  }
  BindSecFlashCapsuleSelected(&item->Selected);
  return KIV_SUCCESS;
}

// Runs after every area item: commits the session once and, for a capsule,
// offers to switch the machine off so that the firmware applies it at the
// next start. A "no" leaves the capsule pending in the firmware.
KivStatus CapsuleExecute(QueueItemList* queue, u32 index) {
  bool agreed = false;
  const KivStatus status = CommitAndAsk(queue, index, SECURE_METHOD_CAPSULE, nullptr, &agreed);
  if (agreed) {
    (void)DisableFlash();  // giving the flash back cannot stop the power-off
    SwitchMachineNow(MachineReset::PowerOff);
  }
  return status;
}

// The capsule item lists no usage lines.
void CapsuleUsage(int, u32) {}

// ---------------------------------------------------------------------------
// The recovery item ("/RECOVERY", "/RECOVERY:esp", "/RECOVERY:<folder>")

const EspRecoveryOperations* EspRecovery() { return gOsServices->EspRecovery; }

// The target after "/RECOVERY:", or null for a word that is not one of the
// item's ("" for "/RECOVERY" itself).
const char* RecoveryTargetOf(const char* word) {
  if (OptionEquals(word, "/RECOVERY", true)) {
    return "";
  }
  if (OptionStartsWith(word, kRecoveryTargetWord, kRecoveryTargetWordLength, true) &&
      word[kRecoveryTargetWordLength] != '\0') {
    return word + kRecoveryTargetWordLength;
  }
  return nullptr;
}

// Only the partition decides where a file goes: a folder is taken and has
// no further effect, as the recovery image then reaches the firmware by its
// name alone.
KivStatus TakeRecoveryTarget(const char* target) {
  if (!OptionEquals(target, kEspTarget, true)) {
    return KIV_SUCCESS;
  }
  const EspRecoveryOperations* esp = EspRecovery();
  return esp != nullptr && esp->DetectEspMount() ? KIV_SUCCESS : KIV_ERR_ESP_DRIVER_INIT;
}

KivStatus RecoveryParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  if (ModeFilterRefuses(kCapsuleClass)) {
    return KIV_SUCCESS;
  }
  for (u32 at = 1; at < ListCount(args); at++) {
    ArgRecord* word = ElementAt(args, at);
    const char* target = word != nullptr ? RecoveryTargetOf(word->Argv) : nullptr;
    if (target == nullptr) {
      continue;
    }
    if (StandsAlone(args)) {
      return KIV_ERR_RECOVERY_ALONE;
    }
    if (IsSecFlashCapsuleSelected()) {
      return KIV_ERR_CAPSULE_AND_RECOVERY;
    }
    if (const KivStatus status = TakeRecoveryTarget(target); status != KIV_SUCCESS) {
      return status;
    }
    word->Consumed = 1;
    item->Selected = 1;
    AddJeptCommand(HXPR_JEPT_RECOVERY);
  }
  BindSecFlashRecoverySelected(&item->Selected);
  return KIV_SUCCESS;
}

// The restart after a recovery request: at the run's end, with flash access
// given back first.
void RestartForRecovery() {
  (void)DisableFlash();
  SwitchMachineNow(MachineReset::Reboot);
}

// The partition's file, when that is the recovery target.
KivStatus WriteRecoveryFile() {
  const EspRecoveryOperations* esp = EspRecovery();
  return esp != nullptr && esp->IsEspTarget() && !esp->WriteEspTargetFile() ? KIV_ERR_ESP_COPY : KIV_SUCCESS;
}

// After the commit and the partition's file, a yes restarts the machine at
// the run's end, so that the firmware's recovery path takes the image.
KivStatus RecoveryExecute(QueueItemList* queue, u32 index) {
  bool agreed = false;
  const KivStatus status = CommitAndAsk(queue, index, SECURE_METHOD_RECOVERY, WriteRecoveryFile, &agreed);
  return agreed ? AppendExitAction(RestartForRecovery, "/RECOVERY") : status;
}

// ---------------------------------------------------------------------------
// The area items

KivStatus AreaParse(ArgList* args, QueueItem* item, const SecFlashMember& member) {
  AreaState& area = mAreas[member.Slot];
  item->Selected = 0;
  u32 at = 1;
  while (NextOptionWord(args, &at, member.Word, WordMatch::Whole) != nullptr) {
    item->Selected = 1;
    ArgRecord* image = ElementAt(args, 1);
    if (image != nullptr) {
      image->Consumed = 1;
    }
    KeepImageName(&area, image != nullptr ? image->Argv : nullptr);
    if (member.Recovery) {
      NoteSecureSection(SECURE_METHOD_RECOVERY, member.SectionBit, RecoveryName(area), GetRomImageSize());
    }
  }
  return KIV_SUCCESS;
}

KivStatus AreaCapsuleExecute(const SecFlashMember& member) {
  if (!IsSecFlashCapsuleSelected()) {
    return KIV_SUCCESS;
  }
  if (const KivStatus status = CheckAreaPolicy(member, SECURE_METHOD_CAPSULE); status != KIV_SUCCESS) {
    return status;
  }
  NoteSecureSection(SECURE_METHOD_CAPSULE, member.SectionBit, nullptr, GetRomImageSize());
  // The first area uploads the image; the library sends nothing for the
  // others.
  return UploadSignedImage();
}

// Acts only under the whole-image recovery item: the firmware gets the
// image's name (its own file on the partition when that is the target), not
// its bytes.
KivStatus AreaRecoveryExecute(const SecFlashMember& member) {
  if (!IsSecFlashRecoverySelected()) {
    return KIV_SUCCESS;
  }
  if (const KivStatus status = CheckAreaPolicy(member, SECURE_METHOD_RECOVERY); status != KIV_SUCCESS) {
    return status;
  }
  const AreaState& area = mAreas[member.Slot];
  if (area.ImageName == nullptr) {
    return KIV_ERR_FILE_OPEN;
  }
  u8* image = nullptr;
  u32 size = 0;
  if (const KivStatus status = LoadWholeFile(area.ImageName, &image, &size); status != KIV_SUCCESS) {
    return status;
  }
  const char* name = RecoveryName(area);
  const EspRecoveryOperations* esp = EspRecovery();
  if (esp != nullptr && esp->IsEspTarget()) {
    esp->SetEspTargetFile(kEspRecoveryFileName, image, size);
    name = kEspRecoveryFileName;
  }
  NoteSecureSection(SECURE_METHOD_RECOVERY, member.SectionBit, name, size);
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// The family's callbacks

KivStatus SecFlashParse(ArgList* args, QueueItem* item) {
  const SecFlashMember* member = MemberOf(item->ModuleId);
  if (member == nullptr) {
    return KIV_SUCCESS;
  }
  if (member->Region != SecFlashRegion::WholeImage) {
    return AreaParse(args, item, *member);
  }
  return member->Recovery ? RecoveryParse(args, item) : CapsuleParse(args, item);
}

KivStatus SecFlashExecute(QueueItemList* queue, u32 index) {
  const SecFlashMember* member = MemberOf(QueuedItem(queue, index).ModuleId);
  if (member == nullptr) {
    return KIV_SUCCESS;
  }
  if (member->Region != SecFlashRegion::WholeImage) {
    return member->Recovery ? AreaRecoveryExecute(*member) : AreaCapsuleExecute(*member);
  }
  return member->Recovery ? RecoveryExecute(queue, index) : CapsuleExecute(queue, index);
}

void ClearAreaState() {
  for (AreaState& area : mAreas) {
    area = {};
  }
}

}  // namespace

KivStatus CheckSecureFlashMethod(bool bootBlock, u8 method) {
  if (!IsFlashPolicyLoaded()) {
    return KIV_ERR_SECURE_FLASH_UNSUPPORTED;
  }
  SecureFlashPolicy policy = {};
  if (!CopyFlashPolicy(&policy)) {
    return KIV_ERR_SECURE_FLASH_POLICY;
  }
  const u8 methods = bootBlock ? policy.BootBlockMethods : policy.OtherAreaMethods;
  return (methods & method) != 0 ? KIV_SUCCESS : KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
}

// No signed image is no upload: the library would take an empty one as
// sent.
KivStatus UploadSignedImage() {
  const u8* image = GetSignedImageData();
  const u32 size = GetSignedImageSize();
  if (image == nullptr || size == 0 || !UploadSecureImage(image, size, 0, ShowVerifyProgress)) {
    return KIV_ERR_LOAD_IMAGE;
  }
  return KIV_SUCCESS;
}

const char* GetSecFlashRecoveryBaseName(u32 moduleId) {
  const SecFlashMember* member = MemberOf(moduleId);
  if (member == nullptr || member->Slot == kNoSlot || !member->Recovery) {
    return nullptr;
  }
  return mAreas[member->Slot].BaseNameFits != 0 ? mAreas[member->Slot].BaseName : nullptr;
}

void ResetSecFlashItemsState() { ClearAreaState(); }

constinit const QueueItemBehaviour kSecFlashItems = {
    .Parse = SecFlashParse,
    .Execute = SecFlashExecute,
    .Usage = CapsuleUsage,
};
