// The EC image file item: a manufacturing option whose word is the
// firmware's keyed name 13 followed by a file name. The file goes unexamined
// to the firmware, which programs the embedded controller's own flash with
// it through the EC update requests: begin, size query, erase, write and
// verify (each phase tried up to four times), end.
#include "EcItems.h"

#include <string.h>

#include "FileHub.h"
#include "FileIo.h"
#include "HxprEc.h"
#include "KivString.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "KivCore.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "Progress.h"
#include "RegionDescriptors.h"
#include "RomFile.h"

namespace {

using EcxStep = KivStatus (*)();

constexpr u8 kEcxKey = 13;
constexpr u32 kFileNameSize = 256;
constexpr u32 kPhaseAttempts = 4;
constexpr u32 kStepSlots = 6;
constexpr u8 kStepOrder[] = {1, 5, 2, 3, 4, 6};

struct EcxState {
  KeyedWord Word;
  char FileName[kFileNameSize];
  u8* Data;  // owned by the file hub
  u32 Size;
};

constinit EcxState mEcx = {};
struct alignas(8) ItemSlot {
  QueueItem Item;
};
constinit ItemSlot mRecord = {};

void ResetEcxState() {
  memset(mEcx.FileName, 0, sizeof mEcx.FileName);
  mEcx.Data = nullptr;
  mEcx.Size = 0;
}

KivStatus EcxSizeCheck(i16 sizeComparison) {
  return sizeComparison == 0 || sizeComparison == -1 ? KIV_SUCCESS : KIV_ERR_ROM_SIZE_MISMATCH;
}

// Any path is taken, absolute ones too; a file without bytes would leave
// the EC with nothing, so it fails as unreadable. The file is only measured
// here: how much of it the controller can take is known once the firmware
// has answered the size query, and nothing is read before that.
KivStatus LoadEcxFile() {
  mEcx.Data = nullptr;
  mEcx.Size = 0;
  if (mEcx.FileName[0] == '\0') {
    return KIV_ERR_FILE_OPEN;
  }
  u64 length = 0;
  if (const KivStatus status = ReadFileLength(mEcx.FileName, &length); status != KIV_SUCCESS) {
    return status;
  }
  if (length == 0) {
    return KIV_ERR_FILE_READ;
  }
  // One past what a u32 holds is too large for any EC flash the firmware
  // can answer.
  mEcx.Size = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(length);
  return KIV_SUCCESS;
}

// The file's bytes, at most the EC flash's size of them.
KivStatus ReadEcxFile(u32 flashSize) {
  u8* data = nullptr;
  u32 size = 0;
  if (const KivStatus status = LoadBoundedFile(mEcx.FileName, flashSize, KIV_ERR_EC_ROM_INVALID, &data, &size);
      status != KIV_SUCCESS) {
    return status;
  }
  if (size == 0) {
    return KIV_ERR_FILE_READ;
  }
  mEcx.Data = data;
  mEcx.Size = size;
  return KIV_SUCCESS;
}

// One phase of the programming, up to four attempts. A retry opens the
// session again first: the chunks carry no offset, so only a begin brings
// the controller's cursors back to the start the attempt begins from.
KivStatus RunPhase(KivStatus (*phase)(u32 length, const u8* data, EcProgress progress), u32 length, EcProgress progress,
                   KivStatus failed) {
  for (u32 attempt = 1; attempt <= kPhaseAttempts; attempt++) {
    if (attempt > 1) {
      progress(kProgressEnd, 0, kProgressEnd);
      if (BeginEcFlash() != KIV_SUCCESS) {
        continue;
      }
    }
    if (phase(length, mEcx.Data, progress) == KIV_SUCCESS) {
      progress(kProgressEnd, 0, 0);
      return KIV_SUCCESS;
    }
  }
  progress(kProgressEnd, kProgressEnd, kProgressEnd);
  return failed;
}

KivStatus ErasePhase(u32 length, const u8*, EcProgress progress) { return EraseEcFlash(length, progress); }

KivStatus FlashEcImageFile() {
  if (mEcx.Size == 0) {
    return KIV_ERR_EC_DENIES_UPDATE;
  }
  // The firmware's answer sizes the erase; the file must fit its flash.
  u32 flashSize = mEcx.Size;
  const KivStatus query = GetEcFlashSize(&flashSize, nullptr);
  if (flashSize == 0) {
    return query != KIV_SUCCESS ? query : KIV_ERR_EC_DENIES_UPDATE;
  }
  if (const KivStatus read = ReadEcxFile(flashSize); read != KIV_SUCCESS) {
    return read;
  }
  SetProgressContext(PROGRESS_ECX_BLOCK, flashSize);
  // From the begin until the end request the controller's flash is being
  // rewritten and the controller is in flash mode: a write of the run, so a
  // stop before the begin cancels the update and one after it waits for the
  // run's last write (BeginUpdateWrite); a failed phase ends the run with
  // its own status.
  BeginUpdateWrite();
  if (const KivStatus begun = BeginEcFlash(); begun != KIV_SUCCESS) {
    return begun;
  }
  KivStatus status = RunPhase(ErasePhase, flashSize, EraseBlockProgress, KIV_ERR_FLASH_ERASE);
  if (status == KIV_SUCCESS) {
    status = RunPhase(WriteEcFlash, mEcx.Size, ProgramBlockProgress, KIV_ERR_FLASH_WRITE);
  }
  if (status == KIV_SUCCESS) {
    status = RunPhase(VerifyEcFlash, mEcx.Size, VerifyBlockProgress, KIV_ERR_FLASH_VERIFY);
  }
  // The controller runs its own firmware again only once it leaves flash
  // mode, so the session is closed after a failed phase too.
  const KivStatus ended = EndEcFlash();
  return status != KIV_SUCCESS ? status : ended;
}

constexpr EcxStep kSteps[kStepSlots] = {nullptr, LoadEcxFile, nullptr, nullptr, nullptr, FlashEcImageFile};

KivStatus NsecxflashParse(ArgList* args, QueueItem* item) {
  ResetEcxState();
  item->Selected = 0;
  mEcx.Word = TakeKeyedWord(kEcxKey);
  if (ModeFilterRefuses(item->Class) || mEcx.Word.Text[0] == '\0') {
    return KIV_SUCCESS;
  }
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, mEcx.Word.Text, WordMatch::Prefix)) {
    if (!TakeWordFileName(arg->Argv + StrLen(mEcx.Word.Text), mEcx.FileName, sizeof mEcx.FileName)) {
      return KIV_ERR_FILE_OPEN;
    }
    item->Selected = 1;
    arg->Consumed = 1;
    if (ArgRecord* first = ElementAt(args, 1); first != nullptr) {
      first->Consumed = 1;
    }
    if (GetRomFileName() == nullptr) {
      SetRomFileName(mEcx.FileName);
    }
  }
  BindNsecxFlashSelected(&item->Selected);
  return KIV_SUCCESS;
}

KivStatus NsecxflashExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index) || IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  return RunOrderedSteps(kSteps, kStepOrder);
}

KivStatus NsecxflashAfterRegister(QueueItemList*, KivStatus registered) {
  ResetEcxState();
  mEcx.Word = {};
  RegionDescriptorTable[REGION_EC_IMAGE_FILE] = {
      .RomIdCheck = EcxSizeCheck,
      .Prepare = nullptr,
      .Selected = &mRecord.Item.Selected,
      .NeedSystemRom = 1,
      .NeedPassword = 1,
  };
  return registered;
}

}  // namespace

void ResetEcImageFileState() {
  ResetEcxState();
  mEcx.Word = {};
}

constinit const QueueItemBehaviour kEcImageFileItem = {
    .Parse = NsecxflashParse,
    .Execute = NsecxflashExecute,
    .AfterRegister = NsecxflashAfterRegister,
    .Record = &mRecord.Item,
};
