/*
 * Computes and checks SHA-256 test signatures for two image layouts. In one, a signed header sits
 * at the image's start, followed by the payload. In the other, a signed header is embedded inside
 * the image and is found by searching for GUIDs. The header length is a 16-bit little-endian field
 * at kSignedImagePayloadField, and both locating functions use 0 to mean not found. Writing and
 * checking share one digest routine per layout, so an unchanged image checks true after its
 * signature is written.
 */
#include "TestSignature.h"

#include <string.h>

#include <algorithm>

#include "RomRecords.h"
#include "SecureFlashRecords.h"
#include "Sha256Digest.h"

namespace {

static_assert(kSha256Size == kTestSignatureSize);

// SHA-256 over the header's first kTestSignatureOffset bytes and the payload.
void Digest(const uint8_t* image, size_t size, size_t headerLength, uint8_t (&digest)[kSha256Size]) {
  Sha256 sha;
  sha.Update(image, kTestSignatureOffset);
  // The bytes from kTestSignatureOffset up to headerLength are left out, and the signature starts
  // at kTestSignatureOffset, so writing it does not change this digest.
  sha.Update(image + headerLength, size - headerLength);
  sha.Final(digest);
}

// SHA-256 over the embedded header's first kTestSignatureOffset bytes and
// the whole image, the signature's bytes at the header read as zeros.
void EmbeddedDigest(const uint8_t* image, size_t size, size_t header, uint8_t (&digest)[kSha256Size]) {
  const uint8_t zeros[kTestSignatureSize] = {};
  const size_t signature = header + kTestSignatureOffset;
  Sha256 sha;
  // The header's leading bytes are hashed twice: first on their own, then again as part of the
  // image.
  sha.Update(image + header, kTestSignatureOffset);
  sha.Update(image, signature);
  // Zeros stand in for the signature, so the same digest comes out before and after the signature
  // is written.
  sha.Update(zeros, sizeof zeros);
  sha.Update(image + signature + kTestSignatureSize, size - signature - kTestSignatureSize);
  sha.Final(digest);
}

// The first place at or after from where the bytes of what stand; size when
// there is none.
size_t FindBytes(const uint8_t* image, size_t size, size_t from, const void* what, size_t length) {
  // A start past the end gives size, the same not-found answer, so a failed earlier search carries
  // through the later ones.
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
  // The search starts at 1, so a found header is never at offset 0, and 0 can mean not found.
  const size_t file = FindBytes(image, size, 1, &kEmbeddedHeaderFileGuid, sizeof kEmbeddedHeaderFileGuid);
  const size_t header = FindBytes(image, size, file, kSignedImageGuid, sizeof kSignedImageGuid);
  if (header >= size || size - header < kTestSignedHeaderMin) {
    return 0;
  }
  // The field is read little-endian: the bytes 0x40, 0x01 give a header length of 0x140.
  const size_t length = image[header + kSignedImagePayloadField] | size_t{image[header + kSignedImagePayloadField + 1]}
                                                                       << 8;
  // The header must fit in the image, and the end GUID must appear at or after the point where the
  // header ends.
  if (length < kTestSignedHeaderMin || length > size - header ||
      FindBytes(image, size, header + length, &kEmbeddedHeaderEndGuid, sizeof kEmbeddedHeaderEndGuid) >= size) {
    return 0;
  }
  return header;
}

bool WriteEmbeddedTestSignature(uint8_t* image, size_t size) {
  const size_t header = EmbeddedSignedHeaderOffset(image, size);
  uint8_t digest[kTestSignatureSize];
  if (header == 0) {
    return false;
  }
  EmbeddedDigest(image, size, header, digest);
  memcpy(image + header + kTestSignatureOffset, digest, sizeof digest);
  return true;
}

bool EmbeddedTestSignatureHolds(const uint8_t* image, size_t size) {
  const size_t header = EmbeddedSignedHeaderOffset(image, size);
  if (header == 0) {
    return false;
  }
  uint8_t digest[kTestSignatureSize];
  EmbeddedDigest(image, size, header, digest);
  return memcmp(image + header + kTestSignatureOffset, digest, sizeof digest) == 0;
}

size_t SignedHeaderLength(const uint8_t* image, size_t size) {
  if (image == nullptr || size < kTestSignedHeaderMin ||
      memcmp(image, kSignedImageGuid, sizeof kSignedImageGuid) != 0) {
    return 0;
  }
  const size_t length = image[kSignedImagePayloadField] | size_t{image[kSignedImagePayloadField + 1]} << 8;
  // The length must be strictly less than size, so at least one payload byte follows the header.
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
