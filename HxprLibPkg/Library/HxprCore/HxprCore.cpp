#include "HxprCore.h"

#include <string.h>

#include "KivCore.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

namespace {

// The version query is this long; its work request has room for an answer
// written past it.
constexpr u32 kVersionRequestArea = 1024;
constexpr u32 kVersionWorkSize = 1028;
// How much of a request the log shows.
constexpr u32 kDumpLength = 64;

constinit u16 mHxprVersion = 0;
constinit char mHxprMessage[kHxprMessageMaxLength + 1] = {};
constinit bool mHasHxprMessage = false;
constinit bool mHxprErrorReported = false;

bool ReadSize(std::span<const u8> request, u16* size) {
  return ByteReader(request).ReadU16(offsetof(HXPR_STRUCT_V2, Size), size);
}

}  // namespace

bool PutHxprBytes(std::span<u8> request, u32 offset, const void* bytes, u32 length) {
  if (!ByteReader(request).Contains(offset, length)) {
    return false;
  }
  if (length != 0) {
    memcpy(request.data() + offset, bytes, length);
  }
  return true;
}

bool PutHxprU16(std::span<u8> request, u32 offset, u16 value) {
  const u8 bytes[2] = {static_cast<u8>(value), static_cast<u8>(value >> 8)};
  return PutHxprBytes(request, offset, bytes, sizeof bytes);
}

bool PutHxprU64(std::span<u8> request, u32 offset, u64 value) {
  u8 bytes[8];
  for (u32 i = 0; i < sizeof bytes; i++) {
    bytes[i] = static_cast<u8>(value >> (8 * i));
  }
  return PutHxprBytes(request, offset, bytes, sizeof bytes);
}

