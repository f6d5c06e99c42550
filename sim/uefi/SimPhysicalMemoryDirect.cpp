// Physical memory in the UEFI test build: the application runs with
// physical memory identity-mapped, so the requests the utility places at a
// physical address are read and answered where they lie.
//
// What the machine keeps in its memory (the Linux build's dev/mem) comes as
// dev/mem-pieces, made by the test from dev/mem: records of {u64 address,
// u64 length, u32 stored, stored bytes}, the range's first bytes; the rest
// of the range is zero. Each range is taken from the firmware's free memory
// at its own address, so the guest needs memory there, and nothing else of
// the guest lives in it while the run uses it.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "ByteReader.h"
#include "SimFirmware.h"
#include "SimPhysicalMemory.h"
#include "SimStorage.h"
#include "UefiLayerState.h"

namespace {

constexpr u64 kPageSize = 4096;
constexpr u64 kRecordHeaderSize = 20;

struct HeldRange {
  u64 Address;
  UINTN Pages;
};
constinit std::vector<HeldRange> mHeld;

// The range's pages taken and filled; false when the firmware has them
// (or no memory) there.
bool PlaceRange(u64 address, u64 length, const ByteReader& stored) {
  const u64 first = address & ~(kPageSize - 1);
  if (length == 0 || address > UINTPTR_MAX || length > UINTPTR_MAX - address) {
    return false;
  }
  const u64 pages = (address + length - first + kPageSize - 1) / kPageSize;
  u64 taken = first;
  if (Uefi::BootServices()->AllocatePages(AllocateAddress, EfiBootServicesData, static_cast<UINTN>(pages), &taken) !=
          EFI_SUCCESS ||
      taken != first) {
    return false;
  }
  mHeld.push_back({first, static_cast<UINTN>(pages)});
  u8* bytes = reinterpret_cast<u8*>(static_cast<uintptr_t>(address));
  memset(bytes, 0, static_cast<size_t>(length));
  return stored.ReadBytes(0, bytes, stored.Size());
}

}  // namespace

void SimPhysicalMemoryOpen(const std::string& root) {
  SimPhysicalMemoryClose();
  const std::optional<std::vector<u8>> pieces = SimReadFileBytes(root + "/dev/mem-pieces");
  if (!pieces) {
    return;
  }
  const ByteReader reader(pieces->data(), pieces->size());
  for (u64 at = 0; at < reader.Size();) {
    u64 address = 0;
    u64 length = 0;
    u32 storedSize = 0;
    ByteReader stored;
    if (!reader.ReadU64(at, &address) || !reader.ReadU64(at + 8, &length) || !reader.ReadU32(at + 16, &storedSize) ||
        storedSize > length || !reader.Sub(at + kRecordHeaderSize, storedSize, &stored)) {
      printf("simulated machine: dev/mem-pieces is cut short\n");
      return;
    }
    if (!PlaceRange(address, length, stored)) {
      printf("simulated machine: no free memory at 0x%x for 0x%x bytes\n", static_cast<unsigned>(address),
             static_cast<unsigned>(length));
    }
    at += kRecordHeaderSize + storedSize;
  }
}

void SimPhysicalMemoryClose() {
  for (const HeldRange& range : mHeld) {
    (void)Uefi::BootServices()->FreePages(range.Address, range.Pages);
  }
  mHeld.clear();
}

bool SimInPhysicalMemory(u64 address, u64 size) { return Uefi::PhysicalPointer(address, size) != nullptr; }

std::span<u8> SimPhysicalPiece(u64 address, u64 size) {
  const void* bytes = Uefi::PhysicalPointer(address, size);
  if (bytes == nullptr || size == 0) {
    return {};
  }
  return {static_cast<u8*>(const_cast<void*>(bytes)), static_cast<size_t>(size)};
}
