/*
 * Simulates the firmware's HXPR service on the machine. SimServeHxpr reads a request from physical
 * memory at the caller's EBX, checks its framing against kHxprFrame, picks a handler by the
 * record's type code and writes the answer back to the same address. Per-type settings read
 * through SimReadHxprSetting can make a type unsupported, answered with an error and a message, or
 * refused; a refused request still reaches its handler, with Refuse set. The settings, the root
 * directory, the password failure count, the stored OA data and the embedded controller are shared
 * between requests and are reset together by SimHxprOpen. The EC's flash and the flash log are
 * files under the root.
 */
#include "SimHxpr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "HxprEcRecords.h"
#include "HxprRecords.h"
#include "JeptRecords.h"
#include "OptionControlRecords.h"
#include "SimFraming.h"
#include "SimMachine.h"
#include "SimStorage.h"

namespace {

// What the handler reads of a request: the header, the record and whatever
// follows it up to the longest request (the ROM-ID policy's slice). Only
// the first kAnswerBytes are written back: bulk data at 1024 stay as they
// are unless a handler writes them.
constexpr size_t kRequestBytes = 2048;
constexpr size_t kAnswerBytes = 1024;
// The firmware's texts lie here, clear of every record.
constexpr u16 kMessageOffset = 0x200;
// The number of failed password sends that locks the password out. A right password is never taken
// while locked, so only SimHxprOpen ends a lockout.
constexpr unsigned kPasswordTries = 3;

constinit SimHxprSettings mSettings;
constinit std::string mRoot;
constinit unsigned mPasswordFailures = 0;
// Holds the OA key bytes of the last write that finished. Any answer flagged as returning data
// hands them back, and a finished delete clears them.
constinit std::vector<u8> mOaData;

using Exchange = SimHxprExchange;

template <typename Record>
Record RecordOf(const std::vector<u8>& request) {
  return SimRecordAt<Record>(request, kHxprRecordDataOffset);
}

template <typename Record>
void SetRecord(std::vector<u8>& request, const Record& record) {
  SimSetRecordAt(request, kHxprRecordDataOffset, record);
}

// Copies unaligned bytes with memcpy, so the value is in host byte order.
u64 ReadU64At(const std::vector<u8>& request, size_t at) {
  u64 value = 0;
  memcpy(&value, request.data() + at, sizeof value);
  return value;
}

std::string Hex(u64 value) { return SimHex(value); }

// Bytes the request names by physical address; empty when they are not all
// in memory.
std::vector<u8> ReadBulk(u64 address, u64 length) {
  std::vector<u8> bytes;
  // The 0x11000 cap bounds what one request can pull in. A longer length gives an empty result, as
  // memory outside the machine does.
  if (length > 0x11000 || !SimInPhysicalMemory(address, length)) {
    return bytes;
  }
  bytes.resize(static_cast<size_t>(length));
  // A failed read clears the bytes, so callers see all of them or none.
  if (!SimReadPhysical(address, bytes.data(), bytes.size())) {
    bytes.clear();
  }
  return bytes;
}

// The version goes into the header's Version field, not into the record.
void ServeVersion(Exchange& exchange) {
  const u16 version = mSettings.Version;
  memcpy(exchange.Request.data() + offsetof(HXPR_STRUCT_V2, Version), &version, sizeof version);
  exchange.Detail = "version " + Hex(version);
}

void ServePassword(Exchange& exchange) {
  HxprPasswordRecord record = RecordOf<HxprPasswordRecord>(exchange.Request);
  const bool set = mSettings.Password.has_value();
  const bool locked = mPasswordFailures >= kPasswordTries;
  if (record.SubFunction == PASSWORD_QUERY) {
    // A query reports the password as set only when the type is not refused. The lockout bit shows
    // either way, and Length gives the configured length, not the set password's.
    record.Status = static_cast<u8>((set && !exchange.Refuse ? kPasswordIsSet : 0) | (locked ? kPasswordLockedOut : 0));
    record.Length = mSettings.PasswordLength;
    exchange.Detail = set ? (locked ? "set, locked" : "set") : "none";
  } else {
    // The text runs to its first NUL inside Length; it never reaches the
    // trace.
    const size_t room = exchange.Request.size() - kPasswordTextOffset;
    // Length is clipped to what the buffer holds past the text's offset, so a large Length cannot
    // read past the request buffer.
    const size_t length = record.Length < room ? record.Length : room;
    const char* text = reinterpret_cast<const char*>(exchange.Request.data() + kPasswordTextOffset);
    const std::string entered(text, strnlen(text, length));
    // While the type is refused or no password is set, even the right text counts as a failure.
    // While locked out, nothing more is counted.
    const bool right = set && !locked && !exchange.Refuse && entered == *mSettings.Password;
    if (right) {
      mPasswordFailures = 0;
      record.Status = kPasswordAccepted;
      exchange.Detail = "accepted";
    } else {
      if (!locked) {
        mPasswordFailures++;
      }
      // Example with three tries: the first two wrong sends answer status 0, and the third answers
      // kPasswordLockedOut. Later sends leave the count at 3.
      record.Status = mPasswordFailures >= kPasswordTries ? kPasswordLockedOut : 0;
      exchange.Message = "Invalid password";
      exchange.Detail = "rejected, " + std::to_string(mPasswordFailures) + " of " + std::to_string(kPasswordTries);
    }
  }
  SetRecord(exchange.Request, record);
}

void ServeRomIdPolicy(Exchange& exchange) {
  HxprRomIdPolicyRecord record = RecordOf<HxprRomIdPolicyRecord>(exchange.Request);
  if (record.SubFunction == ROMID_POLICY_ASK) {
    const bool wants = mSettings.RomIdPolicy != SimRomIdPolicy::NoSlice && !exchange.Refuse;
    // Offset and Length carry the configured slice even when the answer is 0 (NoSlice policy or
    // refusal).
    record.Answer = wants ? 3 : 0;
    record.Offset = mSettings.RomIdSliceOffset;
    record.Length = mSettings.RomIdSliceLength;
    exchange.Detail = wants ? "slice " + Hex(record.Offset) + "+" + Hex(record.Length) : "no slice";
  } else {
    // Any sub-function other than the ask is the bypass request itself. Only the Forbid policy or
    // a refusal turns it into an error with a message; Allow and NoSlice both accept it.
    const bool forbid = mSettings.RomIdPolicy == SimRomIdPolicy::Forbid || exchange.Refuse;
    if (forbid) {
      exchange.Status |= HXPR_RS_ERROR;
      exchange.Message = "ROM ID check bypass is not allowed";
    }
    exchange.Detail = "slice " + Hex(record.Offset) + "+" + Hex(record.Length) + (forbid ? ", forbidden" : ", allowed");
  }
  SetRecord(exchange.Request, record);
}

void ServeOemCommand(Exchange& exchange) {
  HXPR_OEM_CMD record = RecordOf<HXPR_OEM_CMD>(exchange.Request);
  // The text's address is the request's own physical address (EBX) plus TextOffset. Text outside
  // memory, or longer than 0x11000, is traced as empty.
  const std::vector<u8> text = ReadBulk(u64{exchange.Smi.Frame->Ebx} + record.TextOffset, record.TextLength);
  // A refused command answers 2; any other answers the configured OemAnswer.
  record.dwRetSts = exchange.Refuse ? 2 : mSettings.OemAnswer;
  SetRecord(exchange.Request, record);
  exchange.Detail =
      "answer " + std::to_string(record.dwRetSts) + ", text " + SimDescribeBytes(text.data(), text.size());
}

void ServeOaKey(Exchange& exchange) {
  HxprOaKeyRecord record = RecordOf<HxprOaKeyRecord>(exchange.Request);
  record.Result = exchange.Refuse ? u16{OA_RESULT_NOT_ALLOWED} : mSettings.OaResult;
  record.Code = mSettings.OaCode;
  // Only a write or delete whose result carries OA_RESULT_DONE changes the stored data. A finished
  // write whose data is not all in memory leaves the store empty.
  if (!exchange.Refuse && record.Op == OA_KEY_WRITE && (record.Result & OA_RESULT_DONE) != 0) {
    mOaData = ReadBulk(record.DataAddress, record.Length);
  } else if (!exchange.Refuse && record.Op == OA_KEY_DELETE && (record.Result & OA_RESULT_DONE) != 0) {
    mOaData.clear();
  }
  if ((record.Result & OA_RESULT_DATA_RETURNED) != 0) {
    // A Length above 0x11000 returns nothing. A shorter store is padded with zeros: 16 stored
    // bytes and Length 32 write 16 data bytes, then 16 zeros.
    std::vector<u8> data(record.Length <= 0x11000 ? record.Length : 0, 0);
    std::copy_n(mOaData.begin(), std::min(data.size(), mOaData.size()), data.begin());
    if (!data.empty() && !SimWritePhysical(record.DataAddress, data.data(), data.size())) {
      // Detail starts here, so the result text added at the end follows this note.
      exchange.Detail = "data outside memory, ";
    }
  }
  SetRecord(exchange.Request, record);
  exchange.Detail += "result " + Hex(record.Result) + ", " + std::to_string(record.Length) + " bytes";
}

void ServeRomIdentity(Exchange& exchange) {
  HxprRomIdentityRecord record = RecordOf<HxprRomIdentityRecord>(exchange.Request);
  const std::string& marker = mSettings.RomIdentityMarker;
  if (record.SubFunction == ROM_IDENTITY_ASK) {
    // An ask clears the whole record first, so a refused ask answers all zeros.
    record = {};
    if (!exchange.Refuse) {
      // The marker's length rides in the sub-function byte next to kRomIdentityLengthGiven, masked
      // to kRomIdentityLengthMask. The marker copy is limited to the Marker field's size.
      record.SubFunction = static_cast<u8>(kRomIdentityLengthGiven | (marker.size() & kRomIdentityLengthMask));
      record.Result = kRomIdentityValid;
      record.SliceLength = mSettings.RomIdentitySlice;
      memcpy(record.Marker, marker.data(), std::min(marker.size(), sizeof record.Marker));
    }
    exchange.Detail = exchange.Refuse ? "no marker" : "marker " + SimDescribeBytes(marker.data(), marker.size());
  } else if (record.SubFunction == ROM_IDENTITY_SLICE) {
    const std::vector<u8> slice =
        ReadBulk(ReadU64At(exchange.Request, kRomIdentityDataAddressOffset), record.SliceLength);
    // The slice must begin with the marker. An empty slice never matches, not even an empty
    // marker.
    const bool matches = !exchange.Refuse && slice.size() >= marker.size() && !slice.empty() &&
                         memcmp(slice.data(), marker.data(), marker.size()) == 0;
    record.Result = matches ? 0 : kRomIdentitySliceError;
    exchange.Detail = "slice " + std::to_string(slice.size()) + " bytes, " + (matches ? "accepted" : "rejected");
  } else {
    // Any other sub-function succeeds unless refused.
    record.Result = exchange.Refuse ? kRomIdentitySliceError : 0;
    exchange.Detail = "marker not in the image";
  }
  SetRecord(exchange.Request, record);
}

// One line per record in the machine's flash-log.txt, its texts in full
// (a command line with a real path is longer than the trace shows as text).
void ServeFlashLog(Exchange& exchange) {
  HxprFlashLogRecord record = RecordOf<HxprFlashLogRecord>(exchange.Request);
  // Both lengths are clipped to their text fields, so a large length cannot read past the record.
  const size_t resultLength = std::min<size_t>(record.ResultTextLength, sizeof record.ResultText);
  const size_t commandLength = std::min<size_t>(record.CommandTextLength, sizeof record.CommandText);
  // The time stamp runs to its first NUL inside its field.
  const std::string line = std::string(record.TimeStamp, strnlen(record.TimeStamp, sizeof record.TimeStamp)) +
                           " code " + std::to_string(record.ResultCode) + " " +
                           SimQuoteBytes(record.ResultText, resultLength) + " command " +
                           SimQuoteBytes(record.CommandText, commandLength) + "\n";
  if (!exchange.Refuse) {
    // A failed append is reported through SimCannotRecord, yet the request is still answered as
    // logged.
    const int error = SimAppendFileBytes(mRoot + "/flash-log.txt", line.data(), line.size());
    if (error != 0) {
      SimCannotRecord("flash-log.txt", error);
    }
  }
  record.Status = exchange.Refuse ? kFlashLogRefused : kFlashLogLogged;
  SetRecord(exchange.Request, record);
  exchange.Detail = exchange.Refuse ? "refused" : "logged";
}

// The firmware wants the steps of its settings, or those asked for; a
// refusing one turns off every step the user named. Numbered blocks and
// holes are granted as requested unless a setting names others.
void ServeOptionControl(Exchange& exchange) {
  const OptionControlMasks sent = RecordOf<OptionControlMasks>(exchange.Request);
  OptionControlMasks answer = sent;
  if (exchange.Refuse) {
    answer = {sent.DisableMask | sent.EnableMask, 0};
  } else {
    // A mask the settings do not name is echoed as sent.
    answer.EnableMask = mSettings.OptionEnable.value_or(sent.EnableMask);
    answer.DisableMask = mSettings.OptionDisable.value_or(sent.DisableMask);
  }
  SetRecord(exchange.Request, answer);
  exchange.Detail = "disable " + Hex(sent.DisableMask) + " enable " + Hex(sent.EnableMask) + ", answered disable " +
                    Hex(answer.DisableMask) + " enable " + Hex(answer.EnableMask);
  const ByteReader view(exchange.Request.data(), exchange.Request.size());
  // Two pair slots follow the masks. A slot that cannot be read, or whose Kind is neither Kn nor
  // Ln, is skipped and left as sent.
  for (u32 i = 0; i < 2; i++) {
    const u32 at = kOptionControlPairsOffset + i * u32{sizeof(OptionSelectionPair)};
    OptionSelectionPair pair = {};
    if (!view.Read(at, &pair) || (pair.Kind != kOptionKnKind && pair.Kind != kOptionLnKind)) {
      continue;
    }
    const bool kn = pair.Kind == kOptionKnKind;
    const std::optional<u16>& granted = kn ? mSettings.OptionKnBits : mSettings.OptionLnBits;
    const u16 requested = pair.RequestedBits;
    // A Kn or Ln setting that is not given grants exactly the requested bits; a refusal grants
    // none.
    pair.FirmwareBits = exchange.Refuse ? u16{0} : granted.value_or(requested);
    memcpy(exchange.Request.data() + at, &pair, sizeof pair);
    exchange.Detail += std::string(kn ? ", kn " : ", ln ") + Hex(requested) + " granted " + Hex(pair.FirmwareBits);
  }
}

// The JEPT set is checked and taken as it comes; this firmware carries out
// none of it, so the trace line is all that it leaves.
void ServeJept(Exchange& exchange) {
  const ByteReader view(exchange.Request.data(), exchange.Request.size());
  JeptPayloadHead head = {};
  JeptCommandSet set = {};
  (void)view.Read(kJeptPayloadOffset, &head);
  const bool start = memcmp(&head, &kJeptStartHead, sizeof head) == 0;
  // A command set counts only if its head matches, the set can be read from the buffer, and its
  // Length is exactly kJeptSetLength.
  const bool commands =
      memcmp(&head, &kJeptSetHead, sizeof head) == 0 && view.Read(kJeptSetOffset, &set) && set.Length == kJeptSetLength;
  u32 status = kJeptAccepted;
  // Malformation is checked before refusal, so a malformed request of a refused type answers 2,
  // not 1.
  if (!start && !commands) {
    status = 2;
    exchange.Detail = "malformed";
  } else if (exchange.Refuse) {
    status = 1;
    exchange.Detail = "refused";
  } else if (start) {
    exchange.Detail = "started";
  } else {
    exchange.Detail = "commands " + Hex(set.Commands) + " kn " + Hex(set.KnBits) + " ln " + Hex(set.LnBits);
  }
  // The status goes into the payload at kJeptStatusOffset, apart from the header's return status.
  memcpy(exchange.Request.data() + kJeptStatusOffset, &status, sizeof status);
}

// The embedded controller: its own flash in the machine's ec-flash.bin,
// programmed between a begin and an end. The chunks carry no offset, so the
// controller keeps one cursor per step, set back by a begin and advanced
// only by a chunk it took.
struct EcController {
  // Set by a begin and cleared by an end. Every step except the size query and begin needs it.
  bool Programming = false;
  u32 EraseAt = 0;
  u32 WriteAt = 0;
  u32 VerifyAt = 0;
  u32 Failures = 0;  // of the failing step so far
  std::vector<u8> Flash;
  // Set on the first EC request after SimHxprOpen, which replaces the whole controller, so the
  // flash is read again from the current root.
  bool Loaded = false;
};
constinit EcController mEc;

std::string EcFlashPath() { return mRoot + "/ec-flash.bin"; }

void StoreEcFlash() {
  // The whole flash is rewritten from offset 0 after each erase or write. If the store fails, the
  // flash in memory keeps the change anyway.
  const int error = SimWriteFileBytes(EcFlashPath(), mEc.Flash.data(), mEc.Flash.size(), 0, true);
  if (error != 0) {
    SimCannotRecord("ec-flash.bin", error);
  }
}

// The flash as the file holds it; a machine without one gets an erased flash
// of the set size.
void LoadEcFlash() {
  if (mEc.Loaded) {
    return;
  }
  mEc.Loaded = true;
  std::optional<std::vector<u8>> bytes = SimReadFileBytes(EcFlashPath());
  if (!bytes) {
    // The erased flash is stored at once, so the machine's file holds it from the first EC request
    // on.
    mEc.Flash.assign(mSettings.Ec.FlashSize, 0xFF);
    StoreEcFlash();
    return;
  }
  mEc.Flash = std::move(*bytes);
}

// The error bit a failing step answers with.
u16 EcFailureOf(u8 subFunction) {
  switch (subFunction) {
    case EC_SUB_BEGIN:
      return EC_STATUS_FLASH_MODE;
    case EC_SUB_ERASE:
      return EC_STATUS_ERASE;
    case EC_SUB_WRITE:
    case EC_SUB_VERIFY:
      return EC_STATUS_WRITE;
    case EC_SUB_END:
      return EC_STATUS_EXIT_PROGRAM;
    // The size query and any unknown step fail with the transmit bit.
    default:
      return EC_STATUS_TRANSMIT;
  }
}

bool EcStepFails(u8 subFunction) {
  // Only the configured step fails, and only on its first FailCount requests. A setting with no
  // count gives FailCount ~0u, so the step fails every time. Failures are counted over the whole
  // session; a begin does not reset them.
  if (mSettings.Ec.FailStep != subFunction || mEc.Failures >= mSettings.Ec.FailCount) {
    return false;
  }
  mEc.Failures++;
  return true;
}

// One step; Status and what the trace says of it.
u16 EcStep(const HxprEcRecord& in, HxprEcRecord* out, const std::vector<u8>& request, std::string* detail) {
  const u32 length = in.Length;
  // Built piece by piece: GCC 12 sees a false overlap in "+" + text at -O3.
  std::string range = "+";
  range += Hex(length);
  // An injected failure comes before every other check, even flash mode, and moves no cursor.
  if (EcStepFails(in.SubFunction)) {
    *detail = "failed as set";
    return EcFailureOf(in.SubFunction);
  }
  switch (in.SubFunction) {
    case EC_SUB_QUERY_SIZE:
      // The size is in whole KiB, rounded down: a 0x10800-byte flash reports 66. The Checksum
      // field carries the erase unit.
      out->Length = static_cast<u32>(mEc.Flash.size() / 1024);
      out->Checksum = mSettings.Ec.EraseUnit;
      *detail = std::to_string(out->Length) + " KB, erase unit " + Hex(out->Checksum);
      return EC_STATUS_DONE;
    case EC_SUB_BEGIN:
      mEc.Programming = true;
      mEc.EraseAt = mEc.WriteAt = mEc.VerifyAt = 0;
      *detail = "flash mode";
      return EC_STATUS_DONE;
    default:
      break;
  }
  if (!mEc.Programming) {
    *detail = "not in flash mode";
    return EC_STATUS_FLASH_MODE;
  }
  if (in.SubFunction == EC_SUB_END) {
    mEc.Programming = false;
    *detail = "left flash mode";
    return EC_STATUS_DONE;
  }
  if (in.SubFunction == EC_SUB_ERASE) {
    *detail = "erase " + Hex(mEc.EraseAt) + range;
    // Erase needs a nonzero length that fits from the cursor, and the erase unit is not checked.
    // With a 64 KiB flash and EraseAt 0xF000, length 0x1000 fits, but 0x2000 fails and erases
    // nothing.
    if (length == 0 || length > mEc.Flash.size() - mEc.EraseAt) {
      return EC_STATUS_ERASE;
    }
    std::fill_n(mEc.Flash.begin() + mEc.EraseAt, length, 0xFF);
    mEc.EraseAt += length;
    StoreEcFlash();
    return EC_STATUS_DONE;
  }
  if (in.SubFunction != EC_SUB_WRITE && in.SubFunction != EC_SUB_VERIFY) {
    *detail = "unknown step";
    // An unknown step in flash mode answers status 0, with no bit set.
    return 0;
  }
  const bool write = in.SubFunction == EC_SUB_WRITE;
  u32& at = write ? mEc.WriteAt : mEc.VerifyAt;
  *detail = (write ? "write " : "verify ") + Hex(at) + range;
  const std::vector<u8> data = ReadBulk(ReadU64At(request, kEcDataAddressOffset), length);
  // The chunk must be read whole. A missing byte makes it a transmit failure, and the cursor stays
  // where it was.
  if (length == 0 || data.size() != length) {
    *detail += ", no data";
    return EC_STATUS_TRANSMIT;
  }
  u32 sum = 0;
  // The data is summed as 32-bit words, ignoring a tail of fewer than 4 bytes, and the request
  // carries the sum's complement. Example: words 1 and 2 sum to 3, so Checksum must be ~3 =
  // 0xFFFFFFFC.
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    u32 word;
    memcpy(&word, data.data() + i, sizeof word);
    sum += word;
  }
  if (in.Checksum != ~sum) {
    *detail += ", checksum mismatch";
    return EC_STATUS_CHECKSUM;
  }
  // The range is checked after the checksum, so a chunk that both runs past the end and has a bad
  // sum reports the checksum.
  if (length > mEc.Flash.size() - at) {
    *detail += ", past the end";
    return EC_STATUS_WRITE;
  }
  if (write) {
    // Programming only clears bits: a chunk over unerased bytes shows up at
    // the verify.
    for (u32 i = 0; i < length; i++) {
      // An erased 0xFF byte takes the data as it is, while a bit already 0 stays 0 whatever the
      // data holds.
      mEc.Flash[at + i] &= data[i];
    }
    StoreEcFlash();
  } else if (memcmp(mEc.Flash.data() + at, data.data(), length) != 0) {
    *detail += ", differs";
    return EC_STATUS_WRITE;
  }
  // Only a write or verify that succeeds moves its own cursor. Write and verify each keep one, so
  // a verify pass walks the flash from 0 after a begin.
  at += length;
  return EC_STATUS_DONE;
}

