#include "SimSecureFlash.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "OptionState.h"
#include "QzRecords.h"
#include "SecureFlashRecords.h"
#include "SimFlash.h"
#include "SimHxpr.h"
#include "SimMachine.h"
#include "SimQz.h"
#include "SimRomHoles.h"
#include "SimStorage.h"
#include "SimTallow.h"
#include "TestSignature.h"

namespace {

// The firmware's staging memory for an uploaded image.
constexpr u64 kMaxStagedImage = u64{64} << 20;
// A Tallow request reaches the firmware on this port only.
constexpr u16 kTallowPort = 0xB2;

constinit SimSecureFlashSettings mSettings;
constinit std::string mRoot;
constinit std::vector<u8> mStaged;

// What a Tallow information answer holds: byte 1 says whether the
// protection is on, the u16 at 2 how many descriptors follow (more than 2
// when it is).
constexpr u32 kInfoEnabledOffset = 1;
constexpr u32 kInfoCountOffset = 2;

std::string Hex(u64 value) { return SimHex(value); }

// A capsule or recovery update the set method accepted, kept for the
// machine's next start.
constexpr const char* kPendingImage = "pending-capsule.bin";
constexpr const char* kPendingDescription = "pending-capsule.txt";
// A QZ capsule (the QZ data of an image, or a QZ file) uploaded through the
// QZ requests and accepted with the session, for the next start.
constexpr const char* kPendingQzData = "pending-qz-capsule.bin";
constexpr const char* kPendingQzDescription = "pending-qz-capsule.txt";

constexpr std::pair<const char*, SimTallowInfo> kTallowInfoWords[] = {{"on", SimTallowInfo::On},
                                                                      {"off", SimTallowInfo::Off},
                                                                      {"refuse", SimTallowInfo::Refuse},
                                                                      {"unanswered", SimTallowInfo::Unanswered}};

const char* TallowInfoWord(SimTallowInfo info) {
  for (const auto& [word, meaning] : kTallowInfoWords) {
    if (meaning == info) {
      return word;
    }
  }
  return "?";
}

// A setting that is one word of a table.
template <typename Value, size_t N>
bool ReadWord(const std::string& value, const std::pair<const char*, Value> (&words)[N], Value* into) {
  for (const auto& [word, meaning] : words) {
    if (value == word) {
      *into = meaning;
      return true;
    }
  }
  return false;
}

void WriteMachineBytes(const char* name, const void* bytes, size_t size, u64 at, bool truncate) {
  const int error = SimWriteFileBytes(mRoot + "/" + name, bytes, size, at, truncate);
  if (error != 0) {
    SimCannotRecord(name, error);
  }
}

// One piece of the image into secure-image.bin. A piece at offset 0 starts
// a new image; a later one must not leave a hole.
void ServePiece(SimHxprExchange& exchange) {
  SecureImagePiece piece = SimRecordAt<SecureImagePiece>(exchange.Request, kSecureBlockOffset);
  const u64 offset = piece.Offset;
  const u64 length = piece.Length;
  std::string detail = "piece " + Hex(offset) + "+" + Hex(length);
  const char* refusal = nullptr;
  if (exchange.Refuse || mSettings.RefusePieces) {
    refusal = "refused";
  } else if (piece.DataAddress != u64{exchange.Smi.Frame->Ebx} + kSecurePieceDataOffset) {
    refusal = "data not at the buffer + 45";
  } else if (length == 0 || length > kSecurePieceSize) {
    refusal = "bad length";
  } else if (offset > (offset == 0 ? 0 : mStaged.size()) || offset + length > kMaxStagedImage) {
    refusal = "out of range";
  }
  std::vector<u8> bytes(static_cast<size_t>(refusal == nullptr ? length : 0));
  if (refusal == nullptr && !SimReadPhysical(piece.DataAddress, bytes.data(), bytes.size())) {
    refusal = "data outside memory";
  }
  if (refusal != nullptr) {
    exchange.Detail = detail + ", " + refusal;
    return;
  }
  if (offset == 0) {
    mStaged.clear();
  }
  mStaged.resize(std::max<size_t>(mStaged.size(), static_cast<size_t>(offset + length)));
  std::copy(bytes.begin(), bytes.end(), mStaged.begin() + static_cast<long>(offset));
  WriteMachineBytes("secure-image.bin", bytes.data(), bytes.size(), offset, offset == 0);
  piece.Busy = 0;
  SimSetRecordAt(exchange.Request, kSecureBlockOffset, piece);
  exchange.Detail = detail + ", taken";
}

// Whether the policy allows the method for every section the block names:
// the boot block by its own bits, the others by theirs.
bool MethodAllowed(const FlashSessionBlock& block) {
  const u32 sections = block.ROMSection;
  const u8 method = block.FlashOpType;
  const bool boot = (sections & (1u << SECURE_SECTION_BOOT_BLOCK)) == 0 || (mSettings.BootMethods & method) != 0;
  const bool others = (sections & ~(1u << SECURE_SECTION_BOOT_BLOCK)) == 0 || (mSettings.OtherMethods & method) != 0;
  return boot && others;
}

// Where the payload of a signed image starts: behind the header in front,
// or at 0 for an image that carries its header inside (the BIOS region a
// capsule run uploads from a whole-flash file). Null when the image is
// signed (and, when asked, its test signature holds), else why not.
const char* CheckSignedImage(const std::vector<u8>& image, bool checkSignature, size_t* payload) {
  *payload = SignedHeaderLength(image.data(), image.size());
  bool holds = false;
  if (*payload != 0) {
    holds = !checkSignature || TestSignatureHolds(image.data(), image.size());
  } else if (EmbeddedSignedHeaderOffset(image.data(), image.size()) != 0) {
    holds = !checkSignature || EmbeddedTestSignatureHolds(image.data(), image.size());
  } else {
    return "image not signed";
  }
  return holds ? nullptr : "signature does not match";
}

// Whether ImageSize names the staged QZ capsule: the chunks are whole 4 KiB
// blocks, the last one padded.
bool IsQzCapsuleSize(u32 size, const std::vector<u8>& qz) {
  return size != 0 && (u64{size} + kQzChunkSize - 1) / kQzChunkSize * kQzChunkSize == qz.size();
}

// The QZ capsule kept for the next start: its bytes (ImageSize of them, the
// padding of the last block left out) and the lines `begin 0x5 data` (or
// `begin 0x3 file`) and `size 0x20000`.
void KeepQzCapsule(u8 begin, const std::vector<u8>& qz, u32 size) {
  WriteMachineBytes(kPendingQzData, qz.data(), size, 0, true);
  const std::string description =
      "begin " + Hex(begin) + (begin == QZ_CMD_DATA_CAPSULE ? " data" : " file") + "\nsize " + Hex(size) + "\n";
  WriteMachineBytes(kPendingQzDescription, description.data(), description.size(), 0, true);
}

// The staged image checked and applied; the ErrorCode and why. ImageSize
// may name the whole upload or the ROM image inside it: the capsule items
// note the latter. The test signature is checked for an update kept for
// the next start; a runtime upload carries the system's holes merged into
// the file's bytes, which no signature of the file covers.
u8 ApplyStagedImage(const FlashSessionBlock& block, bool checkPolicy, std::string* what) {
  const u8 method = block.FlashOpType;
  // A capsule session may carry a QZ capsule; the session's ImageSize is
  // then the size of whichever the utility noted last.
  u8 qzBegin = 0;
  std::vector<u8> qz;
  const bool withQz = method == SECURE_METHOD_CAPSULE && SimQzStagedCapsule(&qzBegin, &qz);
  if (withQz && mStaged.empty()) {
    // The QZ capsule alone: no image was uploaded.
    if (!IsQzCapsuleSize(block.ImageSize, qz)) {
      *what = "ImageSize is not the QZ capsule's size " + Hex(qz.size());
      return 4;
    }
    if (checkPolicy && !MethodAllowed(block)) {
      *what = "method not allowed";
      return 5;
    }
    KeepQzCapsule(qzBegin, qz, block.ImageSize);
    *what = "pending QZ capsule";
    return 0;
  }
  if (method == SECURE_METHOD_RECOVERY && mStaged.empty()) {
    // A recovery image named, not uploaded: the firmware's recovery path
    // looks for that file at the next start, which this firmware does not
    // model; it takes the session and keeps nothing pending.
    const std::string name(reinterpret_cast<const char*>(block.FwImage),
                           strnlen(reinterpret_cast<const char*>(block.FwImage), sizeof block.FwImage));
    if (name.empty()) {
      *what = "no image and no file name";
      return 3;
    }
    if (checkPolicy && !MethodAllowed(block)) {
      *what = "method not allowed";
      return 5;
    }
    *what = "recovery from file " + name;
    return 0;
  }
  size_t payload = 0;
  // The Tallow firmware (no policy of its own) takes a Tallow image, whose
  // packages carry their certificates.
  const bool tallowImage = !checkPolicy && SimIsTallowImage(mStaged);
  if (tallowImage && method == SECURE_METHOD_RUNTIME) {
    if (const char* reason = SimTallowApplyImage(mStaged)) {
      *what = reason;
      return 6;
    }
    *what = "Tallow image written";
    return 0;
  }
  const char* refusal = tallowImage ? nullptr : CheckSignedImage(mStaged, method != SECURE_METHOD_RUNTIME, &payload);
  if (refusal != nullptr) {
    *what = refusal;
    return 3;
  }
  if (block.ImageSize != mStaged.size() && block.ImageSize != mStaged.size() - payload &&
      !(withQz && IsQzCapsuleSize(block.ImageSize, qz))) {
    *what = "ImageSize is not the upload's size " + Hex(mStaged.size());
    return 4;
  }
  if ((method != SECURE_METHOD_RECOVERY && method != SECURE_METHOD_CAPSULE && method != SECURE_METHOD_RUNTIME) ||
      (checkPolicy && !MethodAllowed(block))) {
    *what = "method not allowed";
    return 5;
  }
  if (method == SECURE_METHOD_RUNTIME) {
    if (const char* reason = SimFlashReplace(mStaged.data() + payload, mStaged.size() - payload)) {
      *what = reason;
      return 6;
    }
    *what = "flash written";
    return 0;
  }
  WriteMachineBytes(kPendingImage, mStaged.data(), mStaged.size(), 0, true);
  const std::string description = std::string("op-type ") + std::to_string(method) +
                                  (method == SECURE_METHOD_CAPSULE ? " capsule" : " recovery") + "\nsections " +
                                  Hex(block.ROMSection) + "\nsize " + Hex(mStaged.size()) + "\n";
  WriteMachineBytes(kPendingDescription, description.data(), description.size(), 0, true);
  *what = method == SECURE_METHOD_CAPSULE ? "pending capsule" : "pending recovery";
  if (withQz) {
    // The noted size is the image's when the QZ capsule came first.
    KeepQzCapsule(qzBegin, qz, IsQzCapsuleSize(block.ImageSize, qz) ? block.ImageSize : static_cast<u32>(qz.size()));
    *what += " and QZ capsule";
  }
  return 0;
}

void ServeSetMethod(SimHxprExchange& exchange, bool checkPolicy, bool messages) {
  FlashSessionBlock block = SimRecordAt<FlashSessionBlock>(exchange.Request, kSecureBlockOffset);
  std::string what;
  if (exchange.Refuse || mSettings.RefuseSetMethod) {
    block.ErrorCode = 2;
    what = "refused";
  } else {
    block.ErrorCode = ApplyStagedImage(block, checkPolicy, &what);
  }
  if (messages && block.ErrorCode != 0) {
    exchange.Message = "Secure flash: " + what;
  }
  SimSetRecordAt(exchange.Request, kSecureBlockOffset, block);
  exchange.Detail = "set method op-type " + std::to_string(block.FlashOpType) + " sections " + Hex(block.ROMSection) +
                    " size " + Hex(block.ImageSize) + ", error " + std::to_string(block.ErrorCode) + " (" + what + ")";
}

void ServePolicy(SimHxprExchange& exchange) {
  SecureFlashPolicy policy = SimRecordAt<SecureFlashPolicy>(exchange.Request, kSecureBlockOffset);
  if (exchange.Refuse) {
    exchange.Detail = "policy refused";
    return;
  }
  policy.OtherAreaMethods = mSettings.OtherMethods;
  policy.BootBlockMethods = mSettings.BootMethods;
  for (u32 i = 0; i < sizeof policy.Key; i++) {
    policy.Key[i] = static_cast<u8>(i);
  }
  policy.Busy = 0;
  SimSetRecordAt(exchange.Request, kSecureBlockOffset, policy);
  exchange.Detail = "policy other " + Hex(policy.OtherAreaMethods) + " boot " + Hex(policy.BootBlockMethods);
}

bool ReadMethods(const std::string& value, SimSecureFlashSettings* settings) {
  if (value == "off") {
    settings->Enabled = false;
    return true;
  }
  const size_t space = value.find(' ');
  if (space == std::string::npos || !SimReadNumber(value.substr(0, space), &settings->OtherMethods) ||
      !SimReadNumber(value.substr(value.find_first_not_of(' ', space)), &settings->BootMethods) ||
      ((settings->OtherMethods | settings->BootMethods) & ~u8{7}) != 0) {
    return false;
  }
  settings->Enabled = true;
  return true;
}

// "KEY NAME" or "KEY NAME DATA...".
bool ReadKeyedString(const std::string& value, SimSecureFlashSettings* settings) {
  const size_t nameAt = value.find(' ');
  SimKeyedString row = {};
  if (nameAt == std::string::npos || !SimReadNumber(value.substr(0, nameAt), &row.Key)) {
    return false;
  }
  const std::string rest = value.substr(value.find_first_not_of(' ', nameAt));
  const size_t dataAt = rest.find(' ');
  row.Name = rest.substr(0, dataAt);
  if (dataAt != std::string::npos) {
    row.Data = rest.substr(rest.find_first_not_of(' ', dataAt));
  }
  if (row.Name.size() > kKeyedNameSize || row.Data.size() > kKeyedDataSize) {
    return false;
  }
  settings->KeyedStrings.push_back(row);
  return true;
}

// ---------------------------------------------------------------------------
// The pending update, applied at the machine's next start

struct PendingUpdate {
  u32 Method = 0;
  u32 Sections = 0;
  u64 Size = 0;
};

// The description's three lines, as the set method wrote them.
bool ReadPendingDescription(const std::vector<u8>& text, PendingUpdate* pending) {
  const std::string lines(text.begin(), text.end());
  unsigned method = 0;
  unsigned sections = 0;
  unsigned long long size = 0;
  char kind[16] = {};
  if (sscanf(lines.c_str(), "op-type %u %15s\nsections %x\nsize %llx", &method, kind, &sections, &size) != 4) {
    return false;
  }
  pending->Method = method;
  pending->Sections = sections;
  pending->Size = size;
  return true;
}

// The section bits the firmware writes at its start, each a block type of
// the same number: boot block, main block, NVRAM, EC.
constexpr struct {
  u32 Bit;
  const char* Name;
} kPendingSections[] = {{SECURE_SECTION_BOOT_BLOCK, "boot block"},
                        {SECURE_SECTION_MAIN_BLOCK, "main block"},
                        {SECURE_SECTION_NVRAM, "NVRAM"},
                        {SECURE_SECTION_EC, "EC"}};
constexpr u32 kKnownSections = 0x0F;

// Why the pending update cannot be applied to the flash; null when it can.
const char* CheckPending(const std::optional<std::vector<u8>>& image, const std::optional<std::vector<u8>>& text,
                         const std::vector<u8>& flash, const std::vector<BlockInfo>& rows, PendingUpdate* pending,
                         size_t* payload) {
  if (!image || !text || !ReadPendingDescription(*text, pending)) {
    return "its files cannot be read";
  }
  if (pending->Size != image->size()) {
    return "the image is not the size the set method accepted";
  }
  if (const char* refusal = CheckSignedImage(*image, true, payload)) {
    return refusal;
  }
  if (image->size() - *payload != flash.size()) {
    return "payload is not the flash's size";
  }
  if ((pending->Sections & kKnownSections) == 0 || (pending->Sections & ~kKnownSections) != 0) {
    return "no section it knows";
  }
  if (rows.empty()) {
    return "no block table";
  }
  for (const BlockInfo& row : rows) {
    if (u64{row.StAddr} + row.BlockSize > flash.size()) {
      return "a block row outside the flash";
    }
  }
  return nullptr;
}

// The machine's holes carried into the new image, as the firmware keeps
// them over an update: each hole of the machine goes into the image's hole
// of the same name where the two are of one size (a hole the image resized
// is the image's), only where the update writes. Returns the ROM holes kept.
u32 KeepHoles(const std::vector<u8>& flash, std::vector<u8>* image, const std::vector<bool>& written) {
  const std::vector<SimHole> own = SimFindHoles(flash.data(), flash.size());
  const std::vector<SimHole> other = SimFindHoles(image->data(), image->size());
  std::vector<bool> taken(other.size(), false);
  u32 count = 0;
  for (const SimHole& hole : own) {
    for (size_t i = 0; i < other.size(); i++) {
      if (taken[i] || other[i].Number != hole.Number) {
        continue;
      }
      taken[i] = true;
      if (other[i].Size == hole.Size) {
        for (u32 b = 0; b < hole.Size; b++) {
          if (written[other[i].Offset + b]) {
            (*image)[other[i].Offset + b] = flash[hole.Offset + b];
          }
        }
        count += hole.Number < kSimRomHoleNumbers ? 1 : 0;
      }
      break;
    }
  }
  return count;
}

// Writes the noted sections of the payload over the flash; one trace line
// per section.
void ApplyPending(const PendingUpdate& pending, const u8* payload, const std::vector<u8>& flash,
                  const std::vector<BlockInfo>& rows) {
  std::vector<u8> image = flash;
  std::vector<bool> written(flash.size(), false);
  for (const auto& section : kPendingSections) {
    if ((pending.Sections >> section.Bit & 1) == 0) {
      continue;
    }
    u64 bytes = 0;
    u32 count = 0;
    for (const BlockInfo& row : rows) {
      if (row.Type != section.Bit) {
        continue;
      }
      std::copy(payload + row.StAddr, payload + row.StAddr + row.BlockSize, image.begin() + row.StAddr);
      std::fill(written.begin() + row.StAddr, written.begin() + row.StAddr + row.BlockSize, true);
      bytes += row.BlockSize;
      count++;
    }
    SimTrace("start: pending update writes the %s: 0x%llx bytes in %u rows", section.Name,
             static_cast<unsigned long long>(bytes), count);
  }
  const u32 holes = KeepHoles(flash, &image, written);
  if (const char* reason = SimFlashReplace(image.data(), image.size())) {
    SimTrace("start: pending update not written (%s)", reason);
    return;
  }
  SimTrace("start: pending update applied, %u ROM holes kept", holes);
}

using Settings = SimSecureFlashSettings;
constexpr std::pair<const char*, bool> kRefusals[] = {{"refuse", true}, {"accept", false}};
constexpr std::pair<const char*, u8> kTallowActiveWords[] = {
    {"yes", kTallowAnswered}, {"no", kTallowRefused}, {"unanswered", 0}};
constexpr SimSettingRow<Settings> kSettingRows[] = {
    {"secure-flash", [](const std::string& v, Settings* s) { return ReadMethods(v, s); }},
    {"secure-flash-set-method",
     [](const std::string& v, Settings* s) { return ReadWord(v, kRefusals, &s->RefuseSetMethod); }},
    {"secure-flash-piece", [](const std::string& v, Settings* s) { return ReadWord(v, kRefusals, &s->RefusePieces); }},
    {"keyed-string", [](const std::string& v, Settings* s) { return ReadKeyedString(v, s); }},
    {"tallow-info", [](const std::string& v, Settings* s) { return ReadWord(v, kTallowInfoWords, &s->TallowInfo); }},
    {"tallow-active",
     [](const std::string& v, Settings* s) { return ReadWord(v, kTallowActiveWords, &s->TallowActive); }},
};

}  // namespace

