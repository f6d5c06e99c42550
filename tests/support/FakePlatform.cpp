/*
 * Serves the core's OS service table from the FakePlatform that gFakePlatform points to. Keys come
 * from Keys, every request is appended to Events, each SMI is recorded and passed to Firmware, and
 * the physical buffer is PhysicalMemory. A DSDT and one mapped page are served only when
 * TallowProtection is set. FakePlatformScope installs the table, resets the core state and
 * captures printing, and its destructor undoes all three. RunKivMain runs KivMain under a setjmp
 * that FakeExitProgram jumps back to, so a run that ends through ExitProgram still returns to the
 * test.
 */
#include "FakePlatform.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "FlashRecords.h"
#include "OptionState.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

// The pointer is null outside a FakePlatformScope, and every fake service dereferences it.
FakePlatform* gFakePlatform = nullptr;

namespace {

// RunKivMain sets this jump target, and mRunning records whether it is currently valid.
jmp_buf mExitJump;
bool mRunning = false;

void* FakeMemAlloc(u32 size) { return calloc(size, 1); }

int FakeMemFree(void* block) {
  free(block);
  return 1;
}

int FakeGetKey() {
  // The event is recorded even when no keys are left, so Events counts every request.
  gFakePlatform->Events.push_back("key");
  if (gFakePlatform->Keys.empty()) {
    return -1;
  }
  const int key = gFakePlatform->Keys.front();
  gFakePlatform->Keys.pop_front();
  return key;
}

int FakeKeyboardLock(u8 unlock) {
  gFakePlatform->Events.push_back(unlock ? "keyboard 1" : "keyboard 0");
  return 0;
}

void FakeRebootSystem() { gFakePlatform->Events.push_back("reboot"); }

void FakePowerOffSystem() { gFakePlatform->Events.push_back("power-off"); }

void FakeSleepMs(int milliseconds) { gFakePlatform->Events.push_back("sleep " + std::to_string(milliseconds)); }

[[noreturn]] void FakeExitProgram(ArgList* args) {
  // FinishRun runs before "exit" is recorded, so any events it causes appear earlier in Events.
  FinishRun(args);
  gFakePlatform->Events.push_back("exit");
  if (!mRunning) {
    abort();  // ExitProgram outside RunKivMain: a test fault
  }
  longjmp(mExitJump, 1);
}

// One buffer of physical memory, at a made-up address.
constexpr u64 kFakePhysicalAddress = 0x7A000000;

bool FakeAllocPhysicalBuffer(u32 size, u64* physical, void** virtualAddress) {
  // Every call hands out the same buffer at the same address, and a request larger than
  // PhysicalMemory (0x11000 bytes by default) fails.
  if (size > gFakePlatform->PhysicalMemory.size()) {
    return false;
  }
  *physical = kFakePhysicalAddress;
  *virtualAddress = gFakePlatform->PhysicalMemory.data();
  return true;
}

int FakeFreePhysicalBuffer(u64, u32) { return 1; }

void FakeSmiWrite8(u16 port, u8 value) {
  // The value is recorded before Firmware runs, and Firmware receives gpIntrBuf as it stands,
  // which may be null.
  gFakePlatform->SmiValues.push_back(value);
  gFakePlatform->SmiPorts.push_back(port);
  if (gFakePlatform->Firmware != nullptr) {
    gFakePlatform->Firmware(value, gpIntrBuf);
  }
}

KivStatus FakePlatformStartUp(ArgList* args) {
  // A run without the buffer shows it at its first request.
  (void)AllocSmiBuffer();
  (void)RunStartupHooks(args);
  // gStatus is set to StartUpStatus whatever the startup hooks returned.
  gStatus = gFakePlatform->StartUpStatus;
  return gStatus;
}

int FakeGetEffectiveUserId() { return gFakePlatform->EffectiveUserId; }

bool FakeGetLocalTime(KivLocalTime* time) {
  // When LocalTime is empty the function returns false and leaves *time untouched.
  if (!gFakePlatform->LocalTime) {
    return false;
  }
  *time = *gFakePlatform->LocalTime;
  return true;
}

// A platform with the firmware's Tallow protection has a DSDT that holds
// the KTNV region and its fields (as iasl compiles them) over KTNV data at
// kFakeKtnvAddress; any other platform has no ACPI tables.
constexpr u64 kFakeKtnvAddress = 0x7B000000;
constexpr u8 kFakeTallowDsdt[] = {0x5B, 0x80, 'K',  'T',  'N',  'V',  0x00, 0x0C, 0x00, 0x00, 0x00, 0x7B,
                                  0x0B, 0x00, 0x01, 0x5B, 0x81, 0x29, 'K',  'T',  'N',  'V',  0x01, 'K',
                                  'T',  'M',  'A',  0x40, 0x04, 'K',  'T',  'M',  'S',  0x08, 'K',  'T',
                                  'I',  'A',  0x10, 0x00, 0x10, 'K',  'T',  'R',  'A',  0x20, 0x00, 0x10,
                                  'K',  'T',  'F',  'W',  0x08, 'K',  'T',  'T',  'S',  0x10};

u32 FakeReadAcpiTable(u32 signature, void* buffer, u32 bufferSize) {
  if (!gFakePlatform->TallowProtection || signature != 0x54445344) {  // "DSDT"
    return 0;
  }
  // A null buffer is a size query that returns the table's length. A buffer that is too small gets
  // nothing copied and a result of 0.
  if (buffer != nullptr) {
    if (bufferSize < sizeof kFakeTallowDsdt) {
      return 0;
    }
    memcpy(buffer, kFakeTallowDsdt, sizeof kFakeTallowDsdt);
  }
  return sizeof kFakeTallowDsdt;
}

// Only the KTNV data's page is mapped: the Tallow memory at 0x70000000, 16
// MiB, IoTrap port 0x820.
void* FakeMapPhysicalMemory(u64 physical, u32 size) {
  static u8 page[0x1000];
  if (!gFakePlatform->TallowProtection || physical != kFakeKtnvAddress || size > sizeof page) {
    return nullptr;
  }
  // The static page is zeroed and refilled on every map, so writes from an earlier mapping do not
  // carry over.
  memset(page, 0, sizeof page);
  const u32 memory = 0x70000000;
  memcpy(page, &memory, sizeof memory);
  page[8] = 16;
  page[9] = 0x20;
  page[10] = 0x08;
  return page;
}

int FakeUnmapPhysicalMemory(void*, u32) { return 0; }

}  // namespace

