/*
 * Buffers of the utility driver: physically contiguous, below 16 MB, whole
 * pages, kept in a dense table (live rows first).
 *
 * One opener at a time does not mean one caller at a time: threads (or a
 * forked child) share the open handle, so the table and its count are only
 * touched under physical_memory_alloc_lock. Without it two frees of one
 * address could both find the row and free its pages twice.
 *
 * The lock is never held across a copy from or to the caller: a copy may
 * fault and wait for the caller's memory map, whose lock the mapping calls
 * below already hold when they take this one.
 */
#include "zorfldrv.h"

/* A live buffer and the number of the caller's mappings that show it: a
 * buffer still mapped is not freed, or the pages would go back to the
 * kernel while the caller can still write them. */
struct zormem_row {
	VARAZIDU_ALLOC alloc;
	unsigned int mappings;
};

static DEFINE_MUTEX(physical_memory_alloc_lock);
static struct zormem_row physical_memory_alloc_record[KMALLOC_ARRAY_SIZE];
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

static void free_allocation(const VARAZIDU_ALLOC *alloc)
{
	set_pages_reserved(alloc->kvirtadd, alloc->kvirtlen, 0);
	free_pages_exact(alloc->kmallocptr, alloc->kvirtlen + 2 * PAGE_SIZE);
}

static u64 row_start(const struct zormem_row *row)
{
	return (u64)(uintptr_t)row->alloc.kphysadd;
}

/* Called with the lock held. The row that holds the physical address, or
 * NULL. */
static struct zormem_row *find_row(u64 physical)
{
	int row;

	for (row = 0; row < physical_memory_alloc_count; row++) {
		struct zormem_row *candidate = &physical_memory_alloc_record[row];

		if (physical >= row_start(candidate) && physical - row_start(candidate) < candidate->alloc.kvirtlen)
			return candidate;
	}
	return NULL;
}

/* Called with the lock held. The row of the buffer that starts at the
 * physical address, or NULL. A buffer of size 0 holds no address, so
 * find_row never finds it: a free looks for the start alone, or such a
 * buffer would keep its row until the device is let go. */
static struct zormem_row *find_start(const void *physical)
{
	int row;

	for (row = 0; row < physical_memory_alloc_count; row++) {
		if (physical_memory_alloc_record[row].alloc.kphysadd == physical)
			return &physical_memory_alloc_record[row];
	}
	return NULL;
}

/* Called with the lock held: the last live row moves into the freed one's
 * place. */
static void remove_row(struct zormem_row *row)
{
	struct zormem_row *last = &physical_memory_alloc_record[--physical_memory_alloc_count];

	if (row != last)
		*row = *last;
	memset(last, 0, sizeof(*last));
}

/* Frees the live buffer at physical unless the caller still maps it: then
 * -EBUSY, and the buffer stays until the device is let go, since freed its
 * pages could come back in someone else's allocation while the old mapping
 * still writes them. An address that names no buffer is left alone (0). */
static long free_unless_mapped(void *physical)
{
	struct zormem_row *row;
	VARAZIDU_ALLOC alloc = {};
	long result = 0;
	int found = 0;

	mutex_lock(&physical_memory_alloc_lock);
	row = find_start(physical);
	if (row != NULL) {
		if (row->mappings != 0) {
			result = -EBUSY;
		} else {
			alloc = row->alloc;
			remove_row(row);
			found = 1;
		}
	}
	mutex_unlock(&physical_memory_alloc_lock);
	if (found)
		free_allocation(&alloc);
	return result;
}

static int table_full(void)
{
	int full;

	mutex_lock(&physical_memory_alloc_lock);
	full = physical_memory_alloc_count >= KMALLOC_ARRAY_SIZE;
	mutex_unlock(&physical_memory_alloc_lock);
	return full;
}

/* A full table is answered before the record is read; the row itself is
 * taken under the lock, which a racing caller may have filled meanwhile. */
