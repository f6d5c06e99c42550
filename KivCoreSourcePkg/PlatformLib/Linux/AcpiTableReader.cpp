// ACPI tables read from the kernel's export, one file per signature, kept
// for the run, and the SMI command port of the FADT.
#include "AcpiTables.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "ByteReader.h"
#include "HostOperations.h"
#include "VerboseLog.h"

namespace {

constexpr char kAcpiTablesDirectory[] = "/sys/firmware/acpi/tables";

constinit u8 mFacpCache[kFacpCacheSize] = {};
constinit u32 mFacpCached = 0;  // bytes of the FADT in the cache; 0 until it was read

enum class CopyRule : u8 {
  WholeTableOnly,  // copy only when the whole table fits
  Prefix,          // copy as much of the table as fits
};

// The common reader: 0 when the table is missing or its header is short;
// otherwise the table's length, or the count copied when something was
// copied.
u32 ReadTable(u32 signature, u8* buffer, u32 bufferSize, CopyRule rule) {
  char path[sizeof kAcpiTablesDirectory + 5];
  snprintf(path, sizeof path, "%s/%c%c%c%c", kAcpiTablesDirectory, static_cast<char>(signature & 0xFF),
           static_cast<char>((signature >> 8) & 0xFF), static_cast<char>((signature >> 16) & 0xFF),
           static_cast<char>(signature >> 24));
  u32 result = 0;
  const int fd = gHost->Open(path, O_RDONLY, 0);
  if (fd >= 0) {
    u8 header[kAcpiHeaderSize];
    u32 length = 0;
    if (HostReadFull(fd, header, sizeof header) == static_cast<long>(sizeof header) &&
        ByteReader(header, sizeof header).ReadU32(kAcpiLengthOffset, &length)) {
      result = length;
      const u32 wanted = rule == CopyRule::Prefix && bufferSize < length ? bufferSize : length;
      if (buffer != nullptr && bufferSize >= wanted && wanted > 0) {
        const u32 fromHeader = wanted < kAcpiHeaderSize ? wanted : kAcpiHeaderSize;
        memcpy(buffer, header, fromHeader);
        long copied = static_cast<long>(fromHeader);
        if (wanted > kAcpiHeaderSize) {
          const long rest = HostReadFull(fd, buffer + kAcpiHeaderSize, wanted - kAcpiHeaderSize);
          copied += rest > 0 ? rest : 0;
        }
        result = static_cast<u32>(copied);
      }
    }
  }
  // Named like the mapping line's source: by the reader's name, not by the
  // file that holds it, so the line reads the same whatever the file is
  // called.
  LogAtLevel(4, "[%s(%d)] %s (%d bytes) opened %s\n", "AcpiTableReader", __LINE__, path, static_cast<int>(result),
             fd >= 0 ? "Success" : "Failed");
  if (fd >= 0) {
    gHost->Close(fd);
  }
  return result;
}

}  // namespace

u32 ReadAcpiTable(u32 signature, void* buffer, u32 bufferSize) {
  return ReadTable(signature, static_cast<u8*>(buffer), bufferSize, CopyRule::WholeTableOnly);
}

// A FADT longer than the cache still declares its port in its first bytes,
// so it is read in part rather than dropped; a FADT too short to hold the
// field, or one whose field is 0 (no port declared), leaves 0xB2: the
// utility never raises SMIs on port 0.
KivStatus GetSmiCommandPort(u16* port) {
  *port = kDefaultSmiCommandPort;
  if (mFacpCached == 0) {
    const u32 copied = ReadTable(kAcpiSignatureFacp, mFacpCache, sizeof mFacpCache, CopyRule::Prefix);
    if (copied == 0) {
      return KIV_SUCCESS;  // tried again on the next call
    }
    mFacpCached = copied < sizeof mFacpCache ? copied : static_cast<u32>(sizeof mFacpCache);
  }
  (void)FadtSmiCommandPort(ByteReader(mFacpCache, mFacpCached), port);  // else the default stays
  return KIV_SUCCESS;
}

void ResetAcpiTableCache() {
  memset(mFacpCache, 0, sizeof mFacpCache);
  mFacpCached = 0;
}
