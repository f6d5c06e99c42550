// Secure Boot's image check: an image's Authenticode signatures and hashes
// judged against "db", "dbx" and "dbt", with the execution information.
#include "ImageVerify.h"

#include <string.h>

#include "SignatureList.h"
#include "UefiLib.h"

namespace {

// Rows are indexed by the algorithm number used across this file (kHashRows[algorithm]). Index 0
// is SHA-1 and index 1 is SHA-256, which kFirstLookedUpHash depends on.
struct HashRow {
  // Bytes the crypto service writes into Digest; an image-hash list is compared only when its
  // entry data size equals this.
  u32 DigestSize;
  const EFI_GUID* SignatureType;  // of hash entries in "db" and "dbx"
  const EFI_GUID* Algorithm;      // passed to the crypto service
};
constexpr HashRow kHashRows[] = {
    {20, &EFI_CERT_SHA1_GUID, &EFI_HASH_ALGORITHM_SHA1_GUID},
    {32, &EFI_CERT_SHA256_GUID, &EFI_HASH_ALGORITHM_SHA256_GUID},
    {48, &EFI_CERT_SHA384_GUID, &EFI_HASH_ALGORITHM_SHA384_GUID},
    {64, &EFI_CERT_SHA512_GUID, &EFI_HASH_ALGORITHM_SHA512_GUID},
};
// Keeps the row count tied to kHashNone, the bound used by HashImageForSignature,
// VerifyImageSignature and JudgeHashes, so every index below kHashNone has a row.
static_assert(KIV_ARRAY_COUNT(kHashRows) == kHashNone);
// SHA-1 hashes are never looked up: the checks start at SHA-256.
constexpr u8 kFirstLookedUpHash = 1;

// Certificate hashes with their revocation time: the hash bytes, then an
// EFI_TIME.
struct CertHashRow {
  const EFI_GUID* SignatureType;
  // Length of the hash part of an entry; CertificateHashRevokes reads the EFI_TIME that starts
  // right after it.
  u32 HashSize;
};
constexpr CertHashRow kCertHashRows[] = {
    {&EFI_CERT_X509_SHA256_GUID, 32},
    {&EFI_CERT_X509_SHA384_GUID, 48},
    {&EFI_CERT_X509_SHA512_GUID, 64},
};

// Action recorded when the crypto service or the file buffer is missing, so no check could run at
// all.
constexpr u32 kActionPolicyFailed = EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_POLICY_FAILED;
// Audit records of the signature's certificates.
constexpr u32 kActionAuditCertificate = 9;
// Given to the signer's certificates only while the judgement has succeeded so far; otherwise they
// are recorded with kActionAuditCertificate.
constexpr u32 kActionAuditSigner = 10;

// ReadDatabase and SearchDatabase compare names by address (name == kDbxName), so callers must
// pass these arrays themselves; an equal string stored elsewhere would not get the "dbx" handling.
const CHAR16 kDbName[] = u"db";
const CHAR16 kDbxName[] = u"dbx";
const CHAR16 kDbtName[] = u"dbt";

// Counts CHAR16 units before the terminator; text must not be null. RecordImageExecution turns
// this into bytes, e.g. "db" gives 2 * (2 + 1) = 6 with the terminator.
UINTN Char16Length(const CHAR16* text) {
  UINTN length = 0;
  while (text[length] != 0) {
    length++;
  }
  return length;
}

// Every service call goes through verifier->Services, which must be set before any function here
// runs.
const ImageVerifyServices& Svc(const ImageVerifier* verifier) { return *verifier->Services; }

// Accepting null lets callers free unconditionally on every exit path.
void FreePool(ImageVerifier* verifier, void* buffer) {
  if (buffer != nullptr) {
    Svc(verifier).FreePool(Svc(verifier).Context, buffer);
  }
}

// GetVariable into a pool buffer of the size the first call reports.
EFI_STATUS ReadVariableAllocated(ImageVerifier* verifier, const CHAR16* name, const EFI_GUID& guid, u8** data,
                                 UINTN* size) {
  const ImageVerifyServices& svc = Svc(verifier);
  *data = nullptr;
  *size = 0;
  // The probe passes a null buffer and a zero size to learn the size; only EFI_BUFFER_TOO_SMALL
  // leads to a read. A probe that succeeds (an empty variable) is reported as EFI_NOT_FOUND, so
  // callers treat it as absent.
  EFI_STATUS status = svc.GetVariable(svc.Context, name, &guid, nullptr, size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EfiError(status) ? status : EFI_NOT_FOUND;
  }
  u8* buffer = static_cast<u8*>(svc.AllocatePool(svc.Context, kPoolBootServicesData, *size));
  if (buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // On failure the buffer is freed and the size zeroed, so a caller never holds a freed pointer
  // with a nonzero size.
  status = svc.GetVariable(svc.Context, name, &guid, nullptr, size, buffer);
  if (EfiError(status)) {
    FreePool(verifier, buffer);
    *size = 0;
    return status;
  }
  *data = buffer;
  return EFI_SUCCESS;
}

// The first byte of a global variable, or the fallback when it cannot be
// read.
u8 ReadFlagVariable(ImageVerifier* verifier, const CHAR16* name, u8 fallback) {
  u8* data = nullptr;
  UINTN size = 0;
  // The fallback decides the missing case: "SecureBoot" absent reads as 1 and keeps enforcement
  // on, "AuditMode" absent reads as 0.
  u8 value = fallback;
  if (!EfiError(ReadVariableAllocated(verifier, name, EFI_GLOBAL_VARIABLE, &data, &size)) && size >= 1) {
    value = data[0];
  }
  FreePool(verifier, data);
  return value;
}

// A signature database, read whole. A "dbx" that exists but cannot be read
// must refuse what it might list, so it counts as a match.
enum class Database { kData, kAbsent, kUnreadableForbidden };

Database ReadDatabase(ImageVerifier* verifier, const CHAR16* name, u8** data, UINTN* size) {
  const EFI_STATUS status = ReadVariableAllocated(verifier, name, EFI_IMAGE_SECURITY_DATABASE_GUID, data, size);
  const bool forbidden = name == kDbxName;
  if (EfiError(status)) {
    // Only "dbx" with an error other than EFI_NOT_FOUND, e.g. EFI_OUT_OF_RESOURCES, becomes
    // kUnreadableForbidden. Any failure on "db" or "dbt" is just absent.
    return forbidden && status != EFI_NOT_FOUND ? Database::kUnreadableForbidden : Database::kAbsent;
  }
  return *size == 0 ? Database::kAbsent : Database::kData;
}

// Walks the lists of a database until match(database, list) finds the
// image. Without a digest (an image that could not be hashed) nothing
// matches. A "dbx" that cannot be read, or whose lists do not add up to
// its size, matches whatever: the entry that revokes the image may be the
// one it does not show. A malformed "db" admits nothing past the damage.
template <typename Match>
bool SearchDatabase(ImageVerifier* verifier, const CHAR16* name, Match match) {
  u8* data = nullptr;
  UINTN size = 0;
  const Database read = ReadDatabase(verifier, name, &data, &size);
  if (read != Database::kData) {
    // An absent database matches nothing; an unreadable "dbx" matches without match ever being
    // called.
    return read == Database::kUnreadableForbidden;
  }
  bool found = false;
  const ByteReader database(data, size);
  SignatureListWalk walk = StartSignatureListWalk(database);
  SignatureListView list{};
  while (!found && NextSignatureList(&walk, &list)) {
    // With DigestSize 0, match is never called, but the walk still runs to the end, so a malformed
    // "dbx" still counts as a match below.
    found = verifier->DigestSize != 0 && match(database, list);
  }
  found = found || (walk.Malformed && name == kDbxName);
  // The buffer is freed here, so match must not keep pointers into database.
  FreePool(verifier, data);
  return found;
}

// Compares the current Digest with hash entries of lists whose type is DigestType and whose entry
// data size is DigestSize. A SHA-256 digest checks only EFI_CERT_SHA256_GUID lists with 32-byte
// entries. HashImageForSignature must have run first.
bool IsHashInSignatureList(ImageVerifier* verifier, const CHAR16* name) {
  return SearchDatabase(verifier, name, [verifier](const ByteReader& database, const SignatureListView& list) {
    if (!CompareGuid(list.Header.SignatureType, verifier->DigestType) || list.DataSize != verifier->DigestSize) {
      return false;
    }
    for (u32 index = 0; index < list.EntryCount; index++) {
      if (database.Matches(list.EntryDataOffset(index), verifier->Digest, verifier->DigestSize)) {
        return true;
      }
    }
    return false;
  });
}

enum class EntryKind { kSkip, kCertificate, kImageHash, kCertificateHash };

// X509 lists are certificates. A list of the current digest's type is an image hash only for
// digests of at least 32 bytes, so a SHA-1 digest never matches here. Certificate-hash types set
// hashSize; all else is skipped, and hashSize is left untouched.
EntryKind KindOfList(const ImageVerifier* verifier, const EFI_GUID& type, u32* hashSize) {
  if (CompareGuid(type, kEfiCertX509Guid)) {
    return EntryKind::kCertificate;
  }
  if (verifier->DigestSize >= 32 && CompareGuid(type, verifier->DigestType)) {
    return EntryKind::kImageHash;
  }
  for (const CertHashRow& row : kCertHashRows) {
    if (CompareGuid(type, *row.SignatureType)) {
      *hashSize = row.HashSize;
      return EntryKind::kCertificateHash;
    }
  }
  return EntryKind::kSkip;
}

// Declared ahead because CertificateHashRevokes calls it for "dbt" while it calls
// CertificateHashRevokes.
bool IsCertInSignatureList(ImageVerifier* verifier, const ByteReader& signedData, const CHAR16* name, u8 operation);

// A "dbx" certificate hash matched the signer's chain: it revokes the
// image unless a "dbt" time stamp shows the image was signed before the
// revocation time that follows the hash.
bool CertificateHashRevokes(ImageVerifier* verifier, const ByteReader& database, const SignatureListView& list,
                            u32 index, u32 hashSize, const ByteReader& signedData, int* dbtMatched) {
  EFI_TIME revocation{};
  u64 revokedAt = 0;
  // The entry revokes outright when its revocation time cannot be read, does not fit within
  // DataSize, is not a valid date, or is zero. With a 32-byte hash, DataSize must be at least 32 +
  // sizeof(EFI_TIME).
  if (!database.Read(list.EntryDataOffset(index) + hashSize, &revocation) ||
      hashSize + sizeof(EFI_TIME) > list.DataSize || EfiError(EfiTimeToSeconds(revocation, &revokedAt)) ||
      revokedAt == 0) {
    return true;
  }
  // -1 means not yet asked, 0 no match, 1 matched; the nested "dbt" search runs at most once
  // across all entries of one call.
  if (*dbtMatched < 0) {
    *dbtMatched = IsCertInSignatureList(verifier, signedData, kDbtName, kPkcs7CheckTimeStamp) ? 1 : 0;
  }
  // With revokedAt 1000, a SigningTime of 999 spares the image and 1000 revokes it; without a
  // "dbt" match it is always revoked.
  return *dbtMatched == 0 || verifier->SigningTime >= revokedAt;
}

bool IsCertInSignatureList(ImageVerifier* verifier, const ByteReader& signedData, const CHAR16* name, u8 operation) {
  // Cleared first so a time stamp from an earlier call is never compared; the nested "dbt" call
  // clears it again before setting it.
  verifier->SigningTime = 0;
  CRYPTO_SERVICE_PROTOCOL* crypto = verifier->Crypto;
  int dbtMatched = -1;  // "dbt" is asked at most once per call
  return SearchDatabase(verifier, name, [&](const ByteReader& database, const SignatureListView& list) {
    u32 hashSize = 0;
    const EntryKind kind = KindOfList(verifier, list.Header.SignatureType, &hashSize);
    // A skipped list ends the loop at once without touching its entries.
    for (u32 index = 0; index < list.EntryCount && kind != EntryKind::kSkip; index++) {
      const u64 entryData = list.EntryDataOffset(index);
      if (kind == EntryKind::kImageHash) {
        // Image-hash entries are compared byte for byte, with no crypto call.
        if (list.DataSize == verifier->DigestSize && database.Matches(entryData, verifier->Digest, list.DataSize)) {
          return true;
        }
        continue;
      }
      // Digest and its size go in as in/out values. For kPkcs7CheckTimeStamp, the size that comes
      // back is read below as the signing time.
      void* digest = verifier->Digest;
      UINTN digestSize = verifier->DigestSize;
      if (EfiError(crypto->Pkcs7(crypto, signedData.Data(), static_cast<UINTN>(signedData.Size()),
                                 database.Data() + entryData, list.DataSize, &digest, &digestSize, operation, 3))) {
        // An entry the service rejects just moves on to the next entry.
        continue;
      }
      if (operation == kPkcs7VerifyAllowed) {
        // Keeps the first admitting entry's place in "db" and its list's SignatureSize for
        // PublishSignatureInfo.
        verifier->DbOffset = static_cast<u32>(list.EntryOffset(index));
        verifier->DbSize = list.Header.SignatureSize;
        return true;
      }
      if (operation == kPkcs7CheckTimeStamp) {
        verifier->SigningTime = static_cast<u32>(digestSize);
        return true;
      }
      // What remains is the forbidden check: an X509 entry revokes at once, while a certificate
      // hash can still be spared by a "dbt" time stamp.
      if (kind == EntryKind::kCertificate ||
          CertificateHashRevokes(verifier, database, list, index, hashSize, signedData, &dbtMatched)) {
        return true;
      }
    }
    return false;
  });
}

// Finds the signature's digest algorithm and hashes the image with it; the
// signature itself is judged against each database's certificates.
EFI_STATUS VerifyImageSignature(ImageVerifier* verifier, const ByteReader& signedData) {
  CRYPTO_SERVICE_PROTOCOL* crypto = verifier->Crypto;
  u8 algorithm = kHashNone;
  void* output = &algorithm;
  UINTN outputSize = sizeof(algorithm);
  // The first query writes the signature's digest algorithm into the one-byte algorithm through
  // output. The image is then rehashed with it, so image-hash entries in "dbx" and "db" are
  // compared against that digest.
  const EFI_STATUS status = crypto->Pkcs7(crypto, signedData.Data(), static_cast<UINTN>(signedData.Size()), nullptr, 0,
                                          &output, &outputSize, kPkcs7DigestAlgorithm, 1);
  if (EfiError(status)) {
    return status;
  }
  // An index at or past kHashNone has no row in kHashRows and is refused before hashing.
  if (algorithm >= kHashNone) {
    return EFI_UNSUPPORTED;
  }
  return HashImageForSignature(verifier, algorithm) ? status : EFI_SECURITY_VIOLATION;
}

// Layout: one count byte at offset 0, then count packed CryptoCertificateRecord values from offset
// 1; record 2 starts at 1 + 2 * sizeof(record). A truncated buffer stops at the first record that
// does not fit and keeps those already recorded.
void RecordSignerCertificates(ImageVerifier* verifier, const ByteReader& certificates, u32 action, const CHAR16* name,
                              const EFI_DEVICE_PATH_PROTOCOL* path) {
  u8 count = 0;
  if (!certificates.ReadU8(0, &count)) {
    return;
  }
  for (u32 index = 0; index < count; index++) {
    CryptoCertificateRecord record{};
    if (!certificates.Read(1 + static_cast<u64>(index) * sizeof(record), &record)) {
      return;
    }
    // The addresses are the crypto service's own memory, not the image's.
    const void* der = reinterpret_cast<const void*>(static_cast<uintptr_t>(record.Address));
    u32 listSize = 0;
    // Each certificate becomes a one-entry X509 signature list, recorded as its own execution
    // entry and then freed.
    EFI_SIGNATURE_LIST* list = BuildSignatureList(verifier, der, record.Length, kEfiCertX509Guid, &listSize);
    if (list != nullptr) {
      RecordImageExecution(verifier, action, name, path, list, listSize);
      FreePool(verifier, list);
    }
  }
}

void RecordCertificateList(ImageVerifier* verifier, const ByteReader& signedData, u8 operation, u32 action,
                           const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path) {
  CRYPTO_SERVICE_PROTOCOL* crypto = verifier->Crypto;
  void* list = nullptr;
  UINTN listSize = 0;
  // The certificate buffer the service returns is freed here through FreePool, also when the call
  // fails and list is still null.
  if (!EfiError(crypto->Pkcs7(crypto, signedData.Data(), static_cast<UINTN>(signedData.Size()), nullptr, 0, &list,
                              &listSize, operation, 3)) &&
      list != nullptr) {
    RecordSignerCertificates(verifier, ByteReader(list, listSize), action, name, path);
  }
  FreePool(verifier, list);
}

void ReleaseSignature(ImageVerifier* verifier) {
  CRYPTO_SERVICE_PROTOCOL* crypto = verifier->Crypto;
  (void)crypto->Pkcs7(crypto, nullptr, 0, nullptr, 0, nullptr, nullptr, kPkcs7Release, 0);
}

// Publishes where in "db" the certificate that admitted the image sits.
void PublishSignatureInfo(ImageVerifier* verifier) {
  const ImageVerifyServices& svc = Svc(verifier);
  // Images admitted by hash, or not by a "db" certificate, leave both at zero and publish nothing.
  if (verifier->DbOffset == 0 || verifier->DbSize == 0) {
    return;
  }
  // An installed table is rewritten in place. Otherwise two u32 values are allocated in runtime
  // memory and installed; if installing fails they are freed and nothing is written.
  u32* table = static_cast<u32*>(svc.GetConfigurationTable(svc.Context, &kImageSignatureInfoTableGuid));
  if (table == nullptr) {
    table = static_cast<u32*>(svc.AllocatePool(svc.Context, kPoolRuntimeServicesData, 2 * sizeof(u32)));
    if (table != nullptr &&
        EfiError(svc.InstallConfigurationTable(svc.Context, &kImageSignatureInfoTableGuid, table))) {
      FreePool(verifier, table);
      table = nullptr;
    }
  }
  if (table != nullptr) {
    table[0] = verifier->DbOffset;
    table[1] = verifier->DbSize;
  }
  // Cleared after publishing so the next image cannot publish them again.
  verifier->DbOffset = 0;
  verifier->DbSize = 0;
}

// The verdict of the signatures and hashes of a PE image that parsed.
struct Judgement {
  EFI_STATUS Result;
  u32 Action;
  // The checks ended without a digest to record (a certificate table
  // outside the image, an image that cannot be hashed): an error result is
  // a refusal without a signature list, a success admits.
  bool Plain;
};

// Each signed-data block whose algorithm hashes is checked against "dbx" first, then against "db"
// only while Result is still an error. verdictReached tells the caller to skip hashes: it is set
// when no certificate walk starts, or on a "dbx" hit outside audit mode.
void JudgeSignatures(ImageVerifier* verifier, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* file,
                     Judgement* judgement, bool* verdictReached) {
  const bool audit = verifier->AuditMode != 0;
  judgement->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  PeCertificateWalk walk{};
  if (EfiError(StartCertificateWalk(verifier->Image, verifier->Pe, &walk))) {
    // Result stays EFI_ACCESS_DENIED, so Plain makes this a refusal without a signature list.
    judgement->Plain = true;
    *verdictReached = true;
    return;
  }
  ByteReader signedData;
  while (NextSignedData(verifier->Image, &walk, &signedData)) {
    // Signatures with an unsupported algorithm, or whose image cannot be hashed, are passed over.
    if (EfiError(VerifyImageSignature(verifier, signedData))) {
      continue;
    }
    if (IsCertInSignatureList(verifier, signedData, kDbxName, kPkcs7CheckForbidden)) {
      judgement->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      judgement->Result = EFI_ACCESS_DENIED;
      // In audit mode the refusal stands, but later signatures are still checked and recorded.
      if (!audit) {
        ReleaseSignature(verifier);
        *verdictReached = true;
        return;
      }
    } else if (EfiError(judgement->Result) &&
               IsCertInSignatureList(verifier, signedData, kDbName, kPkcs7VerifyAllowed)) {
      judgement->Result = EFI_SUCCESS;
    }
    if (audit) {
      // Every certificate is recorded with kActionAuditCertificate; the signer's certificates are
      // recorded again with an action that shows whether the image has been admitted so far.
      RecordCertificateList(verifier, signedData, kPkcs7AllCertificates, kActionAuditCertificate, name, file);
      RecordCertificateList(verifier, signedData, kPkcs7SignerCertificates,
                            EfiError(judgement->Result) ? kActionAuditCertificate : kActionAuditSigner, name, file);
    }
    ReleaseSignature(verifier);
  }
  if (judgement->Action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) {
    // A "dbx" hit reached in audit mode keeps its action and skips the table-end check.
    return;
  }
  // Bytes after the last entry, or a malformed one, could hide a signature
  // that was never judged: such a table admits nothing by certificate.
  if (!CertificateWalkEndedExactly(walk)) {
    judgement->Result = EFI_ACCESS_DENIED;
  } else {
    // Result is left as found: EFI_SUCCESS only when a "db" certificate admitted the image.
    // JudgeHashes may still change both fields.
    judgement->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
  }
}

// Tries SHA-256, SHA-384 and SHA-512 in that order. A "dbx" hit denies even an image a certificate
// admitted, and "db" is searched only while Result is still an error. A hash that cannot be made
// sets Plain and stops, keeping Result.
void JudgeHashes(ImageVerifier* verifier, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* file,
                 Judgement* judgement) {
  const bool audit = verifier->AuditMode != 0;
  for (u8 algorithm = kFirstLookedUpHash; algorithm < kHashNone; algorithm++) {
    // The digest left by the signature check is reused when its algorithm is the one due, e.g.
    // SHA-256 at index 1.
    if (verifier->HashAlgorithm != algorithm && !HashImageForSignature(verifier, algorithm)) {
      judgement->Plain = true;
      return;
    }
    if (IsHashInSignatureList(verifier, kDbxName)) {
      judgement->Result = EFI_ACCESS_DENIED;
      judgement->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      if (!audit) {
        return;
      }
    } else if (EfiError(judgement->Result)) {
      if (IsHashInSignatureList(verifier, kDbName)) {
        judgement->Result = EFI_SUCCESS;
        judgement->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
      } else {
        judgement->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
      }
    }
    if (audit) {
      u32 listSize = 0;
      EFI_SIGNATURE_LIST* list =
          BuildSignatureList(verifier, verifier->Digest, verifier->DigestSize, verifier->DigestType, &listSize);
      if (list != nullptr) {
        // In audit mode each digest tried gets its own entry, with INITIALIZED added to the
        // action.
        RecordImageExecution(verifier, judgement->Action | EFI_IMAGE_EXECUTION_INITIALIZED, name, file, list, listSize);
        FreePool(verifier, list);
      }
    }
  }
}

// With no name, the recorded name must be the empty string (first CHAR16 zero). Otherwise nameSize
// bytes, terminator included, must match right after the header.
bool ReadEntryName(const ByteReader& entry, u64 nameSize, const CHAR16* name) {
  if (name == nullptr) {
    u16 first = 1;
    return entry.ReadU16(sizeof(EFI_IMAGE_EXECUTION_INFO), &first) && first == 0;
  }
  return entry.Matches(sizeof(EFI_IMAGE_EXECUTION_INFO), name, nameSize);
}

// The device path's size inside a recorded entry; 0 when it does not end
// inside.
u64 EntryPathSize(const ByteReader& entry, u64 offset) {
  u64 size = 0;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL node{};
    if (!entry.Read(offset + size, &node)) {
      return 0;
    }
    // Node lengths are two little-endian bytes. A length below the header size would stop
    // progress, so it ends the walk with 0.
    const u16 length = static_cast<u16>(node.Length[0] | (node.Length[1] << 8));
    if (length < sizeof(node)) {
      return 0;
    }
    size += length;
    if (node.Type == END_DEVICE_PATH_TYPE && node.SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return size;
    }
  }
}

// An entry already holds the image under this name with the same first
// signature.
bool IsDuplicateEntry(const ByteReader& entry, const CHAR16* name, u64 nameSize, const EFI_SIGNATURE_LIST* list,
                      u32 listSize, u64 infoSize) {
  // An entry shorter than the one to be added is never a duplicate. The action is not compared, so
  // the same image under another action counts as already recorded.
  if (entry.Size() < infoSize || !ReadEntryName(entry, nameSize, name)) {
    return false;
  }
  const u64 pathSize = EntryPathSize(entry, sizeof(EFI_IMAGE_EXECUTION_INFO) + nameSize);
  if (pathSize == 0) {
    return false;
  }
  const u64 listOffset = sizeof(EFI_IMAGE_EXECUTION_INFO) + nameSize + pathSize;
  if (list == nullptr || listSize == 0) {
    // Without a list, a duplicate must end right after its path.
    return listOffset == entry.Size();
  }
  EFI_SIGNATURE_LIST recorded{};
  // The first signatures are compared by list type, SignatureSize and bytes (owner and data), each
  // skipping its own list's SignatureHeaderSize.
  if (!entry.Read(listOffset, &recorded) || !CompareGuid(recorded.SignatureType, list->SignatureType) ||
      recorded.SignatureSize != list->SignatureSize) {
    return false;
  }
  const u8* first = reinterpret_cast<const u8*>(list) + sizeof(EFI_SIGNATURE_LIST) + list->SignatureHeaderSize;
  return entry.Matches(listOffset + sizeof(EFI_SIGNATURE_LIST) + recorded.SignatureHeaderSize, first,
                       list->SignatureSize);
}

}  // namespace

