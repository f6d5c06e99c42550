// The KOVU-SSB channel against a firmware that answers from the input: the
// version query and its cache, the text and the session commands, and
// whatever the firmware leaves in the SMI data buffer, however short the
// buffer the platform grants.
//
// Input: a byte choosing the size of the SMI data buffer (8 KiB to 68 KiB),
// then operations: an operation byte (version query, cached version, send a
// text, a null text, flash start, flash end, close); a text is u16-sized
// (past the 255 characters the channel carries). Every SMI the firmware sees
// takes its answer from the input where the operations leave off: the u16
// ReturnStatus, Version, reply code and Size, and a byte saying what else it
// does (bit 0: leaves the reply code as sent; bit 1: writes a u8-sized text
// at Size, as far as the buffer goes; bit 2: overwrites the packet's first
// 38 bytes with the next bytes).
//
// The firmware sees only the two well-formed packets, each with the cached
// version, the command asked for and the text cut to 255 characters at
// offset 1024, followed by its NUL; a session command without a text sends
// nothing; a command without a version sends only the version query; the
// result is the one the firmware's final answer maps to; the kept message
// never exceeds 255 characters; nothing outside the buffer is read.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeFirmware.h"
#include "FuzzSupport.h"
#include "KivStatus.h"
#include "KovuChannel.h"
#include "SmiBuffer.h"

namespace {

constexpr u32 kMaxOperations = 16;
constexpr size_t kTextLimit = 400;

enum Operation : u8 {
  kQuery,
  kGetVersion,
  kSendString,
  kSendNull,
  kStartFlash,
  kAfterFlash,
  kClose,
  kOperations,
};

// One SMI: what the firmware was sent and what it left.
struct Seen {
  u32 Kind;
  u16 Version;
  u16 Command;
  std::string Text;
  u16 Status;
  u16 AnsweredVersion;
  u16 Reply;
};

FuzzInput* mInput = nullptr;
std::vector<Seen> mSeen;

template <typename Value>
Value At(const u8* buffer, size_t offset) {
  Value value;
  memcpy(&value, buffer + offset, sizeof value);
  return value;
}

template <typename Value>
void PutAt(u8* buffer, size_t offset, Value value) {
  memcpy(buffer + offset, &value, sizeof value);
}

bool AllZero(const u8* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](u8 b) { return b == 0; });
}

void ServeSmi(u8 value, u8* buffer, u32 size) {
  Check(value == SMI_KOVU && buffer != nullptr && size >= 2 * kSmiBufferSizeStep);
  const KovuPacket header = At<KovuPacket>(buffer, 0);
  Check(header.Signature == KOVU_SIGNATURE && header.HeaderSize == kKovuHeaderSize &&
        header.Fixed == kKovuHeaderFixed && header.ReturnStatus == 0);
  const u8 mark[4] = {0xCC, 0x88, 0xFF, 0xFF};
  Seen seen = {};
  seen.Kind = header.Kind;
  seen.Version = header.Version;
  if (header.Kind == KOVU_KIND_VERSION) {
    const u8 entry[4] = {KOVU_ENTRY_VERSION, 1, 0, 0};
    Check(header.Size == kKovuVersionPacketSize && header.Version == 0 &&
          memcmp(buffer + kKovuEntryOffset, entry, sizeof entry) == 0 &&
          memcmp(buffer + kKovuVersionPacketSize - 4, mark, sizeof mark) == 0);
    Check(AllZero(buffer + kKovuVersionPacketSize, 1024 - kKovuVersionPacketSize));
  } else {
    const u8 entry[4] = {KOVU_ENTRY_COMMAND, 1, sizeof(KovuCommandData), 0};
    Check(header.Kind == KOVU_KIND_COMMAND && header.Size == kKovuCommandPacketSize &&
          memcmp(buffer + kKovuEntryOffset, entry, sizeof entry) == 0 &&
          memcmp(buffer + kKovuCommandPacketSize - 4, mark, sizeof mark) == 0);
    Check(AllZero(buffer + kKovuCommandPacketSize, kKovuTextOffset - kKovuCommandPacketSize));
    const KovuCommandData data = At<KovuCommandData>(buffer, kKovuEntryDataOffset);
    Check(data.Reply == KOVU_REPLY_PENDING && data.TextOffset == kKovuTextOffset &&
          data.TextLength <= kKovuTextMaxLength && buffer[kKovuTextOffset + data.TextLength] == 0);
    seen.Command = data.Command;
    seen.Text.assign(reinterpret_cast<const char*>(buffer + kKovuTextOffset), data.TextLength);
  }

  PutAt(buffer, offsetof(KovuPacket, ReturnStatus), mInput->U16());
  PutAt(buffer, offsetof(KovuPacket, Version), mInput->U16());
  const u16 reply = mInput->U16();
  const u16 messageAt = mInput->U16();
  const u8 what = mInput->Byte();
  if ((what & 1) == 0) {
    PutAt(buffer, kKovuReplyOffset, reply);
  }
  PutAt(buffer, offsetof(KovuPacket, Size), messageAt);
  if ((what & 2) != 0) {
    const std::span<const u8> message = mInput->Sized8();
    if (messageAt < size) {
      memcpy(buffer + messageAt, message.data(), std::min<size_t>(message.size(), size - messageAt));
    }
  }
  if ((what & 4) != 0) {
    const std::span<const u8> head = mInput->Bytes(kKovuCommandPacketSize);
    memcpy(buffer, head.data(), head.size());
  }
  seen.Status = At<u16>(buffer, offsetof(KovuPacket, ReturnStatus));
  seen.AnsweredVersion = At<u16>(buffer, offsetof(KovuPacket, Version));
  seen.Reply = At<u16>(buffer, kKovuReplyOffset);
  mSeen.push_back(std::move(seen));
}

