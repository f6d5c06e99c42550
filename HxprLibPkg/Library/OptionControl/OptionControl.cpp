// Option control (HXPR type 0x51): the user's switch words sent to the
// firmware, and its answer applied to the queue items and the JEPT set.
#include "OptionControl.h"

#include <string.h>

#include "ArgList.h"
#include "HxprCore.h"
#include "Jept.h"
#include "KivString.h"
#include "ModuleIds.h"

// Walked top to bottom and matched by name prefix. "K" and "L" each appear twice (plain and
// numbered), and "A" and "A:" share one bit, so a word's bit comes from the rows ParseOptionSwitch
// reaches that accept it.
const OptionControlRow kOptionControlTable[19] = {
    {"P", 0x1, Id_MainBios_Open, 0x1},
    {"B", 0x2, Id_BootBlock_Open, 0x2},
    {"N", 0x4, Id_NVRAM_Open, 0x4},
    {"K", 0x8, Id_NCB_Open_File, 0x8},
    {"E", 0x10, Id_SECFlash, 0x10},
    {"Q", 0x20, Id_quiet, 0x20},
    {"REBOOT", 0x40, Id_REBOOT, 0x40},
    {"ECUF", 0x200, Id_SECUFlash, 0x200},
    {"SHUTDOWN", 0x400, Id_SHUTDOWN, 0x400},
    {"HOLE:", 0x1000, Id_RomHole_Flash, 0},
    {"K", kOptionKnKind, Id_NCB_Kn_Open_File, 0},
    {"L", 0x80000, Id_RH_Full_Flash, 0x80000},
    {"L", kOptionLnKind, Id_RH_Ln_Flash, 0},
    {"A", 0x200000, Id_oemactkey, 0},
    {"A:", 0x200000, Id_oemactkey, 0},
    {"OAD", 0x400000, Id_deleteoemactkey, 0},
    {"CAPSULE", 0x800000, ID_SECFLASH_CAPSULE, 0x800000},
    {"RECOVERY", 0x1000000, ID_SECFLASH_RECOVERY, 0x1000000},
    {"END", 0, 0, 0},
};

namespace {

constexpr u32 kHoleBit = 0x1000;
constexpr u32 kOemDataBit = 0x200000;
constexpr u32 kCapsuleBit = 0x800000;
constexpr u32 kRecoveryBit = 0x1000000;
constexpr u32 kWordCopyLength = 255;
// The firmware takes its time to settle the steps it wants.
constexpr int kAnswerWaitMs = 100;

// The rows whose items have a capsule and a recovery form.
struct SecureFlashTwin {
  u32 CommandBit;
  u32 Plain;
  u32 Capsule;
  u32 Recovery;
};
// Only the P, B, N and E rows have secure-flash twins; no other row is remapped.
constexpr SecureFlashTwin kTwins[] = {
    {0x1, Id_MainBios_Open, ID_SECFLASH_MAINBIOS_CAPSULE, ID_SECFLASH_MAINBIOS_RECOVERY},
    {0x2, Id_BootBlock_Open, ID_SECFLASH_BOOTBLOCK_CAPSULE, ID_SECFLASH_BOOTBLOCK_RECOVERY},
    {0x4, Id_NVRAM_Open, ID_SECFLASH_NVRAM_CAPSULE, ID_SECFLASH_NVRAM_RECOVERY},
    {0x10, Id_SECFlash, ID_SECFLASH_EMBEDDEDEC_CAPSULE, ID_SECFLASH_EMBEDDEDEC_RECOVERY},
};

// From the collect to the end item (the work request only while the
// firmware's answer is still to be read).
constinit u8* mWork = nullptr;
constinit bool mCollected = false;
constinit OptionControlMasks mMasks = {};
constinit OptionSelectionPair mKn = {};
constinit OptionSelectionPair mLn = {};
// Set by a numbered form. It makes the send put the Kn and Ln pairs over the end mark.
constinit bool mPairsPresent = false;
// True while the last send carried the end mark and no pairs, so there is no pair answer to read.
constinit bool mEndMarkSent = true;
// Set when a pass reaches the CAPSULE or RECOVERY row. From then on, twin rows map to that form.
constinit bool mCapsuleApplied = false;
constinit bool mRecoveryApplied = false;
constinit bool mChanged = false;
constinit bool mAddMode = false;
// Holds the command bits of twin rows whose item was remapped. The remove pass adds them so the
// plain items are deselected.
constinit u32 mRemappedBits = 0;
constinit char mMessage[kHxprMessageMaxLength + 1] = {};
constinit bool mHasMessage = false;
constinit bool mErrorReported = false;

bool AllDigits(const char* text) {
  for (; *text != '\0'; text++) {
    if (*text < '0' || *text > '9') {
      return false;
    }
  }
  return true;
}

// Beyond 15 every number names no block; the value stops growing there.
u32 DecimalOf(const char* text) {
  u32 n = 0;
  for (; *text != '\0'; text++) {
    n = n > 0xFFFF ? n : n * 10 + static_cast<u32>(*text - '0');
  }
  return n;
}

// Kind is set even when an n above 15 sets no bit, so the pair is still sent.
void TakeNumberedForm(u32 kind, u32 n) {
  OptionSelectionPair& pair = kind == kOptionKnKind ? mKn : mLn;
  u16 requested = pair.RequestedBits;
  SetOptionIndexBit(n, &requested);
  pair.RequestedBits = requested;
  pair.Kind = kind;
  mPairsPresent = true;
}

// Each round applies the first table row still in mask and sets Selected on every queue item with
// that module id. Rounds stop when mask empties or after as many rounds as there are items. A mask
// bit that no row carries leaves id at kOptionNoItem, so such rounds select nothing.
void RunPass(QueueItemList* queue, u32 mask, bool add) {
  mAddMode = add;
  const u32 count = ListCount(queue);
  for (u32 round = 0; round < count && mask != 0; round++) {
    u32 id = kOptionNoItem;
    (void)ApplyOptionControlRow(&mask, &id);
    for (u32 i = 0; i < count; i++) {
      QueueItem** item = ListGetAt(queue, i);
      if (item != nullptr && *item != nullptr && (*item)->ModuleId == id) {
        (*item)->Selected = add ? 1 : 0;
      }
    }
  }
}

}  // namespace