void ServeEc(Exchange& exchange) {
  LoadEcFlash();
  const HxprEcRecord in = RecordOf<HxprEcRecord>(exchange.Request);
  HxprEcRecord out = in;
  if (exchange.Refuse) {
    // A refusal answers the flash-mode bit without running the step, so no cursor and no flash
    // byte changes.
    out.Status = EC_STATUS_FLASH_MODE;
    exchange.Detail = "EC 0x4, refused";
  } else {
    std::string detail;
    out.Status = EcStep(in, &out, exchange.Request, &detail);
    exchange.Detail = "EC " + Hex(out.Status) + ", " + detail;
  }
  SetRecord(exchange.Request, out);
}

void ServeEcBattery(Exchange& exchange) {
  HxprEcBatteryRecord record = RecordOf<HxprEcBatteryRecord>(exchange.Request);
  // A refusal also answers refused, but only the low-battery setting adds the message.
  const bool low = mSettings.Ec.BatteryLow || exchange.Refuse;
  record.Answer = low ? EC_BATTERY_REFUSED : 0;
  if (mSettings.Ec.BatteryLow) {
    exchange.Message = "Battery too low for an EC update";
  }
  SetRecord(exchange.Request, record);
  exchange.Detail = low ? "battery low" : "battery good";
}

