/*
 * The device of the utility driver: one opener at a time, the command
 * switch, the physical mapping, and the module's entry and exit.
 *
 * Only callers with CAP_SYS_RAWIO may open or map the device: whoever holds
 * it reaches every port and every physical address of the machine.
 */
#include "zorfldrv.h"

static int Major;
/* Bit 0 set while the device is open: taken and given back atomically, so
 * two racing openers cannot both get in. */
static unsigned long device_open_count;

static int varazidu_open(struct inode *inode, struct file *file)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (test_and_set_bit_lock(0, &device_open_count))
		return -EBUSY;
	if (!try_module_get(THIS_MODULE)) {
		clear_bit_unlock(0, &device_open_count);
		return -ENODEV;
	}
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

static long varazidu_unlocked_ioctl(struct file *file, unsigned int command, unsigned long argument)
{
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
		return zorio_write8(argument);
	case CMD_IOWRITE_WORD:
		return zorio_write16(argument);
	case CMD_IOWRITE_DWORD:
		return zorio_write32(argument);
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

/* The file offset is the physical address: any physical page may be mapped,
 * not only the driver's buffers.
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

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (!(area->vm_flags & VM_SHARED)) {
		if (area->vm_flags & VM_WRITE)
			return -EINVAL;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
		vm_flags_clear(area, VM_MAYWRITE);
#else
		area->vm_flags &= ~VM_MAYWRITE;
#endif
	}
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
	vm_flags_set(area, VM_LOCKED);
#else
	area->vm_flags |= VM_LOCKED;
#endif
	if (remap_pfn_range(area, area->vm_start, area->vm_pgoff, length, area->vm_page_prot))
		return -ENXIO;
	return 0;
}

static const struct file_operations varazidu_fops = {
	.owner = THIS_MODULE,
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
