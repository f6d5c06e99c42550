// The loaded-file hub: each file the run loads whole, kept once by its path
// until exit and handed to every later caller.
#include "FileHub.h"

#include "FileIo.h"
#include "KivCore.h"
#include "KivString.h"
#include "VerboseLog.h"

namespace {

// Holds heap-allocated entries that the hub owns; it is empty before InitFileHub runs.
constinit ItemList<FileHubEntry*> mFileHubList;

}  // namespace

void InitFileHub() {
  SetExitHook(EXIT_SLOT_FILE_HUB, HubFreeAll);
  ListClear(&mFileHubList);
}

FileHubEntry* HubFind(const char* path, u32* size, u32* index) {
  if (path == nullptr) {
    return nullptr;
  }
  for (u32 i = 0; i < ListCount(&mFileHubList); i++) {
    FileHubEntry* entry = *ListGetAt(&mFileHubList, i);
    // Entries released by ReleaseHubEntry have a null Path, so they never match.
    if (entry->Path != nullptr && StrCompare(entry->Path, path) == 0) {
      *size = entry->Size;
      if (index != nullptr) {
        *index = i;
      }
      return entry;
    }
  }
  return nullptr;
}

KivStatus HubAdd(const char* path, void* data, u32 size) {
  auto* entry = static_cast<FileHubEntry*>(MemAlloc(sizeof(FileHubEntry)));
  char* copy = StrDuplicate(path, StrLen(path));
  // The entry is pushed before its fields are set, and nothing is freed from the list on failure,
  // so a failed push leaves the list unchanged.
  if (entry == nullptr || copy == nullptr || !ListPushBack(&mFileHubList, entry)) {
    MemFree(entry);
    MemFree(copy);
    return KIV_ERR_OUT_OF_MEMORY;
  }
  entry->Path = copy;
  entry->Data = data;
  entry->Size = size;
  return KIV_SUCCESS;
}

KivStatus LoadWholeFile(const char* path, u8** data, u32* size) {
  u32 knownSize = 0;
  // A path found in the hub is answered from memory, even when the file changed on disk.
  if (FileHubEntry* entry = HubFind(path, &knownSize, nullptr); entry != nullptr) {
    *data = static_cast<u8*>(entry->Data);
    *size = knownSize;
    return KIV_SUCCESS;
  }
  u8* buffer = nullptr;
  u32 length = 0;
  const KivStatus status = ReadWholeFile(path, &buffer, &length);
  if (status != KIV_SUCCESS) {
    return status;
  }
  // If the hub cannot keep the buffer, it is freed here, so the caller never gets unowned memory.
  if (HubAdd(path, buffer, length) != KIV_SUCCESS) {
    MemFree(buffer);
    return KIV_ERR_OUT_OF_MEMORY;
  }
  *data = buffer;
  *size = length;
  return KIV_SUCCESS;
}

KivStatus LoadBoundedFile(const char* path, u64 largest, KivStatus tooLarge, u8** data, u32* size) {
  u32 kept = 0;
  u64 length = 0;
  if (HubFind(path, &kept, nullptr) != nullptr) {
    length = kept;
  } else if (ReadFileLength(path, &length) != KIV_SUCCESS) {
    // An unknown length passes the bound, and LoadWholeFile then reports the read status. For
    // example, with largest 1024, a 2048-byte file returns tooLarge unread.
    length = 0;
  }
  if (length > largest) {
    return tooLarge;
  }
  return LoadWholeFile(path, data, size);
}

void ReleaseHubEntry(FileHubEntry* entry) {
  if (entry->Path == nullptr || entry->Data == nullptr) {
    return;
  }
  KIV_TRACE(2, "File:%s Size:%d removed from hub\n", entry->Path, static_cast<int>(entry->Size));
  MemFree(entry->Path);
  MemFree(entry->Data);
  // Clearing both pointers makes a second release of the same entry do nothing.
  entry->Path = nullptr;
  entry->Data = nullptr;
}

void HubFreeAll() {
  for (u32 i = 0; i < ListCount(&mFileHubList); i++) {
    FileHubEntry* entry = *ListGetAt(&mFileHubList, i);
    ReleaseHubEntry(entry);
    MemFree(entry);
  }
  ListClear(&mFileHubList);
}
