/*
 * Builds the test PKI on demand and turns its files into the inputs the FMP tests need:
 * length-prefixed DER trust anchors, detached PKCS#7 signatures, and authenticated image and
 * payload byte layouts. TestPki makes or finds the certificate directory once per process, and
 * every signing call reads its key and certificate files from there, so it must succeed before
 * SignDetached can. AuthenticatedImage signs the payload followed by the little-endian count and
 * hands that signature to AuthenticatedImageWith, which lays out header, signature and payload in
 * that order. Failures are reported with ADD_FAILURE and come back as empty vectors rather than
 * exceptions.
 */
#include "FmpTestPki.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "FmpFramework.h"
#include "OpenSslPkcs7.h"

namespace {

// Calls Free on Value when the guard leaves scope, including when Value is null after a failed
// open or parse; copying a guard would free the same pointer twice, so each guard stays where it
// is made.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* Value;
  ~Owned() { Free(Value); }
};

// Wraps BIO_free, which returns int, in the void(T*) shape that Owned's template parameter needs.
void FreeBio(BIO* bio) { BIO_free(bio); }

std::vector<u8> CertificateDer(const std::string& path) {
  Owned<BIO, FreeBio> file{BIO_new_file(path.c_str(), "r")};
  // The PEM read is tried only when the file opened.
  Owned<X509, X509_free> certificate{file.Value ? PEM_read_bio_X509(file.Value, nullptr, nullptr, nullptr) : nullptr};
  if (certificate.Value == nullptr) {
    ADD_FAILURE() << "no certificate in " << path;
    return {};
  }
  // i2d_X509 runs twice: with a null output it returns the encoded length, and the second call
  // writes into der and moves out past the bytes written.
  int length = i2d_X509(certificate.Value, nullptr);
  std::vector<u8> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate.Value, &out);
  return der;
}

std::vector<u8> LengthPrefixed(const std::vector<u8>& der) {
  // Four-byte big-endian length, then the DER: a 0x1A3-byte certificate gets the prefix 00 00 01
  // A3, and an empty DER from a failed read gives just 00 00 00 00.
  std::vector<u8> anchor = {static_cast<u8>(der.size() >> 24), static_cast<u8>(der.size() >> 16),
                            static_cast<u8>(der.size() >> 8), static_cast<u8>(der.size())};
  anchor.insert(anchor.end(), der.begin(), der.end());
  return anchor;
}

// The set the test run made (ctest's fixture names its directory), or a
// set of the program's own in a directory removed at exit.
FmpTestPki MakePki(bool* own) {
  FmpTestPki pki;
  const char* shared = std::getenv("KIV_FMP_TEST_PKI");
  *own = shared == nullptr || !std::filesystem::exists(std::string(shared) + "/complete");
  if (*own) {
    char pattern[] = "/tmp/kiv-fmp-pki-XXXXXX";
    // mkdtemp fills in the Xs of pattern in place; the name is copied into pki.Directory before
    // pattern goes out of scope.
    const char* directory = mkdtemp(pattern);
    if (directory == nullptr) {
      ADD_FAILURE() << "no temporary directory";
      return pki;
    }
    pki.Directory = directory;
    // KIV_FMP_PKI_SCRIPT is a string literal joined at compile time; the script path and the
    // directory are each single-quoted for the shell.
    if (std::system(("bash '" KIV_FMP_PKI_SCRIPT "' '" + pki.Directory + "'").c_str()) != 0) {
      ADD_FAILURE() << "openssl could not make the test certificates";
      return pki;
    }
  } else {
    pki.Directory = shared;
  }
  // After either early return above, the anchors stay empty; here a missing PEM fails the test and
  // still yields a four-byte zero-length anchor.
  pki.RootAnchor = LengthPrefixed(CertificateDer(pki.Directory + "/root.pem"));
  pki.SubCaAnchor = LengthPrefixed(CertificateDer(pki.Directory + "/sub.pem"));
  pki.ForeignAnchor = LengthPrefixed(CertificateDer(pki.Directory + "/foreign.pem"));
  return pki;
}

}  // namespace

const FmpTestPki& TestPki() {
  struct Holder {
    bool Own = false;
    // Own is declared before Pki, so its default false is set first and the write MakePki makes
    // through the pointer is kept; with the members swapped it would be overwritten.
    FmpTestPki Pki = MakePki(&Own);
    ~Holder() {
      if (Own) {
        std::error_code ignored;
        std::filesystem::remove_all(Pki.Directory, ignored);
      }
    }
  };
  // A function-local static: made on the first call, destroyed at program exit, and the directory
  // is removed then only when this process made it.
  static const Holder holder;
  return holder.Pki;
}

