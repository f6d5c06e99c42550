// The security management handler list: each handler registered for the
// operations it serves, run in order for every image.
#include "SecurityManagement.h"

namespace {

// Operations that a handler can serve only when a file buffer is passed to
// ExecuteSecurity2Handlers.
constexpr u32 kImageOperations =
    EFI_AUTH_OPERATION_VERIFY_IMAGE | EFI_AUTH_OPERATION_DEFER_IMAGE_LOAD | EFI_AUTH_OPERATION_MEASURE_IMAGE;
// Operations that a handler can serve only when no file buffer is passed.
constexpr u32 kNonImageOperations = EFI_AUTH_OPERATION_CONNECT_POLICY | EFI_AUTH_OPERATION_AUTHENTICATION_STATE;

}  // namespace

// Handlers run in the order they were registered, and the same handler may be registered twice. A
// mask with no bit inside EFI_AUTH_OPERATION_MASK is rejected.
EFI_STATUS RegisterSecurity2Handler(SecurityManagement* library, Security2Handler handler, void* context, u32 mask) {
  if (handler == nullptr || (mask & EFI_AUTH_OPERATION_MASK) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (library->Count >= kMaxSecurity2Handlers) {
    return EFI_OUT_OF_RESOURCES;
  }
  library->Handlers[library->Count++] = {handler, context, mask};
  return EFI_SUCCESS;
}

EFI_STATUS ExecuteSecurity2Handlers(const SecurityManagement* library, u32 operation, u32 authenticationStatus,
                                    const EFI_DEVICE_PATH_PROTOCOL* file, const void* fileBuffer, UINTN fileSize,
                                    BOOLEAN bootPolicy) {
  // Whether a buffer was passed picks which of the two operation classes applies to this call.
  const u32 served = fileBuffer != nullptr ? kImageOperations : kNonImageOperations;
  for (u32 index = 0; index < library->Count; index++) {
    const Security2HandlerEntry& entry = library->Handlers[index];
    // For example, with a buffer, a handler with mask VERIFY_IMAGE runs for the operation
    // VERIFY_IMAGE|MEASURE_IMAGE. Without a buffer, it is skipped.
    if ((entry.Mask & served) == 0 || (entry.Mask & operation & EFI_AUTH_OPERATION_MASK) == 0) {
      continue;
    }
    const EFI_STATUS status =
        entry.Handler(entry.Context, authenticationStatus, file, fileBuffer, fileSize, bootPolicy);
    // The first error stops the walk, so later handlers never run. Warning statuses do not stop
    // it.
    if (EfiError(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

// Runs no handler and reports success for any input.
EFI_STATUS ExecuteSecurityHandlers(const SecurityManagement*, u32, const EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_SUCCESS;
}
