// The board watchdog's DXE driver against a small stand-in for the DXE
// services and the board model: the policy over boot mode, the setup byte
// and a pending capsule, with the exact service calls and CMOS byte 0x77;
// each stop event; the request protocol; and the authentication stop that
// keeps later requests from starting the watchdog again.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "BoardModel.h"
#include "FakePei.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"
#include "WatchdogDxe.h"
#include "WatchdogHw.h"

namespace KIV_TEST_FILE {

bool Same(const EFI_GUID* left, const EFI_GUID& right) { return memcmp(left, &right, sizeof(EFI_GUID)) == 0; }

struct Event {
  EFI_EVENT_NOTIFY notify;
  void* context;
  EFI_GUID trigger;  // the protocol or the group
  bool closed = false;
};

struct Dxe {
  std::vector<std::string> calls;
  std::vector<uint8_t> setup;  // empty: "Setup" cannot be read
  bool capsulePending = false;
  bool rscHandler = true;
  bool hasRequest = true;
  uint8_t request[24] = {};
  std::vector<Event> events;  // the address of an entry is its handle
  EFI_RSC_HANDLER_CALLBACK statusListener = nullptr;
  EFI_TPL statusTpl = 0;
  const void* installedHooks = nullptr;
};
Dxe* gDxe = nullptr;

void EFIAPI ServiceStart(uint32_t seconds) { gDxe->calls.push_back("start " + std::to_string(seconds)); }
void EFIAPI ServiceStop() { gDxe->calls.push_back("stop"); }
const WatchdogOperationsPpi kService = {ServiceStart, nullptr, ServiceStop, nullptr, nullptr, nullptr};

EFI_STATUS EFIAPI RegisterListener(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  gDxe->statusListener = callback;
  gDxe->statusTpl = tpl;
  return EFI_SUCCESS;
}
const EFI_RSC_HANDLER_PROTOCOL kRscHandler = {RegisterListener, nullptr};

EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, uint32_t*, UINTN* size, void* data) {
  const std::u16string variable = name;
  if (variable == u"Setup" && Same(guid, gSetupVariableGuid) && !gDxe->setup.empty()) {
    EXPECT_EQ(*size, kSetupVariableSize);
    memcpy(data, gDxe->setup.data(), gDxe->setup.size());
    return EFI_SUCCESS;
  }
  if (variable == u"CapsuleUpdateData" && Same(guid, gEfiCapsuleVendorGuid) && gDxe->capsulePending) {
    EXPECT_EQ(*size, 8u);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  if (Same(protocol, gWatchdogOperationsProtocolGuid)) {
    *interface = const_cast<WatchdogOperationsPpi*>(&kService);
    return EFI_SUCCESS;
  }
  if (Same(protocol, gEfiRscHandlerProtocolGuid) && gDxe->rscHandler) {
    *interface = const_cast<EFI_RSC_HANDLER_PROTOCOL*>(&kRscHandler);
    return EFI_SUCCESS;
  }
  if (Same(protocol, gWatchdogRequestProtocolGuid) && gDxe->hasRequest) {
    EXPECT_NE(registration, nullptr) << "the newly installed instance is asked for";
    *interface = gDxe->request;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event) {
  EXPECT_EQ(type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(tpl, TPL_CALLBACK);
  gDxe->events.push_back({notify, context, {}});
  *event = reinterpret_cast<EFI_EVENT>(gDxe->events.size());
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CreateEventEx(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void* context,
                                const EFI_GUID* group, EFI_EVENT* event) {
  EFI_STATUS status = CreateEvent(type, tpl, notify, const_cast<void*>(context), event);
  gDxe->events.back().trigger = *group;
  return status;
}
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  gDxe->events.at(reinterpret_cast<size_t>(event) - 1).trigger = *protocol;
  *registration = event;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  gDxe->events.at(reinterpret_cast<size_t>(event) - 1).closed = true;
  gDxe->calls.push_back("close request event");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                           void* iface) {
  EXPECT_EQ(*handle, nullptr) << "a new handle";
  EXPECT_TRUE(Same(protocol, gWatchdogHardwareProtocolGuid));
  EXPECT_EQ(type, EFI_NATIVE_INTERFACE);
  gDxe->installedHooks = iface;
  *handle = &gDxe->installedHooks;
  return EFI_SUCCESS;
}

struct Fixture {
  Fixture(EFI_BOOT_MODE mode, int setupByte, bool capsule) {
    gDxe = &dxe;
    if (setupByte >= 0) {
      dxe.setup.assign(kSetupVariableSize, 0);
      dxe.setup[kSetupWatchdogEnable] = static_cast<uint8_t>(setupByte);
    }
    dxe.capsulePending = capsule;
    pei.SetBootMode(mode);
    board.Cmos()[kCmosDxeWatchdogByte] = 0x5C;
    services = DXE_SERVICES{.GetVariable = GetVariable,
                            .LocateProtocol = LocateProtocol,
                            .CreateEvent = CreateEvent,
                            .RegisterProtocolNotify = RegisterProtocolNotify,
                            .CloseEvent = CloseEvent,
                            .InstallProtocolInterface = InstallProtocolInterface,
                            .CreateEventEx = CreateEventEx,
                            .HobList = pei.HobList()};
  }
  ~Fixture() { gDxe = nullptr; }
  void Load() {
    ASSERT_EQ(WatchdogPolicyDxe(&context, &services), EFI_SUCCESS);
    dxe.calls.clear();
  }
  // Signals the live events of the trigger, as the platform's installation
  // or the group's signal would.
  void Signal(const EFI_GUID& trigger) {
    for (size_t index = 0; index < dxe.events.size(); index++) {
      const Event event = dxe.events[index];
      if (!event.closed && Same(&event.trigger, trigger)) {
        event.notify(reinterpret_cast<EFI_EVENT>(index + 1), event.context);
      }
    }
  }
  BoardModel board;
  FakePei pei;
  Dxe dxe;
  DXE_SERVICES services{};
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
    ASSERT_EQ(WatchdogPolicyDxe(&fixture.context, &fixture.services), EFI_SUCCESS);
    EXPECT_EQ(fixture.dxe.calls, test.calls);
    EXPECT_EQ(fixture.board.Cmos()[kCmosDxeWatchdogByte], test.cmos77);
    EXPECT_EQ(fixture.dxe.installedHooks, &kWatchdogHardwareHooks);
    // Four protocol notifications and two groups, none signalled yet.
    EXPECT_EQ(fixture.dxe.events.size(), 6u);
    EXPECT_EQ(fixture.dxe.statusListener, &StopWatchdogOnStatusCode);
    EXPECT_EQ(fixture.dxe.statusTpl, TPL_HIGH_LEVEL);
  }
}

TEST(WatchdogDxe, EachStopEventStopsTheWatchdogForTheRestOfTheBoot) {
  std::vector<EFI_GUID> triggers(std::begin(gWatchdogStopSignalGuids), std::end(gWatchdogStopSignalGuids));
  triggers.push_back(kEfiEventReadyToBootGuid);
  triggers.push_back(gEfiEventLegacyBootGuid);
  for (const EFI_GUID& trigger : triggers) {
    SCOPED_TRACE(trigger.Data1);
    Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, 1, false);
    fixture.Load();
    fixture.Signal(trigger);
    EXPECT_EQ(fixture.dxe.calls, (std::vector<std::string>{"stop", "close request event"}));
    fixture.dxe.calls.clear();
    fixture.Signal(gWatchdogRequestProtocolGuid);
    EXPECT_TRUE(fixture.dxe.calls.empty()) << "no request starts it again";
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
    fixture.dxe.hasRequest = test.hasRequest;
    fixture.dxe.request[kWatchdogRequestStop] = test.stopByte;
    fixture.dxe.request[kWatchdogRequestStop - 1] = 1;  // a neighbour that must not count
    fixture.Load();
    fixture.Signal(gWatchdogRequestProtocolGuid);
    EXPECT_EQ(fixture.dxe.calls, test.calls) << test.setupByte << " " << int{test.stopByte};
  }
}

TEST(WatchdogDxe, AnAuthenticationStopsItAndOtherCodesDoNot) {
  Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, 1, false);
  fixture.Load();
  auto listener = fixture.dxe.statusListener;
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener(2, kAuthenticationBegins, 0, nullptr, nullptr), EFI_SUCCESS) << "an error code";
  EXPECT_EQ(listener(1, kAuthenticationBegins + 1, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(fixture.dxe.calls.empty());
  // An event that is none of the driver's stops nothing before that.
  StopWatchdogOnBootEvent(&fixture, &fixture.context);
  EXPECT_TRUE(fixture.dxe.calls.empty());

  EXPECT_EQ(listener(1, kAuthenticationBegins, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fixture.dxe.calls, (std::vector<std::string>{"stop", "close request event"}));
  fixture.dxe.calls.clear();
  fixture.Signal(gWatchdogRequestProtocolGuid);
  EXPECT_TRUE(fixture.dxe.calls.empty());
}

TEST(WatchdogDxe, WithoutTheStatusCodeHandlerTheOtherStopsRemain) {
  Fixture fixture(BOOT_WITH_FULL_CONFIGURATION, 1, false);
  fixture.dxe.rscHandler = false;
  fixture.Load();
  EXPECT_EQ(fixture.dxe.statusListener, nullptr);
  fixture.Signal(kEfiEventReadyToBootGuid);
  EXPECT_EQ(fixture.dxe.calls, (std::vector<std::string>{"stop", "close request event"}));
}

}  // namespace KIV_TEST_FILE
