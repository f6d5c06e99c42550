/*
 * Lays the QZ profile over a machine. flash.bin becomes the bytes from BuildQzRegionBytes followed
 * by the BIOS region, and firmware.conf gets "qz-profile on" and then one qz-region line per
 * region from QzProfileRegions.
 */
#include "QzMachine.h"

#include <string.h>

#include "MachineBuilder.h"
#include "QzRecords.h"

namespace {

// Lower-case hex with a "0x" prefix, as in the qz-region lines; 0x1000 gives "0x1000".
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

bool WriteQzProfile(const std::string& machine, uint32_t romSize, const Bytes& bios) {
  Bytes flash = BuildQzRegionBytes(1);
  if (bios.empty()) {
    // Without a BIOS image, the file is padded with zeros to the BIOS region's base plus romSize.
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
    lines += "qz-region " + std::to_string(region.Type) + " " + Hex(region.Address) + "+" + Hex(region.Length) + " " +
             region.Word + "\n";
  }
  // Opened for appending after SetFirmwareSetting has written the file, so its earlier lines stay.
  FILE* file = fopen((machine + "/firmware.conf").c_str(), "a");
  if (file == nullptr) {
    return false;
  }
  const bool written = fwrite(lines.data(), 1, lines.size(), file) == lines.size();
  // fclose is checked too, because buffered writes can fail only when the file is closed.
  return fclose(file) == 0 && written;
}
