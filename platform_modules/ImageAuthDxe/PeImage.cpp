// The image security code's one PE/COFF reader: the image's layout, its
// Authenticode hash regions and the walk over its certificate table.
#include "PeImage.h"

namespace {

// Offsets from the PE signature.
constexpr u32 kFileHeaderMachine = 4;
constexpr u32 kFileHeaderSections = 6;
constexpr u32 kFileHeaderOptionalSize = 20;
constexpr u32 kOptionalHeader = 24;
// Offsets inside the optional header, the same in both layouts up to the
// CheckSum; the directory count and the directories move by the wider
// ImageBase and stack fields of PE32+.
constexpr u32 kOptionalSizeOfHeaders = 60;
constexpr u32 kOptionalCheckSum = 64;
constexpr u32 kPe32RvaCount = 92;
constexpr u32 kPe32PlusRvaCount = 108;
constexpr u32 kDirectoryEntrySize = 8;
constexpr u32 kDosLfanew = 0x3C;
constexpr u8 kPeSignature[4] = {'P', 'E', 0, 0};
constexpr u8 kMzSignature[2] = {'M', 'Z'};

constexpr u64 RoundUp8(u64 value) { return (value + 7) & ~static_cast<u64>(7); }

bool AddRegion(AuthenticodeRegions* regions, u64 offset, u64 length) {
  if (regions->Count == kAuthenticodeMaxRegions) {
    return false;
  }
  regions->Offset[regions->Count] = static_cast<u32>(offset);
  regions->Length[regions->Count] = static_cast<u32>(length);
  regions->Count++;
  return true;
}

struct RawSection {
  u32 SizeOfRawData;
  u32 PointerToRawData;
};

}  // namespace

EFI_STATUS ReadPeImageInfo(const ByteReader& image, PeImageInfo* info) {
  *info = {};
  if (image.Size() < kPeMinimumImage || image.Size() > 0xFFFFFFFFu) {
    return EFI_INVALID_PARAMETER;
  }
  u32 peOffset = 0;
  if (image.Matches(0, kMzSignature, sizeof(kMzSignature)) && !image.ReadU32(kDosLfanew, &peOffset)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!image.Contains(peOffset, kPeMinimumHeaderSpan) || !image.Matches(peOffset, kPeSignature, sizeof(kPeSignature))) {
    return EFI_INVALID_PARAMETER;
  }
  const u64 optional = static_cast<u64>(peOffset) + kOptionalHeader;
  u16 optionalSize = 0;
  if (!image.ReadU16(peOffset + kFileHeaderMachine, &info->Machine) ||
      !image.ReadU16(peOffset + kFileHeaderSections, &info->NumberOfSections) ||
      !image.ReadU16(peOffset + kFileHeaderOptionalSize, &optionalSize) || !image.ReadU16(optional, &info->Magic) ||
      !image.ReadU32(optional + kOptionalSizeOfHeaders, &info->SizeOfHeaders)) {
    return EFI_INVALID_PARAMETER;
  }
  info->PeOffset = peOffset;
  info->Pe32Layout = info->Magic == kPeMagicPe32 && info->Machine != kPeMachineIa64;
  info->CheckSumOffset = static_cast<u32>(optional + kOptionalCheckSum);
  const u64 rvaCount = optional + (info->Pe32Layout ? kPe32RvaCount : kPe32PlusRvaCount);
  if (!image.ReadU32(rvaCount, &info->NumberOfRvaAndSizes)) {
    return EFI_INVALID_PARAMETER;
  }
  const u64 securityEntry = rvaCount + 4 + kPeSecurityDirectory * kDirectoryEntrySize;
  info->SecurityEntryOffset = static_cast<u32>(securityEntry);
  if (info->NumberOfRvaAndSizes > kPeSecurityDirectory && (!image.ReadU32(securityEntry, &info->CertTableOffset) ||
                                                           !image.ReadU32(securityEntry + 4, &info->CertTableSize))) {
    return EFI_INVALID_PARAMETER;
  }
  info->SectionTableOffset = static_cast<u32>(optional + optionalSize);
  return EFI_SUCCESS;
}

