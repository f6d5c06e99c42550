// The OEM activation key items' search for the key area behind the
// system's "$FID" record, the patch of a new key (or a cleared one) into a
// copy of the flash and the blocks chosen to rewrite, over any flash.
//
// Input: the block table (FuzzBlockTable.h, kOaKeyBlocks: rows of 4 KiB
// steps up to 16 KiB); the flash, which is also its copy (as many bytes as
// the rows add up to, cut short: the rest 0xFF), in a block of exactly its
// size; then a u16-sized run of the new area's bytes (cut or padded with
// zeros to the area's length).
//
// Whatever the flash holds: an area that is found lies inside the copy,
// behind the start of its holding file, and takes its bytes from the kept
// system record, at most 1024 of them (the items' key buffer); the patch
// leaves the new bytes in the area and changes nothing else but the
// holder's data checksum; a copy whose FFS checksums held still holds them;
// and every changed byte inside a boot-block row lies in a row chosen for
// the rewrite.
#include <string.h>

#include <algorithm>
#include <vector>

#include "FakeFirmware.h"
#include "FlashIfc.h"
#include "FuzzBlockTable.h"
#include "FuzzSupport.h"
#include "InitBiosInfo.h"
#include "MachineBuilder.h"
#include "OaKeyItems.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "RomRecords.h"
#include "SmiBuffer.h"

namespace {

constexpr u32 kKeyBuffer = 1024;
constexpr u32 kFileChecksumByte = 17;

std::vector<u8> mRomInfo;

void ServeSmi(u8 value, u8* buffer, u32) {
  if (value == SMI_ROM_INFO) {
    memcpy(buffer, mRomInfo.data(), mRomInfo.size());
  }
}

void Run(FuzzInput& input) {
  RomInfoProfile profile;
  profile.Rows = DrawBlockTable(input, kOaKeyBlocks);
  mRomInfo = BuildRomInfoAnswer(profile);
  Check(AllocSmiBuffer() == KIV_SUCCESS);
  Check(InitBiosInfo() == KIV_SUCCESS);
  InitSystemRomLayout();
  InitRomFileState();
  Check(BuildSystemRomLayout() == KIV_SUCCESS);

  const u32 size = gRomSize;
  std::vector<u8> before(size, 0xFF);
  const std::span<const u8> flash = input.Bytes(size);
  if (!flash.empty()) {
    memcpy(before.data(), flash.data(), flash.size());
  }
  const std::span<const u8> bytes = input.Sized16();
  u8* copy = static_cast<u8*>(malloc(size));
  Check(copy != nullptr);
  memcpy(copy, before.data(), size);

  // As the insertion does: the system's record kept from the flash, the
  // checksum walk that also finds the record's file, then the search.
  Check(FindSystemFid(copy) == nullptr || GetSystemFidSize() <= kKeyBuffer);
  const u8 validBefore = ValidateFfsChecksums(copy, size);
  OaFidArea area = {};
  const KivStatus found = FindOaFidArea(copy, size, &area);
  Check(found == KIV_SUCCESS || found == KIV_ERR_OA_UNSUPPORTED);
  if (found == KIV_SUCCESS) {
    const u8* record = FindSystemFid(nullptr);
    Check(record != nullptr && area.SystemKey >= record &&
          u64(area.SystemKey - record) + area.Length <= GetSystemFidSize());
    Check(area.Length <= kKeyBuffer);
    Check(area.Holder <= area.At && u64{area.At} + area.Length <= size &&
          u64{area.Holder} + sizeof(RomFileHeader) <= size);

    // As the items hand it over: a buffer of the area's length at least.
    std::vector<u8> written(std::max<u32>(area.Length, 1), 0);
    if (const size_t taken = std::min<size_t>(bytes.size(), area.Length); taken != 0) {
      memcpy(written.data(), bytes.data(), taken);
    }
    Check(PatchOaFidArea(copy, size, area, written.data()) == KIV_SUCCESS);
    Check(area.Length == 0 || memcmp(copy + area.At, written.data(), area.Length) == 0);
    std::vector<u8> selection(BlockTableRowCount(), 0);
    (void)SelectOaFidBlocks(selection.data(), area);
    for (u32 i = 0; i < size; i++) {
      if (copy[i] == before[i]) {
        continue;
      }
      Check((i >= area.At && i - area.At < area.Length) || i == area.Holder + kFileChecksumByte);
      for (u32 r = 0; r < BlockTableRowCount(); r++) {
        const BlockInfo row = BlockTableRows()[r];
        if (row.Type == kBlockTypeBoot && i >= row.StAddr && i - row.StAddr < row.BlockSize) {
          Check(selection[r] != 0);
        }
      }
    }
    if (validBefore != 0) {
      Check(ValidateFfsChecksums(copy, size) != 0);
    }
  } else {
    Check(memcmp(copy, before.data(), size) == 0);
  }
  free(copy);
  ResetRomFileState();
  ResetSystemRomLayout();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  RunServedAtNominalSize(input, ServeSmi, Run);
  return 0;
}
