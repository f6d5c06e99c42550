// UEFI variables in the shell, read through the runtime services.
#include "UefiLayerState.h"

namespace Uefi {

namespace {

// Most variables the utility reads fit the first read; a larger one is read
// again with the size the firmware answered.
constexpr u32 kFirstReadSize = 1024;

}  // namespace

KivStatus ReadEfiVariable(const char* name, const EFI_GUID* guid, u8** data, u32* size) {
  CHAR16 wideName[kNameUnits];
  if (!WidenName(name, wideName)) {
    return KIV_ERR_UNDEFINED;
  }
  const EFI_RUNTIME_SERVICES* runtime = SystemTable()->RuntimeServices;
  u32 blockSize = kFirstReadSize;
  u8* block = static_cast<u8*>(MemAlloc(blockSize));
  if (block == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  UINTN answered = blockSize;
  EFI_STATUS status = runtime->GetVariable(wideName, guid, nullptr, &answered, block);
  if (status == EFI_BUFFER_TOO_SMALL && answered > blockSize && answered <= UINT32_MAX) {
    MemFree(block);
    blockSize = static_cast<u32>(answered);
    block = static_cast<u8*>(MemAlloc(blockSize));
    if (block == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
    // A variable that grew again in between is not chased further.
    status = runtime->GetVariable(wideName, guid, nullptr, &answered, block);
  }
  if (EfiError(status) || answered > blockSize) {
    MemFree(block);
    return KIV_ERR_UNDEFINED;
  }
  *data = block;
  *size = static_cast<u32>(answered);
  return KIV_SUCCESS;
}

}  // namespace Uefi
