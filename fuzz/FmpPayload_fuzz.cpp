// The NIC driver's FMP framework on any image: the authentication record
// (certificate length, revision, type, GUID), the PKCS#7 DER, the trust
// anchor's length prefix and the "MSS1" header sizes. Whatever the input,
// nothing outside the image or the anchor is read, the framework frees
// what it allocated, and the device is handed only a span inside the
// image.
//
// The input: a flags byte (bit 0: the libcrypto verifier reads the DER,
// else a stand-in answers bit 1), a u16-sized anchor, then the image.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "FakeDxe.h"
#include "FmpFramework.h"
#include "FuzzInput.h"
#include "NicFmp.h"
#include "OpenSslPkcs7.h"

namespace {

const u8* mImageStart = nullptr;
const u8* mImageEnd = nullptr;
bool mAccept = false;

bool StandIn(void*, const u8* signedData, u64 signedSize, const u8*, u64, const u8*, u64) {
  if (signedData < mImageStart || signedData + signedSize > mImageEnd) {
    std::abort();
  }
  return mAccept;
}

EFI_STATUS Device(const void* image, UINTN size, const void*, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, u32,
                  CHAR16**, u32* lastAttemptStatus) {
  const u8* bytes = static_cast<const u8*>(image);
  if (bytes < mImageStart || bytes + size > mImageEnd || size == 0) {
    std::abort();
  }
  *lastAttemptStatus = 0;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  u8 flags = input.Byte();
  std::span<const u8> anchorBytes = input.Sized16();
  std::vector<u8> anchor(anchorBytes.begin(), anchorBytes.end());
  std::span<const u8> rest = input.Rest();
  // Copies with nothing around them: a read past either end is ASan's.
  std::vector<u8> image(rest.begin(), rest.end());
  mImageStart = image.data();
  mImageEnd = image.data() + image.size();
  mAccept = (flags & 2) != 0;

  FakeDxe dxe;
  gFmpFirmware = {dxe.SystemTable(), nullptr, FmpIdentityMemory()};
  FmpFrameworkConfig config{.ImageTypeId = NicFmpGuid,
                            .ImageIdName = "fuzz",
                            .LockEventGroup = {},
                            .ProgressColor = 0,
                            .TrustAnchor = anchor.data(),
                            .TrustAnchorSize = anchor.size(),
                            .SetImageWithStatus = Device,
                            .LockRequired = nullptr,
                            .CheckPower = nullptr,
                            .CheckThermal = nullptr,
                            .CheckEnvironment = nullptr};
  if ((flags & 4) != 0) {
    dxe.SetVariable(u"FmpLsv", NicFmpGuid, EFI_VARIABLE_NON_VOLATILE, {static_cast<u8>(flags >> 4), 0, 0, 0});
  }
  FmpPkcs7Verifier verifier = (flags & 1) != 0 ? OpenSslVerifier() : FmpPkcs7Verifier{nullptr, StandIn};
  FmpFramework* framework = nullptr;
  if (EfiError(FmpFrameworkInstall(&config, verifier, &framework))) {
    std::abort();
  }
  u32 updatable = 0;
  (void)framework->Fmp.CheckImage(&framework->Fmp, 1, image.data(), image.size(), &updatable);
  (void)framework->Fmp.SetImage(&framework->Fmp, 1, image.data(), image.size(), nullptr, nullptr, nullptr);
  if (EfiError(FmpFrameworkUninstall(framework)) || dxe.LivePool() != 0 || !dxe.Errors().empty()) {
    std::abort();
  }
  gFmpFirmware = {nullptr, nullptr, FmpIdentityMemory()};
  return 0;
}