// SubOffset and SubWidth locate the sub-function for the trace line only. Its bytes are read into
// a zeroed u64, so SubWidth 0 traces it as 0.
struct TypeHandler {
  u8 TypeCode;
  u32 SubOffset;  // of the sub-function in the request; 0: none
  u32 SubWidth;
  void (*Serve)(Exchange& exchange);
};
// A type not listed here is traced as not served, even when its framing passes.
constexpr TypeHandler kTypeHandlers[] = {
    {HXPR_TYPE_VERSION, 0, 0, ServeVersion},
    {HXPR_TYPE_PASSWORD, kHxprRecordDataOffset + offsetof(HxprPasswordRecord, SubFunction), 1, ServePassword},
    {HXPR_TYPE_ROMID_POLICY, kHxprRecordDataOffset, 1, ServeRomIdPolicy},
    {HXPR_TYPE_OEM_CMD, kHxprRecordDataOffset, 2, ServeOemCommand},
    {HXPR_TYPE_OA_KEY, kHxprRecordDataOffset, 1, ServeOaKey},
    {HXPR_TYPE_ROM_IDENTITY, kHxprRecordDataOffset, 1, ServeRomIdentity},
    {HXPR_TYPE_FLASH_LOG, 0, 0, ServeFlashLog},
    {HXPR_TYPE_OPTION_CONTROL, 0, 0, ServeOptionControl},
    {HXPR_TYPE_JEPT, kJeptPayloadOffset, 4, ServeJept},
    {HXPR_TYPE_EC_UPDATE, kHxprRecordDataOffset, 1, ServeEc},
    {HXPR_TYPE_EC_BATTERY, kHxprRecordDataOffset, 1, ServeEcBattery},
    {HXPR_TYPE_QZ_REGION, kHxprRecordDataOffset + 1, 1, SimServeQz},
    {HXPR_TYPE_SECURE_FLASH, kHxprRecordDataOffset, 1, SimServeSecureFlash},
    {HXPR_TYPE_KEYED_STRINGS, 0, 0, SimServeKeyedStrings},
    {HXPR_TYPE_TALLOW, kHxprRecordDataOffset, 1, SimServeTallow},
};

