// The deferred images: images from outside the trusted volumes refused
// before the end of DXE, queued for the platform to load again later.
#include "DeferredImages.h"

#include <string.h>

namespace {

// Every buffer the queue holds comes from its Pool as boot-services data; callers treat a null
// return as failure.
void* Allocate(const DeferredImageQueue* queue, UINTN size) {
  return queue->Pool->AllocatePool(queue->Pool->Context, kPoolBootServicesData, size);
}
void Free(const DeferredImageQueue* queue, void* buffer) {
  if (buffer != nullptr) {
    queue->Pool->FreePool(queue->Pool->Context, buffer);
  }
}

// The row of the same path. Paths are compared whole: a stored path shorter
// than the given one is another path, and is not read past its end.
DeferredImageRow* FindRow(DeferredImageQueue* queue, const EFI_DEVICE_PATH_PROTOCOL* path, UINTN size) {
  for (UINTN index = 0; index < queue->Count; index++) {
    DeferredImageRow& row = queue->Rows[index];
    if (row.PathSize == size && memcmp(row.Path, path, size) == 0) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

// Before End of DXE the image is refused with EFI_ACCESS_DENIED and its path is queued once. After
// End of DXE the image passes, ImageLoadedAfterEndOfDxe is set, and a queued row with the same
// path is marked Loaded so that the next enumeration drops it. A null path passes in either phase.
EFI_STATUS QueueDeferredImage(DeferredImageQueue* queue, const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN bootPolicy) {
  if (path == nullptr) {
    return EFI_SUCCESS;
  }
  const UINTN size = GetDevicePathSize(path);
  DeferredImageRow* found = FindRow(queue, path, size);
  if (queue->EndOfDxeReached) {
    queue->ImageLoadedAfterEndOfDxe = true;
    if (found != nullptr) {
      found->Loaded = 1;
    }
    return EFI_SUCCESS;
  }
  // A path that is already queued, or one of size 0, is refused again without adding a row.
  if (found != nullptr || size == 0) {
    return EFI_ACCESS_DENIED;
  }
  // The array grows by one row for each new path. With Count 2, a block of 3 rows is taken, rows 0
  // and 1 are copied in and the old block is freed. Without pool the image is still refused, but
  // it is not queued.
  auto* rows = static_cast<DeferredImageRow*>(Allocate(queue, (queue->Count + 1) * sizeof(DeferredImageRow)));
  if (rows == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  if (queue->Rows != nullptr) {
    memcpy(rows, queue->Rows, queue->Count * sizeof(DeferredImageRow));
    Free(queue, queue->Rows);
  }
  queue->Rows = rows;
  auto* copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Allocate(queue, size));
  // The row counts only with its copy.
  if (copy != nullptr) {
    memcpy(copy, path, size);
    queue->Rows[queue->Count++] = {copy, size, bootPolicy, 0};
  }
  return EFI_ACCESS_DENIED;
}

EFI_STATUS DeferUntrustedImage(DeferredImageQueue* queue, ImageOrigin origin, const EFI_DEVICE_PATH_PROTOCOL* path,
                               const void* fileBuffer, BOOLEAN bootPolicy) {
  if (fileBuffer == nullptr || (path != nullptr && origin == kOriginTrustedVolume)) {
    return EFI_SUCCESS;
  }
  return QueueDeferredImage(queue, path, bootPolicy);
}

// Index 0 first drops the rows marked Loaded, freeing their path copies and keeping the other rows
// in order, so callers count up from 0. Rows A (loaded), B and C give B at 0, C at 1 and
// EFI_NOT_FOUND at 2. Only paths are kept, so image and size come back as null and 0.
EFI_STATUS EnumerateDeferredImage(DeferredImageQueue* queue, UINTN imageIndex,
                                  const EFI_DEVICE_PATH_PROTOCOL** imageDevicePath, void** image, UINTN* imageSize,
                                  BOOLEAN* bootOption) {
  if (queue == nullptr || imageDevicePath == nullptr || image == nullptr || imageSize == nullptr ||
      bootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (imageIndex == 0) {
    UINTN kept = 0;
    for (UINTN index = 0; index < queue->Count; index++) {
      if (queue->Rows[index].Loaded != 0) {
        Free(queue, queue->Rows[index].Path);
      } else {
        queue->Rows[kept++] = queue->Rows[index];
      }
    }
    queue->Count = kept;
  }
  if (imageIndex >= queue->Count) {
    return EFI_NOT_FOUND;
  }
  *imageDevicePath = queue->Rows[imageIndex].Path;
  *image = nullptr;
  *imageSize = 0;
  *bootOption = queue->Rows[imageIndex].BootOption;
  return EFI_SUCCESS;
}

// Leaves the queue empty, so a second call frees nothing.
void FreeDeferredImages(DeferredImageQueue* queue) {
  for (UINTN index = 0; index < queue->Count; index++) {
    Free(queue, queue->Rows[index].Path);
  }
  Free(queue, queue->Rows);
  queue->Rows = nullptr;
  queue->Count = 0;
}
