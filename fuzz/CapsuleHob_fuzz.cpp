// The capsule-pending walk of the NIC driver on any HOB list and any
// capsules: HOB lengths (0, short, beyond the list), capsule header and
// image sizes, wrapper nesting, FMP item counts and offsets. Whatever the
// input, nothing outside the HOB list or the capsules' memory is read.
//
// The input: a u16-sized HOB list (raw), then the capsule memory. The
// first capsule HOB of the list is pointed at the capsule memory, so that
// the walk reaches it. Any 4-byte-aligned spot of the capsule memory whose
// second byte is 0xA5 and first byte 0 to 8 becomes a GUID (0: the FMP
// capsule, 1-7: the wrapper table, 8: the NIC's payload type), so that the
// fuzzer need not find 16 random bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "CapsulePolicy.h"
#include "FuzzInput.h"
#include "NicFmp.h"
#include "PiHob.h"

namespace {

constexpr u64 kCapsuleBase = 0x10000000;

struct Memory {
  std::vector<u8> Capsules;
};

bool Map(void* context, u64 address, u64 length, ByteReader* view) {
  auto* memory = static_cast<Memory*>(context);
  if (address < kCapsuleBase || address - kCapsuleBase > memory->Capsules.size() ||
      length > memory->Capsules.size() - (address - kCapsuleBase)) {
    return false;
  }
  *view = ByteReader(memory->Capsules.data() + (address - kCapsuleBase), length);
  return true;
}

void ExpandGuids(std::vector<u8>& bytes) {
  for (size_t at = 0; at + 16 <= bytes.size(); at += 4) {
    u8 selector = bytes[at];
    if (bytes[at + 1] != 0xA5 || selector >= 9) {
      continue;
    }
    const EFI_GUID& guid = selector == 0   ? kEfiFmpCapsuleGuid
                           : selector == 8 ? NicFmpGuid
                                           : WrapperCapsuleGuids[selector - 1];
    std::memcpy(bytes.data() + at, &guid, sizeof(guid));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  std::span<const u8> listBytes = input.Sized16();
  std::vector<u8> list(listBytes.begin(), listBytes.end());
  std::span<const u8> rest = input.Rest();
  Memory memory{std::vector<u8>(rest.begin(), rest.end())};
  ExpandGuids(memory.Capsules);
  // Point the first capsule HOB at the capsule memory, with the length the
  // input gave as an offset into it.
  for (size_t at = 0; at + sizeof(EFI_HOB_UEFI_CAPSULE) <= list.size();) {
    u16 type = static_cast<u16>(list[at] | list[at + 1] << 8);
    u16 length = static_cast<u16>(list[at + 2] | list[at + 3] << 8);
    if (type == EFI_HOB_TYPE_UEFI_CAPSULE) {
      u64 base = kCapsuleBase;
      std::memcpy(list.data() + at + 8, &base, sizeof(base));
      break;
    }
    if (length == 0) {
      break;
    }
    at += length;
  }
  FmpPhysicalMemory physical{&memory, Map};
  (void)CapsulePendingInHobList(ByteReader(list.data(), list.size()), physical, NicFmpGuid);
  return 0;
}
