// The SMI flash interface's requests: read, erase and write of the flash, in
// retry and block form, through the SMI data buffer, and the flash access
// closed again at exit.
#include "FlashIfc.h"

#include <string.h>

#include "KivCore.h"
#include "KivStatus.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

constinit u32 gFlashBlockUnit = 0;
constinit u32 gRomSize = 0;

namespace {

constinit bool mFlashEnabled = false;
constinit bool mRomInfoExtended = false;
// The last fault-tolerant answer, kept apart from the buffer that the next
// request overwrites.
constinit FaultTolerantRequest mFaultTolerantAnswer = {};

u8* DataWindow() { return gpIntrBuf + kFlashRequestDataOffset; }

// The request head as the buffer holds it: the firmware answers in its
// status byte. False when the buffer cannot hold a head.
bool ReadRequestHead(FlashBlockRequest* head) { return SmiBufferReader().Read(0, head); }

// A request moves at most what fits behind its head in the buffer.
bool FitsDataWindow(u32 length) {
  return gpIntrBuf != nullptr && SmiBufferSize >= kFlashRequestDataOffset &&
         length <= SmiBufferSize - kFlashRequestDataOffset;
}

const void* AsHookArgument(ProgressCallback progress) { return reinterpret_cast<const void*>(progress); }

// The hooks, the SMI and the hooks after it, with the request head already
// in place. A payload is copied into the data window after the pre-hooks
// (a hook may use the buffer), and a progress call made then, just before the
// firmware sees the request. Returns the post-hooks' result. A pre-hook's
// answer only ends the chain of hooks: the request is raised either way.
KivStatus RaiseFlashSmi(u8 value, u32 address, u32 length, const void* data, ProgressCallback progress,
                        const u8* payload = nullptr, ProgressCallback reportBeforeTrigger = nullptr) {
  (void)RunPreSmiHooks(value, address, length, data, AsHookArgument(progress));
  if (payload != nullptr) {
    memcpy(DataWindow(), payload, length);
  }
  if (reportBeforeTrigger != nullptr) {
    reportBeforeTrigger(address, gRomSize, length);
  }
  (void)TriggerSmi(value);
  return RunPostSmiHooks(value, address, length, data, AsHookArgument(progress));
}

// Callers have made sure the buffer holds a head.
void SetRequest(u64 dataAddress, u32 address, u32 length, u8 status) {
  const FlashBlockRequest head = {dataAddress, address, length, status};
  memcpy(gpIntrBuf, &head, sizeof head);
}

// The erase carries no data: its DataAddress stays as the buffer holds it.
u64 ErasedDataAddress() {
  FlashBlockRequest head = {};
  return ReadRequestHead(&head) ? head.DataAddress : 0;
}

void DisableFlashAtExit() { (void)DisableFlash(); }  // the hand-back cannot fail

// The retry requests: the erase sends its range as one request, the others
// walk it in whole units of gFlashBlockUnit and then what is left as one
// shorter request, so that no tail is left out while the range is reported
// done.
enum class RetryKind { Erase, Write, Read, Verify };

KivStatus RetryFailure(RetryKind kind) {
  switch (kind) {
    case RetryKind::Erase:
      return KIV_ERR_FLASH_ERASE;
    case RetryKind::Write:
      return KIV_ERR_FLASH_WRITE;
    case RetryKind::Read:
      return KIV_ERR_FLASH_READ;
    case RetryKind::Verify:
      break;
  }
  return KIV_ERR_FLASH_VERIFY;
}

// One request of a retry kind, sent until the firmware processes it: an
// answer of 0xFF sends it again, up to five times; 1 is a failure; anything
// else is done. The status byte is the answer; the hooks' results are not.
// data is what the hooks see, what a write sends and a verify compares;
// readInto (a read's only) is where a read's answer goes, and the read's
// hooks see it as data.
KivStatus SendRetryRequest(RetryKind kind, u32 address, u32 length, const u8* data, u8* readInto,
                           ProgressCallback progress) {
  // An erase carries no data, and its DataAddress stays as the buffer holds it.
  if (!FitsDataWindow(kind == RetryKind::Erase ? 0 : length) ||
      ((kind == RetryKind::Erase || kind == RetryKind::Write) && !FlashWritesAllowed())) {
    return RetryFailure(kind);
  }
  // A write of the run: a stop that came before the first one cancels the
  // update before its progress line; from then on it waits for the last.
  if (kind == RetryKind::Erase || kind == RetryKind::Write) {
    BeginUpdateWrite();
  }
  const u64 dataAddress = kind == RetryKind::Erase ? ErasedDataAddress() : SmiBufferPhysical + kFlashRequestDataOffset;
  for (u32 attempt = 0; attempt < kFlashRequestAttempts; attempt++) {
    switch (kind) {
      case RetryKind::Erase:
      case RetryKind::Read:
        SetRequest(dataAddress, address, length, kFlashStatusUnprocessed);
        if (progress != nullptr) {
          progress(address, gRomSize, length);
        }
        (void)RaiseFlashSmi(kind == RetryKind::Erase ? SMI_FLASH_ERASE : SMI_FLASH_READ, address, length, data,
                            progress);
        break;
      case RetryKind::Write:
        SetRequest(dataAddress, address, length, kFlashStatusUnprocessed);
        (void)RaiseFlashSmi(SMI_FLASH_WRITE, address, length, data, progress, data, progress);
        break;
      case RetryKind::Verify:
        // Preset as unprocessed like the read it is: a preset of 0 would let
        // a request the firmware never answered pass for done, and a unit of
        // zero bytes would then compare equal to the cleared window unread.
        memset(gpIntrBuf, 0, SmiBufferSize);
        SetRequest(dataAddress, address, length, kFlashStatusUnprocessed);
        (void)RaiseFlashSmi(SMI_FLASH_READ, address, length, data, progress);
        break;
    }
    FlashBlockRequest answer;
    if (!ReadRequestHead(&answer) || answer.Status == kFlashStatusFailed) {
      return RetryFailure(kind);
    }
    if (answer.Status == kFlashStatusUnprocessed) {
      continue;
    }
    if (kind == RetryKind::Read) {
      return SmiBufferReader().ReadBytes(kFlashRequestDataOffset, readInto, length) ? KIV_SUCCESS : RetryFailure(kind);
    }
    if (kind == RetryKind::Verify) {
      if (progress != nullptr) {
        progress(address, gRomSize, length);
      }
      return SmiBufferReader().Matches(kFlashRequestDataOffset, data, length) ? KIV_SUCCESS : RetryFailure(kind);
    }
    return KIV_SUCCESS;
  }
  return RetryFailure(kind);
}

KivStatus SendRetryRange(RetryKind kind, u32 address, u32 length, const u8* data, u8* readInto,
                         ProgressCallback progress) {
  const u32 unit = gFlashBlockUnit;
  if (unit == 0 || gpIntrBuf == nullptr) {
    return RetryFailure(kind);
  }
  u32 done = 0;
  while (done < length) {
    const u32 part = length - done < unit ? length - done : unit;
    if (const KivStatus status = SendRetryRequest(kind, address + done, part, data + done,
                                                  readInto == nullptr ? nullptr : readInto + done, progress);
        status != KIV_SUCCESS) {
      return status;
    }
    done += part;
  }
  return KIV_SUCCESS;
}

// A block request: one SMI, preset 1, 0 answers done (the hooks' results
// are not the answer); a read copies its data out (into readInto) only then.
// The hooks see a read's readInto and a write's payload. Progress, when
// given, hears (length, address, result).
KivStatus SendBlockRequest(u8 value, u32 address, u32 length, u8* readInto, const u8* payload,
                           ProgressCallback progress, KivStatus failure) {
  KivStatus result = failure;
  const bool rewrites = value == SMI_FLASH_ERASE || value == SMI_FLASH_WRITE;
  if (FitsDataWindow(value == SMI_FLASH_ERASE ? 0 : length) && (!rewrites || FlashWritesAllowed())) {
    if (rewrites) {
      BeginUpdateWrite();
    }
    const u64 dataAddress =
        value == SMI_FLASH_ERASE ? ErasedDataAddress() : SmiBufferPhysical + kFlashRequestDataOffset;
    SetRequest(dataAddress, address, length, kFlashStatusBlockPending);
    const u8* hookData = value == SMI_FLASH_READ ? readInto : payload;
    (void)RaiseFlashSmi(value, address, length, hookData, progress, payload);
    FlashBlockRequest answer;
    if (ReadRequestHead(&answer) && answer.Status == 0 &&
        (value != SMI_FLASH_READ || SmiBufferReader().ReadBytes(kFlashRequestDataOffset, readInto, length))) {
      result = KIV_SUCCESS;
    }
  }
  if (progress != nullptr) {
    progress(length, address, static_cast<u32>(result));
  }
  return result;
}

// Traced only where the buffer is known to hold the extended form, so the
// read of the head does not fail.
void TraceRomInfoHead(const char* when) {
  ROMInfo head = {};
  (void)SmiBufferReader().Read(0, &head);
  KIV_TRACE(4, "ROMInfo (%s)\n", when);
  KIV_TRACE(4, "ROMInfo Length : %08X\n", head.Length);
  KIV_TRACE(4, "ROMInfo Implemented : %02X\n", head.Implemented);
  KIV_TRACE(4, "ROMInfo Version : %02X\n", head.Version);
  KIV_TRACE(4, "ROMInfo TotalBlocks : %04X\n", head.TotalBlocks);
  KIV_TRACE(4, "ROMInfo ECVersionOffset : %08X\n", head.ECVersionOffset);
  KIV_TRACE(4, "ROMInfo ECVersionMask : %08X\n", head.ECVersionMask);
}

// The rows of the version-14 answer as the firmware gave them; only as many
// as lie inside the buffer are shown.
void TraceRomInfoExtended() {
  const ByteReader answer = SmiBufferReader();
  RomInfoEX form = {};
  (void)answer.Read(0, &form);
  KIV_TRACE(4, "RomInfoEX BiosRomSize : %08X\n", form.BiosRomSize);
  KIV_TRACE(4, "RomInfoEX BaseBlockSize : %08X\n", form.BaseBlockSize);
  BlockInfo row;
  for (u64 i = 0; i < form.Head.TotalBlocks && answer.Read(sizeof(RomInfoEX) + i * sizeof(BlockInfo), &row); i++) {
    KIV_TRACE(4, "RomInfoEX Block %u : %08X %08X %02X\n", static_cast<u32>(i), row.StAddr, row.BlockSize, row.Type);
  }
}

u32 FaultTolerantAnswer() { return mFaultTolerantAnswer.Function; }

// Writes the sub-function (and, when given, the progress byte) and raises
// SMI 0x28; nothing else of the request is cleared. False, with no answer
// kept, when the buffer cannot hold the request.
bool SendFaultTolerantRequest(u32 function, const u8* progressPreset) {
  mFaultTolerantAnswer = {};
  if (!SmiBufferReader().Contains(0, sizeof(FaultTolerantRequest))) {
    return false;
  }
  memcpy(gpIntrBuf + offsetof(FaultTolerantRequest, Function), &function, sizeof function);
  if (progressPreset != nullptr) {
    gpIntrBuf[offsetof(FaultTolerantRequest, Progress)] = *progressPreset;
  }
  (void)IssueFlashSmi(SMI_FAULT_TOLERANT);
  if (!SmiBufferReader().Read(0, &mFaultTolerantAnswer)) {
    mFaultTolerantAnswer = {};
  }
  return true;
}

}  // namespace

