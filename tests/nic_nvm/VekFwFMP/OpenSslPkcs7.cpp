/*
 * Adapts libcrypto's PKCS#7 check to the FmpPkcs7Verifier shape. Verify parses the DER signature
 * and the DER anchor, puts the anchor alone in a store with kStoreFlags, and verifies the detached
 * content against it. OpenSslVerifier pairs Verify with a null context, and OpenSslVerifierFlags
 * reports the same flags.
 */
#include "OpenSslPkcs7.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {

// Frees Value with Free when the scope ends, so each early return in Verify releases whatever was
// already parsed or allocated.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* Value;
  ~Owned() { Free(Value); }
};

void FreeBio(BIO* bio) { BIO_free(bio); }

constexpr unsigned long kStoreFlags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME;

bool Verify(void*, const u8* signedData, u64 signedSize, const u8* data, u64 dataSize, const u8* anchor,
            u64 anchorSize) {
  const unsigned char* at = signedData;
  Owned<PKCS7, PKCS7_free> p7{d2i_PKCS7(nullptr, &at, static_cast<long>(signedSize))};
  at = anchor;
  Owned<X509, X509_free> root{d2i_X509(nullptr, &at, static_cast<long>(anchorSize))};
  if (p7.Value == nullptr || root.Value == nullptr || !PKCS7_type_is_signed(p7.Value)) {
    return false;
  }
  Owned<X509_STORE, X509_STORE_free> store{X509_STORE_new()};
  if (store.Value == nullptr || X509_STORE_add_cert(store.Value, root.Value) != 1 ||
      X509_STORE_set_flags(store.Value, kStoreFlags) != 1) {
    return false;
  }
  if (dataSize > 0x7FFFFFFF || signedSize > 0x7FFFFFFF || anchorSize > 0x7FFFFFFF) {
    return false;
  }
  Owned<BIO, FreeBio> content{BIO_new_mem_buf(data, static_cast<int>(dataSize))};
  // A null certificate list makes the signer certificates come from the PKCS#7 itself, and
  // PKCS7_BINARY checks the content bytes as given, without text translation.
  return PKCS7_verify(p7.Value, nullptr, store.Value, content.Value, nullptr, PKCS7_BINARY) == 1;
}

}  // namespace

FmpPkcs7Verifier OpenSslVerifier() { return {nullptr, Verify}; }

unsigned long OpenSslVerifierFlags() { return kStoreFlags; }