// Copies the "SecureBootSetup" bytes over Policy, then forces entries 4 to 6; a value shorter than
// the buffer overwrites only its first bytes.
void LoadSecureBootPolicy(ImageVerifier* verifier) {
  const ImageVerifyServices& svc = Svc(verifier);
  u8 policy[kSecureBootPolicySize];
  UINTN size = sizeof(policy);
  // The size starts at the buffer size; a larger variable returns an error and is ignored, keeping
  // the earlier Policy.
  if (!EfiError(svc.GetVariable(svc.Context, u"SecureBootSetup", &kSecureBootSetupGuid, nullptr, &size, policy))) {
    memcpy(verifier->Policy, policy, size < sizeof(policy) ? size : sizeof(policy));
  }
  // The variable never weakens the check: every origin outside the trusted
  // volumes is denied on a violation.
  verifier->Policy[4] = kPolicyDenyOnViolation;
  verifier->Policy[5] = kPolicyDenyOnViolation;
  verifier->Policy[6] = kPolicyDenyOnViolation;
  verifier->SecureBoot = ReadFlagVariable(verifier, u"SecureBoot", 1);
  // A null crypto service is not fatal here; AuthorizeImage then refuses images with
  // kActionPolicyFailed.
  verifier->Crypto = svc.LocateCryptoService(svc.Context);
  // The signal may be installed more than once; a handler registered twice
  // would judge every image twice.
  if (!verifier->Registered) {
    // Set only when registration succeeds, so a failed one is tried again on the next call.
    verifier->Registered = !EfiError(svc.RegisterAuthorizeImage(svc.Context, kAuthorizeImageMask));
  }
}