KivStatus EnableFlash() {
  SetExitHook(EXIT_SLOT_DISABLE_FLASH, DisableFlashAtExit);
  // Access already held: the firmware has granted it, and every grant is
  // handed back exactly once.
  if (mFlashEnabled) {
    return KIV_SUCCESS;
  }
  // A buffer that cannot hold the request head is as good as none.
  if (!SmiBufferReader().Contains(0, sizeof(FlashBlockRequest))) {
    return KIV_ERR_BIOS_BUFFER;
  }
  gpIntrBuf[offsetof(FlashBlockRequest, Status)] = 0;
  const KivStatus hookResult = RaiseFlashSmi(SMI_FLASH_ENABLE, 0, 0, nullptr, nullptr);
  FlashBlockRequest answer;
  if (!ReadRequestHead(&answer)) {
    return KIV_ERR_BIOS_BUFFER;
  }
  switch (answer.Status) {
    case kFlashEnableWriteProtected:
      return KIV_ERR_WRITE_PROTECTED;
    case kFlashEnableNoPower:
      return KIV_ERR_POWER_CORD;
    case kFlashEnablePlatformRefused:
      return KIV_ERR_PLATFORM_CONDITION;
    default:
      mFlashEnabled = true;
      return hookResult;
  }
}

KivStatus DisableFlash() {
  if (mFlashEnabled) {
    (void)IssueFlashSmi(SMI_FLASH_DISABLE);
  }
  mFlashEnabled = false;
  return KIV_SUCCESS;
}

