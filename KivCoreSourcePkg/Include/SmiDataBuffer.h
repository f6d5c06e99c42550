// The SMI data buffer and the SMI command port: the one block of physical
// memory below 4 GiB through which every request reaches the firmware, and
// the port an SMI value is written to. The platform's memory provider hands
// the buffer out at start-up and the platform finds the port; the firmware
// interfaces lay their requests out in the buffer and raise them on the port.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"
#include "KivStatus.h"

// 0x80 until the platform's start-up sets the machine's port.
extern u16 gSmiPort;

// The buffer as handed out: its physical address (the low 32 bits reach the
// firmware in Ebx), the program's mapping and the size obtained.
extern u64 SmiBufferPhysical;
extern u8* gpIntrBuf;
extern u32 SmiBufferSize;

inline constexpr u32 kSmiBufferNominalSize = 0x11000;
inline constexpr u32 kSmiBufferSizeStep = 0x1000;
// The frame carries the buffer's address in 32 bits: a buffer must end at
// or below this.
inline constexpr u64 kSmiAddressLimit = 0x100000000ull;

// The firmware's answers are outside bytes: they are read through this view
// of the whole buffer as handed out, never through a record cast onto it.
// An empty view without a buffer.
inline ByteReader SmiBufferReader() { return ByteReader(gpIntrBuf, SmiBufferSize); }

// Obtains the buffer from the platform's memory provider: 0x11000 bytes, or
// as much as it gives in steps of 0x1000 down to 0x2000. KIV_SUCCESS when a
// mapping was obtained, else KIV_ERR_MEMORY_MANAGER.
KivStatus AllocSmiBuffer();
// Gives the obtained buffer back to the provider; nothing when none is held.
void FreeSmiBuffer();
// The held buffer's addresses when it has at least size bytes. KIV_SUCCESS,
// KIV_ERR_OUT_OF_MEMORY for a larger size, KIV_ERR_BIOS_BUFFER when no
// buffer is held.
KivStatus GetSmiBuffer(u32 size, u64* physical, u8** virtualAddress);
// The buffer stays held until FreeSmiBuffer. Returns 1.
int PutSmiBuffer(u64 physical);

// Forgets the buffer and the port: tests only.
void ResetSmiDataBuffer();
