// The workings of the small C library of the shell application: the
// formatter of the printf family, and the streams behind stdio (the console
// and files opened through the shell). The C names themselves
// (StdLib/*.cpp) are thin wrappers linked into the application only, so
// that the host tests can run these against the host's own C library.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "KivBase.h"

namespace Uefi {

// Receives formatted bytes in order; count may be 0.
using FormatSink = void (*)(void* context, const char* bytes, size_t count);

// The printf conversions d i u x X o c s p and %, with the flags "-+ #0",
// a width and a precision (digits or "*") and the lengths hh h l ll z j t.
// Returns the number of bytes produced. A conversion the library does not
// have (floating point, %n) is passed on as its text, and consumes no
// argument; a null string prints "(null)".
int FormatTo(FormatSink sink, void* context, const char* format, va_list args);
// vsnprintf: at most size - 1 bytes and a terminator (nothing for size 0);
// returns the length the whole text has.
int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args);

// A stream of the C library: the console's output or error text, the
// console's input (which never has bytes to read), or a file.
struct Stream;

// The console's streams: stdin, stdout and stderr of the C library.
extern Stream gConsoleInput;
extern Stream gConsoleOutput;
extern Stream gConsoleError;

// Opens a file by a path the shell understands ("fs0:\dir\name", a name in
// the current directory). "rb" and "r+b" open an existing file, "wb" and
// "w+b" start it empty, creating it when needed; any other mode, a path that
// does not fit, or a file the shell refuses gives null. The position starts
// at 0.
Stream* OpenFile(const char* path, const char* mode);
// fread/fwrite counts of bytes: what was read or written.
size_t ReadStream(Stream* stream, void* buffer, size_t count);
size_t WriteStream(Stream* stream, const void* bytes, size_t count);
// whence 0, 1, 2 as SEEK_SET, SEEK_CUR, SEEK_END; 0 or -1.
int SeekStream(Stream* stream, long offset, int whence);
long TellStream(Stream* stream);
int FlushStream(Stream* stream);
// Closes a file; the console streams stay. 0 or -1 (EOF).
int CloseStream(Stream* stream);
// Closes every file still open: the end of the application.
void CloseAllStreams();

// Pool memory of the C library's malloc (loader data) and of the core's
// objects (boot-services data, PoolNew); null on any error status.
void* PoolAllocate(size_t size);
void* PoolNew(size_t size);
void PoolFree(void* block);

}  // namespace Uefi
