// Builders of what the FMP payload apply driver reads: the standard
// compressor's stream format (literals only), sections, FFS files, a
// firmware volume that names itself in its extended header, FMP capsules
// and their payloads. The tests, the fuzz target and its seeds share them.
#pragma once

#include <span>
#include <cstddef>
#include <vector>

#include "KivBase.h"
#include "PiHob.h"
#include "PiFirmwareVolume.h"
#include "PiPei.h"

// A stream of the standard compression format (its 8-byte header first)
// that codes every byte as a literal: one block, 8-bit codes, of at most
// 0xFFFF bytes (the rest of data is left out).
std::vector<u8> EfiLiteralStream(std::span<const u8> data);

std::vector<u8> Section(u8 type, const std::vector<u8>& body);
std::vector<u8> CompressionSection(const std::vector<u8>& inner, u8 compressionType = EFI_STANDARD_COMPRESSION);
std::vector<u8> GuidDefinedSection(const EFI_GUID& definition, const std::vector<u8>& inner);
std::vector<u8> FfsFile(const EFI_GUID& name, u8 type, const std::vector<u8>& contents);
// A volume of the firmware file system 2 format whose extended header
// names it; files are laid at 8-byte boundaries.
std::vector<u8> FirmwareVolume(const EFI_GUID& name, const std::vector<std::vector<u8>>& files);

struct PayloadSpec {
  u32 Version = 3;
  EFI_GUID Type{};
  u8 Index = 1;
  std::vector<u8> Image;
  std::vector<u8> VendorCode;
  u64 HardwareInstance = 0;
};
std::vector<u8> FmpPayloadItem(const PayloadSpec& spec);
std::vector<u8> FmpCapsule(const std::vector<std::vector<u8>>& drivers, const std::vector<std::vector<u8>>& payloads);
// The capsule file (of any type but raw) holding these bytes.
std::vector<u8> CapsuleFile(const std::vector<u8>& contents, u8 type = 0x0B);
// The capsule as the capsule file of a capsule volume, in a raw section.
std::vector<u8> CapsuleVolumeOf(const std::vector<u8>& capsule);

// An NIC image as the driver's device-id check reads it: an authentication
// record of `certificateLength` bytes behind the 8-byte count, then the
// "MSS1" header and a final image whose u16 at 26 is the device id.
std::vector<u8> NicPayloadImage(u16 deviceId, u32 certificateLength = 24);

inline constexpr EFI_GUID kTestSectionGuid = {
    0x1C3B2A10, 0x4D5E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
