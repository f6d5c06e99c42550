// The HXPR request core: building a request (header, one record, end mark),
// sending it through SMI 0x26, reading the firmware's answer and message, and
// the HXPR version the firmware speaks, learned once per run.
//
// A client clears its request area (the SMI data buffer itself, or a work
// copy it places there), builds with InitHxprHeader, AddHxprRecord and
// CloseHxprRecord (or BuildHxprRequest for all three), fills the record, and
// sends. The answer is read from the SMI data buffer through HxprAnswer.
#pragma once

#include <string.h>

#include <span>

#include "ByteReader.h"
#include "HxprRecords.h"
#include "KivBase.h"
#include "KivStatus.h"

// The builders write only inside the request area. They read Size from it,
// so they are called in order on one area. KIV_ERR_OUT_OF_MEMORY when the
// area cannot hold what they would write.
//
// Signature, Version (the cached one), Size 18, the kind, HeaderSize and the
// fixed 4; the status word is left as the caller cleared it.
KivStatus InitHxprHeader(std::span<u8> request, u32 requestKind);
// {type, count, unit size of the type} at Size; Size += 4.
KivStatus AddHxprRecord(std::span<u8> request, u8 typeCode, u8 count);
// The same with the caller's unit size, for records whose size is not the
// type's alone (the QZ requests).
KivStatus AddHxprRecordSized(std::span<u8> request, u8 typeCode, u8 count, u16 unitSize);
// Size += count x the unit size written by the Add; the end mark at Size;
// Size += 4.
KivStatus CloseHxprRecord(std::span<u8> request, u8 typeCode, u8 count);

// A whole request of one record whose data are the record given.
template <typename Record>
KivStatus BuildHxprRequest(std::span<u8> request, u8 typeCode, const Record& record) {
  KivStatus status = InitHxprHeader(request, HxprRequestKindOf(typeCode));
  if (status == KIV_SUCCESS) {
    status = AddHxprRecordSized(request, typeCode, 1, static_cast<u16>(sizeof(Record)));
  }
  if (status == KIV_SUCCESS) {
    status = CloseHxprRecord(request, typeCode, 1);
  }
  if (status == KIV_SUCCESS) {
    memcpy(request.data() + kHxprRecordDataOffset, &record, sizeof record);
  }
  return status;
}

// Little-endian values written into a request area the utility builds;
// false, and nothing written, when they do not lie inside.
bool PutHxprBytes(std::span<u8> request, u32 offset, const void* bytes, u32 length);
bool PutHxprU16(std::span<u8> request, u32 offset, u16 value);
bool PutHxprU64(std::span<u8> request, u32 offset, u64 value);

// The SMI data buffer as a request area (empty without one).
std::span<u8> HxprBuffer();
// Copies a request built elsewhere to the start of the SMI data buffer;
// false when no buffer holds it.
bool PlaceHxprRequest(std::span<const u8> request, u32 at = 0);

// A client's work request of kHxprWorkRequestSize bytes that lives for the
// run: allocated at the first call, cleared at every call, given back with
// FreeAndForget.
// KIV_ERR_OUT_OF_MEMORY when it cannot be allocated.
inline constexpr u32 kHxprWorkRequestSize = 1024;
KivStatus TakeHxprWorkRequest(u8** work);

// Raises SMI 0x26 (with the flash interface's hooks) on the request in the
// SMI data buffer. Its head goes to the log at level 4.
void SendHxprRequest();
// The same for a request that carries a secret: the secretLength bytes at
// secretOffset never reach the log.
void SendHxprRequestMasked(u32 secretOffset, u32 secretLength);

// The firmware's answer, read only through this view of the SMI data buffer.
ByteReader HxprAnswer();
// dwRetuenStatus of the answer; 0 without a buffer.
u16 HxprAnswerStatus();
// The answer's record data copied out; false when the buffer cannot hold them.
template <typename Record>
bool ReadHxprAnswerRecord(Record* record) {
  return HxprAnswer().Read(kHxprRecordDataOffset, record);
}
// With HXPR_RS_MESSAGE set: the text at the offset in Size, up to its NUL,
// the end of the buffer or kHxprMessageMaxLength characters, terminated.
// False (and text "") when there is no text or it is empty.
bool ReadHxprMessage(char (&text)[kHxprMessageMaxLength + 1]);
// The same for a text at any offset of the answer (false also when the
// offset lies past the buffer).
bool ReadHxprText(u64 offset, char (&text)[kHxprMessageMaxLength + 1]);
// " - <message> \n" through gPrint when the answer carries a non-empty
// message.
void PrintHxprMessage();

// The version query: 0 (also for a firmware without HXPR, whose version
// stays 0), KIV_ERR_OUT_OF_MEMORY, KIV_ERR_BIOS_BUFFER without an SMI data
// buffer, KIV_ERR_BIOS_REPORT when the firmware reports an error (its
// message kept).
KivStatus QueryHxprVersion();
// The cached version, queried first while it is 0: a firmware without HXPR
// is asked again at every call.
u16 GetHxprVersion();
// The cached version as it stands, 0 while none is known: asks nothing.
u16 GetCachedHxprVersion();
// The message the version queries kept (a query without one leaves the
// earlier one, text and flag alike) and whether one reported an error.
const char* GetHxprMessage();
bool HasHxprMessage();
bool IsHxprErrorReported();

// The length of a text, counting at most limit characters: a text the
// utility keeps in a field of that size need not be terminated.
u32 BoundedTextLength(const char* text, u32 limit);

// Overwrites memory in a way the compiler keeps even where the memory is
// never read again: for the firmware password.
void WipeSecret(void* bytes, u32 length);

// Forgets the version and the message: tests and the run's reset.
void ResetHxprCoreState();
