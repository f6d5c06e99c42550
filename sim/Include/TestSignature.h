// The test signature of the signed images the ROM image builder makes and
// the simulated firmware accepts. It proves only that the bytes are the ones
// the builder signed: a SHA-256 digest, no key, nothing secret.
//
// A signed image is its header, then the payload (the ROM image). The
// header begins with the signed-image GUID and holds its own length in the
// u16 at byte 28; the digest of the header's first 32 bytes and the payload
// lies at byte 32 of the header, so the header is at least 64 bytes long.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint32_t kTestSignatureOffset = 32;
inline constexpr uint32_t kTestSignatureSize = 32;
inline constexpr uint32_t kTestSignedHeaderMin = kTestSignatureOffset + kTestSignatureSize;

// The header's length, where the payload starts; 0 when the size bytes at
// image do not begin with the GUID, or the length is below
// kTestSignedHeaderMin or not inside the image.
size_t SignedHeaderLength(const uint8_t* image, size_t size);

// Writes the signature into the header. False, nothing written, when
// SignedHeaderLength finds no header.
bool WriteTestSignature(uint8_t* image, size_t size);

// True when the image has a header and its signature matches its bytes.
bool TestSignatureHolds(const uint8_t* image, size_t size);

// An image may carry its signed header inside instead (an FFS file named
// kEmbeddedHeaderFileGuid holds the header, the GUID kEmbeddedHeaderEndGuid
// follows it): the payload is then the whole image, and the digest covers
// the header's first 32 bytes and the whole image with the digest's own 32
// bytes read as zeros.

// The offset of the embedded header: the first signed-image GUID behind
// the first kEmbeddedHeaderFileGuid above offset 0, with a length of at
// least kTestSignedHeaderMin inside the image and kEmbeddedHeaderEndGuid
// somewhere behind it; 0 when there is none.
size_t EmbeddedSignedHeaderOffset(const uint8_t* image, size_t size);

// Writes the signature into the embedded header; false, nothing written,
// when there is none.
bool WriteEmbeddedTestSignature(uint8_t* image, size_t size);

// True when the image has an embedded header and its signature matches.
bool EmbeddedTestSignatureHolds(const uint8_t* image, size_t size);
