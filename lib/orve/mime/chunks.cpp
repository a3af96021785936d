/* chunks.cpp - chunk lists, their lookaside caches, line writers and readers, and blobs.
 *
 * Functions: see chunks.h. Status: writers 1 (the header writer 9), da_read_all a reply
 * value, readers true/false; a refused record 0 (201). Limits: DA_MAX_RECORD per record,
 * checked before anything is copied. Traps: the cache test comes before the increment (limit + 1 held at most); records
 * moved back by da_put_finish/da_read_all leave an empty chunk in the list.
 */
#include "mime/chunks.h"
#include "mime/describe.h"

#include "core/fatal.h"

#include <orve/os_environment.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

// Stores byte records back to back in fixed-size chunks joined into lists, and reads them through
// a cursor of chunk and offset. Appends and prefixes share one layout, with the length on both
// sides of the bytes, which lets cursors step either way. In-place writing lets a producer fill a
// slot over the end mark; a finishing step then turns that slot into a record or moves it back one
// chunk. Chunks and describe records come from free lists guarded by da_cache_mutex, so
// da_init_lookaside_caches must run before they are used. Blobs are a separate malloc-based list
// and bypass those caches.
OS_MUTEX da_cache_mutex;
OS_MUTEX da_service_mutex;

namespace {

da_chunk *chunk_cache = nullptr;
int32_t chunk_cache_use = 0;
int32_t chunk_cache_limit = DA_CHUNK_CACHE_LIMIT;

// A free describe record: only its link is used while it sits in the cache.
struct free_describe {
    free_describe *next;
};
static_assert(sizeof(da_describe) >= sizeof(free_describe), "a cached record holds its link");
free_describe *describe_cache = nullptr;
int32_t describe_cache_use = 0;
int32_t describe_cache_limit = DA_DESCRIBE_CACHE_LIMIT;

// Read afresh on each call. Cached and uncached storage come from the same allocation, so a chunk
// obtained with the bit set may be returned with it clear, and the reverse.
bool bypass() {
    return (os_environment.malloc_check & DA_MALLOC_BYPASS) != 0;
}

int32_t word(const da_chunk *c, int32_t at) {
    int32_t v;
    // Words go through memcpy, which avoids aliasing trouble between the byte area and int32_t.
    memcpy(&v, c->data + at, sizeof v);
    return v;
}
void put_word(da_chunk *c, int32_t at, int32_t v) {
    memcpy(c->data + at, &v, sizeof v);
}

// The outer remainder turns 4 into 0 for lengths that are already multiples of 4: n = 5 gives 3, n
// = 8 gives 0.
int32_t pad(int32_t n) {
    return (4 - n % 4) % 4;
}
int32_t record_size(int32_t n) {
    return n + pad(n) + DA_RECORD_OVERHEAD;
}
bool fits(const da_chunk *c, int32_t n) {
    // The extra 4 bytes keep space for the end mark that must follow the new record.
    return DA_CHUNK_DATA - c->length >= n + pad(n) + DA_RECORD_OVERHEAD + 4;
}

// Writes a record at the chunk's end and the new end mark.
void append_record(da_chunk *c, const void *bytes, int32_t n) {
    // The new record starts where the old end mark stood. With length 4 and n = 5, the length goes
    // to 4, the bytes to 8..12 and the second length to 16; the chunk length becomes 20, where the
    // new mark is written. The caller must have checked fits().
    const int32_t at = c->length;
    put_word(c, at, n);
    if (n > 0) memcpy(c->data + at + 4, bytes, static_cast<size_t>(n));
    put_word(c, at + 4 + n + pad(n), n);
    c->length = at + record_size(n);
    put_word(c, c->length, DA_MARK);
}

// Needed for recycled chunks as well as new ones, since neither arrives with usable contents. Both
// marks and the length must be set before a cursor or writer touches the chunk.
void make_empty(da_chunk *c, bool hdrs) {
    c->hdrs = hdrs ? 1 : 0;
    c->length = DA_CHUNK_START;
    put_word(c, 0, DA_MARK);
    put_word(c, DA_CHUNK_START, DA_MARK);
}

// The last chunk of a list to append `n` bytes to, opening a chunk where needed.
da_chunk *room_for(da_chunk **first, da_chunk **last, int32_t n) {
    if (*first == nullptr) {
        // Only *first decides whether the list is empty, so *last may hold anything until this
        // call sets it.
        da_new_chunk_previous(nullptr, last);
        *first = *last;
    } else if (!fits(*last, n)) {
        da_chunk *l = *last;
        // Passing &l->next makes the new chunk's address land in the old chunk's forward link,
        // while the call itself sets the backward link.
        da_new_chunk_previous(l, &l->next);
        *last = l->next;
    }
    return *last;
}

// A record of n bytes fits an empty chunk: callers' lengths are checked before any copy.
bool storable(int32_t n) {
    // The bound on n is tested before the padding is added, so a huge length cannot overflow the
    // sum.
    return n >= 0 && n <= DA_MAX_RECORD && n + pad(n) <= DA_MAX_RECORD;
}

bool write_bytes(da_chunk **first, da_chunk **last, const void *bytes, int32_t n) {
    if (!storable(n)) return false;
    append_record(room_for(first, last, n), bytes, n);
    return true;
}

// Completes an in-place bigvstring record in the last chunk, or moves it into the chunk
// before when the last is still empty and the one before (not a header chunk) has room.
void finish_slot(da_chunk *last) {
    // The slot's length field overlays the record's leading length word, and its body starts where
    // the record's bytes belong. This relies on bigvstring being a 32-bit length followed directly
    // by its text.
    bigvstring *slot = reinterpret_cast<bigvstring *>(last->data + last->length);
    int32_t n = slot->length;
    if (n < 0 || n > bigvstring::capacity) {
        // Not a line the slot can hold: nothing is stored.
        put_word(last, last->length, DA_MARK);
        return;
    }
    if (n > 0 && slot->body[n - 1] == '\n') --n;
    da_chunk *p = last->prev;
    // While the last chunk stays empty, each finished line is tried against the chunk before it.
    // Once one line is kept in place, later lines stay here too, which preserves their order.
    if (last->length == DA_CHUNK_START && p != nullptr && p->hdrs == 0 && fits(p, n)) {
        append_record(p, slot->body, n);
        // The producer's length overwrote the end mark, so it is put back and the chunk reads as
        // empty again.
        put_word(last, DA_CHUNK_START, DA_MARK);
        return;
    }
    // In place: the text already sits after the leading length word.
    const int32_t at = last->length;
    put_word(last, at, n);
    put_word(last, at + 4 + n + pad(n), n);
    last->length = at + record_size(n);
    put_word(last, last->length, DA_MARK);
}

// Moves a cursor across end marks to the next record; false at the end of the list.
bool settle(da_chunk **chunk_ptr, int32_t *position) {
    for (;;) {
        da_chunk *c = *chunk_ptr;
        // Stored lengths are never negative, so -1 cannot be mistaken for a record.
        if (word(c, *position) != DA_MARK) return true;
        // The cursor is left on the final end mark. A record appended later starts at that very
        // offset, or in a chunk linked after it, so the same cursor can go on reading.
        if (c->next == nullptr) return false;
        *chunk_ptr = c->next;
        *position = DA_CHUNK_START;
    }
}

} // namespace

