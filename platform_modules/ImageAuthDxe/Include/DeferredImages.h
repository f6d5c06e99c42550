// Images refused before the end of DXE: an image from outside the trusted
// volumes that arrives with a buffer before EndOfDxe is queued and refused,
// so that the platform loads it again, later, through the Deferred Image
// Load protocol. One loaded after EndOfDxe and before SMM is locked makes
// the boot stop at the lock.
#pragma once

#include "ImageVerify.h"
#include "KivBase.h"
#include "UefiImageSecurity.h"

struct DeferredImageRow {
  EFI_DEVICE_PATH_PROTOCOL* Path;  // a copy of the image's path
  UINTN PathSize;
  u8 BootOption;  // the BootPolicy of the load
  u8 Loaded;
};

struct DeferredImageQueue {
  const ImageVerifyServices* Pool;
  DeferredImageRow* Rows;
  UINTN Count;
  bool EndOfDxeReached;
  bool ImageLoadedAfterEndOfDxe;
};

constexpr DeferredImageQueue NewDeferredImageQueue(const ImageVerifyServices* pool) {
  return {pool, nullptr, 0, false, false};
}

// Before EndOfDxe: EFI_ACCESS_DENIED, the image queued once (a list that
// cannot grow refuses it all the same). After it: EFI_SUCCESS, the image's
// row marked loaded. No path: EFI_SUCCESS.
[[nodiscard]] EFI_STATUS QueueDeferredImage(DeferredImageQueue* queue, const EFI_DEVICE_PATH_PROTOCOL* path,
                                            BOOLEAN bootPolicy);

// The first step of the Security2 FileAuthentication: an image with a
// buffer from outside the trusted volumes (or without a path) goes through
// the queue; its refusal is returned at once. EFI_SUCCESS otherwise.
[[nodiscard]] EFI_STATUS DeferUntrustedImage(DeferredImageQueue* queue, ImageOrigin origin,
                                             const EFI_DEVICE_PATH_PROTOCOL* path, const void* fileBuffer,
                                             BOOLEAN bootPolicy);

// GetImageInfo of the Deferred Image Load protocol. Index 0 first drops the
// rows of images loaded since. EFI_INVALID_PARAMETER for a missing output,
// EFI_NOT_FOUND past the last row.
[[nodiscard]] EFI_STATUS EnumerateDeferredImage(DeferredImageQueue* queue, UINTN imageIndex,
                                                const EFI_DEVICE_PATH_PROTOCOL** imageDevicePath, void** image,
                                                UINTN* imageSize, BOOLEAN* bootOption);

// The EndOfDxe notification.
inline void MarkEndOfDxeReached(DeferredImageQueue* queue) { queue->EndOfDxeReached = true; }

// At the SMM ready-to-lock: true when the boot must stop (an image loaded
// after EndOfDxe, before SMM is locked).
constexpr bool MustHaltAtReadyToLock(const DeferredImageQueue& queue) { return queue.ImageLoadedAfterEndOfDxe; }

// Status code of that stop: EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, and
// EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE.
inline constexpr u32 kHaltStatusCodeType = 0x90000002;
inline constexpr u32 kHaltStatusCodeValue = 0x03050007;

// Frees the rows and their paths.
void FreeDeferredImages(DeferredImageQueue* queue);