KivStatus InitHxprHeader(std::span<u8> request, u32 requestKind) {
  HXPR_STRUCT_V2 header;
  if (!ByteReader(request).Read(0, &header)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  header.Signature = HXPR_SIGNATURE;
  header.Version = mHxprVersion;
  header.Size = kHxprHeaderSize;
  header.HxprRequestKind = requestKind;
  header.HeaderSize = kHxprHeaderSize;
  header.Fixed = kHxprHeaderFixed;
  return PutHxprBytes(request, 0, &header, sizeof header) ? KIV_SUCCESS : KIV_ERR_OUT_OF_MEMORY;
}

// The version query's record carries no data: its unit size stays as the
// caller cleared it.
KivStatus AddHxprRecord(std::span<u8> request, u8 typeCode, u8 count) {
  u16 size = 0;
  HxprTypeRecord record = {typeCode, count, 0};
  if (!ReadSize(request, &size) || !ByteReader(request).Read(size, &record)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  record.TypeCode = typeCode;
  record.Count = count;
  if (typeCode != HXPR_TYPE_VERSION) {
    // The QZ record's size depends on the firmware's version.
    record.UnitSize = HxprUnitSize(typeCode, typeCode == HXPR_TYPE_QZ_REGION ? GetHxprVersion() : mHxprVersion);
  }
  return AddHxprRecordSized(request, typeCode, count, record.UnitSize);
}

KivStatus AddHxprRecordSized(std::span<u8> request, u8 typeCode, u8 count, u16 unitSize) {
  u16 size = 0;
  const HxprTypeRecord record = {typeCode, count, unitSize};
  if (!ReadSize(request, &size) || !PutHxprBytes(request, size, &record, sizeof record) ||
      !PutHxprU16(request, offsetof(HXPR_STRUCT_V2, Size), static_cast<u16>(size + sizeof record))) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return KIV_SUCCESS;
}

// The unit size is the one the Add wrote: the record header stands right
// before the data, at Size - 4.
KivStatus CloseHxprRecord(std::span<u8> request, u8, u8 count) {
  u16 size = 0;
  HxprTypeRecord record;
  if (!ReadSize(request, &size) || size < sizeof record ||
      !ByteReader(request).Read(size - sizeof record, &record)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const u32 end = size + u32{count} * record.UnitSize;
  const u8 mark[4] = {0xAA, 0x55, 0xFF, 0xFF};
  if (end + sizeof mark > 0xFFFF || !PutHxprBytes(request, end, mark, sizeof mark) ||
      !PutHxprU16(request, offsetof(HXPR_STRUCT_V2, Size), static_cast<u16>(end + sizeof mark))) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return KIV_SUCCESS;
}

std::span<u8> HxprBuffer() {
  if (gpIntrBuf == nullptr) {
    return {};
  }
  return {gpIntrBuf, SmiBufferSize};
}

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

void ReleaseHxprWorkRequest(u8** work) {
  if (*work != nullptr) {
    (void)MemFree(*work);
  }
  *work = nullptr;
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

ByteReader HxprAnswer() {
  const std::span<u8> buffer = HxprBuffer();
  return ByteReader(buffer.data(), buffer.size());
}

u16 HxprAnswerStatus() {
  u16 status = 0;
  return HxprAnswer().ReadU16(offsetof(HXPR_STRUCT_V2, dwRetuenStatus), &status) ? status : 0;
}

bool ReadHxprMessage(char (&text)[kHxprMessageMaxLength + 1]) {
  text[0] = '\0';
  const ByteReader answer = HxprAnswer();
  u16 at = 0;
  ByteReader tail;
  if ((HxprAnswerStatus() & HXPR_RS_MESSAGE) == 0 || !answer.ReadU16(offsetof(HXPR_STRUCT_V2, Size), &at) ||
      !answer.Tail(at, &tail)) {
    return false;
  }
  u32 length = 0;
  while (length < kHxprMessageMaxLength && length < tail.Size() && tail.Data()[length] != 0) {
    length++;
  }
  (void)tail.ReadBytes(0, text, length);
  text[length] = '\0';
  return length != 0;
}

void PrintHxprMessage() {
  char text[kHxprMessageMaxLength + 1];
  if (ReadHxprMessage(text)) {
    gPrint(" - %.*s \n", static_cast<int>(kHxprMessageMaxLength), text);
  }
}

KivStatus QueryHxprVersion() {
  mHxprVersion = 0;
  u8* const work = static_cast<u8*>(MemAlloc(kVersionWorkSize));
  if (work == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const std::span<u8> request(work, kVersionRequestArea);
  memset(work, 0, kVersionRequestArea);
  KivStatus status = InitHxprHeader(request, 0);
  if (status == KIV_SUCCESS) {
    status = AddHxprRecord(request, HXPR_TYPE_VERSION, 1);
  }
  if (status == KIV_SUCCESS) {
    status = CloseHxprRecord(request, HXPR_TYPE_VERSION, 1);
  }
  if (status == KIV_SUCCESS && !PlaceHxprRequest(request)) {
    status = KIV_ERR_BIOS_BUFFER;
  }
  (void)MemFree(work);
  if (status != KIV_SUCCESS) {
    return status;
  }
  SendHxprRequest();
  const u16 answer = HxprAnswerStatus();
  if ((answer & HXPR_RS_SUPPORT) == 0) {
    return KIV_SUCCESS;
  }
  if (ReadHxprMessage(mHxprMessage)) {
    mHasHxprMessage = true;
  }
  if ((answer & HXPR_RS_ERROR) != 0) {
    mHxprErrorReported = true;
    return KIV_ERR_BIOS_REPORT;
  }
  u16 version = 0;
  (void)HxprAnswer().ReadU16(offsetof(HXPR_STRUCT_V2, Version), &version);
  mHxprVersion = version;
  return KIV_SUCCESS;
}

u16 GetHxprVersion() {
  if (mHxprVersion == 0) {
    (void)QueryHxprVersion();
  }
  return mHxprVersion;
}

const char* GetHxprMessage() { return mHxprMessage; }
bool HasHxprMessage() { return mHasHxprMessage; }
bool IsHxprErrorReported() { return mHxprErrorReported; }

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

void ResetHxprCoreState() {
  mHxprVersion = 0;
  memset(mHxprMessage, 0, sizeof mHxprMessage);
  mHasHxprMessage = false;
  mHxprErrorReported = false;
}
