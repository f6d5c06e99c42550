// The one reader of PE/COFF images that the image security code uses: the
// image comes from removable media or the network before anything about it
// is trusted, so every field is read through a ByteReader over the image's
// buffer and every offset the image names is checked against that buffer.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"
#include "UefiImageSecurity.h"

inline constexpr u16 kPeMagicPe32 = 0x10B;
inline constexpr u16 kPeMagicPe32Plus = 0x20B;
// Images of this machine keep the PE32+ field offsets even under the PE32
// magic.
inline constexpr u16 kPeMachineIa64 = 0x200;
inline constexpr u32 kPeSecurityDirectory = 4;
inline constexpr u32 kPeSectionHeaderSize = 40;
// The headers an image must hold from its PE signature on (signature, file
// header and a PE32 optional header).
inline constexpr u32 kPeMinimumHeaderSpan = 248;
inline constexpr u32 kPeMinimumImage = 64;

// What the image security code needs of an image's headers.
struct PeImageInfo {
  u32 PeOffset;  // of "PE\0\0": e_lfanew, or 0 without "MZ"
  u16 Machine;
  u16 NumberOfSections;
  u16 Magic;
  bool Pe32Layout;     // the PE32 field offsets apply
  u32 CheckSumOffset;  // file offset of the optional header's CheckSum
  u32 SizeOfHeaders;
  u32 NumberOfRvaAndSizes;
  u32 SecurityEntryOffset;  // file offset of the certificate table's directory entry
  u32 CertTableOffset;      // the directory entry: a file offset, and a size
  u32 CertTableSize;        //   (both 0 without the entry)
  u32 SectionTableOffset;
};

// Reads the headers. EFI_INVALID_PARAMETER for an image under 64 bytes or
// above 4 GiB, a PE header past the buffer, a missing "PE\0\0" signature or
// unreadable fields; EFI_SUCCESS otherwise.
[[nodiscard]] EFI_STATUS ReadPeImageInfo(const ByteReader& image, PeImageInfo* info);

// True when the image carries a certificate table.
constexpr bool PeImageIsSigned(const PeImageInfo& info) {
  return info.NumberOfRvaAndSizes > kPeSecurityDirectory && info.CertTableSize != 0;
}

// The regions of the Authenticode hash: the headers without the CheckSum
// and the certificate table's entry, the sections with raw data in file
// order, and what lies between them and the certificate table. Fewer than
// 28 regions in all: an image that needs more cannot be hashed.
inline constexpr u32 kAuthenticodeMaxRegions = 27;
struct AuthenticodeRegions {
  u32 Count;
  u32 Offset[kAuthenticodeMaxRegions];
  u32 Length[kAuthenticodeMaxRegions];
};

// EFI_SUCCESS with the regions, all inside the image; EFI_UNSUPPORTED for
// an unknown optional-header magic or a region count past the limit,
// EFI_INVALID_PARAMETER for headers, sections or a certificate table that
// do not lie inside the image or an empty header region.
[[nodiscard]] EFI_STATUS BuildAuthenticodeRegions(const ByteReader& image, const PeImageInfo& info,
                                                  AuthenticodeRegions* regions);

// One signature of the certificate table: the signed data of a PKCS#7
// entry (WIN_CERT_TYPE_PKCS_SIGNED_DATA, or WIN_CERT_TYPE_EFI_GUID with the
// PKCS#7 certificate type).
struct PeCertificateWalk {
  u32 Next;      // offset of the next entry inside the image
  u32 End;       // the table's end
  bool Stopped;  // a malformed entry ended the walk
};

// Starts a walk over the certificate table; EFI_INVALID_PARAMETER when the
// table does not lie inside the image.
[[nodiscard]] EFI_STATUS StartCertificateWalk(const ByteReader& image, const PeImageInfo& info,
                                              PeCertificateWalk* walk);
// The next signed data, entries of other types skipped. False at the end of
// the table or at an entry that does not fit what remains (the walk is then
// Stopped).
[[nodiscard]] bool NextSignedData(const ByteReader& image, PeCertificateWalk* walk, ByteReader* signedData);
// True when the walk used the table to its last byte: a table with bytes
// after its last entry, or a malformed entry, is not a clean table.
constexpr bool CertificateWalkEndedExactly(const PeCertificateWalk& walk) {
  return !walk.Stopped && walk.Next == walk.End;
}
