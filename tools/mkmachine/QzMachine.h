// The QZ profile of a simulated machine: flash.bin as a whole SPI image (the
// descriptor region, the GbE and QZ regions, then the BIOS region the block
// requests address) and the firmware.conf lines that describe its regions
// (sim/Include/SimQz.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "RomImageBuilder.h"

struct QzFlashRegion {
  uint8_t Type;
  uint32_t Address;
  uint32_t Length;
  const char* Word;
};

// The profile's regions over a BIOS region of romSize bytes: the descriptor
// (type 0) at 0, GbE (2) and QZR (3) behind it, the BIOS region (5) at
// kQzBiosRegionBase.
std::vector<QzFlashRegion> QzProfileRegions(uint32_t romSize);

// Writes flash.bin as the whole image, the BIOS region holding bios (romSize
// bytes of 0x00 when empty), and the profile's firmware.conf lines. False
// with errno when a file cannot be written.
bool WriteQzProfile(const std::string& machine, uint32_t romSize, const Bytes& bios);
