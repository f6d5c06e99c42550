// Tallow image files for the tests and the demo: the header and its
// checksum, the module table's lines and the packages (header, script,
// data, certificate) the simulated firmware accepts, with the faults a test
// asks for. The package records are sim/Include/TallowFirmwareRecords.h.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "RomImageBuilder.h"

struct TallowPackageSpec {
  Bytes Data;                 // the firmware content the package writes
  uint32_t FlashAddress = 0;  // where the simulated firmware writes it
  Bytes Script;               // the script section; empty by default
};

struct TallowModuleSpec {
  uint8_t Type = 1;  // 0 QZ, 1 platform firmware, 2 EC, 9 optional platform firmware
  std::string Name;
  std::string Description;
  std::vector<TallowPackageSpec> Packages;
  // The table line as written, instead of "<type> <NAME> <count> ;<description>".
  std::optional<std::string> Line;
};

enum class TallowImageFault {
  None,
  BadChecksum,     // the header's checksum one off
  ShortTable,      // TableEnd inside the header
  PackagePastEnd,  // the last package's DataSize reaches past the file
  TitleOnly,       // the table holds its title line alone
};

struct TallowImageSpec {
  std::string Title = "Tallow update image";
  std::vector<TallowModuleSpec> Modules;
  TallowImageFault Fault = TallowImageFault::None;
  // The certificates carry the digests the simulated firmware checks;
  // false leaves them zero, for tests of the file alone that need no
  // firmware (and no hashing of megabytes).
  bool Certified = true;
};

// One package: its header, script and data, then the certificate the
// simulated firmware checks (the digest of what precedes it).
Bytes BuildTallowPackage(const TallowPackageSpec& package, bool certified = true);

// The module table's text: the title, then one line per module, each ending
// in "\n".
std::string TallowTableText(const TallowImageSpec& spec);

// The whole file.
Bytes BuildTallowImage(const TallowImageSpec& spec);

// A ROM image as a Tallow image: one platform firmware module per run of
// blocks of one type (named after the type: BOOT, MAIN, NVRAM, EC, NCB), each
// in packages of at most packageMax bytes that the simulated firmware writes
// back where they came from. Its plain firmware image is the ROM image.
TallowImageSpec TallowSpecOfRom(const Bytes& rom, const std::vector<BlockInfo>& rows, uint32_t packageMax);