bool HashImageForSignature(ImageVerifier* verifier, u8 algorithm) {
  // Cleared first so any failure leaves DigestSize 0 and HashAlgorithm kHashNone; SearchDatabase
  // treats that as no match. Image and Pe must already be set by AuthorizeImage.
  verifier->HashAlgorithm = kHashNone;
  verifier->DigestSize = 0;
  memset(verifier->Digest, 0, sizeof(verifier->Digest));
  CRYPTO_SERVICE_PROTOCOL* crypto = verifier->Crypto;
  AuthenticodeRegions regions{};
  if (algorithm >= kHashNone || crypto == nullptr ||
      EfiError(BuildAuthenticodeRegions(verifier->Image, verifier->Pe, &regions))) {
    return false;
  }
  const HashRow& row = kHashRows[algorithm];
  const void* addresses[kAuthenticodeMaxRegions];
  UINTN lengths[kAuthenticodeMaxRegions];
  // The arrays hold kAuthenticodeMaxRegions entries, so regions.Count must not exceed that.
  for (u32 index = 0; index < regions.Count; index++) {
    addresses[index] = verifier->Image.Data() + regions.Offset[index];
    lengths[index] = regions.Length[index];
  }
  if (EfiError(crypto->Hash(crypto, row.Algorithm, regions.Count, addresses, lengths, verifier->Digest))) {
    memset(verifier->Digest, 0, sizeof(verifier->Digest));
    return false;
  }
  // Only a digest that was made becomes current: a zeroed one must never
  // be looked up.
  verifier->HashAlgorithm = algorithm;
  verifier->DigestSize = row.DigestSize;
  verifier->DigestType = *row.SignatureType;
  return true;
}

