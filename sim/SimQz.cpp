/*
 * Simulates a firmware's QZ flash-update service, which the HXPR exchange reaches through
 * SimServeQz. SimServeQz first checks the profile, the record version and the unit size, then
 * dispatches on the sub-function. Info, table and region answers come from the settings, while
 * block erase, write and read act directly on flash.bin. Extended commands go through
 * ServeCommand: each begin clears the staged data, chunks append to it, and a commit copies one
 * region's staged bytes into flash. SimQzOpen, each begin and the finish command reset the shared
 * staging state. After a capsule begin, SimQzStagedCapsule hands the staged bytes out, and
 * SimQzApplyCapsule later writes them, region by region.
 */
#include "SimQz.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "HxprRecords.h"
#include "QzRecords.h"
#include "QzRegion.h"
#include "SimFirmware.h"
#include "SimFlash.h"
#include "SimHxpr.h"
#include "SimMachine.h"

namespace {

// Copied by SimQzOpen; every answer and every commit reads its regions and knobs from here.
constinit SimQzSettings mSettings;
// The data chunks since the last begin, in the order they came: the QZ data
// of the image, which starts with its first region, so a region's bytes lie
// at its own address in them.
constinit std::vector<u8> mStaged;
// Busy answers given so far to the running commit of each region.
constinit std::array<u32, 256> mCommitPolls = {};
// The capsule begin (3 a QZ file, 5 the QZ data of an image) the staged data
// came after; 0 when they came after another begin or none.
constinit u8 mCapsuleBegin = 0;

template <typename Record>
Record DataOf(const std::vector<u8>& request) {
  return SimRecordAt<Record>(request, kHxprRecordDataOffset);
}

template <typename Record>
void SetData(std::vector<u8>& request, const Record& record) {
  SimSetRecordAt(request, kHxprRecordDataOffset, record);
}

// Copied byte by byte from the record header, so the request needs no particular alignment.
u16 UnitSizeOf(const std::vector<u8>& request) {
  u16 unit = 0;
  memcpy(&unit, request.data() + kHxprRecordOffset + offsetof(HxprTypeRecord, UnitSize), sizeof unit);
  return unit;
}

// The first region of that type; any later duplicate is never found.
const SimQzRegion* RegionOf(u8 type) {
  for (const SimQzRegion& region : mSettings.Regions) {
    if (region.Type == type) {
      return &region;
    }
  }
  return nullptr;
}

void PutRow(std::vector<u8>& request, size_t at, const SimQzRegion& region) {
  QzBlockEntry row = {};
  // The Cmd field is filled without a terminator when the word fills it; ReadRegion keeps words to
  // that size, so none is cut.
  memcpy(row.Cmd, region.Word.data(), std::min(region.Word.size(), sizeof row.Cmd));
  snprintf(row.Description, sizeof row.Description, "%s region", region.Word.c_str());
  row.Addr = region.Address;
  row.Size = region.Length;
  row.Type = region.Type;
  memcpy(request.data() + at, &row, sizeof row);
}

// A table of rows at rowsAt with its count at countAt; the answer reaches
// past the first KiB.
void PutTable(SimHxprExchange& exchange, const std::vector<SimQzRegion>& rows, size_t countAt, size_t rowsAt) {
  std::vector<u8>& request = exchange.Request;
  // ReadRegion caps each list at kQzMaxBlockRows, and a table is built from one list only, so the
  // count fits.
  const u16 count = static_cast<u16>(rows.size());
  memcpy(request.data() + countAt, &count, sizeof count);
  for (size_t i = 0; i < rows.size(); i++) {
    PutRow(request, rowsAt + i * sizeof(QzBlockEntry), rows[i]);
  }
  exchange.AnswerBytes = request.size();
}

// The info the firmware answers: the runtime part of the QZ data is all
// that stands in front of the BIOS region.
HXPR_QZ_INFO InfoAnswer(u8 sub) {
  // Without a BIOS region, the runtime length and the region fields all stay 0.
  HXPR_QZ_INFO info = {};
  info.bReturnStatus = kQzDone;
  info.SubFunction = sub;
  if (const SimQzRegion* bios = RegionOf(QZ_REGION_BIOS)) {
    info.QZRuntimeLength = bios->Address;
    info.BiosRegionBase = bios->Address;
    info.BiosRegionLength = bios->Length;
  }
  return info;
}

bool ReadBytesAt(u64 address, u32 length, std::vector<u8>* bytes) {
  // Capped at one chunk, so no request can make this allocate more than kQzChunkSize bytes.
  if (length > kQzChunkSize) {
    return false;
  }
  bytes->assign(length, 0);
  return SimReadPhysical(address, bytes->data(), length);
}

// A commit (or its poll): busy while the knob says so, then the staged bytes
// of the region go into flash.bin.
u8 Commit(u8 region, u16* flags, std::string* detail) {
  *detail += " region " + std::to_string(region);
  // A region set to fail is refused on every call before busy answers are counted, so it never
  // reports busy.
  if (mSettings.FailCommit && *mSettings.FailCommit == region) {
    *detail += ": refused";
    return QZ_EXT_FAILED;
  }
  // Counted per region, so a poll of one region does not use up another's busy answers. With
  // BusyAnswers 2, the first two calls answer busy as polls goes 0 to 1 to 2, and the third writes
  // and resets polls to 0.
  u32& polls = mCommitPolls[region];
  if (mSettings.BusyForever || polls < mSettings.BusyAnswers) {
    polls++;
    *flags |= QZ_RESULT_BUSY;
    *detail += ": busy";
    return QZ_EXT_PROCESSED;
  }
  polls = 0;
  const SimQzRegion* target = RegionOf(region);
  // The BIOS region belongs to the signed capsule and is never a commit target.
  if (target == nullptr || region == QZ_REGION_BIOS) {
    *detail += ": no such region";
    return QZ_EXT_FAILED;
  }
  // Widened to 64 bits so the sum cannot wrap. A region at 0x10000 of length 0x8000 needs at least
  // 0x18000 staged bytes.
  if (u64{target->Address} + target->Length > mStaged.size()) {
    *detail += ": not staged";
    return QZ_EXT_FAILED;
  }
  if (!SimFlashReplaceRegion(target->Address, mStaged.data() + target->Address, target->Length)) {
    *detail += ": failed (host I/O)";
    return QZ_EXT_FAILED;
  }
  *detail += ": written " + SimHex(target->Address) + "+" + SimHex(target->Length);
  return QZ_EXT_PROCESSED;
}

u8 ServeCommand(const QzExtRequest& in, u16* flags, std::string* detail) {
  const u8 command = in.Command;
  *detail = "command " + SimHex(command);
  switch (command) {
    case QZ_CMD_BEGIN:
    case QZ_CMD_FILE_CAPSULE:
    case QZ_CMD_DATA_CAPSULE:
    case QZ_CMD_WRM_BEGIN:
      // Every begin starts the data afresh and announces its 4 KiB blocks.
      mStaged.clear();
      mCommitPolls.fill(0);
      // Only the two capsule begins are remembered; a plain or WRM begin leaves nothing for
      // SimQzStagedCapsule to hand out.
      mCapsuleBegin = command == QZ_CMD_FILE_CAPSULE || command == QZ_CMD_DATA_CAPSULE ? command : 0;
      *detail += ", " + std::to_string(u32{in.Blocks}) + " blocks";
      return QZ_EXT_PROCESSED;
    case QZ_CMD_CHUNK:
    case QZ_CMD_SIGNED_CHUNK: {
      std::vector<u8> data;
      // A chunk must state its end as its start plus its length, and its bytes must lie in
      // physical memory.
      if (!ReadBytesAt(in.DataAddress, in.Length, &data) || u32{in.EndAddress} != in.DataAddress + in.Length) {
        *detail += ": data outside memory";
        return QZ_EXT_FAILED;
      }
      // Signed chunks skip the checksum and are never staged; only plain chunks build the image
      // that commits copy from.
      if (command == QZ_CMD_CHUNK && QzWordChecksum(data.data(), in.Length) != in.Checksum) {
        *detail += ": checksum differs";
        return QZ_EXT_FAILED;
      }
      *detail += " chunk " + std::to_string(command == QZ_CMD_CHUNK ? mStaged.size() / kQzChunkSize : u32{in.Index});
      if (command == QZ_CMD_CHUNK) {
        mStaged.insert(mStaged.end(), data.begin(), data.end());
      }
      return QZ_EXT_PROCESSED;
    }
    case QZ_CMD_COMMIT:
    case QZ_CMD_POLL:
    // The after-failure variants of commit and poll are served exactly as the first tries.
    case QZ_CMD_COMMIT + kQzCommandAfterFailure:
    case QZ_CMD_POLL + kQzCommandAfterFailure:
      return Commit(in.Region, flags, detail);
    case QZ_CMD_FINISH:
      // Clears the staging as a begin does, so SimQzStagedCapsule finds nothing after a finish.
      mStaged.clear();
      mCommitPolls.fill(0);
      mCapsuleBegin = 0;
      return QZ_EXT_PROCESSED;
    case QZ_CMD_WRM_MASK:
      *detail += ", mask " + SimHex(in.DataAddress);
      return QZ_EXT_PROCESSED;
    case QZ_CMD_LOCAL_UPDATE:
    case QZ_CMD_SIGNED_START:
    case QZ_CMD_SIGNED_END:
      return QZ_EXT_PROCESSED;
    case QZ_CMD_18:
      *detail += " region " + std::to_string(in.Region) + ", " + std::to_string(u32{in.Blocks}) + " blocks";
      return QZ_EXT_PROCESSED;
    default:
      *detail += ": unknown";
      // Only an unknown command answers UNTOUCHED; every known one gives PROCESSED or FAILED.
      return QZ_EXT_UNTOUCHED;
  }
}

// Sub-functions 6 to 8: the firmware erases, writes (NOR-fashion: bits only
// clear) or reads flash.bin at the address, the whole SPI image. The data
// of a write or read lie at the buffer (Ebx) + 1024. Answers 1 when done,
// else leaves ReturnStatus 0.
void ServeFlashAccess(SimHxprExchange& exchange, u8 sub) {
  std::vector<u8>& request = exchange.Request;
  std::string* const detail = &exchange.Detail;
  // The record must be large enough to hold a QzFlashAccess, or nothing is read from it.
  if (UnitSizeOf(request) < sizeof(QzFlashAccess)) {
    *detail = "refused: no room for the address";
    return;
  }
  QzFlashAccess access = DataOf<QzFlashAccess>(request);
  const char* name = sub == QZ_SUB_ERASE ? "erase" : sub == QZ_SUB_WRITE_BLOCK ? "write" : "read";
  *detail = std::string(name) + " " + SimHex(access.Address) + "+" + SimHex(access.Length);
  const bool block = sub != QZ_SUB_ERASE;
  // Writes and reads must move exactly one chunk placed at the bulk offset; an erase may cover any
  // length that is not zero.
  if (block && (access.DataOffset != kHxprBulkDataOffset || access.Length != kQzChunkSize)) {
    *detail += ": refused (not one block at 1024)";
    return;
  }
  if (access.Length == 0) {
    *detail += ": refused (bad length)";
    return;
  }
  // Widened so that Ebx plus the offset cannot wrap.
  const u64 data = u64{exchange.Smi.Frame->Ebx} + kHxprBulkDataOffset;
  std::vector<u8> bytes(access.Length);
  // The current flash bytes are read first, and this also checks the range. An erase turns them to
  // 0xFF, a write ANDs them with the new data (0xF0 written over 0x3C leaves 0x30), and a read
  // copies them out.
  if (!SimFlashReadRegion(access.Address, bytes.data(), bytes.size())) {
    *detail += ": refused (out of range)";
    return;
  }
  if (sub == QZ_SUB_ERASE) {
    std::fill(bytes.begin(), bytes.end(), 0xFF);
  } else if (sub == QZ_SUB_WRITE_BLOCK) {
    std::vector<u8> written(bytes.size());
    if (!SimReadPhysical(data, written.data(), written.size())) {
      *detail += ": refused (data outside memory)";
      return;
    }
    for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] &= written[i];
    }
  } else if (!SimWritePhysical(data, bytes.data(), bytes.size())) {
    *detail += ": refused (data outside memory)";
    return;
  }
  // A read leaves flash.bin as it was.
  if (sub != QZ_SUB_READ_BLOCK && !SimFlashReplaceRegion(access.Address, bytes.data(), bytes.size())) {
    *detail += ": failed (host I/O)";
    return;
  }
  // ReturnStatus is set only here, so any refusal above leaves it 0.
  access.ReturnStatus = kQzDone;
  SetData(request, access);
  *detail += ": done";
}

