/*
 * Builds the byte images of firmware structures for tests: sections, FFS files, firmware volumes,
 * FMP payload items and capsules, a NIC payload image, and a standard compression stream of
 * literals only. Builders nest by value, Section bodies going into FfsFile and files into
 * FirmwareVolume, and CapsuleVolumeOf wraps a capsule in a raw section of one file in one volume.
 * Put copies a value's memory, so multi-byte fields come out in host byte order.
 */
#include "CapsuleImageBuilder.h"

#include <algorithm>
#include <cstring>

#include "CapsuleVolume.h"
#include "PiHob.h"
#include "PiPei.h"

namespace {

// Appended by resize and copy: GCC 12 takes a range insert into an empty
// vector for an overflow in the 32-bit build.
void PutRaw(std::vector<u8>& bytes, const void* data, size_t size) {
  size_t at = bytes.size();
  bytes.resize(at + size);
  // The check keeps memcpy from a null source, which data() of an empty vector may be.
  if (size != 0) {
    std::memcpy(bytes.data() + at, data, size);
  }
}

template <typename Value>
void Put(std::vector<u8>& bytes, const Value& value) {
  PutRaw(bytes, &value, sizeof(Value));
}

void PutBytes(std::vector<u8>& bytes, const std::vector<u8>& more) { PutRaw(bytes, more.data(), more.size()); }

// Packs bits most significant first: Bits(0, 5) then Bits(10, 5) give 00000 01010, so the first
// byte is 0x02 and bits 10 wait in mCurrent.
class BitWriter {
 public:
  void Bits(u32 value, u32 count) {
    for (u32 bit = count; bit > 0; bit--) {
      mCurrent = static_cast<u8>((u32{mCurrent} << 1) | ((value >> (bit - 1)) & 1u));
      if (++mFilled == 8) {
        mBytes.push_back(mCurrent);
        mCurrent = 0;
        mFilled = 0;
      }
    }
  }
  std::vector<u8> Finish() {
    // The last partial byte is padded with zero bits on the right: 101 becomes 0xA0.
    if (mFilled != 0) {
      mBytes.push_back(static_cast<u8>(mCurrent << (8 - mFilled)));
    }
    return mBytes;
  }

 private:
  std::vector<u8> mBytes;
  u8 mCurrent = 0;
  u32 mFilled = 0;
};

}  // namespace

std::vector<u8> EfiLiteralStream(std::span<const u8> data) {
  // One block: at most 0xFFFF symbols.
  data = data.first(std::min<size_t>(data.size(), 0xFFFF));
  // The output is the 32-bit stream length, the 32-bit original length, then the stream; 3 data
  // bytes take 43 header bits plus 24, 67 bits in 9 bytes.
  BitWriter writer;
  writer.Bits(static_cast<u32>(data.size()), 16);
  // The code-length code: one symbol (10: length 8), coded in 0 bits.
  writer.Bits(0, 5);
  writer.Bits(10, 5);
  // 256 literal codes of length 8: a literal's code is the byte itself.
  writer.Bits(256, 9);
  // The position code: one symbol, never used.
  writer.Bits(0, 4);
  writer.Bits(0, 4);
  for (u8 byte : data) {
    writer.Bits(byte, 8);
  }
  std::vector<u8> stream = writer.Finish();
  std::vector<u8> bytes;
  Put(bytes, static_cast<u32>(stream.size()));
  Put(bytes, static_cast<u32>(data.size()));
  PutBytes(bytes, stream);
  return bytes;
}

std::vector<u8> Section(u8 type, const std::vector<u8>& body) {
  u32 size = static_cast<u32>(body.size() + 4);
  // The size counts the 4-byte header: a 10-byte body gives 0E 00 00 then the type.
  std::vector<u8> bytes = {static_cast<u8>(size), static_cast<u8>(size >> 8), static_cast<u8>(size >> 16), type};
  PutBytes(bytes, body);
  return bytes;
}

std::vector<u8> CompressionSection(const std::vector<u8>& inner, u8 compressionType) {
  std::vector<u8> body;
  // The uncompressed length is the inner size either way; any type but EFI_STANDARD_COMPRESSION
  // stores inner unchanged.
  Put(body, EFI_COMPRESSION_SECTION_BODY{static_cast<u32>(inner.size()), compressionType});
  PutBytes(body, compressionType == EFI_STANDARD_COMPRESSION ? EfiLiteralStream(inner) : inner);
  return Section(EFI_SECTION_COMPRESSION, body);
}

std::vector<u8> GuidDefinedSection(const EFI_GUID& definition, const std::vector<u8>& inner) {
  std::vector<u8> body;
  // The data offset is the section header plus this body, so inner sections follow directly.
  Put(body, EFI_GUID_DEFINED_SECTION_BODY{definition, 4 + sizeof(EFI_GUID_DEFINED_SECTION_BODY), 0});
  PutBytes(body, inner);
  return Section(EFI_SECTION_GUID_DEFINED, body);
}