bool IsFlashEnabled() { return mFlashEnabled; }

KivStatus GetRomInfo(u8** answer) {
  mRomInfoExtended = false;
  if (gpIntrBuf == nullptr || SmiBufferSize < sizeof(RomInfoEX)) {
    return KIV_ERR_FLASH_INFO;
  }
  memset(gpIntrBuf, 0, SmiBufferSize);
  const ROMInfo request = {.Length = SmiBufferSize, .Implemented = 1};
  memcpy(gpIntrBuf, &request, sizeof request);
  TraceRomInfoHead("request");
  (void)IssueFlashSmi(SMI_ROM_INFO);
  TraceRomInfoHead("answer");
  if (answer != nullptr) {
    *answer = gpIntrBuf;
  }
  ROMInfo head;
  if (!SmiBufferReader().Read(0, &head)) {
    return KIV_ERR_FLASH_INFO;
  }
  if (head.Implemented == 0 || head.Version != kRomInfoExtendedVersion) {
    return KIV_SUCCESS;
  }
  // A version-14 firmware fills the extended form on a second call over the
  // same buffer.
  gpIntrBuf[offsetof(ROMInfo, Version)] = kRomInfoExtendedVersion;
  (void)IssueFlashSmi(SMI_ROM_INFO);
  TraceRomInfoExtended();
  if (!SmiBufferReader().Read(0, &head)) {
    return KIV_ERR_FLASH_INFO;
  }
  if (head.Implemented != 0) {
    KIV_TRACE(4, "ROMInfo Implemented : %02X Version : %02X\n", head.Implemented, head.Version);
    return KIV_ERR_FLASH_INFO;
  }
  mRomInfoExtended = true;
  return KIV_SUCCESS;
}

