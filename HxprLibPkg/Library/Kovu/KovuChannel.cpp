#include "KovuChannel.h"

#include <string.h>

#include "KivCore.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

namespace {

// The version query's work packet is cleared over the part that is sent.
constexpr u32 kVersionWorkSize = 1028;
// The packet part of a request: what is copied to the start of the buffer.
constexpr u32 kPacketArea = 1024;
static_assert(kPacketArea <= kKovuTextOffset, "the packet copy must not reach the text");

constinit u16 mKovuVersion = 0;
constinit char mKovuMessage[kKovuMessageMaxLength + 1] = {};
constinit bool mHasKovuMessage = false;
constinit bool mKovuErrorReported = false;

// The command work request, allocated at the first command and kept until
// the session closes.
constinit u8* mWorkRequest = nullptr;
constinit char mText[kKovuTextMaxLength + 1] = {};
constinit u32 mTextLength = 0;
constinit bool mTextPresent = false;

constinit bool mKovuPresent = false;
constinit bool mTwinRomPlatform = false;
constinit u16 mSavedKovuVersion = 0;

bool ReadSize(std::span<const u8> packet, u16* size) {
  return ByteReader(packet).ReadU16(offsetof(KovuPacket, Size), size);
}

bool PutBytes(std::span<u8> area, u32 offset, const void* bytes, u32 length) {
  if (!ByteReader(area).Contains(offset, length)) {
    return false;
  }
  if (length != 0) {
    memcpy(area.data() + offset, bytes, length);
  }
  return true;
}

bool PutU16(std::span<u8> area, u32 offset, u16 value) {
  const u8 bytes[2] = {static_cast<u8>(value), static_cast<u8>(value >> 8)};
  return PutBytes(area, offset, bytes, sizeof bytes);
}

std::span<u8> SmiBuffer() {
  if (gpIntrBuf == nullptr) {
    return {};
  }
  return {gpIntrBuf, SmiBufferSize};
}

u16 AnswerStatus() {
  u16 status = 0;
  return KovuAnswer().ReadU16(offsetof(KovuPacket, ReturnStatus), &status) ? status : 0;
}

// With KOVU_RS_MESSAGE set: the text at the offset in Size, up to its NUL,
// the end of the buffer or kKovuMessageMaxLength characters, terminated.
// False (and text "") when there is none or it is empty.
bool ReadKovuMessage(char (&text)[kKovuMessageMaxLength + 1]) {
  text[0] = '\0';
  const ByteReader answer = KovuAnswer();
  u16 at = 0;
  ByteReader tail;
  if ((AnswerStatus() & KOVU_RS_MESSAGE) == 0 || !answer.ReadU16(offsetof(KovuPacket, Size), &at) ||
      !answer.Tail(at, &tail)) {
    return false;
  }
  u32 length = 0;
  while (length < kKovuMessageMaxLength && length < tail.Size() && tail.Data()[length] != 0) {
    length++;
  }
  (void)tail.ReadBytes(0, text, length);
  text[length] = '\0';
  return length != 0;
}

// The three builders for one entry of count.
KivStatus BuildKovuPacket(std::span<u8> packet, u32 kind, u8 entryKind) {
  KivStatus status = InitKovuPacket(packet, kind);
  if (status == KIV_SUCCESS) {
    status = AddKovuEntry(packet, entryKind, 1);
  }
  if (status == KIV_SUCCESS) {
    status = CloseKovuEntry(packet, entryKind, 1);
  }
  return status;
}

u32 BoundedLength(const char* text, u32 limit) {
  u32 length = 0;
  while (length < limit && text[length] != '\0') {
    length++;
  }
  return length;
}

void FreeWorkRequest() {
  // Test resets may run with no platform installed.
  if (mWorkRequest != nullptr && gOsServices != nullptr) {
    (void)MemFree(mWorkRequest);
  }
  mWorkRequest = nullptr;
}

void ForgetText() {
  memset(mText, 0, sizeof mText);
  mTextLength = 0;
  mTextPresent = false;
}

// Commands 6 to 8 belong to a session that a text opened.
KivStatus SendSessionCommand(u16 command) {
  if (!mTextPresent) {
    return KIV_ERR_KOVU_REPORT;
  }
  return SendKovuCommand(command);
}

}  // namespace

