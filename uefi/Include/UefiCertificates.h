// The certificate records of signed data: the WIN_CERTIFICATE entries in
// front of an authenticated FMP image and in a PE image's certificate
// table, and the signature lists of the signature databases, laid out as
// the firmware lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"

#pragma pack(push, 1)
struct WIN_CERTIFICATE {
  uint32_t dwLength;          // offset 0: the whole certificate, this header included
  uint16_t wRevision;         // offset 4
  uint16_t wCertificateType;  // offset 6
};
// An entry of type WIN_CERT_TYPE_EFI_GUID: the certificate data follows at 24.
struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;  // offset 0
  EFI_GUID CertType;    // offset 8
};
// One list of a signature database; SignatureHeaderSize bytes of header and
// then entries of SignatureSize bytes ({owner GUID, data}) follow.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;        // offset 0
  uint32_t SignatureListSize;    // offset 16
  uint32_t SignatureHeaderSize;  // offset 20
  uint32_t SignatureSize;        // offset 24
};
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;  // offset 0; the data follows at 16
};
#pragma pack(pop)
static_assert(sizeof(WIN_CERTIFICATE) == 8);
static_assert(sizeof(WIN_CERTIFICATE_UEFI_GUID) == 24);
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);
static_assert(sizeof(EFI_SIGNATURE_DATA) == 16);

inline constexpr uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
inline constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
inline constexpr uint16_t WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
inline constexpr EFI_GUID kEfiCertTypePkcs7Guid = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
inline constexpr EFI_GUID kEfiCertX509Guid = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
