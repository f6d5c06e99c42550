// The QZ region requests (HXPR type 0x55): the firmware's tables of
// updatable blocks, the data streamed in 4 KiB chunks and each region's
// commit.
#include "QzRegion.h"

#include <string.h>

#include <algorithm>
#include <span>

#include "HxprCore.h"
#include "KivCore.h"
#include "QzState.h"
#include "SmiDataBuffer.h"
#include "VerboseLog.h"

namespace {

// The table requests are 1356 bytes; every other one fits in 1024.
constexpr u32 kQzWorkSize = 2048;
// Each request is placed at this minimum length, with the zeroed tail of mWork, even when its
// header is shorter.
constexpr u32 kQzMinPlaced = 1024;
// The firmware's texts first blank out the progress line.
constexpr char kQzMessageBlanks[] = "                                                       ";
// Exactly 55 blanks, printed before a carriage return so the firmware's text overwrites the whole
// progress line.
static_assert(sizeof kQzMessageBlanks == 55 + 1);

// Every request is built here and cleared by each SendQzRecord call; nothing built in it survives
// the next request.
constinit u8 mWork[kQzWorkSize] = {};
// A data chunk as it goes to the firmware: always whole, the last one padded.
constinit u8 mChunk[kQzChunkSize] = {};

// The answer of the last successful sub 0 or 3 request; QzMutableInfo hands it out only while
// mHasInfo is set.
constinit HXPR_QZ_INFO mInfo = {};
constinit bool mHasInfo = false;
// Each init's done flag stops the other init from forgetting the kept answer first.
constinit bool mEntireDone = false;
constinit bool mSorrelDone = false;

constinit QzRegionInfo mRegionInfo = {};
constinit bool mRegionInfoValid = false;

// The first table (sub 9) sizes and gates the update and commit; the second (sub 14) gates the WRM
// begin.
constinit QzBlockTable mTable = {};
constinit QzBlockTable mSecondTable = {};

// Set by UseQzBlockTableSize and cleared by both BeginQzUpdate and FinishQzUpdate; read only by
// UpdateQzBlocks when there is no region info.
constinit bool mUseTableSize = false;
constinit bool mUploadFallback = false;
// Runs 1 to 4 after the first busy answer; 0 only before it.
constinit u8 mSpinner = 0;
// Left by the image check; 0 makes UpdateQzBlocks derive the size from the firmware's answers.
constinit u32 mQzDataSize = 0;
constinit KivStatus mQzError = KIV_SUCCESS;

void ForgetKeptState() {
  mInfo = {};
  mHasInfo = false;
  mEntireDone = false;
  mSorrelDone = false;
}

// One capability request: the kept state is forgotten first unless the
// other initialisation succeeded before.
bool InitQz(u8 sub, bool otherDone, bool* done) {
  // Example: InitQzEntire after a successful InitQzSorrel keeps the Sorrel answer if the entire
  // request fails. Without that earlier success, a failure leaves no kept info.
  if (!otherDone) {
    ForgetKeptState();
  }
  const KivStatus status = QzRegionRequest(sub, nullptr);
  if (status != KIV_SUCCESS) {
    mQzError = status;
    return false;
  }
  *done = true;
  return true;
}

void PrintQzText(const char* text) {
  gPrint("%s\r", kQzMessageBlanks);
  gPrint(" - %s\n", text);
}

// The support bit of the HXPR header answer; every request checks it before reading its record.
bool IsHandled() { return (HxprAnswerStatus() & HXPR_RS_SUPPORT) != 0; }

enum class TableLoad : u8 { Loaded, NotHandled, Absent, NoMemory };

// The unit is 1330 bytes, so the answer record holds at most 17 rows.
TableLoad LoadTable(u8 sub, QzBlockTable* table) {
  *table = {};
  (void)GetHxprVersion();
  const u8 request[4] = {0, sub, 0, 0};
  if (SendQzRecord(kQzBlockTableUnitSize, request, sizeof request, nullptr, 0) != KIV_SUCCESS) {
    return TableLoad::NoMemory;
  }
  if (!IsHandled()) {
    return TableLoad::NotHandled;
  }
  QzBlockTableHead head = {};
  if (!ReadHxprAnswerRecord(&head) || head.ReturnStatus == 0) {
    return TableLoad::Absent;
  }
  if (!ReadQzRows(HxprAnswer(), kQzBlockRowsOffset, u16{head.Count}, table)) {
    KIV_TRACE(2, "QZ table %u: %u rows, the record holds %u\n", sub, u16{head.Count}, kQzMaxBlockRows);
    return TableLoad::Absent;
  }
  // Total leaves out Type 5 rows. Example: rows of 0x1000 (Type 3), 0x600000 (Type 4) and 0xA00000
  // (Type 5) give Total 0x601000. A sum past 32 bits counts as no table.
  u64 total = 0;
  for (u32 row = 0; row < table->Count; row++) {
    if (table->Rows[row].Type != QZ_REGION_BIOS) {
      total += table->Rows[row].Size;
    }
  }
  if (total > 0xFFFFFFFFu) {
    *table = {};
    return TableLoad::Absent;
  }
  table->Total = static_cast<u32>(total);
  table->Loaded = true;
  return TableLoad::Loaded;
}

// A table request that sets the QZ error when it fails: 34 without memory,
// notHandled when the firmware does not handle it, 192 when it has no table
// that fits the record.
bool LoadTableWithError(u8 sub, QzBlockTable* table, KivStatus notHandled) {
  // NotHandled takes the caller's status; Absent always becomes KIV_ERR_QZ_INFO_UNSUPPORTED.
  switch (LoadTable(sub, table)) {
    case TableLoad::Loaded:
      return true;
    case TableLoad::NoMemory:
      mQzError = KIV_ERR_OUT_OF_MEMORY;
      return false;
    case TableLoad::NotHandled:
      mQzError = notHandled;
      return false;
    case TableLoad::Absent:
      break;
  }
  mQzError = KIV_ERR_QZ_INFO_UNSUPPORTED;
  return false;
}

// The sum of Size over the first table's rows whose Type is not skip (none
// skipped for a skip above 255), or false when it passes 32 bits.
bool SumRows(u32 skip, u32* sum) {
  // Type is compared as a u32, so kSkipNone (0x100) matches no row. *sum holds the truncated value
  // even when false is returned.
  u64 total = 0;
  for (u32 row = 0; row < mTable.Count; row++) {
    if (mTable.Rows[row].Type != skip) {
      total += mTable.Rows[row].Size;
    }
  }
  *sum = static_cast<u32>(total);
  return total <= 0xFFFFFFFFu;
}
constexpr u32 kSkipNone = 0x100;

// A hook count of 0 still gives one attempt; CommitQzRegion reads the raw count, so 0 means no
// resends there.
u32 RetryTries() {
  const u8 count = kQzRetryHooks.GetRetryCount();
  return count != 0 ? count : 1u;
}

// The shared delay is set to 10 ms first, so each pause sleeps whatever the hook reports after
// that.
void PauseBeforeRetry() {
  kQzRetryHooks.SetRetryDelay(kQzRetryDelayMs);
  SleepMs(kQzRetryHooks.GetRetryDelay());
}

// One request sent again while the firmware answers busy, at most
// kQzMaxBusyAnswers times; a firmware still busy then has failed.
template <typename Send>
KivStatus SendUntilNotBusy(Send send) {
  // Returns the status of the first answer that is not busy, success or not. Only 0x10000 busy
  // answers in a row turn into KIV_ERR_QZ_REFLASH.
  bool busy = false;
  KivStatus status = KIV_SUCCESS;
  for (u32 answers = 0; answers < kQzMaxBusyAnswers; answers++) {
    status = send(&busy);
    if (!busy) {
      return status;
    }
  }
  KIV_TRACE(2, "QZ request still busy after %u answers\n", kQzMaxBusyAnswers);
  return KIV_ERR_QZ_REFLASH;
}

// The caller keeps chunk below the rounded-up count, so offset < size. Example: size 10000, chunk
// 2 gives offset 8192 and 1808 bytes, and the other 2288 bytes of mChunk stay zero. The checksum
// covers all 4096 padded bytes.
KivStatus SendChunk(const u8* data, u32 size, u32 chunk) {
  const u32 offset = chunk * kQzChunkSize;
  const u32 length = std::min(kQzChunkSize, size - offset);
  memset(mChunk, 0, sizeof mChunk);
  memcpy(mChunk, data + offset, length);
  KivStatus status = KIV_ERR_QZ_REFLASH;
  // Each attempt is a whole busy loop, and a pause follows every failed attempt, including the
  // last.
  for (u32 attempt = 0; attempt < RetryTries(); attempt++) {
    status = SendUntilNotBusy(
        [](bool* busy) { return SendQzExtendedRequest(mChunk, kQzChunkSize, 0, QZ_CMD_CHUNK, kQzChunkSize, 0, busy); });
    if (status == KIV_SUCCESS) {
      break;
    }
    PauseBeforeRetry();
  }
  return status;
}

enum class ProgressAt : u8 { BeforeChunk, AfterChunk };

// Stops at the first failing chunk. The end call of progress is made on success and failure alike.
// Null data with size 0 sends nothing and succeeds.
bool RunChunks(const u8* data, u32 size, u32 total, ProgressAt at, QzProgress progress) {
  if (data == nullptr && size != 0) {
    mQzError = KIV_ERR_ROM_IMAGE_INVALID;
    return false;
  }
  // Rounded up in 64 bits: 10000 bytes give 3 chunks, and 0xFFFFFFFF does not wrap.
  const u32 chunks = static_cast<u32>((u64{size} + kQzChunkSize - 1) / kQzChunkSize);
  KivStatus status = KIV_SUCCESS;
  for (u32 chunk = 0; chunk < chunks && status == KIV_SUCCESS; chunk++) {
    if (progress != nullptr && at == ProgressAt::BeforeChunk) {
      progress(chunk * kQzChunkSize, total, kQzChunkSize);
    }
    status = SendChunk(data, size, chunk);
    // In after-chunk mode a failed chunk is not reported.
    if (status == KIV_SUCCESS && progress != nullptr && at == ProgressAt::AfterChunk) {
      progress(chunk * kQzChunkSize, total, kQzChunkSize);
    }
  }
  if (progress != nullptr) {
    progress(kQzProgressEnd, total, kQzChunkSize);
  }
  if (status != KIV_SUCCESS) {
    mQzError = status;
    return false;
  }
  return true;
}

// One send only: a busy answer is not repeated and counts as done when the status is success.
bool SendCommand(u8 region, u8 command, u32 blocks) {
  bool busy = false;
  const KivStatus status = SendQzExtendedRequest(nullptr, 0, region, command, blocks, 0, &busy);
  if (status != KIV_SUCCESS) {
    mQzError = status;
  }
  return status == KIV_SUCCESS;
}

// 0 gives 0 blocks and 4097 gives 2; the u64 keeps 0xFFFFFFFF from wrapping to 0.
u32 BlocksRoundedUp(u32 size) { return static_cast<u32>((u64{size} + kQzChunkSize - 1) / kQzChunkSize); }

KivStatus SendExt(u8 sub, const u8* data, u32 length, u8 region, u8 command, u32 blocks, u32 index, bool* busy) {
  bool ignored = false;
  // Busy is optional; a null pointer writes to a local.
  bool& isBusy = busy != nullptr ? *busy : ignored;
  isBusy = false;
  (void)GetHxprVersion();
  // Only chunk commands 2 and 129 with data carry bulk bytes; the others report Length in the
  // record only.
  const bool carries = (command == QZ_CMD_CHUNK || command == QZ_CMD_SIGNED_CHUNK) && data != nullptr;
  // The physical address of buffer offset 1024, truncated to 32 bits; DataAddress and EndAddress
  // derive from it.
  const u32 base = static_cast<u32>(SmiBufferPhysical + kHxprBulkDataOffset);
  QzExtRequest record = {};
  record.Status = QZ_EXT_UNTOUCHED;
  record.SubFunction = sub;
  record.Blocks = blocks;
  record.Index = index;
  record.Command = command;
  record.Region = region;
  record.DataAddress = base;
  // Command 24 carries no data address: the first four data bytes, read as a u32, replace it.
  if (command == QZ_CMD_WRM_MASK) {
    u32 mask = 0;
    (void)ByteReader(data, length).ReadU32(0, &mask);
    record.DataAddress = mask;
  }
  record.Length = length;
  record.Checksum = command == QZ_CMD_CHUNK ? QzWordChecksum(data, length) : 0;
  record.EndAddress = base + length;
  if (SendQzRecord(sizeof record, &record, sizeof record, carries ? data : nullptr, carries ? length : 0) !=
      KIV_SUCCESS) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  // Requests not handled become KIV_ERR_QZ_INFO_UNSUPPORTED; a successful send only means the
  // request went out.
  if (!IsHandled()) {
    return KIV_ERR_QZ_INFO_UNSUPPORTED;
  }
  char text[kHxprMessageMaxLength + 1];
  // A message in the HXPR answer is printed before the record is looked at.
  if (ReadHxprMessage(text)) {
    PrintQzText(text);
  }
  QzExtRequest answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  const u16 flags = answer.ResultFlags;
  KIV_TRACE(4, "QZ command %u region %u: status %u, flags 0x%x\n", command, region, answer.Status, flags);
  // Only a processed answer reports busy; its message lies at offset 1024 + Length, behind the
  // data it echoes. The failed flag makes the result KIV_ERR_QZ_REFLASH.
  if (answer.Status == QZ_EXT_PROCESSED) {
    isBusy = (flags & QZ_RESULT_BUSY) != 0;
    if ((flags & QZ_RESULT_MESSAGE) != 0 && ReadHxprText(u64{kHxprBulkDataOffset} + answer.Length, text)) {
      PrintQzText(text);
    }
    return (flags & QZ_RESULT_FAILED) != 0 ? KIV_ERR_QZ_REFLASH : KIV_SUCCESS;
  }
  // Status 2 is KIV_ERR_QZ_REFLASH. An untouched 0xFF, or a zeroed record that could not be read,
  // gives KIV_ERR_QZ_INFO_UNSUPPORTED.
  return answer.Status == QZ_EXT_FAILED ? KIV_ERR_QZ_REFLASH : KIV_ERR_QZ_INFO_UNSUPPORTED;
}

// Indexed by region type 0 to 16; QzRegionName handles 14 and anything past the end itself.
constexpr const char* kRegionNames[] = {
    "FDT",  "PDR", "GBE",    "QZR",   "OPR",  "Unknown", "DER",  "REG7",     "BMC, EC",
    "REG9", "IE",  "10 GbE", "Oprom", "REGD", "REGE",    "REGF", "2nd BIOS",
};
constexpr const char* kSpinnerMarks[] = {"|", "/", "-", "\\"};

void PrintTableRows(const QzBlockTable& table) {
  gPrint("- [DBG] QZ Total Block Count : 0x%X\n", table.Count);
  gPrint("- [DBG] QZ Block Info : \n");
  for (u32 row = 0; row < table.Count; row++) {
    const QzBlockRow& r = table.Rows[row];
    gPrint("        [%d] - Addr : 0x%lX, Size : 0x%lX, Type : 0x%X, Lock : 0x%X\n", static_cast<int>(row),
           static_cast<unsigned long>(r.Addr), static_cast<unsigned long>(r.Size), r.Type, r.Lock);
    gPrint("             - Cmd : \"%s\", Descriotion : \"%s\"\n", r.Cmd, r.Description);
  }
}

// A capability request of the engineering dump, which says what it does.
bool CheckSupportWithTrace(u8 sub, const char* request, const char* name) {
  gPrint("HXPR_QZ Run Case %u\n", sub);
  gPrint("HXPR_SWSMI_QZ %s\n", request);
  const bool supported = QzRegionRequest(sub, nullptr) == KIV_SUCCESS;
  gPrint("%s %s\n", name, supported ? "OK" : "Fail");
  return supported;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared inside the library

KivStatus SendQzRecord(u16 unit, const void* data, u32 length, const u8* bulk, u32 bulkLength) {
  // Builds a header of the QZ kind with a single record sized unit; data (at most unit bytes) goes
  // at kHxprRecordDataOffset. The header's Size field then gives the built length.
  memset(mWork, 0, sizeof mWork);
  const std::span<u8> request(mWork, sizeof mWork);
  u16 size = 0;
  if (length > unit || InitHxprHeader(request, kQzRequestKind) != KIV_SUCCESS ||
      AddHxprRecordSized(request, HXPR_TYPE_QZ_REGION, 1, unit) != KIV_SUCCESS ||
      CloseHxprRecord(request, HXPR_TYPE_QZ_REGION, 1) != KIV_SUCCESS ||
      !PutHxprBytes(request, kHxprRecordDataOffset, data, length) ||
      !ByteReader(request).ReadU16(offsetof(HXPR_STRUCT_V2, Size), &size)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const std::span<u8> buffer = HxprBuffer();
  const u32 placed = std::max<u32>(size, kQzMinPlaced);
  // The buffer must hold both the 0x5000 bytes cleared below and the bulk data at offset 1024.
  if (buffer.size() < kQzClearedLength || buffer.size() < u64{kHxprBulkDataOffset} + bulkLength) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  // Cleared before placing, so an earlier answer or data cannot be read as this one's.
  memset(buffer.data(), 0, kQzClearedLength);
  // Bulk is placed after the request at 1024. Only the 1356-byte table requests exceed 1024, and
  // they carry no bulk.
  if (!PlaceHxprRequest({mWork, placed}) ||
      (bulk != nullptr && !PlaceHxprRequest({bulk, bulkLength}, kHxprBulkDataOffset))) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  SendHxprRequest();
  return KIV_SUCCESS;
}

// Cleared first, and cleared again on any unreadable row, so failure never leaves a partial table.
// Loaded is left for the caller to set.
bool ReadQzRows(const ByteReader& answer, u32 offset, u32 count, QzBlockTable* table) {
  *table = {};
  if (count > kQzMaxBlockRows) {
    return false;
  }
  for (u32 row = 0; row < count; row++) {
    QzBlockEntry entry;
    if (!answer.Read(u64{offset} + u64{row} * sizeof entry, &entry)) {
      *table = {};
      return false;
    }
    QzBlockRow& kept = table->Rows[row];
    memcpy(kept.Cmd, entry.Cmd, sizeof entry.Cmd);
    // Cmd has four chars and no terminator in the record; the kept copy adds one.
    kept.Cmd[sizeof entry.Cmd] = '\0';
    // A description filling all 64 bytes is kept whole, with the terminator in the extra byte.
    const u32 described = BoundedTextLength(entry.Description, sizeof entry.Description);
    memcpy(kept.Description, entry.Description, described);
    kept.Description[described] = '\0';
    kept.Addr = entry.Addr;
    kept.Size = entry.Size;
    kept.Type = entry.Type;
    kept.Lock = entry.Lock;
  }
  table->Count = static_cast<u16>(count);
  return true;
}

// Null unless the table is loaded and the row is below Count; every row getter falls back to 0 or
// null from here.
const QzBlockRow* QzRowAt(const QzBlockTable& table, u32 row) {
  return table.Loaded && row < table.Count ? &table.Rows[row] : nullptr;
}
const char* QzRowCommand(const QzBlockTable& table, u32 row) {
  const QzBlockRow* r = QzRowAt(table, row);
  return r != nullptr ? r->Cmd : nullptr;
}
const char* QzRowDescription(const QzBlockTable& table, u32 row) {
  const QzBlockRow* r = QzRowAt(table, row);
  return r != nullptr ? r->Description : nullptr;
}
u8 QzRowType(const QzBlockTable& table, u32 row) {
  const QzBlockRow* r = QzRowAt(table, row);
  return r != nullptr ? r->Type : 0;
}

// The image check writes BiosRegionBase through this pointer, changing the kept answer.
HXPR_QZ_INFO* QzMutableInfo() { return mHasInfo ? &mInfo : nullptr; }
const QzBlockTable& QzFirstTable() { return mTable; }
// Leaves mSorrelDone, so a Sorrel init's flag survives the image reset.
void ForgetQzEntireInit() {
  mInfo = {};
  mHasInfo = false;
  mEntireDone = false;
}
void SetQzDataSizeKept(u32 size) { mQzDataSize = size; }
u32 QzDataSizeKept() { return mQzDataSize; }

// ---------------------------------------------------------------------------
// Basic requests

KivStatus QzRegionRequest(u8 sub, HXPR_QZ_INFO* info) {
  // The unit follows the HXPR version: 18 bytes for the short record, 30 for the long one.
  const u16 unit = HxprUnitSize(HXPR_TYPE_QZ_REGION, GetHxprVersion());
  const u8 request[2] = {0, sub};
  if (SendQzRecord(unit, request, sizeof request, nullptr, 0) != KIV_SUCCESS) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  HXPR_QZ_INFO answer = {};
  // Any sub above 2 (open 4 and close 5 too) fails as KIV_ERR_QZ_ENTIRE_UNSUPPORTED; subs 0 to 2
  // fail as KIV_ERR_QZ_SORREL_UNSUPPORTED.
  if (!IsHandled() || !ReadHxprAnswerRecord(&answer) || answer.bReturnStatus != kQzDone) {
    return sub > 2 ? KIV_ERR_QZ_ENTIRE_UNSUPPORTED : KIV_ERR_QZ_SORREL_UNSUPPORTED;
  }
  if (sub == QZ_SUB_SORREL_INIT || sub == QZ_SUB_ENTIRE_INIT) {
    mInfo = answer;
    mHasInfo = true;
    if (info != nullptr) {
      *info = answer;
    }
  }
  return KIV_SUCCESS;
}

bool InitQzEntire() { return InitQz(QZ_SUB_ENTIRE_INIT, mSorrelDone, &mEntireDone); }
bool InitQzSorrel() { return InitQz(QZ_SUB_SORREL_INIT, mEntireDone, &mSorrelDone); }

bool OpenQzUpdate() {
  const KivStatus status = QzRegionRequest(QZ_SUB_OPEN, nullptr);
  if (status != KIV_SUCCESS) {
    mQzError = status;
  }
  return status == KIV_SUCCESS;
}

KivStatus CloseQzUpdate() {
  // The close's result replaces any earlier error, so a successful close clears it. The done flags
  // stay set.
  mQzError = QzRegionRequest(QZ_SUB_CLOSE, nullptr);
  mInfo = {};
  mHasInfo = false;
  return KIV_SUCCESS;
}

const HXPR_QZ_INFO* QzKeptInfo() { return QzMutableInfo(); }

namespace {

// One flash access of the long basic record; the data, when there are any,
// travel at buffer offset 1024.
KivStatus SendQzFlashAccess(u8 sub, u32 address, u32 length, const u8* data) {
  const u16 unit = HxprUnitSize(HXPR_TYPE_QZ_REGION, GetHxprVersion());
  // The short record cannot hold the fields at 18 to 29, so nothing is sent.
  if (unit < sizeof(QzFlashAccess)) {
    return KIV_ERR_QZ_INFO_UNSUPPORTED;
  }
  QzFlashAccess record = {};
  record.SubFunction = sub;
  // Erase carries no data, so its DataOffset is 0; write and read point at buffer offset 1024.
  record.DataOffset = sub == QZ_SUB_ERASE ? 0 : kHxprBulkDataOffset;
  record.Address = address;
  record.Length = length;
  if (SendQzRecord(unit, &record, sizeof record, data, data != nullptr ? length : 0) != KIV_SUCCESS) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  QzFlashAccess answer = {};
  // Each refusal, including an answer other than done, returns the same status.
  if (!IsHandled() || !ReadHxprAnswerRecord(&answer) || answer.ReturnStatus != kQzDone) {
    return KIV_ERR_QZ_ENTIRE_UNSUPPORTED;
  }
  return KIV_SUCCESS;
}

}  // namespace

KivStatus EraseQzFlash(u32 address, u32 length) { return SendQzFlashAccess(QZ_SUB_ERASE, address, length, nullptr); }

KivStatus WriteQzFlashBlock(u32 address, const u8* block) {
  return SendQzFlashAccess(QZ_SUB_WRITE_BLOCK, address, kQzChunkSize, block);
}

KivStatus ReadQzFlashBlock(u32 address, u8* block) {
  const KivStatus status = SendQzFlashAccess(QZ_SUB_READ_BLOCK, address, kQzChunkSize, nullptr);
  if (status != KIV_SUCCESS) {
    return status;
  }
  // The request was placed, so the buffer holds the cleared 0x5000 bytes.
  const std::span<u8> buffer = HxprBuffer();
  memcpy(block, buffer.data() + kHxprBulkDataOffset, kQzChunkSize);
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Region information and block tables

bool GetQzRegionInfo() {
  // Cleared before sending, so any failure leaves the mode queries false.
  mRegionInfo = {};
  mRegionInfoValid = false;
  (void)GetHxprVersion();
  if (SendQzRecord(kQzRegionInfoUnitSize, kQzRegionInfoRequest, sizeof kQzRegionInfoRequest, nullptr, 0) !=
      KIV_SUCCESS) {
    mQzError = KIV_ERR_OUT_OF_MEMORY;
    return false;
  }
  if (!IsHandled()) {
    mQzError = KIV_ERR_QZ_INFO_UNSUPPORTED;
    return false;
  }
  (void)ReadHxprAnswerRecord(&mRegionInfo);
  // An answer that could not be read stays zeroed and counts as invalid; false here leaves the QZ
  // error as it was.
  mRegionInfoValid = mRegionInfo.ReturnStatus == kQzDone;
  return mRegionInfoValid;
}

bool IsQzRegionInfoValid() { return mRegionInfoValid; }
bool IsQzInfoMode3() { return mRegionInfoValid && mRegionInfo.Mode == QZ_MODE_WHOLE_FILE; }
bool IsQzRxnMode() { return mRegionInfoValid && mRegionInfo.Mode == QZ_MODE_RXN; }
bool IsWrmSupported() {
  // Version must be above 44, so 45 is the first that counts.
  return mRegionInfoValid && mRegionInfo.Mode == QZ_MODE_WRM && mRegionInfo.Version > kQzWrmMinVersion;
}

// Not handled and absent both give KIV_ERR_QZ_INFO_UNSUPPORTED.
bool LoadQzBlockTable() { return LoadTableWithError(QZ_SUB_BLOCK_TABLE, &mTable, KIV_ERR_QZ_INFO_UNSUPPORTED); }

u16 GetQzBlockCount() { return mTable.Loaded ? mTable.Count : 0; }
u32 GetQzBlockTotal() { return mTable.Loaded ? mTable.Total : 0; }
const char* GetQzBlockCommand(u32 row) { return QzRowCommand(mTable, row); }
const char* GetQzBlockDescription(u32 row) { return QzRowDescription(mTable, row); }
u8 GetQzBlockType(u32 row) { return QzRowType(mTable, row); }
u32 GetQzBlockAddress(u32 row) {
  const QzBlockRow* r = QzRowAt(mTable, row);
  return r != nullptr ? r->Addr : 0;
}
u32 GetQzBlockSize(u32 row) {
  const QzBlockRow* r = QzRowAt(mTable, row);
  return r != nullptr ? r->Size : 0;
}

// Only this table reports not handled as KIV_ERR_CPLD_UNSUPPORTED.
bool LoadSecondBlockTable() { return LoadTableWithError(QZ_SUB_SECOND_TABLE, &mSecondTable, KIV_ERR_CPLD_UNSUPPORTED); }

u16 GetSecondBlockCount() { return mSecondTable.Loaded ? mSecondTable.Count : 0; }
const char* GetSecondBlockCommand(u32 row) { return QzRowCommand(mSecondTable, row); }
const char* GetSecondBlockDescription(u32 row) { return QzRowDescription(mSecondTable, row); }
u8 GetSecondBlockCode(u32 row) { return QzRowType(mSecondTable, row); }

// ---------------------------------------------------------------------------
// Extended requests

u16 QzWordChecksum(const u8* data, u32 length) {
  const ByteReader words(data, length);
  u16 sum = 0;
  // Sums wrap modulo 65536. With 3 bytes, the word at 0 is added, then ReadU16 at 2 fails and the
  // last byte alone counts as a word.
  for (u32 at = 0; at < words.Size(); at += 2) {
    u16 word = 0;
    if (!words.ReadU16(at, &word)) {
      u8 last = 0;
      (void)words.ReadU8(at, &last);
      word = last;
    }
    sum = static_cast<u16>(sum + word);
  }
  return sum;
}

KivStatus SendQzExtendedRequest(const u8* data, u32 length, u8 region, u8 command, u32 blocks, u32 index, bool* busy) {
  return SendExt(QZ_SUB_EXTENDED, data, length, region, command, blocks, index, busy);
}

KivStatus SendQzUploadRequest(const u8* data, u32 length, u8 region, u8 command, u32 blocks, u32 index, bool* busy) {
  return SendExt(mUploadFallback ? QZ_SUB_EXTENDED : QZ_SUB_SIGNED, data, length, region, command, blocks, index, busy);
}

bool BeginQzUpdate() {
  // Cleared even when no table is loaded; that case returns false without setting the QZ error.
  mUseTableSize = false;
  if (!mTable.Loaded) {
    return false;
  }
  // With region info, this size is replaced by the sum of the non-BIOS rows. Example: Total
  // 0x601000 gives 0x601 blocks.
  u32 size = std::max(mTable.Total, mHasInfo ? mInfo.QZRuntimeLength : 0u);
  if (mRegionInfoValid && !SumRows(QZ_REGION_BIOS, &size)) {
    mQzError = KIV_ERR_QZ_INFO_UNSUPPORTED;
    return false;
  }
  return SendCommand(QZ_REGION_ALL, QZ_CMD_BEGIN, BlocksRoundedUp(size));
}

bool BeginQzUpdateWithSize(u32 size) { return SendCommand(QZ_REGION_ALL, QZ_CMD_BEGIN, BlocksRoundedUp(size)); }

void UseQzBlockTableSize() { mUseTableSize = true; }

bool UpdateQzBlocks(const u8* image, u32 length, QzProgress progress) {
  // A size kept from the image check comes first. Without region info, the table-size flag picks
  // all rows, BIOS included, and otherwise QZRuntimeLength is used. With region info, mode 3
  // leaves out OPR rows and other modes leave out BIOS rows.
  u32 size = mQzDataSize;
  bool summed = true;
  if (size == 0) {
    if (!mRegionInfoValid) {
      size = mUseTableSize ? 0 : (mHasInfo ? mInfo.QZRuntimeLength : 0u);
      summed = !mUseTableSize || SumRows(kSkipNone, &size);
    } else {
      summed = SumRows(IsQzInfoMode3() ? QZ_REGION_OPR : QZ_REGION_BIOS, &size);
    }
  }
  // The firmware's sizes are not the image's: the data must lie inside it.
  if (!summed || image == nullptr || size > length) {
    KIV_TRACE(2, "QZ data of 0x%x bytes, image of 0x%x\n", size, length);
    mQzError = KIV_ERR_ROM_IMAGE_INVALID;
    return false;
  }
  // Progress totals use mTable.Total, which is 0 with no table loaded, not the size sent.
  return RunChunks(image, size, mTable.Total, ProgressAt::AfterChunk, progress);
}

bool UploadQzBuffer(const u8* data, u32 size, QzProgress progress) {
  return RunChunks(data, size, size, ProgressAt::BeforeChunk, progress);
}

KivStatus CommitQzRegion(u8 region) {
  // With no table loaded, nothing is sent and the commit reports success.
  if (!mTable.Loaded) {
    return KIV_SUCCESS;
  }
  KivStatus status = KIV_SUCCESS;
  bool busy = false;
  for (u32 answers = 0;; answers++) {
    // The first request is a commit and each busy answer leads to a poll.
    const u8 command = busy ? QZ_CMD_POLL : QZ_CMD_COMMIT;
    status = SendQzExtendedRequest(nullptr, 0, region, command, 0, 0, &busy);
    // After KIV_ERR_QZ_REFLASH the resend adds 0x40 (commit 4 becomes 0x44, poll 8 becomes 0x48).
    // After KIV_ERR_QZ_INFO_UNSUPPORTED the same command goes again, up to the hook's count, with
    // a pause before each.
    if (status == KIV_ERR_QZ_INFO_UNSUPPORTED || status == KIV_ERR_QZ_REFLASH) {
      const u32 tries = kQzRetryHooks.GetRetryCount();
      for (u32 tried = 0; tried < tries && status != KIV_SUCCESS; tried++) {
        const u8 resent = status == KIV_ERR_QZ_REFLASH ? static_cast<u8>(command + kQzCommandAfterFailure) : command;
        PauseBeforeRetry();
        status = SendQzExtendedRequest(nullptr, 0, region, resent, 0, 0, &busy);
      }
    }
    ShowUpdateSpinner(busy, region);
    if (!busy) {
      break;
    }
    // The 0x10000th busy answer in a row ends the commit with KIV_ERR_QZ_REFLASH.
    if (answers + 1 >= kQzMaxBusyAnswers) {
      KIV_TRACE(2, "QZ commit of region %u still busy after %u answers\n", region, kQzMaxBusyAnswers);
      status = KIV_ERR_QZ_REFLASH;
      break;
    }
  }
  if (status != KIV_SUCCESS) {
    mQzError = status;
  }
  return status;
}

bool FinishQzUpdate() {
  mUseTableSize = false;
  return SendCommand(QZ_REGION_ALL, QZ_CMD_FINISH, 0);
}

KivStatus SendQzCommand18(u8 region, u32 blocks) {
  // The only caller of this command in the shown code; busy answers are resent through
  // SendUntilNotBusy.
  return SendUntilNotBusy(
      [region, blocks](bool* busy) { return SendQzExtendedRequest(nullptr, 0, region, QZ_CMD_18, blocks, 0, busy); });
}

KivStatus ApplyQzLocalUpdate() {
  bool busy = false;
  // One send; a busy answer is not repeated, and the QZ error is left to the caller.
  return SendQzExtendedRequest(nullptr, 0, 0, QZ_CMD_LOCAL_UPDATE, 0, 0, &busy);
}

KivStatus BeginQzFileCapsule(u32 size) {
  bool busy = false;
  // Announces the capsule's size in 4 KiB blocks, rounded up; the QZ error is not set.
  return SendQzExtendedRequest(nullptr, 0, 0, QZ_CMD_FILE_CAPSULE, BlocksRoundedUp(size), 0, &busy);
}

KivStatus BeginQzDataCapsule(u32 size) {
  bool busy = false;
  return SendQzExtendedRequest(nullptr, 0, 0, QZ_CMD_DATA_CAPSULE, BlocksRoundedUp(size), 0, &busy);
}

void SetQzUploadFallback(bool fallback) { mUploadFallback = fallback; }

KivStatus BeginQzSignedUpload() {
  bool busy = false;
  return SendQzUploadRequest(nullptr, 0, QZ_REGION_ALL, QZ_CMD_SIGNED_START, 0, 0, &busy);
}

// Pieces go unpadded, each with its index and the total chunk count in Blocks. There is no
// retry-hook loop, and progress follows each send, failed or not. The QZ error is not set.
KivStatus WriteQzSignedUpload(const u8* data, u32 length, QzProgress progress) {
  if (data == nullptr && length != 0) {
    return KIV_ERR_ROM_IMAGE_INVALID;
  }
  const u32 chunks = BlocksRoundedUp(length);
  KivStatus status = KIV_SUCCESS;
  for (u32 chunk = 0; chunk < chunks && status == KIV_SUCCESS; chunk++) {
    const u32 offset = chunk * kQzChunkSize;
    const u32 piece = std::min(kQzChunkSize, length - offset);
    status = SendUntilNotBusy([&](bool* busy) {
      return SendQzUploadRequest(data + offset, piece, 0, QZ_CMD_SIGNED_CHUNK, chunks, chunk, busy);
    });
    if (progress != nullptr) {
      progress(offset, length, piece);
    }
  }
  if (progress != nullptr) {
    progress(kQzProgressEnd, 0, 0);
  }
  return status;
}

KivStatus EndQzSignedUpload() {
  bool busy = false;
  return SendQzUploadRequest(nullptr, 0, QZ_REGION_ALL, QZ_CMD_SIGNED_END, 0, 0, &busy);
}

bool BeginWrmUpdate(u32 size) {
  // Needs the second table; without it, returns false and leaves the error as it was.
  if (!mSecondTable.Loaded) {
    return false;
  }
  return SendCommand(QZ_REGION_ALL, QZ_CMD_WRM_BEGIN, BlocksRoundedUp(size));
}

bool UploadWrmData(const u8* data, u32 size, QzProgress progress) { return UploadQzBuffer(data, size, progress); }

bool CommitWrmRegion() { return CommitQzRegion(QZ_REGION_WRM) == KIV_SUCCESS; }

bool SendWrmCommandMask(u32 mask) {
  // The mask is split low byte first; SendExt reads the four bytes back into DataAddress.
  const u8 bytes[4] = {static_cast<u8>(mask), static_cast<u8>(mask >> 8), static_cast<u8>(mask >> 16),
                       static_cast<u8>(mask >> 24)};
  bool busy = false;
  const KivStatus status = SendQzExtendedRequest(bytes, sizeof bytes, QZ_REGION_WRM, QZ_CMD_WRM_MASK, 0, 0, &busy);
  if (status != KIV_SUCCESS) {
    mQzError = status;
  }
  return status == KIV_SUCCESS;
}

bool FinishWrmUpdate() { return FinishQzUpdate(); }

const char* QzRegionName(u8 region) {
  if (region == QZ_REGION_WRM) {
    // Region 14 shows as WRM only when the region info allows WRM.
    return IsWrmSupported() ? "WRM" : "REGE";
  }
  return region < sizeof kRegionNames / sizeof kRegionNames[0] ? kRegionNames[region] : "Unknown";
}

void ShowUpdateSpinner(bool busy, u8 region) {
  if (!busy) {
    return;
  }
  // Steps 1, 2, 3, 4, 1 and so on, picking |, /, - and \; from 4 the next step is 4 % 4 + 1 = 1.
  mSpinner = static_cast<u8>(mSpinner % 4 + 1);
  gPrint(" - Update %s ........................ %s\r", QzRegionName(region), kSpinnerMarks[mSpinner - 1]);
}

KivStatus GetQzError() { return mQzError; }
void SetQzError(KivStatus status) { mQzError = status; }

// ---------------------------------------------------------------------------
// Debug variants

KivStatus QzRegionRequestWithDump(u8 sub, HXPR_QZ_INFO* info) {
  // The answer is read back after the request and printed even on failure, as zeros when it cannot
  // be read.
  const KivStatus status = QzRegionRequest(sub, info);
  HXPR_QZ_INFO answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  gPrint("- Dump QZ Info :\n");
  gPrint("  ReturnStatus     : 0x%X\n", answer.bReturnStatus);
  gPrint("  SubFunction      : 0x%X\n", answer.SubFunction);
  gPrint("  QZRuntimeBase    : 0x%08X\n", u32{answer.QZRuntimeBase});
  gPrint("  QZRuntimeLength  : 0x%08X\n", u32{answer.QZRuntimeLength});
  gPrint("  BiosRegionBase   : 0x%08X\n", u32{answer.BiosRegionBase});
  gPrint("  BiosRegionLength : 0x%08X\n", u32{answer.BiosRegionLength});
  return status;
}

bool HXPR_QZ_CheckSupport() {
  return CheckSupportWithTrace(QZ_SUB_ENTIRE_INIT, "eMFD_QZ_INIT", "HXPR_QZ_CheckSupport");
}

bool HXPR_QZ_Sorrel_CheckSupport() {
  return CheckSupportWithTrace(QZ_SUB_SORREL_INIT, "eMFD_SRL_INIT", "HXPR_QZ_Sorrel_CheckSupport");
}

bool HXPR_QZR_Load() {
  gPrint("HXPR_QZR_Load\n");
  // Unlike LoadQzBlockTable, a not-handled answer here gives KIV_ERR_QZ_INFO_UNSUPPORTED too; a
  // loaded table is printed row by row.
  switch (LoadTable(QZ_SUB_BLOCK_TABLE, &mTable)) {
    case TableLoad::Loaded:
      PrintTableRows(mTable);
      return true;
    case TableLoad::NoMemory:
      mQzError = KIV_ERR_OUT_OF_MEMORY;
      return false;
    case TableLoad::NotHandled:
      gPrint("!(((PHXPR_STRUCT_V2)gpIntrBuf)->dwRetuenStatus & HXPR_RS_SUPPORT)....1\n");
      gPrint("QZ_INFO_NO_SUPPORT....1\n");
      break;
    case TableLoad::Absent:
      gPrint("pHXPR_QZ_INFO->bReturnStatus == 0\n");
      gPrint("QZ_INFO_NO_SUPPORT....2\n");
      break;
  }
  mQzError = KIV_ERR_QZ_INFO_UNSUPPORTED;
  return false;
}

// Clears the kept answer, done flags, region info, both tables, both flags, spinner, data size and
// error; the image checks keep their own state.
void ResetQzState() {
  ForgetKeptState();
  mRegionInfo = {};
  mRegionInfoValid = false;
  mTable = {};
  mSecondTable = {};
  mUseTableSize = false;
  mUploadFallback = false;
  mSpinner = 0;
  mQzDataSize = 0;
  mQzError = KIV_SUCCESS;
}
