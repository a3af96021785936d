/* logentry.cpp - queuing pending message log entries; the registered log routines.
 *
 * Functions: log_queue_entry, log_queue_entry_field, log_dispose_entries, log_set_routines,
 * log_make_entries, log_close_log, log_debug_control. Nothing here fails: allocation failures
 * take the fatal path of the checked allocator.
 */
#include "log/logentry.h"

#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "os/os_mutexes.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

int32_t log_format = 1; // the original layout
vstring log_local_host = {0, {0}, {0}};

namespace {

log_routines routines{};

// The entry pool. Entries are carved from blocks of ENTRY_BLOCK and never go back to the
// system: a freed queue joins the spares whole, in one step, through its tail's `next`, and the
// next message takes its entries from there. The pool so holds as many entries as were ever
// pending at once, and a message of any size costs no allocation once that many are held; a
// bounded list would leave every entry past its bound to malloc and free, one at a time.
// malloc_check bit 2 (OS_MALLOC_CHECK_NOCACHE) set before the first entry is taken gives every
// entry its own allocation for the life of the process, so the heap checker sees each one; the
// choice is made once, because a pooled entry must never reach free().
constexpr int32_t ENTRY_BLOCK = 128;

struct entry_block {
    entry_block *next;
    log_entry_type entry[ENTRY_BLOCK];
};

enum class pooling : uint8_t { undecided, pooled, heap };

OS_MUTEX entry_pool_mutex;
pooling entry_pooling = pooling::undecided;  // under the mutex; set once
log_entry_type *spare_entries = nullptr;      // chained through `next`
entry_block *entry_blocks = nullptr;          // every block, kept for the life of the process

// Entries in bulk: a fresh block, all but its first entry chained onto the spares.
log_entry_type *new_block_locked() {
    auto *b = static_cast<entry_block *>(orve::xmalloc(sizeof(entry_block)));
    b->next = entry_blocks;
    entry_blocks = b;
    for (int32_t i = 1; i < ENTRY_BLOCK - 1; i++) b->entry[i].next = &b->entry[i + 1];
    b->entry[ENTRY_BLOCK - 1].next = spare_entries;
    spare_entries = &b->entry[1];
    return &b->entry[0];
}

// An entry with the fields that log_queue_entry does not set cleared; every other field
// (links, channels, the three addresses, receipts, action, save, count) is set there for each
// entry.
log_entry_type *new_entry() {
    log_entry_type *e;
    {
        orve::mutex_guard hold(&entry_pool_mutex);
        if (entry_pooling == pooling::undecided)
            entry_pooling = (os_environment.malloc_check & OS_MALLOC_CHECK_NOCACHE) != 0 ? pooling::heap
                                                                                        : pooling::pooled;
        if (entry_pooling == pooling::heap) {
            e = nullptr;
        } else if ((e = spare_entries) != nullptr) {
            spare_entries = e->next;
        } else {
            e = new_block_locked();
        }
    }
    if (e == nullptr)
        return static_cast<log_entry_type *>(orve::xcalloc(1, sizeof(log_entry_type)));
    // Four plain stores of zero: a chained assignment reads each segment back from the one
    // just written, and that load waits for the store to reach the cache.
    static_assert(offsetof(log_entry_type, filter) - offsetof(log_entry_type, interdest) == 3 * sizeof(segstring),
                  "the four segments lie together");
    std::memset(static_cast<void *>(&e->interdest), 0, 4 * sizeof(segstring));
    return e;
}

// A channel name in its blank-padded field: up to its NUL, with every control character and
// blank (and what follows the name) a blank.
// The field is blanked whole and the name moved over it in fixed-size pieces: the channel
// names are short, and a call to copy and another to pad cost more than the copy itself.
void copy_channel(char *dst, const char *src) {
    std::memset(dst, ' ', sizeof(ch_chancode));
    if (src == nullptr) return;
    const size_t n = strnlen(src, sizeof(ch_chancode));
    orve::block_move(dst, src, n);
#ifdef __SSE2__
    static_assert(sizeof(ch_chancode) == 32, "two 16-byte blocks");
    const __m128i blank = _mm_set1_epi8(' ');
    for (size_t k = 0; k < sizeof(ch_chancode); k += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + k));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, blank), v); // bytes <= ' '
        v = _mm_or_si128(_mm_andnot_si128(low, v), _mm_and_si128(low, blank));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), v);
    }
#else
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(dst[i]) <= ' ') dst[i] = ' ';
#endif
}

