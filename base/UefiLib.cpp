/*
 * Finds UEFI configuration tables by GUID and reads the HOB list another phase left in memory.
 * Every HOB read goes through ByteReader. The hand-off table at the list's start gives the list's
 * end, HobListOf turns that into a bounded view, and HobWalk steps through the view one header at
 * a time. GetFirstGuidHob is one such walk that stops at the first GUID extension HOB with the
 * wanted name.
 */
#include "UefiLib.h"

#include <string.h>

bool CompareGuid(const EFI_GUID& left, const EFI_GUID& right) { return memcmp(&left, &right, sizeof(EFI_GUID)) == 0; }

void* GetSystemConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid) {
  if (systemTable == nullptr || systemTable->ConfigurationTable == nullptr) {
    return nullptr;
  }
  // The first entry with a matching GUID wins; later duplicates are never seen.
  for (UINTN index = 0; index < systemTable->NumberOfTableEntries; index++) {
    const EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[index];
    if (CompareGuid(entry.VendorGuid, guid)) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

namespace {

// The hand-off table from start, its own header first: a list that opens
// with a shorter HOB is not read as far as the table would reach.
bool HandoffAt(const ByteReader& start, EFI_HOB_HANDOFF_INFO_TABLE* handoff) {
  EFI_HOB_GENERIC_HEADER header{};
  return start.Read(0, &header) && header.HobType == EFI_HOB_TYPE_HANDOFF && header.HobLength >= sizeof(*handoff) &&
         start.Read(0, handoff);
}

}  // namespace

bool ReadHobHandoff(const void* hobList, EFI_HOB_HANDOFF_INFO_TABLE* handoff) {
  return hobList != nullptr && HandoffAt(ByteReader(hobList, sizeof(*handoff)), handoff);
}

bool HobListLength(const ByteReader& start, u64 address, u64* length) {
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  // End is compared with address before it is subtracted, so the difference cannot wrap.
  if (!HandoffAt(start, &handoff) || handoff.EfiEndOfHobList < address ||
      handoff.EfiEndOfHobList - address < sizeof(handoff)) {
    return false;
  }
  *length = handoff.EfiEndOfHobList - address;
  return true;
}

bool HobListOf(const void* hobList, ByteReader* list) {
  const u64 address = reinterpret_cast<uintptr_t>(hobList);
  u64 length = 0;
  // The end must lie in the address space as well as after the table.
  if (hobList == nullptr || !HobListLength(ByteReader(hobList, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)), address, &length) ||
      length > UINTPTR_MAX - address) {
    return false;
  }
  *list = ByteReader(hobList, length);
  return true;
}

bool HobWalk::Next(EFI_HOB_GENERIC_HEADER* header, ByteReader* hob) {
  EFI_HOB_GENERIC_HEADER next{};
  // Once mEnded is set, later calls return false without reading again.
  if (mEnded || !mList.Read(mOffset, &next) || next.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
      next.HobLength < sizeof(next) || !mList.Sub(mOffset, next.HobLength, hob)) {
    mEnded = true;
    return false;
  }
  *header = next;
  // Sub has already proved the HOB lies inside the view, so the offset stays within it.
  mOffset += next.HobLength;
  return true;
}

bool GetFirstGuidHob(const ByteReader& list, const EFI_GUID& name, ByteReader* hob) {
  HobWalk walk(list);
  EFI_HOB_GENERIC_HEADER header{};
  ByteReader candidate;
  while (walk.Next(&header, &candidate)) {
    EFI_HOB_GUID_TYPE guidHob{};
    // A GUID HOB too short for EFI_HOB_GUID_TYPE fails this Read and the walk moves on.
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && candidate.Read(0, &guidHob) &&
        CompareGuid(guidHob.Name, name)) {
      *hob = candidate;
      return true;
    }
  }
  return false;
}
