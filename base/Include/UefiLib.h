// The UEFI helpers every firmware package and the UEFI platform layer
// share: GUID equality, the system table's configuration tables and the
// walk of the HOB list that the PEI phase hands to DXE.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"
#include "PiHob.h"
#include "UefiSystemTable.h"

// True when the two GUIDs are the same 16 bytes.
bool CompareGuid(const EFI_GUID& left, const EFI_GUID& right);

// The table the system table lists under the GUID, or null (also when it
// lists no tables at all).
void* GetSystemConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& guid);

// The phase hand-off table that opens the HOB list at hobList; false when
// there is no list or it does not open with a whole one.
[[nodiscard]] bool ReadHobHandoff(const void* hobList, EFI_HOB_HANDOFF_INFO_TABLE* handoff);
// The length of the HOB list at address, from the hand-off table that opens
// it (start holds at least the table's bytes): up to the end-of-list HOB the
// table names. False when the list does not open with a hand-off table or
// that end lies before the table's own end.
[[nodiscard]] bool HobListLength(const ByteReader& start, u64 address, u64* length);
// The HOB list at hobList in memory, bounded as HobListLength says.
[[nodiscard]] bool HobListOf(const void* hobList, ByteReader* list);

// The HOBs of a list, one after another. The list is another phase's and may
// be broken: the end-of-list HOB, the end of the reader, a HOB shorter than
// its own header (a zero length would walk for ever) and a HOB that runs past
// the end each end the walk for good.
class HobWalk {
 public:
  explicit HobWalk(const ByteReader& list) : mList(list) {}

  // The next HOB: its header and its bytes (the header included).
  [[nodiscard]] bool Next(EFI_HOB_GENERIC_HEADER* header, ByteReader* hob);

 private:
  ByteReader mList;
  u64 mOffset = 0;
  bool mEnded = false;
};

// The first GUID extension HOB of the list named name (its bytes, the
// header included); a GUID HOB too short for its name is passed over.
[[nodiscard]] bool GetFirstGuidHob(const ByteReader& list, const EFI_GUID& name, ByteReader* hob);
