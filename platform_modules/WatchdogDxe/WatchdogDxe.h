// WatchdogDxe: publishes the watchdog hooks as a protocol, applies the
// setup policy once more, and stops the watchdog for the rest of the boot
// on a pending capsule, a boot event, a user authentication or one of the
// platform's stop signals.
#pragma once

#include "KivBase.h"

#include "DxeServices.h"

// The platform's status code listener registration.
using EFI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(u32 CodeType, u32 Value, u32 Instance, const EFI_GUID* CallerId,
                                                     const void* Data);
struct EFI_RSC_HANDLER_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
  EFI_STATUS(EFIAPI* Unregister)(EFI_RSC_HANDLER_CALLBACK Callback);
};

inline constexpr u32 EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
inline constexpr u32 EFI_PROGRESS_CODE = 0x00000001;
// EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_PC_AUTHENTICATE_BEGIN
inline constexpr u32 kAuthenticationBegins = 0x03050004;
// The byte of the platform's request protocol that asks for a stop.
inline constexpr u32 kWatchdogRequestStop = 16;
inline constexpr u8 kCmosDxeWatchdogByte = 0x77;

// The driver's state: the setup byte as read, whether an authentication
// began, and the events whose signal stops the watchdog.
struct WatchdogDxeContext {
  const EFI_BOOT_SERVICES* boot;
  u8 setupByte;
  u8 authenticationBegan;
  EFI_EVENT requestEvent;
  void* requestRegistration;
  EFI_EVENT stopEvents[6];
};

// The entry body; EFI_SUCCESS. The context lives as long as the driver;
// the status code listener reaches it through the driver's one global.
[[nodiscard]] EFI_STATUS WatchdogPolicyDxe(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                           WatchdogDxeContext* context);
extern "C" {
void EFIAPI OnWatchdogRequest(EFI_EVENT Event, void* Context);
void EFIAPI StopWatchdogOnBootEvent(EFI_EVENT Event, void* Context);
EFI_STATUS EFIAPI StopWatchdogOnStatusCode(u32 CodeType, u32 Value, u32 Instance, const EFI_GUID* CallerId,
                                           const void* Data);
}
