/*
 * Command codes and records shared by the utility driver and the programs
 * that use it. Every record is packed to byte alignment; the word-sized
 * fields make VARAZIDU_ALLOC 40 bytes for a 64-bit kernel and program and
 * 20 bytes for a 32-bit one, so a program must match its kernel's width.
 */
#ifndef ZORFLDRVDEFS_H
#define ZORFLDRVDEFS_H

/* Plain numbers, passed as the ioctl request. */
enum {
	CMD_ALLOC = 0x4160,
	CMD_FREE = 0x4161,
	CMD_LOCK_KB = 0x4162,
	CMD_UNLOCK_KB = 0x4163,
	CMD_IOWRITE_BYTE = 0x4164,
	CMD_IOWRITE_WORD = 0x4165,
	CMD_IOWRITE_DWORD = 0x4166,
	CMD_IOREAD_BYTE = 0x4167,
	CMD_IOREAD_WORD = 0x4168,
	CMD_IOREAD_DWORD = 0x4169,
	CMD_GET_DRIVER_INFO = 0x416A
};

#pragma pack(push, 1)

typedef struct tagVARAZIDU_ALLOC {
	long size;              /* requested bytes */
	unsigned long kvirtlen; /* length as a whole number of pages */
	void *kmallocptr;       /* the kernel allocation */
	void *kvirtadd;         /* page-aligned kernel address */
	void *kphysadd;         /* physical address */
} VARAZIDU_ALLOC;

/* A program that already has this record from elsewhere defines
 * VARAZIDU_CPU_CONTEXT_DEFINED first. */
#ifndef VARAZIDU_CPU_CONTEXT_DEFINED
typedef struct tagVARAZIDU_CPU_CONTEXT {
	unsigned int Edi;
	unsigned int Esi;
	unsigned int Ebp;
	unsigned int Ebx;
	unsigned int Edx;
	unsigned int Ecx;
	unsigned int Eax;
} VARAZIDU_CPU_CONTEXT;
#endif

typedef struct tagVARAZIDU_PORTRW {
	union {
		unsigned char ValueByte;
		unsigned short ValueWord;
		unsigned int ValueDword;
	} Value;
	unsigned short Port;
	VARAZIDU_CPU_CONTEXT CpuContext;
} VARAZIDU_PORTRW;

typedef struct tagZORDRV_INFO {
	unsigned int InfoVersion;
	unsigned int InfoLength;
	unsigned int Major;
	unsigned int Minor;
} ZORDRV_INFO;

#pragma pack(pop)

#endif
