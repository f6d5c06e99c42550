// The streams of the shell application's C library: the console through the
// system table's text output (which the shell redirects), files through the
// shell's open by name and the file protocol.
#include <string.h>

#include "UefiCLibrary.h"
#include "UefiLayerState.h"

namespace Uefi {

enum class StreamKind : u8 { Closed, Input, Output, Error, File };

struct Stream {
  StreamKind Kind;
  EFI_FILE_PROTOCOL* File;
};

namespace {

// Files open at a time; the utility holds a handful at most.
constexpr u32 kMaxFiles = 16;
// Console text goes out in pieces of this many units and a terminator.
constexpr u32 kConsoleChunk = 128;

constinit Stream mFiles[kMaxFiles] = {};

// One UTF-8 sequence from text (count > 0 bytes left) as one 16-bit unit;
// a byte that does not start a well-formed sequence stands for itself.
CHAR16 DecodeUtf8(const u8* text, size_t count, size_t* used) {
  const u8 lead = text[0];
  size_t length = lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
  if (length > count) {
    length = 1;
  }
  u32 value = length == 3 ? lead & 0x0Fu : length == 2 ? lead & 0x1Fu : lead;
  for (size_t i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) {
      *used = 1;
      return lead;
    }
    value = value << 6 | (text[i] & 0x3Fu);
  }
  if (length == 3 && (value < 0x800 || (value >= 0xD800 && value < 0xE000))) {
    *used = 1;
    return lead;
  }
  *used = length;
  return static_cast<CHAR16>(value);
}

// "\n" becomes "\r\n", as a terminal expects.
void WriteConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console, const u8* text, size_t count) {
  if (console == nullptr) {
    return;
  }
  CHAR16 chunk[kConsoleChunk + 1];
  u32 used = 0;
  for (size_t index = 0; index < count;) {
    if (used + 2 > kConsoleChunk) {
      chunk[used] = 0;
      (void)console->OutputString(console, chunk);
      used = 0;
    }
    if (text[index] == '\n') {
      chunk[used++] = u'\r';
    }
    size_t taken = 1;
    chunk[used++] = DecodeUtf8(text + index, count - index, &taken);
    index += taken;
  }
  if (used > 0) {
    chunk[used] = 0;
    (void)console->OutputString(console, chunk);
  }
}

// The path as the shell takes it: each UTF-8 sequence one unit, "/" as "\".
bool WidenPath(const char* path, CHAR16* wide, u32 units) {
  const size_t length = strlen(path);
  u32 out = 0;
  for (size_t index = 0; index < length;) {
    if (out + 1 >= units) {
      return false;
    }
    size_t taken = 1;
    const CHAR16 unit = DecodeUtf8(reinterpret_cast<const u8*>(path) + index, length - index, &taken);
    wide[out++] = unit == u'/' ? u'\\' : unit;
    index += taken;
  }
  wide[out] = 0;
  return out > 0;
}

const EFI_SHELL_PROTOCOL* Shell() {
  void* shell = nullptr;
  const EFI_BOOT_SERVICES* boot = BootServices();
  if (boot == nullptr || boot->LocateProtocol == nullptr ||
      EfiError(boot->LocateProtocol(&kShellProtocolGuid, nullptr, &shell))) {
    return nullptr;
  }
  return static_cast<const EFI_SHELL_PROTOCOL*>(shell);
}

}  // namespace

constinit Stream gConsoleInput = {StreamKind::Input, nullptr};
constinit Stream gConsoleOutput = {StreamKind::Output, nullptr};
constinit Stream gConsoleError = {StreamKind::Error, nullptr};

// The shell's file system opens an existing file without cutting it: a file
// opened to be written anew is deleted first and created again.
Stream* OpenFile(const char* path, const char* mode) {
  const bool create = strcmp(mode, "wb") == 0 || strcmp(mode, "w+b") == 0;
  const bool existing = strcmp(mode, "rb") == 0 || strcmp(mode, "r+b") == 0;
  const EFI_SHELL_PROTOCOL* shell = Shell();
  CHAR16 widePath[kPathUnits];
  if ((!create && !existing) || shell == nullptr || !WidenPath(path, widePath, kPathUnits)) {
    return nullptr;
  }
  Stream* stream = nullptr;
  for (Stream& slot : mFiles) {
    if (slot.Kind == StreamKind::Closed) {
      stream = &slot;
      break;
    }
  }
  if (stream == nullptr) {
    return nullptr;
  }
  const u64 readMode = EFI_FILE_MODE_READ | (strcmp(mode, "rb") == 0 ? 0 : EFI_FILE_MODE_WRITE);
  EFI_FILE_PROTOCOL* file = nullptr;
  if (create) {
    if (!EfiError(shell->OpenFileByName(widePath, &file, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)) &&
        file != nullptr && file->Delete(file) != EFI_SUCCESS) {  // Delete closes it either way
      return nullptr;
    }
    file = nullptr;
    if (EfiError(shell->OpenFileByName(widePath, &file, readMode | EFI_FILE_MODE_CREATE))) {
      return nullptr;
    }
  } else if (EfiError(shell->OpenFileByName(widePath, &file, readMode))) {
    return nullptr;
  }
  if (file == nullptr) {
    return nullptr;
  }
  *stream = {StreamKind::File, file};
  return stream;
}