void da_init_lookaside_caches() {
    os_create_mutex(&da_service_mutex);
    os_create_mutex(&da_cache_mutex);
}

void da_set_cache_limits(int32_t chunk_limit, int32_t describe_limit) {
    // New limits act on later returns; entries already held are not trimmed. A limit of 0 still
    // keeps one entry, because 0 <= 0 passes, while -1 keeps none.
    chunk_cache_limit = chunk_limit;
    describe_cache_limit = describe_limit;
}

void da_flush_lookaside_caches() {
    os_lock_mutex(&da_cache_mutex);
    while (describe_cache != nullptr) {
        free_describe *d = describe_cache;
        describe_cache = d->next;
        --describe_cache_use;
        ::operator delete(d);
    }
    // The lock is dropped between the two lists, so other threads can use the caches before the
    // chunks are freed.
    os_unlock_mutex(&da_cache_mutex);
    os_lock_mutex(&da_cache_mutex);
    while (chunk_cache != nullptr) {
        da_chunk *c = chunk_cache;
        chunk_cache = c->next;
        --chunk_cache_use;
        delete c;
    }
    os_unlock_mutex(&da_cache_mutex);
}

void da_cache_counts(int32_t *chunks, int32_t *describes) {
    os_lock_mutex(&da_cache_mutex);
    if (chunks != nullptr) *chunks = chunk_cache_use;
    if (describes != nullptr) *describes = describe_cache_use;
    os_unlock_mutex(&da_cache_mutex);
}

