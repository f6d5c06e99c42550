// The utility's file access, a thin layer over the C library's buffered
// files, with u32 sizes and offsets.
#include "FileIo.h"

#include <limits>

#include "KivCore.h"
#include "KivString.h"

namespace {

bool IsEmpty(const char* path) { return path == nullptr || path[0] == '\0'; }

// Size of the file behind a stream; the position is kept.
bool FileLength(FILE* file, u64* length) {
  const long position = ftell(file);
  if (position < 0 || fseek(file, 0, SEEK_END) != 0) {
    return false;
  }
  const long end = ftell(file);
  const bool restored = fseek(file, position, SEEK_SET) == 0;
  if (end < 0 || !restored) {
    return false;
  }
  *length = static_cast<u64>(end);
  return true;
}

// fseek takes a long, which is 32 bits wide in the 32-bit builds.
bool SeekTo(FILE* file, u32 offset) {
  if constexpr (sizeof(long) <= sizeof(u32)) {
    if (offset > static_cast<u32>(std::numeric_limits<long>::max())) {
      return false;
    }
  }
  return fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
}

}  // namespace

FILE* FileOpen(const char* path, int mode) {
  if (IsEmpty(path)) {
    return nullptr;
  }
  const char* how = mode == FILE_OPEN_WRITE ? "wb" : mode == FILE_OPEN_UPDATE ? "r+b" : "rb";
  return fopen(path, how);
}

FILE* FileCreate(const char* path) {
  if (IsEmpty(path)) {
    return nullptr;
  }
  return fopen(path, "w+b");
}

FILE* FileCreateLog(const char* path, const char* protectedPath) {
  if (IsEmpty(path)) {
    return nullptr;
  }
  if (gOsServices->CreateLogFile != nullptr) {
    return gOsServices->CreateLogFile(path, protectedPath);
  }
  if (!IsEmpty(protectedPath) && StrCompare(path, protectedPath) == 0) {
    return nullptr;
  }
  return FileOpen(path, FILE_OPEN_WRITE);
}

KivStatus FileClose(FILE* file) { return file == nullptr || fclose(file) == 0 ? KIV_SUCCESS : KIV_ERR_FILE_WRITE; }

u32 FileGetSize(FILE* file) {
  u64 length;
  if (!FileLength(file, &length)) {
    return 0;
  }
  return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(length);
}

u32 FileReadAt(FILE* file, u32 offset, u32 length, void* buffer) {
  if (!SeekTo(file, offset)) {
    return 0;
  }
  return static_cast<u32>(fread(buffer, 1, length, file));
}

u32 FileWriteAt(FILE* file, u32 offset, u32 length, const void* data) {
  if (!SeekTo(file, offset)) {
    return 0;
  }
  return static_cast<u32>(fwrite(data, 1, length, file));
}

u8 QueryFileKind(const char* path) {
  if (IsEmpty(path)) {
    return FILE_KIND_MISSING;
  }
  if (gOsServices->GetFileKind != nullptr) {
    return gOsServices->GetFileKind(path);
  }
  FILE* file = FileOpen(path, FILE_OPEN_READ);
  if (file == nullptr) {
    return FILE_KIND_MISSING;
  }
  (void)FileClose(file);  // opened for reading: nothing buffered to lose
  return FILE_KIND_REGULAR;
}

KivStatus OpenRegularFile(const char* path, FILE** file) {
  const u8 kind = QueryFileKind(path);
  if (kind == FILE_KIND_MISSING) {
    return KIV_ERR_FILE_OPEN;
  }
  if (kind != FILE_KIND_REGULAR) {
    return KIV_ERR_FILE_READ;
  }
  *file = FileOpen(path, FILE_OPEN_READ);
  return *file == nullptr ? KIV_ERR_FILE_OPEN : KIV_SUCCESS;
}

// The file is only read: its close has nothing buffered to lose.
KivStatus ReadFileLength(const char* path, u64* length) {
  FILE* file = nullptr;
  if (const KivStatus status = OpenRegularFile(path, &file); status != KIV_SUCCESS) {
    return status;
  }
  const bool told = FileLength(file, length);
  (void)FileClose(file);  // opened for reading: nothing buffered to lose
  return told ? KIV_SUCCESS : KIV_ERR_FILE_READ;
}

KivStatus ReadWholeFile(const char* path, u8** data, u32* size) {
  FILE* file = nullptr;
  if (const KivStatus status = OpenRegularFile(path, &file); status != KIV_SUCCESS) {
    return status;
  }
  u64 length;
  if (!FileLength(file, &length)) {
    (void)FileClose(file);
    return KIV_ERR_FILE_READ;
  }
  // The buffer holds the data and a terminating zero; its size is a u32.
  if (length >= 0xFFFFFFFFu) {
    (void)FileClose(file);
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const u32 bytes = static_cast<u32>(length);
  // The read fills the data bytes, or the buffer is freed unseen.
  u8* buffer = static_cast<u8*>(MemAllocUncleared(bytes + 1));
  if (buffer == nullptr) {
    (void)FileClose(file);
    return KIV_ERR_OUT_OF_MEMORY;
  }
  buffer[bytes] = 0;
  const u32 got = FileReadAt(file, 0, bytes, buffer);
  (void)FileClose(file);
  if (got != bytes) {
    MemFree(buffer);
    return KIV_ERR_FILE_READ;
  }
  *data = buffer;
  *size = bytes;
  return KIV_SUCCESS;
}

KivStatus FileCopy(const char* destination, const char* source) {
  if (IsEmpty(destination) || IsEmpty(source) || StrCompare(destination, source) == 0) {
    return KIV_ERR_FILE_OPEN;
  }
  u8* data = nullptr;
  u32 size = 0;
  if (const KivStatus status = ReadWholeFile(source, &data, &size); status != KIV_SUCCESS) {
    return status;
  }
  FILE* out = FileOpen(destination, FILE_OPEN_WRITE);
  if (out == nullptr) {
    MemFree(data);
    return KIV_ERR_FILE_OPEN;
  }
  const u32 written = FileWriteAt(out, 0, size, data);
  // Data still buffered is written at close; a failure there loses it too.
  const KivStatus closed = FileClose(out);
  MemFree(data);
  return written == size ? closed : KIV_ERR_FILE_WRITE;
}
