// What the file protocols of UefiSystemTable.h read and write: the file
// information record, its time stamps, and the GUIDs that name them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"
#include "UefiSystemTable.h"

inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = kEfiErrorBit | 8;

struct EFI_FILE_INFO {
  uint64_t Size;  // of this record with its name
  uint64_t FileSize;
  uint64_t PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  uint64_t Attribute;
  // CHAR16 FileName[] follows, null-terminated
};
static_assert(sizeof(EFI_FILE_INFO) == 80);

inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiPartTypeSystemPartGuid = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
