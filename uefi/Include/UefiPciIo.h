// The PCI I/O protocol as the firmware lays it out. Slots nobody here calls
// are plain pointers so that the ones called sit at their offsets; host
// tests fill a table of this record with a device model's functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"

enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : uint32_t {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
};

struct EFI_PCI_IO_PROTOCOL;

// Memory or I/O space behind one of the device's BARs.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_STATUS(EFIAPI* Read)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t barIndex, uint64_t offset, UINTN count,
   void* buffer);
  EFI_STATUS(EFIAPI* Write)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t barIndex, uint64_t offset, UINTN count,
   void* buffer);
};

// The device's configuration space.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_STATUS(EFIAPI* Read)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count, void* buffer);
  EFI_STATUS(EFIAPI* Write)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count, void* buffer);
};

struct EFI_PCI_IO_PROTOCOL {
  void* PollMem;
  void* PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  void* GetLocation;
  EFI_STATUS(EFIAPI* Attributes)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, uint64_t attributes, uint64_t* result);
  void* GetBarAttributes;
  void* SetBarAttributes;
  uint64_t RomSize;
  void* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 2 * sizeof(void*));
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 6 * sizeof(void*));
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 15 * sizeof(void*));
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 18 * sizeof(void*));
