/*
 * Models a firmware update mailbox reached through a trapped I/O port for the simulated machine,
 * plus the ids of one PCI function. Settings rows fill a SimTallowSettings, which SimTallowOpen
 * stores in file-wide state along with the package counter and the last PCI address; until then
 * the zero IoTrapPort makes every port write NotMine. A 16-bit write of 0 to the trap port returns
 * Trigger. SimTallowServePackage then handles one package: it reads the package from physical
 * memory, checks its SHA-256 against the certificate near the memory's end, writes its data to
 * flash, and writes a status block over the package's start. SimTallowApplyImage instead copies
 * every package's data from an image straight into flash.
 */
#include "SimTallow.h"

#include <string.h>

#include <algorithm>

#include <vector>

#include "Sha256Digest.h"
#include "SimFirmware.h"
#include "SimFlash.h"
#include "SimHxpr.h"
#include "SimMachine.h"
#include "TallowFirmwareRecords.h"

namespace {

constinit SimTallowSettings mSettings;
constinit u32 mPackages = 0;
constinit u32 mPciAddress = 0;

constexpr u16 kPciAddressPort = 0xCF8;
constexpr u16 kPciDataPort = 0xCFC;
// Bus 0, device 22, function 0, register 0: the QZ interface's ids.
constexpr u32 kQzPciAddress = 0x8000B000;
constexpr u32 kQzPciIds = 0x7E708086;

// Two numbers joined by a separator, as in "0x70000000+0x1000000".
bool ReadPair(const std::string& text, char separator, u64* first, u64* second) {
  const size_t at = text.find(separator);
  return at != std::string::npos && SimReadNumber(text.substr(0, at), ~u64{0}, first) &&
         SimReadNumber(text.substr(at + 1), ~u64{0}, second);
}

// The package at the memory's start: its header, script and data, when they
// lie in the memory clear of the certificate's place.
u16 ReadPackage(TallowPackageHeader* header, std::vector<u8>* body, std::string* detail) {
  // ReadMemory keeps MemoryLength above kTallowCertificateFromEnd, so this room cannot wrap below
  // zero.
  const u64 bodyRoom = mSettings.MemoryLength - kTallowCertificateFromEnd;
  if (!SimReadPhysical(mSettings.MemoryAddress, header, sizeof *header) ||
      memcmp(header->Signature, kTallowPackageSignature, sizeof header->Signature) != 0 ||
      header->HeaderSize != sizeof *header) {
    *detail = "no package";
    return TALLOW_STATUS_BAD_PACKAGE;
  }
  // The sizes are summed in 64 bits so that large script and data sizes cannot wrap before the
  // room check.
  const u64 size = sizeof *header + u64{header->ScriptSize} + header->DataSize;
  if (size > bodyRoom) {
    *detail = "package of " + SimHex(size) + " bytes past its room";
    return TALLOW_STATUS_BAD_PACKAGE;
  }
  body->resize(static_cast<size_t>(size));
  // The whole package, header included, is read again, so body begins with the same header bytes.
  if (!SimReadPhysical(mSettings.MemoryAddress, body->data(), body->size())) {
    *detail = "package outside memory";
    return TALLOW_STATUS_BAD_PACKAGE;
  }
  return TALLOW_STATUS_DONE;
}

bool CertificateHolds(const std::vector<u8>& body) {
  u8 certificate[kTallowDigestSize];
  // The certificate is a digest stored kTallowCertificateFromEnd bytes before the memory's end,
  // and it must equal the SHA-256 of the whole package body.
  if (!SimReadPhysical(mSettings.MemoryAddress + mSettings.MemoryLength - kTallowCertificateFromEnd, certificate,
                       sizeof certificate)) {
    return false;
  }
  Sha256 digest;
  digest.Update(body.data(), body.size());
  u8 sum[kSha256Size];
  digest.Final(sum);
  return memcmp(sum, certificate, sizeof sum) == 0;
}

// One IoTrap: the package checked and applied; the status block written.
void ServePackage() {
  // Numbering starts at 1 after each open, and a package is counted even when it is refused or
  // left unanswered; only the low 16 bits reach the status block.
  const u32 number = ++mPackages;
  TallowStatusBlock status = {};
  status.AdditionalData = static_cast<u16>(number);
  TallowPackageHeader header = {};
  std::vector<u8> body;
  std::string detail;
  status.Status = ReadPackage(&header, &body, &detail);
  // A silent refusal returns before any status is written, so the memory keeps the package as it
  // was.
  if (mSettings.RefusedPackage == number && mSettings.Silent) {
    SimTrace("tallow package %u: not answered", number);
    return;
  }
  // A refusal only replaces a good read: a malformed package keeps its bad-package status even
  // when its number is the refused one.
  if (status.Status == TALLOW_STATUS_DONE && mSettings.RefusedPackage == number) {
    status.Status = mSettings.RefusalStatus;
    status.TerminalLine = mSettings.RefusalLine;
    status.Flags = mSettings.RefusalFlags;
    detail = status.Status == TALLOW_STATUS_BUSY ? "busy" : "refused as set";
  } else if (status.Status == TALLOW_STATUS_DONE && !CertificateHolds(body)) {
    status.Status = TALLOW_STATUS_BAD_CERTIFICATE;
    status.Flags = kTallowFlagSecurity;
    detail = "certificate does not match";
  } else if (status.Status == TALLOW_STATUS_DONE) {
    // The data follows the header and the script; the script bytes are skipped.
    const u8* data = body.data() + sizeof header + header.ScriptSize;
    detail = "data " + SimHex(header.FlashAddress) + "+" + SimHex(header.DataSize);
    switch (SimFlashWriteByFirmware(header.FlashAddress, data, header.DataSize)) {
      case SimFirmwareWrite::Written:
        detail += " written";
        break;
      case SimFirmwareWrite::NotEnabled:
        status.Status = TALLOW_STATUS_WINDOW_CLOSED;
        detail += ": flash not enabled";
        break;
      case SimFirmwareWrite::OutOfRange:
        status.Status = TALLOW_STATUS_OUT_OF_RANGE;
        detail += ": out of range";
        break;
      case SimFirmwareWrite::HostIo:
        status.Status = TALLOW_STATUS_HOST_IO;
        detail += ": failed (host I/O)";
        break;
    }
  }
  (void)SimWritePhysical(mSettings.MemoryAddress, &status, sizeof status);
  SimTrace("tallow package %u: status 0x%x (%s)", number, status.Status, detail.c_str());
}

bool ReadMemory(const std::string& value, SimTallowSettings* settings) {
  u64 address = 0;
  u64 length = 0;
  // A length no larger than the certificate's distance from the end would leave no room for a
  // package, so it is rejected.
  if (!ReadPair(value, '+', &address, &length) || length <= kTallowCertificateFromEnd) {
    return false;
  }
  settings->MemoryAddress = address;
  settings->MemoryLength = length;
  return true;
}

// The package and how it is refused: "busy", "silent", or a status with
// the terminal line and flags it reports, blank-separated.
bool ReadRefusal(const std::string& value, SimTallowSettings* settings) {
  std::string words[4];
  size_t count = 0;
  for (size_t at = 0; at < value.size();) {
    const size_t start = value.find_first_not_of(' ', at);
    if (start == std::string::npos) {
      break;
    }
    const size_t end = std::min(value.find(' ', start), value.size());
    if (count == 4) {
      return false;
    }
    words[count++] = value.substr(start, end - start);
    at = end;
  }
  // Package numbers start at 1, so 0 could never match and is rejected.
  if (count < 2 || !SimReadNumber(words[0], &settings->RefusedPackage) || settings->RefusedPackage == 0) {
    return false;
  }
  if (words[1] == "busy" || words[1] == "silent") {
    settings->RefusalStatus = TALLOW_STATUS_BUSY;
    settings->Silent = words[1] == "silent";
    // busy and silent take no further words; silent also records BUSY as the status, although a
    // silent refusal writes no status.
    return count == 2;
  }
  // The given status may not be DONE; the line and flags are optional and keep whatever settings
  // already held when they are absent.
  return SimReadNumber(words[1], &settings->RefusalStatus) && settings->RefusalStatus != TALLOW_STATUS_DONE &&
         (count < 3 || SimReadNumber(words[2], &settings->RefusalLine)) &&
         (count < 4 || SimReadNumber(words[3], &settings->RefusalFlags));
}

using Settings = SimTallowSettings;
// Each row pairs a key with its reader, and a reader that returns false rejects the value;
// tallow-qz-pci accepts only "on", and the assignment inside it yields true.
constexpr SimSettingRow<Settings> kSettingRows[] = {
    {"tallow-iotrap",
     [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->IoTrapPort) && s->IoTrapPort != 0; }},
    {"tallow-memory", ReadMemory},
    {"tallow-refuse", ReadRefusal},
    {"tallow-qz-pci", [](const std::string& v, Settings* s) { return v == "on" && (s->QzPci = true); }},
};

}  // namespace