void da_new_chunk_cache(da_chunk **chunk_ptr) {
    da_chunk *c = nullptr;
    if (!bypass()) {
        os_lock_mutex(&da_cache_mutex);
        if (chunk_cache != nullptr) {
            c = chunk_cache;
            chunk_cache = c->next;
            --chunk_cache_use;
        }
        os_unlock_mutex(&da_cache_mutex);
    }
    if (c == nullptr) c = new da_chunk;
    // Only the links are reset here; data, length and hdrs are the caller's to set, as make_empty
    // does.
    c->prev = nullptr;
    c->next = nullptr;
    *chunk_ptr = c;
}

void da_dispose_chunk_cache(da_chunk **chunk_ptr) {
    da_chunk *c = *chunk_ptr;
    if (c == nullptr) return;
    *chunk_ptr = nullptr;
    if (!bypass()) {
        os_lock_mutex(&da_cache_mutex);
        if (chunk_cache_use <= chunk_cache_limit) {
            c->next = chunk_cache;
            chunk_cache = c;
            ++chunk_cache_use;
            // Clearing the local pointer marks the chunk as kept, so the delete after the lock has
            // no effect. A chunk that is not kept is freed outside the lock.
            c = nullptr;
        }
        os_unlock_mutex(&da_cache_mutex);
    }
    delete c;
}

void da_new_describe_cache(da_describe **describe_ptr) {
    void *d = nullptr;
    if (!bypass()) {
        os_lock_mutex(&da_cache_mutex);
        if (describe_cache != nullptr) {
            d = describe_cache;
            describe_cache = describe_cache->next;
            --describe_cache_use;
        }
        os_unlock_mutex(&da_cache_mutex);
    }
    if (d == nullptr) d = ::operator new(sizeof(da_describe));
    *describe_ptr = static_cast<da_describe *>(d);
}

void da_dispose_describe_cache(da_describe **describe_ptr) {
    void *d = *describe_ptr;
    if (d == nullptr) return;
    *describe_ptr = nullptr;
    if (!bypass()) {
        os_lock_mutex(&da_cache_mutex);
        if (describe_cache_use <= describe_cache_limit) {
            auto *f = static_cast<free_describe *>(d);
            // The link overwrites the first bytes of the record, so its former contents must no
            // longer be needed.
            f->next = describe_cache;
            describe_cache = f;
            ++describe_cache_use;
            d = nullptr;
        }
        os_unlock_mutex(&da_cache_mutex);
    }
    ::operator delete(d);
}

da_chunk *da_new_chunk_previous(da_chunk *previous, da_chunk **current) {
    da_new_chunk_cache(current);
    da_chunk *c = *current;
    // The link in the other direction is written only if `current` is &previous->next; otherwise
    // the caller has to join the chunks.
    c->prev = previous;
    make_empty(c, false);
    return c;
}

da_chunk *da_new_chunk_subsequent(da_chunk **current, da_chunk *subsequent) {
    da_new_chunk_cache(current);
    da_chunk *c = *current;
    // Mirrors da_new_chunk_previous: subsequent->prev is set only when `current` points at it, as
    // in da_write_prefix.
    c->next = subsequent;
    make_empty(c, false);
    return c;
}

da_chunk *da_header_new_chunk(da_chunk *previous, da_chunk **current) {
    da_chunk *c = da_new_chunk_previous(previous, current);
    // Must follow the call above, which clears the flag. It keeps finish_slot from moving body
    // lines into a header chunk.
    c->hdrs = 1;
    return c;
}

void da_dispose_chunk_list(da_chunk **chunk_ptr) {
    da_chunk *c = *chunk_ptr;
    while (c != nullptr) {
        // The successor is fetched first because returning a chunk to the cache reuses its next
        // field. The owner's last pointer is not reset; the writers that test *first replace it
        // when they start a new list.
        da_chunk *next = c->next;
        da_dispose_chunk_cache(&c);
        c = next;
    }
    *chunk_ptr = nullptr;
}

void da_write_line(da_chunk **first, da_chunk **last, const bigvstring *line) {
    // The result is dropped, so a caller cannot tell that a record was refused.
    write_bytes(first, last, line->body, line->length);
}

int32_t da_hugewrite_line(da_chunk **first, da_chunk **last, const hugevstring *line) {
    return write_bytes(first, last, line->body, line->length) ? 1 : 0;
}

