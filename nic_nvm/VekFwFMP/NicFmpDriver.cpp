// The NIC driver's framework configuration and its start, which installs
// nothing on a machine without the controller.
#include "NicFmpDriver.h"

#include "CapsulePolicy.h"
#include "NicFmp.h"
#include "UefiVariablePolicy.h"

namespace {

constexpr u32 kProgressColor = 0xFF8000;

}  // namespace

// Stores the caller's anchor pointer and size as given rather than copying the bytes, so the
// anchor must stay valid as long as the configuration is used. The lock, power, thermal and
// environment checks are wired to the NIC's own functions.
FmpFrameworkConfig NicFmpConfiguration(const u8* anchor, u64 anchorSize) {
  return {.ImageTypeId = NicFmpGuid,
          .ImageIdName = "Brenhill NVM device",
          .LockEventGroup = kEfiEventReadyToBootGuid,
          .ProgressColor = kProgressColor,
          .TrustAnchor = anchor,
          .TrustAnchorSize = anchorSize,
          .SetImageWithStatus = FmpDeviceSetImageWithStatus,
          .LockRequired = NicLockRequired,
          .CheckPower = NicCheckPower,
          .CheckThermal = NicCheckThermal,
          .CheckEnvironment = NicCheckEnvironment};
}

EFI_STATUS NicFmpDriverStart(EFI_SYSTEM_TABLE* systemTable, const FmpFrameworkConfig* config, FmpPkcs7Verifier verifier,
                             FmpFramework** framework) {
  // The system table is stored before the presence check, so it is set even when the driver
  // returns EFI_UNSUPPORTED.
  gFmpFirmware.SystemTable = systemTable;
  // Without the controller, FmpFrameworkInstall is never called and *framework is left as the
  // caller passed it.
  if (!NicControllerPresent()) {
    return EFI_UNSUPPORTED;
  }
  return FmpFrameworkInstall(config, verifier, framework);
}