// copy_channel for a name held in a whole field of its own (as the queue reader keeps the
// channel of its file): all 32 bytes can be read, so the field is built in two registers, the
// bytes from the first NUL on made blanks with the rest, and stored once.
void copy_channel_field(char *dst, const ch_chancode &src) {
#ifdef __SSE2__
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i zero = _mm_setzero_si128();
    __m128i v[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16))};
    const unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[0], zero))) |
                         static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[1], zero))) << 16;
    const int n = nul != 0 ? __builtin_ctz(nul) : 32;
    const __m128i limit = _mm_set1_epi8(static_cast<char>(n));
    const __m128i first = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int k = 0; k < 2; k++) {
        const __m128i index = _mm_add_epi8(first, _mm_set1_epi8(static_cast<char>(16 * k)));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v[k], blank), v[k]); // bytes <= ' '
        const __m128i gone = _mm_or_si128(low, _mm_cmpgt_epi8(index, _mm_sub_epi8(limit, _mm_set1_epi8(1))));
        v[k] = _mm_or_si128(_mm_andnot_si128(gone, v[k]), _mm_and_si128(gone, blank));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * k), v[k]);
    }
#else
    copy_channel(dst, src);
#endif
}

bool has_at(const vstring *v) {
    return v->length > 0 && std::memchr(v->body, '@', static_cast<size_t>(v->length)) != nullptr;
}

// The address text of a log record: "<>" for an empty return address in the non-null format,
// else the address with "@" and the local host when it has no at-sign.
void address_text(vstring *out, const vstring *in, bool nonnull_rule) {
    out->length = 0;
    if (nonnull_rule && in->length <= 0 && log_format == LOG_FORMAT_NONNULL) {
        catvstrings(out, "<>");
        return;
    }
    if (in->length > 0)
        catvstring(out, in);
    if (!has_at(in) && log_local_host.length > 0) {
        catchar(out, '@');
        catvstring(out, &log_local_host);
    }
}

// Whether the n bytes at a and b are equal, for the short texts of an entry: as block_move, a
// head and a tail piece of a fixed size instead of a call.
inline uint64_t load_bytes(const char *p, size_t width) {
    uint64_t v = 0;
    if (width == 8)
        std::memcpy(&v, p, 8);
    else
        std::memcpy(&v, p, 4);
    return v;
}

inline bool same_bytes(const char *a, const char *b, size_t n) {
    if (n > 32) return std::memcmp(a, b, n) == 0;
    if (n >= 16)
        return ((load_bytes(a, 8) ^ load_bytes(b, 8)) | (load_bytes(a + 8, 8) ^ load_bytes(b + 8, 8)) |
                (load_bytes(a + n - 16, 8) ^ load_bytes(b + n - 16, 8)) |
                (load_bytes(a + n - 8, 8) ^ load_bytes(b + n - 8, 8))) == 0;
    if (n >= 8)
        return ((load_bytes(a, 8) ^ load_bytes(b, 8)) | (load_bytes(a + n - 8, 8) ^ load_bytes(b + n - 8, 8))) == 0;
    if (n >= 4)
        return ((load_bytes(a, 4) ^ load_bytes(b, 4)) | (load_bytes(a + n - 4, 4) ^ load_bytes(b + n - 4, 4))) == 0;
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Stores a text as a segment of the pool, or takes the previous entry's segment when that
// holds the same text in the pool's newest node. A message's entries mostly repeat the return
// address and the empty ORCPT; sharing them keeps the pool to about one node per ten entries.
// Only a slice of the newest node is shared, so both entries are sure to be in this pool, and
// entry texts are only ever read or replaced by a fresh segment, never changed in place.
void store_text(segstring *seg, vstringl **list, const vstring *text, const segstring *previous) {
    const int32_t n = orve::cs_len(text);
    if (previous != nullptr && n > 0 && previous->length == n && previous->link != nullptr &&
        previous->link == *list &&
        same_bytes(previous->link->val.body + previous->base, text->body, static_cast<size_t>(n))) {
        *seg = *previous;
        return;
    }
    orve::store_segment(seg, list, text->body, n);
}

// Stores an address text as address_text builds it; an address that needs nothing added is
// stored from where it is, without the copy through a work string.
void store_address(segstring *seg, vstringl **list, const vstring *in, bool nonnull_rule,
                   const segstring *previous) {
    const bool as_is = in->length > 0 && (log_local_host.length <= 0 || has_at(in));
    if (as_is) {
        store_text(seg, list, in, previous);
        return;
    }
    vstring text;
    address_text(&text, in, nonnull_rule);
    store_text(seg, list, &text, previous);
}

// The encoded ORCPT of a recipient without an original address: the same for every entry.
const vstring &untyped_empty_orcpt() {
    static const vstring encoded = [] {
        vstring plain, out;
        plain.length = out.length = 0;
        catvstrings(&plain, "rfc822;");
        encode_xtext(&out, &plain, LOG_ORCPT_LIMIT, 0);
        return out;
    }();
    return encoded;
}

// The body of both forms of log_queue_entry; the source channel field is already filled.
void queue_filled_entry(log_entry_type *e, const char *channel2, char action, const vstring *address1,
                        const vstring *address2, const vstring *address3, bool save,
                        log_entry_type **log_queue, vstringl **log_string) {
    const log_entry_type *previous = *log_queue != nullptr ? (*log_queue)->last : nullptr;
    e->save = save;
    e->action = action;
    copy_channel(e->dest_channel, channel2);
    store_address(&e->source, log_string, address1, true, previous != nullptr ? &previous->source : nullptr);
    store_address(&e->dest, log_string, address2, true, nullptr);
    vstring orcpt;
    orcpt.length = 0;
    if (address3->length <= 0) {
        store_text(&e->origdest, log_string, &untyped_empty_orcpt(),
                   previous != nullptr ? &previous->origdest : nullptr);
    } else {
        const char *semi = static_cast<const char *>(std::memchr(address3->body, ';', static_cast<size_t>(address3->length)));
        int32_t pos = semi != nullptr ? static_cast<int32_t>(semi - address3->body) + 1 : 0;
        bool typed = pos >= 2 && pos < address3->length && address3->body[0] != '"' && address3->body[0] != '@';
        if (!typed)
            catvstrings(&orcpt, "rfc822;");
        vstring a;
        address_text(&a, address3, false);
        catvstring(&orcpt, &a);
        vstring encoded;
        encoded.length = 0;
        encode_xtext(&encoded, &orcpt, LOG_ORCPT_LIMIT, 0);
        copysegstring(&e->origdest, log_string, &encoded);
    }
    e->delivery_receipts = -1;
    e->next = nullptr;
    e->queued = 1;
    if (*log_queue == nullptr) {
        e->last = e;
        *log_queue = e;
    } else {
        log_entry_type *head = *log_queue;
        head->last->next = e;
        e->last = nullptr;
        head->last = e;
        head->queued++;
    }
}

} // namespace

