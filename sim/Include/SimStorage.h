// The machine's files as the firmware side of the simulator reads and writes
// them, by path (the machine's root, "/", the file's name). One header, two
// implementations: the Linux build reaches the directory's files at once
// (SimStorageFile.cpp), the UEFI test build the test disk through the
// shell's files (uefi/SimStorageUefi.cpp).
#pragma once

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

#include "KivBase.h"

// A file's bytes; none when it cannot be opened or read whole, as for a
// firmware without the answer the file holds.
std::optional<std::vector<unsigned char>> SimReadFileBytes(const std::string& path);

// Writes size bytes at offset at, creating the file when needed and emptying
// it first when truncate. 0, or the error number.
int SimWriteFileBytes(const std::string& path, const void* bytes, size_t size, u64 at, bool truncate);

// Appends size bytes, creating the file when needed. 0, or the error number.
int SimAppendFileBytes(const std::string& path, const void* bytes, size_t size);

bool SimFileExists(const std::string& path);

// Removes the file. 0, also when there was none; or the error number.
int SimRemoveFile(const std::string& path);