bool IsRomInfoExtended() { return mRomInfoExtended; }

KivStatus EraseFlashWithRetry(u32 address, u32 length, ProgressCallback progress) {
  return SendRetryRequest(RetryKind::Erase, address, length, nullptr, nullptr, progress);
}

KivStatus WriteFlashWithRetry(u32 address, u32 length, const u8* data, ProgressCallback progress) {
  return SendRetryRange(RetryKind::Write, address, length, data, nullptr, progress);
}

KivStatus ReadFlashWithRetry(u32 address, u32 length, u8* data, ProgressCallback progress) {
  return SendRetryRange(RetryKind::Read, address, length, data, data, progress);
}

KivStatus VerifyFlashWithRetry(u32 address, u32 length, const u8* data, ProgressCallback progress) {
  return SendRetryRange(RetryKind::Verify, address, length, data, nullptr, progress);
}

KivStatus EraseFlashBlock(u32 address, u32 length, ProgressCallback progress) {
  return SendBlockRequest(SMI_FLASH_ERASE, address, length, nullptr, nullptr, progress, KIV_ERR_FLASH_ERASE);
}

KivStatus WriteFlashBlock(u32 address, u32 length, const u8* data, ProgressCallback progress) {
  return SendBlockRequest(SMI_FLASH_WRITE, address, length, nullptr, data, progress, KIV_ERR_FLASH_WRITE);
}