// The pair and remap state is cleared even when the options were already collected; in that case
// false is returned at once.
bool CollectOptionControl(ArgList* args) {
  mPairsPresent = false;
  mCapsuleApplied = false;
  mRecoveryApplied = false;
  mRemappedBits = 0;
  mKn = {};
  mLn = {};
  if (mCollected) {
    return false;
  }
  if (TakeHxprWorkRequest(&mWork) != KIV_SUCCESS) {
    return false;
  }
  const std::span<u8> work(mWork, kHxprWorkRequestSize);
  // The request gets its header and one closed option-control record now; SendOptionControl fills
  // in the masks later.
  if (InitHxprHeader(work, HxprRequestKindOf(HXPR_TYPE_OPTION_CONTROL)) != KIV_SUCCESS ||
      AddHxprRecord(work, HXPR_TYPE_OPTION_CONTROL, 1) != KIV_SUCCESS ||
      CloseHxprRecord(work, HXPR_TYPE_OPTION_CONTROL, 1) != KIV_SUCCESS) {
    FreeAndForget(&mWork);
    return false;
  }
  mMasks = {};
  // Starts at index 1, so the first argument is never parsed. A missing record stops the scan.
  for (u32 i = 1; i < ListCount(args);) {
    ArgRecord** slot = ListGetAt(args, i);
    if (slot == nullptr || *slot == nullptr) {
      break;
    }
    ArgRecord* record = *slot;
    u32 bit = 0;
    const i16 sign = ParseOptionSwitch(record->Argv, &bit);
    if (sign == -1) {
      mMasks.DisableMask |= bit;
      // The next word moves into this place and is looked at next.
      ListEraseAt(args, i);
      FreeArgRecord(record);
      continue;
    }
    if (sign == 1) {
      mMasks.EnableMask |= bit;
    }
    i++;
  }
  mCollected = true;
  return true;
}

