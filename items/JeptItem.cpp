// The JEPT capsule item: hands a firmware that takes the JEPT command set
// the run's whole update as that set, after the numbered blocks and holes
// were brought in line with option control's pairs and, for a capsule run,
// the signed image was uploaded with every area noted.
//
// Only a firmware that accepted the start probe (ProbeJeptSupport) selects
// the item, and nothing in this build sends that probe: in a run the item
// stays unselected and its execute step never runs.
#include "JeptItem.h"

#include "ItemBehaviours.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "ModeFilter.h"
#include "OptionControl.h"
#include "OptionState.h"
#include "RomFile.h"
#include "SecFlashItems.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"

namespace {

constexpr u8 kJeptClass = ITEM_CLASS_ALL_MODES;
constexpr const char* kLoadingCommandText = " - Loading Command................... ";

// The areas a JEPT capsule names, in the order they are noted.
constexpr u32 kCapsuleSections[] = {SECURE_SECTION_BOOT_BLOCK, SECURE_SECTION_MAIN_BLOCK, SECURE_SECTION_EC,
                                    SECURE_SECTION_NVRAM};

// The execute step acts for a capsule run only: the JEPT path uploads the
// image as a capsule, and the recovery form has no JEPT request here.
bool JeptEntryHolds(bool capsuleSelected, bool recoverySelected) { return capsuleSelected && !recoverySelected; }

// Numbers 0 to 15 of a numbered command go into the set where the pair's two
// sides disagree and out of it where they agree, a number both the user and
// the firmware named included. Every removal also counts the command down
// (RemoveJeptIndexedCommand), so after the walk the command bit stands only
// when one of the last numbers went in. Odd, and kept as the command set's
// exchange has it: no run of this build reaches it.
void SyncJeptIndexedBits(const OptionSelectionPair* pair, u64 command) {
  const u16 bits = static_cast<u16>(pair->RequestedBits ^ pair->FirmwareBits);
  for (u8 n = 0; n <= kJeptIndexedMax; n++) {
    // Both take every KN and LN number up to 15.
    if ((bits & (1u << n)) != 0) {
      (void)AddJeptIndexedCommand(command, n);
    } else {
      (void)RemoveJeptIndexedCommand(command, n);
    }
  }
}

void SyncJeptLnBits() { SyncJeptIndexedBits(GetLnOptionBits(), HXPR_JEPT_LN); }

void SyncJeptKnBits() { SyncJeptIndexedBits(GetKnOptionBits(), HXPR_JEPT_KN); }

// The capsule half of a JEPT run: the policy must allow a capsule for the
// areas other than the boot block (the boot block's own byte is not asked),
// every area is noted, and the signed image goes up.
KivStatus RequestJeptCapsule() {
  if (const KivStatus status = CheckSecureFlashMethod(false, SECURE_METHOD_CAPSULE); status != KIV_SUCCESS) {
    return status;
  }
  for (const u32 section : kCapsuleSections) {
    NoteSecureSection(SECURE_METHOD_CAPSULE, section, nullptr, GetRomImageSize());
  }
  return UploadSignedImage();
}

KivStatus JEPTParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (IsJeptSupported() != 0) {
    item->Selected = 1;
  }
  return KIV_SUCCESS;
}

KivStatus JEPTExecute(QueueItemList*, u32) {
  if (!JeptEntryHolds(IsSecFlashCapsuleSelected(), IsSecFlashRecoverySelected()) || IsJeptSupported() == 0) {
    return KIV_SUCCESS;
  }
  SyncJeptLnBits();
  SyncJeptKnBits();
  // The entry test admits capsule runs only; the capsule test stays with
  // its step all the same.
  if (IsSecFlashCapsuleSelected()) {
    if (const KivStatus status = RequestJeptCapsule(); status != KIV_SUCCESS) {
      return status;
    }
  }
  gPrint("%s", kLoadingCommandText);
  const KivStatus status = SendJeptSet();
  gPrint(status == KIV_SUCCESS ? "Ok\n" : "Fail\n");
  return status;
}

// Lists nothing, but asks the filter as the other steps do: the Tallow
// filter's answer installs that mode's usage report.
void JEPTUsage(int, u32) { (void)ModeFilterRefuses(kJeptClass); }

}  // namespace

KivStatus ProbeJeptSupport() {
  const KivStatus status = SendJeptStart(&kJeptStartHead);
  SetJeptSupported(status == KIV_SUCCESS ? 1 : 0);
  return status;
}

constinit const QueueItemBehaviour kJeptItem = {
    .Parse = JEPTParse,
    .Execute = JEPTExecute,
    .Usage = JEPTUsage,
};