// The record size each sub-function comes with; 0 for one the firmware does
// not know.
u16 ExpectedUnit(u8 sub, u16 version) {
  switch (sub) {
    case QZ_SUB_SORREL_INIT:
    case QZ_SUB_OPEN_VARIANT:
    case QZ_SUB_CLOSE_VARIANT:
    case QZ_SUB_ENTIRE_INIT:
    case QZ_SUB_OPEN:
    case QZ_SUB_CLOSE:
    case QZ_SUB_ERASE:
    case QZ_SUB_WRITE_BLOCK:
    case QZ_SUB_READ_BLOCK:
      // Only the region sub-functions depend on the record version; the other sizes are fixed.
      return HxprUnitSize(HXPR_TYPE_QZ_REGION, version);
    case QZ_SUB_REGION_INFO:
      return kQzRegionInfoUnitSize;
    case QZ_SUB_BLOCK_TABLE:
    case QZ_SUB_SECOND_TABLE:
      return kQzBlockTableUnitSize;
    case QZ_SUB_EXTENDED:
    case QZ_SUB_SIGNED:
      return sizeof(QzExtRequest);
    case QZ_SUB_RXN:
      return sizeof(QzRxnRequest);
    default:
      return 0;
  }
}

// The text is cut at its first two spaces. For "2 4096+8192 ab", the type text is "2", the range
// is "4096+8192", and the word is "ab".
bool ReadRegion(const std::string& value, std::vector<SimQzRegion>* regions) {
  // "TYPE ADDRESS+LENGTH WORD"
  const size_t first = value.find(' ');
  // A missing first space carries npos into second, so the single check on second rejects both
  // cases.
  const size_t second = first == std::string::npos ? first : value.find(' ', first + 1);
  const std::string range = second == std::string::npos ? "" : value.substr(first + 1, second - first - 1);
  const size_t plus = range.find('+');
  SimQzRegion region;
  if (second == std::string::npos || plus == std::string::npos ||
      !SimReadNumber(value.substr(0, first), &region.Type) || !SimReadNumber(range.substr(0, plus), &region.Address) ||
      !SimReadNumber(range.substr(plus + 1), &region.Length) || regions->size() >= kQzMaxBlockRows) {
    return false;
  }
  region.Word = value.substr(second + 1);
  // The word is everything after the second space, so a third space is rejected here, as are an
  // empty word and one longer than Cmd.
  if (region.Word.empty() || region.Word.size() > sizeof QzBlockEntry::Cmd ||
      region.Word.find(' ') != std::string::npos) {
    return false;
  }
  regions->push_back(region);
  return true;
}

