#include "SimTallow.h"

#include <string.h>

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

// Two numbers joined by a separator, as in "0x70000000+0x1000000".
bool ReadPair(const std::string& text, char separator, u64* first, u64* second) {
  const size_t at = text.find(separator);
  return at != std::string::npos && SimReadNumber(text.substr(0, at), ~u64{0}, first) &&
         SimReadNumber(text.substr(at + 1), ~u64{0}, second);
}

// The package at the memory's start: its header, script and data, when they
// lie in the memory clear of the certificate's place.
u16 ReadPackage(TallowPackageHeader* header, std::vector<u8>* body, std::string* detail) {
  const u64 bodyRoom = mSettings.MemoryLength - kTallowCertificateFromEnd;
  if (!SimReadPhysical(mSettings.MemoryAddress, header, sizeof *header) ||
      memcmp(header->Signature, kTallowPackageSignature, sizeof header->Signature) != 0 ||
      header->HeaderSize != sizeof *header) {
    *detail = "no package";
    return TALLOW_STATUS_BAD_PACKAGE;
  }
  const u64 size = sizeof *header + u64{header->ScriptSize} + header->DataSize;
  if (size > bodyRoom) {
    *detail = "package of " + SimHex(size) + " bytes past its room";
    return TALLOW_STATUS_BAD_PACKAGE;
  }
  body->resize(static_cast<size_t>(size));
  if (!SimReadPhysical(mSettings.MemoryAddress, body->data(), body->size())) {
    *detail = "package outside memory";
    return TALLOW_STATUS_BAD_PACKAGE;
  }
  return TALLOW_STATUS_DONE;
}

bool CertificateHolds(const std::vector<u8>& body) {
  u8 certificate[kTallowDigestSize];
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
  const u32 number = ++mPackages;
  TallowStatusBlock status = {};
  status.AdditionalData = static_cast<u16>(number);
  TallowPackageHeader header = {};
  std::vector<u8> body;
  std::string detail;
  status.Status = ReadPackage(&header, &body, &detail);
  if (status.Status == TALLOW_STATUS_DONE && mSettings.RefusedPackage == number) {
    status.Status = mSettings.RefusalStatus;
    detail = "refused as set";
  } else if (status.Status == TALLOW_STATUS_DONE && !CertificateHolds(body)) {
    status.Status = TALLOW_STATUS_BAD_CERTIFICATE;
    status.Flags = kTallowFlagSecurity;
    detail = "certificate does not match";
  } else if (status.Status == TALLOW_STATUS_DONE) {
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
  if (!ReadPair(value, '+', &address, &length) || length <= kTallowCertificateFromEnd) {
    return false;
  }
  settings->MemoryAddress = address;
  settings->MemoryLength = length;
  return true;
}

// The package and the status it is refused with, blank-separated.
bool ReadRefusal(const std::string& value, SimTallowSettings* settings) {
  const size_t blank = value.find(' ');
  return blank != std::string::npos && SimReadNumber(value.substr(0, blank), &settings->RefusedPackage) &&
         settings->RefusedPackage != 0 && SimReadNumber(value.substr(blank + 1), &settings->RefusalStatus) &&
         settings->RefusalStatus != TALLOW_STATUS_DONE;
}

using Settings = SimTallowSettings;
constexpr SimSettingRow<Settings> kSettingRows[] = {
    {"tallow-iotrap", [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->IoTrapPort) && s->IoTrapPort != 0; }},
    {"tallow-memory", ReadMemory},
    {"tallow-refuse", ReadRefusal},
};

}  // namespace

bool SimReadTallowSetting(const std::string& key, const std::string& value, SimTallowSettings* settings) {
  return SimReadSettingRow(kSettingRows, key, value, settings);
}

void SimTallowOpen(const SimTallowSettings& settings) {
  mSettings = settings;
  mPackages = 0;
}

void SimTallowClose() { SimTallowOpen(SimTallowSettings{}); }

bool SimTallowPortOut(u16 port, u32 width, u32 value) {
  if (mSettings.IoTrapPort == 0 || port != mSettings.IoTrapPort) {
    return false;
  }
  if (width != 2 || value != 0 || mSettings.MemoryLength == 0) {
    SimTrace("tallow iotrap port=0x%x width=%u value=0x%x: ignored", port, width, value);
    return true;
  }
  SimTrace("tallow iotrap port=0x%x", port);
  ServePackage();
  return true;
}
