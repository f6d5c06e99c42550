// File access of the utility: a thin layer over the C library's buffered
// files. Sizes and offsets are u32: files must be smaller than 4 GiB.
#pragma once

#include <stdio.h>

#include "KivBase.h"
#include "KivStatus.h"

// Modes of FileOpen.
enum : int {
  FILE_OPEN_READ = 0,    // "rb" (any mode other than the two below)
  FILE_OPEN_WRITE = 1,   // "wb": created or truncated
  FILE_OPEN_UPDATE = 2,  // "r+b"
};

// Null for a null or empty path and when the file cannot be opened.
FILE* FileOpen(const char* path, int mode);
// Opens "w+b".
FILE* FileCreate(const char* path);
// The log file a "/logfile:" option names, created or truncated for writing
// through the platform (OsServiceTable::CreateLogFile); never the file
// protectedPath names (null: none). Null for an empty path and when refused.
FILE* FileCreateLog(const char* path, const char* protectedPath);
// Closes a stream (null is ignored). KIV_SUCCESS, or KIV_ERR_FILE_WRITE when
// buffered data could not be written out.
KivStatus FileClose(FILE* file);
// Size in bytes; the position is kept. 0 when it cannot be told, 0xFFFFFFFF
// for a file of 4 GiB or more.
u32 FileGetSize(FILE* file);
// Bytes read or written at offset from the start.
u32 FileReadAt(FILE* file, u32 offset, u32 length, void* buffer);
u32 FileWriteAt(FILE* file, u32 offset, u32 length, const void* data);

// What a path names (FILE_KIND_* of the OS services). A platform that cannot
// tell gives FILE_KIND_REGULAR for every path it can open for reading.
u8 QueryFileKind(const char* path);

// Opens a regular file for reading into *file. Returns KIV_SUCCESS,
// KIV_ERR_FILE_OPEN
// (missing or not openable) or KIV_ERR_FILE_READ (not a regular file: a
// directory or device has no size to trust, and a pipe would wait for a
// writer).
KivStatus OpenRegularFile(const char* path, FILE** file);

// The length of a regular file, without reading it. Returns KIV_SUCCESS, or
// as OpenRegularFile, or KIV_ERR_FILE_READ when the length cannot be told.
KivStatus ReadFileLength(const char* path, u64* length);

// Reads a regular file whole into a new MemAlloc buffer of size + 1 bytes,
// the last one zero; the caller owns the buffer. Nothing is cached.
// Returns KIV_SUCCESS, KIV_ERR_FILE_OPEN (missing or not openable),
// KIV_ERR_FILE_READ
// (not a regular file, or fewer bytes than its size) or KIV_ERR_OUT_OF_MEMORY
// (no buffer of that size, also for sizes whose terminator does not fit u32).
KivStatus ReadWholeFile(const char* path, u8** data, u32* size);

// Copies source to destination ("wb"). KIV_SUCCESS; KIV_ERR_FILE_OPEN for an
// empty path, for the same path text twice (nothing is touched) and when the
// destination cannot be opened; what ReadWholeFile returned for the source;
// KIV_ERR_FILE_WRITE when not every byte reached the destination.
KivStatus FileCopy(const char* destination, const char* source);
