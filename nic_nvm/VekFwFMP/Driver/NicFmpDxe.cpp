// The NIC driver's entry as the firmware starts it: the framework over the
// trust anchor the build put in, the platform's PKCS#7 verification. On a
// machine without the controller it installs nothing and fails its start,
// so that the firmware unloads it again.
#include "FmpCrypto.h"
#include "NicFmpDriver.h"
#include "NicFmpTrustAnchor.h"

namespace {

// Filled at the start: the entry is the first code of the image that runs.
constinit FmpFrameworkConfig mConfig = {};

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  mConfig = NicFmpConfiguration(kNicFmpTrustAnchor, sizeof(kNicFmpTrustAnchor));
  FmpFramework* framework = nullptr;
  return NicFmpDriverStart(systemTable, &mConfig, FmpPlatformPkcs7Verifier(), &framework);
}