using Settings = SimQzSettings;
constexpr SimSettingRow<Settings> kSettingRows[] = {
    {"qz-profile", [](const std::string& v, Settings* s) { return SimReadSwitch(v, &s->Profile); }},
    {"qz-region", [](const std::string& v, Settings* s) { return ReadRegion(v, &s->Regions); }},
    {"qz-rxn-region", [](const std::string& v, Settings* s) { return ReadRegion(v, &s->RxnRegions); }},
    {"qz-wrm-row", [](const std::string& v, Settings* s) { return ReadRegion(v, &s->WrmRows); }},
    {"qz-mode", [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->Mode); }},
    {"qz-info-version", [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->InfoVersion); }},
    {"qz-busy",
     [](const std::string& v, Settings* s) {
       // Any value other than "forever" clears BusyForever, so a later numeric setting ends an
       // earlier forever.
       s->BusyForever = v == "forever";
       return s->BusyForever || SimReadNumber(v, &s->BusyAnswers);
     }},
    {"qz-commit-fail", [](const std::string& v, Settings* s) { return SimReadNumber(v, &s->FailCommit.emplace()); }},
};

}  // namespace

bool SimReadQzSetting(const std::string& key, const std::string& value, SimQzSettings* settings) {
  return SimReadSettingRow(kSettingRows, key, value, settings);
}

