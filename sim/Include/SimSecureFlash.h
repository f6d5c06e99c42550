// The firmware's secure-flash requests (HXPR type 0x70), its keyed string
// table (type 0x71) and the Tallow requests (type 0x72), served for the HXPR
// handler (SimHxpr.h); sim/README.md lists every answer and setting.
//
// The signed image both kinds upload is reassembled in the machine's
// secure-image.bin. The set method checks it and then either records a
// pending capsule or recovery request (pending-capsule.bin and
// pending-capsule.txt), which the machine's next start applies
// (SimApplyPendingUpdate), or, at runtime, writes the image's payload over
// the whole flash.
#pragma once

#include <string>
#include <vector>

#include "ByteReader.h"
#include "HxprRecords.h"
#include "KivBase.h"

// What the Tallow information request answers.
enum class SimTallowInfo : u8 {
  Off,         // answered (1), the content says the protection is off
  On,          // answered (1), the content says it is on
  Refuse,      // answer 2
  Unanswered,  // answer 0, the block untouched
};

struct SimKeyedString {
  u8 Key;
  std::string Name;  // up to 16 bytes; 16 are sent without a terminator
  std::string Data;  // up to 256 bytes
};

struct SimSecureFlashSettings {
  bool Enabled = false;                      // false: type 0x70 is not served, so no policy
  u8 OtherMethods = 0;                       // the policy's method bits for all but the boot block
  u8 BootMethods = 0;                        // and for the boot block
  bool RefuseSetMethod = false;              // the set method answers ErrorCode 2 (both types)
  bool RefusePieces = false;                 // every image piece is left busy (both types)
  std::vector<SimKeyedString> KeyedStrings;  // none: the table is absent
  SimTallowInfo TallowInfo = SimTallowInfo::Off;
  u8 TallowActive = 2;  // the active query's answer byte
};

// The firmware.conf lines of these requests: false when the key is not one
// of them or its value cannot be read.
bool SimReadSecureFlashSetting(const std::string& key, const std::string& value, SimSecureFlashSettings* settings);

// Takes the settings for the machine at root and forgets an earlier upload
// (secure-image.bin is started afresh by the next piece at offset 0).
void SimSecureFlashOpen(const std::string& root, const SimSecureFlashSettings& settings);
void SimSecureFlashClose();

// The firmware's start on the open machine: a pending capsule or recovery
// update is checked (its files, the size the set method accepted, the test
// signature, a payload of the flash's size, sections it knows) and its
// sections written over the flash as the block table lays them out, the
// machine's ROM and SLP holes kept where it writes; a refused one leaves
// the flash as it is. Either way the pending files are removed. One trace
// line per step; nothing without pending files.
void SimApplyPendingUpdate();

struct SimHxprExchange;
void SimServeSecureFlash(SimHxprExchange& exchange);
void SimServeKeyedStrings(SimHxprExchange& exchange);
void SimServeTallow(SimHxprExchange& exchange);

// The Tallow information and record exchange carry their block behind the
// end mark, and Size counts it.
bool SimTallowBlockBehindEndMark(const HXPR_STRUCT_V2& header, const HxprTypeRecord& record, const ByteReader& request);
