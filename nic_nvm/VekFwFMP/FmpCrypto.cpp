// The FMP framework's PKCS#7 verification through the platform's protocol,
// against the trust anchor the build put in.
#include "FmpCrypto.h"

#include "FmpFirmware.h"
#include "KivString.h"
#include "UefiFmp.h"

// The anchor is a 4-byte big-endian length followed by exactly that many certificate bytes. A
// prefix of 00 00 01 F4 means 500, so the anchor must be 504 bytes long. A zero length, or any
// extra or missing byte, is refused.
bool FmpAnchorCertificate(ByteReader anchor, ByteReader* certificate) {
  u8 length[4];
  if (!anchor.ReadBytes(0, length, sizeof(length))) {
    return false;
  }
  u64 size = static_cast<u64>(length[0]) << 24 | static_cast<u64>(length[1]) << 16 | static_cast<u64>(length[2]) << 8 |
             length[3];
  return size != 0 && anchor.Size() - sizeof(length) == size && anchor.Sub(sizeof(length), size, certificate);
}

namespace {

// Locates the platform's PKCS#7 protocol on every call and returns true only when VerifyBuffer
// returns EFI_SUCCESS. The context argument is unused.
bool PlatformVerify(void*, const u8* signedData, u64 signedSize, const u8* data, u64 dataSize, const u8* anchor,
                    u64 anchorSize) {
  void* interface = nullptr;
  if (EfiError(FmpBootServices()->LocateProtocol(&kEfiPkcs7VerifyProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    return false;
  }
  auto* protocol = static_cast<EFI_PKCS7_VERIFY_PROTOCOL*>(interface);
  // The allowed database: one X.509 signature list holding the anchor.
  u64 listSize = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_SIGNATURE_DATA) + anchorSize;
  // SignatureListSize is 32-bit and the buffer sizes are passed as UINTN, so any value that does
  // not fit is refused before allocating.
  if (listSize > 0xFFFFFFFFu || signedSize != static_cast<UINTN>(signedSize) ||
      dataSize != static_cast<UINTN>(dataSize)) {
    return false;
  }
  auto* list = static_cast<u8*>(FmpAllocateZeroPool(EfiBootServicesData, static_cast<UINTN>(listSize)));
  if (list == nullptr) {
    return false;
  }
  EFI_SIGNATURE_LIST header{};
  header.SignatureType = kEfiCertX509Guid;
  header.SignatureListSize = static_cast<u32>(listSize);
  header.SignatureHeaderSize = 0;
  header.SignatureSize = static_cast<u32>(sizeof(EFI_SIGNATURE_DATA) + anchorSize);
  MemCopy(list, &header, sizeof(header));
  // The EFI_SIGNATURE_DATA slot before the certificate keeps the zero fill from the allocation.
  MemCopy(list + sizeof(header) + sizeof(EFI_SIGNATURE_DATA), anchor, static_cast<u32>(anchorSize));
  // VerifyBuffer takes a null-terminated array of lists; this one holds the single anchor list.
  EFI_SIGNATURE_LIST* allowed[2] = {reinterpret_cast<EFI_SIGNATURE_LIST*>(list), nullptr};
  EFI_STATUS status = protocol->VerifyBuffer(protocol, signedData, static_cast<UINTN>(signedSize), data,
                                             static_cast<UINTN>(dataSize), allowed, nullptr, nullptr, nullptr, nullptr);
  FmpFreePool(list);
  return status == EFI_SUCCESS;
}

}  // namespace

FmpPkcs7Verifier FmpPlatformPkcs7Verifier() { return {nullptr, PlatformVerify}; }
