// The test signature's digest against SHA-256 values computed elsewhere,
// over inputs whose lengths meet the padding's block boundary: the digest
// covers the header's first 32 bytes and the payload, so a payload of 23
// bytes fills one block to the last byte the length leaves, 24 needs a
// second block, and 1000 spans many.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "SecureFlashRecords.h"
#include "TestSignature.h"

namespace KIV_TEST_FILE {

std::vector<uint8_t> SignedImage(size_t payloadSize) {
  std::vector<uint8_t> image;
  for (uint8_t byte : kSignedImageGuid) {
    image.push_back(byte);
  }
  while (image.size() < kTestSignedHeaderMin) {
    image.push_back(0);
  }
  image[kSignedImagePayloadField] = static_cast<uint8_t>(kTestSignedHeaderMin);
  for (size_t i = 0; i < payloadSize; i++) {
    image.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
  return image;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; i++) {
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

TEST(TestSignature, DigestIsSha256OverHeadAndPayload) {
  const struct {
    size_t Payload;
    const char* Digest;
  } cases[] = {
      {23, "898cf08c94b6de6705d649fc091e9a62b72cfdab624e6510d109f8743decfd4f"},
      {24, "8cd4bf7295234fdce59dc3771d652cc7524c592f8bb0c76da4c06b4a6a732e25"},
      {1000, "05fa3e57612cf50e433a38cfed5857aeeb177f8e52ddd18eb23018d64ecb369e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Payload);
    std::vector<uint8_t> image = SignedImage(c.Payload);
    ASSERT_TRUE(WriteTestSignature(image.data(), image.size()));
    EXPECT_EQ(Hex(image.data() + kTestSignatureOffset, kTestSignatureSize), c.Digest);
    EXPECT_TRUE(TestSignatureHolds(image.data(), image.size()));
    image.back() ^= 1;
    EXPECT_FALSE(TestSignatureHolds(image.data(), image.size()));
  }
}

}  // namespace