const TypeHandler* HandlerOf(u8 typeCode) {
  for (const TypeHandler& handler : kTypeHandlers) {
    if (handler.TypeCode == typeCode) {
      return &handler;
    }
  }
  return nullptr;
}

// The numbered option-control forms: the Kn pair (Kind 0 or Kn) and the Ln
// pair (0 or Ln), not both empty, where the end mark would stand.
bool OptionPairsInPlace(const ByteReader& request, const HXPR_STRUCT_V2& header) {
  u32 kn = 0;
  u32 ln = 0;
  // Both slots are read as 32-bit kinds. If both are empty this gives false, and the request must
  // then carry the end mark.
  return header.Size == kOptionControlRequestSize && request.ReadU32(kOptionControlPairsOffset, &kn) &&
         request.ReadU32(kOptionControlPairsOffset + sizeof(OptionSelectionPair), &ln) &&
         (kn == 0 || kn == kOptionKnKind) && (ln == 0 || ln == kOptionLnKind) && (kn | ln) != 0;
}

// An EC write or verify carries its data's address where the end mark would
// stand; Size still counts the end mark.
bool EcDataReplacesEndMark(const HxprTypeRecord& record, const ByteReader& request) {
  u8 sub = 0;
  return record.TypeCode == HXPR_TYPE_EC_UPDATE && request.ReadU8(kHxprRecordDataOffset, &sub) &&
         (sub == EC_SUB_WRITE || sub == EC_SUB_VERIFY);
}