EFI_STATUS BuildAuthenticodeRegions(const ByteReader& image, const PeImageInfo& info, AuthenticodeRegions* regions) {
  *regions = {};
  if (info.Magic != kPeMagicPe32 && info.Magic != kPeMagicPe32Plus) {
    return EFI_UNSUPPORTED;
  }
  const u64 fileSize = image.Size();
  const u64 headers = info.SizeOfHeaders;
  const u64 afterCheckSum = static_cast<u64>(info.CheckSumOffset) + 4;
  const bool hasSecurityEntry = info.NumberOfRvaAndSizes > kPeSecurityDirectory;
  // Header regions in order; each must be non-empty and inside the file.
  u64 bounds[3][2] = {{0, info.CheckSumOffset}, {afterCheckSum, headers}, {0, 0}};
  u32 headerRegions = 2;
  if (hasSecurityEntry) {
    bounds[1][1] = info.SecurityEntryOffset;
    bounds[2][0] = static_cast<u64>(info.SecurityEntryOffset) + kDirectoryEntrySize;
    bounds[2][1] = headers;
    headerRegions = 3;
  }
  for (u32 index = 0; index < headerRegions; index++) {
    const u64 start = bounds[index][0];
    const u64 end = bounds[index][1];
    if (end <= start || !image.Contains(start, end - start) || !AddRegion(regions, start, end - start)) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // The sections with raw data, sorted by their place in the file (stable,
  // so sections that claim the same place keep their table order). Only as
  // many fit as the region limit leaves; more cannot be hashed anyway.
  constexpr u32 kMaxSections = kAuthenticodeMaxRegions;
  RawSection sections[kMaxSections];
  u32 sectionCount = 0;
  const u64 tableSize = static_cast<u64>(info.NumberOfSections) * kPeSectionHeaderSize;
  if (!image.Contains(info.SectionTableOffset, tableSize)) {
    return EFI_INVALID_PARAMETER;
  }
  for (u32 index = 0; index < info.NumberOfSections; index++) {
    const u64 header = info.SectionTableOffset + static_cast<u64>(index) * kPeSectionHeaderSize;
    RawSection section{};
    if (!image.ReadU32(header + 16, &section.SizeOfRawData) || !image.ReadU32(header + 20, &section.PointerToRawData)) {
      return EFI_INVALID_PARAMETER;
    }
    if (section.SizeOfRawData == 0) {
      continue;
    }
    if (regions->Count + sectionCount >= kAuthenticodeMaxRegions) {
      return EFI_UNSUPPORTED;
    }
    u32 place = sectionCount;
    while (place > 0 && sections[place - 1].PointerToRawData > section.PointerToRawData) {
      sections[place] = sections[place - 1];
      place--;
    }
    sections[place] = section;
    sectionCount++;
  }
  u64 hashed = headers;
  for (u32 index = 0; index < sectionCount; index++) {
    const RawSection& section = sections[index];
    hashed += section.SizeOfRawData;
    if (!image.Contains(section.PointerToRawData, section.SizeOfRawData) || hashed > fileSize) {
      return EFI_INVALID_PARAMETER;
    }
    // The count was bounded while the sections were gathered.
    (void)AddRegion(regions, section.PointerToRawData, section.SizeOfRawData);
  }
  // What follows the sections up to the certificate table (debug data and
  // the like) is hashed too; the table itself is not.
  if (hashed < fileSize) {
    const u64 certSize = hasSecurityEntry ? info.CertTableSize : 0;
    if (hashed + certSize > fileSize) {
      return EFI_INVALID_PARAMETER;
    }
    if (hashed + certSize < fileSize && !AddRegion(regions, hashed, fileSize - certSize - hashed)) {
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS StartCertificateWalk(const ByteReader& image, const PeImageInfo& info, PeCertificateWalk* walk) {
  *walk = {};
  if (!image.Contains(info.CertTableOffset, info.CertTableSize)) {
    return EFI_INVALID_PARAMETER;
  }
  walk->Next = info.CertTableOffset;
  walk->End = static_cast<u32>(static_cast<u64>(info.CertTableOffset) + info.CertTableSize);
  return EFI_SUCCESS;
}

bool NextSignedData(const ByteReader& image, PeCertificateWalk* walk, ByteReader* signedData) {
  while (!walk->Stopped && walk->Next < walk->End) {
    const u64 offset = walk->Next;
    const u64 remaining = walk->End - offset;
    WIN_CERTIFICATE header{};
    if (remaining <= sizeof(WIN_CERTIFICATE) || !image.Read(offset, &header) || remaining < header.dwLength) {
      walk->Stopped = true;
      return false;
    }
    u64 dataOffset = 0;
    bool minimumMet = false;
    bool pkcs7 = false;
    if (header.wCertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      dataOffset = sizeof(WIN_CERTIFICATE);
      minimumMet = header.dwLength > dataOffset;
      pkcs7 = true;
    } else if (header.wCertificateType == WIN_CERT_TYPE_EFI_GUID) {
      dataOffset = sizeof(WIN_CERTIFICATE_UEFI_GUID);
      minimumMet = header.dwLength > dataOffset;
      pkcs7 = minimumMet && image.Matches(offset + sizeof(WIN_CERTIFICATE), &kEfiCertTypePkcs7Guid, sizeof(EFI_GUID));
    } else {
      minimumMet = header.dwLength >= sizeof(WIN_CERTIFICATE);
    }
    if (!minimumMet) {
      walk->Stopped = true;
      return false;
    }
    // Entries start on 8-byte boundaries; a next place beyond 32 bits ends
    // the walk.
    const u64 next = offset + RoundUp8(header.dwLength);
    if (next > 0xFFFFFFFFu) {
      walk->Stopped = true;
      return false;
    }
    walk->Next = static_cast<u32>(next);
    if (pkcs7 && image.Sub(offset + dataOffset, header.dwLength - dataOffset, signedData)) {
      return true;
    }
  }
  return false;
}
