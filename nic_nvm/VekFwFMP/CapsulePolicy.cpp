// The NIC driver's capsule policy: whether an FMP capsule for the device
// waits in the capsule HOBs, the lock decision and the system checks.
#include "CapsulePolicy.h"

#include "NicFmp.h"
#include "PiHob.h"

// The list ends at its entry with every field zero. IsWrapper stops scanning there, so an entry
// placed after it would never match.
const EFI_GUID WrapperCapsuleGuids[kWrapperCapsuleGuidCount] = {
    {0xC00653BA, 0x3E66, 0x44A4, {0x90, 0x6A, 0x21, 0xFF, 0x1B, 0xC1, 0x56, 0x28}},
    {0x69585D92, 0xB50A, 0x4AD7, {0xB2, 0x65, 0x2E, 0xB1, 0xAE, 0x06, 0x65, 0x74}},
    {0x4E88068B, 0x41B2, 0x4E05, {0x89, 0x3C, 0xDB, 0x0B, 0x43, 0xF7, 0xD3, 0x48}},
    {0x23192307, 0xD667, 0x4BDF, {0xAF, 0x10, 0x60, 0x59, 0xDB, 0x17, 0x12, 0x46}},
    {0x4E78CE68, 0x5389, 0x4A95, {0xBF, 0x10, 0xE3, 0x56, 0x8C, 0x30, 0xCA, 0xF8}},
    {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}},
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
};

namespace {

// Walks the table in order and answers true at the first matching entry. Reaching the zeroed
// entry, or the end of the array, answers false, so a zeroed GUID never counts as a wrapper.
bool IsWrapper(const EFI_GUID& guid) {
  static constexpr EFI_GUID kZero = {};
  for (const EFI_GUID& wrapper : WrapperCapsuleGuids) {
    if (CompareGuid(wrapper, kZero)) {
      return false;
    }
    if (CompareGuid(wrapper, guid)) {
      return true;
    }
  }
  return false;
}

// The capsule as far as both its own size and the memory behind it reach.
[[nodiscard]] bool CapsuleHeader(ByteReader memory, EFI_CAPSULE_HEADER* header, ByteReader* capsule) {
  // Refuses a header that cannot be read, one that claims fewer bytes than its own struct, and an
  // image smaller than its header. Each of these would make the Tail calls below start past or
  // inside the header.
  if (!memory.Read(0, header) || header->HeaderSize < sizeof(EFI_CAPSULE_HEADER) ||
      header->CapsuleImageSize < header->HeaderSize) {
    return false;
  }
  // The view is cut to whichever is smaller. With CapsuleImageSize 0x2000 and only 0x1000 mapped
  // bytes, the capsule view is 0x1000 long.
  u64 size = header->CapsuleImageSize < memory.Size() ? header->CapsuleImageSize : memory.Size();
  return memory.Sub(0, size, capsule);
}

bool FmpBodyCarries(ByteReader body, const EFI_GUID& imageType) {
  EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER header{};
  if (!body.Read(0, &header)) {
    return false;
  }
  // The offset table lists the embedded drivers first and the payload items after them, so the
  // loop starts past the drivers. With 1 driver and 2 payloads it checks indexes 1 and 2, reading
  // their offsets at sizeof(header)+8 and sizeof(header)+16.
  u32 items = static_cast<u32>(header.EmbeddedDriverCount) + header.PayloadItemCount;
  for (u32 index = header.EmbeddedDriverCount; index < items; index++) {
    u64 offset = 0;
    EFI_GUID type{};
    // An offset entry that cannot be read ends the search with false, even if a later item would
    // have matched.
    if (!body.ReadU64(sizeof(header) + static_cast<u64>(index) * sizeof(u64), &offset)) {
      return false;
    }
    // An item whose offset lies beyond the body, or whose image header cannot be read, is passed
    // over rather than ending the search.
    if (offset <= body.Size() &&
        body.Read(offset + offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId), &type) &&
        CompareGuid(type, imageType)) {
      return true;
    }
  }
  return false;
}