// Where a request legitimately has no end mark behind its record: the
// password text takes its place (Size ends at the text), the ROM identity
// slice request carries the slice's address there, as an EC write or verify
// carries its data's, and option control its numbered forms. The Tallow
// information and record exchange keep the end mark and count their block
// behind it.
bool EndMarkReplaced(const HXPR_STRUCT_V2& header, const HxprTypeRecord& record, const ByteReader& request) {
  if (SimTallowBlockBehindEndMark(header, record, request)) {
    return true;
  }
  if (record.TypeCode == HXPR_TYPE_OPTION_CONTROL) {
    return OptionPairsInPlace(request, header);
  }
  u8 sub = 0;
  if (EcDataReplacesEndMark(record, request)) {
    return header.Size == kEcRecordEnd + 4;
  }
  if (record.TypeCode == HXPR_TYPE_PASSWORD &&
      request.ReadU8(kHxprRecordDataOffset + offsetof(HxprPasswordRecord, SubFunction), &sub) && sub == PASSWORD_SEND) {
    // For a password send, Size must end exactly where the text starts.
    return header.Size == kPasswordTextOffset;
  }
  // A ROM identity slice request is accepted here whatever its Size.
  return record.TypeCode == HXPR_TYPE_ROM_IDENTITY && request.ReadU8(kHxprRecordDataOffset, &sub) &&
         sub == ROM_IDENTITY_SLICE;
}

