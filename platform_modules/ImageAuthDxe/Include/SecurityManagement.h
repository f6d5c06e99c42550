// The platform's security management: the handlers that judge images for
// the Security2 interface, each registered for the operations it serves,
// run in registration order for every operation that concerns them.
#pragma once

#include "KivBase.h"
#include "UefiSecurity.h"

// A Security2 handler: the driver's state, then the image as the
// interface received it.
using Security2Handler = EFI_STATUS (*)(void* context, u32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                                        const void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy);

inline constexpr u32 kMaxSecurity2Handlers = 8;

struct Security2HandlerEntry {
  Security2Handler Handler;
  void* Context;
  u32 Mask;  // EFI_AUTH_OPERATION bits
};

struct SecurityManagement {
  Security2HandlerEntry Handlers[kMaxSecurity2Handlers];
  u32 Count;
};

// EFI_INVALID_PARAMETER for no handler or a mask of no operation,
// EFI_OUT_OF_RESOURCES when the table is full.
[[nodiscard]] EFI_STATUS RegisterSecurity2Handler(SecurityManagement* library, Security2Handler handler, void* context,
                                                  u32 mask);

// Runs, in registration order, the handlers whose mask shares an operation
// with the given one; the first error ends the run and is returned. With an
// image, only handlers of the image operations (verify, defer, measure)
// run; without one (a connect check asks about a device, not an image),
// only handlers of the operations that need none (connect policy,
// authentication state).
[[nodiscard]] EFI_STATUS ExecuteSecurity2Handlers(const SecurityManagement* library, u32 operation,
                                                  u32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                                                  const void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy);

// The handlers of the first Security interface: this platform registers
// none, so every file passes them.
[[nodiscard]] EFI_STATUS ExecuteSecurityHandlers(const SecurityManagement* library, u32 authenticationStatus,
                                                 const EFI_DEVICE_PATH_PROTOCOL* file);
