// The test programs allocate and free images of many megabytes again and
// again: a flash, a ROM file and a copy to compare with, for every case of
// a sweep. glibc serves allocations that large from fresh mappings and
// returns them to the kernel when they are freed, so the kernel faults in
// and zeroes every page of every one of them anew: in the flash sweeps that
// was most of the time, natively and far more under the 32-bit emulator.
// Kept in the heap, the memory is reused. (The sanitizers' allocator has its
// own rules and ignores this.)
#include <malloc.h>

namespace {

[[maybe_unused]] const bool kLargeBlocksStayInTheHeap = [] {
  constexpr int kLarge = 1 << 30;
  return mallopt(M_MMAP_THRESHOLD, kLarge) == 1 && mallopt(M_TRIM_THRESHOLD, kLarge) == 1;
}();

}  // namespace
