// The driving code both region item files share: descriptors, step slots,
// words, the signed session and the block write of a region row.
#include "RegionRows.h"

#include "FlashEngine.h"
#include "Jept.h"
#include "OptionItems.h"
#include "Progress.h"
#include "RegionItems.h"
#include "RomFile.h"
#include "SecureFlashLib.h"

namespace {

// Drives one region row from its table entry: it fills the row's descriptor slot, copies its
// program steps, consumes its option words, opens a signed runtime session and writes a selected
// image by block steps. OpenSignedSession stops at the first failing step, in this order: policy
// copy, runtime-method check, signed image presence, upload, commit. kPolicyRuntime is the method
// bit that check tests.
constexpr u8 kPolicyRuntime = 0x04;

}  // namespace

void FillRegionDescriptor(const RegionRow& row, const u8* selected) {
  RegionDescriptorTable[row.Slot] = WholeImageDescriptor(row.RomIdCheck, row.Prepare, selected, row.NeedSystemRom);
}

void RestoreRegionSteps(const RegionRow& row, RegionStep (&slots)[kProgramSlots]) {
  for (u32 i = 0; i < kProgramSlots; i++) {
    slots[i] = row.Program[i];
  }
}

KivStatus TakeRegionWords(ArgList* args, QueueItem* item, const RegionRow& row) {
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, row.Word, WordMatch::Whole)) {
    // Each matched word runs the lone-option check first. A failure there returns before the word
    // is taken or its JEPT bit is added.
    if (const KivStatus lone = LoneOptionStatus(args); lone != KIV_SUCCESS) {
      return lone;
    }
    TakeRegionWord(args, arg, item);
    AddJeptCommand(row.JeptBit);
  }
  return KIV_SUCCESS;
}

KivStatus OpenSignedSession(const RegionRow& row) {
  SecureFlashPolicy policy = {};
  if (!CopyFlashPolicy(&policy)) {
    return KIV_ERR_SECURE_FLASH_POLICY;
  }
  // BootPolicy picks the boot-block method mask and otherwise the other-area mask. The runtime bit
  // is required only when PolicyTest is set.
  const u8 methods = row.BootPolicy ? policy.BootBlockMethods : policy.OtherAreaMethods;
  if (row.PolicyTest && (methods & kPolicyRuntime) == 0) {
    return KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
  }
  const u8* signedImage = GetSignedImageData();
  const u32 signedSize = GetSignedImageSize();
  // A missing or empty signed image is reported as out of memory.
  if (signedImage == nullptr || signedSize == 0) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  NoteSecureSection(SECURE_METHOD_RUNTIME, row.SectionBit, nullptr, signedSize);
  if (!UploadSecureImage(signedImage, signedSize, 0, ShowVerifyProgress)) {
    return KIV_ERR_LOAD_IMAGE;
  }
  if (CommitFlashSession() != 0) {
    return KIV_ERR_SECURE_FLASH_VERIFY;
  }
  return KIV_SUCCESS;
}

KivStatus WriteSelected(const u8* image, u8 progressRow, u32 size) {
  SetProgressContext(progressRow, size);
  return RunBlockSteps(image);
}
