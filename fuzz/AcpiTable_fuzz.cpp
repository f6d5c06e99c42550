// The ACPI table reader on a FADT of any length and content, through the
// host seam of an in-memory machine.
//
// Input: a flag byte (bit 0: the FADT file exists), the u32 size of the
// caller's buffer, then the bytes of /sys/firmware/acpi/tables/FACP.
//
// A table is copied only into a buffer that holds its stated length, and then
// exactly the bytes the file has of it; the SMI command port is the FADT's
// own field when the table reaches it and names a port, else 0xB2 (never
// port 0); a FADT once read is kept for the run, and one that could not be
// read is looked for again.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "AcpiTables.h"
#include "FakeHost.h"
#include "FuzzSupport.h"
#include "MachineBuilder.h"

namespace {

constexpr char kFadtPath[] = "/sys/firmware/acpi/tables/FACP";
// The caller's buffer is bounded so that a fuzzed size stays cheap.
constexpr u32 kBufferLimit = 0x20000;
constexpr u8 kCanary = 0xC5;
constexpr u16 kLaterPort = 0x1234;

u32 Le32(const std::vector<u8>& bytes, size_t at) {
  return static_cast<u32>(bytes[at]) | static_cast<u32>(bytes[at + 1]) << 8 | static_cast<u32>(bytes[at + 2]) << 16 |
         static_cast<u32>(bytes[at + 3]) << 24;
}

void CheckTableCopy(const std::vector<u8>& file, bool exists, u32 bufferSize) {
  const bool hasHeader = exists && file.size() >= kAcpiHeaderSize;
  const u32 stated = hasHeader ? Le32(file, kAcpiLengthOffset) : 0;
  Check(ReadAcpiTable(kAcpiSignatureFacp, nullptr, 0) == stated);

  // Exactly the caller's size, so that a byte past it is seen.
  u8* buffer = static_cast<u8*>(malloc(bufferSize == 0 ? 1 : bufferSize));
  memset(buffer, kCanary, bufferSize);
  const u32 result = ReadAcpiTable(kAcpiSignatureFacp, buffer, bufferSize);
  u32 copied = 0;
  if (hasHeader && stated != 0 && bufferSize >= stated) {
    copied = stated < file.size() ? stated : static_cast<u32>(file.size());
    Check(result == copied);
    Check(memcmp(buffer, file.data(), copied) == 0);
  } else {
    Check(result == stated);
  }
  for (u32 i = copied; i < bufferSize; i++) {
    Check(buffer[i] == kCanary);
  }
  free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const bool exists = (input.Byte() & 1) != 0;
  const u32 bufferSize = input.U32() % kBufferLimit;
  const std::span<const u8> rest = input.Rest();
  const std::vector<u8> file(rest.begin(), rest.end());

  const OsServiceTable services = FuzzOsServices();
  StartFuzzRun(&services);
  InstallHostOperations(&kFakeHostOperations);
  Fake().Directories.insert("/sys/firmware/acpi/tables");
  if (exists) {
    Fake().Files[kFadtPath].Bytes = file;
  }

  CheckTableCopy(file, exists, bufferSize);

  // The part of the FADT the run keeps: what the file has of its stated
  // length, up to the cache.
  u64 kept = 0;
  if (exists && file.size() >= kAcpiHeaderSize) {
    kept = Le32(file, kAcpiLengthOffset);
    kept = kept < file.size() ? kept : file.size();
    kept = kept < kFacpCacheSize ? kept : kFacpCacheSize;
  }
  u16 expected = kDefaultSmiCommandPort;
  if (kept >= kFadtSmiCommandOffset + 4 && (file[kFadtSmiCommandOffset] | file[kFadtSmiCommandOffset + 1]) != 0) {
    expected = static_cast<u16>(file[kFadtSmiCommandOffset] | file[kFadtSmiCommandOffset + 1] << 8);
  }
  u16 port = 0;
  Check(GetSmiCommandPort(&port) == KIV_SUCCESS);
  Check(port == expected && port != 0);

  // The machine's FADT changes: a kept one stays, a missing one is read now.
  Fake().Files[kFadtPath].Bytes = BuildFadt(kLaterPort);
  Check(GetSmiCommandPort(&port) == KIV_SUCCESS);
  Check(port == (kept > 0 ? expected : kLaterPort));

  Check(FakeOpenFiles() == 0);
  ResetAcpiTableCache();
  ResetFakeHost();
  InstallHostOperations(nullptr);
  EndFuzzRun();
  InstallOsServices(nullptr);
  return 0;
}