// The channel as the firmware should see it.
struct Model {
  u16 Version = 0;
  bool TextPresent = false;
  std::string Text;
};
Model mModel;

// The result of the version query the firmware answered last.
KivStatus ExpectQuery(size_t index) {
  Check(index < mSeen.size() && mSeen[index].Kind == KOVU_KIND_VERSION);
  const Seen& seen = mSeen[index];
  mModel.Version = 0;
  if ((seen.Status & KOVU_RS_SUPPORT) == 0) {
    return KIV_SUCCESS;
  }
  if ((seen.Status & KOVU_RS_ERROR) != 0) {
    Check(IsKovuErrorReported());
    return KIV_ERR_KOVU_REPORT;
  }
  mModel.Version = seen.AnsweredVersion;
  return KIV_SUCCESS;
}

// GetKovuVersion as the model sees it: the SMIs from first on.
size_t ExpectVersion(size_t first) {
  if (mModel.Version != 0) {
    return first;
  }
  (void)ExpectQuery(first);
  return first + 1;
}

void Command(Operation op) {
  const size_t first = mSeen.size();
  KivStatus result = KIV_SUCCESS;
  u16 command = KOVU_CMD_SEND_STRING;
  switch (op) {
    case kSendString: {
      const std::span<const u8> given = mInput->Sized16();
      const std::span<const u8> bytes = given.first(std::min(given.size(), kTextLimit));
      const std::string text(bytes.begin(), bytes.end());
      mModel.Text = text.substr(0, std::min<size_t>(strlen(text.c_str()), kKovuTextMaxLength));
      mModel.TextPresent = true;
      result = KovuSendString(text.c_str());
      break;
    }
    case kSendNull:
      result = KovuSendString(nullptr);
      break;
    case kStartFlash:
      command = KOVU_CMD_START_FLASH;
      result = KovuStartFlash();
      break;
    case kAfterFlash:
      command = KOVU_CMD_AFTER_FLASH;
      result = KovuAfterFlash();
      break;
    default:
      command = KOVU_CMD_CLOSE;
      result = KovuCloseSession();
      break;
  }
  if (op == kSendNull || !mModel.TextPresent) {
    Check(result == KIV_ERR_KOVU_REPORT && mSeen.size() == first);
    return;
  }
  const size_t sent = ExpectVersion(first);
  if (mModel.Version == 0) {
    Check(result == KIV_ERR_KOVU_SSB_UNSUPPORTED && mSeen.size() == sent);
    return;
  }
  Check(mSeen.size() == sent + 1);
  const Seen& seen = mSeen[sent];
  Check(seen.Kind == KOVU_KIND_COMMAND && seen.Version == mModel.Version && seen.Command == command &&
        seen.Text == mModel.Text);
  const KivStatus expected = (seen.Status & KOVU_RS_SUPPORT) == 0 ? KIV_ERR_KOVU_UNSUPPORTED
                             : seen.Reply == KOVU_REPLY_ERROR     ? KIV_ERR_KOVU_SSB_REPORT
                             : seen.Reply == KOVU_REPLY_DONE      ? KIV_SUCCESS
                                                                  : KIV_ERR_KOVU_SSB_UNSUPPORTED;
  Check(result == expected);
  if (command == KOVU_CMD_CLOSE && result == KIV_SUCCESS) {
    mModel.TextPresent = false;
    mModel.Text.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mInput = &input;
  mSeen.clear();
  mModel = {};
  StartServedRun(&input, ServeSmi);

  for (u32 i = 0; i < kMaxOperations && !input.Empty(); i++) {
    const Operation op = static_cast<Operation>(input.Byte() % kOperations);
    const size_t first = mSeen.size();
    if (op == kQuery) {
      const KivStatus result = QueryKovuVersion();
      Check(mSeen.size() == first + 1 && result == ExpectQuery(first));
    } else if (op == kGetVersion) {
      const u16 version = GetKovuVersion();
      Check(mSeen.size() == ExpectVersion(first) && version == mModel.Version);
    } else {
      Command(op);
    }
    Check(strlen(GetKovuMessage()) <= kKovuMessageMaxLength);
    Check(!HasKovuMessage() || GetKovuMessage()[0] != '\0');
  }

  mInput = nullptr;
  EndFuzzRun();
  ReleaseFirmwareBuffer();
  InstallOsServices(nullptr);
  return 0;
}
