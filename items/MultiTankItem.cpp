// Multi-tank item ("/ATR", "/ATR:U", "/ATR:D") and the tank-select hook it
// installs on KOVU and twin-ROM platforms.
#include <string.h>

#include "ByteReader.h"
#include "FlashIfc.h"
#include "ItemBehaviours.h"
#include "KivString.h"
#include "KovuChannel.h"
#include "ModeFilter.h"
#include "MultiTank.h"
#include "RomFile.h"
#include "UsageScreens.h"

namespace {

constexpr char kAnotherTankWord[] = "/ATR";
constexpr char kTwinTankPrefix[] = "/ATR:";
constexpr u32 kTwinTankPrefixLength = sizeof kTwinTankPrefix - 1;

// State shared by the parse step (the tank choice), the image check (rows and compare length) and
// SelectTankImage, which reads both.
struct MultiTankState {
  TankSelectHook Hook;
  bool AnotherTankRequested;  // "/ATR" on a KOVU platform
  u8 TwinTankChoice;          // "/ATR:U" 0, "/ATR:D" 1, else kNoTank
  u32 CompareLength;          // of the firmware ids, set by the check
  TankRow Rows[kTankRows];
};

// TwinTankChoice starts at kNoTank, not zero, because 0 already means "/ATR:U";
// ResetMultiTankState restores the same start.
constinit MultiTankState mState = {.TwinTankChoice = kNoTank};

// The item's live record: its usage callback reads its class.
constinit QueueItem mAtrItem = {};

// The GUID and the id over the compare length the check set.
bool SameFirmware(const EFI_GUID& guid, const char* id, const TankRow& row) {
  // Only CompareLength bytes of the id are compared, so ids that differ after that many bytes
  // count as the same firmware; CheckMultiTankImage sets the length before any caller here
  // compares.
  return memcmp(&guid, &row.FirmwareGuid, sizeof guid) == 0 && memcmp(id, row.FirmwareId, mState.CompareLength) == 0;
}

KivStatus FailCheck(KivStatus status) {
  gPrint(" fail\n");
  return status;
}

// Selected is cleared first, so a run on a platform with neither KOVU nor twin ROMs never selects
// the item. With KOVU present only the whole word "/ATR" counts; otherwise only "/ATR:" plus one
// letter. A later word overrides an earlier one: "/ATR:U /ATR:D" ends with choice 1, and both
// words are consumed.
KivStatus ATRParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  const bool kovu = IsKovuPresent();
  const bool twinRom = IsTwinRomPlatform();
  if (!kovu && !twinRom) {
    return KIV_SUCCESS;
  }
  // Every run on such a platform looks at the ROM file for tanks, whether or
  // not a tank was asked for.
  InstallTankSelectHook(SelectTankImage);
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  mState.AnotherTankRequested = false;
  mState.TwinTankChoice = kNoTank;
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    const char* word = record->Argv;
    if (kovu) {
      if (OptionEquals(word, kAnotherTankWord, true)) {
        mState.AnotherTankRequested = true;
        item->Selected = 1;
        record->Consumed = 1;
      }
      continue;
    }
    // Requiring more than five characters guarantees rest[0] is a letter and rest[1] can be read.
    if (StrLen(word) <= kTwinTankPrefixLength ||
        !OptionStartsWith(word, kTwinTankPrefix, kTwinTankPrefixLength, true)) {
      continue;
    }
    const char* rest = word + kTwinTankPrefixLength;
    // Rejects longer suffixes such as "/ATR:Dx".
    if (rest[1] != '\0') {
      continue;
    }
    const bool up = rest[0] == 'U' || rest[0] == 'u';
    if (up || rest[0] == 'D' || rest[0] == 'd') {
      mState.TwinTankChoice = up ? 0 : 1;
      item->Selected = 1;
      record->Consumed = 1;
    }
  }
  return KIV_SUCCESS;
}

// Asks the filter for its side effects only and succeeds whatever it answers; the tank choice acts
// later through the hook that parse installed.
KivStatus ATRExecute(QueueItemList*, u32) {
  (void)ModeFilterRefuses(mAtrItem.Class);
  return KIV_SUCCESS;
}