EFI_STATUS AuthorizeImage(ImageVerifier* verifier, u32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                          const void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy) {
  (void)authenticationStatus;
  (void)bootPolicy;
  const ImageVerifyServices& svc = Svc(verifier);
  // Cleared so a digest from the previous image is never looked up for this one.
  verifier->HashAlgorithm = kHashNone;
  verifier->DigestSize = 0;
  // What the last image left must not be published for this one.
  verifier->DbOffset = 0;
  verifier->DbSize = 0;
  // Without a path the origin is kOriginUnknown, and its policy decides as for any other origin.
  const ImageOrigin origin = file != nullptr ? svc.ClassifyImageOrigin(svc.Context, file) : kOriginUnknown;
  if (PolicyForOrigin(origin) == kPolicyAlwaysRun) {
    return EFI_SUCCESS;
  }
  // "AuditMode" is read on every call, while SecureBoot was read once by LoadSecureBootPolicy.
  verifier->AuditMode = ReadFlagVariable(verifier, u"AuditMode", 0);
  if (verifier->SecureBoot == 0 && verifier->AuditMode == 0) {
    return EFI_SUCCESS;
  }
  const bool audit = verifier->AuditMode != 0;
  CHAR16* name = file != nullptr ? svc.DevicePathToText(svc.Context, file) : nullptr;
  // Starts as refused and untested; only the judging steps can move it to EFI_SUCCESS.
  Judgement judgement{EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, false};
  EFI_SIGNATURE_LIST* list = nullptr;
  u32 listSize = 0;
  bool admit = false;

  // With no crypto service or no buffer, the image is refused and recorded with no signature list.
  if (verifier->Crypto == nullptr || fileBuffer == nullptr) {
    judgement.Action = kActionPolicyFailed;
  } else {
    verifier->Image = ByteReader(fileBuffer, fileSize);
    // A buffer that does not parse as PE stays refused with EFI_IMAGE_EXECUTION_AUTH_UNTESTED and
    // no list.
    if (!EfiError(ReadPeImageInfo(verifier->Image, &verifier->Pe))) {
      bool verdictReached = false;
      // Unsigned images go straight to the hash checks.
      if (PeImageIsSigned(verifier->Pe)) {
        JudgeSignatures(verifier, name, file, &judgement, &verdictReached);
      }
      if (!verdictReached) {
        JudgeHashes(verifier, name, file, &judgement);
      }
      if (judgement.Plain) {
        admit = !EfiError(judgement.Result);
      } else if (!EfiError(judgement.Result)) {
        admit = true;
      } else {
        if (judgement.Action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) {
          // A "dbx" hit is recorded in the table as EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED.
          judgement.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
        }
        if (verifier->DigestSize != 0) {
          // Attaches the digest current when the checks stopped, e.g. SHA-512 after all three
          // hashes were tried.
          list = BuildSignatureList(verifier, verifier->Digest, verifier->DigestSize, verifier->DigestType, &listSize);
        }
      }
    }
    // Reset so no later call reads the caller's buffer through verifier->Image.
    verifier->Image = ByteReader();
  }

  EFI_STATUS result = EFI_SUCCESS;
  if (admit) {
    PublishSignatureInfo(verifier);
  } else {
    RecordImageExecution(verifier, judgement.Action, name, file, list, listSize);
    result = EFI_ACCESS_DENIED;
  }
  FreePool(verifier, list);
  FreePool(verifier, name);
  // In audit mode a refused image is still recorded but allowed to run.
  return audit ? EFI_SUCCESS : result;
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME& time, u64* seconds) {
  // Only these fields are read; TimeZone and Daylight play no part. A Second of 60 is counted as
  // its own second.
  if (time.Year < 1970 || time.Month < 1 || time.Month > 12 || time.Day < 1 || time.Day > 31 || time.Hour > 23 ||
      time.Minute > 59 || time.Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  // Counts seconds from 1970-01-01 00:00:00. For 1972-03-01: 730 days for 1970 and 1971, plus 59,
  // plus 1 because 1972 is leap, gives 790 days, or 68256000 seconds.
  constexpr u32 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const auto leap = [](u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; };
  u64 days = 0;
  for (u32 year = 1970; year < time.Year; year++) {
    days += leap(year) ? 366 : 365;
  }
  days += kDaysBeforeMonth[time.Month - 1];
  if (time.Month > 2 && leap(time.Year)) {
    days++;
  }
  days += time.Day - 1u;
  *seconds = ((days * 24 + time.Hour) * 60 + time.Minute) * 60 + time.Second;
  return EFI_SUCCESS;
}

// Walks raw memory node by node, with no outer bound, until the end-of-entire-path node, whose
// length is included. Returns 0 for null or for a node shorter than its header.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) {
    return 0;
  }
  const u8* node = reinterpret_cast<const u8*>(path);
  UINTN size = 0;
  for (;;) {
    const u16 length = static_cast<u16>(node[size + 2] | (node[size + 3] << 8));
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    const bool end = node[size] == END_DEVICE_PATH_TYPE && node[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    size += length;
    if (end) {
      return size;
    }
  }
}

