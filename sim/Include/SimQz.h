// The firmware's QZ region update (HXPR type 0x55) over a flash with a
// descriptor: flash.bin is the whole SPI image, its regions listed by the QZ
// profile, and the firmware writes a region itself when the utility commits
// it. sim/README.md describes the profile, its answers and its knobs.
//
// firmware.conf lines (the HXPR handler passes them on):
//   qz-profile on|off             the firmware answers type 0x55 (default off:
//                                 every QZ request is not handled)
//   qz-region TYPE ADDR+LEN WORD  one region of flash.bin, as its block table
//                                 row (at most 17); TYPE 5 is the BIOS region,
//                                 which the block requests (SMI 0x21-0x23)
//                                 then address
//   qz-rxn-region TYPE ADDR+LEN WORD  one row of the RXN recovery table
//   qz-wrm-row CODE ADDR+LEN WORD one row of the WRM table, its Type the
//                                 row's command code (0: the row uploads
//                                 data); without one the WRM table holds the
//                                 qz-region rows of type 14
//   qz-mode N                     the region information's Mode (default 2)
//   qz-info-version N             its Version (default 0)
//   qz-busy N|forever             a commit answers busy N times before it is
//                                 done (default 2), or never stops
//   qz-commit-fail TYPE           the commit of that region type fails
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KivBase.h"

struct SimQzRegion {
  u8 Type = 0;
  u32 Address = 0;
  u32 Length = 0;
  std::string Word;
};

struct SimQzSettings {
  bool Profile = false;
  std::vector<SimQzRegion> Regions;
  std::vector<SimQzRegion> RxnRegions;
  std::vector<SimQzRegion> WrmRows;
  u8 Mode = 2;
  u8 InfoVersion = 0;
  u32 BusyAnswers = 2;
  bool BusyForever = false;
  std::optional<u8> FailCommit;
};

// A qz-* line: false when the key is not one of them or its value cannot be
// read.
bool SimReadQzSetting(const std::string& key, const std::string& value, SimQzSettings* settings);

// Takes the settings (the block requests then address the BIOS region of the
// profile) and forgets the data staged by earlier runs.
void SimQzOpen(const SimQzSettings& settings);

// Answers one type 0x55 request in place (SimHxpr.h); without a QZ profile
// the request stays not handled.
struct SimHxprExchange;
void SimServeQz(SimHxprExchange& exchange);

// The data staged since the last capsule begin (3 a QZ file, 5 the QZ data
// of an image) and that begin's command; false when the last begin was none
// of them, or nothing has come after it. Secure flash keeps them pending
// when it accepts the capsule session.
bool SimQzStagedCapsule(u8* begin, std::vector<u8>* data);

// At the machine's start: writes every region of the profile but the BIOS
// region that the data of a pending QZ capsule wholly cover, from the data
// at the region's address (one trace line each). Null when it wrote one,
// else why it wrote none.
const char* SimQzApplyCapsule(const std::vector<u8>& data);
