// The framing layer of the two channels whose requests are framed alike
// (FramedRecords.h): the HXPR request core (HxprCore.h) and the KOVU channel
// (KovuChannel.h). A channel is a constant record naming its signature, end
// mark, version-query kinds, the status of a reported error, its send and its
// state; the builders, the answer's reader and the version query work on
// any channel. Nothing outside the request area or the SMI data buffer is
// read or written.
#pragma once

#include <span>

#include "ByteReader.h"
#include "FramedRecords.h"
#include "KivBase.h"
#include "KivStatus.h"

// What a channel keeps for the run. The message and its flag always agree:
// a version query answered without a message leaves the one an earlier
// query kept, flag and text alike.
struct FramedChannelState {
  u16 Version;  // 0: not known (yet)
  char Message[kFramedMessageMaxLength + 1];
  bool HasMessage;
  bool ErrorReported;
};

struct FramedChannel {
  u32 Signature;
  u32 EndMark;         // written little-endian behind the entry's data
  u32 VersionKind;     // the version query's header kind
  u8 VersionEntry;     // and its entry kind
  KivStatus Reported;  // the version query's status when the firmware reports an error
  // Raises the channel's SMI (with the flash interface's hooks) on the
  // request in the SMI data buffer, with the channel's trace lines.
  void (*Send)();
  FramedChannelState* State;
};

// The builders write only inside the request area; they read Size from it,
// so they are called in order on one area. KIV_ERR_OUT_OF_MEMORY when the
// area cannot hold what they would write.
//
// Signature, the channel's cached version, Size 18, the kind, HeaderSize
// and the fixed 4; the status word is left as the caller cleared it.
KivStatus InitFramedHeader(const FramedChannel& channel, std::span<u8> area, u32 kind);
// {kind, count, unitSize} at Size; Size += 4.
KivStatus AddFramedEntry(std::span<u8> area, u8 kind, u8 count, u16 unitSize);
// Size += count x unitSize; the end mark at Size; Size += 4.
KivStatus CloseFramedEntry(const FramedChannel& channel, std::span<u8> area, u8 count, u16 unitSize);
// The unit size of the entry header right before Size (the one the last Add
// wrote); false when there is none.
bool ReadAddedUnitSize(std::span<const u8> area, u16* unitSize);
// The three for one entry.
KivStatus BuildFramedRequest(const FramedChannel& channel, std::span<u8> area, u32 kind, u8 entryKind, u8 count,
                             u16 unitSize);

// Bytes written into an area the utility builds; false, and nothing
// written, when they do not lie inside.
bool PutFramedBytes(std::span<u8> area, u32 offset, const void* bytes, u32 length);
// A little-endian value, the same way.
bool PutFramedU16(std::span<u8> area, u32 offset, u16 value);

// The SMI data buffer as a request area (empty without one).
std::span<u8> FramedBuffer();
// The firmware's answer, read only through this view of the SMI data buffer.
ByteReader FramedAnswer();
// The answer's status word; 0 without a buffer.
u16 FramedAnswerStatus();
// With FRAMED_RS_MESSAGE set: the text at the offset in Size, up to its NUL,
// the end of the buffer or kFramedMessageMaxLength characters, terminated.
// False (and text "") when there is no text or it is empty.
bool ReadFramedMessage(char (&text)[kFramedMessageMaxLength + 1]);
// The same for a text at any offset of the answer.
bool ReadFramedText(u64 offset, char (&text)[kFramedMessageMaxLength + 1]);

// The version query: KIV_SUCCESS (also for a firmware that does not handle
// it, whose version stays 0), KIV_ERR_OUT_OF_MEMORY, KIV_ERR_BIOS_BUFFER
// without an SMI data buffer, the channel's Reported status when the
// firmware reports an error (its message kept).
KivStatus QueryFramedVersion(const FramedChannel& channel);
// The cached version, queried first while it is 0: a firmware without the
// channel is asked again at every call.
u16 GetFramedVersion(const FramedChannel& channel);
// Forgets the version, the message and the error.
void ResetFramedState(FramedChannelState* state);
