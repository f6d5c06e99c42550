/*
 * Implements the crypto service protocol for host tests with OpenSSL. ServicePkcs7 parses an
 * Authenticode PKCS#7 blob on each call and pulls the digest out of its indirect data with
 * ReadIndirectData. It then dispatches on the operation: report the digest algorithm, verify
 * signature and chain against one anchor, match a forbidden certificate hash, check an RFC 3161
 * time stamp, or list certificates. Certificate lists point into DER copies kept in the service's
 * Held list until a release clears it. ServiceHash digests memory regions with the algorithm a
 * GUID names, and AuthenticodeDigestOf gives tests the embedded digest.
 */
#include "OpenSslCryptoService.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>

namespace {

// Wraps an OpenSSL free function as a unique_ptr deleter, so each parsed object is freed on every
// return path.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* value) const { Free(value); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Frees the sequence together with every element in it.
void sk_ASN1_TYPE_free_all_impl(ASN1_SEQUENCE_ANY* sequence) { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }

constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kTimeStampToken = "1.3.6.1.4.1.311.3.3.1";

Pkcs7Ptr ParsePkcs7(const void* data, UINTN size) {
  const unsigned char* cursor = static_cast<const unsigned char*>(data);
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &cursor, static_cast<long>(size)));
}

// The SpcIndirectDataContent of an Authenticode signature: its DER, and the
// digest algorithm and digest of its DigestInfo.
struct IndirectData {
  // Der points into the PKCS7 object it was read from, so it is usable only while that object
  // lives.
  const unsigned char* Der = nullptr;
  long DerSize = 0;
  int DigestNid = NID_undef;
  std::vector<u8> Digest;
};

bool ReadIndirectData(PKCS7* p7, IndirectData* out) {
  // Only signed data whose embedded content has the indirect data type and holds a SEQUENCE is
  // accepted; anything else makes every PKCS7 operation but release answer EFI_INVALID_PARAMETER.
  if (!PKCS7_type_is_signed(p7) || p7->d.sign->contents == nullptr) {
    return false;
  }
  PKCS7* contents = p7->d.sign->contents;
  char oid[64];
  OBJ_obj2txt(oid, sizeof oid, contents->type, 1);
  if (strcmp(oid, kSpcIndirectData) != 0 || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE) {
    return false;
  }
  const ASN1_STRING* sequence = contents->d.other->value.sequence;
  out->Der = ASN1_STRING_get0_data(sequence);
  out->DerSize = ASN1_STRING_length(sequence);
  const unsigned char* cursor = out->Der;
  std::unique_ptr<ASN1_SEQUENCE_ANY, decltype(&sk_ASN1_TYPE_free_all_impl)> fields(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, out->DerSize), sk_ASN1_TYPE_free_all_impl);
  // Element 1 of the indirect data is the DigestInfo, a SEQUENCE of an algorithm identifier and an
  // OCTET STRING digest; each level's count and types are checked before it is read.
  if (!fields || sk_ASN1_TYPE_num(fields.get()) < 2 || sk_ASN1_TYPE_value(fields.get(), 1)->type != V_ASN1_SEQUENCE) {
    return false;
  }
  const ASN1_STRING* digestInfo = sk_ASN1_TYPE_value(fields.get(), 1)->value.sequence;
  cursor = ASN1_STRING_get0_data(digestInfo);
  std::unique_ptr<ASN1_SEQUENCE_ANY, decltype(&sk_ASN1_TYPE_free_all_impl)> info(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, ASN1_STRING_length(digestInfo)), sk_ASN1_TYPE_free_all_impl);
  if (!info || sk_ASN1_TYPE_num(info.get()) < 2 || sk_ASN1_TYPE_value(info.get(), 0)->type != V_ASN1_SEQUENCE ||
      sk_ASN1_TYPE_value(info.get(), 1)->type != V_ASN1_OCTET_STRING) {
    return false;
  }
  const ASN1_STRING* algorithm = sk_ASN1_TYPE_value(info.get(), 0)->value.sequence;
  const unsigned char* algorithmCursor = ASN1_STRING_get0_data(algorithm);
  X509_ALGOR* algor = d2i_X509_ALGOR(nullptr, &algorithmCursor, ASN1_STRING_length(algorithm));
  if (algor == nullptr) {
    return false;
  }
  // An algorithm with no NID in OpenSSL gives NID_undef, which the digest algorithm query then
  // answers with EFI_UNSUPPORTED.
  out->DigestNid = OBJ_obj2nid(algor->algorithm);
  X509_ALGOR_free(algor);
  const ASN1_OCTET_STRING* digest = sk_ASN1_TYPE_value(info.get(), 1)->value.octet_string;
  out->Digest.assign(ASN1_STRING_get0_data(digest), ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
  return true;
}