const char* CheckType(const HXPR_STRUCT_V2& header, const HxprTypeRecord& record) {
  // A known type must also arrive with the request kind that belongs to it.
  if (FindHxprType(record.TypeCode) == nullptr) {
    return "unknown type";
  }
  return header.HxprRequestKind != HxprRequestKindOf(record.TypeCode) ? "kind does not match the type" : nullptr;
}

// The QZ requests size their records themselves.
bool TypeUnitSize(u8 typeCode, u16 version, u16* unitSize) {
  *unitSize = HxprUnitSize(typeCode, version);
  // Returning false makes SimCheckFramedRequest skip the unit-size comparison for QZ records.
  return typeCode != HXPR_TYPE_QZ_REGION;
}

// NoEntry makes a record that cannot be read report as an unknown type.
constexpr SimFrameRules kHxprFrame = {
    .Signature = HXPR_SIGNATURE,
    .EndMark = HXPR_END_MARK,
    .NoEntry = "unknown type",
    .CheckKind = CheckType,
    .UnitSize = TypeUnitSize,
    .BadSize = "bad record size",
    .EndMarkReplaced = EndMarkReplaced,
};

// The shared firmware.conf number reader (SimFirmware.h) for the fields
// below.
template <typename Value>
bool ReadInto(const std::string& value, Value* into) {
  return SimReadNumber(value, into);
}

// "TYPE" or "TYPE MESSAGE": the type code and the rest.
bool ReadTypeSetting(const std::string& value, SimHxprMode mode, SimHxprSettings* settings) {
  // The type must be one FindHxprType knows. Only the error mode may carry a message.
  const size_t space = value.find(' ');
  u8 type = 0;
  if (!ReadInto(value.substr(0, space), &type) || FindHxprType(type) == nullptr) {
    return false;
  }
  const std::string message = space == std::string::npos ? "" : value.substr(value.find_first_not_of(' ', space));
  if (!message.empty() && mode != SimHxprMode::Error) {
    return false;
  }
  // The message is cut to kHxprMessageMaxLength, and a later line for the same type replaces an
  // earlier one.
  settings->Types[type] = {mode, message.substr(0, kHxprMessageMaxLength)};
  return true;
}