long zormemdrv_alloc(unsigned long arg)
{
	VARAZIDU_ALLOC record;
	VARAZIDU_ALLOC *alloc;
	unsigned long length;
	unsigned long index;
	void *allocation;
	u32 *words;

	if (arg == 0 || table_full())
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

	mutex_lock(&physical_memory_alloc_lock);
	if (physical_memory_alloc_count >= KMALLOC_ARRAY_SIZE) {
		mutex_unlock(&physical_memory_alloc_lock);
		set_pages_reserved(allocation, length, 0);
		free_pages_exact(allocation, length + 2 * PAGE_SIZE);
		return -EINVAL;
	}
	alloc = &physical_memory_alloc_record[physical_memory_alloc_count++].alloc;
	*alloc = (VARAZIDU_ALLOC){
		.size = record.size,
		.kvirtlen = length,
		.kmallocptr = allocation,
		.kvirtadd = allocation,
		.kphysadd = (void *)(uintptr_t)virt_to_phys(allocation),
	};
	record.kvirtadd = alloc->kvirtadd;
	record.kphysadd = alloc->kphysadd;
	mutex_unlock(&physical_memory_alloc_lock);

	/* The buffer whose address was never handed out goes again, unless
	 * someone mapped it meanwhile. */
	if (copy_to_user((void __user *)arg, &record, sizeof(record))) {
		(void)free_unless_mapped(record.kphysadd);
		return -EFAULT;
	}
	return 0;
}

/* A buffer the caller still maps is refused (free_unless_mapped). */
long zormemdrv_free(unsigned long arg)
{
	VARAZIDU_ALLOC record;

	if (arg == 0)
		return -EINVAL;
	if (copy_from_user(&record, (void __user *)arg, sizeof(record)))
		return -EFAULT;
	return free_unless_mapped(record.kphysadd);
}

/* Whether [start, end) lies inside one live buffer: 1 when it does, and the
 * buffer counts one more mapping; 0 when it touches no buffer; -EPERM when
 * it covers part of a buffer and memory beyond it, which no count could
 * follow. */
int zormemdrv_map_buffer(u64 start, u64 end)
{
	int row;
	int result = 0;

	mutex_lock(&physical_memory_alloc_lock);
	for (row = 0; row < physical_memory_alloc_count; row++) {
		struct zormem_row *candidate = &physical_memory_alloc_record[row];
		u64 buffer_start = row_start(candidate);
		u64 buffer_end = buffer_start + candidate->alloc.kvirtlen;

		if (start >= buffer_start && end <= buffer_end && start < end) {
			candidate->mappings++;
			result = 1;
			break;
		}
		if (start < buffer_end && end > buffer_start) {
			result = -EPERM;
			break;
		}
	}
	mutex_unlock(&physical_memory_alloc_lock);
	return result;
}

/* One more or one fewer mapping of the buffer that holds the address: a
 * mapping was split, copied into a child or moved, or one is gone. */
void zormemdrv_mapping_opened(u64 physical)
{
	struct zormem_row *row;

	mutex_lock(&physical_memory_alloc_lock);
	row = find_row(physical);
	if (row != NULL)
		row->mappings++;
	mutex_unlock(&physical_memory_alloc_lock);
}

void zormemdrv_mapping_closed(u64 physical)
{
	struct zormem_row *row;

	mutex_lock(&physical_memory_alloc_lock);
	row = find_row(physical);
	if (row != NULL && row->mappings != 0)
		row->mappings--;
	mutex_unlock(&physical_memory_alloc_lock);
}

/* Every buffer is the current opener's (there is only one), so this runs
 * when it lets go of the device as well as at unload. No mapping is left
 * then: every mapping holds the device open. */
void zormemdrv_release(void)
{
	int row;

	mutex_lock(&physical_memory_alloc_lock);
	for (row = 0; row < physical_memory_alloc_count; row++)
		free_allocation(&physical_memory_alloc_record[row].alloc);
	clear_table();
	mutex_unlock(&physical_memory_alloc_lock);
}
