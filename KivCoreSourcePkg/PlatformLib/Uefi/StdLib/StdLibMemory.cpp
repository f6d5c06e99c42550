// malloc and free of the shell application, and the operators new and
// delete of the core's objects, over the firmware's pool.
#include <stddef.h>

#include "UefiCLibrary.h"

extern "C" {

void* malloc(size_t size) { return Uefi::PoolAllocate(size); }

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > static_cast<size_t>(-1) / size) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(Uefi::PoolAllocate(count * size));
  if (block != nullptr) {
    for (size_t index = 0; index < count * size; index++) {
      block[index] = 0;
    }
  }
  return block;
}

void free(void* block) { Uefi::PoolFree(block); }

}  // extern "C"

// Without exceptions an allocation that fails answers null.
void* operator new(size_t size) { return Uefi::PoolNew(size); }
void* operator new[](size_t size) { return Uefi::PoolNew(size); }
void operator delete(void* block) noexcept { Uefi::PoolFree(block); }
void operator delete[](void* block) noexcept { Uefi::PoolFree(block); }
void operator delete(void* block, size_t) noexcept { Uefi::PoolFree(block); }
void operator delete[](void* block, size_t) noexcept { Uefi::PoolFree(block); }