// "/-" is tested before "/", so "/-B" disables. "/K3" passes the plain K row (longer name, no
// value row) and matches the numbered K row, recording block 3. "/A:FILE" matches the A and A:
// rows as value rows and ends with the OEM data bit. An unknown "/X" returns 1 with bit unchanged.
i16 ParseOptionSwitch(const char* word, u32* bit) {
  if (word == nullptr) {
    return 0;
  }
  i16 sign;
  u32 nameAt;
  if (word[0] == '/' && word[1] == '-') {
    sign = -1;
    nameAt = 2;
  } else if (word[0] == '/') {
    sign = 1;
    nameAt = 1;
  } else if (word[0] == '~') {
    sign = -1;
    nameAt = 1;
  } else {
    return 0;
  }
  char copy[kWordCopyLength + 1] = {};
  memcpy(copy, word, BoundedTextLength(word, kWordCopyLength));
  StrToUpper(copy);
  const char* name = copy + nameAt;
  const size_t length = strlen(name);
  for (const OptionControlRow* row = kOptionControlTable; row->CommandBit != 0; row++) {
    const size_t rowLength = BoundedTextLength(row->Name, sizeof row->Name);
    if (length < rowLength || memcmp(name, row->Name, rowLength) != 0) {
      continue;
    }
    if (length == rowLength) {
      *bit = row->CommandBit;
      return sign;
    }
    // Rows that take a value after their name ("/A:file", "/HOLE:guid").
    if (row->CommandBit == kOemDataBit || row->CommandBit == kHoleBit) {
      *bit = row->CommandBit;
      continue;
    }
    if ((row->CommandBit == kOptionKnKind || row->CommandBit == kOptionLnKind) && AllDigits(name + rowLength)) {
      *bit = row->CommandBit;
      TakeNumberedForm(row->CommandBit, DecimalOf(name + rowLength));
      return sign;
    }
  }
  return sign;
}

// For example, n 3 sets 0x0008, and an n of 16 or more leaves the word unchanged.
void SetOptionIndexBit(u32 n, u16* word) {
  if (n <= 15) {
    *word = static_cast<u16>(*word | (1u << n));
  }
}

// The masks go at 22 and the end mark at 30 before the request is placed. With pairs, their 16
// bytes are placed again at 30, over the end mark. Only a supported, error-free answer whose masks
// differ returns true and keeps mWork; every other path frees it while mCollected stays set.
bool SendOptionControl(const OptionControlMasks& sent, OptionControlMasks* answered) {
  mChanged = false;
  if (!mCollected || mWork == nullptr) {
    return false;
  }
  const std::span<u8> work(mWork, kHxprWorkRequestSize);
  const u32 endMark = HXPR_END_MARK;
  bool placed = PutHxprBytes(work, kOptionControlMasksOffset, &sent, sizeof sent) &&
                PutHxprBytes(work, kOptionControlPairsOffset, &endMark, sizeof endMark) && PlaceHxprRequest(work);
  mEndMarkSent = true;
  if (placed && mPairsPresent) {
    const OptionSelectionPair pairs[2] = {mKn, mLn};
    placed = PlaceHxprRequest({reinterpret_cast<const u8*>(pairs), sizeof pairs}, kOptionControlPairsOffset);
    mEndMarkSent = false;
  }
  if (placed) {
    SendHxprRequest();
    SleepMs(kAnswerWaitMs);
    const u16 status = HxprAnswerStatus();
    if ((status & HXPR_RS_SUPPORT) != 0) {
      if (ReadHxprMessage(mMessage)) {
        mHasMessage = true;
      }
      if ((status & HXPR_RS_ERROR) != 0) {
        mErrorReported = true;
      } else if (HxprAnswer().Read(kOptionControlMasksOffset, answered) &&
                 (answered->DisableMask != sent.DisableMask || answered->EnableMask != sent.EnableMask)) {
        mChanged = true;
        return true;
      }
    }
  }
  FreeAndForget(&mWork);
  return false;
}

// Reads two pairs from offset 30 and keeps each one by its Kind. A pair of another kind, or one
// that does not fit, is skipped, leaving the sent pair in place.
void ReadOptionControlAnswer() {
  if (mEndMarkSent) {
    return;
  }
  // The pairs stand where they were sent; Size may point at a message now.
  const ByteReader answer = HxprAnswer();
  for (u32 i = 0; i < 2; i++) {
    OptionSelectionPair pair;
    if (!answer.Read(kOptionControlPairsOffset + i * sizeof pair, &pair)) {
      continue;
    }
    if (pair.Kind == kOptionKnKind) {
      mKn = pair;
    } else if (pair.Kind == kOptionLnKind) {
      mLn = pair;
    }
  }
}