bool SimReadTallowSetting(const std::string& key, const std::string& value, SimTallowSettings* settings) {
  return SimReadSettingRow(kSettingRows, key, value, settings);
}

void SimTallowOpen(const SimTallowSettings& settings) {
  // Reopening also restarts package numbering and forgets the PCI address.
  mSettings = settings;
  mPackages = 0;
  mPciAddress = 0;
}

// Default settings leave IoTrapPort at 0 and QzPci off, so afterwards no port is handled here.
void SimTallowClose() { SimTallowOpen(SimTallowSettings{}); }

SimTallowWrite SimTallowPortOut(u16 port, u32 width, u32 value) {
  if (port == kPciAddressPort && width == 4) {
    // Noted for the data port; traced as any port write.
    mPciAddress = value;
    return SimTallowWrite::NotMine;
  }
  if (mSettings.IoTrapPort == 0 || port != mSettings.IoTrapPort) {
    return SimTallowWrite::NotMine;
  }
  // Writes of another width or value, or writes made with no memory set, are swallowed and traced
  // but start nothing.
  if (width != 2 || value != 0 || mSettings.MemoryLength == 0) {
    SimTrace("tallow iotrap port=0x%x width=%u value=0x%x: ignored", port, width, value);
    return SimTallowWrite::Taken;
  }
  SimTrace("tallow iotrap port=0x%x", port);
  return SimTallowWrite::Trigger;
}

