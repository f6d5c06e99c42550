// The KOVU-SSB string channel (SMI 0x2A): the command line's text handed to
// the firmware's KOVU module, then the flash's start, end and the session's
// close.
#include "KovuChannel.h"

#include <string.h>

#include "FramedChannel.h"
#include "HxprCore.h"
#include "KivCore.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

namespace {

// The packet part of a request: what is copied to the start of the buffer.
constexpr u32 kPacketArea = 1024;
// The packet is copied to offset 0 of the shared buffer and the text to kKovuTextOffset, so a
// wider packet area would overwrite the text's first bytes.
static_assert(kPacketArea <= kKovuTextOffset, "the packet copy must not reach the text");

// Holds the version, message and error-report state that the framed helpers fill in through
// kKovuChannel. ResetKovuState clears it with ResetFramedState.
constinit FramedChannelState mKovu = {};

// The framed helpers take this description for every KOVU request: its signature, end mark,
// version kind and entry, and SendKovuRequest as the way a built buffer reaches the firmware.
constexpr FramedChannel kKovuChannel = {
    .Signature = KOVU_SIGNATURE,
    .EndMark = KOVU_END_MARK,
    .VersionKind = KOVU_KIND_VERSION,
    .VersionEntry = KOVU_ENTRY_VERSION,
    .Reported = KIV_ERR_KOVU_REPORT,
    .Send = SendKovuRequest,
    .State = &mKovu,
};

// The command work request, allocated at the first command and kept until
// the session closes.
constinit u8* mWorkRequest = nullptr;
// One byte past the longest text stays zero, so printing mText with %s stops inside the array.
constinit char mText[kKovuTextMaxLength + 1] = {};
constinit u32 mTextLength = 0;
// Set once a text has been taken. The start, after-flash and close commands are refused without
// it.
constinit bool mTextPresent = false;

constinit bool mKovuPresent = false;
constinit bool mTwinRomPlatform = false;
constinit u16 mSavedKovuVersion = 0;

// The three builders for one entry of count.
KivStatus BuildKovuPacket(std::span<u8> packet, u32 kind, u8 entryKind) {
  return BuildFramedRequest(kKovuChannel, packet, kind, entryKind, 1, KovuUnitSize(entryKind));
}

void FreeWorkRequest() { FreeAndForget(&mWorkRequest); }

void ForgetText() {
  memset(mText, 0, sizeof mText);
  mTextLength = 0;
  mTextPresent = false;
}

// Commands 6 to 8 belong to a session that a text opened.
KivStatus SendSessionCommand(u16 command) {
  // Without a text (none sent yet, or the session closed), the command is refused before anything
  // reaches the firmware.
  if (!mTextPresent) {
    return KIV_ERR_KOVU_REPORT;
  }
  return SendKovuCommand(command);
}

}  // namespace

u16 KovuUnitSize(u8 entryKind) { return entryKind == KOVU_ENTRY_COMMAND ? sizeof(KovuCommandData) : 0; }

KivStatus InitKovuPacket(std::span<u8> packet, u32 kind) { return InitFramedHeader(kKovuChannel, packet, kind); }

KivStatus AddKovuEntry(std::span<u8> packet, u8 kind, u8 count) {
  return AddFramedEntry(packet, kind, count, KovuUnitSize(kind));
}

KivStatus CloseKovuEntry(std::span<u8> packet, u8 kind, u8 count) {
  return CloseFramedEntry(kKovuChannel, packet, count, KovuUnitSize(kind));
}

// At this point the buffer still holds the request, so its header and command are read only to
// trace them, and a header that does not fit just skips the trace. The SMI's own result is
// dropped; callers judge the answer by FramedAnswerStatus.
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
  KIV_TRACE(4, "KOVU answer status %04X\n", FramedAnswerStatus());
}

ByteReader KovuAnswer() { return FramedAnswer(); }

KivStatus QueryKovuVersion() { return QueryFramedVersion(kKovuChannel); }

