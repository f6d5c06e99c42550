// The board watchdog's DXE driver on the DXE fake and the board model: the
// policy over boot mode, the setup byte and a pending capsule, with the exact service calls and CMOS byte 0x77;
// each stop event; the request protocol; and the authentication stop that
// keeps later requests from starting the watchdog again.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "BoardModel.h"
#include "FakeDxe.h"
#include "FakePei.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"
#include "WatchdogDxe.h"
#include "WatchdogHw.h"

namespace KIV_TEST_FILE {

// The platform's side, on the DXE fake: its watchdog service, which logs
// the calls, and its status code handler registration.
struct Platform {
  std::vector<std::string> calls;
  EFI_RSC_HANDLER_CALLBACK statusListener = nullptr;
  EFI_TPL statusTpl = 0;
};
Platform* gPlatform = nullptr;

void EFIAPI ServiceStart(uint32_t seconds) { gPlatform->calls.push_back("start " + std::to_string(seconds)); }
void EFIAPI ServiceStop() { gPlatform->calls.push_back("stop"); }
const WatchdogOperationsPpi kService = {ServiceStart, nullptr, ServiceStop, nullptr, nullptr, nullptr};

EFI_STATUS EFIAPI RegisterListener(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  gPlatform->statusListener = callback;
  gPlatform->statusTpl = tpl;
  return EFI_SUCCESS;
}
const EFI_RSC_HANDLER_PROTOCOL kRscHandler = {RegisterListener, nullptr};

struct Fixture {
  // setupByte -1: no "Setup" variable.
  Fixture(EFI_BOOT_MODE mode, int setupByte, bool capsule, bool rscHandler = true) {
    gPlatform = &platform;
    if (setupByte >= 0) {
      std::vector<uint8_t> setup(kSetupVariableSize, 0);
      setup[kSetupWatchdogEnable] = static_cast<uint8_t>(setupByte);
      dxe.SetVariable(u"Setup", gSetupVariableGuid, 7, setup);
    }
    if (capsule) {
      dxe.SetVariable(u"CapsuleUpdateData", gEfiCapsuleVendorGuid, 7, std::vector<uint8_t>(8, 0x11));
    }
    pei.SetBootMode(mode);
    dxe.AddConfigurationTable(kEfiHobListGuid, pei.HobList());
    dxe.Install(nullptr, gWatchdogOperationsProtocolGuid, const_cast<WatchdogOperationsPpi*>(&kService));
    if (rscHandler) {
      dxe.Install(nullptr, gEfiRscHandlerProtocolGuid, const_cast<EFI_RSC_HANDLER_PROTOCOL*>(&kRscHandler));
    }
    board.Cmos()[kCmosDxeWatchdogByte] = 0x5C;
  }
  ~Fixture() {
    EXPECT_TRUE(dxe.Errors().empty());
    gPlatform = nullptr;
  }
  EFI_STATUS Load() { return WatchdogPolicyDxe(dxe.ImageHandle(), dxe.SystemTable(), &context); }
  void LoadQuietly() {
    ASSERT_EQ(Load(), EFI_SUCCESS);
    platform.calls.clear();
  }
  // An installation of the protocol, or the group's signal.
  void Signal(const EFI_GUID& trigger) {
    if (GuidEqual(trigger, kEfiEventReadyToBootGuid) || GuidEqual(trigger, gEfiEventLegacyBootGuid)) {
      dxe.SignalGroup(trigger);
    } else {
      dxe.Install(nullptr, trigger, nullptr);
    }
  }
  // A status code reaches the listener at the level it registered for, as
  // the platform's router delivers it.
  EFI_STATUS Report(uint32_t codeType, uint32_t value) {
    EFI_STATUS status = EFI_NOT_READY;
    dxe.RunAt(platform.statusTpl, [&]() { status = platform.statusListener(codeType, value, 0, nullptr, nullptr); });
    return status;
  }
  // The platform's request protocol; its byte at 16 asks for a stop.
  void Request(uint8_t stopByte) {
    uint8_t& stop = requests.emplace_back(std::vector<uint8_t>(24, 0)).at(kWatchdogRequestStop);
    stop = stopByte;
    requests.back()[kWatchdogRequestStop - 1] = 1;  // a neighbour that must not count
    dxe.Install(nullptr, gWatchdogRequestProtocolGuid, requests.back().data());
  }
  BoardModel board;
  FakePei pei;
  FakeDxe dxe;
  Platform platform;
  std::deque<std::vector<uint8_t>> requests;
  WatchdogDxeContext context{};
};

TEST(WatchdogDxe, PolicyOverBootModeSetupAndCapsule) {
  struct Case {
    const char* name;
    EFI_BOOT_MODE bootMode;
    int setupByte;  // -1: "Setup" cannot be read
    bool capsule;
    std::vector<std::string> calls;
    uint8_t cmos77;
  };
  const std::vector<Case> cases = {
      {"enabled", BOOT_WITH_FULL_CONFIGURATION, 1, false, {"start 90"}, 0},
      {"disabled", BOOT_WITH_FULL_CONFIGURATION, 0, false, {"stop"}, 0},
      {"setup unreadable", BOOT_WITH_FULL_CONFIGURATION, -1, false, {"stop"}, 0},
      {"capsule pending", BOOT_WITH_FULL_CONFIGURATION, 1, true, {"start 90", "stop"}, 0},
      {"flash update", BOOT_ON_FLASH_UPDATE, 1, false, {"start 90", "stop"}, 0x5C},
      {"recovery", BOOT_IN_RECOVERY_MODE, 0, false, {"stop", "stop"}, 0x5C},
      {"S3 resume", BOOT_ON_S3_RESUME, 1, false, {"start 90"}, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture fixture(test.bootMode, test.setupByte, test.capsule);
    ASSERT_EQ(fixture.Load(), EFI_SUCCESS);
    EXPECT_EQ(fixture.platform.calls, test.calls);
    EXPECT_EQ(fixture.board.Cmos()[kCmosDxeWatchdogByte], test.cmos77);
    const std::vector<EFI_HANDLE> hooks = fixture.dxe.HandlesWith(gWatchdogHardwareProtocolGuid);
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(fixture.dxe.Interface(hooks[0], gWatchdogHardwareProtocolGuid), &kWatchdogHardwareHooks);
    EXPECT_EQ(fixture.dxe.HandlesWith(gWatchdogOperationsProtocolGuid).size(), 1u) << "a handle of its own";
    // Four protocol notifications and two groups, none signalled yet.
    EXPECT_EQ(fixture.dxe.OpenEventTpls(), std::vector<EFI_TPL>(6, TPL_CALLBACK));
    EXPECT_EQ(fixture.dxe.EventsInGroup(kEfiEventReadyToBootGuid), 1u);
    EXPECT_EQ(fixture.dxe.EventsInGroup(gEfiEventLegacyBootGuid), 1u);
    EXPECT_EQ(fixture.platform.statusListener, &StopWatchdogOnStatusCode);
    // The listener locates the service and closes an event: no higher.
    EXPECT_LE(fixture.platform.statusTpl, TPL_NOTIFY);
  }
}

TEST(WatchdogDxe, EachStopEventStopsTheWatchdogForTheRestOfTheBoot) {
  std::vector<EFI_GUID> triggers(std::begin(gWatchdogStopSignalGuids), std::end(gWatchdogStopSignalGuids));
  triggers.push_back(kEfiEventReadyToBootGuid);
  triggers.push_back(gEfiEventLegacyBootGuid);
  for (const EFI_GUID& trigger : triggers) {
    SCOPED_TRACE(trigger.Data1);
    Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, 1, false);
    fixture.LoadQuietly();
    fixture.Signal(trigger);
    EXPECT_EQ(fixture.platform.calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(fixture.dxe.OpenEvents(), 5u) << "the request notification closed";
    fixture.platform.calls.clear();
    fixture.Request(0);
    EXPECT_TRUE(fixture.platform.calls.empty()) << "no request starts it again";
  }
}

TEST(WatchdogDxe, RequestsStopOrStartByTheirByteAndTheSetup) {
  struct Case {
    int setupByte;
    bool hasRequest;
    uint8_t stopByte;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {1, true, 0, {"start 90"}}, {1, true, 1, {"stop"}},      {0, true, 0, {}},
      {0, true, 7, {"stop"}},     {1, false, 0, {"start 90"}},
  };
  for (const Case& test : cases) {
    Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, test.setupByte, false);
    fixture.LoadQuietly();
    if (test.hasRequest) {
      fixture.Request(test.stopByte);
    } else {
      fixture.Signal(gWatchdogRequestProtocolGuid);  // installed without an interface
    }
    EXPECT_EQ(fixture.platform.calls, test.calls) << test.setupByte << " " << int{test.stopByte};
  }
  // Each installation is read on its own: a stop, then a run.
  Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, 1, false);
  fixture.LoadQuietly();
  fixture.Request(1);
  fixture.Request(0);
  EXPECT_EQ(fixture.platform.calls, (std::vector<std::string>{"stop", "start 90"}));
}

