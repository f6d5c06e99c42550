// The HXPR request core: a request built in the SMI buffer, sent through
// SMI 0x26, its answer and message read back, and the firmware's HXPR version.
#include "HxprCore.h"

#include <string.h>

#include "FramedChannel.h"
#include "KivCore.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

namespace {

// How much of a request the log shows.
constexpr u32 kDumpLength = 64;

constinit FramedChannelState mHxpr = {};

constexpr FramedChannel kHxprChannel = {
    .Signature = HXPR_SIGNATURE,
    .EndMark = HXPR_END_MARK,
    .VersionKind = 0,
    .VersionEntry = HXPR_TYPE_VERSION,
    .Reported = KIV_ERR_BIOS_REPORT,
    .Send = SendHxprRequest,
    .State = &mHxpr,
};

}  // namespace

bool PutHxprBytes(std::span<u8> request, u32 offset, const void* bytes, u32 length) {
  return PutFramedBytes(request, offset, bytes, length);
}

bool PutHxprU16(std::span<u8> request, u32 offset, u16 value) { return PutFramedU16(request, offset, value); }

bool PutHxprU64(std::span<u8> request, u32 offset, u64 value) {
  u8 bytes[8];
  for (u32 i = 0; i < sizeof bytes; i++) {
    bytes[i] = static_cast<u8>(value >> (8 * i));
  }
  return PutHxprBytes(request, offset, bytes, sizeof bytes);
}

KivStatus InitHxprHeader(std::span<u8> request, u32 requestKind) {
  return InitFramedHeader(kHxprChannel, request, requestKind);
}

// The version query's record carries no data: its unit size stays as the
// caller cleared it.
KivStatus AddHxprRecord(std::span<u8> request, u8 typeCode, u8 count) {
  const ByteReader area(request);
  u16 size = 0;
  HxprTypeRecord record = {{typeCode}, count, 0};
  if (!area.ReadU16(offsetof(HXPR_STRUCT_V2, Size), &size) || !area.Read(size, &record)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  record.TypeCode = typeCode;
  record.Count = count;
  if (typeCode != HXPR_TYPE_VERSION) {
    // The QZ record's size depends on the firmware's version.
    record.UnitSize = HxprUnitSize(typeCode, typeCode == HXPR_TYPE_QZ_REGION ? GetHxprVersion() : mHxpr.Version);
  }
  return AddHxprRecordSized(request, typeCode, count, record.UnitSize);
}

KivStatus AddHxprRecordSized(std::span<u8> request, u8 typeCode, u8 count, u16 unitSize) {
  return AddFramedEntry(request, typeCode, count, unitSize);
}

// The unit size is the one the Add wrote: the record header stands right
// before the data, at Size - 4.
KivStatus CloseHxprRecord(std::span<u8> request, u8, u8 count) {
  u16 unitSize = 0;
  if (!ReadAddedUnitSize(request, &unitSize)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return CloseFramedEntry(kHxprChannel, request, count, unitSize);
}

std::span<u8> HxprBuffer() { return FramedBuffer(); }

bool PlaceHxprRequest(std::span<const u8> request, u32 at) {
  return PutHxprBytes(HxprBuffer(), at, request.data(), static_cast<u32>(request.size()));
}

KivStatus TakeHxprWorkRequest(u8** work) {
  if (*work == nullptr) {
    *work = static_cast<u8*>(MemAlloc(kHxprWorkRequestSize));
    if (*work == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
  }
  memset(*work, 0, kHxprWorkRequestSize);
  return KIV_SUCCESS;
}

void SendHxprRequest() { SendHxprRequestMasked(0, 0); }

void SendHxprRequestMasked(u32 secretOffset, u32 secretLength) {
  const ByteReader request = HxprAnswer();
  HXPR_STRUCT_V2 header = {};
  HxprTypeRecord record = {};
  if (request.Read(0, &header) && request.Read(kHxprRecordOffset, &record) && (GetLogMask() & 4) != 0) {
    KIV_TRACE(4, "HXPR request type %02X kind %08X size %u\n", record.TypeCode, header.HxprRequestKind, header.Size);
    // The dump is built byte by byte so that the secret is never copied,
    // not even into the dump's own memory.
    u8 dump[kDumpLength] = {};
    u32 length = header.Size < kDumpLength ? header.Size : kDumpLength;
    for (u32 i = 0; i < length; i++) {
      const bool secret = i >= secretOffset && i - secretOffset < secretLength;
      if (secret) {
        dump[i] = '*';
      } else if (!request.ReadU8(i, &dump[i])) {
        length = i;
      }
    }
    LogHexDump(4, dump, length, true);
  }
  (void)IssueFlashSmi(HXPR_SWSMI_PORT);
  KIV_TRACE(4, "HXPR answer status %04X\n", HxprAnswerStatus());
}

ByteReader HxprAnswer() { return FramedAnswer(); }

u16 HxprAnswerStatus() { return FramedAnswerStatus(); }

bool ReadHxprMessage(char (&text)[kHxprMessageMaxLength + 1]) { return ReadFramedMessage(text); }
bool ReadHxprText(u64 offset, char (&text)[kHxprMessageMaxLength + 1]) { return ReadFramedText(offset, text); }

void PrintHxprMessage() {
  char text[kHxprMessageMaxLength + 1];
  if (ReadHxprMessage(text)) {
    gPrint(" - %.*s \n", static_cast<int>(kHxprMessageMaxLength), text);
  }
}

KivStatus QueryHxprVersion() { return QueryFramedVersion(kHxprChannel); }

u16 GetHxprVersion() { return GetFramedVersion(kHxprChannel); }
u16 GetCachedHxprVersion() { return mHxpr.Version; }

const char* GetHxprMessage() { return mHxpr.Message; }
bool HasHxprMessage() { return mHxpr.HasMessage; }
bool IsHxprErrorReported() { return mHxpr.ErrorReported; }

u32 BoundedTextLength(const char* text, u32 limit) {
  u32 length = 0;
  while (length < limit && text[length] != '\0') {
    length++;
  }
  return length;
}

void WipeSecret(void* bytes, u32 length) {
  volatile u8* const at = static_cast<volatile u8*>(bytes);
  for (u32 i = 0; i < length; i++) {
    at[i] = 0;
  }
  // A barrier as well: the stores are not moved past whatever frees the
  // memory.
  __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

void ResetHxprCoreState() { ResetFramedState(&mHxpr); }