StorePtr AnchorStore(X509* anchor) {
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), anchor);
  // The firmware has no trusted clock, and a certificate in a database is
  // trusted by itself, wherever it sits in the chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  // Any purpose is accepted, so no purpose check along the chain can fail.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

X509Ptr ParseCertificate(const void* der, UINTN size) {
  const unsigned char* cursor = static_cast<const unsigned char*>(der);
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
  // The whole buffer must be exactly one certificate; trailing bytes reject it, which sends a
  // forbidden-list hash entry down the hash branch instead.
  if (certificate && cursor != static_cast<const unsigned char*>(der) + size) {
    certificate.reset();
  }
  return certificate;
}

// The signer's certificate chains to the anchor and the signature holds over
// the indirect data's content.
bool SignedUnder(PKCS7* p7, const IndirectData& indirect, X509* anchor) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  // Exactly one signer is accepted; its certificate is found among the embedded ones by issuer and
  // serial, and the rest serve as untrusted intermediates for the chain.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) {
    return false;
  }
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  X509* signer = X509_find_by_issuer_and_serial(p7->d.sign->cert, info->issuer_and_serial->issuer,
                                                info->issuer_and_serial->serial);
  if (signer == nullptr) {
    return false;
  }
  StorePtr store = AnchorStore(anchor);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool chained =
      X509_STORE_CTX_init(context, store.get(), signer, p7->d.sign->cert) == 1 && X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  if (!chained) {
    return false;
  }
  // The signed content is the indirect data without its outer tag and length.
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  const unsigned char* content = indirect.Der;
  // Bit 0x80 of the result marks a parse error. For DER starting 30 82 01 00, content advances 4
  // bytes and length becomes 256.
  if (ASN1_get_object(&content, &length, &tag, &tagClass, indirect.DerSize) & 0x80) {
    return false;
  }
  const EVP_MD* md = EVP_get_digestbyobj(info->digest_alg->algorithm);
  if (md == nullptr) {
    return false;
  }
  BIO* mdBio = BIO_new(BIO_f_md());
  BIO_set_md(mdBio, md);
  BioPtr chain(BIO_push(mdBio, BIO_new_mem_buf(content, static_cast<int>(length))));
  // Draining the memory BIO through the digest BIO accumulates the content digest, which
  // PKCS7_signatureVerify compares with the signed attributes before checking the signature.
  char buffer[4096];
  while (BIO_read(chain.get(), buffer, sizeof buffer) > 0) {
  }
  return PKCS7_signatureVerify(chain.get(), p7, info, signer) == 1;
}

bool TbsHashMatches(PKCS7* p7, const u8* hash, UINTN size) {
  // The hash length picks the algorithm: 32 bytes SHA-256, 48 SHA-384, 64 SHA-512; any other
  // length never matches.
  const EVP_MD* md = size == 32 ? EVP_sha256() : size == 48 ? EVP_sha384() : size == 64 ? EVP_sha512() : nullptr;
  if (md == nullptr) {
    return false;
  }
  // Each embedded certificate's to-be-signed part is re-encoded and hashed; the first match wins.
  for (int index = 0; index < sk_X509_num(p7->d.sign->cert); index++) {
    X509* certificate = sk_X509_value(p7->d.sign->cert, index);
    unsigned char* tbs = nullptr;
    const int tbsSize = i2d_re_X509_tbs(certificate, &tbs);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    const bool made =
        tbsSize > 0 && EVP_Digest(tbs, static_cast<size_t>(tbsSize), digest, &digestSize, md, nullptr) == 1;
    OPENSSL_free(tbs);
    if (made && digestSize == size && memcmp(digest, hash, size) == 0) {
      return true;
    }
  }
  return false;
}

