// Builds ROM images for tests, benchmarks and simulated machines: a BIOS
// image laid out over a block table (NVRAM, non-critical blocks, EC area,
// main block, boot block), made of firmware volumes and FFS files with their
// checksums, the ROM holes and SLP holes, the firmware-id file with its
// "$FID" record and an EC image; optionally wrapped in a signed-image header
// or followed by a recovery volume; and faults on request. The same options
// and seed give the same bytes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "FlashRecords.h"
#include "KivUefiTypes.h"

using Bytes = std::vector<uint8_t>;

// The flash layout the machine profiles and the images share, from flash
// address 0 up: NVRAM 512 KiB, non-critical blocks 256 KiB, the EC area
// (EcSize bytes, none when 0), the main block, the boot block in the top
// 256 KiB. Sizes are multiples of 64 KiB.
struct RomShape {
  uint32_t RomSize = 16 * 1024 * 1024;
  uint32_t EcSize = 0;
};
// The shape's regions cut into rows of rowSize bytes (0: one row each).
// Empty when the shape is not one (sizes not multiples of 64 KiB, or no room
// for a main block of 1 MiB).
std::vector<BlockInfo> RomShapeRows(const RomShape& shape, uint32_t rowSize);

// A whole flash: the BIOS region starts here, behind the descriptor, GbE
// and QZ regions.
inline constexpr uint32_t kQzBiosRegionBase = 0x20000;
// The bytes in front of the BIOS region: the descriptor region with its
// signature at 16, the other regions filled with a pattern of seed.
Bytes BuildQzRegionBytes(uint8_t seed);

// Faults, each changing only what it names (and the checksum that covers it,
// so that no other check fails with it).
enum RomFault : uint32_t {
  kRomFaultVolumeChecksum = 1u << 0,  // the main volume's header checksum is one off
  kRomFaultFileHeader = 1u << 1,      // the first main file's header checksum is one off
  kRomFaultFileData = 1u << 2,        // the first main file's data checksum is one off
  kRomFaultFirmwareId = 1u << 3,      // "$FID" holds another id (its first character)
  kRomFaultFirmwareGuid = 1u << 4,    // "$FID" holds another GUID (its last byte)
  kRomFaultMissingFid = 1u << 5,      // the firmware-id file holds no "$FID" signature
  kRomFaultWrongSize = 1u << 6,       // 64 KiB of 0xFF follow the image
  kRomFaultHoleDiffers = 1u << 7,     // the first hole's data is other bytes
  kRomFaultFidVersion = 1u << 8,      // "$FID" of StructVersion 3, which has no key area
};
// The faults' names ("volume-checksum", ...), as the tool takes them.
struct RomFaultName {
  const char* Name;
  RomFault Fault;
};
extern const RomFaultName kRomFaultNames[9];

inline constexpr EFI_GUID kDefaultFirmwareGuid = {
    0x6B1D5E0A, 0x3C47, 0x4E21, {0x9A, 0x58, 0x2F, 0x0D, 0x71, 0xC4, 0x8E, 0x33}};

// The file whose presence in the flash tells the utility to announce a new
// OEM activation key with the firmware's other notice SMI.
inline constexpr EFI_GUID kOaNotifyFileGuid = {
    0xC8CA0BB8, 0x67DA, 0x4883, {0x8C, 0xFC, 0x91, 0x80, 0xCB, 0x9E, 0xEC, 0x68}};

