// The firmware the NIC driver runs on: its system table, its memory view,
// the debug text and the console output.
#include "FmpFirmware.h"

#include "KivString.h"

namespace {

// Treats physical addresses as pointers. It refuses address zero, values wider than a pointer, and
// ranges that wrap around the address space.
bool IdentityMap(void*, u64 address, u64 length, ByteReader* view) {
  if (address == 0 || address != static_cast<uintptr_t>(address) || length != static_cast<uintptr_t>(length) ||
      static_cast<uintptr_t>(address) + static_cast<uintptr_t>(length) < static_cast<uintptr_t>(address)) {
    return false;
  }
  *view = ByteReader(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), length);
  return true;
}

// Appends to a fixed buffer, always keeping one byte free for the terminator. Characters beyond
// that are dropped silently.
struct Sink {
  char* Buffer;
  u32 Size;
  u32 Length;
  void Put(char character) {
    if (Length + 1 < Size) {
      Buffer[Length++] = character;
    }
  }
  void Puts(const char* text) {
    for (; text != nullptr && *text != 0; text++) {
      Put(*text);
    }
  }
};

// Collects digits least significant first, writes pad characters up to the width, then writes the
// digits in reverse. A value of zero still yields "0". Width counts digits only, so a sign written
// earlier stays ahead of the padding: "%05d" with -42 gives "-00042".
void PutNumber(Sink& sink, u64 value, u32 base, bool upper, u32 width, char pad) {
  char digits[24];
  u32 count = 0;
  do {
    u32 digit = static_cast<u32>(value % base);
    digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
    value /= base;
  } while (value != 0 && count < sizeof(digits));
  for (u32 fill = count; fill < width; fill++) {
    sink.Put(pad);
  }
  while (count > 0) {
    sink.Put(digits[--count]);
  }
}

constexpr u32 kLineSize = 256;

// Widens each byte to one CHAR16 and cuts the text at 255 characters. Without a console or
// OutputString it prints nothing. SystemTable must already be set when this runs.
void Emit(const char* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = gFmpFirmware.SystemTable->ConOut;
  if (console == nullptr || console->OutputString == nullptr) {
    return;
  }
  CHAR16 wide[kLineSize];
  u32 length = 0;
  for (; text[length] != 0 && length + 1 < kLineSize; length++) {
    wide[length] = static_cast<CHAR16>(static_cast<u8>(text[length]));
  }
  wide[length] = 0;
  (void)console->OutputString(console, wide);
}

}  // namespace

// SystemTable and Debug stay null until the driver fills them in; memory starts as the identity
// map.
constinit FmpFirmware gFmpFirmware = {nullptr, nullptr, {nullptr, IdentityMap}};

FmpPhysicalMemory FmpIdentityMemory() { return {nullptr, IdentityMap}; }

const char* FmpStatusText(EFI_STATUS status) {
  struct Entry {
    EFI_STATUS Status;
    const char* Text;
  };
  static constexpr Entry kTexts[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_ABORTED, "Aborted"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
  };
  for (const Entry& entry : kTexts) {
    if (entry.Status == status) {
      return entry.Text;
    }
  }
  // Codes not listed print as "Error" or "Warning", chosen by EfiError.
  return EfiError(status) ? "Error" : "Warning";
}