// The signing time of an RFC 3161 time stamp of the signature that the
// anchor issued; 0 when there is none.
u64 TimeStampedUnder(PKCS7* p7, X509* anchor) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) {
    return 0;
  }
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  ASN1_OBJECT* tokenOid = OBJ_txt2obj(kTimeStampToken, 1);
  // OBJ_obj2nid gives NID_undef when the object has no registered NID, so the lookup by NID finds
  // nothing and the unauthenticated attributes are scanned by object instead; the last match is
  // kept.
  const ASN1_TYPE* attribute = PKCS7_get_attribute(info, OBJ_obj2nid(tokenOid));
  if (attribute == nullptr) {
    // Not a registered name: look the attribute up by its object.
    for (int index = 0; index < sk_X509_ATTRIBUTE_num(info->unauth_attr); index++) {
      X509_ATTRIBUTE* candidate = sk_X509_ATTRIBUTE_value(info->unauth_attr, index);
      if (OBJ_cmp(X509_ATTRIBUTE_get0_object(candidate), tokenOid) == 0) {
        attribute = X509_ATTRIBUTE_get0_type(candidate, 0);
      }
    }
  }
  ASN1_OBJECT_free(tokenOid);
  if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE) {
    return 0;
  }
  Pkcs7Ptr token = ParsePkcs7(ASN1_STRING_get0_data(attribute->value.sequence),
                              static_cast<UINTN>(ASN1_STRING_length(attribute->value.sequence)));
  if (!token) {
    return 0;
  }
  StorePtr store = AnchorStore(anchor);
  // The token must verify against a store holding only the anchor, with the partial-chain and
  // no-time-check flags.
  if (PKCS7_verify(token.get(), nullptr, store.get(), nullptr, nullptr, 0) != 1) {
    return 0;
  }
  std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>> tst(PKCS7_to_TS_TST_INFO(token.get()));
  if (!tst) {
    return 0;
  }
  // The stamp must be over this signature's value.
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
  // The imprint must be a digest of this signer's signature value with the algorithm the token
  // names; an unknown algorithm or any length or byte mismatch gives 0.
  if (md == nullptr ||
      EVP_Digest(ASN1_STRING_get0_data(info->enc_digest), static_cast<size_t>(ASN1_STRING_length(info->enc_digest)),
                 digest, &digestSize, md, nullptr) != 1 ||
      static_cast<int>(digestSize) != ASN1_STRING_length(expected) ||
      memcmp(digest, ASN1_STRING_get0_data(expected), digestSize) != 0) {
    return 0;
  }
  struct tm when {};
  if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(tst.get()), &when) != 1) {
    return 0;
  }
  // timegm reads the broken-down time as UTC and gives seconds since the epoch.
  return static_cast<u64>(timegm(&when));
}

// A certificate list: u8 count, then {u32 length; u64 address} per
// certificate, the certificates held until the next release.
void* CertificateList(OpenSslCryptoService* service, STACK_OF(X509) * certificates, UINTN* size) {
  const int count = sk_X509_num(certificates);
  *size = 1 + static_cast<UINTN>(count) * sizeof(CryptoCertificateRecord);
  u8* list = static_cast<u8*>(malloc(*size));
  list[0] = static_cast<u8>(count);
  for (int index = 0; index < count; index++) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(sk_X509_value(certificates, index), &der);
    // Moving an inner vector as Held grows keeps its buffer, so addresses in earlier records stay
    // valid until a release clears Held.
    service->Held.emplace_back(der, der + length);
    OPENSSL_free(der);
    const CryptoCertificateRecord record{static_cast<u32>(length),
                                         reinterpret_cast<uintptr_t>(service->Held.back().data())};
    // Records are copied with memcpy because, after the count byte, they are not aligned.
    memcpy(list + 1 + static_cast<size_t>(index) * sizeof(record), &record, sizeof(record));
  }
  return list;
}