// "STEP" or "STEP COUNT": the step's requests fail (the first COUNT of them).
bool ReadEcFailure(const std::string& value, SimEcSettings* ec) {
  const struct {
    const char* Name;
    u8 SubFunction;
  } kSteps[] = {{"begin", EC_SUB_BEGIN},     {"write", EC_SUB_WRITE}, {"end", EC_SUB_END},
                {"size", EC_SUB_QUERY_SIZE}, {"erase", EC_SUB_ERASE}, {"verify", EC_SUB_VERIFY}};
  const size_t space = value.find(' ');
  const std::string step = value.substr(0, space);
  // With no count in the value, the step fails on every request.
  ec->FailCount = ~0u;
  if (space != std::string::npos && !ReadInto(value.substr(space + 1), &ec->FailCount)) {
    return false;
  }
  for (const auto& row : kSteps) {
    if (step == row.Name) {
      ec->FailStep = row.SubFunction;
      return true;
    }
  }
  return false;
}

// Rejects empty values and any value holding a space.
bool OneWord(const std::string& value) { return !value.empty() && value.find(' ') == std::string::npos; }

bool ReadRomIdPolicy(const std::string& value, SimHxprSettings* settings) {
  const struct {
    const char* Name;
    SimRomIdPolicy Policy;
  } kPolicies[] = {
      {"allow", SimRomIdPolicy::Allow}, {"forbid", SimRomIdPolicy::Forbid}, {"no-slice", SimRomIdPolicy::NoSlice}};
  for (const auto& row : kPolicies) {
    if (value == row.Name) {
      settings->RomIdPolicy = row.Policy;
      return true;
    }
  }
  return false;
}

// "OFFSET+LENGTH".
bool ReadRomIdSlice(const std::string& value, SimHxprSettings* settings) {
  const size_t plus = value.find('+');
  return plus != std::string::npos && ReadInto(value.substr(0, plus), &settings->RomIdSliceOffset) &&
         ReadInto(value.substr(plus + 1), &settings->RomIdSliceLength);
}

using Settings = SimHxprSettings;
// Each row maps a setting key to a reader that fills the settings and reports whether the value is
// valid.
constexpr SimSettingRow<Settings> kSettingRows[] = {
    {"hxpr", [](const std::string& v, Settings* s) { return SimReadSwitch(v, &s->Present); }},
    {"hxpr-version", [](const std::string& v, Settings* s) { return ReadInto(v, &s->Version); }},
    {"hxpr-unsupported",
     [](const std::string& v, Settings* s) { return ReadTypeSetting(v, SimHxprMode::Unsupported, s); }},
    {"hxpr-refuse", [](const std::string& v, Settings* s) { return ReadTypeSetting(v, SimHxprMode::Refuse, s); }},
    {"hxpr-error", [](const std::string& v, Settings* s) { return ReadTypeSetting(v, SimHxprMode::Error, s); }},
    {"firmware-password",
     [](const std::string& v, Settings* s) {
       s->Password = v;
       return OneWord(v);
     }},
    {"firmware-password-length",
     [](const std::string& v, Settings* s) { return ReadInto(v, &s->PasswordLength) && s->PasswordLength != 0; }},
    {"oa-result", [](const std::string& v, Settings* s) { return ReadInto(v, &s->OaResult); }},
    {"oa-code", [](const std::string& v, Settings* s) { return ReadInto(v, &s->OaCode); }},
    {"oem-answer", [](const std::string& v, Settings* s) { return ReadInto(v, &s->OemAnswer); }},
    {"rom-identity-marker",
     [](const std::string& v, Settings* s) {
       s->RomIdentityMarker = v;
       return OneWord(v) && v.size() <= sizeof HxprRomIdentityRecord::Marker;
     }},
    {"rom-identity-slice", [](const std::string& v, Settings* s) { return ReadInto(v, &s->RomIdentitySlice); }},
    {"romid-policy", ReadRomIdPolicy},
    {"option-control-enable",
     [](const std::string& v, Settings* s) { return ReadInto(v, &s->OptionEnable.emplace()); }},
    {"option-control-disable",
     [](const std::string& v, Settings* s) { return ReadInto(v, &s->OptionDisable.emplace()); }},
    {"option-control-kn", [](const std::string& v, Settings* s) { return ReadInto(v, &s->OptionKnBits.emplace()); }},
    {"option-control-ln", [](const std::string& v, Settings* s) { return ReadInto(v, &s->OptionLnBits.emplace()); }},
    {"ec-flash-size",
     [](const std::string& v, Settings* s) { return ReadInto(v, &s->Ec.FlashSize) && s->Ec.FlashSize != 0; }},
    {"ec-erase-unit", [](const std::string& v, Settings* s) { return ReadInto(v, &s->Ec.EraseUnit); }},
    {"ec-battery",
     [](const std::string& v, Settings* s) {
       s->Ec.BatteryLow = v == "low";
       return v == "low" || v == "good";
     }},
    {"ec-fail", [](const std::string& v, Settings* s) { return ReadEcFailure(v, &s->Ec); }},
    {"romid-slice", ReadRomIdSlice},
};

}  // namespace

