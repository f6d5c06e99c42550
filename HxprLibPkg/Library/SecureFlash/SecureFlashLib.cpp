// The secure-flash library: the firmware's flash policy, the signed image
// uploaded piece by piece (HXPR type 0x70) and the session block that says
// how to apply it.
#include "SecureFlashLib.h"

#include <string.h>

#include <algorithm>

#include "ByteReader.h"
#include "HxprCore.h"
#include "ItemBehaviours.h"
#include "SecureChannel.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

namespace {

// Type 0x70 requests, raised through SendSecureFlashSmi, print the firmware's message after each
// request and skip the session trace.
constexpr SecureChannel kSecureFlashChannel = {
    .TypeCode = HXPR_TYPE_SECURE_FLASH,
    .Send = SendSecureFlashSmi,
    .PrintsMessage = true,
    .TracesSession = false,
};

// FlashOpType 255 lies above every method bit, so the first method NoteSecureSection is given
// always replaces it. All other fields start at zero.
constexpr FlashSessionBlock kFreshSessionBlock = {.FlashOpType = kFlashOpTypeNone};

constinit SecureFlashPolicy mPolicy = {};
constinit bool mPolicyLoaded = false;
// Set once the whole image is up; a second UploadSecureImage in the same run then returns true
// without sending anything.
constinit bool mUploaded = false;
// Set only by a commit the firmware accepted (ErrorCode 0), so a refused commit can be sent again.
constinit bool mCommitted = false;
constinit FlashSessionBlock mSession = kFreshSessionBlock;
// The set method's waits in units of 10 ms; 0 means no wait.
constinit u32 mBeforeDelay = 0;
constinit u32 mAfterDelay = 0;

// A kept row of the keyed string table: the name cut to its field and
// terminated, so that a name the firmware did not terminate is never read
// past its 16 bytes.
struct KeptKeyedRow {
  u8 Key;
  // One byte longer than the row's name field, so the last byte can always hold a terminator.
  char Name[kKeyedNameSize + 1];
  u8 Data[kKeyedDataSize];
};
// Allocated by LoadKeyedStringTable with mKeyedCount rows. Released by FreeKeyedStringTable, which
// every load calls first.
constinit KeptKeyedRow* mKeyedRows = nullptr;
constinit u32 mKeyedCount = 0;
constinit KeyedStringAnswer mKeyedAnswer = {};
constinit u16 mKeyedStatus = 0;
constinit u8* mWork = nullptr;

// Runs before the item registers, so each run starts with no policy, upload or commit. The policy
// bytes and the session block are left as they are.
void ClearSecureFlashFlags() {
  mPolicyLoaded = false;
  mUploaded = false;
  mCommitted = false;
}

// A linear search where the first row with the key wins, so later rows with a duplicate key are
// never found.
const KeptKeyedRow* FindKeyedRow(u8 key) {
  for (u32 i = 0; i < mKeyedCount; i++) {
    if (mKeyedRows[i].Key == key) {
      return &mKeyedRows[i];
    }
  }
  return nullptr;
}

}  // namespace

constinit const QueueItemBehaviour kSecureFlashLibItem = {
    .Execute = GetFlashPolicyFromBios,
    .BeforeRegister = ClearSecureFlashFlags,
};

// The outcome reaches only the trace and mPolicyLoaded; the run continues either way.
KivStatus GetFlashPolicyFromBios(QueueItemList*, u32) {
  KIV_TRACE(4, "Get Flash Policy from BIOS...\n");
  const bool loaded = LoadFlashPolicy();
  KIV_TRACE(4, "Get Flash Policy from BIOS - %s\n", loaded ? "Succeed" : "Fail");
  return KIV_SUCCESS;
}

// On failure mPolicyLoaded is false and mSession keeps its notes, because only a loaded policy
// restarts the block.
bool LoadFlashPolicy() {
  mPolicyLoaded = GetFlashPolicy(&mPolicy);
  if (mPolicyLoaded) {
    mSession = kFreshSessionBlock;
  }
  return mPolicyLoaded;
}

bool IsFlashPolicyLoaded() { return mPolicyLoaded; }

bool CopyFlashPolicy(SecureFlashPolicy* policy) {
  if (!mPolicyLoaded) {
    return false;
  }
  *policy = mPolicy;
  return true;
}

const u8* GetFlashPolicyKey() { return mPolicyLoaded ? mPolicy.Key : nullptr; }

