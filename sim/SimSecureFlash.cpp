#include "SimSecureFlash.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "SecureFlashRecords.h"
#include "SimFlash.h"
#include "SimHxpr.h"
#include "SimMachine.h"

namespace {

// The firmware's staging memory for an uploaded image.
constexpr u64 kMaxStagedImage = u64{64} << 20;
// A Tallow request reaches the firmware on this port only.
constexpr u16 kTallowPort = 0xB2;

SimSecureFlashSettings mSettings;
std::string mRoot;
std::vector<u8> mStaged;

// What a Tallow information answer holds: byte 1 says whether the
// protection is on, the u16 at 2 how many descriptors follow (more than 2
// when it is).
constexpr u32 kInfoEnabledOffset = 1;
constexpr u32 kInfoCountOffset = 2;

std::string Hex(u64 value) { return SimHex(value); }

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

void WriteMachineBytes(const char* name, const void* bytes, size_t size, off_t at, bool truncate) {
  const std::string path = mRoot + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0 || (size != 0 && pwrite(fd, bytes, size, at) != static_cast<ssize_t>(size))) {
    SimCannotRecord(name, errno);
  }
  close(fd);
}

// One piece of the image into secure-image.bin. A piece at offset 0 starts
// a new image; a later one must not leave a hole.
void ServePiece(SimHxprExchange& exchange) {
  SecureImagePiece piece = SimRecordAt<SecureImagePiece>(exchange.Request, kSecureBlockOffset);
  const u64 offset = piece.Offset;
  const u64 length = piece.Length;
  std::string detail = "piece " + Hex(offset) + "+" + Hex(length);
  const char* refusal = nullptr;
  if (exchange.Refuse) {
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
  WriteMachineBytes("secure-image.bin", bytes.data(), bytes.size(), static_cast<off_t>(offset), offset == 0);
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
  const bool others =
      (sections & ~(1u << SECURE_SECTION_BOOT_BLOCK)) == 0 || (mSettings.OtherMethods & method) != 0;
  return boot && others;
}

// The staged image checked and applied; the ErrorCode and why.
u8 ApplyStagedImage(const FlashSessionBlock& block, bool checkPolicy, std::string* what) {
  const u8 method = block.FlashOpType;
  u16 payload = 0;
  if (mStaged.size() >= kSignedImagePayloadField + 2) {
    memcpy(&payload, mStaged.data() + kSignedImagePayloadField, sizeof payload);
  }
  if (mStaged.size() < sizeof kSignedImageGuid ||
      memcmp(mStaged.data(), kSignedImageGuid, sizeof kSignedImageGuid) != 0 || payload < kSignedImageMinHeader ||
      payload >= mStaged.size()) {
    *what = "image not signed";
    return 3;
  }
  if (block.ImageSize != mStaged.size()) {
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
  WriteMachineBytes("pending-capsule.bin", mStaged.data(), mStaged.size(), 0, true);
  const std::string description = std::string("op-type ") + std::to_string(method) +
                                  (method == SECURE_METHOD_CAPSULE ? " capsule" : " recovery") + "\nsections " +
                                  Hex(block.ROMSection) + "\nsize " + Hex(mStaged.size()) + "\n";
  WriteMachineBytes("pending-capsule.txt", description.data(), description.size(), 0, true);
  *what = method == SECURE_METHOD_CAPSULE ? "pending capsule" : "pending recovery";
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
  exchange.Detail = "set method op-type " + std::to_string(block.FlashOpType) + " sections " +
                    Hex(block.ROMSection) + " size " + Hex(block.ImageSize) + ", error " +
                    std::to_string(block.ErrorCode) + " (" + what + ")";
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

}  // namespace

bool SimReadSecureFlashSetting(const std::string& key, const std::string& value, SimSecureFlashSettings* settings) {
  if (key == "secure-flash") {
    return ReadMethods(value, settings);
  }
  if (key == "secure-flash-set-method") {
    constexpr std::pair<const char*, bool> kRefusals[] = {{"refuse", true}, {"accept", false}};
    return ReadWord(value, kRefusals, &settings->RefuseSetMethod);
  }
  if (key == "keyed-string") {
    return ReadKeyedString(value, settings);
  }
  if (key == "tallow-info") {
    return ReadWord(value, kTallowInfoWords, &settings->TallowInfo);
  }
  if (key == "tallow-active") {
    constexpr std::pair<const char*, u8> kAnswers[] = {{"yes", kTallowAnswered}, {"no", kTallowRefused}, {"unanswered", 0}};
    return ReadWord(value, kAnswers, &settings->TallowActive);
  }
  return false;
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
  const u16 size = sub == TALLOW_READ_INFO ? kTallowInfoRequestSize
                   : sub == TALLOW_EXCHANGE ? kTallowExchangeRequestSize
                                            : 0;
  const u8 mark[4] = {0xAA, 0x55, 0xFF, 0xFF};
  return size != 0 && header.Size == size && request.Matches(kSecureBlockOffset - 4, mark, sizeof mark);
}