KivStatus ReadFlashBlock(u32 address, u32 length, u8* data, ProgressCallback progress) {
  return SendBlockRequest(SMI_FLASH_READ, address, length, data, nullptr, progress, KIV_ERR_FLASH_READ);
}

// The read of a verify goes to the firmware without the hooks. A read the
// firmware did not answer as done proves nothing: the window may still hold
// the bytes an earlier write put there.
KivStatus VerifyFlashBlock(u32 address, u32 length, const u8* data, ProgressCallback progress) {
  KivStatus result = KIV_ERR_FLASH_VERIFY;
  if (FitsDataWindow(length)) {
    SetRequest(SmiBufferPhysical + kFlashRequestDataOffset, address, length, kFlashStatusBlockPending);
    (void)TriggerSmi(SMI_FLASH_READ);
    FlashBlockRequest answer;
    if (ReadRequestHead(&answer) && answer.Status == 0 &&
        SmiBufferReader().Matches(kFlashRequestDataOffset, data, length)) {
      result = KIV_SUCCESS;
    }
  }
  if (progress != nullptr) {
    progress(length, address, static_cast<u32>(result));
  }
  return result;
}

// A buffer that cannot hold the request gives no answer, as no buffer does:
// the getters then report nothing running and nothing supported.
void FaultTolerantControl(u32 function) { (void)SendFaultTolerantRequest(function, nullptr); }

bool QueryFaultTolerantSupport() {
  FaultTolerantControl(FT_QUERY_SUPPORT);
  return FaultTolerantAnswer() == FT_ANSWER_SUPPORTED;
}

bool StartFaultTolerantBackup() {
  FaultTolerantControl(FT_START_BACKUP);
  return FaultTolerantAnswer() == FT_ANSWER_RUNNING;
}

// The poll's sub-function is the very value of a "running" answer, so a
// firmware that leaves the request unanswered would read as a backup still
// running. The progress byte is preset to a value no answer carries: a
// "running" that still holds it was never given.
FaultTolerantPoll PollFaultTolerantBackup() {
  const u8 preset = kFtProgressUnanswered;
  if (!SendFaultTolerantRequest(FT_POLL_BACKUP, &preset)) {
    return FaultTolerantPoll::Unanswered;
  }
  if (FaultTolerantAnswer() != FT_ANSWER_RUNNING) {
    return FaultTolerantPoll::Finished;
  }
  return mFaultTolerantAnswer.Progress == kFtProgressUnanswered ? FaultTolerantPoll::Unanswered
                                                                : FaultTolerantPoll::Running;
}

int GetFaultTolerantProgress() {
  return FaultTolerantAnswer() == FT_ANSWER_RUNNING ? mFaultTolerantAnswer.Progress : -1;
}

int GetFaultTolerantBlockType() {
  return FaultTolerantAnswer() == FT_ANSWER_REFLASH ? mFaultTolerantAnswer.BlockType : 0;
}

void FaultTolerantBlocksDone() { FaultTolerantControl(FT_BLOCKS_DONE); }
void FaultTolerantStartDone() { FaultTolerantControl(FT_START_DONE); }
void FaultTolerantFlashDone() { FaultTolerantControl(FT_FLASH_DONE); }

void ResetFlashInterfaceState() {
  gFlashBlockUnit = 0;
  gRomSize = 0;
  mFlashEnabled = false;
  mRomInfoExtended = false;
  mFaultTolerantAnswer = {};
}
