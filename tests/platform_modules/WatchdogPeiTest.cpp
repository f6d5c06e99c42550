// The board watchdog's PEI modules against the PEI fake, the PCD database
// and the board model: the hooks over the controller window, the early
// control bit, and the policy over boot mode, the setup byte, an expiry of
// the previous boot and a running watchdog, with the exact service calls and
// CMOS counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardModel.h"
#include "FakePei.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"
#include "WatchdogEarlyPei.h"
#include "WatchdogHw.h"
#include "WatchdogPei.h"

namespace KIV_TEST_FILE {

// The platform's watchdog service, recording its calls.
struct ServiceState {
  // expired and running are the answers to the service's two queries; calls records every call in
  // order as "start N", "stop", "expired?" or "running?".
  uint8_t expired = 0;
  uint8_t running = 0;
  std::vector<std::string> calls;
};
// The service functions take no context, so they reach the state through this global; each case
// points it at a local and clears it after the call.
ServiceState* gService = nullptr;

void EFIAPI ServiceStart(uint32_t seconds) { gService->calls.push_back("start " + std::to_string(seconds)); }
uint8_t EFIAPI ServiceExpired() {
  gService->calls.push_back("expired?");
  return gService->expired;
}
void EFIAPI ServiceStop() { gService->calls.push_back("stop"); }
uint8_t EFIAPI ServiceRunning() {
  gService->calls.push_back("running?");
  return gService->running;
}
// The slots left null are ones these tests never expect to be called.
const WatchdogOperationsPpi kService = {ServiceStart, ServiceExpired, ServiceStop, nullptr, nullptr, ServiceRunning};

TEST(WatchdogHooks, DriveTheControllerWindow) {
  BoardModel board;
  board.BoardByte(kWatchdogControl) = 0xF0;
  kWatchdogHardwareHooks.Arm();
  EXPECT_EQ(board.BoardByte(kWatchdogControl), 0xF1) << "arming sets bit 0 and keeps the others";
  EXPECT_FALSE(kWatchdogHardwareHooks.IsStopped());
  // 0xFE has bit 0 clear, which IsStopped reports as stopped; Refresh then sets only bit 0, giving
  // 0xFF.
  board.BoardByte(kWatchdogControl) = 0xFE;
  EXPECT_TRUE(kWatchdogHardwareHooks.IsStopped());
  kWatchdogHardwareHooks.Refresh();
  EXPECT_EQ(board.BoardByte(kWatchdogControl), 0xFF);

  // Only status 3 counts as an expiry; the values on each side of it do not.
  for (int statusValue : {0, 2, 3, 4}) {
    const auto status = static_cast<uint8_t>(statusValue);
    board.BoardByte(kWatchdogStatus) = status;
    EXPECT_EQ(kWatchdogHardwareHooks.Expired(), status == 3 ? 1 : 0) << int{status};
  }
  kWatchdogHardwareHooks.SetTimeout(0x5A);
  EXPECT_EQ(board.BoardByte(kWatchdogTimeout), 0x5A);
}

TEST(WatchdogEarlyPei, SetsTheControlBit) {
  BoardModel board;
  // ArmWatchdogEarly ORs in bit 0 and keeps the rest: 0x40 becomes 0x41.
  board.BoardByte(kWatchdogControl) = 0x40;
  EXPECT_EQ(ArmWatchdogEarly(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(board.BoardByte(kWatchdogControl), 0x41);
}

TEST(WatchdogPei, PolicyOverBootModeSetupAndExpiry) {
  constexpr int kNoSetup = -1;
  struct Case {
    const char* name;
    EFI_BOOT_MODE bootMode;
    int setupByte;  // kNoSetup: "Setup" cannot be read
    uint8_t expired;
    uint8_t running;
    std::vector<std::string> calls;
    bool expiryPcd;
    uint8_t cmosCount;  // from 5
  };
  // The three special boot modes stop the watchdog without asking about an expiry. Otherwise
  // expiry is asked first; when enabled, a running watchdog is stopped before "start 90". An
  // expiry sets the PCD, and the count then goes from 5 to 6 when enabled or to 0 when disabled.
  const std::vector<Case> cases = {
      {"S3 resume", BOOT_ON_S3_RESUME, 1, 1, 1, {"stop"}, false, 5},
      {"flash update", BOOT_ON_FLASH_UPDATE, 1, 1, 0, {"stop"}, false, 5},
      {"recovery", BOOT_IN_RECOVERY_MODE, 1, 0, 0, {"stop"}, false, 5},
      {"enabled", BOOT_WITH_FULL_CONFIGURATION, 1, 0, 0, {"expired?", "running?", "start 90"}, false, 5},
      {"enabled and running",
       BOOT_WITH_FULL_CONFIGURATION,
       1,
       0,
       1,
       {"expired?", "running?", "stop", "start 90"},
       false,
       5},
      {"enabled after an expiry", BOOT_WITH_FULL_CONFIGURATION, 1, 1, 0, {"expired?", "running?", "start 90"}, true, 6},
      {"disabled after an expiry", BOOT_WITH_FULL_CONFIGURATION, 0, 1, 1, {"expired?", "stop"}, true, 0},
      {"disabled", BOOT_WITH_FULL_CONFIGURATION, 0, 0, 1, {"expired?", "stop"}, false, 0},
      {"another setup value", BOOT_WITH_FULL_CONFIGURATION, 2, 0, 0, {"expired?", "stop"}, false, 0},
      {"setup unreadable", BOOT_WITH_FULL_CONFIGURATION, kNoSetup, 0, 0, {"expired?", "stop"}, false, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BoardModel board;
    // Starting at 5 lets the increment to 6 and the reset to 0 both be told apart from no write.
    board.Cmos()[kCmosWatchdogExpiries] = 5;
    // The byte is seeded with 0x33 so that any PEI write to it shows.
    board.Cmos()[0x77] = 0x33;
    FakePcdDatabase pcds;
    pcds.Define(kPcdWatchdogExpired, FakePcdDatabase::Width::Bool, 0);
    // The fake reads and writes PCDs through this database, so the module's kPcdWatchdogExpired
    // lands in pcds.
    FakePei pei(&pcds);
    pei.SetBootMode(test.bootMode);
    ServiceState service{test.expired, test.running, {}};
    gService = &service;
    pei.InstallPpi(gWatchdogOperationsPpiGuid, &kService);
    if (test.setupByte != kNoSetup) {
      std::vector<uint8_t> setup(kSetupVariableSize, 0);
      setup[kSetupWatchdogEnable] = static_cast<uint8_t>(test.setupByte);
      pei.SetVariable(kSetupVariableName, gSetupVariableGuid, setup);
    }

    EXPECT_EQ(WatchdogPolicyPei(nullptr, pei.Services()), EFI_SUCCESS);
    // Cleared at once so that nothing later reaches this case's local state.
    gService = nullptr;
    EXPECT_EQ(service.calls, test.calls);
    EXPECT_EQ(pcds.Value(kPcdWatchdogExpired), test.expiryPcd ? 1u : 0u);
    EXPECT_EQ(board.Cmos()[kCmosWatchdogExpiries], test.cmosCount);
    EXPECT_EQ(board.Cmos()[0x77], 0x33) << "PEI leaves the DXE byte alone";
    // Every path ends with the hooks' refresh: the control bit set last.
    ASSERT_FALSE(board.MmioWrites().empty());
    // The model logs each MMIO write as an (offset, value) pair; the last must be control = 1, as
    // the fresh model's byte starts at 0.
    EXPECT_EQ(board.MmioWrites().back(), std::make_pair(kWatchdogControl, uint8_t{1}));

    // The hooks are published as a PPI of their own.
    void* hooks = nullptr;
    EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    ASSERT_EQ((*pei.Services())->LocatePpi(pei.Services(), &gWatchdogHardwarePpiGuid, 0, &descriptor, &hooks),
              EFI_SUCCESS);
    EXPECT_EQ(descriptor->Flags, 0x80000010u);
    // The published Refresh slot is the same function as the arm.
    EXPECT_EQ(static_cast<const WatchdogHardwareHooks*>(hooks)->Refresh, &WatchdogHwArm);
  }
}

// With no service PPI installed, only bit 0 of the control byte is set and the expiry count stays
// at 5.
TEST(WatchdogPei, WithoutThePlatformServiceOnlyTheControlBitIsSet) {
  BoardModel board;
  board.Cmos()[kCmosWatchdogExpiries] = 5;
  FakePei pei;
  EXPECT_EQ(WatchdogPolicyPei(nullptr, pei.Services()), EFI_SUCCESS);
  EXPECT_EQ(board.BoardByte(kWatchdogControl), 1);
  EXPECT_EQ(board.Cmos()[kCmosWatchdogExpiries], 5);
}

}  // namespace KIV_TEST_FILE
