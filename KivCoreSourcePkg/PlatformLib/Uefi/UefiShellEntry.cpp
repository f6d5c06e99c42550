// The shell entry of the application and the one way out of every run: the
// command line as the shell hands it over, converted to the multibyte words
// the core reads, and the return to the entry from wherever the run ends.
#include <stdio.h>
#include <string.h>

#include "ResourceContainer.h"
#include "UefiCLibrary.h"
#include "UefiLayerState.h"

namespace Uefi {

namespace {

// The context ExitProgram returns to; valid while the entry runs main.
constinit void* mExitContext[5] = {};
constinit bool mEntryRunning = false;
constinit int mArgc = 0;
constinit char** mArgv = nullptr;
constinit char mProgramPath[kOwnImageNameSize] = {};

// UTF-8 bytes of a 16-bit unit; a lone surrogate is taken as the unit it is.
u32 Utf8Length(CHAR16 unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

char* NarrowWord(const CHAR16* word) {
  u64 length = 0;
  u64 units = 0;
  for (; word[units] != 0; units++) {
    length += Utf8Length(word[units]);
    if (length > 0xFFFF) {  // longer than any command line the shell takes
      return nullptr;
    }
  }
  auto* text = static_cast<char*>(PoolAllocate(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    return nullptr;
  }
  char* out = text;
  for (u64 index = 0; index < units; index++) {
    const u32 unit = word[index];
    if (unit < 0x80) {
      *out++ = static_cast<char>(unit);
    } else if (unit < 0x800) {
      *out++ = static_cast<char>(0xC0 | unit >> 6);
      *out++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      *out++ = static_cast<char>(0xE0 | unit >> 12);
      *out++ = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
      *out++ = static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  *out = '\0';
  return text;
}

void FreeWords(char** words, UINTN count) {
  for (UINTN index = 0; index < count; index++) {
    PoolFree(words[index]);
  }
  PoolFree(words);
}

// The shell's words: the shell-parameters protocol of current shells, the
// shell interface of older ones. False when neither is on the image.
bool ShellWords(EFI_HANDLE image, CHAR16*** words, UINTN* count) {
  void* protocol = nullptr;
  if (!EfiError(BootServices()->HandleProtocol(image, &kShellParametersProtocolGuid, &protocol)) &&
      protocol != nullptr) {
    const auto* parameters = static_cast<const EFI_SHELL_PARAMETERS_PROTOCOL*>(protocol);
    *words = parameters->Argv;
    *count = parameters->Argc;
    return true;
  }
  protocol = nullptr;
  if (!EfiError(BootServices()->HandleProtocol(image, &kShellInterfaceGuid, &protocol)) && protocol != nullptr) {
    const auto* shell = static_cast<const EFI_SHELL_INTERFACE*>(protocol);
    *words = shell->Argv;
    *count = shell->Argc;
    return true;
  }
  return false;
}

// The words as the core reads them, in a pool block ending with null.
char** NarrowWords(CHAR16** words, UINTN count) {
  if (count >= 0x10000 || (count > 0 && words == nullptr)) {
    return nullptr;
  }
  auto** narrow = static_cast<char**>(PoolAllocate((count + 1) * sizeof(char*)));
  if (narrow == nullptr) {
    return nullptr;
  }
  for (UINTN index = 0; index < count; index++) {
    narrow[index] = words[index] != nullptr ? NarrowWord(words[index]) : nullptr;
    if (narrow[index] == nullptr) {
      FreeWords(narrow, index);
      return nullptr;
    }
  }
  narrow[count] = nullptr;
  return narrow;
}

// Kept apart from the entry so that the context it saves belongs to a frame
// that is still live when ExitProgram returns to it.
__attribute__((noinline)) void RunMain(ShellMain main, int argc, char** argv) {
  if (__builtin_setjmp(mExitContext) == 0) {
    gStatus = main(argc, argv);
  }
}

}  // namespace

EFI_STATUS RunShellApplication(EFI_HANDLE image, const EFI_SYSTEM_TABLE* systemTable, const PortOperations* ports,
                               ShellMain main) {
  InstallPlatform(systemTable, ports);
  CHAR16** words = nullptr;
  UINTN count = 0;
  if (!ShellWords(image, &words, &count)) {
    return EFI_UNSUPPORTED;
  }
  char** argv = NarrowWords(words, count);
  if (argv == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  mArgc = static_cast<int>(count);
  mArgv = argv;
  InstallOsServices(&kUefiOsServices);
  mEntryRunning = true;
  RunMain(main, mArgc, argv);
  mEntryRunning = false;
  CloseAllStreams();
  mArgc = 0;
  mArgv = nullptr;
  FreeWords(argv, count);
  return static_cast<EFI_STATUS>(gStatus);
}

// The run's last words are on the console before the shell takes it back;
// the keyboard interface is on again whatever the run's last prompt left.
void ExitProgram(ArgList* args) {
  FinishRun(args);
  RestoreKeyboard();
  fflush(stdout);
  if (mEntryRunning) {
    __builtin_longjmp(mExitContext, 1);
  }
  __builtin_trap();
}

const char* GetProgramPath() {
  if (!FormOwnImageName(mArgc, mArgv, mProgramPath)) {
    mProgramPath[0] = '\0';
  }
  return mProgramPath;
}

}  // namespace Uefi