bool SimReadSecureFlashSetting(const std::string& key, const std::string& value, SimSecureFlashSettings* settings) {
  return SimReadSettingRow(kSettingRows, key, value, settings);
}

void SimSecureFlashOpen(const std::string& root, const SimSecureFlashSettings& settings) {
  mSettings = settings;
  mRoot = root;
  mStaged.clear();
}

void SimSecureFlashClose() { SimSecureFlashOpen("", SimSecureFlashSettings{}); }

void SimServeSecureFlash(SimHxprExchange& exchange) {
  if (!mSettings.Enabled) {
    exchange.Status = 0;
    exchange.Detail = "no secure flash";
    return;
  }
  switch (exchange.Request[kHxprRecordDataOffset]) {
    case SECURE_FLASH_POLICY:
      ServePolicy(exchange);
      break;
    case SECURE_FLASH_IMAGE_PIECE:
      ServePiece(exchange);
      break;
    case SECURE_FLASH_SET_METHOD:
      ServeSetMethod(exchange, true, true);
      break;
    default:
      exchange.Detail = "unknown sub-function";
      break;
  }
}

// The rows lie right behind the end mark; the request holds as many as its
// bytes reach.
void SimServeKeyedStrings(SimHxprExchange& exchange) {
  KeyedStringAnswer answer = {};
  const u32 recordEnd = kHxprRecordDataOffset + sizeof answer + 4;
  const size_t room = (exchange.Request.size() - recordEnd) / sizeof(OptionNameEntry);
  const size_t count = exchange.Refuse ? 0 : std::min(mSettings.KeyedStrings.size(), room);
  for (size_t i = 0; i < count; i++) {
    const SimKeyedString& row = mSettings.KeyedStrings[i];
    OptionNameEntry entry = {};
    entry.Key = row.Key;
    memcpy(entry.Name, row.Name.data(), row.Name.size());
    memcpy(entry.Data, row.Data.data(), row.Data.size());
    memcpy(exchange.Request.data() + recordEnd + i * sizeof entry, &entry, sizeof entry);
  }
  if (count != 0) {
    answer.EntriesOffset = static_cast<u8>(recordEnd - kHxprRecordDataOffset);
    answer.Status = kKeyedTablePresent;
    answer.Count = static_cast<u16>(count);
    exchange.AnswerBytes = std::max(exchange.AnswerBytes, recordEnd + count * sizeof(OptionNameEntry));
  }
  memcpy(exchange.Request.data() + kHxprRecordDataOffset, &answer, sizeof answer);
  exchange.Detail = count != 0 ? std::to_string(count) + " keyed strings" : "no keyed strings";
}

