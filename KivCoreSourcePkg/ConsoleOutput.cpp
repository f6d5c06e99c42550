// Console output through gPrint, the exit report line of a failed run and
// " Process completed." of one that succeeded.
#include "ConsoleOutput.h"

#include <stdarg.h>
#include <stdio.h>

#include "KivCore.h"

int ConsolePrint(const char* format, ...) {
  if (format[0] == 'X') {
    format++;
  }
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int result = vprintf(format, args);
#pragma GCC diagnostic pop
  va_end(args);
  fflush(stdout);
  return result;
}

void InstallConsolePrint() { gPrint = ConsolePrint; }

void InstallExitReporter() { gReport = ReportExitCode; }

KivStatus IdentityErrorCode(KivStatus status) { return status; }

KivStatus ReportExitCode(KivStatus status) {
  const KivStatus exitStatus = IdentityErrorCode(status);
  gPrint("%x - %s\n", static_cast<int>(exitStatus), GetErrorText(static_cast<u32>(exitStatus)));
  return exitStatus;
}

KivStatus ReportSilently(KivStatus status) { return status; }

int SilentPrint(const char*, ...) { return 0; }

void PrintProcessCompleted() {
  if (gStatus == KIV_SUCCESS) {
    gPrint("\n");
    gPrint(" Process completed.\n");
  }
}

namespace {

constexpr u32 kBytesPerLine = 16;

// Appends the ASCII column of the n bytes of a line, with the padding that
// lines it up under the full lines.
char* AppendAsciiColumn(char* out, const u8* bytes, u32 n) {
  const char* lead = n <= 7 ? "     " : "  ";
  while (*lead != '\0') {
    *out++ = *lead++;
  }
  for (u32 i = n; i < kBytesPerLine; i++) {
    *out++ = ' ';
    *out++ = ' ';
    *out++ = ' ';
  }
  for (u32 i = 0; i < n; i++) {
    *out++ = (bytes[i] >= 33 && bytes[i] <= 126) ? static_cast<char>(bytes[i]) : '.';
  }
  return out;
}

}  // namespace

void HexDump(const void* data, u32 length, bool withAscii) {
  const u8* bytes = static_cast<const u8*>(data);
  gPrint("%s%s", "-------------------------------------------------------------",
         withAscii ? "  ----------------\n" : "\n");
  // One line at a time: " %08X :" offset, " %02X" per byte, " |" after the
  // 8th, then the ASCII column and the newline.
  static constexpr char kHex[] = "0123456789ABCDEF";
  char line[128];
  for (u32 start = 0; start < length; start += kBytesPerLine) {
    const u32 n = length - start < kBytesPerLine ? length - start : kBytesPerLine;
    char* out = line + snprintf(line, sizeof line, " %08X :", start);
    for (u32 i = 0; i < n; i++) {
      *out++ = ' ';
      *out++ = kHex[bytes[start + i] >> 4];
      *out++ = kHex[bytes[start + i] & 0xF];
      if (i == 7) {
        *out++ = ' ';
        *out++ = '|';
      }
    }
    if (withAscii) {
      out = AppendAsciiColumn(out, bytes + start, n);
    }
    *out++ = '\n';
    *out = '\0';
    gPrint("%s", line);
  }
}
