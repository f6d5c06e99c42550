/*
 * Port input and output with the general registers: EAX, EBX, ECX, ESI and
 * EDI come from the caller's record and EDX holds the port, so a software
 * SMI raised by the write finds the registers its handler expects and
 * answers in them. Only the transfer's width of EAX changes; its upper
 * bytes stay as the caller gave them.
 */
#include "zorfldrv.h"

enum zorio_op { ZORIO_OUT8, ZORIO_OUT16, ZORIO_OUT32, ZORIO_IN8, ZORIO_IN16, ZORIO_IN32 };

/* Every register the firmware may answer in is an in-out operand, so the
 * compiler keeps nothing of its own in them across the instruction. */
#define ZORIO_INSTRUCTION(text) \
	asm volatile(text : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi) : : "memory")

static long zorio_transfer(unsigned long arg, enum zorio_op op)
{
	VARAZIDU_PORTRW record;
	u32 eax, ebx, ecx, edx, esi, edi;

	if (arg == 0)
		return -EINVAL;
	if (copy_from_user(&record, (void __user *)arg, sizeof(record)))
		return -EFAULT;
	eax = record.CpuContext.Eax;
	ebx = record.CpuContext.Ebx;
	ecx = record.CpuContext.Ecx;
	edx = record.Port;
	esi = record.CpuContext.Esi;
	edi = record.CpuContext.Edi;

	switch (op) {
	case ZORIO_OUT8:
		eax = (eax & ~0xFFu) | record.Value.ValueByte;
		ZORIO_INSTRUCTION("outb %%al, %%dx");
		break;
	case ZORIO_OUT16:
		eax = (eax & ~0xFFFFu) | record.Value.ValueWord;
		ZORIO_INSTRUCTION("outw %%ax, %%dx");
		break;
	case ZORIO_OUT32:
		eax = record.Value.ValueDword;
		ZORIO_INSTRUCTION("outl %%eax, %%dx");
		break;
	case ZORIO_IN8:
		ZORIO_INSTRUCTION("inb %%dx, %%al");
		break;
	case ZORIO_IN16:
		ZORIO_INSTRUCTION("inw %%dx, %%ax");
		break;
	case ZORIO_IN32:
		ZORIO_INSTRUCTION("inl %%dx, %%eax");
		break;
	}

	record.CpuContext.Eax = eax;
	record.CpuContext.Ebx = ebx;
	record.CpuContext.Ecx = ecx;
	record.CpuContext.Edx = edx;
	record.CpuContext.Esi = esi;
	record.CpuContext.Edi = edi;
	if (copy_to_user((void __user *)arg, &record, sizeof(record)))
		return -EFAULT;
	return 0;
}

long zorio_write8(unsigned long arg) { return zorio_transfer(arg, ZORIO_OUT8); }
long zorio_write16(unsigned long arg) { return zorio_transfer(arg, ZORIO_OUT16); }
long zorio_write32(unsigned long arg) { return zorio_transfer(arg, ZORIO_OUT32); }
long zorio_read8(unsigned long arg) { return zorio_transfer(arg, ZORIO_IN8); }
long zorio_read16(unsigned long arg) { return zorio_transfer(arg, ZORIO_IN16); }
long zorio_read32(unsigned long arg) { return zorio_transfer(arg, ZORIO_IN32); }