// Builds a one-entry list: header, a zeroed owner of kEfiSignatureOwnerSize, then the data. A
// 32-byte digest gives sizeof(EFI_SIGNATURE_LIST) + kEfiSignatureOwnerSize + 32 bytes. The caller
// frees it with FreePool.
EFI_SIGNATURE_LIST* BuildSignatureList(ImageVerifier* verifier, const void* data, u32 size, const EFI_GUID& type,
                                       u32* listSize) {
  const ImageVerifyServices& svc = Svc(verifier);
  const u64 total = sizeof(EFI_SIGNATURE_LIST) + kEfiSignatureOwnerSize + static_cast<u64>(size);
  *listSize = 0;
  if (total > 0xFFFFFFFFu) {
    return nullptr;
  }
  u8* buffer = static_cast<u8*>(svc.AllocatePool(svc.Context, kPoolBootServicesData, static_cast<UINTN>(total)));
  if (buffer == nullptr) {
    return nullptr;
  }
  // Field order is type, list size, a signature header size of 0, and signature size (owner plus
  // data).
  const EFI_SIGNATURE_LIST header{type, static_cast<u32>(total), 0, kEfiSignatureOwnerSize + size};
  memcpy(buffer, &header, sizeof(header));
  memset(buffer + sizeof(header), 0, kEfiSignatureOwnerSize);
  if (size != 0) {
    memcpy(buffer + sizeof(header) + kEfiSignatureOwnerSize, data, size);
  }
  *listSize = static_cast<u32>(total);
  return reinterpret_cast<EFI_SIGNATURE_LIST*>(buffer);
}

