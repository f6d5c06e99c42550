// The SMI data buffer, the SMI command port and the software SMI triggers:
// every request to the firmware is laid out at the start of the buffer and
// raised by writing an SMI value to the port.
#pragma once

#include "KivBase.h"
#include "KivCore.h"
#include "SmiDataBuffer.h"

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
  // The notices after a new OEM activation key: the plain one, and the one
  // of a firmware that carries the OA notification file.
  SMI_OA_KEY_CHANGED = 0xDF,
  SMI_OA_KEY_CHANGED_FILE = 0xEE,
};

// The request heads a hook run keeps: the block request of SMI 0x20 to 0x23
// and the ROM information of SMI 0x25, whose byte 4 the firmware answers.
inline constexpr u32 kBlockRequestHeadSize = 17;
inline constexpr u32 kRomInfoHeadSize = 25;
inline constexpr u32 kRomInfoImplementedOffset = 4;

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
KivStatus RunPreSmiHooks(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress);
KivStatus RunPostSmiHooks(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress);
void SaveSmiRequestHeader(u32 smiValue);
void RestoreSmiRequestHeader(u32 smiValue);
KivStatus EmptySmiHook(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress);

// Forgets the buffer and the port: tests only.
void ResetSmiBufferState();