void SimServeTallow(SimHxprExchange& exchange) {
  std::vector<u8>& request = exchange.Request;
  if (exchange.Smi.Port != kTallowPort) {
    exchange.Status = 0;
    exchange.Detail = "Tallow request on port " + Hex(exchange.Smi.Port) + ", not 0xb2";
    return;
  }
  u8& answer = request[kSecureAnswerOffset];
  switch (request[kHxprRecordDataOffset]) {
    case TALLOW_READ_INFO: {
      const SimTallowInfo info = exchange.Refuse ? SimTallowInfo::Refuse : mSettings.TallowInfo;
      answer = info == SimTallowInfo::Refuse ? kTallowRefused : info == SimTallowInfo::Unanswered ? 0 : kTallowAnswered;
      if (answer == kTallowAnswered) {
        std::fill_n(request.begin() + kSecureBlockOffset, kTallowInfoSize, 0);
        const bool on = info == SimTallowInfo::On;
        request[kSecureBlockOffset] = 1;
        request[kSecureBlockOffset + kInfoEnabledOffset] = on ? 1 : 0;
        request[kSecureBlockOffset + kInfoCountOffset] = on ? 3 : 0;
        exchange.AnswerBytes = std::max<size_t>(exchange.AnswerBytes, kTallowInfoRequestSize);
      }
      exchange.Detail = std::string("info ") + TallowInfoWord(info);
      break;
    }
    case TALLOW_IMAGE_PIECE:
      ServePiece(exchange);
      break;
    case TALLOW_SET_METHOD:
      ServeSetMethod(exchange, false, false);
      break;
    case TALLOW_EXCHANGE:
      // No package of this firmware speaks the record exchange.
      answer = kTallowRefused;
      exchange.Detail = "exchange refused";
      break;
    case TALLOW_ACTIVE_QUERY:
      answer = exchange.Refuse ? kTallowRefused : mSettings.TallowActive;
      exchange.Detail = "active answer " + std::to_string(answer);
      break;
    default:
      exchange.Detail = "unknown sub-function";
      break;
  }
}

