// The firmware information item on any answers the firmware could give to
// the ROM information SMI. The input is a u16 length, the first answer of
// that length, and the second answer (the one a version-14 firmware gives to
// the second call). A table that is built must describe a flash the program
// can address; anything else must be refused.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "KivStatus.h"
#include "OsServices.h"
#include "SmiBuffer.h"

namespace {

const u8* mFirst;
size_t mFirstSize;
const u8* mSecond;
size_t mSecondSize;
u8* mMemory;  // the SMI data buffer, exactly its size, so that reads past it trap

void* FuzzMemAlloc(u32 size) { return calloc(size, 1); }
int FuzzMemFree(void* block) {
  free(block);
  return 1;
}

bool FuzzAllocPhysicalBuffer(u32 size, u64* physical, void** virtualAddress) {
  if (size != kSmiBufferNominalSize) {
    return false;
  }
  *physical = 0x7A000000;
  *virtualAddress = mMemory;
  return true;
}

// The firmware: grants flash access and answers the ROM information from the
// input, the second answer to a request marked as the second call.
void FuzzSmiWrite8(u16, u8 value) {
  if (value != SMI_ROM_INFO) {
    return;
  }
  const bool second = mMemory[4] == 1 && mMemory[5] == kRomInfoExtendedVersion;
  const u8* answer = second ? mSecond : mFirst;
  size_t size = second ? mSecondSize : mFirstSize;
  if (size > kSmiBufferNominalSize) {
    size = kSmiBufferNominalSize;
  }
  memcpy(mMemory, answer, size);
}

const OsServiceTable kFuzzOsServices = {
    .MemAlloc = FuzzMemAlloc,
    .MemFree = FuzzMemFree,
    .SmiWrite8 = FuzzSmiWrite8,
    .AllocPhysicalBuffer = FuzzAllocPhysicalBuffer,
};

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  size_t firstSize = data[0] | static_cast<size_t>(data[1]) << 8;
  data += 2;
  size -= 2;
  if (firstSize > size) {
    firstSize = size;
  }
  mFirst = data;
  mFirstSize = firstSize;
  mSecond = data + firstSize;
  mSecondSize = size - firstSize;
  mMemory = static_cast<u8*>(malloc(kSmiBufferNominalSize));

  InstallOsServices(&kFuzzOsServices);
  Check(AllocSmiBuffer());
  const int status = InitBiosInfo();
  if (status == KIV_SUCCESS) {
    Check(gBlockTable != nullptr);
    Check(gFlashBlockUnit != 0 && gFlashBlockUnit <= kSmiBufferNominalSize - kFlashRequestDataOffset);
    u64 sum = 0;
    for (u32 i = 0; i < BlockTableRowCount(); i++) {
      const BlockInfo row = BlockTableRows()[i];
      Check(static_cast<u64>(row.StAddr) + row.BlockSize <= 0x100000000ull);
      sum += row.BlockSize;
    }
    Check(sum == gRomSize);
  } else {
    Check(gBlockTable == nullptr);
    Check(status == KIV_ERR_FLASH_INFO || status == KIV_ERR_BLOCK_SIZE);
  }
  ResetBiosInfoState();
  ResetFlashInterfaceState();
  ResetSmiBufferState();
  InstallOsServices(nullptr);
  free(mMemory);
  return 0;
}
