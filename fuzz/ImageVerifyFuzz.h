// What the image check's fuzz targets share: a crypto service whose answers
// follow from the bytes it is given (so that any input can reach the
// database look-ups, the revocation times and the audit records), and the
// check run over one image with the platform of the host tests.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ImageVerify.h"
#include "VerifyPlatform.h"

namespace image_verify_fuzz {

inline const u8* Bytes(const void* data) { return static_cast<const u8*>(data); }

// Every byte handed over is read, so a region or a span past its buffer
// shows up under AddressSanitizer.
inline u8 Fold(const void* data, UINTN size) {
  u8 sum = 0;
  for (UINTN index = 0; index < size; index++) {
    sum = static_cast<u8>(sum + Bytes(data)[index]);
  }
  return sum;
}

inline EFI_STATUS EFIAPI Pkcs7(CRYPTO_SERVICE_PROTOCOL*, const void* signedData, UINTN size, const void* certificate,
                               UINTN certificateSize, void** output, UINTN* outputSize, u8 operation, u32) {
  if (operation == kPkcs7Release) {
    return EFI_SUCCESS;
  }
  if (size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const u8 data = Fold(signedData, size);
  switch (operation) {
    case kPkcs7DigestAlgorithm:
      *static_cast<u8*>(*output) = static_cast<u8>(Bytes(signedData)[0] % 5);
      return EFI_SUCCESS;
    case kPkcs7VerifyAllowed:
    case kPkcs7CheckForbidden:
    case kPkcs7CheckTimeStamp: {
      const u8 match = static_cast<u8>(Fold(certificate, certificateSize) ^ data ^ Fold(*output, *outputSize));
      if (certificateSize == 0 || (match & 1) != 0) {
        return EFI_SECURITY_VIOLATION;
      }
      if (operation == kPkcs7CheckTimeStamp) {
        *outputSize = static_cast<UINTN>(Bytes(certificate)[0]) << 24;
      }
      return EFI_SUCCESS;
    }
    case kPkcs7AllCertificates:
    case kPkcs7SignerCertificates: {
      // One record naming the signed data itself as the certificate.
      const CryptoCertificateRecord record{static_cast<u32>(size), reinterpret_cast<uintptr_t>(signedData)};
      u8* list = static_cast<u8*>(malloc(1 + sizeof(record)));
      list[0] = 1;
      memcpy(list + 1, &record, sizeof(record));
      *output = list;
      *outputSize = 1 + sizeof(record);
      return EFI_SUCCESS;
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

inline EFI_STATUS EFIAPI Hash(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID* algorithm, UINTN count,
                              const void* const* regions, const UINTN* lengths, u8* digest) {
  u8 sum = algorithm->Data4[7];
  for (UINTN index = 0; index < count; index++) {
    sum = static_cast<u8>(sum + Fold(regions[index], lengths[index]));
  }
  memset(digest, sum, kMaxDigestSize);
  return EFI_SUCCESS;
}

inline CRYPTO_SERVICE_PROTOCOL mService = {nullptr, Pkcs7, Hash};

// Runs the check over the image with the databases; flags: bit 0 audit
// mode, bit 1 Secure Boot off, bits 2-4 the origin. Any pool the check keeps
// beyond its tables is a leak.
inline void RunCheck(u8 flags, const std::vector<u8>& image, const std::vector<u8>& db, const std::vector<u8>& dbx,
                     const std::vector<u8>& dbt) {
  VerifyPlatform platform;
  platform.Service = &mService;
  platform.Origin = static_cast<ImageOrigin>((flags >> 2) % 5);
  platform.Variables[u"SecureBoot"] = {static_cast<u8>((flags & 2) == 0)};
  platform.Variables[u"AuditMode"] = {static_cast<u8>(flags & 1)};
  const std::pair<const char16_t*, const std::vector<u8>*> stores[] = {{u"db", &db}, {u"dbx", &dbx}, {u"dbt", &dbt}};
  for (const auto& [name, bytes] : stores) {
    if (!bytes->empty()) {
      platform.Variables[name] = *bytes;
    }
  }
  LoadSecureBootPolicy(&platform.Verifier);
  const std::vector<u8> path = FilePathDevicePath(u"\\a.efi");
  // Twice: the second run meets the first one's records.
  for (int run = 0; run < 2; run++) {
    const EFI_STATUS status =
        AuthorizeImage(&platform.Verifier, 0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                       image.data(), image.size(), 0);
    if (status != EFI_SUCCESS && status != EFI_ACCESS_DENIED) {
      abort();
    }
  }
  if (platform.Pool.size() != platform.Tables.size()) {
    abort();
  }
}

}  // namespace image_verify_fuzz
