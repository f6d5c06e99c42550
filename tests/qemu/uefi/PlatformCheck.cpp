// A test application for the OVMF guests: the UEFI layer's services on real
// firmware, each asked by a word of the command line and answered with one
// line on standard output, which the shell redirects to the test disk.
//   startup                 the platform start-up: its status, the SMI
//                           port it found, the SMI data buffer it holds
//   variable NAME GUID      a variable's status, size and bytes (GUID as 32
//                           hexadecimal digits, as ParseGuidText reads it)
//   recovery SIZE SEED      RECOVERY.CAP of SIZE pattern bytes on every EFI
//                           system partition: byte i is (i * 31 + SEED) & 0xFF
//   files                   the C library's files: write, seek, update,
//                           rewrite shorter, read back
//   tsc                     whether the time-stamp counter moves on between
//                           two reads a stall apart
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KivHookTables.h"
#include "SmiDataBuffer.h"
#include "UefiPlatform.h"
#include "UpdateFlow.h"

namespace {

// Decimal digits; the C library's atoi is inlined by the host's headers as a
// call to strtol, which the application's library does not have.
u32 Number(const char* text) {
  u32 value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    value = value * 10 + static_cast<u32>(*text - '0');
  }
  return value;
}

void CheckStartup() {
  InstallHookTables(&kKivHookTables);
  const KivStatus status = Uefi::PlatformStartUp(&gArgList);
  const bool below4GiB = SmiBufferPhysical != 0 && SmiBufferPhysical + SmiBufferSize <= kSmiAddressLimit;
  printf("startup %u port %02X buffer %s size %X\n", static_cast<unsigned>(status), gSmiPort,
         below4GiB ? "below-4GiB" : "none", SmiBufferSize);
  FreeSmiBuffer();
}

void CheckVariable(const char* name, char* guidText) {
  EFI_GUID guid = {};
  if (ParseGuidText(guidText, &guid) != KIV_SUCCESS) {
    printf("variable %s bad-guid\n", name);
    return;
  }
  u8* data = nullptr;
  u32 size = 0;
  const KivStatus status = Uefi::ReadEfiVariable(name, &guid, &data, &size);
  printf("variable %s status %u size %u data", name, static_cast<unsigned>(status), size);
  for (u32 i = 0; status == KIV_SUCCESS && i < size; i++) {
    printf(" %02X", data[i]);
  }
  printf("\n");
  if (status == KIV_SUCCESS) {
    Uefi::MemFree(data);
  }
}

void CheckRecovery(u32 size, u32 seed) {
  auto* image = static_cast<u8*>(malloc(size));
  if (image == nullptr) {
    printf("recovery no-memory\n");
    return;
  }
  for (u32 i = 0; i < size; i++) {
    image[i] = static_cast<u8>(i * 31 + seed);
  }
  Uefi::SetEspTargetFile("RECOVERY.CAP", image, size);
  printf("recovery %u written %d\n", size, Uefi::WriteEspTargetFile() ? 1 : 0);
  free(image);
}

// One step of the file check: its name when it fails.
bool Step(bool ok, const char* name) {
  if (!ok) {
    printf("files failed at %s\n", name);
  }
  return ok;
}

bool ReadsBack(const char* path, const char* expected) {
  FILE* file = fopen(path, "rb");
  char buffer[64] = {};
  const size_t length = strlen(expected);
  const bool ok =
      file != nullptr && fread(buffer, 1, sizeof buffer, file) == length && memcmp(buffer, expected, length) == 0;
  if (file != nullptr) {
    fclose(file);
  }
  return ok;
}

void CheckFiles() {
  const char* path = "fs0:\\files.bin";
  FILE* file = fopen(path, "wb");
  if (!Step(file != nullptr, "create") || !Step(fwrite("0123456789", 1, 10, file) == 10, "write") ||
      !Step(fseek(file, 0, SEEK_END) == 0 && ftell(file) == 10, "seek to end") || !Step(fclose(file) == 0, "close")) {
    return;
  }
  file = fopen(path, "r+b");
  if (!Step(file != nullptr, "open for update") || !Step(fseek(file, 4, SEEK_SET) == 0, "seek") ||
      !Step(fwrite("ab", 1, 2, file) == 2 && ftell(file) == 6, "update") ||
      !Step(fseek(file, -3, SEEK_CUR) == 0 && ftell(file) == 3, "seek back") || !Step(fclose(file) == 0, "close")) {
    return;
  }
  if (!Step(ReadsBack(path, "0123ab6789"), "read back")) {
    return;
  }
  file = fopen(path, "w+b");
  if (!Step(file != nullptr && fwrite("xyz", 1, 3, file) == 3 && fclose(file) == 0, "rewrite") ||
      !Step(ReadsBack(path, "xyz"), "read back the shorter file") ||
      !Step(fopen("fs0:\\missing.bin", "rb") == nullptr, "missing file") ||
      !Step(fopen(path, "a") == nullptr, "other modes")) {
    return;
  }
  printf("files ok\n");
}

void CheckTimeStampCounter() {
  const u64 before = Uefi::ReadTimeStampCounter();
  Uefi::SleepMs(1);
  const u64 after = Uefi::ReadTimeStampCounter();
  printf("tsc %s\n", after > before ? "advances" : "stands");
}

KivStatus RunChecks(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "startup") == 0) {
      CheckStartup();
    } else if (strcmp(argv[i], "variable") == 0 && i + 2 < argc) {
      CheckVariable(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (strcmp(argv[i], "recovery") == 0 && i + 2 < argc) {
      CheckRecovery(Number(argv[i + 1]), Number(argv[i + 2]));
      i += 2;
    } else if (strcmp(argv[i], "files") == 0) {
      CheckFiles();
    } else if (strcmp(argv[i], "tsc") == 0) {
      CheckTimeStampCounter();
    } else {
      printf("unknown check %s\n", argv[i]);
    }
  }
  return KIV_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable) {
  return Uefi::RunShellApplication(image, systemTable, &Uefi::kProcessorPorts, RunChecks);
}
