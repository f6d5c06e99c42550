// WatchdogDxe: the watchdog hooks published as a protocol, setup's policy
// applied again, and the watchdog stopped on the events that end its watch.
#include "WatchdogDxe.h"

#include <string.h>

#include "ModuleLib.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"
#include "WatchdogHw.h"

namespace {

// The status code listener has no context of its own. A DXE driver runs
// from memory, so it may keep this one pointer.
WatchdogDxeContext* mContext = nullptr;

// The platform's DXE watchdog service: slot 0 start, slot 2 stop, as in PEI.
const WatchdogOperationsPpi* Service(const EFI_BOOT_SERVICES* boot) {
  void* interface = nullptr;
  if (EfiError(boot->LocateProtocol(&gWatchdogOperationsProtocolGuid, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<const WatchdogOperationsPpi*>(interface);
}

void Stop(const EFI_BOOT_SERVICES* boot) {
  if (const WatchdogOperationsPpi* service = Service(boot)) {
    service->Stop();
  }
}

void Start(const EFI_BOOT_SERVICES* boot) {
  if (const WatchdogOperationsPpi* service = Service(boot)) {
    service->Start(kWatchdogArmSeconds);
  }
}

// A notify event for installations of the protocol; null when it cannot be
// made, which leaves that one stop unavailable.
EFI_EVENT NotifyOnProtocol(const EFI_BOOT_SERVICES* boot, const EFI_GUID& protocol, EFI_EVENT_NOTIFY notify,
                           WatchdogDxeContext* context, void** registration) {
  EFI_EVENT event = nullptr;
  (void)CreateProtocolNotifyEvent(boot, protocol, notify, context, false, registration, &event);
  return event;
}

}  // namespace

EFI_STATUS WatchdogPolicyDxe(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable, WatchdogDxeContext* context) {
  *context = WatchdogDxeContext{};
  context->boot = SystemTable->BootServices;
  mContext = context;
  EFI_BOOT_SERVICES* boot = SystemTable->BootServices;
  EFI_RUNTIME_SERVICES* runtime = SystemTable->RuntimeServices;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  const bool bootModeKnown = HobListBootMode(DxeHobList(SystemTable), &bootMode);

  EFI_HANDLE handle = nullptr;
  // Without the protocol other drivers lack the hooks; the policy below
  // still holds.
  (void)boot->InstallProtocolInterface(&handle, &gWatchdogHardwareProtocolGuid, EFI_NATIVE_INTERFACE,
                                       const_cast<WatchdogHardwareHooks*>(&kWatchdogHardwareHooks));

  u8 setup[kSetupVariableSize];
  UINTN size = sizeof(setup);
  u32 attributes = 0;
  if (EfiError(runtime->GetVariable(kSetupVariableName, &gSetupVariableGuid, &attributes, &size, setup)) ||
      !ByteReader(setup, size).ReadU8(kSetupWatchdogEnable, &context->setupByte)) {
    context->setupByte = 0;
    Stop(boot);
  } else if (context->setupByte == 1) {
    Start(boot);
  } else {
    Stop(boot);
  }

  u8 capsule[8];
  size = sizeof(capsule);
  if (!EfiError(runtime->GetVariable(u"CapsuleUpdateData", &gEfiCapsuleVendorGuid, &attributes, &size, capsule))) {
    Stop(boot);
  }
  if (bootModeKnown && (bootMode == BOOT_ON_FLASH_UPDATE || bootMode == BOOT_IN_RECOVERY_MODE)) {
    Stop(boot);
  } else {
    BoardCmosWrite(kCmosDxeWatchdogByte, 0);
  }

  context->requestEvent =
      NotifyOnProtocol(boot, gWatchdogRequestProtocolGuid, OnWatchdogRequest, context, &context->requestRegistration);
  context->stopEvents[0] = context->requestEvent;
  for (size_t index = 0; index < KIV_ARRAY_COUNT(gWatchdogStopSignalGuids); index++) {
    void* registration = nullptr;
    context->stopEvents[1 + index] =
        NotifyOnProtocol(boot, gWatchdogStopSignalGuids[index], StopWatchdogOnBootEvent, context, &registration);
  }

  // The listener locates the watchdog service and closes an event, which
  // firmware allows only up to TPL_NOTIFY; a listener registered at
  // TPL_HIGH_LEVEL would be called at any level the reporter runs at. At
  // TPL_CALLBACK it also runs after, never inside, a request notify, so a
  // request's start cannot land after the authentication's stop.
  void* interface = nullptr;
  if (!EfiError(boot->LocateProtocol(&gEfiRscHandlerProtocolGuid, nullptr, &interface))) {
    auto* handler = static_cast<const EFI_RSC_HANDLER_PROTOCOL*>(interface);
    (void)handler->Register(StopWatchdogOnStatusCode, TPL_CALLBACK);
  }

  const EFI_GUID* groups[] = {&kEfiEventReadyToBootGuid, &gEfiEventLegacyBootGuid};
  for (size_t index = 0; index < KIV_ARRAY_COUNT(groups); index++) {
    EFI_EVENT event = nullptr;
    if (!EfiError(boot->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StopWatchdogOnBootEvent, context, groups[index],
                                      &event))) {
      context->stopEvents[4 + index] = event;
    }
  }
  return EFI_SUCCESS;
}

extern "C" void EFIAPI OnWatchdogRequest(EFI_EVENT, void* Context) {
  auto* context = static_cast<WatchdogDxeContext*>(Context);
  const EFI_BOOT_SERVICES* boot = context->boot;
  void* interface = nullptr;
  u8 stop = 0;
  if (!EfiError(boot->LocateProtocol(&gWatchdogRequestProtocolGuid, context->requestRegistration, &interface)) &&
      interface != nullptr) {
    memcpy(&stop, static_cast<const u8*>(interface) + kWatchdogRequestStop, sizeof(stop));
  }
  if (stop != 0) {
    Stop(boot);
  } else if (context->setupByte == 1) {
    Start(boot);
  }
}

extern "C" void EFIAPI StopWatchdogOnBootEvent(EFI_EVENT Event, void* Context) {
  auto* context = static_cast<WatchdogDxeContext*>(Context);
  bool ours = context->authenticationBegan != 0;
  for (EFI_EVENT stopEvent : context->stopEvents) {
    ours = ours || (Event != nullptr && Event == stopEvent);
  }
  if (!ours) {
    return;
  }
  Stop(context->boot);
  // No later request may start it again.
  if (context->requestEvent != nullptr) {
    (void)context->boot->CloseEvent(context->requestEvent);
    context->requestEvent = nullptr;
  }
}

extern "C" EFI_STATUS EFIAPI StopWatchdogOnStatusCode(u32 CodeType, u32 Value, u32, const EFI_GUID*, const void*) {
  if (mContext != nullptr && (CodeType & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE &&
      Value == kAuthenticationBegins) {
    mContext->authenticationBegan = 1;
    StopWatchdogOnBootEvent(nullptr, mContext);
  }
  return EFI_SUCCESS;
}
