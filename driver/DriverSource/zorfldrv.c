/*
 * The device of the utility driver: one opener at a time, the command
 * switch, the physical mapping, and the module's entry and exit.
 *
 * Only callers with CAP_SYS_RAWIO may open or map the device, and none
 * while the kernel is locked down: whoever holds it reaches the machine's
 * ports and its physical memory outside the kernel's own RAM, as /dev/mem
 * and /dev/port do.
 */
#include "zorfldrv.h"

static int Major;
/* Bit 0 set while the device is open: taken and given back atomically, so
 * two racing openers cannot both get in. */
static unsigned long device_open_count;

/* Lockdown is asked at open, as /dev/mem and /dev/port ask it: a handle
 * opened before the kernel was locked down keeps working.
 *
 * The offsets are taken unsigned, as /dev/mem takes them: else a 32-bit
 * kernel refuses every mapping that ends at or past 4 GiB (the flash's last
 * page among them) with -EOVERFLOW before the driver is asked. The width
 * check in varazidu_mmap bounds them instead. Newer kernels take the flag
 * from the file operations. */
static int varazidu_open(struct inode *inode, struct file *file)
{
	int locked;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	locked = security_locked_down(LOCKDOWN_DEV_MEM);
	if (locked == 0)
		locked = security_locked_down(LOCKDOWN_IOPORT);
	if (locked != 0)
		return locked;
	if (test_and_set_bit_lock(0, &device_open_count))
		return -EBUSY;
	if (!try_module_get(THIS_MODULE)) {
		clear_bit_unlock(0, &device_open_count);
		return -ENODEV;
	}
#ifndef FOP_UNSIGNED_OFFSET
	file->f_mode |= FMODE_UNSIGNED_OFFSET;
#endif
	return 0;
}

/* Buffers the opener left behind are freed here: the next opener could not
 * know their addresses, so they would stay out of use until unload. No
 * mapping of them is left, as every mapping holds the file open. */
static int varazidu_release(struct inode *inode, struct file *file)
{
	zormemdrv_release();
	module_put(THIS_MODULE);
	clear_bit_unlock(0, &device_open_count);
	return 0;
}

/* A port write needs a handle opened for writing, as a write to /dev/port
 * does, and is refused on another as that write is; port reads and the
 * buffer commands do not. */
static long varazidu_unlocked_ioctl(struct file *file, unsigned int command, unsigned long argument)
{
	bool writable = file->f_mode & FMODE_WRITE;

	switch (command) {
	case CMD_ALLOC:
		return zormemdrv_alloc(argument);
	case CMD_FREE:
		return zormemdrv_free(argument);
	case CMD_LOCK_KB:
	case CMD_UNLOCK_KB:
		/* The keyboard is left alone: the commands only answer. */
		return 0;
	case CMD_IOWRITE_BYTE:
		return writable ? zorio_write8(argument) : -EBADF;
	case CMD_IOWRITE_WORD:
		return writable ? zorio_write16(argument) : -EBADF;
	case CMD_IOWRITE_DWORD:
		return writable ? zorio_write32(argument) : -EBADF;
	case CMD_IOREAD_BYTE:
		return zorio_read8(argument);
	case CMD_IOREAD_WORD:
		return zorio_read16(argument);
	case CMD_IOREAD_DWORD:
		return zorio_read32(argument);
	case CMD_GET_DRIVER_INFO:
		return zordrv_getinfo(argument);
	default:
		return -ENOTTY;
	}
}

/* The mappings of a buffer are counted, so that the buffer is not freed
 * while one is left. A mapping that is split, copied into a child or moved
 * opens one more; each one closes. */
static void varazidu_buffer_open(struct vm_area_struct *area)
{
	zormemdrv_mapping_opened((u64)area->vm_pgoff << PAGE_SHIFT);
}

static void varazidu_buffer_close(struct vm_area_struct *area)
{
	zormemdrv_mapping_closed((u64)area->vm_pgoff << PAGE_SHIFT);
}

static const struct vm_operations_struct varazidu_buffer_vm_ops = {
	.open = varazidu_buffer_open,
	.close = varazidu_buffer_close,
};

