// The records and command codes the utility driver shares with the
// programs: plain ioctl request numbers, packed records.
#pragma once

#include <stddef.h>

#include "OsServices.h"

inline constexpr unsigned long CMD_ALLOC = 0x4160;
inline constexpr unsigned long CMD_FREE = 0x4161;
inline constexpr unsigned long CMD_IOWRITE_BYTE = 0x4164;
inline constexpr unsigned long CMD_IOWRITE_WORD = 0x4165;
inline constexpr unsigned long CMD_IOWRITE_DWORD = 0x4166;
inline constexpr unsigned long CMD_IOREAD_BYTE = 0x4167;
inline constexpr unsigned long CMD_IOREAD_WORD = 0x4168;
inline constexpr unsigned long CMD_IOREAD_DWORD = 0x4169;

#pragma pack(push, 1)
// Five fields of the word size: the driver is built for the program's width.
struct VARAZIDU_ALLOC {
  long size;
  unsigned long kvirtlen;
  void* kmallocptr;
  void* kvirtadd;
  void* kphysadd;
};

struct VARAZIDU_PORTRW {
  union {
    u8 ValueByte;
    u16 ValueWord;
    u32 ValueDword;
  } Value;
  u16 Port;
  VARAZIDU_CPU_CONTEXT CpuContext;
};
#pragma pack(pop)
static_assert(sizeof(VARAZIDU_ALLOC) == 5 * sizeof(void*));
static_assert(offsetof(VARAZIDU_ALLOC, kphysadd) == 4 * sizeof(void*));
static_assert(sizeof(VARAZIDU_PORTRW) == 34);
static_assert(offsetof(VARAZIDU_PORTRW, Port) == 4);
static_assert(offsetof(VARAZIDU_PORTRW, CpuContext) == 6);
static_assert(offsetof(VARAZIDU_PORTRW, CpuContext.Eax) == 30);