// Staging is cleared, and flash learns the BIOS region's address only when the profile is on;
// otherwise it gets 0.
void SimQzOpen(const SimQzSettings& settings) {
  mSettings = settings;
  mStaged.clear();
  mCommitPolls.fill(0);
  mCapsuleBegin = 0;
  const SimQzRegion* bios = settings.Profile ? RegionOf(QZ_REGION_BIOS) : nullptr;
  SimFlashUseBiosRegion(bios != nullptr ? bios->Address : 0);
}

void SimServeQz(SimHxprExchange& exchange) {
  std::vector<u8>& request = exchange.Request;
  std::string* const detail = &exchange.Detail;
  // Without a profile, Status 0 is the whole answer; with one, Status is left as the exchange set
  // it.
  if (!mSettings.Profile) {
    exchange.Status = 0;
    *detail = "no QZ profile";
    return;
  }
  u16 version = 0;
  memcpy(&version, request.data() + offsetof(HXPR_STRUCT_V2, Version), sizeof version);
  // The sub-function is the second byte of the record's data; the first byte carries the answer
  // status.
  const u8 sub = request[kHxprRecordDataOffset + 1];
  const u16 unit = UnitSizeOf(request);
  // An unknown sub-function, or a record size that does not match, is refused with the request
  // left unchanged.
  if (ExpectedUnit(sub, version) == 0 || unit != ExpectedUnit(sub, version)) {
    *detail = "refused: record of " + std::to_string(unit) + " bytes";
    return;
  }
  u8* const data = request.data() + kHxprRecordDataOffset;
  switch (sub) {
    case QZ_SUB_SORREL_INIT:
    case QZ_SUB_ENTIRE_INIT: {
      const HXPR_QZ_INFO info = InfoAnswer(sub);
      SetData(request, info);
      *detail = "QZ info, BIOS region " + SimHex(info.BiosRegionBase) + "+" + SimHex(info.BiosRegionLength);
      break;
    }
    case QZ_SUB_OPEN:
    case QZ_SUB_CLOSE:
    case QZ_SUB_OPEN_VARIANT:
    case QZ_SUB_CLOSE_VARIANT:
      // These sub-functions are answered with the done status alone.
      data[0] = kQzDone;
      *detail = sub == QZ_SUB_OPEN           ? "open"
                : sub == QZ_SUB_CLOSE        ? "close"
                : sub == QZ_SUB_OPEN_VARIANT ? "open variant"
                                             : "close variant";
      break;
    case QZ_SUB_ERASE:
    case QZ_SUB_WRITE_BLOCK:
    case QZ_SUB_READ_BLOCK:
      ServeFlashAccess(exchange, sub);
      break;
    case QZ_SUB_REGION_INFO:
      SetData(request, QzRegionInfo{kQzDone, QZ_SUB_REGION_INFO, mSettings.Mode, mSettings.InfoVersion});
      *detail = "mode " + std::to_string(mSettings.Mode) + ", version " + std::to_string(mSettings.InfoVersion);
      break;
    case QZ_SUB_BLOCK_TABLE:
    case QZ_SUB_SECOND_TABLE: {
      // The WRM table: its own rows when the profile lists them, else the
      // WRM regions of the block table.
      std::vector<SimQzRegion> rows = sub == QZ_SUB_SECOND_TABLE ? mSettings.WrmRows : std::vector<SimQzRegion>{};
      for (const SimQzRegion& region : mSettings.Regions) {
        if (sub == QZ_SUB_BLOCK_TABLE || (mSettings.WrmRows.empty() && region.Type == QZ_REGION_WRM)) {
          rows.push_back(region);
        }
      }
      // The first byte is 1 only when at least one row was found.
      data[0] = rows.empty() ? 0 : 1;
      PutTable(exchange, rows, kHxprRecordDataOffset + offsetof(QzBlockTableHead, Count), kQzBlockRowsOffset);
      *detail = std::to_string(rows.size()) + " rows";
      break;
    }
    case QZ_SUB_RXN: {
      const QzRxnRequest in = DataOf<QzRxnRequest>(request);
      // The mask step is only acknowledged; every other step is answered with the recovery table.
      if (in.Step == QZ_RXN_MASK) {
        data[0] = 1;
        *detail = "recover " + SimHex(in.Mask);
      } else {
        data[0] = mSettings.RxnRegions.empty() ? 0 : 1;
        PutTable(exchange, mSettings.RxnRegions, kQzRxnCountOffset, kQzRxnRowsOffset);
        *detail = std::to_string(mSettings.RxnRegions.size()) + " recovery rows";
      }
      break;
    }
    default: {
      // Extended and signed requests share the QzExtRequest layout; their status and result flags
      // are written back into the same record.
      QzExtRequest ext = DataOf<QzExtRequest>(request);
      u16 flags = 0;
      ext.Status = ServeCommand(ext, &flags, detail);
      ext.ResultFlags = flags;
      SetData(request, ext);
      break;
    }
  }
}

