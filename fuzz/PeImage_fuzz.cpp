// The PE/COFF reader and the certificate table walk on any image: every
// region of the Authenticode hash and every signed data lie inside the
// image, the walk ends, and the whole check over the image neither reads
// outside it nor leaks.
//
// The input: a flags byte (audit mode, Secure Boot off, origin), then the
// image.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "ImageVerifyFuzz.h"
#include "PeImage.h"

namespace {

void CheckReader(const std::vector<u8>& bytes) {
  const ByteReader image(bytes.data(), bytes.size());
  PeImageInfo info{};
  if (ReadPeImageInfo(image, &info) != EFI_SUCCESS) {
    return;
  }
  AuthenticodeRegions regions{};
  if (BuildAuthenticodeRegions(image, info, &regions) == EFI_SUCCESS) {
    for (u32 index = 0; index < regions.Count; index++) {
      if (!image.Contains(regions.Offset[index], regions.Length[index]) || regions.Length[index] == 0) {
        abort();
      }
    }
  }
  PeCertificateWalk walk{};
  if (StartCertificateWalk(image, info, &walk) != EFI_SUCCESS) {
    return;
  }
  ByteReader signedData;
  u64 steps = 0;
  while (NextSignedData(image, &walk, &signedData)) {
    const u8* start = signedData.Data();
    if (start < bytes.data() || start + signedData.Size() > bytes.data() + bytes.size() || ++steps > bytes.size()) {
      abort();
    }
  }
}

// A valid signature list in front of the fuzzed bytes keeps the databases
// reachable: a certificate, and a certificate hash with its time.
std::vector<u8> Database(u8 seed) {
  const std::vector<u8> certificate = {0x30, seed, 0x82, 0x01};
  std::vector<u8> hash(32 + 16, seed);
  const EFI_TIME time{2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  memcpy(&hash[32], &time, sizeof(time));
  std::vector<u8> bytes = SignatureListOf(kEfiCertX509Guid, {certificate});
  const std::vector<u8> hashes = SignatureListOf(EFI_CERT_X509_SHA256_GUID, {hash});
  bytes.insert(bytes.end(), hashes.begin(), hashes.end());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::vector<u8> image(data + 1, data + size);
  CheckReader(image);
  image_verify_fuzz::RunCheck(data[0], image, Database(1), Database(2), Database(3));
  return 0;
}