void ATRUsage(int part, u32) {
  const bool kovu = IsKovuPresent();
  if ((!kovu && !IsTwinRomPlatform()) || part != 0 || ModeFilterRefuses(mAtrItem.Class)) {
    return;
  }
  if (kovu) {
    PrintBoxLine("%*s - Select Another Tank ROM to flash.", 11, kAnotherTankWord);
  } else {
    PrintBoxLine("%*s - Select Zor Twins ROM to flash. For example, /ATR:D or ATR:U", 11, kTwinTankPrefix);
  }
}

}  // namespace

constinit const QueueItemBehaviour kMultiTankItem = {
    .Parse = ATRParse,
    .Execute = ATRExecute,
    .Usage = ATRUsage,
    .Record = &mAtrItem,
};

// Replaces any earlier hook; parse installs SelectTankImage even when the filter refuses the item.
void InstallTankSelectHook(TankSelectHook hook) { mState.Hook = hook; }

TankSelectHook GetTankSelectHook() { return mState.Hook; }

const TankRow* GetTankRow(u32 index) { return index < kTankRows ? &mState.Rows[index] : nullptr; }

// Tries offsets 0, then each multiple of kMultiTankHeaderAlignment, for as long as more than a
// GUID's length of bytes remains after the offset.
bool FindTankHeader(const u8* data, u32 size, u32* offset) {
  const ByteReader file(data, size);
  for (u64 at = 0; at + sizeof(EFI_GUID) < size; at += kMultiTankHeaderAlignment) {
    if (file.Matches(at, &kMultiTankFileGuid, sizeof kMultiTankFileGuid)) {
      *offset = static_cast<u32>(at);
      return true;
    }
  }
  return false;
}

bool ReadTankFirmwareId(const u8* tank, u32 size, TankRow* row) {
  // The row is cleared first, so a failed read leaves a zeroed GUID and id and a FidOffset of 0.
  memset(&row->FirmwareGuid, 0, sizeof row->FirmwareGuid);
  memset(row->FirmwareId, 0, sizeof row->FirmwareId);
  row->FidOffset = 0;
  RomFirmwareIdRecord head;
  u32 offset = 0;
  if (!ReadFidRecordHead(tank, size, &head, &offset)) {
    return false;
  }
  row->FirmwareGuid = head.FirmwareGuid;
  // One byte fewer than the field is copied, so its last byte stays zero and the "%s" print in
  // SelectTankImage ends inside the field.
  memcpy(row->FirmwareId, head.FirmwareId, sizeof row->FirmwareId - 1);
  row->FidOffset = offset;
  return true;
}

// A file no larger than gRomSize, or one without a header, is a single image: the result is
// success with multiTank false. Rows are zeroed first so that rows from an earlier file are not
// reused.
KivStatus CheckMultiTankImage(const u8* data, u32 size, bool* multiTank) {
  *multiTank = false;
  memset(mState.Rows, 0, sizeof mState.Rows);
  u32 header = 0;
  if (size <= gRomSize || !FindTankHeader(data, size, &header)) {
    return KIV_SUCCESS;
  }
  gPrint(" Check Bin file is multi tank ROM .........");
  const ByteReader file(data, size);
  u32 count = 0;
  if (!file.ReadU32(u64{header} + offsetof(MultiTankHeader, TankCount), &count)) {
    return FailCheck(KIV_ERR_MULTI_TANK_ROMID);
  }
  // A count of 0 or 1 prints fail but still succeeds, and the file is treated as a single image.
  if (count <= 1) {
    gPrint(" fail\n");
    return KIV_SUCCESS;
  }
  *multiTank = true;
  // All kTankRows tanks are read however far the count exceeds 1. Each tank must be exactly
  // gRomSize long and lie inside the file: with gRomSize at 16 MiB, tank 1 sits at 16 MiB and
  // needs a file of at least 32 MiB.
  for (u32 i = 0; i < kTankRows; i++) {
    u32 tankSize = 0;
    // Tank i starts at i times the size of tank 0, which equals the ROM's.
    const u64 offset = u64{i} * gRomSize;
    if (!file.ReadU32(u64{header} + kMultiTankSizesOffset + u64{i} * sizeof(u32), &tankSize) || tankSize != gRomSize ||
        !file.Contains(offset, tankSize)) {
      return FailCheck(KIV_ERR_MULTI_TANK_ROMID);
    }
    TankRow* row = &mState.Rows[i];
    if (!ReadTankFirmwareId(data + offset, tankSize, row)) {
      return FailCheck(KIV_ERR_MULTI_TANK_ROMID);
    }
    row->Offset = static_cast<u32>(offset);
    row->Size = tankSize;
  }
  mState.CompareLength = FirmwareRomIdCompareLength();
  const TankRow& up = mState.Rows[0];
  // Only tanks 0 and 1 are compared; tanks with the same firmware make the choice impossible.
  if (SameFirmware(up.FirmwareGuid, up.FirmwareId, mState.Rows[1])) {
    return FailCheck(KIV_ERR_MULTI_TANK_SAME_ROMID);
  }
  gPrint(" done\n");
  return KIV_SUCCESS;
}

