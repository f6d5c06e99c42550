// Small PE images for the image check's tests and fuzz seeds: the DOS and
// PE headers, a section table of 0x200-byte sections and a certificate
// table, with the offsets of the fields the tests change.
#pragma once

#include <string.h>

#include <vector>

#include "PeImage.h"
#include "UefiImageSecurity.h"

// The shape BuildPe lays out. By default it is a PE32+ image for machine 0x8664 with two sections,
// a data-directory count of 16 and no certificate table. The optional header stays 224 or 240
// bytes whatever RvaCount says, so a test can set a count that disagrees with the header's size.
struct PeShape {
  u16 Magic = kPeMagicPe32Plus;
  u16 Machine = 0x8664;
  u32 Sections = 2;
  u32 RvaCount = 16;
  std::vector<u8> CertTable;
};

// The PE signature sits right after the 64-byte DOS header, and offset 0x3C points to it.
inline constexpr u32 kPeTestLfanew = 0x40;
inline constexpr u32 kPeTestSectionSize = 0x200;

inline void PePut16(std::vector<u8>& image, size_t offset, u32 value) {
  image[offset] = static_cast<u8>(value);
  image[offset + 1] = static_cast<u8>(value >> 8);
}
inline void PePut32(std::vector<u8>& image, size_t offset, u32 value) {
  PePut16(image, offset, value & 0xFFFF);
  PePut16(image, offset + 2, value >> 16);
}

// The signature's 4 bytes and the 20-byte file header come first, so the optional header starts at
// 0x58.
inline u32 OptionalOffset() { return kPeTestLfanew + 24; }
// The NumberOfRvaAndSizes field sits at 92 in PE32 and at 108 in PE32+. For PE32+ that is 0x58 +
// 108 = 0xC4.
inline u32 RvaCountOffset(const PeShape& shape) { return OptionalOffset() + (shape.Magic == kPeMagicPe32 ? 92 : 108); }
// The security entry is data directory 4. Its offset skips the 4-byte count and four 8-byte
// entries, so for PE32+ it is 0xC4 + 36 = 0xE8.
inline u32 SecurityEntryOffset(const PeShape& shape) { return RvaCountOffset(shape) + 4 + 32; }
inline u32 OptionalSize(const PeShape& shape) { return shape.Magic == kPeMagicPe32 ? 224 : 240; }
inline u32 SectionTableOffset(const PeShape& shape) { return OptionalOffset() + OptionalSize(shape); }
// The end of the section table is rounded up to 0x200. For PE32+ the table starts at 0x58 + 240 =
// 0x148, and the first section then lands on a 0x200 boundary.
inline u32 HeadersSize(const PeShape& shape) {
  return (SectionTableOffset(shape) + shape.Sections * kPeSectionHeaderSize + 0x1FF) & ~0x1FFu;
}

// A PE image with sections of 0x200 bytes each in table order, and the
// certificate table (when given) after them.
inline std::vector<u8> BuildPe(const PeShape& shape) {
  const u32 headers = HeadersSize(shape);
  std::vector<u8> image(headers + shape.Sections * kPeTestSectionSize);
  image[0] = 'M';
  image[1] = 'Z';
  PePut32(image, 0x3C, kPeTestLfanew);
  memcpy(&image[kPeTestLfanew], "PE\0\0", 4);
  PePut16(image, kPeTestLfanew + 4, shape.Machine);
  PePut16(image, kPeTestLfanew + 6, shape.Sections);
  PePut16(image, kPeTestLfanew + 20, OptionalSize(shape));
  PePut16(image, OptionalOffset(), shape.Magic);
  // SizeOfHeaders is at optional header + 60.
  PePut32(image, OptionalOffset() + 60, headers);
  PePut32(image, RvaCountOffset(shape), shape.RvaCount);
  for (u32 index = 0; index < shape.Sections; index++) {
    const u32 header = SectionTableOffset(shape) + index * kPeSectionHeaderSize;
    // SizeOfRawData (+16) and PointerToRawData (+20) are set here. Each section's first byte is
    // its index + 1, so the sections' contents differ and their hash order matters.
    PePut32(image, header + 16, kPeTestSectionSize);
    PePut32(image, header + 20, headers + index * kPeTestSectionSize);
    image[headers + index * kPeTestSectionSize] = static_cast<u8>(index + 1);
  }
  if (!shape.CertTable.empty()) {
    // The certificate directory holds a file offset, not an RVA. That offset is the image's size
    // before the table is appended.
    PePut32(image, SecurityEntryOffset(shape), static_cast<u32>(image.size()));
    PePut32(image, SecurityEntryOffset(shape) + 4, static_cast<u32>(shape.CertTable.size()));
    image.insert(image.end(), shape.CertTable.begin(), shape.CertTable.end());
  }
  return image;
}

// One WIN_CERTIFICATE entry with its payload, padded to 8 bytes.
inline std::vector<u8> CertEntry(u16 type, std::vector<u8> payload, u32 lengthOverride = 0) {
  // lengthOverride sets dwLength to a value that disagrees with the payload. Padding still follows
  // the real size: 8 + 13 payload bytes = 21 bytes, padded to 24.
  std::vector<u8> entry(8);
  const u32 length = lengthOverride != 0 ? lengthOverride : static_cast<u32>(8 + payload.size());
  PePut32(entry, 0, length);
  // 0x200 is the wRevision field.
  PePut16(entry, 4, 0x200);
  PePut16(entry, 6, type);
  entry.insert(entry.end(), payload.begin(), payload.end());
  entry.resize((entry.size() + 7) & ~size_t{7});
  return entry;
}

inline std::vector<u8> GuidPayload(const EFI_GUID& guid, std::vector<u8> data) {
  // The GUID's 16 bytes are copied in host memory layout, then the data follows.
  std::vector<u8> payload(reinterpret_cast<const u8*>(&guid), reinterpret_cast<const u8*>(&guid) + 16);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}
