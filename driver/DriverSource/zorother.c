/*
 * Driver information: version 1.00.
 */
#include "zorfldrv.h"

static const ZORDRV_INFO zordrv_info = {
	.InfoVersion = 1,
	.InfoLength = sizeof(ZORDRV_INFO),
	.Major = 1,
	.Minor = 0,
};

/* The caller says how much room its record has: a record shorter than the
 * whole answer is refused rather than written past. */
long zordrv_getinfo(unsigned long arg)
{
	ZORDRV_INFO head;

	if (arg == 0)
		return -EINVAL;
	if (copy_from_user(&head, (void __user *)arg, 2 * sizeof(unsigned int)))
		return -EFAULT;
	if (head.InfoLength < sizeof(ZORDRV_INFO))
		return -EINVAL;
	if (copy_to_user((void __user *)arg, &zordrv_info, sizeof(zordrv_info)))
		return -EFAULT;
	return 0;
}

/* Here rather than beside the module entry: the kit's prebuilt core carries
 * this file too and links with the entry compiled on the target. */
MODULE_LICENSE("GPL");
