// WatchdogPei: the watchdog hooks published as a PPI, the previous boot's
// expiries counted, and the watchdog armed when setup enables it.
#include "WatchdogPei.h"

#include "ModuleLib.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"
#include "WatchdogHw.h"

namespace {

constexpr EFI_PEI_PPI_DESCRIPTOR mHooksPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &gWatchdogHardwarePpiGuid, &kWatchdogHardwareHooks};

bool SkipsWatchdog(EFI_BOOT_MODE bootMode) {
  return bootMode == BOOT_ON_S3_RESUME || bootMode == BOOT_ON_FLASH_UPDATE || bootMode == BOOT_IN_RECOVERY_MODE;
}

// The setup byte that enables the watchdog; false when "Setup" cannot be read.
bool ReadWatchdogSetting(const EFI_PEI_SERVICES** peiServices, u8* setting) {
  auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(
      LocatePpiOrNull(peiServices, gEfiPeiReadOnlyVariable2PpiGuid));
  if (variables == nullptr) {
    return false;
  }
  u8 setup[kSetupVariableSize];
  UINTN size = sizeof(setup);
  u32 attributes = 0;
  if (EfiError(variables->GetVariable(variables, kSetupVariableName, &gSetupVariableGuid, &attributes, &size, setup))) {
    return false;
  }
  return ByteReader(setup, size).ReadU8(kSetupWatchdogEnable, setting);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI WatchdogPolicyPei(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  const WatchdogHardwareHooks* hooks = &kWatchdogHardwareHooks;
  if (!EfiError((*PeiServices)->InstallPpi(PeiServices, &mHooksPpi))) {
    if (auto* published =
            static_cast<const WatchdogHardwareHooks*>(LocatePpiOrNull(PeiServices, gWatchdogHardwarePpiGuid))) {
      hooks = published;
    }
  }
  auto* service = static_cast<const WatchdogOperationsPpi*>(LocatePpiOrNull(PeiServices, gWatchdogOperationsPpiGuid));
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  const bool bootModeKnown = !EfiError((*PeiServices)->GetBootMode(PeiServices, &bootMode));
  // Without the platform's service the timer can be neither started nor
  // stopped; the control bit is all this module can still set.
  if (service == nullptr) {
    hooks->Refresh();
    return EFI_SUCCESS;
  }
  if (bootModeKnown && SkipsWatchdog(bootMode)) {
    service->Stop();
    hooks->Refresh();
    return EFI_SUCCESS;
  }
  if (service->ExpiredInPreviousBoot() == 1) {
    if (auto* pcd = static_cast<const PCD_PPI*>(LocatePpiOrNull(PeiServices, gPcdPpiGuid))) {
      // A PCD that cannot be set leaves the count below as the only trace.
      (void)pcd->SetBool(kPcdWatchdogExpired, 1);
    }
    BoardCmosWrite(kCmosWatchdogExpiries, static_cast<u8>(BoardCmosRead(kCmosWatchdogExpiries) + 1));
  }
  u8 setting = 0;
  if (ReadWatchdogSetting(PeiServices, &setting) && setting == 1) {
    if (service->IsRunning() != 0) {
      service->Stop();
    }
    service->Start(kWatchdogArmSeconds);
    hooks->Refresh();
    return EFI_SUCCESS;
  }
  service->Stop();
  hooks->Refresh();
  BoardCmosWrite(kCmosWatchdogExpiries, 0);
  return EFI_SUCCESS;
}
