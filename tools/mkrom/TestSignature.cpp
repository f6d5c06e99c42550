#include "TestSignature.h"

#include <string.h>

#include <algorithm>

#include <openssl/evp.h>

#include "RomRecords.h"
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

// SHA-256 over the embedded header's first kTestSignatureOffset bytes and
// the whole image, the signature's bytes at the header read as zeros.
bool EmbeddedDigest(const uint8_t* image, size_t size, size_t header, uint8_t (&digest)[kTestSignatureSize]) {
  const uint8_t zeros[kTestSignatureSize] = {};
  const size_t signature = header + kTestSignatureOffset;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, image + header, kTestSignatureOffset) == 1 &&
                    EVP_DigestUpdate(context, image, signature) == 1 &&
                    EVP_DigestUpdate(context, zeros, sizeof zeros) == 1 &&
                    EVP_DigestUpdate(context, image + signature + kTestSignatureSize,
                                     size - signature - kTestSignatureSize) == 1 &&
                    EVP_DigestFinal_ex(context, digest, &length) == 1 && length == kTestSignatureSize;
  EVP_MD_CTX_free(context);
  return done;
}

// The first place at or after from where the bytes of what stand; size when
// there is none.
size_t FindBytes(const uint8_t* image, size_t size, size_t from, const void* what, size_t length) {
  if (from >= size) {
    return size;
  }
  const auto* bytes = static_cast<const uint8_t*>(what);
  return static_cast<size_t>(std::search(image + from, image + size, bytes, bytes + length) - image);
}

}  // namespace

size_t EmbeddedSignedHeaderOffset(const uint8_t* image, size_t size) {
  if (image == nullptr) {
    return 0;
  }
  const size_t file = FindBytes(image, size, 1, &kEmbeddedHeaderFileGuid, sizeof kEmbeddedHeaderFileGuid);
  const size_t header = FindBytes(image, size, file, kSignedImageGuid, sizeof kSignedImageGuid);
  if (header >= size || size - header < kTestSignedHeaderMin) {
    return 0;
  }
  const size_t length = image[header + kSignedImagePayloadField] | size_t{image[header + kSignedImagePayloadField + 1]} << 8;
  if (length < kTestSignedHeaderMin || length > size - header ||
      FindBytes(image, size, header + length, &kEmbeddedHeaderEndGuid, sizeof kEmbeddedHeaderEndGuid) >= size) {
    return 0;
  }
  return header;
}

bool WriteEmbeddedTestSignature(uint8_t* image, size_t size) {
  const size_t header = EmbeddedSignedHeaderOffset(image, size);
  uint8_t digest[kTestSignatureSize];
  if (header == 0 || !EmbeddedDigest(image, size, header, digest)) {
    return false;
  }
  memcpy(image + header + kTestSignatureOffset, digest, sizeof digest);
  return true;
}

bool EmbeddedTestSignatureHolds(const uint8_t* image, size_t size) {
  const size_t header = EmbeddedSignedHeaderOffset(image, size);
  uint8_t digest[kTestSignatureSize];
  return header != 0 && EmbeddedDigest(image, size, header, digest) &&
         memcmp(image + header + kTestSignatureOffset, digest, sizeof digest) == 0;
}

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
