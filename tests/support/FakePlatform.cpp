#include "FakePlatform.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "OptionState.h"
#include "VerboseLog.h"

FakePlatform* gFakePlatform = nullptr;

namespace {

jmp_buf mExitJump;
bool mRunning = false;

void* FakeMemAlloc(u32 size) { return calloc(size, 1); }

int FakeMemFree(void* block) {
  free(block);
  return 1;
}

int FakeGetKey() {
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

void FakeSleepMs(int milliseconds) {
  gFakePlatform->Events.push_back("sleep " + std::to_string(milliseconds));
}

[[noreturn]] void FakeExitProgram(ArgList* args) {
  FinishRun(args);
  gFakePlatform->Events.push_back("exit");
  if (!mRunning) {
    abort();  // ExitProgram outside RunKivMain: a test fault
  }
  longjmp(mExitJump, 1);
}

int FakePlatformStartUp(ArgList* args) {
  (void)RunStartupHooks(args);
  gStatus = gFakePlatform->StartUpStatus;
  return gStatus;
}

int FakeGetEffectiveUserId() { return gFakePlatform->EffectiveUserId; }

}  // namespace

const OsServiceTable kFakeOsServices = {
    .MemAlloc = FakeMemAlloc,
    .MemFree = FakeMemFree,
    .GetKey = FakeGetKey,
    .KeyboardLock = FakeKeyboardLock,
    .SleepMs = FakeSleepMs,
    .ExitProgram = FakeExitProgram,
    .PlatformStartUp = FakePlatformStartUp,
    .GetEffectiveUserId = FakeGetEffectiveUserId,
};

int CapturePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  const int length = vasprintf(&text, format, args);
  va_end(args);
  if (length >= 0) {
    gFakePlatform->Output.append(text, static_cast<size_t>(length));
    free(text);
  }
  return length;
}

void InstallCapturePrint() { gPrint = CapturePrint; }

FakePlatformScope::FakePlatformScope(FakePlatform* platform) {
  gFakePlatform = platform;
  InstallOsServices(&kFakeOsServices);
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
  static std::vector<std::string> storage;
  static std::vector<char*> argv;
  storage = words;
  storage.insert(storage.begin(), "MovraneTest");
  argv.clear();
  for (std::string& word : storage) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  ResetCoreState();
  InstallHookTables(&tables);
  mRunning = true;
  RunResult result{};
  if (setjmp(mExitJump) == 0) {
    result.Status = KivMain(static_cast<int>(storage.size()), argv.data());
    result.Returned = true;
  } else {
    result.Status = gStatus;
    result.Returned = false;
  }
  mRunning = false;
  return result;
}
