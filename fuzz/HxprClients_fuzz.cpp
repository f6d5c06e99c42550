// The HXPR request core and the small clients against a firmware that
// answers anything: every SMI 0x26 finds its answer in the input.
//
// Input: a byte choosing the size of the SMI data buffer (8 KiB to 68 KiB),
// then operations: an operation byte and its arguments (lengths, offsets, a
// text, keys), and, where the operations leave off, the firmware's answers:
// for each SMI a u16 status word, a u16 Size, and a few patches {u16
// offset, bytes} written anywhere into the buffer, so that records, texts
// and lengths take any value.
//
// The clients never read or write past the buffer, an image or a caller's
// data (the blocks have exactly their size); every kept text is terminated
// and no longer than 255 characters; the password never stays in the
// buffer after a send; the ROM-ID policy's flags are 0 unless the firmware
// answered its second step, and no slice is taken from outside the image;
// the flash log's result is one of its statuses; option control only ever
// takes words out of the argument list, sets items' Selected to 0 or 1 and
// keeps pairs of the two numbered kinds; the JEPT counters and bits stay
// inside the set; the secure-flash library's policy, block and keyed rows
// come only from answers that fit the buffer (every kept name terminated
// within 16 characters), a signed image's payload lies inside it, and a
// refused or unanswered Tallow block leaves the caller's bytes alone.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeFirmware.h"
#include "FuzzSupport.h"
#include "HxprCore.h"
#include "HxprFlashLog.h"
#include "HxprOaKey.h"
#include "HxprOemCmd.h"
#include "HxprPassword.h"
#include "HxprRomIdPolicy.h"
#include "HxprRomIdentity.h"
#include "Jept.h"
#include "KivString.h"
#include "OptionControl.h"
#include "SecureFlashLib.h"
#include "SmiBuffer.h"
#include "TallowRequests.h"

