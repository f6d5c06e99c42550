// Walking the signature lists of a signature database variable ("db",
// "dbx", "dbt"). A list is taken only when its header, its signature header
// and its entries lie inside both the list and the variable; a list that
// does not, or whose entries would have no data, ends the walk.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"
#include "UefiImageSecurity.h"

struct SignatureListView {
  EFI_SIGNATURE_LIST Header;
  u64 Offset;      // of the list inside the variable's data
  u64 FirstEntry;  // of its first EFI_SIGNATURE_DATA inside the variable's data
  u32 EntryCount;
  u32 DataSize;  // of each entry's data (SignatureSize without the owner GUID)

  u64 EntryOffset(u32 index) const { return FirstEntry + static_cast<u64>(index) * Header.SignatureSize; }
  u64 EntryDataOffset(u32 index) const { return EntryOffset(index) + kEfiSignatureOwnerSize; }
};

struct SignatureListWalk {
  ByteReader Data;
  u64 Next;
  bool Malformed;  // a list that does not fit ended the walk
};

constexpr SignatureListWalk StartSignatureListWalk(const ByteReader& data) { return {data, 0, false}; }

// The next well-formed list; false at the end of the data or at a malformed
// list.
[[nodiscard]] bool NextSignatureList(SignatureListWalk* walk, SignatureListView* list);