// Answers whether the capsule names imageType among its FMP payload items. It also answers for an
// FMP capsule wrapped directly inside a listed wrapper capsule.
bool CapsuleCarries(ByteReader memory, const EFI_GUID& imageType) {
  EFI_CAPSULE_HEADER header{};
  ByteReader capsule;
  if (!CapsuleHeader(memory, &header, &capsule)) {
    return false;
  }
  if (IsWrapper(header.CapsuleGuid)) {
    // One level only: the inner capsule counts only as an FMP capsule.
    ByteReader inner;
    // The inner capsule starts right after the wrapper's header. It replaces both header and
    // capsule, so the FMP checks below apply to it instead.
    if (!capsule.Tail(header.HeaderSize, &inner) || !CapsuleHeader(inner, &header, &capsule)) {
      return false;
    }
  }
  ByteReader body;
  return CompareGuid(header.CapsuleGuid, kEfiFmpCapsuleGuid) && capsule.Tail(header.HeaderSize, &body) &&
         FmpBodyCarries(body, imageType);
}

}  // namespace

// Walks every HOB in order and returns true at the first UEFI capsule HOB whose memory maps and
// carries imageType. Capsule HOBs that cannot be read or mapped are skipped.
bool CapsulePendingInHobList(ByteReader hobList, const FmpPhysicalMemory& memory, const EFI_GUID& imageType) {
  HobWalk walk(hobList);
  EFI_HOB_GENERIC_HEADER header{};
  ByteReader hob;
  while (walk.Next(&header, &hob)) {
    EFI_HOB_UEFI_CAPSULE capsuleHob{};
    ByteReader capsule;
    if (header.HobType == EFI_HOB_TYPE_UEFI_CAPSULE && hob.Read(0, &capsuleHob) &&
        memory.Map(memory.Context, capsuleHob.BaseAddress, capsuleHob.Length, &capsule) &&
        CapsuleCarries(capsule, imageType)) {
      return true;
    }
  }
  return false;
}

// The list's length comes from its handoff table, so only the table is mapped first. The whole
// list is mapped once HobListLength has given the length. A missing configuration table entry
// gives false.
bool FmpHobList(const FmpPhysicalMemory& memory, ByteReader* list) {
  void* start = GetSystemConfigurationTable(gFmpFirmware.SystemTable, kEfiHobListGuid);
  const u64 address = reinterpret_cast<uintptr_t>(start);
  ByteReader first;
  u64 length = 0;
  return start != nullptr && memory.Map(memory.Context, address, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), &first) &&
         HobListLength(first, address, &length) && memory.Map(memory.Context, address, length, list);
}

// The search is made for the NIC's own image type GUID.
bool IsFmpCapsulePending(const FmpPhysicalMemory& memory) {
  ByteReader list;
  return FmpHobList(memory, &list) && CapsulePendingInHobList(list, memory, NicFmpGuid);
}

// Returns true, meaning lock, only when no NIC capsule is pending and top swap is not reported. A
// pending capsule leaves the lock event out during install.
bool NicLockDecision(const FmpPhysicalMemory& memory) {
  if (IsFmpCapsulePending(memory)) {
    return false;
  }
  // Starting from 0xFF and ANDing in each register means a bit counts only when every address has
  // it set. For example, values 0x01 and 0x00 give 0.
  u8 topSwap = 0xFF;
  for (u64 address : kTopSwapAddresses) {
    ByteReader view;
    u8 value = 0;
    // A register that cannot be read does not report top swap.
    if (!memory.Map(memory.Context, address, 1, &view) || !view.ReadU8(0, &value)) {
      value = 0;
    }
    topSwap = static_cast<u8>(topSwap & value);
  }
  return (topSwap & kTopSwapBit) == 0;
}

// Uses the firmware's global memory view, which starts as the identity map.
bool NicLockRequired() { return NicLockDecision(gFmpFirmware.Memory); }

bool NicCheckPower() {
  // The board's power state is not in "Setup"; it is read only so that a
  // later rule has it, and any answer allows the update.
  static constexpr CHAR16 kSetupName[] = u"Setup";
  u8 setup[kSetupVariableMaxSize];
  UINTN size = sizeof(setup);
  (void)FmpRuntimeServices()->GetVariable(kSetupName, &SetupVariableGuid, nullptr, &size, setup);
  return true;
}

// Both checks allow every update.
bool NicCheckThermal() { return true; }
bool NicCheckEnvironment() { return true; }
