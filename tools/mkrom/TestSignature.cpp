/*
 * Signs and checks images that begin with a signed-image header. The signature is a SHA-256 digest
 * stored inside the header at kTestSignatureOffset. WriteTestSignature and TestSignatureHolds
 * share SignedHeaderLength and Digest, so they agree on what is covered.
 */
#include "TestSignature.h"

#include <string.h>

#include "SecureFlashRecords.h"
#include "Sha256Digest.h"

namespace {

static_assert(kSha256Size == kTestSignatureSize);

// SHA-256 over the header's first kTestSignatureOffset bytes and the payload.
void Digest(const uint8_t* image, size_t size, size_t headerLength, uint8_t (&digest)[kSha256Size]) {
  // Header bytes from kTestSignatureOffset to the header's end are not hashed, so storing the
  // digest there leaves it unchanged.
  Sha256 sha;
  sha.Update(image, kTestSignatureOffset);
  sha.Update(image + headerLength, size - headerLength);
  sha.Final(digest);
}

}  // namespace

size_t SignedHeaderLength(const uint8_t* image, size_t size) {
  if (image == nullptr || size < kTestSignedHeaderMin ||
      memcmp(image, kSignedImageGuid, sizeof kSignedImageGuid) != 0) {
    return 0;
  }
  // This is a 16-bit little-endian length. It must reach the minimum header size and leave at
  // least one payload byte.
  const size_t length = image[kSignedImagePayloadField] | size_t{image[kSignedImagePayloadField + 1]} << 8;
  return length >= kTestSignedHeaderMin && length < size ? length : 0;
}

bool WriteTestSignature(uint8_t* image, size_t size) {
  const size_t header = SignedHeaderLength(image, size);
  uint8_t digest[kSha256Size];
  if (header == 0) {
    return false;
  }
  Digest(image, size, header, digest);
  memcpy(image + kTestSignatureOffset, digest, sizeof digest);
  return true;
}

bool TestSignatureHolds(const uint8_t* image, size_t size) {
  const size_t header = SignedHeaderLength(image, size);
  uint8_t digest[kSha256Size];
  if (header == 0) {
    return false;
  }
  Digest(image, size, header, digest);
  return memcmp(image + kTestSignatureOffset, digest, sizeof digest) == 0;
}
