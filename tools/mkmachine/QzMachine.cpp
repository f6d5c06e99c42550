#include "QzMachine.h"

#include <string.h>

#include "MachineBuilder.h"
#include "QzRecords.h"

namespace {

constexpr uint32_t kDescriptorSignatureAt = 16;

std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::vector<QzFlashRegion> QzProfileRegions(uint32_t romSize) {
  return {
      {QZ_REGION_DESCRIPTOR, 0, 0x1000, "FDT"},
      {2, 0x1000, 0x2000, "GBE"},
      {QZ_REGION_QZR, 0x3000, kQzBiosRegionBase - 0x3000, "QZR"},
      {QZ_REGION_BIOS, kQzBiosRegionBase, romSize, "BIOS"},
  };
}

Bytes BuildQzRegionBytes(uint8_t seed) {
  Bytes bytes(kQzBiosRegionBase);
  uint32_t state = seed;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  memset(bytes.data(), 0xFF, 0x1000);
  memcpy(bytes.data() + kDescriptorSignatureAt, kQzDescriptorSignature, sizeof kQzDescriptorSignature);
  return bytes;
}

bool WriteQzProfile(const std::string& machine, uint32_t romSize, const Bytes& bios) {
  Bytes flash = BuildQzRegionBytes(1);
  if (bios.empty()) {
    flash.resize(kQzBiosRegionBase + uint64_t{romSize}, 0);
  } else {
    flash.insert(flash.end(), bios.begin(), bios.end());
  }
  if (!WriteMachineFile(machine, "/flash.bin", flash) || !SetFirmwareSetting(machine, "qz-profile", "on")) {
    return false;
  }
  // One line per region: the setting keeps the key's last line, so the
  // regions are appended to the file.
  std::string lines;
  for (const QzFlashRegion& region : QzProfileRegions(romSize)) {
    lines += "qz-region " + std::to_string(region.Type) + " " + Hex(region.Address) + "+" + Hex(region.Length) +
             " " + region.Word + "\n";
  }
  FILE* file = fopen((machine + "/firmware.conf").c_str(), "a");
  if (file == nullptr) {
    return false;
  }
  const bool written = fwrite(lines.data(), 1, lines.size(), file) == lines.size();
  return fclose(file) == 0 && written;
}
