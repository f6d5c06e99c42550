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
#include "KivBase.h"
#include "KivStatus.h"

// The packet header, at offset 0 of the SMI data buffer.
#pragma pack(push, 1)
struct KovuPacket {
  u32 Signature;     // 0: "KOVU"
  u16 Version;       // 4: the cached version (0 in the version query); answer: the firmware's
  u16 Size;          // 6: next free offset; answer: offset of the firmware's message
  u32 Kind;          // 8: KOVU_KIND_VERSION or KOVU_KIND_COMMAND
  u16 ReturnStatus;  // 12: 0 in; answer: KOVU_RS_* bits
  u16 HeaderSize;    // 14: 18
  u16 Fixed;         // 16: 4
};

// One entry header; Count x UnitSize data bytes follow it.
struct KovuEntry {
  u8 Kind;        // 0: KOVU_ENTRY_VERSION or KOVU_ENTRY_COMMAND
  u8 Count;       // 1
  u16 UnitSize;   // 2: 12 for a command, 0 otherwise
};

// The data of a command entry. The text itself lies at TextOffset of the SMI
// data buffer.
struct KovuCommandData {
  u16 Command;     // 0: KOVU_CMD_*
  u16 Reply;       // 2: KOVU_REPLY_PENDING in; answer: KOVU_REPLY_*
  u32 TextOffset;  // 4: 1024
  u32 TextLength;  // 8
};
#pragma pack(pop)

static_assert(sizeof(KovuPacket) == 18);
static_assert(offsetof(KovuPacket, Version) == 4);
static_assert(offsetof(KovuPacket, Size) == 6);
static_assert(offsetof(KovuPacket, Kind) == 8);
static_assert(offsetof(KovuPacket, ReturnStatus) == 12);
static_assert(offsetof(KovuPacket, HeaderSize) == 14);
static_assert(offsetof(KovuPacket, Fixed) == 16);
static_assert(sizeof(KovuEntry) == 4);
static_assert(offsetof(KovuEntry, UnitSize) == 2);
static_assert(sizeof(KovuCommandData) == 12);
static_assert(offsetof(KovuCommandData, Reply) == 2);
static_assert(offsetof(KovuCommandData, TextOffset) == 4);
static_assert(offsetof(KovuCommandData, TextLength) == 8);

// "KOVU" read as a little-endian u32.
inline constexpr u32 KOVU_SIGNATURE = 0x55564F4B;
// Bytes CC 88 FF FF behind the last entry.
inline constexpr u32 KOVU_END_MARK = 0xFFFF88CC;
inline constexpr u16 kKovuHeaderSize = sizeof(KovuPacket);
inline constexpr u16 kKovuHeaderFixed = 4;

// Packet kinds (header) and entry kinds.
inline constexpr u32 KOVU_KIND_VERSION = 0;
inline constexpr u32 KOVU_KIND_COMMAND = 0x01000000;
inline constexpr u8 KOVU_ENTRY_VERSION = 0;
inline constexpr u8 KOVU_ENTRY_COMMAND = 'W';

// ReturnStatus bits of the answer.
inline constexpr u16 KOVU_RS_SUPPORT = 0x0001;  // the firmware handled the packet
inline constexpr u16 KOVU_RS_ERROR = 0x0008;
inline constexpr u16 KOVU_RS_MESSAGE = 0x0010;  // a NUL-terminated text at the offset in Size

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
inline constexpr u32 kKovuEntryOffset = sizeof(KovuPacket);
inline constexpr u32 kKovuEntryDataOffset = kKovuEntryOffset + sizeof(KovuEntry);
inline constexpr u32 kKovuReplyOffset = kKovuEntryDataOffset + offsetof(KovuCommandData, Reply);
inline constexpr u32 kKovuVersionPacketSize = kKovuEntryDataOffset + sizeof(u32);
inline constexpr u32 kKovuCommandPacketSize = kKovuEntryDataOffset + sizeof(KovuCommandData) + sizeof(u32);
inline constexpr u32 kKovuTextOffset = 1024;
// Longest text the channel carries, and longest firmware message kept.
inline constexpr u32 kKovuTextMaxLength = 255;
inline constexpr u32 kKovuMessageMaxLength = 255;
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
// The message and the flags of the last version query.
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
