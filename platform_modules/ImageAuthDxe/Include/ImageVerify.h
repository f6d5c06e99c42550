// Secure Boot's image check: whether an image loaded from outside the
// trusted firmware volumes may run, judged from its Authenticode
// signatures and hashes against the signature databases "db", "dbx" and
// "dbt", with every refusal (and in audit mode every judgement) recorded in
// the image execution information table.
//
// The check reaches the platform only through ImageVerifyServices and the
// platform's crypto service; the driver fills the table from the boot
// services, host tests from fakes.
#pragma once

#include <string.h>

#include "ByteReader.h"
#include "KivBase.h"
#include "PeImage.h"
#include "UefiImageSecurity.h"

// The platform's PKCS#7 and hash service, as the check calls it.
struct CRYPTO_SERVICE_PROTOCOL;

// PKCS#7 operations of the crypto service.
enum CryptoPkcs7Operation : u8 {
  kPkcs7Release = 0,              // drop what the service kept of the last signature
  kPkcs7VerifyAllowed = 1,        // signed by the certificate (an allowed one), over the digest
  kPkcs7DigestAlgorithm = 6,      // the signature's digest algorithm as a hash index (0-3)
  kPkcs7CheckForbidden = 12,      // the certificate, or the certificate hash, is in the signer's chain
  kPkcs7CheckTimeStamp = 16,      // time-stamped by the certificate; the size cell returns the signing time
  kPkcs7SignerCertificates = 17,  // list of the signer's certificate
  kPkcs7AllCertificates = 18,     // list of every certificate of the signature
};

typedef EFI_STATUS(EFIAPI* CRYPTO_SERVICE_PKCS7)(CRYPTO_SERVICE_PROTOCOL* self, const void* signedData, UINTN size,
                                                 const void* certificate, UINTN certificateSize, void** output,
                                                 UINTN* outputSize, u8 operation, u32 count);
typedef EFI_STATUS(EFIAPI* CRYPTO_SERVICE_HASH)(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm,
                                                UINTN regionCount, const void* const* regions, const UINTN* lengths,
                                                u8* digest);

struct CRYPTO_SERVICE_PROTOCOL {
  void* Reserved;  // slot 0, not called
  CRYPTO_SERVICE_PKCS7 Pkcs7;
  CRYPTO_SERVICE_HASH Hash;
};
static_assert(offsetof(CRYPTO_SERVICE_PROTOCOL, Pkcs7) == sizeof(void*));
static_assert(offsetof(CRYPTO_SERVICE_PROTOCOL, Hash) == 2 * sizeof(void*));

// A certificate list of operations 17 and 18: u8 count, then packed
// {u32 length; u64 address of a DER certificate}.
#pragma pack(push, 1)
struct CryptoCertificateRecord {
  u32 Length;   // offset 0
  u64 Address;  // offset 4
};
#pragma pack(pop)
static_assert(sizeof(CryptoCertificateRecord) == 12);

inline constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr EFI_GUID kCryptoServiceProtocolGuid = {
    0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};
inline constexpr EFI_GUID kImageSignatureInfoTableGuid = {
    0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};

// Memory types of the pool (the UEFI memory type values).
inline constexpr u32 kPoolBootServicesData = 4;
inline constexpr u32 kPoolRuntimeServicesData = 6;

// Security2 operation mask of the check: verify image, image required.
inline constexpr u32 kAuthorizeImageMask = 0x80000001;

// Image origins (as the origin classifier judges a device path).
enum ImageOrigin : u8 {
  kOriginUnknown = 0,
  kOriginTrustedVolume = 1,
  kOriginOptionRom = 2,
  kOriginRemovable = 3,
  kOriginFixed = 4,
};

// The platform as the check sees it. Every slot is required.
struct ImageVerifyServices {
  void* Context;
  // GetVariable of the runtime services.
  EFI_STATUS(*GetVariable)
  (void* context, const CHAR16* name, const EFI_GUID* guid, u32* attributes, UINTN* size, void* data);
  // Pool of the given memory type; null when there is none.
  void* (*AllocatePool)(void* context, u32 memoryType, UINTN size);
  void (*FreePool)(void* context, void* buffer);
  // The configuration table of that GUID; null when none is installed.
  void* (*GetConfigurationTable)(void* context, const EFI_GUID* guid);
  EFI_STATUS (*InstallConfigurationTable)(void* context, const EFI_GUID* guid, void* table);
  // The crypto service; null when the platform has none.
  CRYPTO_SERVICE_PROTOCOL* (*LocateCryptoService)(void* context);
  ImageOrigin (*ClassifyImageOrigin)(void* context, const EFI_DEVICE_PATH_PROTOCOL* path);
  // The path's display text, allocated from the pool; null when it cannot
  // be made (the record then has no name).
  CHAR16* (*DevicePathToText)(void* context, const EFI_DEVICE_PATH_PROTOCOL* path);
  // Registers the check (AuthorizeImage) as a Security2 handler for the
  // mask.
  EFI_STATUS (*RegisterAuthorizeImage)(void* context, u32 mask);
};