// Gives lowercase hex with a 0x prefix and no padding: 255 gives "0xff".
std::string SimHex(u64 value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool SimReadHxprSetting(const std::string& key, const std::string& value, SimHxprSettings* settings) {
  // Keys starting with "qz-" go only to the QZ reader, and its answer is final. Secure-flash keys
  // are tried next, and anything left goes to the table.
  if (key.rfind("qz-", 0) == 0) {
    return SimReadQzSetting(key, value, &settings->Qz);
  }
  if (SimReadSecureFlashSetting(key, value, &settings->SecureFlash)) {
    return true;
  }
  return SimReadSettingRow(kSettingRows, key, value, settings);
}

// Replaces all shared state, the EC controller included, and opens the QZ and secure-flash
// services with their own settings.
void SimHxprOpen(const std::string& root, const SimHxprSettings& settings) {
  mSettings = settings;
  mRoot = root;
  mPasswordFailures = 0;
  mOaData.clear();
  mEc = EcController{};
  SimQzOpen(settings.Qz);
  SimSecureFlashOpen(root, settings.SecureFlash);
}

// Closing is opening with an empty root and default settings.
void SimHxprClose() { SimHxprOpen("", SimHxprSettings{}); }

void SimHxprNoteExit() {
  // Called as the simulated program exits. A begin that never got its end shows up in the trace.
  if (mEc.Programming) {
    SimTrace("ec: left in flash mode");
  }
}

const char* SimCheckHxprRequest(const ByteReader& request, u16 version) {
  return SimCheckFramedRequest(request, version, kHxprFrame);
}

void SimServeHxpr(SimSmi& smi) {
  const u64 at = smi.Frame->Ebx;
  std::vector<u8> request(kRequestBytes, 0);
  // Without the first kAnswerBytes nothing is answered, and memory stays as it was.
  if (!SimReadPhysical(at, request.data(), kAnswerBytes)) {
    SimTrace("hxpr: request outside memory, unanswered");
    return;
  }
  // The longest requests reach past the first KiB; a buffer that ends
  // earlier holds none of them.
  (void)SimReadPhysical(at + kAnswerBytes, request.data() + kAnswerBytes, kRequestBytes - kAnswerBytes);
  const ByteReader view(request.data(), request.size());
  // A record that cannot be read stays zeroed, so the trace shows type 0.
  HxprTypeRecord record = {};
  (void)view.Read(kHxprRecordOffset, &record);
  const TypeHandler* handler = HandlerOf(record.TypeCode);
  // The sub-function is read before any check, so every trace line names it, even for requests
  // turned away below.
  u64 sub = 0;
  if (handler != nullptr && handler->SubWidth != 0) {
    memcpy(&sub, request.data() + handler->SubOffset, handler->SubWidth);
  }
  // Without HXPR, and for a request that fails its framing or is not served, nothing is written
  // back; the traced status 0x0 is not stored.
  if (!mSettings.Present) {
    SimTrace("hxpr type 0x%02x sub %llu: status 0x0 (no HXPR)", record.TypeCode, static_cast<unsigned long long>(sub));
    return;
  }
  if (const char* reason = SimCheckHxprRequest(view, mSettings.Version)) {
    SimTrace("hxpr type 0x%02x sub %llu: status 0x0 (%s)", record.TypeCode, static_cast<unsigned long long>(sub),
             reason);
    return;
  }
  const SimHxprTypeSetting& setting = mSettings.Types[record.TypeCode];
  if (handler == nullptr || setting.Mode == SimHxprMode::Unsupported) {
    SimTrace("hxpr type 0x%02x sub %llu: status 0x0 (not served)", record.TypeCode,
             static_cast<unsigned long long>(sub));
    return;
  }
  Exchange exchange{smi, request};
  // An error-mode type never reaches its handler. The request goes back as sent, plus the error
  // bit and the configured message.
  if (setting.Mode == SimHxprMode::Error) {
    exchange.Status |= HXPR_RS_ERROR;
    exchange.Message = setting.Message;
    exchange.Detail = "error";
  } else {
    exchange.Refuse = setting.Mode == SimHxprMode::Refuse;
    handler->Serve(exchange);
  }
  // A message rewrites the header's Size field to kMessageOffset, and the text is written there
  // after the answer.
  if (!exchange.Message.empty()) {
    exchange.Status |= HXPR_RS_MESSAGE;
    const u16 messageAt = kMessageOffset;
    memcpy(request.data() + offsetof(HXPR_STRUCT_V2, Size), &messageAt, sizeof messageAt);
  }
  memcpy(request.data() + offsetof(HXPR_STRUCT_V2, dwRetuenStatus), &exchange.Status, sizeof exchange.Status);
  (void)SimWritePhysical(at, request.data(), std::min(exchange.AnswerBytes, request.size()));
  if (!exchange.Message.empty()) {
    (void)SimWritePhysical(at + kMessageOffset, exchange.Message.c_str(), exchange.Message.size() + 1);
  }
  // Example trace: "hxpr type 0x05 sub 1: status 0x0 (accepted)".
  SimTrace("hxpr type 0x%02x sub %llu: status 0x%x (%s)", record.TypeCode, static_cast<unsigned long long>(sub),
           exchange.Status, exchange.Detail.c_str());
}