int32_t da_write_segment(da_chunk **first, da_chunk **last, const void *line, int32_t len) {
    return write_bytes(first, last, line, len) ? 1 : 0;
}

int32_t da_write_prefix(da_chunk **first, da_chunk **last, const bigvstring *line) {
    const int32_t n = line->length;
    if (!storable(n)) return 0;
    if (*first == nullptr) {
        da_new_chunk_subsequent(first, nullptr);
        *last = *first;
    } else if (!fits(*first, n)) {
        da_chunk *old = *first;
        da_new_chunk_subsequent(&old->prev, old);
        *first = old->prev;
    }
    // Cursors into this chunk go stale, as its records move. With length 16 and n = 5, the 16
    // bytes from offset 4 (one 12-byte record and the mark) move to 20, and length becomes 32.
    da_chunk *c = *first;
    const int32_t size = record_size(n);
    // Shift the records and the end mark up, then write the new record at the front.
    memmove(c->data + DA_CHUNK_START + size, c->data + DA_CHUNK_START,
            static_cast<size_t>(c->length - DA_CHUNK_START + 4));
    put_word(c, DA_CHUNK_START, n);
    if (n > 0) memcpy(c->data + DA_CHUNK_START + 4, line->body, static_cast<size_t>(n));
    put_word(c, DA_CHUNK_START + 4 + n + pad(n), n);
    c->length += size;
    return 1;
}

int32_t da_header_chunk_write_line(void *hcontext, bigvstring *line) {
    // The context is the address of the owner's last-chunk pointer, which must already refer to a
    // chunk; no list is started here.
    auto **last = static_cast<da_chunk **>(hcontext);
    if (!storable(line->length)) return 201; // a length no record can hold: nothing written
    // This shortens the caller's own line, not a copy.
    if (line->length > 0 && line->body[line->length - 1] == '\n') --line->length;
    if (!fits(*last, line->length)) {
        da_chunk *l = *last;
        da_header_new_chunk(l, &l->next);
        *last = l->next;
    }
    append_record(*last, line->body, line->length);
    return DA_REPLY_OK;
}

void da_put_start(da_chunk **first, da_chunk **last, bigvstring **put_ptr) {
    if (*first == nullptr) {
        da_new_chunk_previous(nullptr, last);
        *first = *last;
    } else {
        da_chunk *l = *last;
        // A fresh chunk is always opened, so the slot has full room whatever the line's length.
        // Until da_put_finish runs, the slot may cover the end mark, so the list must not be read
        // or appended to.
        da_new_chunk_previous(l, &l->next);
        *last = l->next;
    }
    *put_ptr = reinterpret_cast<bigvstring *>((*last)->data + DA_CHUNK_START);
}

void da_put_finish(da_chunk **, da_chunk **last, bigvstring *) {
    finish_slot(*last);
}

int32_t da_read_all(da_chunk **first, da_chunk **last, void *rcontext1,
                    da_read_line_routine read_line) {
    if (*first == nullptr) {
        da_new_chunk_previous(nullptr, last);
        *first = *last;
    } else {
        da_chunk *l = *last;
        da_new_chunk_previous(l, &l->next);
        *last = l->next;
    }
    int32_t value;
    for (;;) {
        da_chunk *l = *last;
        // The room needed is that of the longest line, 1024 + 8 + 4 bytes. With 1000 bytes left a
        // new chunk opens, yet a 100-byte line, needing 112, is then moved back into the old one.
        if (DA_CHUNK_DATA - l->length < DA_SLOT_ROOM) {
            put_word(l, l->length, DA_MARK);
            da_new_chunk_previous(l, &l->next);
            *last = l->next;
            l = *last;
        }
        value = read_line(rcontext1, reinterpret_cast<bigvstring *>(l->data + l->length));
        // A low byte of 128 or more ends the loop, end of data included. Lines stored before a
        // failure remain in the list.
        if ((value & 0xff) >= 128) break;
        finish_slot(l);
    }
    // The source may have written into the slot before reporting the end, so the mark is restored.
    put_word(*last, (*last)->length, DA_MARK);
    return value == DA_REPLY_EOF ? DA_REPLY_OK : value;
}

