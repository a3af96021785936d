/* pools.cpp - configuration string pools (see pools.h for the contract).
 *
 * Every put checks the pool number, the length arithmetic and the room before it writes a byte,
 * so a failed put leaves the pool exactly as it was. Every get checks that the handle's offset
 * and the stored length lie inside the pool's used bytes; a handle that does not (a damaged
 * image or a handle of another configuration) reads as the empty string.
 */
#include "config/pools.h"

#include "config/master.h"
#include "core/symtab.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include <algorithm>
#include <climits>

bool mm_check_array_size(int32_t use, int32_t *size, int32_t max_size, int32_t need,
                         int32_t element_bytes, void **array_adr) {
    if (*array_adr == nullptr) {
        // An array that was sized but never allocated gets its block now, at its size or at
        // what is needed when that is more.
        const int64_t want = std::max<int64_t>(*size, static_cast<int64_t>(use) + need);
        if (want > max_size || element_bytes < 1 || want * element_bytes > INT32_MAX) return false;
        if (want == 0) return true;
        void *block = os_malloc(static_cast<unsigned>(want * element_bytes));
        if (block == nullptr) return false;
        *array_adr = block;
        *size = static_cast<int32_t>(want);
        return true;
    }
    if (static_cast<int64_t>(use) + need <= *size) return true;
    return sy_resize_array(size, max_size, need, element_bytes, array_adr);
}

namespace {

int32_t put_text(const char *text, int32_t len, int32_t pool, bool sequence) {
    if (len < 1 && !sequence) return 0;
    if (len < 0) len = 0;
    mm_master_record *m = mm_master_table;
    if (m == nullptr || pool < 0 || pool >= MM_POOL_COUNT) return -1;
    const int32_t needed = len < MM_POOL_LENGTH_ESCAPE ? len + 1 : len + 3;
    int32_t &use = m->string_pool_use[pool];
    int32_t &size = m->string_pool_size[pool];
    void *block = m->string_pool[pool];
    if (block == nullptr) use = 0;
    if (!mm_check_array_size(use, &size, MM_POOL_MAX, needed, 1, &block)) return -1;
    m->string_pool[pool] = static_cast<char *>(block);
    unsigned char *p = reinterpret_cast<unsigned char *>(m->string_pool[pool]);
    const int32_t length_at = use;
    use += 1;
    const int32_t handle = use + (pool << MM_POOL_SHIFT);
    if (len >= MM_POOL_LENGTH_ESCAPE) {
        p[length_at] = MM_POOL_LENGTH_ESCAPE;
        p[use] = static_cast<unsigned char>(len >> 8);
        p[use + 1] = static_cast<unsigned char>(len & 0xff);
        use += 2;
    } else {
        p[length_at] = static_cast<unsigned char>(len);
    }
    if (len > 0) orve::block_move(reinterpret_cast<char *>(p + use), text, static_cast<size_t>(len));
    use += len;
    return handle;
}

// Finds the text of a handle: false for handles of 0 or less and for any handle whose text
// does not lie inside its pool's used bytes.
bool find_text(int32_t handle, const char **text, int32_t *len) {
    const mm_master_record *m = mm_master_table;
    if (handle <= 0 || m == nullptr) return false;
    const int32_t pool = handle >> MM_POOL_SHIFT;
    const int32_t offset = handle & MM_POOL_OFFSET_MASK;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m->string_pool[pool]);
    const int32_t used = m->string_pool_use[pool];
    if (p == nullptr || offset < 1 || offset > used) return false;
    int32_t n = p[offset - 1];
    int32_t start = offset;
    if (n == MM_POOL_LENGTH_ESCAPE) {
        if (offset + 2 > used) return false;
        n = p[offset] * 256 + p[offset + 1];
        start = offset + 2;
    }
    if (static_cast<int64_t>(start) + n > used) return false;
    *text = reinterpret_cast<const char *>(p + start);
    *len = n;
    return true;
}

} // namespace

int32_t mm_put_pool_string(const vstring *str, int32_t pool, bool sequence) {
    return put_text(str->body, orve::cs_len(str), pool, sequence);
}

int32_t mm_bigput_pool_string(const bigvstring *str, int32_t pool, bool sequence) {
    return put_text(str->body, orve::cs_len(str), pool, sequence);
}

void mm_get_pool_string(vstring *str, int32_t pool_index) {
    const char *text;
    int32_t len;
    if (find_text(pool_index, &text, &len)) {
        orve::cs_set(str, text, len);
    } else {
        str->length = 0;
    }
}

void mm_bigget_pool_string(bigvstring *str, int32_t pool_index) {
    const char *text;
    int32_t len;
    if (find_text(pool_index, &text, &len)) {
        orve::cs_set(str, text, len);
    } else {
        str->length = 0;
    }
}
