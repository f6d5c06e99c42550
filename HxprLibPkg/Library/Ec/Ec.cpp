// The EC requests (HXPR types 0x54 and 0x5B): the embedded controller's
// flash programmed in chunks by the firmware, and the battery check before it.
#include "HxprEc.h"

#include <algorithm>

#include "ByteReader.h"
#include "HxprCore.h"
#include "KivCore.h"
#include "SmiDataBuffer.h"
#include "VerboseLog.h"

namespace {

// A chunk that keeps failing must not hold the update for ever; the loop
// gives up at this failure, counted over the whole loop.
constexpr u32 kEcMaxFailures = 21;

constinit u8* mWork = nullptr;
constinit bool mEcFlashBegun = false;
// The erase unit of the last size query; the write and verify loops set
// their chunk here.
constinit u32 mEcBlockSize = 0;
constinit u32 mEcFlashSizeKb = 0;
constinit KivStatus mBatteryError = KIV_SUCCESS;

// The firmware's error bits, each with its status.
struct EcStatusRow {
  u16 Bit;
  KivStatus Status;
};
constexpr EcStatusRow kEcStatusRows[] = {
    {EC_STATUS_DONE, KIV_SUCCESS},
    {EC_STATUS_CHECKSUM, KIV_ERR_EC_ROM_CHECKSUM},
    {EC_STATUS_FLASH_MODE, KIV_ERR_EC_FLASH_MODE},
    {EC_STATUS_ERASE, KIV_ERR_EC_ERASE},
    {EC_STATUS_INIT_PROGRAM, KIV_ERR_EC_INIT_PROGRAM},
    {EC_STATUS_TRANSMIT, KIV_ERR_EC_TRANSMIT},
    {EC_STATUS_WRITE, KIV_ERR_EC_WRITE},
    {EC_STATUS_EXIT_PROGRAM, KIV_ERR_EC_EXIT_PROGRAM},
    {EC_STATUS_CHIP_ID, KIV_ERR_ROM_CHIP_ID},
};

// Only one bit alone means something: a mix of bits is no answer the
// firmware gives.
KivStatus EcStatusOf(u16 answered) {
  for (const EcStatusRow& row : kEcStatusRows) {
    if (answered == row.Bit) {
      return row.Status;
    }
  }
  return KIV_ERR_EC_DENIES_UPDATE;
}

KivStatus RunEcChunks(u8 subFunction, u32 total, u32 chunkSize, const u8* image, EcProgress progress) {
  u32 done = 0;
  u32 failures = 0;
  while (done < total) {
    const u32 chunk = std::min(chunkSize, total - done);
    const KivStatus status = SendEcRequest(subFunction, chunk, 0, image != nullptr ? image + done : nullptr);
    if (status == KIV_SUCCESS) {
      done += chunk;
    } else {
      failures++;
      KIV_TRACE(2, "EC sub-function %u at %u: status %d, failure %u\n", subFunction, done, status, failures);
    }
    if (progress != nullptr) {
      progress(done, total, chunk);
    }
    if (status != KIV_SUCCESS && failures >= kEcMaxFailures) {
      return status;
    }
  }
  return KIV_SUCCESS;
}

KivStatus RunEcImageChunks(u8 subFunction, u32 length, const u8* image, EcProgress progress) {
  if (image == nullptr && length != 0) {
    return KIV_ERR_EC_ROM_INVALID;
  }
  mEcBlockSize = kEcChunkSize;
  return RunEcChunks(subFunction, length, mEcBlockSize, image, progress);
}

}  // namespace

u32 EcDwordChecksum(const u8* data, u32 length) {
  if (data == nullptr || length == 0) {
    return 0;
  }
  const ByteReader words(data, length);
  u32 sum = 0;
  for (u32 at = 0; at + 4 <= length; at += 4) {
    u32 word = 0;
    (void)words.ReadU32(at, &word);
    sum += word;
  }
  return ~sum;
}