// Any OsServiceTable member that is not named here is value-initialized.
const OsServiceTable kFakeOsServices = {
    .MemAlloc = FakeMemAlloc,
    .MemFree = FakeMemFree,
    .GetKey = FakeGetKey,
    .KeyboardLock = FakeKeyboardLock,
    .SleepMs = FakeSleepMs,
    .RebootSystem = FakeRebootSystem,
    .PowerOffSystem = FakePowerOffSystem,
    .ExitProgram = FakeExitProgram,
    .PlatformStartUp = FakePlatformStartUp,
    .ReadAcpiTable = FakeReadAcpiTable,
    .SmiWrite8 = FakeSmiWrite8,
    .MapPhysicalMemory = FakeMapPhysicalMemory,
    .UnmapPhysicalMemory = FakeUnmapPhysicalMemory,
    .AllocPhysicalBuffer = FakeAllocPhysicalBuffer,
    .FreePhysicalBuffer = FakeFreePhysicalBuffer,
    .GetEffectiveUserId = FakeGetEffectiveUserId,
    .GetLocalTime = FakeGetLocalTime,
};

void OneBlockFirmware(u8 value, u8* buffer) {
  // Only the ROM information request with a buffer is answered: the ROMInfo head is written,
  // followed directly by one BlockInfo row.
  if (value != SMI_ROM_INFO || buffer == nullptr) {
    return;
  }
  const ROMInfo head = {0x11000, 0, 12, 1, 0, 0};
  const BlockInfo row = {0, 0x10000, 1};
  memcpy(buffer, &head, sizeof head);
  memcpy(buffer + sizeof head, &row, sizeof row);
}

int AppendFormatted(std::string* out, const char* format, va_list args) {
  char* text = nullptr;
  // vasprintf consumes args. On failure it returns -1 and nothing is appended.
  const int length = vasprintf(&text, format, args);
  if (length >= 0) {
    out->append(text, static_cast<size_t>(length));
    free(text);
  }
  return length;
}

int CapturePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = AppendFormatted(&gFakePlatform->Output, format, args);
  va_end(args);
  return length;
}

void InstallCapturePrint() { gPrint = CapturePrint; }

FakePlatformScope::FakePlatformScope(FakePlatform* platform) {
  gFakePlatform = platform;
  InstallOsServices(&kFakeOsServices);
  // The table is installed before the reset, and gPrint is set after it.
  ResetCoreState();
  gPrint = CapturePrint;
}

FakePlatformScope::~FakePlatformScope() {
  ResetCoreState();
  InstallOsServices(nullptr);
  InstallHookTables(nullptr);
  gFakePlatform = nullptr;
}

RunResult RunKivMain(const KivHookTables& tables, const std::vector<std::string>& words) {
  // The storage is static, so the words stay valid after RunKivMain returns, until the next call
  // reassigns them.
  static std::vector<std::string> storage;
  static std::vector<char*> argv;
  storage.assign(1, "MovraneTest");
  storage.insert(storage.end(), words.begin(), words.end());
  argv.clear();
  for (std::string& word : storage) {
    argv.push_back(word.data());
  }
  // The null terminator follows the last word and is not counted in argc.
  argv.push_back(nullptr);

  ResetCoreState();
  InstallHookTables(&tables);
  mRunning = true;
  RunResult result{};
  // setjmp returns 0 on the direct call. FakeExitProgram's longjmp brings it back with 1, and that
  // run's status is taken from gStatus.
  if (setjmp(mExitJump) == 0) {
    result.Status = KivMain(static_cast<int>(storage.size()), argv.data());
    result.Returned = true;
  } else {
    result.Status = gStatus;
    result.Returned = false;
  }
  // Once mRunning is cleared, an ExitProgram call outside RunKivMain aborts instead of jumping to
  // a stale target.
  mRunning = false;
  return result;
}