inline constexpr u32 kSecureBootPolicySize = 7;
inline constexpr u8 kPolicyAlwaysRun = 0;
inline constexpr u8 kPolicyDenyOnViolation = 4;
inline constexpr u8 kHashNone = 4;
inline constexpr u32 kMaxDigestSize = 64;

// The check's state for one driver: the policy loaded once, and what it
// knows of the one image it judges at a time.
struct ImageVerifier {
  const ImageVerifyServices* Services;
  u8 Policy[kSecureBootPolicySize];
  u8 SecureBoot;
  u8 AuditMode;
  bool Registered;
  CRYPTO_SERVICE_PROTOCOL* Crypto;
  // The image under test.
  ByteReader Image;
  PeImageInfo Pe;
  // The digest of the current hash algorithm (kHashNone: no digest).
  u8 HashAlgorithm;
  u8 Digest[kMaxDigestSize];
  u32 DigestSize;
  EFI_GUID DigestType;
  // Where in "db" the certificate that admitted the image sits.
  u32 DbOffset;
  u32 DbSize;
  // The signing time of the last "dbt" check, seconds since 1970.
  u64 SigningTime;
};

constexpr ImageVerifier NewImageVerifier(const ImageVerifyServices* services) {
  return ImageVerifier{.Services = services,
                       .Policy = {1, 0, 0, 1, 4, 4, 4},
                       .SecureBoot = 1,
                       .AuditMode = 0,
                       .Registered = false,
                       .Crypto = nullptr,
                       .Image = {},
                       .Pe = {},
                       .HashAlgorithm = kHashNone,
                       .Digest = {},
                       .DigestSize = 0,
                       .DigestType = {},
                       .DbOffset = 0,
                       .DbSize = 0,
                       .SigningTime = 0};
}

// The notification of the Secure Boot policy signal: reads the policy and
// "SecureBoot", locates the crypto service and registers the check. The
// signal may fire more than once; the check is registered once.
void LoadSecureBootPolicy(ImageVerifier* verifier);

// The Security2 handler. EFI_SUCCESS when the image may run (always in
// audit mode), EFI_ACCESS_DENIED otherwise.
[[nodiscard]] EFI_STATUS AuthorizeImage(ImageVerifier* verifier, u32 authenticationStatus,
                                        const EFI_DEVICE_PATH_PROTOCOL* file, const void* fileBuffer, UINTN fileSize,
                                        BOOLEAN bootPolicy);

// The policy of an origin: 0 run unchecked, 4 check and deny on failure.
constexpr u8 PolicyForOrigin(ImageOrigin origin) {
  return origin == kOriginTrustedVolume ? kPolicyAlwaysRun : kPolicyDenyOnViolation;
}

// The Authenticode hash of the image under test with hash index 0-3; on
// success the digest, its size and its signature type become current, on
// failure there is no current digest.
[[nodiscard]] bool HashImageForSignature(ImageVerifier* verifier, u8 algorithm);

// EFI_TIME as seconds since 1970-01-01 00:00:00; EFI_INVALID_PARAMETER for
// fields out of range.
[[nodiscard]] EFI_STATUS EfiTimeToSeconds(const EFI_TIME& time, u64* seconds);

// A device path's nodes: the length a node gives itself, the end of the
// whole path, and the node after (callers stop at a node shorter than its
// header).
inline u16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<u16>(node->Length[0] | (node->Length[1] << 8));
}
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline const EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const u8*>(node) +
                                                           DevicePathNodeLength(node));
}

// The GUID after a node's header (firmware-volume and vendor nodes); false
// for a node too short to hold one.
inline bool DevicePathNodeGuid(const EFI_DEVICE_PATH_PROTOCOL* node, EFI_GUID* guid) {
  if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID)) {
    return false;
  }
  memcpy(guid, reinterpret_cast<const u8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(EFI_GUID));
  return true;
}

// Bytes of a device path up to and including its end node; 0 for a null
// path or a node shorter than its header. Paths are the firmware's own, so
// the walk trusts the node lengths beyond that.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path);

// One EFI_SIGNATURE_LIST holding one entry {zero owner, data} of the given
// type, allocated from the boot services pool; null without memory.
[[nodiscard]] EFI_SIGNATURE_LIST* BuildSignatureList(ImageVerifier* verifier, const void* data, u32 size,
                                                     const EFI_GUID& type, u32* listSize);

// Appends {action, name, path, list} to the image execution information
// table unless the same entry is there; an image without a path is not
// recorded. A failed allocation loses this record only.
void RecordImageExecution(ImageVerifier* verifier, u32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path,
                          const EFI_SIGNATURE_LIST* list, u32 listSize);
