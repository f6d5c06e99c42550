// The loaded-file hub: every file the run loads whole is kept here once, by
// its path text, until exit. A second request for the same path gets the same
// buffer without reading the file again (also when it changed on disk), and
// a caller that patches the buffer patches what later callers receive. The
// hub owns the buffers; callers never free them.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

struct FileHubEntry {
  char* Path;  // the hub's own copy of the path text
  void* Data;  // the file contents, followed by a zero byte
  u32 Size;    // bytes of contents
};

// Empties the hub and puts HubFreeAll into its exit-hook slot.
void InitFileHub();

// The contents of a file: from the hub when its path text was loaded before,
// otherwise read whole (ReadWholeFile) and kept. Returns KIV_SUCCESS or the
// status of ReadWholeFile; KIV_ERR_OUT_OF_MEMORY when the hub cannot keep
// the file. gStatus is left alone.
KivStatus LoadWholeFile(const char* path, u8** data, u32* size);

// As LoadWholeFile, for a caller that can take at most largest bytes: a file
// longer than that (the hub's copy by its size, any other by its length on
// disk) is refused with tooLarge before a byte of it is read or a buffer
// taken for it. A length that cannot be told is left to LoadWholeFile,
// which then reports why.
[[nodiscard]] KivStatus LoadBoundedFile(const char* path, u64 largest, KivStatus tooLarge, u8** data, u32* size);

// The first entry whose path equals the text byte for byte (no path
// normalisation: two spellings of one file are two entries); writes its size
// and, when index is not null, its position. Null when there is none.
FileHubEntry* HubFind(const char* path, u32* size, u32* index);
// Keeps data (which the hub then owns) under a copy of the path.
// Returns KIV_SUCCESS, or KIV_ERR_OUT_OF_MEMORY with nothing kept.
KivStatus HubAdd(const char* path, void* data, u32 size);
// Releases and deletes every entry (exit hook).
void HubFreeAll();
// Frees an entry's path and data, traced at log level 2.
void ReleaseHubEntry(FileHubEntry* entry);