std::vector<u8> FfsFile(const EFI_GUID& name, u8 type, const std::vector<u8>& contents) {
  u32 size = static_cast<u32>(contents.size() + sizeof(EFI_FFS_FILE_HEADER));
  EFI_FFS_FILE_HEADER header{
      name, 0, type, 0, {static_cast<u8>(size), static_cast<u8>(size >> 8), static_cast<u8>(size >> 16)}, 0xF8};
  std::vector<u8> bytes;
  Put(bytes, header);
  PutBytes(bytes, contents);
  return bytes;
}

std::vector<u8> FirmwareVolume(const EFI_GUID& name, const std::vector<std::vector<u8>>& files) {
  // Header, a block map of one run and its end, then the extended header.
  constexpr u16 kExtHeaderOffset = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 16;
  constexpr u16 kHeaderLength = kExtHeaderOffset + 24;
  std::vector<u8> volume(kHeaderLength, 0);
  for (const auto& file : files) {
    // Each file starts on an 8-byte boundary with 0xFF filling the gap, and the end is padded the
    // same way, so FvLength covers every file.
    volume.resize((volume.size() + 7) & ~size_t{7}, 0xFF);
    PutBytes(volume, file);
  }
  volume.resize((volume.size() + 7) & ~size_t{7}, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = gEfiFirmwareFileSystem2Guid;
  header.FvLength = volume.size();
  header.Signature = EFI_FVH_SIGNATURE;
  header.HeaderLength = kHeaderLength;
  header.ExtHeaderOffset = kExtHeaderOffset;
  header.Revision = 2;
  std::memcpy(volume.data(), &header, sizeof(header));
  EFI_FIRMWARE_VOLUME_EXT_HEADER ext{name, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
  std::memcpy(volume.data() + kExtHeaderOffset, &ext, sizeof(ext));
  return volume;
}

std::vector<u8> FmpPayloadItem(const PayloadSpec& spec) {
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER header{};
  header.Version = spec.Version;
  header.UpdateImageTypeId = spec.Type;
  header.UpdateImageIndex = spec.Index;
  header.UpdateImageSize = static_cast<u32>(spec.Image.size());
  header.UpdateVendorCodeSize = static_cast<u32>(spec.VendorCode.size());
  header.UpdateHardwareInstance = spec.HardwareInstance;
  std::vector<u8> bytes;
  Put(bytes, header);
  // Version 3 and later add 8 bytes before the image.
  if (spec.Version >= 3) {
    Put(bytes, u64{0});  // ImageCapsuleSupport
  }
  PutBytes(bytes, spec.Image);
  PutBytes(bytes, spec.VendorCode);
  return bytes;
}

std::vector<u8> FmpCapsule(const std::vector<std::vector<u8>>& drivers, const std::vector<std::vector<u8>>& payloads) {
  std::vector<std::vector<u8>> items = drivers;
  items.insert(items.end(), payloads.begin(), payloads.end());
  std::vector<u8> body;
  Put(body,
      EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER{1, static_cast<u16>(drivers.size()), static_cast<u16>(payloads.size())});
  // Offsets count from the FMP header, one 8-byte slot per item, drivers first: with header size H
  // and items of 100 and 50 bytes, they are H+16 and H+116.
  u64 offset = sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) + 8 * items.size();
  for (const auto& item : items) {
    Put(body, offset);
    offset += item.size();
  }
  for (const auto& item : items) {
    PutBytes(body, item);
  }
  std::vector<u8> capsule;
  Put(capsule, EFI_CAPSULE_HEADER{kEfiFmpCapsuleGuid, sizeof(EFI_CAPSULE_HEADER), 0,
                                  static_cast<u32>(sizeof(EFI_CAPSULE_HEADER) + body.size())});
  PutBytes(capsule, body);
  return capsule;
}

std::vector<u8> CapsuleFile(const std::vector<u8>& contents, u8 type) {
  return FfsFile(gCapsuleFileGuid, type, contents);
}

std::vector<u8> CapsuleVolumeOf(const std::vector<u8>& capsule) {
  return FirmwareVolume(gCapsuleVolumeGuid, {CapsuleFile(Section(EFI_SECTION_RAW, capsule))});
}

std::vector<u8> NicPayloadImage(u16 deviceId, u32 certificateLength) {
  std::vector<u8> image;
  Put(image, u64{7});
  Put(image, certificateLength);
  // The certificate ends at 8 + certificateLength, so the length counts its own field: for 20,
  // 0x5A fills bytes 12-27.
  image.resize(8 + certificateLength, 0x5A);
  Put(image, u32{0x3153534D});
  Put(image, u32{16});
  Put(image, u32{2});
  Put(image, u32{1});
  std::vector<u8> final(64, 0x11);
  // The 64-byte trailer carries the device id at its bytes 26 and 27.
  std::memcpy(final.data() + 26, &deviceId, 2);
  PutBytes(image, final);
  return image;
}
