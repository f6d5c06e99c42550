// The image check's platform for host tests: variables, configuration
// tables and pool in memory, the OpenSSL crypto service, a fixed origin and
// display text, and the handler registrations counted.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImageVerify.h"
#include "OpenSslCryptoService.h"
#include "SignatureBytes.h"

struct VerifyPlatform {
  std::map<std::u16string, std::vector<u8>> Variables;  // of any namespace, by name
  std::set<std::u16string> Unreadable;                  // reads fail with EFI_DEVICE_ERROR
  std::map<std::string, void*> Tables;                  // by GUID bytes
  std::set<void*> Pool;
  u32 Registrations = 0;
  u32 RegisteredMask = 0;
  ImageOrigin Origin = kOriginRemovable;
  std::u16string Text = u"PciRoot(0x0)/Pci(0x1,0x0)/HD(1)/\\EFI\\app.efi";
  OpenSslCryptoService Crypto;
  // The service the platform offers: OpenSSL's, or another (null: none).
  CRYPTO_SERVICE_PROTOCOL* Service = &Crypto.Protocol;
  ImageVerifyServices Services;
  ImageVerifier Verifier;

  VerifyPlatform();
  ~VerifyPlatform();
  VerifyPlatform(const VerifyPlatform&) = delete;
  VerifyPlatform& operator=(const VerifyPlatform&) = delete;

  void* Table(const EFI_GUID& guid) const;
  // The image execution information table's entries, each as its bytes.
  std::vector<std::vector<u8>> ExecutionRecords() const;
};

// The hash of a DER certificate's to-be-signed part (32, 48 or 64 bytes).
std::vector<u8> TbsHash(const std::vector<u8>& der, u32 size);

std::vector<u8> Digest(const std::vector<u8>& data, u32 size);
