/*
 * Buffers of the utility driver: physically contiguous, below 16 MB, whole
 * pages, kept in a dense table (live rows first).
 */
#include "zorfldrv.h"

static VARAZIDU_ALLOC physical_memory_alloc_record[KMALLOC_ARRAY_SIZE];
static int physical_memory_alloc_count;

void zormemdrv_init(void)
{
	memset(physical_memory_alloc_record, 0, sizeof(physical_memory_alloc_record));
	physical_memory_alloc_count = 0;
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

long zormemdrv_alloc(unsigned long arg)
{
	VARAZIDU_ALLOC record;
	unsigned long length;
	unsigned long index;
	void *allocation;
	u32 *words;

	if (arg == 0 || physical_memory_alloc_count >= KMALLOC_ARRAY_SIZE)
		return -EINVAL;
	if (copy_from_user(&record, (void __user *)arg, sizeof(record)))
		return -EFAULT;
	if (record.size < 0 || record.size > MAX_PHY_MEM_SIZE)
		return -EINVAL;

	length = PAGE_ALIGN((unsigned long)record.size);
	/* Whole pages from the DMA zone: the allocation starts on a page
	 * boundary, which is where the buffer starts. */
	allocation = alloc_pages_exact(length + 2 * PAGE_SIZE, GFP_KERNEL | GFP_DMA);
	if (allocation == NULL)
		return -ENOMEM;
	set_pages_reserved(allocation, length, 1);

	words = allocation;
	for (index = 0; index < length / 4; index++)
		words[index] = (0x5EB0u << 16) + (u32)index;

	physical_memory_alloc_record[physical_memory_alloc_count] = (VARAZIDU_ALLOC){
		.size = record.size,
		.kvirtlen = length,
		.kmallocptr = allocation,
		.kvirtadd = allocation,
		.kphysadd = (void *)(uintptr_t)virt_to_phys(allocation),
	};

	record.kvirtadd = allocation;
	record.kphysadd = physical_memory_alloc_record[physical_memory_alloc_count].kphysadd;
	if (copy_to_user((void __user *)arg, &record, sizeof(record))) {
		free_row(&physical_memory_alloc_record[physical_memory_alloc_count]);
		memset(&physical_memory_alloc_record[physical_memory_alloc_count], 0, sizeof(VARAZIDU_ALLOC));
		return -EFAULT;
	}
	physical_memory_alloc_count++;
	return 0;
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
	for (row = 0; row < physical_memory_alloc_count; row++) {
		if (physical_memory_alloc_record[row].kphysadd == record.kphysadd)
			break;
	}
	if (row == physical_memory_alloc_count)
		return 0;

	free_row(&physical_memory_alloc_record[row]);
	last = --physical_memory_alloc_count;
	if (row != last)
		physical_memory_alloc_record[row] = physical_memory_alloc_record[last];
	memset(&physical_memory_alloc_record[last], 0, sizeof(VARAZIDU_ALLOC));
	return 0;
}

void zormemdrv_release(void)
{
	int row;

	for (row = 0; row < physical_memory_alloc_count; row++)
		free_row(&physical_memory_alloc_record[row]);
	zormemdrv_init();
}
