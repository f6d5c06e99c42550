// An in-process platform for tests: a fake OS service table that records what
// the core asks of it, a print function that captures console output, and a
// runner that takes KivMain to its end and back.
#pragma once

#include <stdarg.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "KivCore.h"

// The firmware behind the fake's SMIs: called for every SMI with the SMI
// data buffer (null when none is held).
using FakeFirmware = void (*)(u8 value, u8* buffer);
// Answers the ROM information with one 64 KiB main block and leaves every
// other request as it is (flash access granted).
void OneBlockFirmware(u8 value, u8* buffer);

struct FakePlatform {
  std::string Output;               // everything printed through gPrint
  std::deque<int> Keys;             // answers of GetKey; -1 once they run out
  std::vector<std::string> Events;  // "key", "keyboard 1", "exit" ... in order
  int EffectiveUserId = 0;
  KivStatus StartUpStatus = KIV_SUCCESS;  // what PlatformStartUp returns
  FakeFirmware Firmware = OneBlockFirmware;
  std::vector<u8> SmiValues;                                  // every SMI raised, in order
  std::vector<u16> SmiPorts;                                  // the port each of them was raised on
  std::vector<u8> PhysicalMemory = std::vector<u8>(0x11000);  // what AllocPhysicalBuffer hands out
  std::optional<KivLocalTime> LocalTime;                      // what GetLocalTime answers; none: the clock cannot tell
  // The DSDT describes the firmware's Tallow protection, so platform mode
  // detection finds Tallow mode; otherwise the platform has no ACPI tables.
  bool TallowProtection = false;
};

// The platform the fake table serves; set by FakePlatformScope.
extern FakePlatform* gFakePlatform;

// The fake OS service table.
extern const OsServiceTable kFakeOsServices;

// Appends the formatted text to out; the characters appended, or -1.
int AppendFormatted(std::string* out, const char* format, va_list args);

// gPrint into gFakePlatform->Output.
int CapturePrint(const char* format, ...) KIV_PRINTF(1, 2);
// Pre-init hook: gPrint = CapturePrint.
void InstallCapturePrint();

// Installs the fake table and a fresh core state for one test; undoes both
// at the end.
class FakePlatformScope {
 public:
  explicit FakePlatformScope(FakePlatform* platform);
  ~FakePlatformScope();
  FakePlatformScope(const FakePlatformScope&) = delete;
  FakePlatformScope& operator=(const FakePlatformScope&) = delete;
};

struct RunResult {
  int Status;     // exit status, or what KivMain returned
  bool Returned;  // KivMain returned instead of ending through ExitProgram
};

// Runs KivMain with the tables and the words (the program name is added as
// word 0) until it ends. Needs a FakePlatformScope.
RunResult RunKivMain(const KivHookTables& tables, const std::vector<std::string>& words);