EFI_STATUS EFIAPI ServicePkcs7(CRYPTO_SERVICE_PROTOCOL* self, const void* signedData, UINTN size,
                               const void* certificate, UINTN certificateSize, void** output, UINTN* outputSize,
                               u8 operation, u32 count) {
  auto* service = reinterpret_cast<OpenSslCryptoService*>(self);
  (void)count;
  // Release needs no signed data; it drops every held DER copy, so addresses from earlier
  // certificate lists must not be used after it.
  if (operation == kPkcs7Release) {
    service->ReleaseCalls++;
    service->Held.clear();
    return EFI_SUCCESS;
  }
  Pkcs7Ptr p7 = ParsePkcs7(signedData, size);
  IndirectData indirect;
  if (!p7 || !ReadIndirectData(p7.get(), &indirect)) {
    return EFI_INVALID_PARAMETER;
  }
  switch (operation) {
    case kPkcs7DigestAlgorithm: {
      // Reports an index into this table through the byte *output points to: SHA-256 gives 1,
      // SHA-512 gives 3.
      const int nids[] = {NID_sha1, NID_sha256, NID_sha384, NID_sha512};
      for (u8 index = 0; index < 4; index++) {
        if (nids[index] == indirect.DigestNid) {
          *static_cast<u8*>(*output) = index;
          return EFI_SUCCESS;
        }
      }
      return EFI_UNSUPPORTED;
    }
    case kPkcs7VerifyAllowed:
    case kPkcs7CheckForbidden:
    case kPkcs7CheckTimeStamp: {
      X509Ptr anchor = ParseCertificate(certificate, certificateSize);
      // An anchor that does not parse as a certificate is taken as a forbidden-list entry: a
      // certificate hash followed by 16 bytes of revocation time, so a 48-byte entry holds a
      // 32-byte SHA-256 hash. The other two operations fail on such input.
      if (!anchor) {
        // A certificate hash (with its revocation time) of a forbidden list.
        return operation == kPkcs7CheckForbidden && certificateSize > 16 &&
                       TbsHashMatches(p7.get(), static_cast<const u8*>(certificate), certificateSize - 16)
                   ? EFI_SUCCESS
                   : EFI_SECURITY_VIOLATION;
      }
      // The signing time, in seconds since the epoch, comes back through *outputSize, not through
      // *output.
      if (operation == kPkcs7CheckTimeStamp) {
        const u64 signingTime = TimeStampedUnder(p7.get(), anchor.get());
        if (signingTime == 0) {
          return EFI_SECURITY_VIOLATION;
        }
        *outputSize = static_cast<UINTN>(signingTime);
        return EFI_SUCCESS;
      }
      // *output holds the caller's expected image digest and *outputSize its length; for the
      // forbidden check, success means the image is signed under the forbidden certificate.
      const bool digestMatches =
          indirect.Digest.size() == *outputSize && memcmp(indirect.Digest.data(), *output, indirect.Digest.size()) == 0;
      return digestMatches && SignedUnder(p7.get(), indirect, anchor.get()) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    }
    case kPkcs7AllCertificates:
      *output = CertificateList(service, p7->d.sign->cert, outputSize);
      return EFI_SUCCESS;
    case kPkcs7SignerCertificates: {
      // The returned stack is new but holds certificates owned by p7, so only the stack is freed
      // here.
      STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
      if (signers == nullptr) {
        return EFI_NOT_FOUND;
      }
      *output = CertificateList(service, signers, outputSize);
      sk_X509_free(signers);
      return EFI_SUCCESS;
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS EFIAPI ServiceHash(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm, UINTN regionCount,
                              const void* const* regions, const UINTN* lengths, u8* digest) {
  auto* service = reinterpret_cast<OpenSslCryptoService*>(self);
  const struct {
    const EFI_GUID* Guid;
    const EVP_MD* (*Md)();
  } rows[] = {{&EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1},
              {&EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256},
              {&EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384},
              {&EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512}};
  // The injected fault is checked first, so it fails even a call with an unknown algorithm.
  if (service->FailHash) {
    return EFI_DEVICE_ERROR;
  }
  for (const auto& row : rows) {
    if (memcmp(row.Guid, algorithm, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = EVP_DigestInit_ex(context, row.Md(), nullptr) == 1;
    for (UINTN index = 0; ok && index < regionCount; index++) {
      ok = EVP_DigestUpdate(context, regions[index], lengths[index]) == 1;
    }
    // digest must hold the full output of the chosen algorithm; no length is passed in.
    ok = ok && EVP_DigestFinal_ex(context, digest, nullptr) == 1;
    EVP_MD_CTX_free(context);
    return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

// The slots cast the protocol pointer straight to the service, which needs Protocol at the start
// of OpenSslCryptoService.
OpenSslCryptoService::OpenSslCryptoService() : Protocol{nullptr, ServicePkcs7, ServiceHash} {}

// Returns an empty vector when the blob does not parse or has no usable indirect data.
std::vector<u8> AuthenticodeDigestOf(const std::vector<u8>& signedData) {
  Pkcs7Ptr p7 = ParsePkcs7(signedData.data(), signedData.size());
  IndirectData indirect;
  return p7 && ReadIndirectData(p7.get(), &indirect) ? indirect.Digest : std::vector<u8>();
}
