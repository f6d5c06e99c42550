// The walk over the signature lists of "db", "dbx" and "dbt", taking only
// the lists that lie whole inside the variable.
#include "SignatureList.h"

bool NextSignatureList(SignatureListWalk* walk, SignatureListView* list) {
  if (walk->Malformed || walk->Next >= walk->Data.Size()) {
    return false;
  }
  const u64 offset = walk->Next;
  const u64 remaining = walk->Data.Size() - offset;
  EFI_SIGNATURE_LIST header{};
  // 64-bit sums: no size of a list can wrap them.
  const bool fits =
      walk->Data.Read(offset, &header) && header.SignatureListSize <= remaining &&
      header.SignatureSize > kEfiSignatureOwnerSize &&
      sizeof(EFI_SIGNATURE_LIST) + static_cast<u64>(header.SignatureHeaderSize) <= header.SignatureListSize;
  if (!fits) {
    walk->Malformed = true;
    return false;
  }
  const u64 entryBytes = header.SignatureListSize - sizeof(EFI_SIGNATURE_LIST) - header.SignatureHeaderSize;
  list->Header = header;
  list->Offset = offset;
  list->FirstEntry = offset + sizeof(EFI_SIGNATURE_LIST) + header.SignatureHeaderSize;
  list->EntryCount = static_cast<u32>(entryBytes / header.SignatureSize);
  list->DataSize = header.SignatureSize - kEfiSignatureOwnerSize;
  walk->Next = offset + header.SignatureListSize;
  return true;
}