void ApplyOptionControl(QueueItemList* queue) {
  OptionControlMasks answered;
  if (!mCollected || !SendOptionControl(mMasks, &answered)) {
    return;
  }
  u32 add = answered.EnableMask;
  u32 remove = answered.DisableMask;
  if (add == kOptionControlAll) {
    return;
  }
  // With the no-add bit, add holds only that bit, which no row carries, so the add pass selects
  // nothing.
  if ((add & kOptionControlNoAdd) != 0) {
    add = kOptionControlNoAdd;
  }
  ReadOptionControlAnswer();
  // The add pass runs first because the capsule and recovery flags it sets decide the remapping in
  // the remove pass.
  RunPass(queue, add, true);
  // The plain items of rows that went to their capsule or recovery twins.
  if (mCapsuleApplied || mRecoveryApplied) {
    remove |= mRemappedBits;
  }
  RunPass(queue, remove, false);
}

// Example: mask 0x800001 finds P first and leaves 0x800000. It remaps Id_MainBios_Open to its
// capsule twin, since the capsule bit is still in mask. The next call finds CAPSULE and sets
// mCapsuleApplied. When no row matches, mask and itemId stay as they were.
bool ApplyOptionControlRow(u32* mask, u32* itemId) {
  u32 row = 0;
  while (kOptionControlTable[row].CommandBit != 0 && (*mask & kOptionControlTable[row].CommandBit) == 0) {
    row++;
  }
  const OptionControlRow& found = kOptionControlTable[row];
  if (found.CommandBit == 0) {
    return *mask == 0;
  }
  *mask &= ~found.CommandBit;
  *itemId = found.ItemId;
  if (found.ItemId == ID_SECFLASH_CAPSULE) {
    mCapsuleApplied = true;
  } else if (found.ItemId == ID_SECFLASH_RECOVERY) {
    mRecoveryApplied = true;
  }
  RemapSecureFlashItem(*mask, itemId, row);
  if (mAddMode) {
    AddJeptCommand(found.JeptBit);
  } else {
    RemoveJeptCommand(found.JeptBit);
  }
  return *mask == 0;
}

// The capsule twin wins when both apply, since the recovery id replaces only a still-plain id. In
// a remove pass, any bit remapped so far, not only this row's, puts the plain id back, so the
// plain item is what gets deselected.
void RemapSecureFlashItem(u32 mask, u32* itemId, u32 row) {
  if (row >= sizeof kOptionControlTable / sizeof kOptionControlTable[0]) {
    return;
  }
  const OptionControlRow& plain = kOptionControlTable[row];
  for (const SecureFlashTwin& twin : kTwins) {
    if (twin.CommandBit != plain.CommandBit) {
      continue;
    }
    if ((mask & kCapsuleBit) != 0 || mCapsuleApplied) {
      *itemId = twin.Capsule;
      mRemappedBits |= twin.CommandBit;
    }
    if ((mask & kRecoveryBit) != 0 || mRecoveryApplied) {
      if (*itemId == twin.Plain) {
        *itemId = twin.Recovery;
      }
      mRemappedBits |= twin.CommandBit;
    }
    if (!mAddMode && mRemappedBits != 0) {
      *itemId = plain.ItemId;
    }
  }
}

bool IsOptionControlChanged() { return mChanged; }
const OptionControlMasks& GetOptionControlMasks() { return mMasks; }
const OptionSelectionPair* GetKnOptionBits() { return &mKn; }
const OptionSelectionPair* GetLnOptionBits() { return &mLn; }
const char* GetOptionControlMessage() { return mMessage; }
bool HasOptionControlMessage() { return mHasMessage; }
bool IsOptionControlErrorReported() { return mErrorReported; }

void FreeOptionControl() {
  FreeAndForget(&mWork);
  mCollected = false;
}

// Also clears the firmware's message and error flags, which a send only ever sets and never
// clears.
void ResetOptionControlState() {
  FreeOptionControl();
  mMasks = {};
  mKn = {};
  mLn = {};
  mPairsPresent = false;
  mEndMarkSent = true;
  mCapsuleApplied = false;
  mRecoveryApplied = false;
  mChanged = false;
  mAddMode = false;
  mRemappedBits = 0;
  memset(mMessage, 0, sizeof mMessage);
  mHasMessage = false;
  mErrorReported = false;
}
