#include "FuzzSupport.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KivCore.h"
#include "VerboseLog.h"

namespace {

jmp_buf mExitJump;
bool mRunning = false;

void* FuzzMemAlloc(u32 size) { return calloc(size, 1); }

int FuzzMemFree(void* block) {
  free(block);
  return 1;
}

int FuzzGetKey() { return -1; }
int FuzzKeyboardLock(u8) { return -1; }
void FuzzSleepMs(int) {}

[[noreturn]] void FuzzExitProgram(ArgList* args) {
  FinishRun(args);
  Check(mRunning);  // an exit outside RunUntilExit has nowhere to go
  longjmp(mExitJump, 1);
}

constexpr KivHookTables kNoHooks = {};

// A machine without ACPI tables: the platform-mode detection finds none.
u32 FuzzNoAcpiTable(u32, void*, u32) { return 0; }

// A log stream that drops what it is given: the traces are formatted, and
// nothing of the machine is written.
ssize_t DropLogText(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }

FILE* DroppingLogStream() {
  static FILE* stream = fopencookie(nullptr, "w", cookie_io_functions_t{.write = DropLogText});
  return stream;
}

}  // namespace

OsServiceTable FuzzOsServices() {
  return {
      .MemAlloc = FuzzMemAlloc,
      .MemFree = FuzzMemFree,
      .GetKey = FuzzGetKey,
      .KeyboardLock = FuzzKeyboardLock,
      .SleepMs = FuzzSleepMs,
      .ExitProgram = FuzzExitProgram,
      .ReadAcpiTable = FuzzNoAcpiTable,
  };
}

int FuzzPrint(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return length;
}

KivStatus FuzzReport(KivStatus status) { return status; }

bool RunUntilExit(void (*body)(void* context), void* context) {
  mRunning = true;
  bool returned = false;
  if (setjmp(mExitJump) == 0) {
    body(context);
    returned = true;
  }
  mRunning = false;
  return returned;
}

void StartFuzzRun(const OsServiceTable* services) {
  InstallOsServices(services);
  InstallHookTables(&kNoHooks);
  ResetCoreState();
  gPrint = FuzzPrint;
  gReport = FuzzReport;
  Check(SetLogFile(DroppingLogStream()));
  SetLogMask(0xFFFFFFFF);
}

void EndFuzzRun() { ResetCoreState(); }
