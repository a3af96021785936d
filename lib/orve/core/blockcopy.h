/* blockcopy.h - a copy in whole 16-byte blocks, for short texts that were just written in such
 * blocks (the line reader stores a line that way; the item scanner copies runs that way).
 *
 * copy_in_blocks(to, to_room, from, from_room, n): copies n bytes as 16-byte blocks from the
 * start when both sides have room for n rounded up to 16 (the bytes after n are copied too),
 * else as block_move. The loads then match the earlier stores one for one, so the copy need not
 * wait for them to reach the cache, as the overlapping tail load of block_move would.
 */
#ifndef ORVE_CORE_BLOCKCOPY_H
#define ORVE_CORE_BLOCKCOPY_H

#include "core/vstring.h"

#include <cstddef>

namespace orve {

inline void copy_in_blocks(char *to, size_t to_room, const char *from, size_t from_room, size_t n) {
    const size_t blocks = (n + 15) & ~size_t{15};
    if (blocks <= to_room && blocks <= from_room) {
        for (size_t k = 0; k < n; k += 16)
            __builtin_memcpy(to + k, from + k, 16);
        return;
    }
    block_move(to, from, n);
}

} // namespace orve

#endif
