// The QZ image checks: which regions a ROM file holds, whether its sizes
// agree with the firmware's, and the split of a whole-flash image.
#include "QzImage.h"

#include <string.h>

#include "FlashIfc.h"
#include "HxprCore.h"
#include "KivCore.h"
#include "QzRegion.h"
#include "QzState.h"
#include "VerboseLog.h"

namespace {

// The four bytes both searches look for; compared with Matches over sizeof kFid, so the array
// carries no terminator.
constexpr char kFid[] = {'$', 'F', 'I', 'D'};

// The image noted at the first descriptor check of the run.
constinit const u8* mNotedImage = nullptr;
// Set together with mNotedImage by the first CheckDescriptorSignature call of the run and cleared
// only by ResetQzImageState.
constinit u32 mNotedLength = 0;
constinit bool mImageNoted = false;
// Stays true once any descriptor check finds the signature; only ResetQzImageState clears it. It
// routes CheckQzDataSize to the whole-flash path.
constinit bool mDescriptor = false;

// The data-size check's kept outcome.
constinit bool mCheckDone = false;
// Returned again, along with mBiosImage and mBiosLength, by every CheckQzDataSize call after the
// first.
constinit bool mCheckResult = false;
// Set when the image is exactly the QZ runtime length; IsSingleRegionImage reports it once the
// check has run.
constinit bool mQzOnly = false;
// Points into the caller's image, so it is valid only while that buffer lives; null for a QZ-only
// image.
constinit const u8* mBiosImage = nullptr;
constinit u32 mBiosLength = 0;

// Filled by LoadRxnRecoveryTable, read by the recovery getters and CheckRxnDataSize; Loaded stays
// false until a whole answer has been read.
constinit QzBlockTable mRxnTable = {};

// Whether a row's bytes lie inside an image of length bytes.
bool RowInside(const QzBlockRow& row, u32 length) { return u64{row.Addr} + row.Size <= length; }

// Returns the first row of Type 5, or null when there is none; a second Type 5 row is never looked
// at.
const QzBlockRow* FirstBiosRow(const QzBlockTable& table) {
  for (u32 row = 0; row < table.Count; row++) {
    if (table.Rows[row].Type == QZ_REGION_BIOS) {
      return &table.Rows[row];
    }
  }
  return nullptr;
}

// Prints "Fail", sets the QZ error and records a false outcome, so later CheckQzDataSize calls
// return false without repeating the work.
bool FailCheck(KivStatus status) {
  gPrint("Fail");
  gPrint("\n");
  SetQzError(status);
  mCheckResult = false;
  return false;
}

// Step 4 of the check for a whole-flash image longer or shorter than the
// BIOS region: the QZ data size (and, from the tables, the BIOS region's
// base). False with the status when the firmware's numbers do not fit the
// image.
KivStatus SizeWholeImage(HXPR_QZ_INFO* info, u32 length, u32* qzSize) {
  // With valid region info, every row must lie inside the image. The BIOS row's Addr is written
  // into the kept info, and the other rows' sizes add up to the QZ data size. Example: rows of
  // 0x1000 (Type 3), 0x5FF000 (Type 4) and 0xA00000 (Type 5) in a 0x1000000-byte image give qzSize
  // 0x600000.
  if (IsQzRegionInfoValid()) {
    const QzBlockTable& table = QzFirstTable();
    u64 sum = 0;
    for (u32 row = 0; row < table.Count; row++) {
      const QzBlockRow& r = table.Rows[row];
      if (!RowInside(r, length)) {
        KIV_TRACE(2, "QZ row %u at 0x%x, 0x%x bytes: outside the image\n", row, r.Addr, r.Size);
        return KIV_ERR_ROM_IMAGE_INVALID;
      }
      if (r.Type == QZ_REGION_BIOS) {
        info->BiosRegionBase = r.Addr;
      } else {
        sum += r.Size;
      }
    }
    if (sum > length) {
      return KIV_ERR_ROM_IMAGE_INVALID;
    }
    *qzSize = static_cast<u32>(sum);
    return KIV_SUCCESS;
  }
  *qzSize = length;
  // Written as a subtraction so base plus length cannot wrap in 32 bits.
  const u32 base = info->BiosRegionBase;
  if (base > length || length - base < info->BiosRegionLength) {
    return KIV_ERR_ROM_IMAGE_INVALID;
  }
  return KIV_SUCCESS;
}

bool CheckWholeImage(const u8** image, u32* length, HXPR_QZ_INFO* info) {
  const u32 given = *length;
  u32 qzSize = 0;
  // Sizing runs only when the noted image's length differs from gRomSize; otherwise qzSize stays 0
  // until the branches below set it.
  if (mNotedLength != gRomSize) {
    const KivStatus sized = SizeWholeImage(info, given, &qzSize);
    if (sized != KIV_SUCCESS) {
      return FailCheck(sized);
    }
  }
  u32 found = 0;
  // The search runs from the end of the image down to the BIOS base, which SizeWholeImage may just
  // have taken from the table.
  if (!FindFidBackward(*image, given, info->BiosRegionBase, &found)) {
    return FailCheck(KIV_ERR_ROM_FILE_ANALYSIS);
  }
  u32 biosOffset = 0;
  u32 biosLength = 0;
  bool sizesAgree = false;
  if (IsQzRegionInfoValid()) {
    const QzBlockRow* bios = FirstBiosRow(QzFirstTable());
    if (bios == nullptr || !RowInside(*bios, given)) {
      return FailCheck(KIV_ERR_ROM_IMAGE_INVALID);
    }
    biosOffset = bios->Addr;
    biosLength = bios->Size;
    // Example: a BIOS row of 0xA00000 plus qzSize 0x600000 matches a 0x1000000-byte image.
    sizesAgree = u64{biosLength} + qzSize == given;
  } else {
    // The QZ data are what stands in front of the BIOS region, and the BIOS
    // region runs to the end of the image.
    biosOffset = info->BiosRegionBase;
    if (biosOffset > given) {
      return FailCheck(KIV_ERR_ROM_IMAGE_INVALID);
    }
    // Example: base 0x600000 in a 0x1000000-byte image gives 0x600000 QZ bytes and 0xA00000 BIOS
    // bytes, which must equal the reported BiosRegionLength.
    qzSize = biosOffset;
    biosLength = given - biosOffset;
    sizesAgree = biosLength == info->BiosRegionLength;
  }
  // The split is kept and handed back even when the sizes disagree, so the caller receives the
  // BIOS slice along with a false result.
  SetQzDataSizeKept(qzSize);
  mBiosImage = *image + biosOffset;
  mBiosLength = biosLength;
  *image = mBiosImage;
  *length = mBiosLength;
  if (!sizesAgree) {
    return FailCheck(KIV_ERR_ROM_IMAGE_INVALID);
  }
  gPrint("Pass");
  gPrint("\n");
  mCheckResult = true;
  return true;
}

}  // namespace

