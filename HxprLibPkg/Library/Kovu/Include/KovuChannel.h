// The KOVU-SSB string channel: firmware with the KOVU module (capsule
// auto-update) takes a text from the command line through its own software
// SMI (0x2A) and is then told when flashing starts, when it has ended and
// when the run closes. The packet is framed as an HXPR request is, with its
// own signature, entry kinds and end mark.
//
// The packet is built in a work area (InitKovuPacket, AddKovuEntry,
// CloseKovuEntry, in that order on one area), copied to the start of the SMI
// data buffer and raised with SendKovuRequest. The firmware answers in place:
// the header's ReturnStatus and, for a command, the reply code in the entry
// data. The answer is read only through KovuAnswer.
#pragma once

#include <stddef.h>

#include <span>

#include "ByteReader.h"
#include "FramedRecords.h"
#include "KivBase.h"
#include "KivStatus.h"

// The packet header (FramedRecords.h), at offset 0 of the SMI data buffer:
// Signature "KOVU", Version (the cached one, 0 in the version query; the
// firmware's in its answer), Size (next free offset; in the answer, the
// offset of the firmware's message), Kind (KOVU_KIND_*), ReturnStatus (0 in;
// KOVU_RS_* bits out), HeaderSize 18 and Fixed 4.
using KovuPacket = FramedHeader;
// One entry header {Kind (KOVU_ENTRY_*), Count, UnitSize (12 for a command,
// 0 otherwise)}; Count x UnitSize data bytes follow it.
using KovuEntry = FramedEntry;

// The data of a command entry. The text itself lies at TextOffset of the SMI
// data buffer.
struct __attribute__((packed)) KovuCommandData {
  u16 Command;     // 0: KOVU_CMD_*
  u16 Reply;       // 2: KOVU_REPLY_PENDING in; answer: KOVU_REPLY_*
  u32 TextOffset;  // 4: 1024
  u32 TextLength;  // 8
};
static_assert(sizeof(KovuCommandData) == 12);
static_assert(offsetof(KovuCommandData, Reply) == 2);
static_assert(offsetof(KovuCommandData, TextOffset) == 4);
static_assert(offsetof(KovuCommandData, TextLength) == 8);

// "KOVU" read as a little-endian u32.
inline constexpr u32 KOVU_SIGNATURE = 0x55564F4B;
// Bytes CC 88 FF FF behind the last entry.
inline constexpr u32 KOVU_END_MARK = 0xFFFF88CC;
inline constexpr u16 kKovuHeaderSize = kFramedHeaderSize;
inline constexpr u16 kKovuHeaderFixed = kFramedHeaderFixed;

// Packet kinds (header) and entry kinds.
inline constexpr u32 KOVU_KIND_VERSION = 0;
inline constexpr u32 KOVU_KIND_COMMAND = 0x01000000;
inline constexpr u8 KOVU_ENTRY_VERSION = 0;
inline constexpr u8 KOVU_ENTRY_COMMAND = 'W';

// ReturnStatus bits of the answer.
inline constexpr u16 KOVU_RS_SUPPORT = FRAMED_RS_SUPPORT;  // the firmware handled the packet
inline constexpr u16 KOVU_RS_ERROR = FRAMED_RS_ERROR;
inline constexpr u16 KOVU_RS_MESSAGE = FRAMED_RS_MESSAGE;  // a NUL-terminated text at the offset in Size

inline constexpr u16 KOVU_CMD_SEND_STRING = 5;
inline constexpr u16 KOVU_CMD_START_FLASH = 6;
inline constexpr u16 KOVU_CMD_AFTER_FLASH = 7;
inline constexpr u16 KOVU_CMD_CLOSE = 8;

// Reply codes; the firmware writes over the preset, and any value but these
// two means the function is not supported.
inline constexpr u16 KOVU_REPLY_DONE = 1;
inline constexpr u16 KOVU_REPLY_ERROR = 4;
inline constexpr u16 KOVU_REPLY_PENDING = 255;