// The lowest method wins: notes of capsule 2, then recovery 1, then runtime 4 leave FlashOpType at
// 1. sectionBit 2 adds 0x4 to ROMSection, and a bit of 32 or more adds nothing. A name of 16 or
// more bytes fills FwImage with no terminator. The last call's size is the one kept.
void NoteSecureSection(u8 method, u32 sectionBit, const char* romFileName, u32 imageSize) {
  mSession.FlashOpType = std::min(mSession.FlashOpType, method);
  if (sectionBit < 32) {
    mSession.ROMSection = mSession.ROMSection | (u32{1} << sectionBit);
  }
  if (romFileName != nullptr) {
    memset(mSession.FwImage, 0, sizeof mSession.FwImage);
    memcpy(mSession.FwImage, romFileName, BoundedTextLength(romFileName, kFwImageNameSize));
    KIV_TRACE(4, "The ROM file name is : %s\n", romFileName);
  }
  mSession.ImageSize = imageSize;
  KIV_TRACE(4, "The ROM file size is : 0x%08lX\n", static_cast<unsigned long>(imageSize));
}

u8 GetFlashOpType() { return mSession.FlashOpType; }

const FlashSessionBlock& GetFlashSessionBlock() { return mSession; }

// Full pieces first, then the remainder: the loop's last piece is the
// shorter one, and an image of whole pieces sends no empty one.
bool UploadSecureImage(const u8* image, u32 size, u32 start, SecureUploadProgress progress) {
  if (mUploaded) {
    return true;
  }
  if ((image == nullptr && size != 0) || u64{start} + size > UINT32_MAX) {
    KIV_TRACE(4, "Image of 0x%X bytes at 0x%X not uploaded: beyond a u32 offset\n", size, start);
    return false;
  }
  // Example: size 0x11100 from start 0 sends 0x8800 at 0, 0x8800 at 0x8800 and 0x100 at 0x11000. A
  // size of 0 sends nothing and still marks the image uploaded.
  for (u32 done = 0; done < size;) {
    const u32 length = std::min(kSecurePieceSize, size - done);
    const u32 offset = start + done;
    if (!LoadSecureImagePiece(image + done, offset, length, nullptr)) {
      return false;
    }
    if (progress != nullptr) {
      // Told after each piece with the piece's starting offset, not with the bytes done so far.
      progress(size, offset, 1);
    }
    done += length;
  }
  if (progress != nullptr) {
    progress(0, 0, 0);
  }
  mUploaded = true;
  return true;
}

bool UploadSecureImagePiece(const u8* piece, u32 offset, u32 length, SecureUploadProgress progress) {
  return LoadSecureImagePiece(piece, offset, length, progress);
}

u8 CommitFlashSession() {
  if (mCommitted) {
    return 0;
  }
  const i8 errorCode = SetFlashMethod(&mSession);
  mCommitted = errorCode == 0;
  // A -1 from a missing buffer becomes 0xFF.
  return static_cast<u8>(errorCode);
}

// Example: with size 0x1000 and the u16 at 28 equal to 0x40, the result is image + 0x40. An offset
// below 30 or at or past size gives null.
const u8* FindSignedImagePayload(const u8* image, u32 size) {
  const ByteReader header(image, size);
  u16 payload = 0;
  if (!header.Matches(0, kSignedImageGuid, sizeof kSignedImageGuid) ||
      !header.ReadU16(kSignedImagePayloadField, &payload) || payload < kSignedImageMinHeader || payload >= size) {
    return nullptr;
  }
  return image + payload;
}

u8* PrepareSecureFlashRequest(u8 subFunction) { return PrepareSecureRequest(kSecureFlashChannel, subFunction); }

// The policy's Busy byte goes out as 1, and the answer counts only when the firmware has cleared
// it. On failure *policy is left untouched.
bool GetFlashPolicy(SecureFlashPolicy* policy) {
  const u8 busy = 1;
  if (PrepareSecureFlashRequest(SECURE_FLASH_POLICY) == nullptr ||
      !PutHxprBytes(HxprBuffer(), kSecurePolicyBusyOffset, &busy, sizeof busy)) {
    return false;
  }
  SendSecureFlashSmi();
  PrintHxprMessage();
  SecureFlashPolicy answer = {};
  if (!HxprAnswer().Read(kSecureBlockOffset, &answer) || answer.Busy != 0) {
    return false;
  }
  *policy = answer;
  return true;
}

