// The firmware side of the SMI data buffer, for the targets that drive the
// firmware interface: the buffer is a heap block of exactly the size the
// program obtains, so that a request reaching past it is seen, and every SMI
// goes to the target's handler together with that block.
#pragma once

#include <vector>

#include "FlashRecords.h"
#include "FuzzInput.h"
#include "KivBase.h"
#include "OsServices.h"

// A stretch of the flash, in bytes.
struct FlashRange {
  u64 Start;
  u64 Length;
  bool Contains(u64 start, u64 length) const { return start >= Start && start + length <= Start + Length; }
};

// Whether one of the ranges holds the request's stretch whole.
bool InsideAny(const std::vector<FlashRange>& ranges, const FlashBlockRequest& request);

// A flash block request's head, checked as a firmware would take it: nothing
// outside the flash of flashSize bytes, and a read's or write's data inside
// the buffer of size bytes.
FlashBlockRequest CheckedFlashRequest(u8 value, const u8* buffer, u32 size, u64 flashSize);

using FirmwareHandler = void (*)(u8 value, u8* buffer, u32 size);

// The buffer's physical address as the program sees it.
inline constexpr u64 kFakeBufferPhysical = 0x7A000000;

// Fills the table's AllocPhysicalBuffer, FreePhysicalBuffer and SmiWrite8:
// a buffer of at most grantLimit bytes is granted (the program asks for
// 0x11000 and steps down), and SMIs reach the handler.
void ServeFirmware(OsServiceTable* services, FirmwareHandler handler, u32 grantLimit);
// The run of a target that talks to the firmware through an SMI data
// buffer of any size the program may end with: the grant limit is drawn from
// the input (two to seventeen size steps), the firmware is served, the run
// started with the table (which adjust may change first) and the buffer
// obtained; its size must be the grant.
void StartServedRun(FuzzInput* input, FirmwareHandler handler, void (*adjust)(OsServiceTable*) = nullptr);
// The run of a target whose firmware grants the buffer of the nominal size:
// the firmware is served, the run started with the table (which adjust may
// change first), run given the input, and the run and the buffer let go
// again.
void RunServedAtNominalSize(FuzzInput& input, FirmwareHandler handler, void (*run)(FuzzInput& input),
                            void (*adjust)(OsServiceTable*) = nullptr);
// The block granted, and its size; null before a grant.
u8* FirmwareBuffer();
u32 FirmwareBufferSize();
// Frees the block. The program's own state must have let go of it.
void ReleaseFirmwareBuffer();

// An HXPR answer taken from the input, written over the request in the
// buffer: the status word, Size (where a message would be), and up to four
// patches {u16 offset, bytes} anywhere in the buffer, so that records, texts
// and lengths take any value.
void AnswerHxprFromInput(FuzzInput* input, u8* buffer, u32 size);

// A NOR flash's answer to a block request (SMI 0x21 to 0x23) that lies
// inside it: Status done; a read copies the flash into the data window, an
// erase sets the bytes to 0xFF, a write clears the bits its data clears.
// With change false an erase or write is answered done and does nothing (a
// flaky part).
void ServeNorFlashRequest(u8 value, u8* buffer, u8* flash, bool change = true);

// A flash request answered as the next byte of a firmware script says (*at
// steps past it; none left counts as 0): 1 failed, 2 not processed, 3 an
// erase or write answered done without doing it, anything else done, on the
// NOR flash as ServeNorFlashRequest does.
void ServeScriptedFlashRequest(u8 value, u8* buffer, u8* flash, const std::vector<u8>& script, size_t* at);

// Old flash contents as a fill byte says: 0 blank 0xFF, 1 blank 0x00, else
// a pattern seeded by it.
void FillFlashContents(u8* bytes, u64 length, u8 fill);
