// Firmware volumes, the files of the firmware file system 2 format and
// their sections, and the two protocols that unpack encapsulated sections,
// laid out as the firmware lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"

#pragma pack(push, 1)
// The start of a volume; its block map follows.
struct EFI_FIRMWARE_VOLUME_HEADER {
  uint8_t ZeroVector[16];    // offset 0
  EFI_GUID FileSystemGuid;   // offset 16
  uint64_t FvLength;         // offset 32, the whole volume
  uint32_t Signature;        // offset 40, "_FVH"
  uint32_t Attributes;       // offset 44
  uint16_t HeaderLength;     // offset 48, where the first file starts
  uint16_t Checksum;         // offset 50
  uint16_t ExtHeaderOffset;  // offset 52, 0: no extended header
  uint8_t Reserved;          // offset 54
  uint8_t Revision;          // offset 55
};
// The extended header begins with the volume's name.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;         // offset 0
  uint32_t ExtHeaderSize;  // offset 16
};
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;            // offset 0
  uint16_t IntegrityCheck;  // offset 16
  uint8_t Type;             // offset 18
  uint8_t Attributes;       // offset 19
  uint8_t Size[3];          // offset 20, the whole file with this header
  uint8_t State;            // offset 23
};
// Size 0xFFFFFF marks the extended form: the size is the u32 at offset 4
// and the header is 8 bytes long.
struct EFI_COMMON_SECTION_HEADER {
  uint8_t Size[3];  // offset 0, the whole section with its header
  uint8_t Type;     // offset 3
};
// After the common header.
struct EFI_COMPRESSION_SECTION_BODY {
  uint32_t UncompressedLength;  // offset 0
  uint8_t CompressionType;      // offset 4
};
struct EFI_GUID_DEFINED_SECTION_BODY {
  EFI_GUID SectionDefinitionGuid;  // offset 0
  uint16_t DataOffset;             // offset 16
  uint16_t Attributes;             // offset 18
};
#pragma pack(pop)
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 56);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(sizeof(EFI_COMPRESSION_SECTION_BODY) == 5);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION_BODY) == 20);

inline constexpr uint32_t EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr uint8_t EFI_SECTION_COMPRESSION = 0x01;
inline constexpr uint8_t EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr uint8_t EFI_NOT_COMPRESSED = 0x00;
inline constexpr uint8_t EFI_STANDARD_COMPRESSION = 0x01;
inline constexpr uint32_t kSectionSizeExtended = 0xFFFFFF;

inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = kEfiErrorBit | 4;

// The standard decompression of compression sections.
struct EFI_DECOMPRESS_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfo)
  (EFI_DECOMPRESS_PROTOCOL* self, void* source, uint32_t sourceSize, uint32_t* destinationSize, uint32_t* scratchSize);
  EFI_STATUS(EFIAPI* Decompress)
  (EFI_DECOMPRESS_PROTOCOL* self, void* source, uint32_t sourceSize, void* destination, uint32_t destinationSize,
   void* scratch, uint32_t scratchSize);
};

// The protocol named by a GUID-defined section's definition GUID. With
// *outputBuffer null on entry it allocates the output from pool, which the
// caller frees.
struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL {
  EFI_STATUS(EFIAPI* ExtractSection)
  (EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* self, const void* inputSection, void** outputBuffer, UINTN* outputSize,
   uint32_t* authenticationStatus);
};

inline constexpr EFI_GUID kEfiDecompressProtocolGuid = {
    0xD8117CFE, 0x94A6, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