i8 SetFlashMethod(FlashSessionBlock* block) {
  return ExchangeSessionBlock(kSecureFlashChannel, block, {mBeforeDelay, mAfterDelay});
}

bool LoadSecureImagePiece(const u8* piece, u32 offset, u32 length, SecureUploadProgress progress) {
  return LoadImagePiece(kSecureFlashChannel, piece, offset, length, progress);
}

// TriggerSmi's result is dropped; the Busy and ErrorCode bytes of the answer tell whether the
// firmware acted.
void SendSecureFlashSmi() { (void)TriggerSmi(HXPR_SWSMI_PORT); }

void SetSfmdtBeforeDelay(u32 delay) { mBeforeDelay = delay; }
void SetSfmdtAfterDelay(u32 delay) { mAfterDelay = delay; }

// The rows are read from the SMI data buffer, never past its end: a Count
// the buffer cannot hold from EntriesOffset on is cut to the rows it holds.
bool LoadKeyedStringTable() {
  // Freed first, so a failed load leaves no rows from an earlier one.
  FreeKeyedStringTable();
  if (TakeHxprWorkRequest(&mWork) != KIV_SUCCESS) {
    return false;
  }
  const std::span<u8> request(mWork, kHxprWorkRequestSize);
  if (BuildHxprRequest(request, HXPR_TYPE_KEYED_STRINGS, KeyedStringAnswer{}) != KIV_SUCCESS ||
      !PlaceHxprRequest(request)) {
    return false;
  }
  SendHxprRequest();
  mKeyedStatus = HxprAnswerStatus();
  KeyedStringAnswer answer = {};
  if (!ReadHxprAnswerRecord(&answer) || answer.Status != kKeyedTablePresent) {
    return false;
  }
  mKeyedAnswer = answer;
  const ByteReader buffer = HxprAnswer();
  const u64 first = u64{kHxprRecordDataOffset} + answer.EntriesOffset;
  // Example: with a 4096-byte buffer and EntriesOffset 13, rows start at 35, and (4096 - 35) / 273
  // = 14 rows fit. A Count of 20 keeps 14.
  const u64 room = first < buffer.Size() ? (buffer.Size() - first) / sizeof(OptionNameEntry) : 0;
  const u32 count = static_cast<u32>(std::min<u64>(answer.Count, room));
  if (count < answer.Count) {
    KIV_TRACE(4, "Keyed string table: %u of %u rows lie inside the buffer\n", count, u32{answer.Count});
  }
  // An empty table still counts as loaded; FindKeyedName and FindKeyedData then return null.
  if (count == 0) {
    return true;
  }
  mKeyedRows = static_cast<KeptKeyedRow*>(MemAlloc(count * u32{sizeof(KeptKeyedRow)}));
  if (mKeyedRows == nullptr) {
    return false;
  }
  for (u32 i = 0; i < count; i++) {
    OptionNameEntry row = {};
    (void)buffer.Read(first + u64{i} * sizeof row, &row);
    KeptKeyedRow& kept = mKeyedRows[i];
    kept.Key = row.Key;
    memcpy(kept.Name, row.Name, kKeyedNameSize);
    kept.Name[kKeyedNameSize] = '\0';
    memcpy(kept.Data, row.Data, kKeyedDataSize);
  }
  // Set only after every row is copied. A failed allocation leaves the count at 0 while
  // mKeyedAnswer holds the answer.
  mKeyedCount = count;
  return true;
}

const char* FindKeyedName(u8 key) {
  const KeptKeyedRow* row = FindKeyedRow(key);
  return row != nullptr ? row->Name : nullptr;
}

const u8* FindKeyedData(u8 key) {
  const KeptKeyedRow* row = FindKeyedRow(key);
  return row != nullptr ? row->Data : nullptr;
}

u32 KeyedStringCount() { return mKeyedCount; }

void FreeKeyedStringTable() {
  FreeAndForget(&mKeyedRows);
  mKeyedCount = 0;
  mKeyedAnswer = {};
  mKeyedStatus = 0;
}

void ResetSecureFlashState() {
  FreeKeyedStringTable();
  // The work request is released only here, not by FreeKeyedStringTable.
  FreeAndForget(&mWork);
  ClearSecureFlashFlags();
  mPolicy = {};
  mSession = kFreshSessionBlock;
  mBeforeDelay = 0;
  mAfterDelay = 0;
}
