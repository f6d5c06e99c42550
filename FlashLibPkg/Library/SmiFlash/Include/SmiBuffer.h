// The SMI data buffer, the SMI command port and the software SMI triggers:
// every request to the firmware is laid out at the start of the buffer and
// raised by writing an SMI value to the port.
#pragma once

#include "KivBase.h"

// 0x80 until the platform's start-up sets the machine's port.
extern u16 gSmiPort;

// The buffer as handed out: its physical address (the low 32 bits reach the
// firmware in Ebx), the program's mapping and the size obtained.
extern u64 SmiBufferPhysical;
extern u8* gpIntrBuf;
extern u32 SmiBufferSize;

inline constexpr u32 kSmiBufferNominalSize = 0x11000;
inline constexpr u32 kSmiBufferSizeStep = 0x1000;

enum : u8 {
  SMI_FLASH_ENABLE = 0x20,
  SMI_FLASH_READ = 0x21,
  SMI_FLASH_ERASE = 0x22,
  SMI_FLASH_WRITE = 0x23,
  SMI_FLASH_DISABLE = 0x24,
  SMI_ROM_INFO = 0x25,
  HXPR_SWSMI_PORT = 0x26,
  SMI_FAULT_TOLERANT = 0x28,
  SMI_KOVU = 0x2A,
  SMI_RUNTIME_BUFFER = 0x7F,
};

// The request heads a hook run keeps: the block request of SMI 0x20 to 0x23
// and the ROM information of SMI 0x25, whose byte 4 the firmware answers.
inline constexpr u32 kBlockRequestHeadSize = 17;
inline constexpr u32 kRomInfoHeadSize = 25;
inline constexpr u32 kRomInfoImplementedOffset = 4;

// A hook run around a flash-interface SMI; 0 lets the next one run.
using SmiHook = int (*)(u32 smiValue, u32 flashAddress, u32 length, void* data, void* progress);

// Obtains the buffer from the platform's memory provider: 0x11000 bytes, or
// as much as it gives in steps of 0x1000 down to 0x2000. True when a
// mapping was obtained.
[[nodiscard]] bool AllocSmiBuffer();
// Gives the obtained buffer back to the provider; nothing when none is held.
void FreeSmiBuffer();
// The held buffer's addresses when it has at least size bytes. A larger size
// sets gStatus to 34; false then, and when no buffer is held.
[[nodiscard]] bool GetSmiBuffer(u32 size, u64* physical, u8** virtualAddress);
// The buffer stays held until FreeSmiBuffer. Returns 1.
int PutSmiBuffer(u64 physical);

int TriggerSmiFlashEnable();
int TriggerSmiFlashRead();
int TriggerSmiFlashErase();
int TriggerSmiFlashWrite();
int TriggerSmiFlashDisable();
int TriggerSmiRomInfo();
int TriggerSmiFaultTolerant();
int TriggerSmi(u8 value);
// The hooks before, the SMI, the hooks after. Returns 1.
int IssueFlashSmi(u8 value);

// The hook lists; the request head they may change is put back afterwards.
// The result is the last hook's.
int RunPreSmiHooks(u32 smiValue, u32 flashAddress, u32 length, void* data, void* progress);
int RunPostSmiHooks(u32 smiValue, u32 flashAddress, u32 length, void* data, void* progress);
void SaveSmiRequestHeader(u32 smiValue);
void RestoreSmiRequestHeader(u32 smiValue);
int EmptySmiHook(u32 smiValue, u32 flashAddress, u32 length, void* data, void* progress);

// Forgets the buffer and the port: tests only.
void ResetSmiBufferState();
