// Physical memory in the UEFI test build: the application runs with
// physical memory identity-mapped, so the requests the utility places at a
// physical address are read and answered where they lie.
#include "SimFirmware.h"
#include "SimPhysicalMemory.h"
#include "UefiLayerState.h"

void SimPhysicalMemoryOpen(const std::string&) {}

void SimPhysicalMemoryClose() {}

bool SimInPhysicalMemory(u64 address, u64 size) { return Uefi::PhysicalPointer(address, size) != nullptr; }

std::span<u8> SimPhysicalPiece(u64 address, u64 size) {
  const void* bytes = Uefi::PhysicalPointer(address, size);
  if (bytes == nullptr || size == 0) {
    return {};
  }
  return {static_cast<u8*>(const_cast<void*>(bytes)), static_cast<size_t>(size)};
}
