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
// policy load at the start of the execute pass clears again.
#include "SecFlashItems.h"

#include "FlashIfc.h"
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

// The policy's methods byte that decides for the area: the boot block has
// its own, every other area shares one.
u8 AreaMethods(const SecureFlashPolicy& policy, const SecFlashMember& member) {
  return member.Region == SecFlashRegion::BootBlock ? policy.BootBlockMethods : policy.OtherAreaMethods;
}

// The policy checks every area item makes before it notes its section:
// KIV_SUCCESS when the firmware allows method for the area.
KivStatus CheckAreaPolicy(const SecFlashMember& member, u8 method) {
  if (!IsFlashPolicyLoaded()) {
    return KIV_ERR_SECURE_FLASH_UNSUPPORTED;
  }
  SecureFlashPolicy policy = {};
  if (!CopyFlashPolicy(&policy)) {
    return KIV_ERR_SECURE_FLASH_POLICY;
  }
  return (AreaMethods(policy, member) & method) != 0 ? KIV_SUCCESS : KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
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
// The capsule item ("/CAPSULE")

KivStatus CapsuleParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  if (ModeFilterRefuses(kCapsuleClass)) {
    return KIV_SUCCESS;
  }
  u32 at = 1;
  while (ArgRecord* word = NextOptionWord(args, &at, "/CAPSULE", WordMatch::Whole)) {
    if (IsJeptSupported() == 0) {
      const bool qz = IsQzCapsuleRequested() != 0;
      if (ListCount(args) <= kWordsOfALoneCapsule && !qz) {
        return KIV_ERR_CAPSULE_ALONE;
      }
      if (!IsBootBlockOpenSelected() && !IsMainBiosOpenSelected() && !IsNvRamOpenSelected() && !qz) {
        return KIV_ERR_CAPSULE_ALONE;
      }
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
//
// Once the commit is accepted the capsule is pending whatever follows: the
// run ends saying so (SetUpdatePending), also when it is stopped at the
// prompt. Flash access refused back after the prompt matters to no step of
// this item, so it neither hides the pending capsule behind a
// write-protection report nor keeps a "yes" from switching the machine off.
KivStatus CapsuleExecute(QueueItemList* queue, u32 index) {
  if (ModeFilterRefuses(QueuedItem(queue, index).Class)) {
    return KIV_SUCCESS;
  }
  if (!IsFlashPolicyLoaded()) {
    return IsSecFlashCapsuleSelected() || IsSecFlashRecoverySelected() ? KIV_ERR_SECURE_FLASH_UNSUPPORTED
                                                                         : KIV_SUCCESS;
  }
  if (CommitFlashSession() != 0) {
    return KIV_ERR_SECURE_FLASH_VERIFY;
  }
  if (GetFlashOpType() != SECURE_METHOD_CAPSULE) {
    return KIV_SUCCESS;
  }
  SetUpdatePending(1);
  u8 answer = 1;
  (void)AskYesNo(kPowerOffPrompt, &answer);
  if (answer == 0) {
    SetUpdatePending(0);
    (void)DisableFlash();  // giving the flash back cannot stop the power-off
    gOsServices->PowerOffSystem();
  }
  return KIV_SUCCESS;
}

// The capsule item lists no usage lines.
void CapsuleUsage(int, u32) {}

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
  const u8* image = GetSignedImageData();
  const u32 size = GetSignedImageSize();
  if (image == nullptr || size == 0 || !UploadSecureImage(image, size, 0, ShowVerifyProgress)) {
    return KIV_ERR_LOAD_IMAGE;
  }
  return KIV_SUCCESS;
}

// Acts only under the whole-image recovery item, which this build never
// queues: the policy checks are kept with the record, the image load and
// the hand-over to the firmware are not built.
KivStatus AreaRecoveryExecute(const SecFlashMember& member) {
  if (!IsSecFlashRecoverySelected()) {
    return KIV_SUCCESS;
  }
  return CheckAreaPolicy(member, SECURE_METHOD_RECOVERY);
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
  if (!member->Recovery) {
    return CapsuleParse(args, item);
  }
  // The whole-image recovery item stays out of the queue: its word is
  // never taken here.
  item->Selected = 0;
  return KIV_SUCCESS;
}

KivStatus SecFlashExecute(QueueItemList* queue, u32 index) {
  const SecFlashMember* member = MemberOf(QueuedItem(queue, index).ModuleId);
  if (member == nullptr) {
    return KIV_SUCCESS;
  }
  if (member->Region != SecFlashRegion::WholeImage) {
    return member->Recovery ? AreaRecoveryExecute(*member) : AreaCapsuleExecute(*member);
  }
  return member->Recovery ? KIV_SUCCESS : CapsuleExecute(queue, index);
}

void ClearAreaState() {
  for (AreaState& area : mAreas) {
    area = {};
  }
}

}  // namespace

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
