// The "/ECUF" check of a ROM file: its EC image's header and checksum, then
// its version compared with the flash's, against a firmware whose block
// table, EC version fields, E0000h segment (where a "$ECB" block may lie)
// and flash come from the input.
//
// Input: the block table (FuzzBlockTable.h, kEcUpdateBlocks: rows of 4 KiB
// steps up to 16 KiB that tile the flash from 0); the ROM information's EC
// version offset and mask (two u32); the segment: a u16 position and a
// u16-sized run of bytes placed there, zeros around it; the flash (as many
// bytes as the rows add up to, cut short: the rest 0xFF); a u32 file length
// (up to twice the flash) and the file, in a block of exactly its size.
//
// Whatever they hold: the flash is only read, inside it (the firmware
// refuses a read past its end); the check ends in one of its statuses; and
// where it compared the versions, its answer is the comparison under the
// mask of the u32 the flash holds and the u32 the file holds at the place
// the "$ECB" block (or without one the ROM information) names, read only
// where the flash's EC area, as far as it is read, and the file hold it.
#include <string.h>

#include <algorithm>
#include <vector>

#include "EcItems.h"
#include "FakeFirmware.h"
#include "FlashIfc.h"
#include "FuzzBlockTable.h"
#include "FuzzSupport.h"
#include "InitBiosInfo.h"
#include "MachineBuilder.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "RomRecords.h"
#include "SmiBuffer.h"

namespace {

// What the check reads of the EC area at most.
constexpr u32 kVersionReadSize = 0x10000;
constexpr u8 kUntouched = 0xEE;

struct Firmware {
  std::vector<u8> RomInfo;
  std::vector<u8> Flash;
  std::vector<u8> Segment;
  bool Changed = false;  // an erase or write was asked for
};

Firmware mFirmware;

void ServeSmi(u8 value, u8* buffer, u32 size) {
  if (value == SMI_ROM_INFO) {
    memcpy(buffer, mFirmware.RomInfo.data(), mFirmware.RomInfo.size());
    return;
  }
  if (value != SMI_FLASH_READ && value != SMI_FLASH_ERASE && value != SMI_FLASH_WRITE) {
    return;  // the enable is granted by leaving Status 0
  }
  mFirmware.Changed = mFirmware.Changed || value != SMI_FLASH_READ;
  FlashBlockRequest head;
  memcpy(&head, buffer, sizeof head);
  Check(head.Length <= size - kFlashRequestDataOffset);
  if (u64{head.FlashAddress} + head.Length > mFirmware.Flash.size()) {
    buffer[offsetof(FlashBlockRequest, Status)] = kFlashStatusFailed;
    return;
  }
  ServeNorFlashRequest(value, buffer, mFirmware.Flash.data());
}

void* MapSegment(u64 physical, u32 size) {
  return physical == kEcSegmentBase && size <= mFirmware.Segment.size() ? mFirmware.Segment.data() : nullptr;
}

int UnmapSegment(void*, u32) { return 1; }

void MapTheSegment(OsServiceTable* services) {
  services->MapPhysicalMemory = MapSegment;
  services->UnmapPhysicalMemory = UnmapSegment;
}

// The u32 at offset of bytes, when they hold it whole.
bool U32At(const std::vector<u8>& bytes, u64 length, u64 offset, u32* value) {
  if (offset + sizeof *value > std::min<u64>(length, bytes.size())) {
    return false;
  }
  memcpy(value, bytes.data() + offset, sizeof *value);
  return true;
}

void Run(FuzzInput& input) {
  RomInfoProfile profile;
  u32 flashSize = 0;
  profile.Rows = DrawBlockTable(input, kEcUpdateBlocks, &flashSize);
  profile.ECVersionOffset = input.U32();
  profile.ECVersionMask = input.U32();
  mFirmware.RomInfo = BuildRomInfoAnswer(profile);
  mFirmware.Segment.assign(kEcSegmentSize, 0);
  const u32 placedAt = input.U16() % kEcSegmentSize;
  const std::span<const u8> placed = input.Sized16();
  memcpy(mFirmware.Segment.data() + placedAt, placed.data(),
         std::min<size_t>(placed.size(), kEcSegmentSize - placedAt));
  mFirmware.Flash.assign(flashSize, 0xFF);
  const std::span<const u8> flash = input.Bytes(flashSize);
  if (!flash.empty()) {
    memcpy(mFirmware.Flash.data(), flash.data(), flash.size());
  }
  const u32 fileLength = input.U32() % (2 * flashSize + 1);
  const std::span<const u8> fileBytes = input.Bytes(fileLength);
  std::vector<u8> file(fileBytes.begin(), fileBytes.end());
  file.resize(fileLength, 0xFF);
  const std::vector<u8> flashBefore = mFirmware.Flash;

  Check(AllocSmiBuffer() == KIV_SUCCESS);
  Check(InitBiosInfo() == KIV_SUCCESS);
  InitSystemRomLayout();
  InitRomFileState();
  Check(BuildSystemRomLayout() == KIV_SUCCESS);
  u32 ecStart = 0;
  u32 ecSize = 0;
  if (!GetEcBlockRange(&ecStart, &ecSize)) {
    ecStart = 0;
    ecSize = flashSize;
  }

  // The file in a block of exactly its size, so that a read past it is seen.
  u8* image = static_cast<u8*>(malloc(file.empty() ? 1 : file.size()));
  Check(image != nullptr);
  if (!file.empty()) {
    memcpy(image, file.data(), file.size());
  }
  u8 updateNeeded = kUntouched;
  const KivStatus status = CheckEcUpdateImage(image, fileLength, ecStart, ecSize, &updateNeeded);
  free(image);

  Check(!mFirmware.Changed && mFirmware.Flash == flashBefore);
  Check(status == KIV_SUCCESS || status == KIV_ERR_EC_ROM_INVALID || status == KIV_ERR_EC_HEADER_TABLE ||
        status == KIV_ERR_EC_ROM_CHECKSUM || status == KIV_ERR_EC_DENIES_UPDATE || status == KIV_ERR_FLASH_READ);
  if (status != KIV_SUCCESS) {
    Check(updateNeeded == kUntouched);
  } else if (const RomEcInfoBlock* block = GetEcInfoBlock(); block != nullptr && (block->Flags & 0x01) == 0) {
    // The firmware asks for no comparison.
    Check(updateNeeded == kUntouched);
  } else {
    u64 start = ecStart;
    u64 areaSize = GetEcRunSize(0);
    u64 offset = profile.ECVersionOffset;
    u32 mask = profile.ECVersionMask;
    if (block != nullptr) {
      start = block->EcStart;
      areaSize = block->EcSize;
      offset = block->VersionOffset;
      mask = block->VersionMask;
    }
    // The flash's EC area as far as it is read.
    const u64 read = std::min<u64>(areaSize, kVersionReadSize);
    Check(start + read <= flashSize);
    const std::vector<u8> area(mFirmware.Flash.begin() + static_cast<long>(start),
                               mFirmware.Flash.begin() + static_cast<long>(start + read));
    u32 systemVersion = 0;
    u32 fileVersion = 0;
    Check(U32At(area, read, offset, &systemVersion) && U32At(file, fileLength, start + offset, &fileVersion));
    Check(updateNeeded == ((systemVersion & mask) < (fileVersion & mask) ? 1 : 0));
  }
  ResetRomFileState();
  ResetSystemRomLayout();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mFirmware = {};
  RunServedAtNominalSize(input, ServeSmi, Run, MapTheSegment);
  return 0;
}