bool SimTallowBlockBehindEndMark(const HXPR_STRUCT_V2& header, const HxprTypeRecord& record,
                                 const ByteReader& request) {
  u8 sub = 0;
  if (record.TypeCode != HXPR_TYPE_TALLOW || !request.ReadU8(kHxprRecordDataOffset, &sub)) {
    return false;
  }
  const u16 size = sub == TALLOW_READ_INFO  ? kTallowInfoRequestSize
                   : sub == TALLOW_EXCHANGE ? kTallowExchangeRequestSize
                                            : 0;
  const u8 mark[4] = {0xAA, 0x55, 0xFF, 0xFF};
  return size != 0 && header.Size == size && request.Matches(kSecureBlockOffset - 4, mark, sizeof mark);
}

namespace {

// The pending QZ capsule: its data over the QZ profile's regions.
void ApplyPendingQzCapsule() {
  const std::string data = mRoot + "/" + kPendingQzData;
  const std::string text = mRoot + "/" + kPendingQzDescription;
  if (!SimFileExists(data) && !SimFileExists(text)) {
    return;
  }
  const std::optional<std::vector<u8>> bytes = SimReadFileBytes(data);
  const std::optional<std::vector<u8>> lines = SimReadFileBytes(text);
  unsigned begin = 0;
  unsigned long long size = 0;
  char kind[8] = {};
  const char* refusal = nullptr;
  if (!bytes || !lines ||
      sscanf(std::string(lines->begin(), lines->end()).c_str(), "begin %x %7s\nsize %llx", &begin, kind, &size) != 3) {
    refusal = "its files cannot be read";
  } else if (size != bytes->size()) {
    refusal = "the data are not the size the set method accepted";
  } else {
    SimTrace("start: pending QZ capsule begin %s size %s", Hex(begin).c_str(), Hex(size).c_str());
    refusal = SimQzApplyCapsule(*bytes);
  }
  if (refusal != nullptr) {
    SimTrace("start: pending QZ capsule refused (%s)", refusal);
  } else {
    SimTrace("start: pending QZ capsule applied");
  }
  int error = SimRemoveFile(data);
  if (error == 0) {
    error = SimRemoveFile(text);
  }
  if (error != 0) {
    SimCannotRecord(kPendingQzData, error);
  }
  SimTrace("start: pending QZ capsule removed");
}

}  // namespace