// Handles %d, %u, %x, %X, %s, %a, %r and %%, each with an optional 0 flag and a decimal width. %u
// and %x take an unsigned int argument, and a null string prints nothing.
void FmpFormatV(char* buffer, u32 size, const char* format, va_list arguments) {
  if (buffer == nullptr || size == 0) {
    return;
  }
  Sink sink{buffer, size, 0};
  for (const char* at = format; *at != 0; at++) {
    if (*at != '%') {
      sink.Put(*at);
      continue;
    }
    at++;
    char pad = ' ';
    if (*at == '0') {
      pad = '0';
      at++;
    }
    u32 width = 0;
    while (*at >= '0' && *at <= '9') {
      width = width * 10 + static_cast<u32>(*at - '0');
      at++;
    }
    switch (*at) {
      case 'd': {
        int value = va_arg(arguments, int);
        if (value < 0) {
          sink.Put('-');
          PutNumber(sink, static_cast<u64>(-static_cast<int64_t>(value)), 10, false, width, pad);
        } else {
          PutNumber(sink, static_cast<u64>(value), 10, false, width, pad);
        }
        break;
      }
      case 'u':
        PutNumber(sink, va_arg(arguments, unsigned), 10, false, width, pad);
        break;
      case 'x':
      case 'X':
        PutNumber(sink, va_arg(arguments, unsigned), 16, *at == 'X', width, pad);
        break;
      case 's':
      case 'a':
        sink.Puts(va_arg(arguments, const char*));
        break;
      case 'r':
        sink.Puts(FmpStatusText(va_arg(arguments, EFI_STATUS)));
        break;
      case '%':
        sink.Put('%');
        break;
      case 0:
        // A format ending in a lone '%' steps back, so the loop's increment lands on the
        // terminator and the loop stops.
        at--;
        break;
      default:
        // Unknown conversions are copied as written, including their '%'.
        sink.Put('%');
        sink.Put(*at);
        break;
    }
  }
  // Sink always leaves room, so the terminator fits within size.
  buffer[sink.Length] = 0;
}

void FmpFormat(char* buffer, u32 size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FmpFormatV(buffer, size, format, arguments);
  va_end(arguments);
}

void FmpDebug(const char* format, ...) {
  // Without a debug hook nothing is formatted. Longer lines are cut at 255 characters.
  if (gFmpFirmware.Debug == nullptr) {
    return;
  }
  char line[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  FmpFormatV(line, sizeof(line), format, arguments);
  va_end(arguments);
  gFmpFirmware.Debug(line);
}

void FmpConsole(const char* format, ...) {
  char line[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  FmpFormatV(line, sizeof(line), format, arguments);
  va_end(arguments);
  Emit(line);
}

void FmpConsoleClear() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = gFmpFirmware.SystemTable->ConOut;
  if (console != nullptr && console->ClearScreen != nullptr) {
    (void)console->ClearScreen(console);
  }
}

void FmpConsoleAttribute(UINTN attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = gFmpFirmware.SystemTable->ConOut;
  if (console != nullptr && console->SetAttribute != nullptr) {
    (void)console->SetAttribute(console, attribute);
  }
}

void FmpConsoleCursor(bool visible) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = gFmpFirmware.SystemTable->ConOut;
  if (console != nullptr && console->EnableCursor != nullptr) {
    (void)console->EnableCursor(console, visible);
  }
}

void* FmpAllocatePool(EFI_MEMORY_TYPE type, UINTN size) {
  void* buffer = nullptr;
  if (EfiError(FmpBootServices()->AllocatePool(type, size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

// Zeroes the buffer byte by byte and returns null when the allocation fails.
void* FmpAllocateZeroPool(EFI_MEMORY_TYPE type, UINTN size) {
  u8* buffer = static_cast<u8*>(FmpAllocatePool(type, size));
  for (UINTN index = 0; buffer != nullptr && index < size; index++) {
    buffer[index] = 0;
  }
  return buffer;
}

void FmpFreePool(void* buffer) {
  if (buffer != nullptr) {
    (void)FmpBootServices()->FreePool(buffer);
  }
}

// Copies the terminator too, widening each byte. An empty text gives a one-character pool string.
CHAR16* FmpPoolString(EFI_MEMORY_TYPE type, const char* text) {
  u32 length = StrLen(text);
  CHAR16* copy = static_cast<CHAR16*>(FmpAllocatePool(type, (length + 1) * sizeof(CHAR16)));
  if (copy == nullptr) {
    return nullptr;
  }
  for (u32 index = 0; index <= length; index++) {
    copy[index] = static_cast<CHAR16>(static_cast<u8>(text[index]));
  }
  return copy;
}