bool da_read_line(da_chunk **chunk_ptr, int32_t *position, bigvstring *line) {
    if (*chunk_ptr == nullptr) return false;
    if (!settle(chunk_ptr, position)) return false;
    da_chunk *c = *chunk_ptr;
    const int32_t n = word(c, *position);
    // Only the copy is cut; the cursor still advances by the full record, so the remainder of a
    // longer one is skipped.
    const int32_t copy = n < 1024 ? n : 1024;
    line->length = copy;
    if (copy > 0) memcpy(line->body, c->data + *position + 4, static_cast<size_t>(copy));
    *position += record_size(n);
    // Leave the cursor on the next record, or on the end mark of the last chunk.
    settle(chunk_ptr, position);
    return true;
}

bool da_get_line(da_chunk **chunk_ptr, int32_t *position, int32_t **get_ptr) {
    if (*chunk_ptr == nullptr) return false;
    if (!settle(chunk_ptr, position)) return false;
    // The caller gets a pointer into the chunk itself, at the length word with the bytes after it.
    // It holds only while the chunk is neither changed nor disposed of.
    da_chunk *c = *chunk_ptr;
    *get_ptr = reinterpret_cast<int32_t *>(c->data + *position);
    *position += record_size(word(c, *position));
    settle(chunk_ptr, position);
    return true;
}

bool da_next_line(da_chunk **chunk_ptr, int32_t *position, bool skip, int32_t **length_ptr) {
    if (*chunk_ptr == nullptr) return false;
    da_chunk *c = *chunk_ptr;
    // Pass skip as false for the first record and true to move on. On an end mark there is no
    // record to step over, so settle alone moves the cursor. When false is returned, *length_ptr
    // points at the final mark, -1.
    if (skip && word(c, *position) != DA_MARK) *position += record_size(word(c, *position));
    const bool found = settle(chunk_ptr, position);
    *length_ptr = reinterpret_cast<int32_t *>((*chunk_ptr)->data + *position);
    return found;
}

bool da_previous_line(da_chunk **chunk_ptr, int32_t *position) {
    if (*chunk_ptr == nullptr) return false;
    da_chunk *c = *chunk_ptr;
    int32_t pos = *position;
    // At the front of a chunk the search continues from the end of the one before, passing empty
    // chunks. A false return may leave the cursor in an earlier empty chunk, still ahead of the
    // same record.
    while (pos == DA_CHUNK_START) {
        if (c->prev == nullptr) return false;
        c = c->prev;
        pos = c->length;
        *chunk_ptr = c;
        *position = pos;
    }
    // The trailing length gives the size of the record just before the cursor: at position 20, the
    // word at 16 reads 5, the record takes 16 bytes, and the cursor goes to 4.
    const int32_t m = word(c, pos - 4);
    *chunk_ptr = c;
    *position = pos - record_size(m);
    return true;
}

da_blob *da_rbin_all_new_blob(da_blob *previous, da_blob **current) {
    auto *b = static_cast<da_blob *>(orve::xmalloc(DA_BLOB_FIRST_BYTES));
    b->prev = previous;
    b->next = nullptr;
    // The size counts data bytes only, so the header is taken off the allocation.
    b->size = DA_BLOB_FIRST_BYTES - static_cast<int32_t>(offsetof(da_blob, data));
    b->length = 0;
    *current = b;
    return b;
}

void da_rbin_all_resize_blob(da_blob **first_blob_ptr, da_blob **blob_ptr) {
    da_blob *old = *blob_ptr;
    // The product is the whole allocation, header included, so capacity grows by slightly less
    // than half. With a 24-byte header, 32744 gives 49116 bytes and a new size of 49092.
    const auto bytes = static_cast<int32_t>(static_cast<double>(old->size) * 1.5);
    auto *b = static_cast<da_blob *>(orve::xmalloc(static_cast<size_t>(bytes)));
    b->prev = old->prev;
    b->next = old->next;
    if (old->prev != nullptr) {
        old->prev->next = b;
    } else {
        *first_blob_ptr = b;
    }
    if (old->next != nullptr) old->next->prev = b;
    b->size = bytes - static_cast<int32_t>(offsetof(da_blob, data));
    b->length = old->length;
    memcpy(b->data, old->data, static_cast<size_t>(old->length));
    // Both neighbours, or the list head, already point to the replacement. Other pointers to the
    // old blob or its data are now invalid.
    free(old);
    *blob_ptr = b;
}

void da_dispose_blob_list(da_blob **blob_ptr) {
    da_blob *b = *blob_ptr;
    while (b != nullptr) {
        da_blob *next = b->next;
        free(b);
        b = next;
    }
    *blob_ptr = nullptr;
}