// Checks 894 positions per window, going down. Example: length 4096 and base 0 check 3072–3965,
// 2178–3071, 1284–2177 and 390–1283, then stop because start 390 is below the step. Base 2000
// stops after 2178–3071.
bool FindFidBackward(const u8* image, u32 length, u32 base, u32* found) {
  const ByteReader bytes(image, length);
  if (bytes.Size() < kQzFidWindow) {
    return false;
  }
  for (u64 start = bytes.Size() - kQzFidWindow; start > base; start -= kQzFidStep) {
    for (u32 offset = 0; offset < kQzFidStep; offset++) {
      if (bytes.Matches(start + offset, kFid, sizeof kFid)) {
        *found = static_cast<u32>(start + offset);
        return true;
      }
    }
    // Stops before start -= 894 would wrap the u64 below zero.
    if (start < kQzFidStep) {
      break;
    }
  }
  return false;
}

bool CheckDescriptorSignature(const u8* image, u32 length) {
  // The same 1024-byte minimum as the FID search; such a call notes nothing.
  if (image == nullptr || length < kQzFidWindow) {
    return false;
  }
  if (!mImageNoted) {
    mNotedImage = image;
    mNotedLength = length;
    mImageNoted = true;
  }
  const ByteReader bytes(image, length);
  for (u32 offset = 0; offset < kQzDescriptorSearchEnd; offset++) {
    if (bytes.Matches(offset, kQzDescriptorSignature, sizeof kQzDescriptorSignature)) {
      mDescriptor = true;
      return true;
    }
  }
  return false;
}

// Image and length are in-out: on success they become the BIOS slice, or null and 0 for a QZ-only
// image.
bool CheckQzDataSize(const u8** image, u32* length) {
  // A successful RXN check is taken first on every call and bypasses the kept outcome.
  if (CheckRxnDataSize(image, length)) {
    return true;
  }
  if (mCheckDone) {
    *image = mBiosImage;
    *length = mBiosLength;
    return mCheckResult;
  }
  // Marked before any test, so a failed check is remembered and not run again.
  mCheckDone = true;
  gPrint(" - QZ Data Size Checking ............ ");
  HXPR_QZ_INFO* const info = QzMutableInfo();
  if (info == nullptr) {
    return FailCheck(KIV_ERR_QZ_INFO_UNSUPPORTED);
  }
  if (mDescriptor) {
    return CheckWholeImage(image, length, info);
  }
  // With no descriptor, only an image exactly the firmware's QZ runtime length counts; anything
  // else ends in the size mismatch.
  if (info->QZRuntimeLength == *length) {
    mQzOnly = true;
    mBiosImage = nullptr;
    mBiosLength = 0;
    *image = nullptr;
    *length = 0;
    mCheckResult = true;
    return true;
  }
  return FailCheck(KIV_ERR_ROM_SIZE_MISMATCH);
}