void SimApplyPendingUpdate() {
  ApplyPendingQzCapsule();
  const std::string image = mRoot + "/" + kPendingImage;
  const std::string text = mRoot + "/" + kPendingDescription;
  if (!SimFileExists(image) && !SimFileExists(text)) {
    return;
  }
  std::vector<u8> flash;
  const std::vector<BlockInfo> rows = SimFlashBlockRows();
  PendingUpdate pending;
  size_t payload = 0;
  const std::optional<std::vector<u8>> bytes = SimReadFileBytes(image);
  const char* refusal = !SimFlashReadBios(&flash)
                            ? "flash.bin cannot be read"
                            : CheckPending(bytes, SimReadFileBytes(text), flash, rows, &pending, &payload);
  if (refusal != nullptr) {
    SimTrace("start: pending update refused (%s)", refusal);
  } else {
    SimTrace("start: pending %s op-type %u sections %s size %s",
             pending.Method == SECURE_METHOD_CAPSULE ? "capsule" : "recovery", pending.Method,
             Hex(pending.Sections).c_str(), Hex(pending.Size).c_str());
    ApplyPending(pending, bytes->data() + payload, flash, rows);
  }
  int error = SimRemoveFile(image);
  if (error == 0) {
    error = SimRemoveFile(text);
  }
  if (error != 0) {
    SimCannotRecord(kPendingImage, error);
  }
  SimTrace("start: pending update removed");
}
