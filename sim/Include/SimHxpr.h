// The firmware's HXPR handler (SMI 0x26): it checks the request's header,
// dispatches on the record's type and answers in place, as SimFirmware.h's
// handlers do; sim/README.md lists every answer and setting.
#pragma once

#include <string.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ByteReader.h"
#include "HxprRecords.h"
#include "SimFirmware.h"
#include "SimQz.h"
#include "SimSecureFlash.h"

// How the firmware treats one record type, beside its ordinary answer.
enum class SimHxprMode : u8 {
  Answer,       // the ordinary answer
  Unsupported,  // not handled: status 0, the record untouched
  Refuse,       // handled, refused in the record's own terms
  Error,        // handled, the error bit and the message (when there is one)
};

struct SimHxprTypeSetting {
  SimHxprMode Mode = SimHxprMode::Answer;
  std::string Message;  // Error only; empty: no message
};

enum class SimRomIdPolicy : u8 { Allow, Forbid, NoSlice };

// The embedded controller behind the EC requests (type 0x54) and its battery
// answer (type 0x5B).
struct SimEcSettings {
  u32 FlashSize = 0x20000;  // of a new ec-flash.bin; an existing one keeps its own
  u32 EraseUnit = 0x10000;  // answered by the size query
  u8 FailStep = 0;          // the sub-function that fails; 0: none
  u32 FailCount = ~0u;      // how many of its requests fail (from the first)
  bool BatteryLow = false;  // the battery check answers 2
};

struct SimHxprSettings {
  bool Present = true;  // false: no HXPR at all, every request unanswered
  u16 Version = 0x0210;
  std::optional<std::string> Password;  // none: no firmware password
  u16 PasswordLength = 20;
  std::array<SimHxprTypeSetting, 256> Types;  // by type code
  u16 OaResult = 0x0020;                      // done
  u8 OaCode = 0;
  u16 OemAnswer = 1;  // done
  std::string RomIdentityMarker = "$RID";
  u16 RomIdentitySlice = 0x100;
  SimRomIdPolicy RomIdPolicy = SimRomIdPolicy::Allow;
  u32 RomIdSliceOffset = 0;
  u32 RomIdSliceLength = 0x40;
  // Option control: the masks the firmware answers (none: the masks sent,
  // so nothing changes) and the numbered blocks and holes it grants (none:
  // those requested).
  std::optional<u32> OptionEnable;
  std::optional<u32> OptionDisable;
  std::optional<u16> OptionKnBits;
  std::optional<u16> OptionLnBits;
  SimEcSettings Ec;
  SimQzSettings Qz;  // the QZ profile (SimQz.h)
  SimSecureFlashSettings SecureFlash;
};

// One request as a type's handler serves it: the request's bytes (the
// first AnswerBytes are written back), and the status, message and trace
// detail of the answer.
struct SimHxprExchange {
  SimSmi& Smi;
  std::vector<u8>& Request;
  u16 Status = HXPR_RS_SUPPORT;
  std::string Message;
  std::string Detail;  // for the trace line
  bool Refuse = false;
  size_t AnswerBytes = 1024;  // a handler that answers past the first KiB says so (at most Request.size())
};

// "0x" and the value in hexadecimal, as the trace lines show numbers.
std::string SimHex(u64 value);

// The record at an offset of a request, copied out, and copied back in.
template <typename Record>
Record SimRecordAt(const std::vector<u8>& request, size_t at) {
  Record record = {};
  memcpy(&record, request.data() + at, sizeof record);
  return record;
}
template <typename Record>
void SimSetRecordAt(std::vector<u8>& request, size_t at, const Record& record) {
  memcpy(request.data() + at, &record, sizeof record);
}

// The firmware.conf lines of the HXPR handler: false when the key is not
// one of them or its value cannot be read (value is the rest of the line).
bool SimReadHxprSetting(const std::string& key, const std::string& value, SimHxprSettings* settings);

// Takes the settings for the machine at root (the flash log goes to its
// flash-log.txt) and forgets what earlier runs left: password tries, OEM
// activation data, the EC's flash mode (its flash stays in ec-flash.bin).
void SimHxprOpen(const std::string& root, const SimHxprSettings& settings);
void SimHxprClose();
// At the program's exit: an EC still in flash mode leaves the line "ec: left
// in flash mode" in the trace. A controller left there does not run its own
// firmware (keyboard, fans, battery) until a session closes it or the
// machine loses power.
void SimHxprNoteExit();

// Why the firmware does not take the request (its first bytes, as long as
// they are there), or null when it is well formed for that HXPR version.
const char* SimCheckHxprRequest(const ByteReader& request, u16 version);

void SimServeHxpr(SimSmi& smi);
