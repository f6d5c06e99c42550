/*
 * Backs the image check's platform services with in-memory test state. Every callback gets the
 * VerifyPlatform as its context and reads or changes that object's maps and counters. The
 * constructor fills Services with these callbacks before the verifier is built from them, which
 * the members' declaration order makes possible. Each pool buffer is tracked, so the destructor
 * frees whatever the check left allocated. ExecutionRecords parses the table installed under the
 * image security database GUID back into records, and Digest and TbsHash compute the hashes tests
 * expect with OpenSSL.
 */
#include "VerifyPlatform.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>

namespace {

VerifyPlatform* Self(void* context) { return static_cast<VerifyPlatform*>(context); }

// The raw 16 GUID bytes become the map key, so only an exact byte match finds a table.
std::string GuidKey(const EFI_GUID* guid) { return std::string(reinterpret_cast<const char*>(guid), sizeof(EFI_GUID)); }

// The GUID and attributes are ignored, so names match across namespaces. Unreadable is checked
// first, so a name listed in both sets fails with EFI_DEVICE_ERROR. A buffer that is too small
// gets the needed size back, as in the usual two-call pattern.
EFI_STATUS GetVariable(void* context, const CHAR16* name, const EFI_GUID* guid, u32* attributes, UINTN* size,
                       void* data) {
  (void)guid;
  (void)attributes;
  VerifyPlatform* platform = Self(context);
  if (platform->Unreadable.count(name) != 0) {
    return EFI_DEVICE_ERROR;
  }
  const auto found = platform->Variables.find(name);
  if (found == platform->Variables.end()) {
    return EFI_NOT_FOUND;
  }
  if (*size < found->second.size()) {
    *size = found->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = found->second.size();
  // A variable of 0 bytes is asked for with no buffer at all.
  if (!found->second.empty()) {
    memcpy(data, found->second.data(), found->second.size());
  }
  return EFI_SUCCESS;
}

void* AllocatePool(void* context, u32 memoryType, UINTN size) {
  (void)memoryType;
  // Asking for 1 byte when size is 0 still yields a distinct non-null buffer, which the Pool set
  // can track.
  void* buffer = malloc(size == 0 ? 1 : size);
  Self(context)->Pool.insert(buffer);
  return buffer;
}

void FreePool(void* context, void* buffer) {
  // The crypto service's lists come from malloc as well.
  Self(context)->Pool.erase(buffer);
  // Erasing a pointer that Pool never held does nothing, so buffers from elsewhere are still freed
  // here.
  free(buffer);
}

void* GetConfigurationTable(void* context, const EFI_GUID* guid) {
  const auto found = Self(context)->Tables.find(GuidKey(guid));
  return found == Self(context)->Tables.end() ? nullptr : found->second;
}

EFI_STATUS InstallConfigurationTable(void* context, const EFI_GUID* guid, void* table) {
  // A second install under the same GUID replaces the first. Storing null makes Table return null,
  // as for an absent GUID.
  Self(context)->Tables[GuidKey(guid)] = table;
  return EFI_SUCCESS;
}

CRYPTO_SERVICE_PROTOCOL* LocateCryptoService(void* context) { return Self(context)->Service; }

ImageOrigin ClassifyImageOrigin(void* context, const EFI_DEVICE_PATH_PROTOCOL* path) {
  (void)path;
  return Self(context)->Origin;
}

CHAR16* DevicePathToText(void* context, const EFI_DEVICE_PATH_PROTOCOL* path) {
  (void)path;
  // The path is ignored and Text is always returned. The copy, terminator included, comes from
  // AllocatePool, so the check can release it with FreePool.
  const std::u16string& text = Self(context)->Text;
  auto* copy = static_cast<CHAR16*>(AllocatePool(context, kPoolBootServicesData, (text.size() + 1) * sizeof(CHAR16)));
  memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
  return copy;
}

EFI_STATUS RegisterAuthorizeImage(void* context, u32 mask) {
  // Every call is counted, and only the last mask is kept.
  Self(context)->Registrations++;
  Self(context)->RegisteredMask = mask;
  return EFI_SUCCESS;
}

}  // namespace

VerifyPlatform::VerifyPlatform()
    : Services{.Context = this,
               .GetVariable = GetVariable,
               .AllocatePool = AllocatePool,
               .FreePool = FreePool,
               .GetConfigurationTable = GetConfigurationTable,
               .InstallConfigurationTable = InstallConfigurationTable,
               .LocateCryptoService = LocateCryptoService,
               .ClassifyImageOrigin = ClassifyImageOrigin,
               .DevicePathToText = DevicePathToText,
               .RegisterAuthorizeImage = RegisterAuthorizeImage},
      Verifier(NewImageVerifier(&Services)) {}

VerifyPlatform::~VerifyPlatform() {
  // Frees the buffers the check allocated and never freed.
  for (void* buffer : Pool) {
    free(buffer);
  }
}

void* VerifyPlatform::Table(const EFI_GUID& guid) const {
  const auto found = Tables.find(GuidKey(&guid));
  return found == Tables.end() ? nullptr : found->second;
}

std::vector<std::vector<u8>> VerifyPlatform::ExecutionRecords() const {
  std::vector<std::vector<u8>> records;
  // The table is a UINTN count followed by records back to back, each sized by its own InfoSize.
  // With a count of 2 and a first InfoSize of 0x40, the second record starts at sizeof(UINTN) +
  // 0x40.
  const u8* table = static_cast<const u8*>(Table(EFI_IMAGE_SECURITY_DATABASE_GUID));
  if (table == nullptr) {
    return records;
  }
  UINTN count = 0;
  memcpy(&count, table, sizeof(count));
  size_t offset = sizeof(UINTN);
  for (UINTN index = 0; index < count; index++) {
    EFI_IMAGE_EXECUTION_INFO head{};
    memcpy(&head, table + offset, sizeof(head));
    records.emplace_back(table + offset, table + offset + head.InfoSize);
    offset += head.InfoSize;
  }
  return records;
}

std::vector<u8> Digest(const std::vector<u8>& data, u32 size) {
  // The digest size picks the algorithm: 20 gives SHA-1, 32 SHA-256, 48 SHA-384, and any other
  // size SHA-512.
  const EVP_MD* md = size == 20 ? EVP_sha1() : size == 32 ? EVP_sha256() : size == 48 ? EVP_sha384() : EVP_sha512();
  std::vector<u8> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
  // The buffer is trimmed from EVP_MAX_MD_SIZE to the length actually written.
  digest.resize(length);
  return digest;
}

std::vector<u8> TbsHash(const std::vector<u8>& der, u32 size) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  unsigned char* tbs = nullptr;
  // i2d_re_X509_tbs re-encodes the certificate's to-be-signed part. Its DER bytes are hashed by
  // Digest with the requested size.
  const int length = i2d_re_X509_tbs(certificate, &tbs);
  std::vector<u8> bytes(tbs, tbs + length);
  OPENSSL_free(tbs);
  X509_free(certificate);
  return Digest(bytes, size);
}