u16 GetKovuVersion() { return GetFramedVersion(kKovuChannel); }

const char* GetKovuMessage() { return mKovu.Message; }
bool HasKovuMessage() { return mKovu.HasMessage; }
bool IsKovuErrorReported() { return mKovu.ErrorReported; }

KivStatus SendKovuCommand(u16 command) {
  // A version of 0 is taken as no KOVU-SSB support, before any buffer or memory is touched.
  if (GetKovuVersion() == 0) {
    return KIV_ERR_KOVU_SSB_UNSUPPORTED;
  }
  // The packet, the text behind it at 1024 and the text's terminator.
  const std::span<u8> buffer = FramedBuffer();
  // For a 10-character text the buffer must hold kKovuTextOffset + 11 bytes, the last for the zero
  // after the text.
  if (!ByteReader(buffer).Contains(0, kKovuTextOffset + mTextLength + 1)) {
    return KIV_ERR_BIOS_BUFFER;
  }
  // Allocated on the first command and reused until KovuCloseSession succeeds or ResetKovuState
  // runs.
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
  // Zeroing through the terminator leaves the text zero-ended in the buffer, since only
  // mTextLength bytes are copied after it.
  memset(buffer.data(), 0, kKovuTextOffset + mTextLength + 1);
  memcpy(buffer.data() + kKovuTextOffset, mText, mTextLength);
  // The reply starts as pending, and the text is described by its offset and length in the buffer.
  const KovuCommandData data = {command, KOVU_REPLY_PENDING, kKovuTextOffset, mTextLength};
  (void)PutFramedBytes(packet, kKovuEntryDataOffset, &data, sizeof data);

  if (command == KOVU_CMD_SEND_STRING) {
    gPrint(" - Send String to BIOS : %s\n", mText);
  }
  (void)PutFramedBytes(buffer, 0, packet.data(), kPacketArea);
  SendKovuRequest();

  if ((FramedAnswerStatus() & KOVU_RS_SUPPORT) == 0) {
    return KIV_ERR_KOVU_UNSUPPORTED;
  }
  u16 reply = 0;
  (void)KovuAnswer().ReadU16(kKovuReplyOffset, &reply);
  char message[kKovuMessageMaxLength + 1];
  const bool hasMessage = ReadFramedMessage(message);
  // An error reply prints the firmware's message, or a fixed one when it gave none, and ends as
  // KIV_ERR_KOVU_SSB_REPORT.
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
  // Any reply other than done ends as KIV_ERR_KOVU_SSB_UNSUPPORTED, including a pending reply the
  // firmware left unchanged.
  return reply == KOVU_REPLY_DONE ? KIV_SUCCESS : KIV_ERR_KOVU_SSB_UNSUPPORTED;
}

KivStatus KovuSendString(const char* text) {
  if (text == nullptr) {
    return KIV_ERR_KOVU_REPORT;
  }
  // The channel carries at most 255 characters; the copy keeps no more.
  ForgetText();
  mTextLength = BoundedTextLength(text, kKovuTextMaxLength);
  memcpy(mText, text, mTextLength);
  // Set before sending, so the text stays kept even when this send fails.
  mTextPresent = true;
  return SendKovuCommand(KOVU_CMD_SEND_STRING);
}

KivStatus KovuStartFlash() { return SendSessionCommand(KOVU_CMD_START_FLASH); }

KivStatus KovuAfterFlash() { return SendSessionCommand(KOVU_CMD_AFTER_FLASH); }

KivStatus KovuCloseSession() {
  const KivStatus status = SendSessionCommand(KOVU_CMD_CLOSE);
  // Only a successful close lets the work request and the text go. After a failed close, the
  // session commands can still be sent.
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

// Frees the work request and returns every flag, the text, the saved version and the framed state
// to their start values.
void ResetKovuState() {
  FreeWorkRequest();
  ForgetText();
  ResetFramedState(&mKovu);
  mKovuPresent = false;
  mTwinRomPlatform = false;
  mSavedKovuVersion = 0;
}
