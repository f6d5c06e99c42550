// The records of a ROM image, for the utility that reads them and the tools
// that write them: firmware volumes and FFS files as PI defines them, the
// firmware-id record, the EC image header and the EC information block the
// firmware leaves in the E0000h segment. Packed, little-endian, one
// definition each.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "KivUefiTypes.h"

#pragma pack(push, 1)

// The firmware volume header; one block-map entry and its terminator follow.
struct RomVolumeHeader {
  uint8_t ZeroVector[16];    // 0
  EFI_GUID FileSystemGuid;   // 16
  uint64_t FvLength;         // 32
  uint32_t Signature;        // 40: "_FVH"
  uint32_t Attributes;       // 44
  uint16_t HeaderLength;     // 48
  uint16_t Checksum;         // 50: the header's u16 words sum to 0
  uint16_t ExtHeaderOffset;  // 52
  uint8_t Reserved;          // 54
  uint8_t Revision;          // 55
};
static_assert(sizeof(RomVolumeHeader) == 56);
static_assert(offsetof(RomVolumeHeader, FileSystemGuid) == 16);
static_assert(offsetof(RomVolumeHeader, FvLength) == 32);
static_assert(offsetof(RomVolumeHeader, Signature) == 40);
static_assert(offsetof(RomVolumeHeader, HeaderLength) == 48);
static_assert(offsetof(RomVolumeHeader, Checksum) == 50);
static_assert(offsetof(RomVolumeHeader, Revision) == 55);

struct RomBlockMapEntry {
  uint32_t NumBlocks;  // 0
  uint32_t Length;     // 4
};
static_assert(sizeof(RomBlockMapEntry) == 8);

// The extended header that names a volume.
struct RomVolumeExtHeader {
  EFI_GUID FvName;         // 0
  uint32_t ExtHeaderSize;  // 16
};
static_assert(sizeof(RomVolumeExtHeader) == 20);

struct RomFileHeader {
  EFI_GUID Name;           // 0
  uint8_t HeaderChecksum;  // 16: IntegrityCheck.Header
  uint8_t FileChecksum;    // 17: IntegrityCheck.File
  uint8_t Type;            // 18
  uint8_t Attributes;      // 19
  uint8_t Size[3];         // 20: header included
  uint8_t State;           // 23
};
static_assert(sizeof(RomFileHeader) == 24);
static_assert(offsetof(RomFileHeader, HeaderChecksum) == 16);
static_assert(offsetof(RomFileHeader, FileChecksum) == 17);
static_assert(offsetof(RomFileHeader, Attributes) == 19);
static_assert(offsetof(RomFileHeader, Size) == 20);
static_assert(offsetof(RomFileHeader, State) == 23);

struct RomSectionHeader {
  uint8_t Size[3];  // 0: header included
  uint8_t Type;     // 3
};
static_assert(sizeof(RomSectionHeader) == 4);

// "$FID": the identity of the firmware and the OEM activation key, whose
// bytes follow the record's fixed part.
struct RomFirmwareIdRecord {
  char Signature[4];      // 0: "$FID"
  uint8_t StructVersion;  // 4
  uint16_t Size;          // 5: the whole record, key included
  char FirmwareId[9];     // 7: 8 characters and a terminator
  EFI_GUID FirmwareGuid;  // 16
  char VersionText[12];   // 32
  uint8_t Reserved[23];   // 44
  uint32_t OemKeyLength;  // 67
};
static_assert(sizeof(RomFirmwareIdRecord) == 71);
static_assert(offsetof(RomFirmwareIdRecord, StructVersion) == 4);
static_assert(offsetof(RomFirmwareIdRecord, Size) == 5);
static_assert(offsetof(RomFirmwareIdRecord, FirmwareId) == 7);
static_assert(offsetof(RomFirmwareIdRecord, FirmwareGuid) == 16);
static_assert(offsetof(RomFirmwareIdRecord, VersionText) == 32);
static_assert(offsetof(RomFirmwareIdRecord, OemKeyLength) == 67);

// "$ZOREC": the header of an EC image.
struct RomEcImageHeader {
  char Signature[6];      // 0: "$ZOREC"
  uint8_t Zero;           // 6
  uint8_t SkipFirst256;   // 7
  uint8_t Reserved[2];    // 8
  uint16_t Checksum;      // 10: u16 sum of the image's bytes but these two
  uint8_t CoreVersion;    // 12: major in bits 7-6, minor in bits 5-0
  uint8_t OemVersion;     // 13
  uint8_t OemSubVersion;  // 14
  uint8_t Reserved2;      // 15
};
static_assert(sizeof(RomEcImageHeader) == 16);
static_assert(offsetof(RomEcImageHeader, Checksum) == 10);
static_assert(offsetof(RomEcImageHeader, CoreVersion) == 12);

