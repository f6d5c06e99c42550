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

struct VerifyPlatform {
  std::map<std::u16string, std::vector<u8>> Variables;  // of any namespace, by name
  std::set<std::u16string> Unreadable;                 // reads fail with EFI_DEVICE_ERROR
  std::map<std::string, void*> Tables;                 // by GUID bytes
  std::set<void*> Pool;
  u32 Registrations = 0;
  u32 RegisteredMask = 0;
  ImageOrigin Origin = kOriginRemovable;
  bool HasCrypto = true;
  std::u16string Text = u"PciRoot(0x0)/Pci(0x1,0x0)/HD(1)/\\EFI\\app.efi";
  OpenSslCryptoService Crypto;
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

// A file-path device path (media, file path) with its end node.
std::vector<u8> FilePathDevicePath(const std::u16string& path);

// One EFI_SIGNATURE_LIST of the type with entries {owner, data}, all of the
// size of the first.
std::vector<u8> SignatureListOf(const EFI_GUID& type, const std::vector<std::vector<u8>>& entries,
                                const EFI_GUID& owner = {});

// An execution record as the check writes it: {action, InfoSize, name,
// path, list}.
std::vector<u8> ExecutionRecord(u32 action, const std::u16string& name, const std::vector<u8>& path,
                                const std::vector<u8>& list);

// The hash of a DER certificate's to-be-signed part (32, 48 or 64 bytes).
std::vector<u8> TbsHash(const std::vector<u8>& der, u32 size);

std::vector<u8> Digest(const std::vector<u8>& data, u32 size);
