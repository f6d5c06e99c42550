/*
 * The utility driver "varazidu": physically contiguous buffers below 16 MB,
 * port input and output with the general registers loaded and read back,
 * and mapping of its own buffers, of physical ranges that are not the
 * kernel's RAM and of the first MiB.
 */
#ifndef ZORFLDRV_H
#define ZORFLDRV_H

#ifdef BUILD_VARAZIDU_MOD
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/security.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <asm/processor.h>
#endif

#include "zorfldrvdefs.h"

#define VARAZIDU_NAME "varazidu"

/* Live buffers at most, and bytes per buffer at most. */
#define KMALLOC_ARRAY_SIZE 128
#define MAX_PHY_MEM_SIZE (KMALLOC_ARRAY_SIZE * 1024)

#define QEL_ATTRIBUTE_FUNC

#ifdef BUILD_VARAZIDU_MOD
void zormemdrv_init(void) QEL_ATTRIBUTE_FUNC;
void zormemdrv_release(void) QEL_ATTRIBUTE_FUNC;
long zormemdrv_alloc(unsigned long arg) QEL_ATTRIBUTE_FUNC;
long zormemdrv_free(unsigned long arg) QEL_ATTRIBUTE_FUNC;
int zormemdrv_map_buffer(u64 start, u64 end) QEL_ATTRIBUTE_FUNC;
void zormemdrv_mapping_opened(u64 physical) QEL_ATTRIBUTE_FUNC;
void zormemdrv_mapping_closed(u64 physical) QEL_ATTRIBUTE_FUNC;

long zorio_write8(unsigned long arg) QEL_ATTRIBUTE_FUNC;
long zorio_write16(unsigned long arg) QEL_ATTRIBUTE_FUNC;
long zorio_write32(unsigned long arg) QEL_ATTRIBUTE_FUNC;
long zorio_read8(unsigned long arg) QEL_ATTRIBUTE_FUNC;
long zorio_read16(unsigned long arg) QEL_ATTRIBUTE_FUNC;
long zorio_read32(unsigned long arg) QEL_ATTRIBUTE_FUNC;

long zordrv_getinfo(unsigned long arg) QEL_ATTRIBUTE_FUNC;
#endif

#endif
