// The PEI services table, PPI and notify descriptors and the PPIs the
// platform modules use, laid out as the PEI core lays them out. Slots no
// module here calls are plain pointers so that the called ones sit at their
// offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PiHob.h"
#include "UefiBaseTypes.h"
#include "UefiSystemTable.h"

using EFI_PEI_FV_HANDLE = void*;
using EFI_PEI_FILE_HANDLE = void*;
// AllocatePages counts in these pages, so a byte size is rounded up first: 10000 bytes need (10000
// + 4095) / 4096 = 3 pages.
inline constexpr uint64_t EFI_PAGE_SIZE = 4096;

// Declared ahead because the notify entry point and every service below take a const
// EFI_PEI_SERVICES** before the table itself is defined.
struct EFI_PEI_SERVICES;

inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// The union of the two notify kinds, 0x20 | 0x40 = 0x60, for testing whether a descriptor's Flags
// name any notify kind.
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// OR-ed into the Flags of the last descriptor of an array, so one install or notify call can
// register several entries.
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// Guid names the interface and Ppi points at it. Without packing, x64 puts four bytes of padding
// after Flags, which matches the PEI core's own layout.
struct EFI_PEI_PPI_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  const void* Ppi;
};

// Declared ahead because the entry-point type takes a pointer to it while the struct holds that
// type.
struct EFI_PEI_NOTIFY_DESCRIPTOR;
using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
// Same layout as the PPI descriptor with Notify in place of Ppi; its Flags carry the notify bits,
// not EFI_PEI_PPI_DESCRIPTOR_PPI.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

using EFI_PEIM_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);

// Information on a file of a firmware volume.
struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  uint8_t FileType;
  uint32_t FileAttributes;
  void* Buffer;  // the file's data, after its header
  uint32_t BufferSize;
};
// Checks that natural alignment leaves three padding bytes after FileType at 16, so FileAttributes
// lands at 20.
static_assert(offsetof(EFI_FV_FILE_INFO, FileAttributes) == 20);

struct EFI_FV_INFO {
  uint32_t FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  void* FvStart;
  uint64_t FvSize;
};

// Modules receive a pointer to a pointer to this table and pass that same double pointer back as
// each service's first argument.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* InstallPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  void* ReInstallPpi;
  // Instance picks among several installs of the same GUID, counting from 0.
  EFI_STATUS(EFIAPI* LocatePpi)
  (const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
   void** Ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
  EFI_STATUS(EFIAPI* GetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
  EFI_STATUS(EFIAPI* GetHobList)(const EFI_PEI_SERVICES** PeiServices, void** HobList);
  // The length is rounded up to a multiple of 8 and stored in the HOB.
  EFI_STATUS(EFIAPI* CreateHob)(const EFI_PEI_SERVICES** PeiServices, uint16_t Type, uint16_t Length, void** Hob);
  // Instance counts volumes from 0; calling with 0, 1, 2 and so on walks the volumes until an
  // error status comes back.
  EFI_STATUS(EFIAPI* FfsFindNextVolume)
  (const EFI_PEI_SERVICES** PeiServices, UINTN Instance, EFI_PEI_FV_HANDLE* VolumeHandle);
  void* FfsFindNextFile;
  void* FfsFindSectionData;
  void* InstallPeiMemory;
  EFI_STATUS(EFIAPI* AllocatePages)
  (const EFI_PEI_SERVICES** PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  void* AllocatePool;
  void* CopyMem;
  void* SetMem;
  void* ReportStatusCode;
  void* ResetSystem;
  void* CpuIo;
  void* PciCfg;
  void* FfsFindFileByName;
  void* FfsGetFileInfo;
  void* FfsGetVolumeInfo;
  void* RegisterForShadow;
  void* FindSectionData3;
  void* FfsGetFileInfo2;
  void* ResetSystem2;
  void* FreePages;
};
// Hdr is 24 bytes, so the first service sits at 24.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
// CreateHob is the eighth pointer (index 7); on x64 that puts it at 24 + 56 = 80.
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 24 + 7 * sizeof(void*));
// AllocatePages is index 12, 24 + 96 = 120 on x64.
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 24 + 12 * sizeof(void*));
// FreePages is the last slot, index 27, 24 + 216 = 240 on x64, so every placeholder between them
// must stay.
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 24 + 27 * sizeof(void*));

