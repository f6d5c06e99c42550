// stdio of the shell application: the C names over the layer's streams and
// formatter. A FILE is one of the layer's streams.
#include <stdarg.h>
#include <stddef.h>

#include "UefiCLibrary.h"

using Uefi::Stream;

namespace {

// Formatted text reaches a stream in pieces of this size.
constexpr size_t kStreamChunk = 256;

// Collects the formatter's output so that the stream receives it in writes of up to kStreamChunk
// bytes rather than one write per piece; Used is the count held in Pending and never exceeds
// kStreamChunk.
struct StreamSink {
  Stream* Target;
  char Pending[kStreamChunk];
  size_t Used;
};

void Drain(StreamSink* sink) {
  if (sink->Used > 0) {
    (void)Uefi::WriteStream(sink->Target, sink->Pending, sink->Used);
    sink->Used = 0;
  }
}

// A full buffer is written out only when another byte arrives, so up to kStreamChunk bytes can
// remain held for the final Drain. For example, 300 bytes are written as 256 when the 257th byte
// comes, then 44 by vfprintf's Drain.
void PutInStream(void* context, const char* bytes, size_t count) {
  auto* sink = static_cast<StreamSink*>(context);
  for (size_t index = 0; index < count; index++) {
    if (sink->Used == kStreamChunk) {
      Drain(sink);
    }
    sink->Pending[sink->Used++] = bytes[index];
  }
}

size_t Length(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') {
    length++;
  }
  return length;
}

}  // namespace

extern "C" {

// The C library's standard streams are the layer's console streams; reading stdin never yields
// bytes.
constinit Stream* stdin = &Uefi::gConsoleInput;
constinit Stream* stdout = &Uefi::gConsoleOutput;
constinit Stream* stderr = &Uefi::gConsoleError;

// The sink lives on the stack for one call. Without the Drain after FormatTo, the last bytes held
// would never reach the stream. The return value is the formatter's count of bytes produced.
int vfprintf(Stream* stream, const char* format, va_list args) {
  StreamSink sink;
  sink.Target = stream;
  sink.Used = 0;
  const int length = Uefi::FormatTo(PutInStream, &sink, format, args);
  Drain(&sink);
  return length;
}

int fprintf(Stream* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vfprintf(stream, format, args);
  va_end(args);
  return length;
}

int vprintf(const char* format, va_list args) { return vfprintf(stdout, format, args); }

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vfprintf(stdout, format, args);
  va_end(args);
  return length;
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  return Uefi::FormatToBuffer(buffer, size, format, args);
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = Uefi::FormatToBuffer(buffer, size, format, args);
  va_end(args);
  return length;
}

// No size is known here, so half of size_t's range is passed as the bound; the caller's buffer
// must hold the whole text and its terminator.
int vsprintf(char* buffer, const char* format, va_list args) {
  return Uefi::FormatToBuffer(buffer, static_cast<size_t>(-1) / 2, format, args);
}

int sprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsprintf(buffer, format, args);
  va_end(args);
  return length;
}

int fputs(const char* text, Stream* stream) {
  const size_t length = Length(text);
  return Uefi::WriteStream(stream, text, length) == length ? 0 : -1;
}

// The newline is written only when the text was.
int puts(const char* text) {
  if (fputs(text, stdout) != 0) {
    return -1;
  }
  return fputs("\n", stdout);
}

// The byte is returned as unsigned char, so 0xFF gives 255 and cannot be mistaken for -1.
int fputc(int c, Stream* stream) {
  const char byte = static_cast<char>(c);
  return Uefi::WriteStream(stream, &byte, 1) == 1 ? static_cast<unsigned char>(byte) : -1;
}

int putchar(int c) { return fputc(c, stdout); }

Stream* fopen(const char* path, const char* mode) { return Uefi::OpenFile(path, mode); }

// A product that would overflow size_t returns 0 before the stream is touched. Only whole items
// count: 10 bytes read with size 4 give 2.
size_t fread(void* buffer, size_t size, size_t count, Stream* stream) {
  if (size == 0 || count == 0) {
    return 0;
  }
  if (count > static_cast<size_t>(-1) / size) {
    return 0;
  }
  return Uefi::ReadStream(stream, buffer, size * count) / size;
}

// The checks are the same as fread's, and a partly written last item is not counted.
size_t fwrite(const void* bytes, size_t size, size_t count, Stream* stream) {
  if (size == 0 || count == 0) {
    return 0;
  }
  if (count > static_cast<size_t>(-1) / size) {
    return 0;
  }
  return Uefi::WriteStream(stream, bytes, size * count) / size;
}

int fseek(Stream* stream, long offset, int whence) { return Uefi::SeekStream(stream, offset, whence); }

long ftell(Stream* stream) { return Uefi::TellStream(stream); }

int fflush(Stream* stream) { return Uefi::FlushStream(stream); }

int fclose(Stream* stream) { return Uefi::CloseStream(stream); }

}  // extern "C"
