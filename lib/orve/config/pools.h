/* pools.h - configuration string pools and the growth rule of configuration arrays.
 *
 * The texts of the loaded configuration live in eight pools of mm_master_table (0 main
 * configuration and conversion strings and file names, 1 mapping texts, 2 alias members,
 * 3 data-file values, 4 personal conversion strings, 5..7 unused), named by 32-bit handles:
 * pool number in bits 28..31, offset of the byte after the first length byte in bits 0..27.
 *
 * Stored form at the handle's offset: the byte before holds the length 0..254, or 255 as an
 * escape, in which case the next two bytes hold the length high byte first and the text follows
 * them. Texts are not terminated. Handles of 0 or less read as the empty string.
 *
 * Functions: mm_put_pool_string, mm_bigput_pool_string (the handle; 0 for an empty text without
 * `sequence`; -1 when the pool cannot grow, its contents kept), mm_get_pool_string,
 * mm_bigget_pool_string (clipped to 256 / 1024), mm_check_array_size (true when the array
 * holds use + need elements afterwards).
 * Limits: a pool holds at most MM_POOL_MAX bytes; it grows to (capacity + need) * 1.5.
 * Traps: pools 0..3 of a compiled image lie in the read-only mapping; only text start-up puts.
 */
#ifndef ORVE_CONFIG_POOLS_H
#define ORVE_CONFIG_POOLS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

constexpr int32_t MM_POOL_MAX = 10000000;
constexpr int32_t MM_POOL_COUNT = 8;
constexpr int MM_POOL_SHIFT = 28;
constexpr int32_t MM_POOL_OFFSET_MASK = (1 << MM_POOL_SHIFT) - 1;
constexpr unsigned char MM_POOL_LENGTH_ESCAPE = 255;

ORVE_API int32_t mm_put_pool_string(const vstring *str, int32_t pool, bool sequence);
ORVE_API int32_t mm_bigput_pool_string(const bigvstring *str, int32_t pool, bool sequence);
ORVE_API void mm_get_pool_string(vstring *str, int32_t pool_index);
ORVE_API void mm_bigget_pool_string(bigvstring *str, int32_t pool_index);

// Makes room for `need` more elements of `element_bytes` in an os_malloc'd array holding `use`
// of `*size` elements, growing it by the closed tables' rule but never past `max_size`.
ORVE_API bool mm_check_array_size(int32_t use, int32_t *size, int32_t max_size, int32_t need,
                                  int32_t element_bytes, void **array_adr);

#endif