size_t ReadStream(Stream* stream, void* buffer, size_t count) {
  if (stream == nullptr || stream->Kind != StreamKind::File) {
    return 0;
  }
  size_t total = 0;
  while (total < count) {
    UINTN step = count - total;
    if (EfiError(stream->File->Read(stream->File, &step, static_cast<u8*>(buffer) + total)) || step == 0 ||
        step > count - total) {
      break;
    }
    total += step;
  }
  return total;
}

size_t WriteStream(Stream* stream, const void* bytes, size_t count) {
  if (stream == nullptr) {
    return 0;
  }
  if (stream->Kind == StreamKind::Output || stream->Kind == StreamKind::Error) {
    const EFI_SYSTEM_TABLE* system = SystemTable();
    if (system != nullptr) {
      WriteConsole(stream->Kind == StreamKind::Output ? system->ConOut : system->StdErr, static_cast<const u8*>(bytes),
                   count);
    }
    return count;
  }
  if (stream->Kind != StreamKind::File) {
    return 0;
  }
  size_t total = 0;
  while (total < count) {
    UINTN step = count - total;
    if (EfiError(stream->File->Write(stream->File, &step, static_cast<const u8*>(bytes) + total)) || step == 0 ||
        step > count - total) {
      break;
    }
    total += step;
  }
  return total;
}

// A seek that fails leaves the position where it was; the file protocol
// finds the end only by moving there.
int SeekStream(Stream* stream, long offset, int whence) {
  if (stream == nullptr || stream->Kind != StreamKind::File || whence < 0 || whence > 2) {
    return -1;
  }
  EFI_FILE_PROTOCOL* file = stream->File;
  u64 current = 0;
  if (EfiError(file->GetPosition(file, &current))) {
    return -1;
  }
  u64 base = whence == 1 ? current : 0;
  if (whence == 2) {
    const bool found = !EfiError(file->SetPosition(file, kEfiFileEnd)) && !EfiError(file->GetPosition(file, &base));
    (void)file->SetPosition(file, current);
    if (!found) {
      return -1;
    }
  }
  const u64 magnitude = offset < 0 ? 0 - static_cast<u64>(offset) : static_cast<u64>(offset);
  if (offset < 0 && magnitude > base) {
    return -1;
  }
  const u64 target = offset < 0 ? base - magnitude : base + magnitude;
  return EfiError(file->SetPosition(file, target)) ? -1 : 0;
}

long TellStream(Stream* stream) {
  u64 position = 0;
  if (stream == nullptr || stream->Kind != StreamKind::File ||
      EfiError(stream->File->GetPosition(stream->File, &position)) || position > static_cast<u64>(INT32_MAX)) {
    return -1;
  }
  return static_cast<long>(position);
}

// The console is written through at once.
int FlushStream(Stream* stream) {
  if (stream == nullptr || stream->Kind != StreamKind::File) {
    return 0;
  }
  return EfiError(stream->File->Flush(stream->File)) ? -1 : 0;
}

int CloseStream(Stream* stream) {
  if (stream == nullptr || stream->Kind != StreamKind::File) {
    return -1;
  }
  const EFI_STATUS status = stream->File->Close(stream->File);
  *stream = {StreamKind::Closed, nullptr};
  return EfiError(status) ? -1 : 0;
}

void CloseAllStreams() {
  for (Stream& stream : mFiles) {
    if (stream.Kind == StreamKind::File) {
      (void)CloseStream(&stream);
    }
  }
}

void* PoolAllocate(size_t size) {
  void* block = nullptr;
  if (EfiError(BootServices()->AllocatePool(EfiLoaderData, size, &block))) {
    return nullptr;
  }
  return block;
}

void* PoolNew(size_t size) {
  void* block = nullptr;
  if (EfiError(BootServices()->AllocatePool(EfiBootServicesData, size, &block))) {
    return nullptr;
  }
  return block;
}

void PoolFree(void* block) {
  if (block != nullptr) {
    (void)BootServices()->FreePool(block);
  }
}

}  // namespace Uefi