std::vector<u8> SignDetached(const std::vector<u8>& data, FmpSigner signer) {
  const FmpTestPki& pki = TestPki();
  // The foreign signer's certificate file also serves as its chain file.
  std::string name = signer == FmpSigner::Ours ? "signer" : "foreignsigner";
  std::string chainName = signer == FmpSigner::Ours ? "chain" : "foreignsigner";
  Owned<BIO, FreeBio> keyFile{BIO_new_file((pki.Directory + "/" + name + ".key").c_str(), "r")};
  Owned<BIO, FreeBio> certFile{BIO_new_file((pki.Directory + "/" + name + ".pem").c_str(), "r")};
  Owned<BIO, FreeBio> chainFile{BIO_new_file((pki.Directory + "/" + chainName + ".pem").c_str(), "r")};
  if (keyFile.Value == nullptr || certFile.Value == nullptr || chainFile.Value == nullptr) {
    ADD_FAILURE() << "test certificates missing";
    return {};
  }
  Owned<EVP_PKEY, EVP_PKEY_free> key{PEM_read_bio_PrivateKey(keyFile.Value, nullptr, nullptr, nullptr)};
  Owned<X509, X509_free> cert{PEM_read_bio_X509(certFile.Value, nullptr, nullptr, nullptr)};
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Reads certificates from the chain file until the PEM reader returns null at its end.
  while (X509* extra = PEM_read_bio_X509(chainFile.Value, nullptr, nullptr, nullptr)) {
    sk_X509_push(chain, extra);
  }
  Owned<BIO, FreeBio> content{BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))};
  // PKCS7_BINARY signs the bytes as they are, with no text canonicalization, and PKCS7_DETACHED
  // leaves the content out of the structure, so a verifier has to be given the data separately.
  Owned<PKCS7, PKCS7_free> p7{PKCS7_sign(cert.Value, key.Value, chain, content.Value, PKCS7_BINARY | PKCS7_DETACHED)};
  sk_X509_pop_free(chain, X509_free);
  if (p7.Value == nullptr) {
    ADD_FAILURE() << "PKCS7_sign failed";
    return {};
  }
  int length = i2d_PKCS7(p7.Value, nullptr);
  std::vector<u8> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_PKCS7(p7.Value, &out);
  return der;
}

std::vector<u8> AuthenticatedImageWith(const std::vector<u8>& payload, u64 count, const std::vector<u8>& signature) {
  EFI_FIRMWARE_IMAGE_AUTHENTICATION auth{};
  auth.MonotonicCount = count;
  // dwLength counts the WIN_CERTIFICATE_UEFI_GUID structure plus the signature bytes, which marks
  // where the payload starts after the monotonic count.
  auth.AuthInfo.Hdr.dwLength = static_cast<u32>(sizeof(WIN_CERTIFICATE_UEFI_GUID) + signature.size());
  auth.AuthInfo.Hdr.wRevision = WIN_CERT_REVISION_2_0;
  auth.AuthInfo.Hdr.wCertificateType = WIN_CERT_TYPE_EFI_GUID;
  auth.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
  std::vector<u8> image(sizeof(auth));
  std::memcpy(image.data(), &auth, sizeof(auth));
  image.insert(image.end(), signature.begin(), signature.end());
  image.insert(image.end(), payload.begin(), payload.end());
  return image;
}

std::vector<u8> AuthenticatedImage(const std::vector<u8>& payload, u64 count, FmpSigner signer) {
  std::vector<u8> signedData = payload;
  // Appends count as eight little-endian bytes: count 0x0102 adds 02 01 00 00 00 00 00 00.
  for (u32 index = 0; index < 8; index++) {
    signedData.push_back(static_cast<u8>(count >> (8 * index)));
  }
  return AuthenticatedImageWith(payload, count, SignDetached(signedData, signer));
}

std::vector<u8> FmpPayload(const std::vector<u8>& deviceImage, u32 fwVersion, u32 lowestSupported) {
  // The header's own size goes in its second field, marking where the device image starts.
  FmpPayloadHeader header{kFmpPayloadSignature, sizeof(FmpPayloadHeader), fwVersion, lowestSupported};
  std::vector<u8> payload(sizeof(header));
  std::memcpy(payload.data(), &header, sizeof(header));
  payload.insert(payload.end(), deviceImage.begin(), deviceImage.end());
  return payload;
}
