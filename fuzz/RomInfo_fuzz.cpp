// The firmware information item on any answers the firmware could give to
// the ROM information SMI. The input is a u16 length, the first answer of
// that length, and the second answer (the one a version-14 firmware gives to
// the second call). A table that is built must describe a flash the program
// can address; anything else must be refused.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "FakeFirmware.h"
#include "FlashIfc.h"
#include "FuzzSupport.h"
#include "InitBiosInfo.h"
#include "KivStatus.h"
#include "SmiBuffer.h"

namespace {

const u8* mFirst;
size_t mFirstSize;
const u8* mSecond;
size_t mSecondSize;

// The firmware: grants flash access and answers the ROM information from the
// input, the second answer to a request marked as the second call.
void ServeSmi(u8 value, u8* buffer, u32 bufferSize) {
  if (value != SMI_ROM_INFO) {
    return;
  }
  const bool second = buffer[4] == 1 && buffer[5] == kRomInfoExtendedVersion;
  const u8* answer = second ? mSecond : mFirst;
  size_t size = second ? mSecondSize : mFirstSize;
  if (size > bufferSize) {
    size = bufferSize;
  }
  memcpy(buffer, answer, size);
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

  // Only the full buffer is granted, so that the answers can fill it.
  OsServiceTable services = FuzzOsServices();
  ServeFirmware(&services, ServeSmi, kSmiBufferNominalSize);
  InstallOsServices(&services);
  Check(AllocSmiBuffer() == KIV_SUCCESS && SmiBufferSize == kSmiBufferNominalSize);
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
  ReleaseFirmwareBuffer();
  return 0;
}