void SimTallowServePackage() { ServePackage(); }

bool SimTallowPortIn(u16 port, u32 width, u32* value) {
  // No other function is modelled: they read as absent, all ones, as any
  // port nobody answers.
  if (port != kPciDataPort || width != 4 || !mSettings.QzPci || mPciAddress != kQzPciAddress) {
    return false;
  }
  *value = kQzPciIds;
  SimTrace("pci read 0x%x: 0x%x", mPciAddress, *value);
  return true;
}

bool SimIsTallowImage(const std::vector<u8>& image) {
  constexpr char kSignature[] = "_ZORQUI";
  u32 tableEnd = 0;
  if (image.size() < 16) {
    return false;
  }
  // The first four bytes, in host order, give where the package table ends; bytes 8 to 14 must
  // hold the signature's seven characters without its NUL.
  memcpy(&tableEnd, image.data(), sizeof tableEnd);
  return memcmp(image.data() + 8, kSignature, 7) == 0 && tableEnd >= 16 && tableEnd <= image.size();
}

const char* SimTallowApplyImage(const std::vector<u8>& image) {
  if (!SimIsTallowImage(image)) {
    return "not a Tallow image";
  }
  struct Write {
    u64 Address;
    u64 DataAt;
    u64 Size;
  };
  std::vector<Write> writes;
  u32 tableEnd = 0;
  memcpy(&tableEnd, image.data(), sizeof tableEnd);
  // Every package is checked and listed before any flash write, so a cut-short image leaves flash
  // untouched. Each package spans its header, script, data and certificate.
  for (u64 at = tableEnd; at < image.size();) {
    TallowPackageHeader header;
    if (image.size() - at < sizeof header) {
      return "package cut short";
    }
    memcpy(&header, image.data() + at, sizeof header);
    const u64 total = sizeof header + u64{header.ScriptSize} + header.DataSize + kTallowCertificateSize;
    if (memcmp(header.Signature, kTallowPackageSignature, sizeof header.Signature) != 0 || total > image.size() - at) {
      return "package cut short";
    }
    // Only the data is written; the script and certificate are skipped, and the certificate is not
    // checked here.
    writes.push_back({header.FlashAddress, at + sizeof header + header.ScriptSize, header.DataSize});
    at += total;
  }
  for (const Write& write : writes) {
    // A region refused midway leaves the earlier packages already written.
    if (!SimFlashReplaceRegion(write.Address, image.data() + write.DataAt, write.Size)) {
      return "package out of range";
    }
  }
  // nullptr means success; otherwise the returned text gives the reason for failure.
  return nullptr;
}