bool IsSingleRegionImage() {
  // Before any data-size check, this is true for an image with no descriptor whose length equals
  // the reported BIOS region, which is a BIOS-only file.
  if (mCheckDone) {
    return mQzOnly;
  }
  const HXPR_QZ_INFO* info = QzKeptInfo();
  if (info != nullptr && !mDescriptor && info->BiosRegionLength == mNotedLength) {
    return true;
  }
  SetQzError(KIV_ERR_ROM_SIZE_MISMATCH);
  return false;
}

u32 GetQzDataSize() { return QzDataSizeKept(); }

bool GetQzInfo(const HXPR_QZ_INFO** info) {
  *info = QzKeptInfo();
  return *info != nullptr;
}

// Also drops the kept HXPR_QZ_INFO and the entire-init flag. mCheckResult, mQzOnly and the RXN
// table survive; ResetQzImageChecks clears them.
void ResetQzImageState() {
  ForgetQzEntireInit();
  mNotedImage = nullptr;
  mNotedLength = 0;
  mImageNoted = false;
  mDescriptor = false;
  mCheckDone = false;
  mBiosImage = nullptr;
  mBiosLength = 0;
}

bool LoadRxnRecoveryTable() {
  // Cleared first, so any failure below leaves no table loaded.
  mRxnTable = {};
  (void)GetHxprVersion();
  const QzRxnRequest request = {0, QZ_SUB_RXN, 0, QZ_RXN_TABLE, 0};
  QzRxnRequest answer = {};
  u16 count = 0;
  if (SendQzRecord(sizeof request, &request, sizeof request, nullptr, 0) != KIV_SUCCESS) {
    SetQzError(KIV_ERR_OUT_OF_MEMORY);
    return false;
  }
  // These refusals return false with the QZ error untouched. The row count sits behind the record
  // and its end mark, at byte 46.
  if ((HxprAnswerStatus() & HXPR_RS_SUPPORT) == 0 || !ReadHxprAnswerRecord(&answer) || answer.Status == 0 ||
      !HxprAnswer().ReadU16(kQzRxnCountOffset, &count)) {
    return false;
  }
  // More than 17 rows, or rows past the answer's end, end the load with the table still empty.
  if (!ReadQzRows(HxprAnswer(), kQzRxnRowsOffset, count, &mRxnTable)) {
    KIV_TRACE(2, "RXN table: %u rows, the record holds %u\n", count, kQzMaxBlockRows);
    SetQzError(KIV_ERR_QZ_INFO_UNSUPPORTED);
    return false;
  }
  mRxnTable.Loaded = true;
  return true;
}

u16 GetRxnRecoveryCount() { return mRxnTable.Loaded ? mRxnTable.Count : 0; }
const char* GetRxnRecoveryCommand(u32 row) { return QzRowCommand(mRxnTable, row); }
const char* GetRxnRecoveryDescription(u32 row) { return QzRowDescription(mRxnTable, row); }
u8 GetRxnRecoveryType(u32 row) { return QzRowType(mRxnTable, row); }

// Sets no QZ error; false covers a send, support or answer failure.
bool SendRxnRecoveryMask(u32 mask) {
  (void)GetHxprVersion();
  const QzRxnRequest request = {0, QZ_SUB_RXN, 0, QZ_RXN_MASK, mask};
  QzRxnRequest answer = {};
  return SendQzRecord(sizeof request, &request, sizeof request, nullptr, 0) == KIV_SUCCESS &&
         (HxprAnswerStatus() & HXPR_RS_SUPPORT) != 0 && ReadHxprAnswerRecord(&answer) && answer.Status != 0;
}

bool CheckRxnDataSize(const u8** image, u32* length) {
  // Without a loaded, non-empty table nothing is printed, and CheckQzDataSize goes on to its own
  // checks.
  if (!mRxnTable.Loaded || mRxnTable.Count == 0) {
    return false;
  }
  gPrint(" - QZ Data Size checking . ");
  const QzBlockRow* region = FirstBiosRow(mRxnTable);
  const ByteReader bytes(*image, *length);
  ByteReader part;
  // The first Type 5 row must fit inside the image; Sub fails otherwise.
  if (region == nullptr || !bytes.Sub(region->Addr, region->Size, &part)) {
    SetQzError(KIV_ERR_ROM_IMAGE_INVALID);
    gPrint("bad\n");
    return false;
  }
  // The region must hold a whole window behind the record.
  for (u64 offset = 0; part.Size() >= kQzFidWindow && offset <= part.Size() - kQzFidWindow; offset++) {
    // A forward scan over positions 0 to Size-1024. Example: a 0x2000-byte region scans 0 to
    // 0x1C00. A region shorter than 1024 bytes prints "bad" and leaves the QZ error as it was.
    if (part.Matches(offset, kFid, sizeof kFid)) {
      gPrint("ok\n");
      *image = part.Data();
      *length = static_cast<u32>(part.Size());
      return true;
    }
  }
  gPrint("bad\n");
  return false;
}

// Unlike ResetQzImageState, this also clears the kept result, the QZ-only flag and the RXN table.
void ResetQzImageChecks() {
  ResetQzImageState();
  mCheckResult = false;
  mQzOnly = false;
  mRxnTable = {};
}