// The first call, with no buffer, only sizes the table; the second fills the allocation. The
// caller frees the result, and a size of zero or a failed read gives null with length 0.
u8* ReadFidtTable(u32* length) {
  *length = 0;
  const u32 size = gOsServices->ReadAcpiTable(kFidtSignature, nullptr, 0);
  if (size == 0) {
    return nullptr;
  }
  auto* table = static_cast<u8*>(MemAlloc(size));
  if (table == nullptr) {
    return nullptr;
  }
  const u32 read = gOsServices->ReadAcpiTable(kFidtSignature, table, size);
  if (read == 0) {
    MemFree(table);
    return nullptr;
  }
  // A table that ends early is as long as what was read of it.
  *length = read < size ? read : size;
  return table;
}

// Without "/ATR", the last tank whose firmware matches the platform's FIDT record wins. With
// "/ATR", the other tank is chosen when exactly one of tanks 0 and 1 matches: matches {true,
// false} gives 1, while both or neither gives kNoTank.
u8 MatchTankToPlatform() {
  bool matches[kTankRows] = {};
  u32 length = 0;
  u8* table = ReadFidtTable(&length);
  const ByteReader fidt(table, length);
  EFI_GUID guid;
  char id[sizeof TankRow::FirmwareId];
  // A table too short for its "$FID" record's id and GUID matches no tank.
  if (fidt.ReadBytes(kFidtRecordOffset + offsetof(RomFirmwareIdRecord, FirmwareGuid), &guid, sizeof guid) &&
      fidt.ReadBytes(kFidtRecordOffset + offsetof(RomFirmwareIdRecord, FirmwareId), id, sizeof id)) {
    for (u32 t = 0; t < kTankRows; t++) {
      matches[t] = SameFirmware(guid, id, mState.Rows[t]);
    }
  }
  MemFree(table);
  u8 chosen = kNoTank;
  if (!mState.AnotherTankRequested) {
    for (u8 t = 0; t < kTankRows; t++) {
      if (matches[t]) {
        chosen = t;
      }
    }
  } else if (matches[0] != matches[1]) {
    chosen = matches[0] ? 1 : 0;
  }
  return chosen;
}

// Runs as the tank-select hook. Returns early with success for a single image and with the check's
// status when the check fails. An "/ATR:U" or "/ATR:D" choice takes precedence over platform
// matching.
KivStatus SelectTankImage() {
  u8* data = GetRomFileData();
  bool multiTank = false;
  if (const KivStatus status = CheckMultiTankImage(data, GetRomFileSize(), &multiTank);
      status != KIV_SUCCESS || !multiTank) {
    return status;
  }
  const u8 tank = mState.TwinTankChoice != kNoTank ? mState.TwinTankChoice : MatchTankToPlatform();
  // A tank number outside the rows, including any choice the matcher could not make, fails the
  // run.
  if (tank >= kTankRows) {
    return KIV_ERR_MULTI_TANK_ROMID;
  }
  const TankRow& row = mState.Rows[tank];
  gPrint(" Use <<%s>> ROM to Flash.\n", row.FirmwareId);
  // The ROM file and the ROM image both become the chosen tank's slice of the same buffer, so that
  // buffer must stay alive for as long as either is used.
  SetRomFileData(data + row.Offset);
  SetRomFileSize(row.Size);
  SetRomImageData(data + row.Offset);
  SetRomImageSize(row.Size);
  return KIV_SUCCESS;
}

// Clears the hook, the rows, the compare length and the "/ATR" request, and puts the twin choice
// back to kNoTank.
void ResetMultiTankState() { mState = {.TwinTankChoice = kNoTank}; }