// The firmware volume PPI, of the volumes in the firmware file system 2
// format.
struct EFI_PEI_FIRMWARE_VOLUME_PPI {
  void* ProcessVolume;
  void* FindFileByType;
  EFI_STATUS(EFIAPI* FindFileByName)
  (const EFI_PEI_FIRMWARE_VOLUME_PPI* This, const EFI_GUID* FileName, EFI_PEI_FV_HANDLE* FvHandle,
   EFI_PEI_FILE_HANDLE* FileHandle);
  EFI_STATUS(EFIAPI* GetFileInfo)
  (const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);
  EFI_STATUS(EFIAPI* GetVolumeInfo)
  (const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_PEI_FV_HANDLE FvHandle, EFI_FV_INFO* VolumeInfo);
  void* FindSectionByType;
  void* GetFileInfo2;
  void* FindSectionByType2;
  // Data fields come after the nine pointer slots, so none of the slots shift.
  uint32_t Signature;
  uint32_t Revision;
};
// GetVolumeInfo is the fifth slot (index 4), 32 on x64.
static_assert(offsetof(EFI_PEI_FIRMWARE_VOLUME_PPI, GetVolumeInfo) == 4 * sizeof(void*));

inline constexpr uint8_t EFI_SECTION_RAW = 0x19;

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  // DataSize is in and out: it gives the room in Data and returns the variable's size.
  EFI_STATUS(EFIAPI* GetVariable)
  (const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16* VariableName, const EFI_GUID* VariableGuid,
   uint32_t* Attributes, UINTN* DataSize, void* Data);
  void* NextVariableName;
};

// Dynamic PCDs by token number of the default token space; the DXE PCD
// protocol has the same layout.
struct PCD_PPI {
  void* SetSku;
  // The getters and setters take no self pointer; only the token number selects the value.
  uint8_t(EFIAPI* Get8)(UINTN TokenNumber);
  uint16_t(EFIAPI* Get16)(UINTN TokenNumber);
  uint32_t(EFIAPI* Get32)(UINTN TokenNumber);
  uint64_t(EFIAPI* Get64)(UINTN TokenNumber);
  void*(EFIAPI* GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(UINTN TokenNumber);
  void* Get8Ex;
  void* Get16Ex;
  void* Get32Ex;
  void* Get64Ex;
  void* GetPtrEx;
  void* GetBoolEx;
  void* GetSizeEx;
  EFI_STATUS(EFIAPI* Set8)(UINTN TokenNumber, uint8_t Value);
  EFI_STATUS(EFIAPI* Set16)(UINTN TokenNumber, uint16_t Value);
  EFI_STATUS(EFIAPI* Set32)(UINTN TokenNumber, uint32_t Value);
  EFI_STATUS(EFIAPI* Set64)(UINTN TokenNumber, uint64_t Value);
  EFI_STATUS(EFIAPI* SetPtr)(UINTN TokenNumber, UINTN* SizeOfBuffer, void* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(UINTN TokenNumber, BOOLEAN Value);
  void* Set8Ex;
  void* Set16Ex;
  void* Set32Ex;
  void* Set64Ex;
  void* SetPtrEx;
  void* SetBoolEx;
  void* CallbackOnSet;
  void* CancelCallback;
  void* GetNextToken;
  void* GetNextTokenSpace;
};
// Set8 comes after SetSku, the seven plain getters and the seven Ex getters: 1 + 7 + 7 = 15.
static_assert(offsetof(PCD_PPI, Set8) == 15 * sizeof(void*));
// 15 + 6 setters + 6 Ex setters + 4 trailing slots = 31 pointers.
static_assert(sizeof(PCD_PPI) == 31 * sizeof(void*));

// Standard names of PEI.
inline constexpr EFI_GUID gEfiDxeIplPpiGuid = {
    0x0AE8CE5D, 0xE448, 0x4437, {0xA8, 0xD7, 0xEB, 0xF5, 0xF1, 0x94, 0xF7, 0x31}};
inline constexpr EFI_GUID gEfiEndOfPeiSignalPpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
inline constexpr EFI_GUID gPcdPpiGuid = {0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