// Where things lie in the two packets this system sends.
inline constexpr u32 kKovuEntryOffset = kFramedEntryOffset;
inline constexpr u32 kKovuEntryDataOffset = kFramedEntryDataOffset;
inline constexpr u32 kKovuReplyOffset = kKovuEntryDataOffset + offsetof(KovuCommandData, Reply);
inline constexpr u32 kKovuVersionPacketSize = kKovuEntryDataOffset + sizeof(u32);
inline constexpr u32 kKovuCommandPacketSize = kKovuEntryDataOffset + sizeof(KovuCommandData) + sizeof(u32);
inline constexpr u32 kKovuTextOffset = 1024;
// Longest text the channel carries, and longest firmware message kept.
inline constexpr u32 kKovuTextMaxLength = 255;
inline constexpr u32 kKovuMessageMaxLength = kFramedMessageMaxLength;
static_assert(kKovuVersionPacketSize == 26 && kKovuCommandPacketSize == 38 && kKovuReplyOffset == 24);

// The unit size of an entry kind: 12 for a command, 0 (no data) otherwise.
u16 KovuUnitSize(u8 entryKind);

// The builders write only inside the packet area; they read Size from it, so
// they are called in order on one area. KIV_ERR_OUT_OF_MEMORY when the area
// cannot hold what they would write.
//
// Signature, the cached version, Size 18, the kind, HeaderSize and the fixed
// 4; ReturnStatus is left as the caller cleared it.
KivStatus InitKovuPacket(std::span<u8> packet, u32 kind);
// {kind, count, unit size of the kind} at Size; Size += 4.
KivStatus AddKovuEntry(std::span<u8> packet, u8 kind, u8 count);
// Size += count x the unit size of the kind; the end mark at Size; Size += 4.
KivStatus CloseKovuEntry(std::span<u8> packet, u8 kind, u8 count);

// Raises SMI 0x2A (with the flash interface's hooks) on whatever packet is
// in the SMI data buffer.
void SendKovuRequest();
// The firmware's answer: the SMI data buffer as a view (empty without one).
ByteReader KovuAnswer();

// The version query: KIV_SUCCESS (also for a firmware without KOVU, whose
// version stays 0), KIV_ERR_OUT_OF_MEMORY, KIV_ERR_BIOS_BUFFER without an SMI
// data buffer, KIV_ERR_KOVU_REPORT when the firmware reports an error (its
// message kept).
KivStatus QueryKovuVersion();
// The cached version, queried first while it is 0: a firmware without KOVU
// is asked again at every call.
u16 GetKovuVersion();
// The message the version queries kept (a query without one leaves the
// earlier one, text and flag alike) and whether one reported an error.
const char* GetKovuMessage();
bool HasKovuMessage();
bool IsKovuErrorReported();

// Sends one command with the kept text: KIV_SUCCESS when the firmware
// replies done; KIV_ERR_KOVU_SSB_UNSUPPORTED without a KOVU version or on a
// reply other than done and error; KIV_ERR_KOVU_UNSUPPORTED when the firmware
// does not handle the packet; KIV_ERR_KOVU_SSB_REPORT on an error reply;
// KIV_ERR_OUT_OF_MEMORY, KIV_ERR_BIOS_BUFFER.
KivStatus SendKovuCommand(u16 command);
// Keeps the text (its first 255 characters) and sends it (command 5);
// KIV_ERR_KOVU_REPORT for a null text, else as SendKovuCommand.
KivStatus KovuSendString(const char* text);
// Commands 6 and 7; KIV_ERR_KOVU_REPORT, with nothing sent, when no text was
// sent before.
KivStatus KovuStartFlash();
KivStatus KovuAfterFlash();
// Command 8, the same way; when the firmware replies done the work request
// is freed and the text forgotten.
KivStatus KovuCloseSession();

// Platform values kept for the KOVU and twin-ROM items.
void SetKovuPresent(bool present);
bool IsKovuPresent();
void SetTwinRomPlatform(bool twinRom);
bool IsTwinRomPlatform();
void SaveKovuVersion(u16 version);
u16 GetSavedKovuVersion();

// Frees the work request and forgets everything: tests and the run's reset.
void ResetKovuState();
