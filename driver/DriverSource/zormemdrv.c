/*
 * Buffers of the utility driver: physically contiguous, below 16 MB, whole
 * pages, kept in a dense table (live rows first).
 *
 * One opener at a time does not mean one caller at a time: threads (or a
 * forked child) share the open handle, so the table and its count are only
 * touched under physical_memory_alloc_lock. Without it two frees of one
 * address could both find the row and free its pages twice.
 */
#include "zorfldrv.h"

static DEFINE_MUTEX(physical_memory_alloc_lock);
static VARAZIDU_ALLOC physical_memory_alloc_record[KMALLOC_ARRAY_SIZE];
static int physical_memory_alloc_count;

/* Called with the lock held. */
static void clear_table(void)
{
	memset(physical_memory_alloc_record, 0, sizeof(physical_memory_alloc_record));
	physical_memory_alloc_count = 0;
}

void zormemdrv_init(void)
{
	mutex_lock(&physical_memory_alloc_lock);
	clear_table();
	mutex_unlock(&physical_memory_alloc_lock);
}

static void set_pages_reserved(void *start, unsigned long length, int reserved)
{
	unsigned long offset;

	for (offset = 0; offset < length; offset += PAGE_SIZE) {
		struct page *page = virt_to_page((char *)start + offset);

		if (reserved)
			SetPageReserved(page);
		else
			ClearPageReserved(page);
	}
}

static void free_row(VARAZIDU_ALLOC *row)
{
	set_pages_reserved(row->kvirtadd, row->kvirtlen, 0);
	free_pages_exact(row->kmallocptr, row->kvirtlen + 2 * PAGE_SIZE);
}

/* The row is filled in but only counted once the caller has its record
 * back, so a failed copy leaves the table as it was. The lock is held from
 * the check for room to the count: otherwise two callers could both take
 * the last free row. */
long zormemdrv_alloc(unsigned long arg)
{
	VARAZIDU_ALLOC record;
	VARAZIDU_ALLOC *row;
	unsigned long length;
	unsigned long index;
	void *allocation;
	u32 *words;
	long result;

	if (arg == 0)
		return -EINVAL;

	mutex_lock(&physical_memory_alloc_lock);
	if (physical_memory_alloc_count >= KMALLOC_ARRAY_SIZE) {
		result = -EINVAL;
		goto unlock;
	}
	if (copy_from_user(&record, (void __user *)arg, sizeof(record))) {
		result = -EFAULT;
		goto unlock;
	}
	if (record.size < 0 || record.size > MAX_PHY_MEM_SIZE) {
		result = -EINVAL;
		goto unlock;
	}

	length = PAGE_ALIGN((unsigned long)record.size);
	/* Whole pages from the DMA zone: the allocation starts on a page
	 * boundary, which is where the buffer starts. */
	allocation = alloc_pages_exact(length + 2 * PAGE_SIZE, GFP_KERNEL | GFP_DMA);
	if (allocation == NULL) {
		result = -ENOMEM;
		goto unlock;
	}
	set_pages_reserved(allocation, length, 1);

	words = allocation;
	for (index = 0; index < length / 4; index++)
		words[index] = (0x5EB0u << 16) + (u32)index;

	row = &physical_memory_alloc_record[physical_memory_alloc_count];
	*row = (VARAZIDU_ALLOC){
		.size = record.size,
		.kvirtlen = length,
		.kmallocptr = allocation,
		.kvirtadd = allocation,
		.kphysadd = (void *)(uintptr_t)virt_to_phys(allocation),
	};

	record.kvirtadd = row->kvirtadd;
	record.kphysadd = row->kphysadd;
	if (copy_to_user((void __user *)arg, &record, sizeof(record))) {
		free_row(row);
		memset(row, 0, sizeof(*row));
		result = -EFAULT;
		goto unlock;
	}
	physical_memory_alloc_count++;
	result = 0;
unlock:
	mutex_unlock(&physical_memory_alloc_lock);
	return result;
}

long zormemdrv_free(unsigned long arg)
{
	VARAZIDU_ALLOC record;
	int row;
	int last;

	if (arg == 0)
		return -EINVAL;
	if (copy_from_user(&record, (void __user *)arg, sizeof(record)))
		return -EFAULT;

	mutex_lock(&physical_memory_alloc_lock);
	for (row = 0; row < physical_memory_alloc_count; row++) {
		if (physical_memory_alloc_record[row].kphysadd == record.kphysadd)
			break;
	}
	if (row < physical_memory_alloc_count) {
		free_row(&physical_memory_alloc_record[row]);
		last = --physical_memory_alloc_count;
		if (row != last)
			physical_memory_alloc_record[row] = physical_memory_alloc_record[last];
		memset(&physical_memory_alloc_record[last], 0, sizeof(VARAZIDU_ALLOC));
	}
	mutex_unlock(&physical_memory_alloc_lock);
	return 0;
}

/* Every buffer is the current opener's (there is only one), so this runs
 * when it lets go of the device as well as at unload. */
void zormemdrv_release(void)
{
	int row;

	mutex_lock(&physical_memory_alloc_lock);
	for (row = 0; row < physical_memory_alloc_count; row++)
		free_row(&physical_memory_alloc_record[row]);
	clear_table();
	mutex_unlock(&physical_memory_alloc_lock);
}