/* Whether the processor can address every page from the frame on: a page
 * table entry past its physical address width has reserved bits set, and
 * the first access through it faults in the kernel. As the offsets are
 * taken unsigned, this is what bounds them; nothing is added to the frame,
 * so no range can wrap past the limit. */
static bool cpu_addresses(unsigned long frame, unsigned long length)
{
	u64 frames = 1ULL << (boot_cpu_data.x86_phys_bits - PAGE_SHIFT);
	u64 pages = length >> PAGE_SHIFT;

	return frame < frames && pages <= frames - frame;
}

/* Whether [start, end) stays out of the kernel's RAM. The first MiB is
 * let through whatever it holds, as the kernel's own check for /dev/mem
 * lets it: the firmware's tables live there. */
static bool outside_kernel_ram(u64 start, u64 end)
{
	const u64 first_mib = 1ULL << 20;

	if (end <= first_mib)
		return true;
	if (start < first_mib)
		start = first_mib;
	return region_intersects(start, end - start, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE) == REGION_DISJOINT;
}

/* The file offset is the physical address. The driver's own live buffers,
 * physical ranges that are not the kernel's RAM (firmware memory, device
 * registers, the flash) and the first MiB may be mapped; the rest of the
 * kernel's RAM is refused with -EPERM, and a range past the processor's
 * physical address width with -EINVAL, as /dev/mem answers both.
 *
 * A private mapping would give the caller copies that never reach the
 * memory, so one that is writable is refused, and one that is not may not
 * become writable later through mprotect.
 *
 * The memory type is left to the kernel, which decides it in
 * remap_pfn_range as for a mapping of /dev/mem: device registers
 * and the flash come out uncached from the firmware's memory-type ranges,
 * and firmware memory the kernel already maps cached is mapped cached. An
 * uncached request for the latter would be refused, so the driver could
 * no longer map the firmware's own tables and buffers. */
static int varazidu_mmap(struct file *file, struct vm_area_struct *area)
{
	unsigned long length = area->vm_end - area->vm_start;
	u64 start = (u64)area->vm_pgoff << PAGE_SHIFT;
	int buffer;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (!cpu_addresses(area->vm_pgoff, length))
		return -EINVAL;
	if (!(area->vm_flags & VM_SHARED)) {
		if (area->vm_flags & VM_WRITE)
			return -EINVAL;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
		vm_flags_clear(area, VM_MAYWRITE);
#else
		area->vm_flags &= ~VM_MAYWRITE;
#endif
	}
	buffer = zormemdrv_map_buffer(start, start + length);
	if (buffer < 0)
		return buffer;
	if (buffer == 0 && !outside_kernel_ram(start, start + length))
		return -EPERM;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
	vm_flags_set(area, VM_LOCKED);
#else
	area->vm_flags |= VM_LOCKED;
#endif
	if (remap_pfn_range(area, area->vm_start, area->vm_pgoff, length, area->vm_page_prot)) {
		if (buffer)
			zormemdrv_mapping_closed(start);
		return -ENXIO;
	}
	/* Set only now: an area whose mapping failed is never closed. */
	if (buffer)
		area->vm_ops = &varazidu_buffer_vm_ops;
	return 0;
}

static const struct file_operations varazidu_fops = {
	.owner = THIS_MODULE,
#ifdef FOP_UNSIGNED_OFFSET
	.fop_flags = FOP_UNSIGNED_OFFSET,
#endif
	.open = varazidu_open,
	.release = varazidu_release,
	.unlocked_ioctl = varazidu_unlocked_ioctl,
	.mmap = varazidu_mmap,
};

static int __init varazidu_init_module(void)
{
	Major = register_chrdev(0, VARAZIDU_NAME, &varazidu_fops);
	if (Major < 0)
		return -EIO;
	zormemdrv_init();
	return 0;
}

static void __exit varazidu_cleanup_module(void)
{
	zormemdrv_release();
	unregister_chrdev(Major, VARAZIDU_NAME);
}

module_init(varazidu_init_module);
module_exit(varazidu_cleanup_module);
MODULE_DESCRIPTION("Physical buffers, port I/O with registers and physical mapping for the firmware update utility");
