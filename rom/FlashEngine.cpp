// The flash block engine: an image written into chosen parts of the flash
// as single requests of the SMI flash interface, with erase, verify and
// retries.
#include "FlashEngine.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "ByteReader.h"
#include "InitBiosInfo.h"
#include "KivCore.h"
#include "KivString.h"

constinit FlashEngineSettings gFlashEngineSettings = {
    .RetryCount = kDefaultRetryCount,
    .RetryDelayMs = 0,
    .SmiDelayMs = 0,
    .SmiDelayBlockCount = 0,
    .SmiDelayDue = 1,
    .StepMask = FLASH_STEP_ALL,
    .Selection = nullptr,
    .CompareFirst = 0,
};

constinit FlashPatchList gFlashPatchList;

namespace {

FlashEngineSettings& Settings() { return gFlashEngineSettings; }

void Sleep(u32 milliseconds) {
  constexpr u32 kLongest = std::numeric_limits<int>::max();
  SleepMs(static_cast<int>(milliseconds > kLongest ? kLongest : milliseconds));
}

// At least one try, whatever RetryCount holds.
u32 BlockTries() { return Settings().RetryCount != 0 ? Settings().RetryCount : 1u; }

// [offset, offset + length) inside the ROM, counted in 64 bits so that a
// range past 4 GiB cannot wrap back in.
bool RangeInRom(u32 offset, u64 length) { return static_cast<u64>(offset) + length <= gRomSize; }

// The image's bytes are a file's: they are taken through a reader over the
// gRomSize bytes the image holds.
ByteReader ImageBytes(const u8* image) { return ByteReader(image, gRomSize); }

// ---------------------------------------------------------------------------
// Whole blocks

enum class BlockStep : u8 { Erase, Program, Verify };

KivStatus EraseTry(u32 address, u32 size, const u8*, ProgressCallback progress) {
  return EraseFlashWithRetry(address, size, progress);
}

void EraseAgain(u32 address, u32 size, const u8*) { (void)EraseFlashWithRetry(address, size, nullptr); }

void EraseAndWriteAgain(u32 address, u32 size, const u8* data) {
  (void)EraseFlashWithRetry(address, size, nullptr);
  (void)WriteFlashWithRetry(address, size, data, nullptr);
}

// What one step does with one block: the try, and what follows a failed
// try (its outcome is not what decides). Only the first try reports its
// progress.
struct BlockStepInfo {
  KivStatus (*Try)(u32 address, u32 size, const u8* data, ProgressCallback progress);
  void (*AfterFailedTry)(u32 address, u32 size, const u8* data);
  KivStatus FailStatus;
  ProgressCallback Progress;
  bool NeedsData;  // works from a copy of the block's bytes in the image
};

constexpr BlockStepInfo kBlockSteps[] = {
    {EraseTry, EraseAgain, KIV_ERR_FLASH_ERASE, EraseBlockProgress, false},
    {WriteFlashWithRetry, EraseAgain, KIV_ERR_FLASH_WRITE, ProgramBlockProgress, true},
    {VerifyFlashWithRetry, EraseAndWriteAgain, KIV_ERR_FLASH_VERIFY, VerifyBlockProgress, true},
};

const BlockStepInfo& InfoOf(BlockStep step) { return kBlockSteps[static_cast<u8>(step)]; }

KivStatus TryBlock(const BlockStepInfo& info, u32 address, u32 size, const u8* data) {
  for (u32 attempt = 0; attempt < BlockTries(); attempt++) {
    if (info.Try(address, size, data, attempt == 0 ? info.Progress : nullptr) == KIV_SUCCESS) {
      return KIV_SUCCESS;
    }
    info.AfterFailedTry(address, size, data);
  }
  return info.FailStatus;
}

KivStatus HandleBlock(BlockStep step, const u8* image, const BlockInfo& row) {
  const BlockStepInfo& info = InfoOf(step);
  const u32 address = row.StAddr;
  const u32 size = row.BlockSize;
  if (!RangeInRom(address, size)) {
    return info.FailStatus;
  }
  if (!info.NeedsData) {
    return TryBlock(info, address, size, nullptr);
  }
  // The block travels in a copy of its own: the image stays untouched
  // whatever the requests do with their data.
  // Filled from the image, or not used.
  u8* copy = static_cast<u8*>(MemAllocUncleared(size));
  if (copy == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const KivStatus status =
      ImageBytes(image).ReadBytes(address, copy, size) ? TryBlock(info, address, size, copy) : info.FailStatus;
  (void)MemFree(copy);
  return status;
}

// Every selected row lies inside the ROM and no two of them share a byte.
// Checked before the first request of a run of the steps, so that a table
// the firmware got wrong stops the run before anything is erased.
KivStatus CheckSelectedRows(KivStatus refused) {
  const FlashEngineSettings& settings = Settings();
  const BlockInfo* rows = BlockTableRows();
  const u32 count = rows != nullptr && settings.Selection != nullptr ? BlockTableRowCount() : 0;
  u32 selected = 0;
  for (u32 i = 0; i < count; i++) {
    if (settings.Selection[i] == 0) {
      continue;
    }
    if (!RangeInRom(rows[i].StAddr, rows[i].BlockSize)) {
      return refused;
    }
    selected++;
  }
  if (selected < 2) {
    return KIV_SUCCESS;
  }
  struct Span {
    u32 Start;
    u32 End;
  };
  // Filled below before it is read.
  auto* spans = static_cast<Span*>(MemAllocUncleared(selected * static_cast<u32>(sizeof(Span))));
  if (spans == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  u32 n = 0;
  for (u32 i = 0; i < count; i++) {
    if (settings.Selection[i] != 0) {
      // Inside the ROM (above), so the end fits in 32 bits.
      spans[n++] = {rows[i].StAddr, rows[i].StAddr + rows[i].BlockSize};
    }
  }
  std::sort(spans, spans + n, [](const Span& a, const Span& b) { return a.Start < b.Start; });
  KivStatus status = KIV_SUCCESS;
  for (u32 k = 1; k < n; k++) {
    if (spans[k].Start < spans[k - 1].End) {
      status = refused;
      break;
    }
  }
  (void)MemFree(spans);
  return status;
}

KivStatus WalkSelectedBlocks(BlockStep step, const u8* image) {
  if (image == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  FlashEngineSettings& settings = Settings();
  const BlockInfo* rows = BlockTableRows();
  const u32 count = rows != nullptr && settings.Selection != nullptr ? BlockTableRowCount() : 0;
  for (u32 i = 0; i < count; i++) {
    // Unmarked rows count too: the rhythm follows the table, not the
    // selection.
    if (settings.SmiDelayBlockCount != 0) {
      settings.SmiDelayDue = i % settings.SmiDelayBlockCount == 0;
    }
    if (settings.Selection[i] == 0) {
      continue;
    }
    const KivStatus status = HandleBlock(step, image, rows[i]);
    if (status != KIV_SUCCESS) {
      return status;
    }
  }
  InfoOf(step).Progress(kProgressEnd, 0, 0);
  return KIV_SUCCESS;
}

// Reads one row into its place in a ROM-sized buffer through a copy of its
// own, so that a failed read leaves the buffer as it was.
KivStatus ReadBlockAt(u8* buffer, u64 position, const BlockInfo& row) {
  if (position + row.BlockSize > gRomSize) {
    return KIV_ERR_FLASH_READ;
  }
  // Copied out only after a read that filled it.
  u8* block = static_cast<u8*>(MemAllocUncleared(row.BlockSize));
  if (block == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const KivStatus status = ReadFlashWithRetry(row.StAddr, row.BlockSize, block, nullptr);
  if (status == KIV_SUCCESS) {
    memcpy(buffer + position, block, row.BlockSize);
  }
  (void)MemFree(block);
  return status;
}

// ---------------------------------------------------------------------------
// Ranges

KivStatus ReadChunk(u32 address, u32 length, u8* data) { return ReadFlashBlock(address, length, data, nullptr); }
KivStatus WriteChunk(u32 address, u32 length, u8* data) { return WriteFlashBlock(address, length, data, nullptr); }
KivStatus VerifyChunk(u32 address, u32 length, u8* data) { return VerifyFlashBlock(address, length, data, nullptr); }

// Rewrites without an erase, so that the rest of the block is kept; the
// last compare decides.
KivStatus RepairChunk(u32 address, u32 length, u8* data, KivStatus status) {
  for (u32 attempt = 0; attempt < kRepairAttempts && status != KIV_SUCCESS; attempt++) {
    (void)WriteChunk(address, length, data);
    status = VerifyChunk(address, length, data);
  }
  return status;
}

struct RangeOp {
  FlashChunkOp Request;
  FlashChunkOp Retry;  // null: RepairChunk
  KivStatus FailStatus;
  bool ChunkAtMostLength;  // a range shorter than the unit is one chunk of its length
};

constexpr RangeOp kReadRange = {ReadChunk, ReadChunk, KIV_ERR_FLASH_READ, false};
constexpr RangeOp kEraseRange = {EraseChunkRetryOp, EraseChunkRetryOp, KIV_ERR_FLASH_ERASE, false};
constexpr RangeOp kProgramRange = {WriteChunk, ProgramChunkRetryOp, KIV_ERR_FLASH_WRITE, true};
constexpr RangeOp kVerifyRange = {VerifyChunk, VerifyChunkRetryOp, KIV_ERR_FLASH_VERIFY, false};
constexpr RangeOp kRepairRange = {VerifyChunk, nullptr, KIV_ERR_FLASH_VERIFY, true};

KivStatus RunChunk(const RangeOp& op, u32 address, u32 length, u8* data, ProgressCallback progress) {
  KivStatus status = op.Request(address, length, data);
  if (progress != nullptr) {
    progress(gProgressState.RangeDone, address, static_cast<u32>(status));
  }
  status = op.Retry != nullptr ? RetryOperation(op.Retry, address, length, data, status)
                               : RepairChunk(address, length, data, status);
  gProgressState.RangeDone += length;
  return status;
}

// data may be null for an erase only. Program and verify never write
// through it, so a constant image travels the same way as a read buffer.
KivStatus RunRange(const RangeOp& op, u32 offset, u32 length, u8* data, ProgressCallback progress) {
  if (!RangeInRom(offset, length) || gFlashBlockUnit == 0) {
    return op.FailStatus;
  }
  const u32 chunk = op.ChunkAtMostLength && length < gFlashBlockUnit ? length : gFlashBlockUnit;
  const u32 fullChunks = chunk != 0 ? length / chunk : 0;
  const u32 rest = chunk != 0 ? length % chunk : 0;
  auto dataAt = [data](u32 at) { return data != nullptr ? data + at : nullptr; };
  for (u32 k = 0; k < fullChunks; k++) {
    const KivStatus status = RunChunk(op, offset + k * chunk, chunk, dataAt(k * chunk), progress);
    if (status != KIV_SUCCESS) {
      return status;
    }
  }
  const u32 tail = fullChunks * chunk;
  if (rest != 0) {
    const KivStatus status = RunChunk(op, offset + tail, rest, dataAt(tail), progress);
    if (status != KIV_SUCCESS) {
      return status;
    }
  }
  if (progress != nullptr) {
    progress(gProgressState.RangeDone, offset + tail, KIV_SUCCESS);
  }
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Patches

bool IsBlockAligned(const FlashPatch* patch) { return patch->StartsAtBlock != 0 && patch->SizeIsBlockMultiple != 0; }

// Program and verify leave alone what placement found neither aligned nor
// over blank data; erase leaves alone everything not aligned, so that a
// payload inside a block never loses the rest of its block.
bool SkipsErase(const FlashPatch* patch) { return patch->CheckPlacement != 0 && !IsBlockAligned(patch); }
bool SkipsRewrite(const FlashPatch* patch) { return SkipsErase(patch) && patch->OverBlankData == 0; }

template <typename Walk>
KivStatus WalkPatches(Walk walk) {
  gProgressState.RangeDone = 0;
  for (u32 i = 0; i < ListCount(&gFlashPatchList); i++) {
    const KivStatus status = walk(*ListGetAt(&gFlashPatchList, i));
    if (status != KIV_SUCCESS) {
      return status;
    }
  }
  return KIV_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

void ResetFlashEngine() {
  FlashEngineSettings& settings = Settings();
  settings.RetryCount = kDefaultRetryCount;
  settings.SmiDelayBlockCount = 0;
  settings.Selection = nullptr;
  SetProgressContext(PROGRESS_NONE, 0);
  FreeFlashPatches();
}

void ResetFlashEngineState() {
  gFlashEngineSettings = FlashEngineSettings{
      .RetryCount = kDefaultRetryCount,
      .SmiDelayDue = 1,
      .StepMask = FLASH_STEP_ALL,
  };
  ResetFlashEngine();
  ResetProgressState();
}

u8 GetRetryCount() { return Settings().RetryCount; }
void SetRetryDelay(u8 milliseconds) { Settings().RetryDelayMs = milliseconds; }
u8 GetRetryDelay() { return Settings().RetryDelayMs; }
void SetSmiDelayBlockCount(u32 count) { Settings().SmiDelayBlockCount = count; }
u32 GetSmiDelayBlockCount() { return Settings().SmiDelayBlockCount; }
void EnableSmiDelay() { Settings().SmiDelayMs = 1; }

void SetSmiDelayTime(u32 milliseconds) {
  Settings().SmiDelayMs = milliseconds;
  gPrint(" SMI Delay Time : %u\n", milliseconds);
  gPrint(" For Platform SMI Delay Time : %u\n", milliseconds);
}

void SetSmiDelayDue(u8 due) { Settings().SmiDelayDue = due; }

KivStatus SmiDelayHook(u32, u32, u32, const void*, const void*) {
  const FlashEngineSettings& settings = Settings();
  if (settings.SmiDelayMs != 0 && settings.SmiDelayDue != 0) {
    Sleep(settings.SmiDelayMs);
  }
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Requests and retries

KivStatus RetryOperation(FlashChunkOp op, u32 address, u32 length, u8* data, KivStatus firstStatus) {
  KivStatus status = firstStatus;
  for (u32 left = Settings().RetryCount; status != KIV_SUCCESS && left > 0; left--) {
    if (Settings().RetryDelayMs != 0) {
      Sleep(Settings().RetryDelayMs);
    }
    status = op(address, length, data);
  }
  return status;
}

KivStatus EraseChunkRetryOp(u32 address, u32 length, u8*) { return EraseFlashBlock(address, length, nullptr); }

// The last request decides: a failed erase shows in the write or compare
// after it.
KivStatus ProgramChunkRetryOp(u32 address, u32 length, u8* data) {
  (void)EraseFlashBlock(address, length, nullptr);
  return WriteFlashBlock(address, length, data, nullptr);
}

KivStatus VerifyChunkRetryOp(u32 address, u32 length, u8* data) {
  (void)EraseFlashBlock(address, length, nullptr);
  (void)WriteFlashBlock(address, length, data, nullptr);
  return VerifyFlashBlock(address, length, data, nullptr);
}

// ---------------------------------------------------------------------------
// Whole blocks

KivStatus RunBlockSteps(const u8* image) {
  const u8 mask = Settings().StepMask;
  // A row that cannot be written is refused with the status of the first
  // step that would have met it.
  const KivStatus refused = (mask & FLASH_STEP_ERASE) != 0     ? InfoOf(BlockStep::Erase).FailStatus
                            : (mask & FLASH_STEP_PROGRAM) != 0 ? InfoOf(BlockStep::Program).FailStatus
                                                               : InfoOf(BlockStep::Verify).FailStatus;
  KivStatus status = mask != 0 && image != nullptr ? CheckSelectedRows(refused) : KIV_SUCCESS;
  if (status == KIV_SUCCESS && (mask & FLASH_STEP_ERASE) != 0) {
    status = EraseSelectedBlocks(image);
  }
  if ((mask & FLASH_STEP_PROGRAM) != 0 && status == KIV_SUCCESS) {
    status = ProgramSelectedBlocks(image);
  }
  if ((mask & FLASH_STEP_VERIFY) != 0 && status == KIV_SUCCESS) {
    status = VerifySelectedBlocks(image);
  }
  if (status != KIV_SUCCESS) {
    gPrint("\n");  // the next message starts on a line of its own
  }
  return status;
}

KivStatus EraseSelectedBlocks(const u8* image) { return WalkSelectedBlocks(BlockStep::Erase, image); }
KivStatus ProgramSelectedBlocks(const u8* image) { return WalkSelectedBlocks(BlockStep::Program, image); }
KivStatus VerifySelectedBlocks(const u8* image) { return WalkSelectedBlocks(BlockStep::Verify, image); }

KivStatus ReadBlocksOfType(u8* buffer, u8 type) {
  if (buffer == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const BlockInfo* rows = BlockTableRows();
  const u32 count = rows != nullptr ? BlockTableRowCount() : 0;
  u64 position = 0;  // where the row lies in buffer: the sizes of all rows before it
  for (u32 i = 0; i < count; i++) {
    const BlockInfo row = rows[i];
    if (row.Type == type) {
      const KivStatus status = ReadBlockAt(buffer, position, row);
      if (status != KIV_SUCCESS) {
        return status;
      }
    }
    position += row.BlockSize;
  }
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Ranges

KivStatus ReadFlashRange(u32 offset, u32 length, u8* buffer, ProgressCallback progress) {
  if (buffer == nullptr) {
    return KIV_ERR_FLASH_READ;
  }
  return RunRange(kReadRange, offset, length, buffer, progress);
}

KivStatus ReadWholeRom(u8* buffer) {
  // A read earlier in the run would otherwise keep the line from reaching
  // its total and its "Done".
  gProgressState.RangeDone = 0;
  gProgressState.RangeTotal = gRomSize;
  return ReadFlashRange(0, gRomSize, buffer, ReadRangeProgress);
}

KivStatus EraseFlashRange(u32 offset, u32 length, ProgressCallback progress) {
  return RunRange(kEraseRange, offset, length, nullptr, progress);
}

KivStatus ProgramFlashRange(u32 offset, u32 length, const u8* data, ProgressCallback progress) {
  if (data == nullptr) {
    return KIV_ERR_FLASH_WRITE;
  }
  return RunRange(kProgramRange, offset, length, const_cast<u8*>(data), progress);
}

KivStatus VerifyFlashRange(u32 offset, u32 length, const u8* data, ProgressCallback progress) {
  if (data == nullptr) {
    return KIV_ERR_FLASH_VERIFY;
  }
  return RunRange(kVerifyRange, offset, length, const_cast<u8*>(data), progress);
}

KivStatus VerifyRepairFlashRange(u32 offset, u32 length, const u8* data, ProgressCallback progress) {
  if (data == nullptr) {
    return KIV_ERR_FLASH_VERIFY;
  }
  return RunRange(kRepairRange, offset, length, const_cast<u8*>(data), progress);
}

KivStatus EraseRangeWithProgress(u32 offset, u32 length) { return EraseFlashRange(offset, length, EraseRangeProgress); }

KivStatus ProgramRangeWithProgress(const u8* image, u32 offset, u32 length) {
  if (image == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  ByteReader part;
  if (!ImageBytes(image).Sub(offset, length, &part)) {
    return KIV_ERR_FLASH_WRITE;
  }
  return ProgramFlashRange(offset, length, part.Data(), ProgramRangeProgress);
}

KivStatus VerifyRangeWithProgress(const u8* image, u32 offset, u32 length, u8 repair) {
  if (image == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  ByteReader part;
  if (!ImageBytes(image).Sub(offset, length, &part)) {
    return KIV_ERR_FLASH_VERIFY;
  }
  return repair != 0 ? VerifyRepairFlashRange(offset, length, part.Data(), VerifyRangeProgress)
                     : VerifyFlashRange(offset, length, part.Data(), VerifyRangeProgress);
}

// ---------------------------------------------------------------------------
// Patches

KivStatus AddFlashPatch(FlashPatch* patch) {
  if (patch == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (!ListPushBack(&gFlashPatchList, patch)) {
    (void)MemFree(patch);
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return KIV_SUCCESS;
}

FlashPatch* GetFlashPatch(u32 index) {
  return index < ListCount(&gFlashPatchList) ? *ListGetAt(&gFlashPatchList, index) : nullptr;
}

void FreeFlashPatches() {
  for (u32 i = 0; i < ListCount(&gFlashPatchList); i++) {
    (void)MemFree(*ListGetAt(&gFlashPatchList, i));
  }
  ListClear(&gFlashPatchList);
}

// The area is checked before anything is subtracted from it: a size below
// its headers would otherwise wrap to a range of nearly 4 GiB, and an empty
// payload would become a chunk length of 0.
bool GetFlashPatchPayload(const FlashPatch* patch, u32* offset, u32* length) {
  if (patch == nullptr || !RangeInRom(patch->Offset, patch->Size)) {
    return false;
  }
  u32 headers = 0;
  if (patch->HasFfsHeader != 0) {
    headers = kFfsFileHeaderSize + (patch->HasSectionHeader != 0 ? kFfsSectionHeaderSize : 0);
  }
  if (patch->Size <= headers) {
    return false;
  }
  *offset = patch->Offset + headers;
  *length = patch->Size - headers;
  return true;
}

void PlaceFlashPatch(const u8* image, FlashPatch* patch) {
  if (image == nullptr || patch == nullptr || patch->CheckPlacement == 0) {
    return;
  }
  patch->StartsAtBlock = 0;
  patch->SizeIsBlockMultiple = 0;
  patch->OverBlankData = 0;
  if (patch->HasFfsHeader != 0) {
    // The first section header follows the FFS header; when that one
    // section fills the file, its header is kept as well.
    patch->HasSectionHeader = 0;
    // The section's size is the low 24 bits of its header's first word.
    static_assert(kFfsSectionHeaderSize == sizeof(u32));
    u32 sectionHead = 0;
    if (!ImageBytes(image).ReadU32(u64{patch->Offset} + kFfsFileHeaderSize, &sectionHead)) {
      return;
    }
    const u32 sectionSize = sectionHead & 0xFFFFFF;
    if (static_cast<u64>(patch->Size) == static_cast<u64>(sectionSize) + kFfsFileHeaderSize) {
      patch->HasSectionHeader = 1;
    }
  }
  u32 position = 0;
  u32 length = 0;
  if (!GetFlashPatchPayload(patch, &position, &length)) {
    return;  // nothing to rewrite: placed nowhere, so it never validates
  }
  ByteReader payload;
  if (!ImageBytes(image).Sub(position, length, &payload)) {
    return;
  }
  const BlockInfo* rows = BlockTableRows();
  const u32 count = rows != nullptr ? BlockTableRowCount() : 0;
  for (u32 i = 0; i < count; i++) {
    const BlockInfo row = rows[i];
    if (position < row.StAddr || position - row.StAddr >= row.BlockSize) {
      continue;
    }
    patch->BlockStart = row.StAddr;
    patch->BlockSize = row.BlockSize;
    if (position == row.StAddr) {
      patch->StartsAtBlock = 1;
      patch->SizeIsBlockMultiple = length % row.BlockSize == 0;
    } else if (AllBytesAre(payload.Data(), payload.Size(), 0xFF)) {
      // Only erased bytes take a write without an erase: a write clears
      // bits, it never sets them.
      patch->OverBlankData = 1;
    }
    return;
  }
}

int ValidateFlashPatches(const u8* image) {
  for (u32 i = 0; i < ListCount(&gFlashPatchList); i++) {
    FlashPatch* patch = *ListGetAt(&gFlashPatchList, i);
    if (patch == nullptr) {
      return 0;
    }
    PlaceFlashPatch(image, patch);
    u32 offset = 0;
    u32 length = 0;
    if (!GetFlashPatchPayload(patch, &offset, &length) || (patch->OverBlankData == 0 && !IsBlockAligned(patch))) {
      return 0;
    }
  }
  return 1;
}

void SumFlashPatchSizes() {
  u64 total = 0;
  for (u32 i = 0; i < ListCount(&gFlashPatchList); i++) {
    u32 offset = 0;
    u32 length = 0;
    if (GetFlashPatchPayload(*ListGetAt(&gFlashPatchList, i), &offset, &length)) {
      total += length;
    }
  }
  gProgressState.RangeTotal = total > UINT32_MAX ? UINT32_MAX : static_cast<u32>(total);
}

KivStatus EraseFlashPatch(const FlashPatch* patch) {
  u32 offset = 0;
  u32 length = 0;
  if (SkipsErase(patch) || !GetFlashPatchPayload(patch, &offset, &length)) {
    return KIV_SUCCESS;
  }
  return EraseRangeWithProgress(offset, length);
}

KivStatus ProgramFlashPatch(const u8* image, const FlashPatch* patch) {
  u32 offset = 0;
  u32 length = 0;
  if (SkipsRewrite(patch) || !GetFlashPatchPayload(patch, &offset, &length)) {
    return KIV_SUCCESS;
  }
  return ProgramRangeWithProgress(image, offset, length);
}

KivStatus VerifyFlashPatch(const u8* image, const FlashPatch* patch) {
  u32 offset = 0;
  u32 length = 0;
  if (SkipsRewrite(patch) || !GetFlashPatchPayload(patch, &offset, &length)) {
    return KIV_SUCCESS;
  }
  // Only a block-aligned payload may be erased; any other one is repaired
  // by writing it again.
  return VerifyRangeWithProgress(image, offset, length, IsBlockAligned(patch) ? 0 : 1);
}

KivStatus EraseFlashPatches() {
  return WalkPatches([](const FlashPatch* patch) { return EraseFlashPatch(patch); });
}

KivStatus ProgramFlashPatches(const u8* image) {
  return WalkPatches([image](const FlashPatch* patch) { return ProgramFlashPatch(image, patch); });
}

KivStatus VerifyFlashPatches(const u8* image) {
  return WalkPatches([image](const FlashPatch* patch) { return VerifyFlashPatch(image, patch); });
}

void CompareFlashPatches(const u8*) {
  // Compare-first is never switched on, so there is nothing to compare and
  // every patch keeps Changed as its builder left it.
}
