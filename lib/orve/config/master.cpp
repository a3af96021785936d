/* master.cpp - the configuration record's globals and the relocation of a compiled image.
 *
 * Functions: mm_set_reply (two forms), mm_adjust_loaded_table.
 * mm_adjust_loaded_table trusts nothing in the image: the version string, then every relocated
 * table offset (inside the file, past the record, aligned for its element) and, where the
 * element size and its count field are known, the whole extent of the table; string pools 0 to
 * 3 must hold their used bytes inside the file. A refused image changes nothing.
 */
#include "config/master.h"

#include <cstring>

#include "core/vstring.h"

mm_master_record *mm_master_table = nullptr;
mm_environment_record mm_environment = {};
rp_bufstruct mm_global_reply = {};

void mm_set_reply(rp_replyval value, const char *text) { mm_set_reply(value, text, nullptr, 0); }

void mm_set_reply(rp_replyval value, const char *text, const char *tail, int32_t n) {
    mm_global_reply.rp_val = value;
    orve::cs_sets(&mm_global_reply.rp_line, text ? text : "");
    if (tail && n > 0) orve::cs_append(&mm_global_reply.rp_line, tail, n);
    mm_global_reply.os_val1 = 0;
    mm_global_reply.os_val2 = 0;
}

namespace {

// A table of `count` elements of `esize` bytes at `offset` lies inside an image of `length`
// bytes, after the record, and aligned for an element of alignment `align`. Offset 0 is nil.
bool table_fits(uint32_t offset, int64_t esize, int64_t count, size_t align, size_t length) {
    if (offset == 0) return true;
    if (offset < MM_MASTER_RECORD_SIZE || offset >= length) return false;
    if (offset % align != 0) return false;
    if (count < 0) return false;
    const uint64_t bytes = static_cast<uint64_t>(esize) * static_cast<uint64_t>(count);
    return bytes <= length - offset;
}

template <class T> constexpr size_t align_of() {
    if constexpr (requires { sizeof(T); }) {
        return alignof(T);
    } else {
        return 4; // records of other modules are built of 32-bit fields
    }
}

} // namespace

bool mm_adjust_loaded_table(mm_master_record *load_table, const void *base, size_t length) {
    if (base == nullptr || length < MM_MASTER_RECORD_SIZE) return false;
    const char *b = static_cast<const char *>(base);
    if (std::memcmp(b, MM_VERSION_STRING, MM_VERSION_LENGTH) != 0) return false;
    // The image head is read in place (through memcpy, since the mapping gives no alignment
    // guarantee to the compiler): no private copy of the whole record is made.
    const mm_master_image &img = *reinterpret_cast<const mm_master_image *>(b);

    // Every check first, so that a refused image leaves the record as it was.
#define MM_CNT(f) static_cast<int64_t>(img.f)
#define MM_NOCNT static_cast<int64_t>(0)
#define MM_VALUE(off, size, type, name, dims)
#define MM_TABLE(off, name, elem, esize, count, reloc)                                             \
    if ((reloc) && !table_fits(img.name, (esize), (count), align_of<elem>(), length)) return false;
#define MM_POOLS(off, name)                                                                        \
    for (int p = 0; p < 4; p++)                                                                    \
        if (!table_fits(img.name[p], 1, img.string_pool_use[p], 1, length)) return false;
#define MM_POINTER(off, name)
#include "config/master_fields.def"
#undef MM_VALUE
#undef MM_TABLE
#undef MM_POOLS
#undef MM_POINTER

    char *const at = const_cast<char *>(b);
#define MM_VALUE(off, size, type, name, dims)                                                      \
    std::memcpy(&load_table->name, &img.name, sizeof img.name);
#define MM_TABLE(off, name, elem, esize, count, reloc)                                             \
    load_table->name = ((reloc) && img.name) ? reinterpret_cast<elem *>(at + img.name) : nullptr;
#define MM_POOLS(off, name)                                                                        \
    for (int p = 0; p < 8; p++)                                                                    \
        load_table->name[p] = (p < 4 && img.name[p]) ? at + img.name[p] : nullptr;
#define MM_POINTER(off, name) load_table->name = nullptr;
#include "config/master_fields.def"
#undef MM_VALUE
#undef MM_TABLE
#undef MM_POOLS
#undef MM_POINTER
#undef MM_CNT
#undef MM_NOCNT
    return true;
}