void log_queue_entry(const char *channel1, const char *channel2, char action,
                     const vstring *address1, const vstring *address2, const vstring *address3,
                     bool save, log_entry_type **log_queue, vstringl **log_string) {
    log_entry_type *e = new_entry();
    copy_channel(e->source_channel, channel1);
    queue_filled_entry(e, channel2, action, address1, address2, address3, save, log_queue, log_string);
}

void log_queue_entry_field(const ch_chancode &channel1, const char *channel2, char action,
                           const vstring *address1, const vstring *address2, const vstring *address3,
                           bool save, log_entry_type **log_queue, vstringl **log_string) {
    log_entry_type *e = new_entry();
    copy_channel_field(e->source_channel, channel1);
    queue_filled_entry(e, channel2, action, address1, address2, address3, save, log_queue, log_string);
}

void log_dispose_entries(log_entry_type **log_queue, vstringl **log_string) {
    log_entry_type *e = *log_queue;
    *log_queue = nullptr;
    if (e != nullptr) {
        orve::mutex_guard hold(&entry_pool_mutex);
        if (entry_pooling == pooling::pooled) {
            // The whole queue in one step, its head's `last` naming the tail: no walk.
            e->last->next = spare_entries;
            spare_entries = e;
            e = nullptr;
        }
    }
    while (e != nullptr) {
        log_entry_type *next = e->next;
        std::free(e);
        e = next;
    }
    dispose_vstringl_list(log_string);
}

void log_set_routines(const log_routines *r) { routines = r != nullptr ? *r : log_routines{}; }

bool log_routines_registered() {
    return routines.make_entries != nullptr && routines.close_log != nullptr && routines.debug_control != nullptr;
}

bool log_make_entries(log_entry_type **entries, vstringl **estrings, he_line_buffer **header_ptr,
                      int32_t log_size, int32_t sensitivity, vstring *time_stamp,
                      const vstring *message_id, const vstring *filename, const vstring *username,
                      const vstring *source_system, log_misc *misc, bool save) {
    if (routines.make_entries != nullptr)
        return routines.make_entries(entries, estrings, header_ptr, log_size, sensitivity,
                                     time_stamp, message_id, filename, username, source_system,
                                     misc, save);
    log_dispose_entries(entries, estrings);
    return true;
}

bool log_close_log() {
    return routines.close_log != nullptr ? routines.close_log() : true;
}

void log_debug_control(int32_t level) {
    if (routines.debug_control != nullptr)
        routines.debug_control(level);
}
