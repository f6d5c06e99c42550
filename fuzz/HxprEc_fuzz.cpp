// The EC requests against a firmware that answers anything: every SMI 0x26
// finds its answer in the input.
//
// Input: a byte choosing the size of the SMI data buffer (8 KiB to 68 KiB),
// then operations: an operation byte and its arguments (an image of up to
// 64 KiB, lengths), and, where the operations leave off, the firmware's
// answers: for each SMI a u16 status word, a u16 Size, and a few patches
// {u16 offset, bytes} written anywhere into the buffer, so that the EC
// record, the battery answer and the message take any value.
//
// Every EC request that carries data carries their checksum and their
// address, and the data lie inside the buffer; the clients never read past
// the buffer or the image; each loop ends after at most 21 failures; every
// result is one of the EC statuses; the size written back is the answer's
// KB count in bytes, at most a u32.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "FakeFirmware.h"
#include "FuzzSupport.h"
#include "HxprCore.h"
#include "HxprEc.h"
#include "SmiBuffer.h"

namespace {

constexpr u32 kMaxOperations = 12;

FuzzInput* mInput = nullptr;
u32 mAttempts = 0;  // of the running loop

u32 U32At(const u8* buffer, u32 at) {
  u32 value;
  memcpy(&value, buffer + at, sizeof value);
  return value;
}

// The request as the utility built it, before the answer overwrites it.
void CheckEcRequest(const u8* buffer, u32 size) {
  HxprEcRecord record;
  memcpy(&record, buffer + kHxprRecordDataOffset, sizeof record);
  if (record.SubFunction != EC_SUB_WRITE && record.SubFunction != EC_SUB_VERIFY) {
    return;
  }
  Check(record.Length <= kEcChunkSize && record.Length <= size - kHxprBulkDataOffset);
  u64 address;
  memcpy(&address, buffer + kEcDataAddressOffset, sizeof address);
  Check(address == kFakeBufferPhysical + kHxprBulkDataOffset);
  u32 sum = 0;
  for (u32 at = 0; at + 4 <= record.Length; at += 4) {
    sum += U32At(buffer + kHxprBulkDataOffset, at);
  }
  Check(record.Checksum == ~sum);
}

void ServeSmi(u8 value, u8* buffer, u32 size) {
  if (value != HXPR_SWSMI_PORT) {
    return;
  }
  if (buffer[kHxprRecordOffset] == HXPR_TYPE_EC_UPDATE) {
    CheckEcRequest(buffer, size);
  }
  AnswerHxprFromInput(mInput, buffer, size);
}

bool IsEcStatus(KivStatus status) {
  return status == KIV_SUCCESS || status == KIV_ERR_OUT_OF_MEMORY ||
         (status >= KIV_ERR_EC_ROM_INVALID && status <= KIV_ERR_ROM_CHIP_ID) || status == KIV_ERR_EC_DENIES_UPDATE;
}

void CountAttempts(u32 done, u32 total, u32 chunk) {
  Check(done <= total && chunk != 0);
  mAttempts++;
}

// A loop sends each chunk until it goes, and gives up at the 21st failure:
// it sends at most chunks + 20 requests.
void RunLoop(u8 which) {
  const u32 length = mInput->U16() + (mInput->Byte() & 1);
  const std::vector<u8> bytes(length, mInput->Byte());
  // A block of exactly the length, so that a read past it is seen.
  u8* image = static_cast<u8*>(malloc(length == 0 ? 1 : length));
  std::copy(bytes.begin(), bytes.end(), image);
  mAttempts = 0;
  const KivStatus status = which == 0   ? EraseEcFlash(length, CountAttempts)
                           : which == 1 ? WriteEcFlash(length, image, CountAttempts)
                                        : VerifyEcFlash(length, image, CountAttempts);
  free(image);
  Check(IsEcStatus(status));
  // Erase steps are at least 4 KiB, as the others.
  Check(mAttempts <= (length + kEcChunkSize - 1) / kEcChunkSize + 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mInput = &input;
  StartServedRun(&input, ServeSmi);

  for (u32 i = 0; i < kMaxOperations && !input.Empty(); i++) {
    switch (input.Byte() % 7) {
      case 0:
        Check(IsEcStatus(BeginEcFlash()));
        break;
      case 1:
        Check(IsEcStatus(EndEcFlash()));
        break;
      case 2: {
        u32 ecSize = input.U32();
        Check(IsEcStatus(GetEcFlashSize(&ecSize, nullptr)));
        Check(ecSize % 1024 == 0 || ecSize == 0xFFFFFFFF);
        break;
      }
      case 3:
      case 4:
      case 5:
        RunLoop(static_cast<u8>(input.Byte() % 3));
        break;
      default: {
        const bool allowed = CheckEcBattery();
        const KivStatus error = GetEcBatteryError();
        Check(allowed ? (error == KIV_SUCCESS || error == KIV_ERR_EC_BATTERY_UNSUPPORTED)
                      : (error == KIV_ERR_BIOS_REPORT || error == KIV_ERR_OUT_OF_MEMORY));
        break;
      }
    }
  }

  mInput = nullptr;
  EndFuzzRun();
  ReleaseFirmwareBuffer();
  InstallOsServices(nullptr);
  return 0;
}