u16 KovuUnitSize(u8 entryKind) { return entryKind == KOVU_ENTRY_COMMAND ? sizeof(KovuCommandData) : 0; }

KivStatus InitKovuPacket(std::span<u8> packet, u32 kind) {
  KovuPacket header;
  if (!ByteReader(packet).Read(0, &header)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  header.Signature = KOVU_SIGNATURE;
  header.Version = mKovuVersion;
  header.Size = kKovuHeaderSize;
  header.Kind = kind;
  header.HeaderSize = kKovuHeaderSize;
  header.Fixed = kKovuHeaderFixed;
  return PutBytes(packet, 0, &header, sizeof header) ? KIV_SUCCESS : KIV_ERR_OUT_OF_MEMORY;
}

KivStatus AddKovuEntry(std::span<u8> packet, u8 kind, u8 count) {
  u16 size = 0;
  const KovuEntry entry = {kind, count, KovuUnitSize(kind)};
  if (!ReadSize(packet, &size) || !PutBytes(packet, size, &entry, sizeof entry) ||
      !PutU16(packet, offsetof(KovuPacket, Size), static_cast<u16>(size + sizeof entry))) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return KIV_SUCCESS;
}

KivStatus CloseKovuEntry(std::span<u8> packet, u8 kind, u8 count) {
  u16 size = 0;
  if (!ReadSize(packet, &size)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const u32 end = size + u32{count} * KovuUnitSize(kind);
  const u8 mark[4] = {0xCC, 0x88, 0xFF, 0xFF};
  if (end + sizeof mark > 0xFFFF || !PutBytes(packet, end, mark, sizeof mark) ||
      !PutU16(packet, offsetof(KovuPacket, Size), static_cast<u16>(end + sizeof mark))) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return KIV_SUCCESS;
}

void SendKovuRequest() {
  KovuPacket header = {};
  u16 command = 0;
  const ByteReader packet = KovuAnswer();
  if (packet.Read(0, &header)) {
    (void)packet.ReadU16(kKovuEntryDataOffset, &command);
    KIV_TRACE(4, "KOVU request kind %08X command %u size %u\n", header.Kind,
              header.Kind == KOVU_KIND_COMMAND ? command : 0u, header.Size);
  }
  (void)IssueFlashSmi(SMI_KOVU);
  KIV_TRACE(4, "KOVU answer status %04X\n", AnswerStatus());
}

ByteReader KovuAnswer() {
  const std::span<u8> buffer = SmiBuffer();
  return ByteReader(buffer.data(), buffer.size());
}

KivStatus QueryKovuVersion() {
  mKovuVersion = 0;
  u8* const work = static_cast<u8*>(MemAlloc(kVersionWorkSize));
  if (work == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const std::span<u8> packet(work, kPacketArea);
  memset(work, 0, kPacketArea);
  KivStatus status = BuildKovuPacket(packet, KOVU_KIND_VERSION, KOVU_ENTRY_VERSION);
  if (status == KIV_SUCCESS && !PutBytes(SmiBuffer(), 0, packet.data(), kPacketArea)) {
    status = KIV_ERR_BIOS_BUFFER;
  }
  (void)MemFree(work);
  if (status != KIV_SUCCESS) {
    return status;
  }
  SendKovuRequest();
  const u16 answer = AnswerStatus();
  if ((answer & KOVU_RS_SUPPORT) == 0) {
    return KIV_SUCCESS;
  }
  // A query without a message leaves the one an earlier query kept.
  char message[kKovuMessageMaxLength + 1];
  if (ReadKovuMessage(message)) {
    memcpy(mKovuMessage, message, sizeof message);
    mHasKovuMessage = true;
  }
  if ((answer & KOVU_RS_ERROR) != 0) {
    mKovuErrorReported = true;
    return KIV_ERR_KOVU_REPORT;
  }
  u16 version = 0;
  (void)KovuAnswer().ReadU16(offsetof(KovuPacket, Version), &version);
  mKovuVersion = version;
  return KIV_SUCCESS;
}

u16 GetKovuVersion() {
  if (mKovuVersion == 0) {
    (void)QueryKovuVersion();
  }
  return mKovuVersion;
}

const char* GetKovuMessage() { return mKovuMessage; }
bool HasKovuMessage() { return mHasKovuMessage; }
bool IsKovuErrorReported() { return mKovuErrorReported; }

KivStatus SendKovuCommand(u16 command) {
  if (GetKovuVersion() == 0) {
    return KIV_ERR_KOVU_SSB_UNSUPPORTED;
  }
  // The packet, the text behind it at 1024 and the text's terminator.
  const std::span<u8> buffer = SmiBuffer();
  if (!ByteReader(buffer).Contains(0, kKovuTextOffset + mTextLength + 1)) {
    return KIV_ERR_BIOS_BUFFER;
  }
  if (mWorkRequest == nullptr) {
    mWorkRequest = static_cast<u8*>(MemAlloc(kPacketArea));
    if (mWorkRequest == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
  }
  const std::span<u8> packet(mWorkRequest, kPacketArea);
  memset(mWorkRequest, 0, kPacketArea);
  KivStatus status = BuildKovuPacket(packet, KOVU_KIND_COMMAND, KOVU_ENTRY_COMMAND);
  if (status != KIV_SUCCESS) {
    return status;
  }
  memset(buffer.data(), 0, kKovuTextOffset + mTextLength + 1);
  memcpy(buffer.data() + kKovuTextOffset, mText, mTextLength);
  const KovuCommandData data = {command, KOVU_REPLY_PENDING, kKovuTextOffset, mTextLength};
  (void)PutBytes(packet, kKovuEntryDataOffset, &data, sizeof data);

  if (command == KOVU_CMD_SEND_STRING) {
    gPrint(" - Send String to BIOS : %s\n", mText);
  }
  (void)PutBytes(buffer, 0, packet.data(), kPacketArea);
  SendKovuRequest();

  if ((AnswerStatus() & KOVU_RS_SUPPORT) == 0) {
    return KIV_ERR_KOVU_UNSUPPORTED;
  }
  u16 reply = 0;
  (void)KovuAnswer().ReadU16(kKovuReplyOffset, &reply);
  char message[kKovuMessageMaxLength + 1];
  const bool hasMessage = ReadKovuMessage(message);
  if (reply == KOVU_REPLY_ERROR) {
    if (hasMessage) {
      gPrint(" - %s\n", message);
    } else {
      gPrint(" - Error: An unknown error has occurred in the BIOS KOVU-SSB module.\n");
    }
    return KIV_ERR_KOVU_SSB_REPORT;
  }
  if (hasMessage) {
    gPrint(" - %s\n", message);
  }
  return reply == KOVU_REPLY_DONE ? KIV_SUCCESS : KIV_ERR_KOVU_SSB_UNSUPPORTED;
}

KivStatus KovuSendString(const char* text) {
  if (text == nullptr) {
    return KIV_ERR_KOVU_REPORT;
  }
  // The channel carries at most 255 characters; the copy keeps no more.
  ForgetText();
  mTextLength = BoundedLength(text, kKovuTextMaxLength);
  memcpy(mText, text, mTextLength);
  mTextPresent = true;
  return SendKovuCommand(KOVU_CMD_SEND_STRING);
}

KivStatus KovuStartFlash() { return SendSessionCommand(KOVU_CMD_START_FLASH); }

KivStatus KovuAfterFlash() { return SendSessionCommand(KOVU_CMD_AFTER_FLASH); }

KivStatus KovuCloseSession() {
  const KivStatus status = SendSessionCommand(KOVU_CMD_CLOSE);
  if (status == KIV_SUCCESS) {
    FreeWorkRequest();
    ForgetText();
  }
  return status;
}

void SetKovuPresent(bool present) { mKovuPresent = present; }
bool IsKovuPresent() { return mKovuPresent; }
void SetTwinRomPlatform(bool twinRom) { mTwinRomPlatform = twinRom; }
bool IsTwinRomPlatform() { return mTwinRomPlatform; }
void SaveKovuVersion(u16 version) { mSavedKovuVersion = version; }
u16 GetSavedKovuVersion() { return mSavedKovuVersion; }

void ResetKovuState() {
  FreeWorkRequest();
  ForgetText();
  mKovuVersion = 0;
  memset(mKovuMessage, 0, sizeof mKovuMessage);
  mHasKovuMessage = false;
  mKovuErrorReported = false;
  mKovuPresent = false;
  mTwinRomPlatform = false;
  mSavedKovuVersion = 0;
}