// The table is a UINTN count followed by entries, each InfoSize bytes: header, UTF-16 name with
// its terminator (or one zero CHAR16), device path, optional signature list. Each append builds a
// new table, installs it, and frees the old one. Nothing is recorded without a valid path or for a
// duplicate.
void RecordImageExecution(ImageVerifier* verifier, u32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path,
                          const EFI_SIGNATURE_LIST* list, u32 listSize) {
  const ImageVerifyServices& svc = Svc(verifier);
  const UINTN pathSize = GetDevicePathSize(path);
  if (pathSize == 0) {
    return;
  }
  const u64 nameSize = name != nullptr ? 2 * (static_cast<u64>(Char16Length(name)) + 1) : 2;
  if (list == nullptr) {
    listSize = 0;
  }
  const u64 infoSize = sizeof(EFI_IMAGE_EXECUTION_INFO) + nameSize + pathSize + listSize;
  if (infoSize > 0xFFFFFFFFu) {
    return;
  }

  // The table is this driver's own, in memory: its entries' sizes are the
  // ones written below.
  const u8* old = static_cast<const u8*>(svc.GetConfigurationTable(svc.Context, &EFI_IMAGE_SECURITY_DATABASE_GUID));
  UINTN count = 0;
  // The first entry starts right after the count.
  u64 oldSize = sizeof(UINTN);
  if (old != nullptr) {
    memcpy(&count, old, sizeof(count));
    for (UINTN index = 0; index < count; index++) {
      EFI_IMAGE_EXECUTION_INFO head{};
      memcpy(&head, old + oldSize, sizeof(head));
      if (IsDuplicateEntry(ByteReader(old + oldSize, head.InfoSize), name, nameSize, list, listSize, infoSize)) {
        return;
      }
      oldSize += head.InfoSize;
    }
  }
  u8* table =
      static_cast<u8*>(svc.AllocatePool(svc.Context, kPoolRuntimeServicesData, static_cast<UINTN>(oldSize + infoSize)));
  if (table == nullptr) {
    return;
  }
  if (old != nullptr) {
    // Copies the count and all existing entries; oldSize covers exactly those bytes.
    memcpy(table, old, static_cast<size_t>(oldSize));
  }
  count++;
  memcpy(table, &count, sizeof(count));
  u8* entry = table + oldSize;
  const EFI_IMAGE_EXECUTION_INFO head{action, static_cast<u32>(infoSize)};
  memcpy(entry, &head, sizeof(head));
  entry += sizeof(head);
  if (name != nullptr) {
    memcpy(entry, name, static_cast<size_t>(nameSize));
  } else {
    memset(entry, 0, 2);
  }
  entry += nameSize;
  memcpy(entry, path, pathSize);
  entry += pathSize;
  if (listSize != 0) {
    memcpy(entry, list, listSize);
  }
  // If installing fails, the new table is freed and the old one stays installed unchanged.
  if (EfiError(svc.InstallConfigurationTable(svc.Context, &EFI_IMAGE_SECURITY_DATABASE_GUID, table))) {
    FreePool(verifier, table);
    return;
  }
  // The old table is freed only after the new one has replaced it.
  FreePool(verifier, const_cast<u8*>(old));
}