// "$ECB": where the EC image lies in flash and where its version is.
struct RomEcInfoBlock {
  char Signature[4];          // 0: "$ECB"
  uint8_t Flags;              // 4: bit 0 compare versions; bits 4-7 a message
  uint32_t EcStart;           // 5: flash address
  uint32_t EcSize;            // 9
  uint8_t Reserved[4];        // 13
  uint16_t VersionOffset;     // 17: from EcStart
  uint32_t VersionMask;       // 19
  uint16_t MessageOffset[4];  // 23: from E0000h
};
static_assert(sizeof(RomEcInfoBlock) == 31);
static_assert(offsetof(RomEcInfoBlock, EcStart) == 5);
static_assert(offsetof(RomEcInfoBlock, EcSize) == 9);
static_assert(offsetof(RomEcInfoBlock, VersionOffset) == 17);
static_assert(offsetof(RomEcInfoBlock, VersionMask) == 19);
static_assert(offsetof(RomEcInfoBlock, MessageOffset) == 23);

// The header of a multi-tank file (tanks back to back from the file's
// start), found at a multiple of 2048 bytes from the file's start.
struct MultiTankHeader {
  EFI_GUID Signature;  // 0: kMultiTankFileGuid
  uint32_t Reserved;   // 16: not read
  uint32_t TankCount;  // 20
  // 24: uint32_t TankSize[TankCount]
};
static_assert(sizeof(MultiTankHeader) == 24);
static_assert(offsetof(MultiTankHeader, TankCount) == 20);

#pragma pack(pop)

inline constexpr uint32_t kRomVolumeSignature = 0x4856465F;  // "_FVH"
// Header, one block-map entry and the terminator.
inline constexpr uint16_t kRomVolumeHeaderLength = sizeof(RomVolumeHeader) + 2 * sizeof(RomBlockMapEntry);

inline constexpr uint8_t kFfsAttributeChecksum = 0x40;
// The checksum of a file whose data is not summed.
inline constexpr uint8_t kFfsFixedChecksum = 0xAA;
// Header valid, data valid, with the erase polarity of the volumes (0xFF).
inline constexpr uint8_t kFfsStateValid = 0xF8;
inline constexpr uint8_t kFfsTypeRaw = 0x01;
inline constexpr uint8_t kFfsTypeFreeform = 0x02;
inline constexpr uint8_t kFfsTypeDriver = 0x07;
inline constexpr uint8_t kFfsTypePad = 0xF0;
inline constexpr uint8_t kSectionTypeRaw = 0x19;

// The volumes' attributes: erase polarity (0x800) and the usual read, write
// and alignment capabilities.
inline constexpr uint32_t kRomVolumeAttributes = 0x0004FEFF;

inline constexpr EFI_GUID kFfs2FileSystemGuid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kNvramVolumeGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// Hole n is named 05CA01FC + n, the rest shared.
inline constexpr EFI_GUID kRomHoleGuidBase = {
    0x05CA01FC, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}};
inline constexpr uint32_t kRomHoleCount = 16;
inline constexpr EFI_GUID kSlpHoleGuids[2] = {
    {0x996AA1E0, 0x1E8C, 0x4F36, {0xB5, 0x19, 0xA1, 0x70, 0xA2, 0x06, 0xFC, 0x14}},
    {0x69009842, 0x63F2, 0x43DB, {0x96, 0x4B, 0xEF, 0xAD, 0x1C, 0x39, 0xEC, 0x85}},
};
// The firmware-id file and the GUID its data starts with.
inline constexpr EFI_GUID kFidFileGuid = {0x3FD1D3A2, 0x99F7, 0x420B, {0xBC, 0x69, 0x8B, 0xB1, 0xD4, 0x92, 0xA3, 0x32}};
inline constexpr EFI_GUID kFidDataGuid = {0x2EBE0275, 0x6458, 0x4AF9, {0x91, 0xED, 0xD3, 0xF4, 0xED, 0xB1, 0x00, 0xAA}};
// The embedded signed header: an FFS file of this name, and further on this
// GUID, with the signed-image header after the file's name.
inline constexpr EFI_GUID kEmbeddedHeaderFileGuid = {
    0x414D94AD, 0x998D, 0x47D2, {0xBF, 0xCD, 0x4E, 0x88, 0x22, 0x41, 0xDE, 0x32}};
inline constexpr EFI_GUID kEmbeddedHeaderEndGuid = {
    0x5A88641B, 0xBBB9, 0x4AA6, {0x80, 0xF7, 0x49, 0x8A, 0xE4, 0x07, 0xC3, 0x1F}};
// The name of the recovery volume, in its extended header.
inline constexpr EFI_GUID kRecoveryVolumeGuid = {
    0x9F8B1DEF, 0xB62B, 0x45F3, {0x82, 0x82, 0xBF, 0xD7, 0xEA, 0x19, 0x80, 0x1B}};
// 5BEC715A-23DE-43A9-8F4C-10FAD698DE15: a multi-tank file's header.
inline constexpr EFI_GUID kMultiTankFileGuid = {
    0x5BEC715A, 0x23DE, 0x43A9, {0x8F, 0x4C, 0x10, 0xFA, 0xD6, 0x98, 0xDE, 0x15}};
inline constexpr uint32_t kMultiTankHeaderAlignment = 2048;