bool SimQzStagedCapsule(u8* begin, std::vector<u8>* data) {
  // Returns a copy of the staged bytes, and only when a capsule begin came before them and no
  // finish or other begin followed.
  if (!mSettings.Profile || mCapsuleBegin == 0 || mStaged.empty()) {
    return false;
  }
  *begin = mCapsuleBegin;
  *data = mStaged;
  return true;
}

const char* SimQzApplyCapsule(const std::vector<u8>& data) {
  if (!mSettings.Profile) {
    return "no QZ profile";
  }
  u32 written = 0;
  // Regions are written one by one; if a write fails, the function stops with an error and earlier
  // regions stay written.
  for (const SimQzRegion& region : mSettings.Regions) {
    // The data start with the first region, as the chunks of an update do;
    // the BIOS region is the signed capsule's.
    if (region.Type == QZ_REGION_BIOS || u64{region.Address} + region.Length > data.size()) {
      continue;
    }
    if (!SimFlashReplaceRegion(region.Address, data.data() + region.Address, region.Length)) {
      return "flash.bin cannot be written";
    }
    SimTrace("start: pending QZ capsule writes region %u (%s) %s+%s", unsigned{region.Type}, region.Word.c_str(),
             SimHex(region.Address).c_str(), SimHex(region.Length).c_str());
    written++;
  }
  // Returns null on success; otherwise the text says why, including the case where no region could
  // be written at all.
  return written != 0 ? nullptr : "no region lies wholly in its data";
}
