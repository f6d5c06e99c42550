// The Tallow memory with its IoTrap, and the QZ function's presence on the
// PCI bus: the Tallow update mode's exchanges outside the HXPR requests.
#include "TallowHardware.h"

#include <string.h>

#include "KivCore.h"

namespace {

// The QZ interface's PCI function, bus 0 device 22 function 0, register 0,
// through the configuration mechanism of ports 0xCF8 and 0xCFC.
constexpr u16 kPciAddressPort = 0xCF8;
constexpr u16 kPciDataPort = 0xCFC;
constexpr u32 kQzPciAddress = 0x8000B000;
constexpr u32 kPciNoDevice = 0xFFFFFFFF;

}  // namespace

bool TallowPackageFits(u64 memorySize, u64 bodySize, u64 certificateSize, bool withCertificate) {
  if (bodySize + certificateSize > memorySize) {
    return false;
  }
  if (!withCertificate || certificateSize == 0) {
    return true;
  }
  return memorySize >= kTallowCertificateSlot && certificateSize <= kTallowCertificateSlot &&
         bodySize <= memorySize - kTallowCertificateSlot;
}

TallowStatus PlaceTallowPackage(const TallowMemory& memory, const u8* body, u32 bodySize, const u8* certificate,
                                u32 certificateSize, bool placeCertificate, bool trigger) {
  // SizeMb comes from a byte of the KTNV data; a larger value is no
  // memory this interface describes. A package is a flash write: none
  // once the machine goes down or an update waits for the next start.
  if (!FlashWritesAllowed() || memory.Address == 0 || memory.SizeMb == 0 || memory.SizeMb > 0xFF ||
      memory.IoTrapPort == 0) {
    return kTallowStatusNotPlaced;
  }
  const u32 memorySize = memory.SizeMb << 20;
  // The status is read back from where the body's first bytes were put: a
  // body too short to cover it could pass for an answer the firmware never
  // gave.
  TallowStatus placed;
  if (bodySize < sizeof placed || !TallowPackageFits(memorySize, bodySize, certificateSize, placeCertificate)) {
    return kTallowStatusNotPlaced;
  }
  memcpy(&placed, body, sizeof placed);
  u8* mapped = static_cast<u8*>(gOsServices->MapPhysicalMemory(memory.Address, memorySize));
  if (mapped == nullptr) {
    return kTallowStatusNotPlaced;
  }
  memcpy(mapped, body, bodySize);
  if (placeCertificate) {
    memcpy(mapped + memorySize - kTallowCertificateSlot, certificate, certificateSize);
  }
  if (trigger) {
    // The firmware has taken the package when the write returns: a write of
    // the run.
    BeginUpdateWrite();
    gOsServices->IoWrite16(static_cast<u16>(memory.IoTrapPort), 0);
  }
  TallowStatus status;
  memcpy(&status, mapped, sizeof status);
  (void)gOsServices->UnmapPhysicalMemory(mapped, memorySize);
  // What was placed there, still: the firmware did not answer.
  if (memcmp(&status, &placed, sizeof status) == 0) {
    return kTallowStatusNotPlaced;
  }
  return status;
}

bool QzPciFunctionPresent() {
  gOsServices->IoWrite32(kPciAddressPort, kQzPciAddress);
  return gOsServices->IoRead32(kPciDataPort) != kPciNoDevice;
}
