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
//   tallow-refuse N STATUS         package N of the run (from 1) answers
//                                  STATUS without writing anything
#pragma once

#include <string>

#include "KivBase.h"

struct SimTallowSettings {
  u16 IoTrapPort = 0;  // 0: none
  u64 MemoryAddress = 0;
  u64 MemoryLength = 0;
  u32 RefusedPackage = 0;  // 0: none
  u16 RefusalStatus = 0;
};

// The firmware.conf lines above: false when the key is not one of them or
// its value cannot be read (value is the rest of the line).
bool SimReadTallowSetting(const std::string& key, const std::string& value, SimTallowSettings* settings);

// Takes the settings and starts the package count afresh.
void SimTallowOpen(const SimTallowSettings& settings);
void SimTallowClose();

// A port write: true when it was the IoTrap's (any value and width reach the
// port; only a 16-bit 0 triggers the firmware), which the caller then leaves
// alone.
bool SimTallowPortOut(u16 port, u32 width, u32 value);