struct RomBuildOptions {
  // The block table the image follows; its sizes add up to the BIOS image.
  std::vector<BlockInfo> Rows;
  // Seeds the content of files, holes, non-critical blocks and the EC image.
  uint32_t Seed = 1;
  EFI_GUID FirmwareGuid = kDefaultFirmwareGuid;
  std::string FirmwareId = "KIVR0100";  // 8 characters
  std::string OemKey;                   // the OEM activation key's bytes
  // The key area's length: the key, then 0xFF (an empty key: a blank
  // area). 0: the key's own length.
  uint32_t OemKeySize = 0;
  bool Fid = true;             // the firmware-id file
  uint16_t RomHoles = 0xFFFF;  // bit n: ROM hole n
  bool SlpHoles = true;
  bool OaNotifyFile = false;  // the OA notification file, in the main volume
  bool SignedHeader = false;  // a signed-image header in front
  // The BIOS image carries its signed-image header inside, in a file of
  // the main volume (TestSignature.h). Not with a signed header in front.
  bool EmbeddedSignedHeader = false;
  bool Recovery = false;  // a recovery volume behind the BIOS image
  // The whole flash: BuildQzRegionBytes (the seed's low byte) in front of
  // the BIOS region. Not with a signed header or a recovery volume.
  bool WholeFlash = false;
  uint32_t Faults = 0;  // RomFault bits
  // The EC image's version bytes from its header's CoreVersion on: core,
  // OEM, OEM sub-version (the "$ECB" mask covers these three).
  uint32_t EcVersion = 0x034241;
};

// Every offset is one in the file written.
struct RomVolumePlace {
  uint32_t Offset;
  uint32_t Length;
  EFI_GUID FileSystem;
  const char* Role;  // "nvram", "main", "boot", "recovery"
};
struct RomFilePlace {
  uint32_t Offset;
  uint32_t Size;  // header included
  EFI_GUID Name;
  uint8_t Type;
  uint8_t Attributes;
};
struct RomHolePlace {
  uint32_t Index;   // hole n, or SLP hole 0 and 1
  uint32_t Offset;  // of the FFS file
  uint32_t Size;    // header included
};
struct RomImage {
  Bytes Data;
  uint32_t BiosOffset = 0;  // where the BIOS image starts
  uint32_t BiosSize = 0;    // the sum of the rows
  uint32_t SignedHeaderSize = 0;
  uint32_t EmbeddedHeaderOffset = 0;  // the embedded signed header; 0: none
  bool WholeFlash = false;            // the descriptor's signature at 16
  std::vector<RomVolumePlace> Volumes;
  std::vector<RomFilePlace> Files;
  std::vector<RomHolePlace> Holes;
  std::vector<RomHolePlace> SlpHoles;
  bool HasFid = false;
  uint32_t FidFileOffset = 0;  // the firmware-id file
  uint32_t FidOffset = 0;      // its "$FID" record (where it would be when missing)
  bool HasEc = false;
  uint32_t EcOffset = 0;  // the EC image, its "$ZOREC" header at its start
  uint32_t EcSize = 0;
};

// False with the reason when the rows leave no room for what was asked (no
// main or boot block, holes that do not fit).
bool BuildRomImage(const RomBuildOptions& options, RomImage* image, std::string* error);

// The "$ECB" record that matches the image: its EC area at the flash address
// it has in the BIOS image, the EC version (the u32 from the header's
// CoreVersion) compared under mask 0x00FFFFFF. Empty without an EC image.
Bytes BuildEcInfoBlock(const RomImage& image);

// A multi-tank file: the tanks back to back from offset 0, then, at the next
// multiple of 2048, the header (MultiTankHeader, RomRecords.h) with each
// tank's size.
Bytes BuildMultiTankFile(const std::vector<Bytes>& tanks);
// Where BuildMultiTankFile puts the header behind tanks of these sizes.
uint32_t MultiTankHeaderOffset(uint64_t tanksSize);

// What the image holds, one line per volume, file, hole, "$FID" and EC image,
// with offsets in hexadecimal.
std::string FormatRomLayout(const RomImage& image);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case.
std::string RomGuidText(const EFI_GUID& guid);
bool ParseRomGuid(const std::string& text, EFI_GUID* guid);

// The builder's words, shared by mkrom and mkmachine's --rom:
//   --rom-size BYTES --ec-size BYTES --seed N --guid GUID --id TEXT
//   --oem-key TEXT --oem-key-size N --holes MASK --no-slp --no-fid --signed --recovery
//   --whole-flash --fault NAME (repeated)
// Words it does not know are left in rest in their order. False with the
// reason for a word it knows whose value is wrong.
bool ParseRomWords(const std::vector<std::string>& words, RomShape* shape, RomBuildOptions* options,
                   std::vector<std::string>* rest, std::string* error);
extern const char kRomWordsUsage[];