TEST(WatchdogDxe, AnAuthenticationStopsItAndOtherCodesDoNot) {
  Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, 1, false);
  fixture.LoadQuietly();
  ASSERT_NE(fixture.platform.statusListener, nullptr);
  EXPECT_EQ(fixture.Report(2, kAuthenticationBegins), EFI_SUCCESS) << "an error code";
  EXPECT_EQ(fixture.Report(1, kAuthenticationBegins + 1), EFI_SUCCESS);
  EXPECT_TRUE(fixture.platform.calls.empty());
  // An event that is none of the driver's stops nothing before that.
  StopWatchdogOnBootEvent(&fixture, &fixture.context);
  EXPECT_TRUE(fixture.platform.calls.empty());

  EXPECT_EQ(fixture.Report(1, kAuthenticationBegins), EFI_SUCCESS);
  EXPECT_EQ(fixture.platform.calls, std::vector<std::string>{"stop"});
  EXPECT_TRUE(fixture.dxe.Errors().empty()) << fixture.dxe.Errors().front();
  EXPECT_EQ(fixture.dxe.OpenEvents(), 5u) << "the request notification closed";
  fixture.platform.calls.clear();
  fixture.Request(0);
  EXPECT_TRUE(fixture.platform.calls.empty());
}

TEST(WatchdogDxe, WithoutTheStatusCodeHandlerTheOtherStopsRemain) {
  Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, 1, false, false);
  fixture.LoadQuietly();
  EXPECT_EQ(fixture.platform.statusListener, nullptr);
  fixture.Signal(kEfiEventReadyToBootGuid);
  EXPECT_EQ(fixture.platform.calls, std::vector<std::string>{"stop"});
}

}  // namespace KIV_TEST_FILE
