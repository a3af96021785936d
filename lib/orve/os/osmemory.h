/* osmemory.h - growing a block of os_malloc in place. Internal.
 *
 * os_realloc(pointer, size): the block `pointer` (from os_malloc or os_realloc, or null) made
 * `size` bytes long; the first min(old, size) bytes are kept, the bytes past the old size are
 * undefined (filled as os_malloc fills when malloc_check asks for it and the old size is
 * known). The allocator moves a large block by remapping its pages, so growing an array of
 * many megabytes step by step neither copies it nor touches its old pages again. On failure
 * the result is null (after the fatal-error handler, as for os_malloc) and `pointer` is left
 * as it was. The block is freed with os_free; malloc_check must not change in between.
 */
#ifndef ORVE_OS_OSMEMORY_H
#define ORVE_OS_OSMEMORY_H

void *os_realloc(void *pointer, unsigned size);

#endif
