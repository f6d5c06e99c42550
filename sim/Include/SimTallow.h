// The simulated firmware's Tallow protection: the IoTrap port whose 16-bit
// write of 0 makes the firmware take the package in its Tallow memory (the
// records of TallowFirmwareRecords.h), check it, write its data to the flash
// and leave the status block at the memory's start. The DSDT's "KTNV"
// description, the KTNV data in memory and the Tallow variables are laid
// down by the machine builder (tools/mkmachine/TallowMachine.h); the HXPR
// type 0x72 requests are SimSecureFlash.h's. sim/README.md says it all.
//
// firmware.conf lines:
//   tallow-iotrap PORT             the IoTrap port (none: no IoTrap)
//   tallow-memory ADDRESS+LENGTH   the Tallow memory in physical memory
//   tallow-refuse N STATUS [LINE [FLAGS]]
//                                  package N of the run (from 1) answers
//                                  STATUS (with the terminal line and flags)
//                                  without writing anything
//   tallow-refuse N busy           package N answers busy, writes nothing
//   tallow-refuse N silent         package N is never answered: the memory
//                                  keeps what the utility placed there
//   tallow-qz-pci on               the QZ interface's PCI function (bus 0,
//                                  device 22, function 0) answers its
//                                  configuration reads
#pragma once

#include <string>
#include <vector>

#include "KivBase.h"

struct SimTallowSettings {
  u16 IoTrapPort = 0;  // 0: none
  u64 MemoryAddress = 0;
  u64 MemoryLength = 0;
  u32 RefusedPackage = 0;  // 0: none
  u16 RefusalStatus = 0;
  u16 RefusalLine = 0;
  u8 RefusalFlags = 0;
  bool Silent = false;  // the refused package is never answered
  bool QzPci = false;
};

// The firmware.conf lines above: false when the key is not one of them or
// its value cannot be read (value is the rest of the line).
bool SimReadTallowSetting(const std::string& key, const std::string& value, SimTallowSettings* settings);

// Takes the settings and starts the package count afresh.
void SimTallowOpen(const SimTallowSettings& settings);
void SimTallowClose();

// A port write as the Tallow side sees it: not its port (the PCI address is
// noted and left to the plain trace), a write it took (one to the IoTrap
// port that is no trigger), or the
// trigger, a 16-bit 0 to the IoTrap port. The trigger is an SMI of its own:
// the caller counts it as one and, with the power on, has the firmware
// serve it (SimTallowServePackage).
enum class SimTallowWrite : u8 { NotMine, Taken, Trigger };
SimTallowWrite SimTallowPortOut(u16 port, u32 width, u32 value);
// The package in the Tallow memory checked and applied, the status block
// written.
void SimTallowServePackage();

// A port read the Tallow side answers (the PCI configuration data port for
// the QZ interface, with tallow-qz-pci on): true with the value.
bool SimTallowPortIn(u16 port, u32 width, u32* value);

// A Tallow image as the firmware's HXPR type 0x72 requests take it: the
// image is its own signed form, each package carrying its certificate.
bool SimIsTallowImage(const std::vector<u8>& image);
// A runtime request of a Tallow image: every package's data written to the
// flash at its FlashAddress (an offset of flash.bin), whatever the flash
// enable says, as the firmware writes it itself. Null when done, else why
// not (nothing is written then).
const char* SimTallowApplyImage(const std::vector<u8>& image);