namespace {

constexpr u32 kMaxOperations = 12;

FuzzInput* mInput = nullptr;
u32 mHxprRequests = 0;

void ServeSmi(u8 value, u8* buffer, u32 size) {
  if (value != HXPR_SWSMI_PORT) {
    return;
  }
  mHxprRequests++;
  AnswerHxprFromInput(mInput, buffer, size);
}

// A block of exactly the size, so that a step past it is seen.
struct Block {
  explicit Block(std::span<const u8> bytes)
      : Size(bytes.size()), Bytes(static_cast<u8*>(malloc(Size == 0 ? 1 : Size))) {
    std::copy(bytes.begin(), bytes.end(), Bytes);
  }
  ~Block() { free(Bytes); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  size_t Size;
  u8* Bytes;
};

void CheckText(const char* text) {
  if (text != nullptr) {
    Check(BoundedTextLength(text, kHxprMessageMaxLength + 6) <= kHxprMessageMaxLength + 5);
  }
}

void FlashLog() {
  const std::string text = mInput->Text8();
  SetFlashLogText(text.c_str(), static_cast<u8>(text.size()));
  const KivStatus status = SendFlashLog(static_cast<int>(mInput->U32()));
  Check(status == KIV_SUCCESS || status == KIV_ERR_EMPTY_229 || status == KIV_ERR_EMPTY_230 ||
        status == KIV_ERR_OEMCMD_UNSUPPORTED || status == KIV_ERR_OUT_OF_MEMORY);
}

void RomIdentity() {
  (void)GetRomIdentityMarker();
  CheckText(GetRomIdentityMessage());
  Check(RomIdentityMarkerLength() <= sizeof HxprRomIdentityRecord::Marker);
  // An image of up to 64 KiB with the input's bytes at its start.
  const u32 size = mInput->U16();
  const std::span<const u8> head = mInput->Sized8();
  std::vector<u8> bytes(size, 0xA5);
  std::copy_n(head.begin(), std::min<size_t>(head.size(), size), bytes.begin());
  Block image(bytes);
  (void)SendRomIdentitySlice(image.Bytes, image.Size);
  CheckText(GetRomIdentityMessage());
}

void OaKey() {
  Block data(mInput->Sized16());
  const u32 offset = mInput->U32();
  const bool erase = (mInput->Byte() & 1) != 0;
  (void)SendOaKeyData(data.Bytes, offset, static_cast<u32>(data.Size), erase);
  const KivStatus error = GetOaKeyError();
  Check(error == KIV_SUCCESS || error == KIV_ERR_OUT_OF_MEMORY || (error >= 208 && error <= 211));
}

void OemCommand() {
  const u8 phase = mInput->Byte();
  KivStatus status;
  if (phase % 5 == 0) {
    status = SendOemCommandText(mInput->Text8().c_str());
  } else {
    status = phase % 5 == 1   ? SendOemStartFlash()
             : phase % 5 == 2 ? SendOemAfterFlash()
             : phase % 5 == 3 ? SendOemBeforeEnd()
                              : SendOemCommand(phase);
  }
  Check(status == KIV_SUCCESS || status == KIV_ERR_BIOS_REPORT || status == KIV_ERR_OEMCMD_UNSUPPORTED ||
        status == KIV_ERR_OUT_OF_MEMORY);
}

void Password() {
  u16 length = 0;
  u8 status = 0;
  char message[40];
  const u32 capacity = mInput->Byte() % sizeof message;
  memset(message, 'Z', sizeof message);
  (void)QueryFirmwarePassword(&length, &status, message, capacity);
  if (capacity != 0) {
    Check(BoundedTextLength(message, capacity) < capacity);
  }
  Check(capacity == sizeof message || message[capacity] == 'Z');
  char* line = nullptr;
  (void)ReadMaskedLine(mInput->Byte(), &line);
  const std::string text = line != nullptr ? line : mInput->Text8();
  FreeMaskedLine(line);
  const u32 before = mHxprRequests;
  (void)SendFirmwarePassword(text.c_str(), &status);
  CheckText(GetPasswordMessage());
  if (mHxprRequests != before) {
    // The text left the buffer, whatever the firmware made of it.
    const u32 end = std::min<u32>(SmiBufferSize, kPasswordTextOffset + length);
    for (u32 i = kPasswordTextOffset; i < end; i++) {
      Check(gpIntrBuf[i] == 0);
    }
  }
}

void RomIdPolicy() {
  Block image(mInput->Sized16());
  const u32 before = mHxprRequests;
  u16 flags = 0xBEEF;
  const bool done = SendRomIdPolicyRequest(image.Bytes, image.Size, &flags);
  // The flags come only from an answered second step.
  Check(flags == 0 || (done && mHxprRequests >= before + 2));
  CheckText(GetRomIdPolicyMessage());
}

// Switch words from the input (with a bias to the table's names) on a
// queue of a few items whose ids the input chooses.
void OptionControl() {
  constexpr const char* kStems[] = {"/", "/-", "~", ""};
  std::vector<std::string> words(1, "prog");
  const u32 count = mInput->Byte() % 6;
  for (u32 i = 0; i < count; i++) {
    const u8 pick = mInput->Byte();
    const char* name = kOptionControlTable[pick % 19].Name;
    words.push_back(std::string(kStems[(pick >> 5) % 4]) + ((pick & 0x80) != 0 ? mInput->Text8() : name));
  }
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  FreeArgList();
  BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
  const u32 before = ListCount(&gArgList);
  (void)CollectOptionControl(&gArgList);
  Check(ListCount(&gArgList) <= before);

  QueueItem items[6] = {};
  QueueItemList queue;
  const u32 queued = mInput->Byte() % 7;
  for (u32 i = 0; i < queued; i++) {
    items[i].ModuleId = mInput->Byte() % 100;
    items[i].Selected = mInput->Byte() & 1;
    Check(ListPushBack(&queue, &items[i]));
  }
  ApplyOptionControl(&queue);
  for (u32 i = 0; i < queued; i++) {
    Check(items[i].Selected <= 1);
  }
  ListClear(&queue);
  for (const OptionSelectionPair* pair : {GetKnOptionBits(), GetLnOptionBits()}) {
    Check(pair->Kind == 0 || pair->Kind == kOptionKnKind || pair->Kind == kOptionLnKind);
  }
  CheckText(GetOptionControlMessage());
  if ((mInput->Byte() & 1) != 0) {
    FreeOptionControl();
  }
  FreeArgList();
}

void Jept() {
  constexpr u64 kCommands[] = {HXPR_JEPT_KN, HXPR_JEPT_LN, HXPR_JEPT_RN, HXPR_JEPT_P};
  const u32 steps = mInput->Byte() % 8;
  for (u32 i = 0; i < steps; i++) {
    const u8 pick = mInput->Byte();
    const u8 n = mInput->Byte();
    if ((pick & 1) != 0) {
      (void)AddJeptIndexedCommand(kCommands[(pick >> 1) % 4], n);
    } else {
      (void)RemoveJeptIndexedCommand(kCommands[(pick >> 1) % 4], n);
    }
  }
  Check(GetJeptSet().KnBits <= 0xFFFF && GetJeptSet().LnBits <= 0xFFFF);
  const KivStatus status = SendJeptSet();
  Check(status == KIV_SUCCESS || status == KIV_ERR_BIOS_REPORT || status == KIV_ERR_UNKNOWN_COMMAND);
  Check(GetJeptSet().Length == 0);
}

void SecureFlash() {
  switch (mInput->Byte() % 5) {
    case 0: {
      (void)LoadFlashPolicy();
      SecureFlashPolicy policy;
      Check(CopyFlashPolicy(&policy) == IsFlashPolicyLoaded());
      Check((GetFlashPolicyKey() != nullptr) == IsFlashPolicyLoaded());
      break;
    }
    case 1: {
      Block image(mInput->Sized16());
      (void)UploadSecureImage(image.Bytes, static_cast<u32>(image.Size), mInput->U32(), nullptr);
      break;
    }
    case 2: {
      const u8 before = GetFlashOpType();
      const std::string name = mInput->Text8();
      const u8 method = mInput->Byte();
      NoteSecureSection(method, mInput->Byte() % 40, (method & 0x80) != 0 ? name.c_str() : nullptr, mInput->U32());
      Check(GetFlashOpType() == std::min(before, method));
      break;
    }
    case 3:
      SetSfmdtBeforeDelay(mInput->Byte() % 3);
      SetSfmdtAfterDelay(mInput->Byte() % 3);
      (void)CommitFlashSession();
      break;
    default: {
      Block image(mInput->Sized16());
      const u8* payload = FindSignedImagePayload(image.Bytes, static_cast<u32>(image.Size));
      Check(payload == nullptr || (payload > image.Bytes && payload < image.Bytes + image.Size));
      break;
    }
  }
}

void KeyedStrings() {
  const bool loaded = LoadKeyedStringTable();
  Check(loaded || KeyedStringCount() == 0);
  Check(u64{KeyedStringCount()} * sizeof(OptionNameEntry) <= SmiBufferSize);
  for (u32 i = 0; i < 4; i++) {
    const u8 key = mInput->Byte();
    const char* name = FindKeyedName(key);
    Check((name != nullptr) == (FindKeyedData(key) != nullptr));
    Check(name == nullptr || BoundedTextLength(name, kKeyedNameSize + 1) <= kKeyedNameSize);
  }
  if ((mInput->Byte() & 1) != 0) {
    FreeKeyedStringTable();
    Check(KeyedStringCount() == 0);
  }
}

// A block the firmware may answer into: exactly its size, a mark in every
// byte that stays unless the answer was 1.
template <u32 N>
void TallowBlock(int (*send)(u8 (&)[N])) {
  u8* block = static_cast<u8*>(malloc(N));
  memset(block, 0x5A, N);
  const int result = send(*reinterpret_cast<u8(*)[N]>(block));
  Check(result == 0 || result == -1);
  if (result == -1) {
    Check(std::all_of(block, block + N, [](u8 byte) { return byte == 0x5A; }));
  }
  free(block);
}

void Tallow() {
  switch (mInput->Byte() % 5) {
    case 0:
      TallowBlock<kTallowInfoSize>(ReadTallowInfo);
      break;
    case 1:
      TallowBlock<kTallowExchangeSize>(ExchangeTallowRecord);
      break;
    case 2:
      (void)QueryTallowActive();
      break;
    case 3: {
      Block piece(mInput->Sized16());
      (void)LoadTallowImagePiece(piece.Bytes, mInput->U32(), static_cast<u32>(piece.Size), nullptr);
      break;
    }
    default: {
      FlashSessionBlock block = {};
      const std::span<const u8> bytes = mInput->Bytes(sizeof block);
      memcpy(&block, bytes.data(), bytes.size());
      (void)SetTallowMethod(&block);
      break;
    }
  }
}

int NextKey() { return mInput->Empty() ? -1 : mInput->Byte(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mInput = &input;
  mHxprRequests = 0;
  StartServedRun(&input, ServeSmi, [](OsServiceTable* services) { services->GetKey = NextKey; });

  for (u32 i = 0; i < kMaxOperations && !input.Empty(); i++) {
    switch (input.Byte() % 13) {
      case 0:
        (void)QueryHxprVersion();
        CheckText(GetHxprMessage());
        break;
      case 1:
        FlashLog();
        break;
      case 2:
        RomIdentity();
        break;
      case 3:
        OaKey();
        break;
      case 4:
        OemCommand();
        break;
      case 5:
        Password();
        break;
      case 6:
        RomIdPolicy();
        break;
      case 7:
        OptionControl();
        break;
      case 8:
        Jept();
        break;
      case 9:
        SecureFlash();
        break;
      case 10:
        KeyedStrings();
        break;
      case 11:
        Tallow();
        break;
      default:
        PrintHxprMessage();
        break;
    }
  }

  mInput = nullptr;
  EndFuzzRun();
  ReleaseFirmwareBuffer();
  InstallOsServices(nullptr);
  return 0;
}
