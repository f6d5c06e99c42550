#include "TestSignature.h"

#include <string.h>

#include <openssl/evp.h>

#include "SecureFlashRecords.h"

namespace {

// SHA-256 over the header's first kTestSignatureOffset bytes and the payload.
bool Digest(const uint8_t* image, size_t size, size_t headerLength, uint8_t (&digest)[kTestSignatureSize]) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, image, kTestSignatureOffset) == 1 &&
                    EVP_DigestUpdate(context, image + headerLength, size - headerLength) == 1 &&
                    EVP_DigestFinal_ex(context, digest, &length) == 1 && length == kTestSignatureSize;
  EVP_MD_CTX_free(context);
  return done;
}

}  // namespace

size_t SignedHeaderLength(const uint8_t* image, size_t size) {
  if (image == nullptr || size < kTestSignedHeaderMin ||
      memcmp(image, kSignedImageGuid, sizeof kSignedImageGuid) != 0) {
    return 0;
  }
  const size_t length = image[kSignedImagePayloadField] | size_t{image[kSignedImagePayloadField + 1]} << 8;
  return length >= kTestSignedHeaderMin && length < size ? length : 0;
}

bool WriteTestSignature(uint8_t* image, size_t size) {
  const size_t header = SignedHeaderLength(image, size);
  uint8_t digest[kTestSignatureSize];
  if (header == 0 || !Digest(image, size, header, digest)) {
    return false;
  }
  memcpy(image + kTestSignatureOffset, digest, sizeof digest);
  return true;
}

bool TestSignatureHolds(const uint8_t* image, size_t size) {
  const size_t header = SignedHeaderLength(image, size);
  uint8_t digest[kTestSignatureSize];
  return header != 0 && Digest(image, size, header, digest) &&
         memcmp(image + kTestSignatureOffset, digest, sizeof digest) == 0;
}