KivStatus SendEcRequest(u8 subFunction, u32 length, u32 argument, const u8* data) {
  const bool query = subFunction == EC_SUB_QUERY_SIZE;
  if (query) {
    // Only an answer gives a size: none is 0 KB, never an earlier query's.
    mEcFlashSizeKb = 0;
  }
  (void)GetHxprVersion();
  if (TakeHxprWorkRequest(&mWork) != KIV_SUCCESS) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const bool carriesData = data != nullptr && length != 0;
  HxprEcRecord record = {};
  record.SubFunction = subFunction;
  record.Checksum = EcDwordChecksum(data, length);
  record.Length = query ? 0 : length;
  const std::span<u8> request(mWork, kHxprWorkRequestSize);
  const u8 argumentBytes[4] = {static_cast<u8>(argument), static_cast<u8>(argument >> 8),
                               static_cast<u8>(argument >> 16), static_cast<u8>(argument >> 24)};
  if (BuildHxprRequest(request, HXPR_TYPE_EC_UPDATE, record) != KIV_SUCCESS ||
      (carriesData && !PutHxprU64(request, kEcDataAddressOffset, SmiBufferPhysical + kHxprBulkDataOffset)) ||
      (subFunction == EC_SUB_BEGIN &&
       !PutHxprBytes(request, kEcBeginArgumentOffset, argumentBytes, sizeof argumentBytes)) ||
      !PlaceHxprRequest(request) || (carriesData && !PlaceHxprRequest({data, length}, kHxprBulkDataOffset))) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  SendHxprRequest();
  if ((HxprAnswerStatus() & HXPR_RS_SUPPORT) == 0) {
    return KIV_ERR_EC_DENIES_UPDATE;
  }
  PrintHxprMessage();
  HxprEcRecord answer = {};
  (void)ReadHxprAnswerRecord(&answer);
  KIV_TRACE(4, "EC sub-function %u: Status 0x%x, Checksum 0x%x, Length 0x%x\n", subFunction, answer.Status,
            answer.Checksum, answer.Length);
  if (query) {
    // The caller passed the image's size in KB, the request carried 0.
    mEcFlashSizeKb = answer.Length;
    if (answer.Length != length) {
      return KIV_ERR_EC_ROM_INVALID;
    }
    mEcBlockSize = answer.Checksum;
  }
  // These steps may come back untouched when they went well.
  if ((subFunction == EC_SUB_ERASE || subFunction == EC_SUB_VERIFY) && answer.Status == 0) {
    return KIV_SUCCESS;
  }
  return EcStatusOf(answer.Status);
}

KivStatus BeginEcFlash() {
  const KivStatus status = SendEcRequest(EC_SUB_BEGIN, 0, 0, nullptr);
  if (status == KIV_SUCCESS) {
    mEcFlashBegun = true;
  }
  return status;
}

KivStatus EndEcFlash() { return mEcFlashBegun ? SendEcRequest(EC_SUB_END, 0, 0, nullptr) : KIV_SUCCESS; }

KivStatus GetEcFlashSize(u32* size, EcProgress progress) {
  if (size == nullptr) {
    return KIV_ERR_EC_ROM_INVALID;
  }
  const u32 imageKb = *size / 1024;
  const KivStatus status = SendEcRequest(EC_SUB_QUERY_SIZE, imageKb, 0, nullptr);
  // A size past what a u32 counts in bytes stays at the largest count.
  *size = static_cast<u32>(std::min<u64>(u64{mEcFlashSizeKb} * 1024, 0xFFFFFFFFu));
  if (progress != nullptr) {
    progress(0, 0, imageKb);
  }
  return status;
}

KivStatus EraseEcFlash(u32 length, EcProgress progress) {
  if (mEcBlockSize == 0 || mEcBlockSize % kEcChunkSize != 0) {
    mEcBlockSize = kEcDefaultEraseUnit;
  }
  return RunEcChunks(EC_SUB_ERASE, length, mEcBlockSize, nullptr, progress);
}

KivStatus WriteEcFlash(u32 length, const u8* image, EcProgress progress) {
  return RunEcImageChunks(EC_SUB_WRITE, length, image, progress);
}

KivStatus VerifyEcFlash(u32 length, const u8* image, EcProgress progress) {
  return RunEcImageChunks(EC_SUB_VERIFY, length, image, progress);
}

bool CheckEcBattery() {
  if (GetHxprVersion() == 0) {
    mBatteryError = KIV_ERR_EC_BATTERY_UNSUPPORTED;
    return true;
  }
  const HxprEcBatteryRecord record = {1, 0};
  if (TakeHxprWorkRequest(&mWork) != KIV_SUCCESS ||
      BuildHxprRequest({mWork, kHxprWorkRequestSize}, HXPR_TYPE_EC_BATTERY, record) != KIV_SUCCESS ||
      !PlaceHxprRequest({mWork, kHxprWorkRequestSize})) {
    mBatteryError = KIV_ERR_OUT_OF_MEMORY;
    return false;
  }
  SendHxprRequest();
  mBatteryError = KIV_SUCCESS;
  HxprEcBatteryRecord answer = {};
  if ((HxprAnswerStatus() & HXPR_RS_SUPPORT) != 0 && ReadHxprAnswerRecord(&answer) &&
      answer.Answer == EC_BATTERY_REFUSED) {
    PrintHxprMessage();
    mBatteryError = KIV_ERR_BIOS_REPORT;
    return false;
  }
  return true;
}

KivStatus GetEcBatteryError() { return mBatteryError; }

void ResetEcState() {
  FreeAndForget(&mWork);
  mEcFlashBegun = false;
  mEcBlockSize = 0;
  mEcFlashSizeKb = 0;
  mBatteryError = KIV_SUCCESS;
}
