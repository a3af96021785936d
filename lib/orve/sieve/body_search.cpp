/* body_search.cpp - the multi-word body search (see body_search.h): fold tables, words and
 * their skip tables, slice packing with the carried tail, the Boyer-Moore pass per word, and
 * the readers of a da_chunk list and of a submission's stored body.
 *
 * Counting (type 0) never counts an occurrence twice and never counts overlapping ones, across
 * slices too: an occurrence lying wholly inside the carried tail was seen in the slice before,
 * and each word remembers where (in bytes of the pass) its last counted occurrence ended.
 */
#include "sieve/body_search.h"

#include "config/context.h"
#include "mime/chunks.h"
#include "submit/msgtext.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using table_t = std::array<unsigned char, 256>;

// A folding table: identity, the control ranges dropped and no-break space made a blank
// (except the octet table), then `shifts` of (first, last, distance) applied.
table_t make_table(bool controls, std::initializer_list<std::array<int, 3>> shifts) {
    table_t t{};
    for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    if (controls) {
        for (int i = 0x00; i <= 0x1F; ++i) t[static_cast<size_t>(i)] = 0;
        for (int i = 0x80; i <= 0x9F; ++i) t[static_cast<size_t>(i)] = 0;
        t[0xA0] = 0x20;
    }
    t[0] = 0;
    for (const auto &s : shifts)
        for (int i = s[0]; i <= s[1]; ++i) t[static_cast<size_t>(i)] = static_cast<unsigned char>(i + s[2]);
    return t;
}

const table_t octet = make_table(false, {});
const table_t dec_mcs = make_table(true, {{0x41, 0x5A, 0x20}, {0xC0, 0xCF, 0x20}, {0xD1, 0xDD, 0x20}});
const table_t latin1 = make_table(true, {{0x41, 0x5A, 0x20}, {0xC0, 0xD6, 0x20}, {0xD8, 0xDE, 0x20}});
const table_t latin2 = make_table(true, {{0xA1, 0xA1, 0x10}, {0xA3, 0xA3, 0x10}, {0xA5, 0xA6, 0x10},
                                         {0xA9, 0xAC, 0x10}, {0xAE, 0xAF, 0x10}, {0x41, 0x5A, 0x20},
                                         {0xC0, 0xD6, 0x20}, {0xD8, 0xDE, 0x20}});
const table_t latin3 = make_table(true, {{0xA1, 0xA1, 0x10}, {0xA6, 0xA6, 0x10}, {0xA9, 0xAC, 0x10},
                                         {0xAF, 0xAF, 0x10}, {0x41, 0x5A, 0x20}, {0xC0, 0xC2, 0x20},
                                         {0xC4, 0xCF, 0x20}, {0xD1, 0xD6, 0x20}, {0xD8, 0xDE, 0x20}});
const table_t latin4 = make_table(true, {{0xA1, 0xA1, 0x10}, {0xA3, 0xA3, 0x10}, {0xA5, 0xA6, 0x10},
                                         {0xA9, 0xAC, 0x10}, {0xAE, 0xAE, 0x10}, {0xBD, 0xBD, 2},
                                         {0x41, 0x5A, 0x20}, {0xC0, 0xD6, 0x20}, {0xD8, 0xDE, 0x20}});
const table_t cyrillic = make_table(true, {{0xA1, 0xAC, 0x50}, {0xAE, 0xAF, 0x50}, {0x41, 0x5A, 0x20},
                                           {0xB0, 0xCF, 0x20}});
const table_t arabic = make_table(true, {{0x41, 0x5A, 0x20}});
const table_t greek = make_table(true, {{0xB6, 0xB6, 0xDC - 0xB6}, {0xB8, 0xBA, 0xDD - 0xB8},
                                        {0xBC, 0xBC, 0xFC - 0xBC}, {0xBE, 0xBF, 0xFD - 0xBE},
                                        {0x41, 0x5A, 0x20}, {0xC1, 0xD1, 0x20}, {0xD3, 0xDB, 0x20}});
const table_t hebrew = make_table(true, {{0x41, 0x5A, 0x20}});

// Boyer-Moore over `n` bytes: the start of the first occurrence, or a value of n or more.
int32_t boyer_moore(const unsigned char *str, int32_t n, const unsigned char *word, int32_t m,
                    const unsigned char *skip) {
    if (m > n) return n + 1;
    int32_t i = m - 1, j = m - 1;
    while (j >= 0 && i < n) {
        if (str[i] == word[j]) {
            --i;
            --j;
        } else {
            const int32_t s = skip[str[i]];
            i += s > m - j ? s : m - j;
            j = m - 1;
        }
    }
    return i + 1;
}

void init_skip(unsigned char *skip, const unsigned char *table, const unsigned char *w, int32_t m) {
    std::memset(skip, m & 0xFF, 256);
    for (int32_t i = 0; i < m; ++i) skip[table[w[i]]] = static_cast<unsigned char>((m - (i + 1)) & 0xFF);
}

// Starts a slice: the tail of the last one (longest word less one byte) moves to the front.
void begin_slice(search_context *c) {
    const int32_t save = c->max_word_len > 1 ? c->max_word_len - 1 : 0;
    if (c->chunk_buflen > save) {
        std::memmove(c->chunk_buffer, c->chunk_buffer + c->chunk_buflen - save, static_cast<size_t>(save));
        c->base += c->chunk_buflen - save;
        c->chunk_buflen = save;
    }
    c->slice_start = c->chunk_buflen;
}

// Appends folded bytes; returns how many input bytes were taken (stops when the slice is full).
int32_t append_folded(search_context *c, const unsigned char *p, int32_t n) {
    unsigned char *out = c->chunk_buffer + c->chunk_buflen;
    const int32_t room = c->slice_start + MM_SEARCH_SLICE - c->chunk_buflen;
    int32_t used = 0;
    int32_t put = 0;
    if (c->plain) {
        // Only NUL is dropped: copy runs between NULs.
        while (used < n && put < room) {
            int32_t k = n - used < room - put ? n - used : room - put;
            const void *z = std::memchr(p + used, 0, static_cast<size_t>(k));
            if (z != nullptr) k = static_cast<int32_t>(static_cast<const unsigned char *>(z) - (p + used));
            std::memcpy(out + put, p + used, static_cast<size_t>(k));
            put += k;
            used += k;
            if (z != nullptr) ++used;
        }
    } else {
        for (; used < n && put < room; ++used) {
            const unsigned char f = c->table[p[used]];
            if (f != 0) out[put++] = f;
        }
        // Bytes that fold away take no room: consume them even with the slice full.
        while (used < n && c->table[p[used]] == 0) ++used;
    }
    c->chunk_buflen += put;
    return used;
}

bool slice_full(const search_context *c) { return c->chunk_buflen - c->slice_start >= MM_SEARCH_SLICE; }

// Searches the packed slice; a decided result (> 0) or 0.
int32_t search_slice(search_context *c, int32_t type) {
    const unsigned char *buf = c->chunk_buffer;
    const int32_t n = c->chunk_buflen;
    int32_t position = 0;
    for (word_record *w = c->word_list; w != nullptr; w = w->next) {
        ++position;
        if (w->length == 0) continue;
        if (type == 2 && w->occurrences > 0) continue;
        const int32_t m = w->length;
        int32_t from = 0;
        if (type == 0 && w->next_from > c->base) from = static_cast<int32_t>(w->next_from - c->base);
        while (n - from >= m) {
            const int32_t at = from + boyer_moore(buf + from, n - from, w->word, m, w->skips);
            if (at >= n || at + m > n) break;
            // An occurrence wholly inside the carried tail was seen in the slice before.
            const bool seen = at + m <= c->slice_start;
            if (!seen) {
                ++w->occurrences;
                w->next_from = c->base + at + m;
            }
            if (type == 1) {
                if (!seen) return position;
            } else if (type == 2) {
                if (!seen) {
                    bool all = true;
                    for (const word_record *v = c->word_list; v != nullptr && all; v = v->next)
                        all = v->occurrences > 0 || v->alias != nullptr;
                    if (all) return 1;
                    break;
                }
            }
            from = at + m;
        }
    }
    return 0;
}

// Packs the records of one da_chunk (bounded by its used length and its data area).
void pack_chunk(search_context *c, const da_chunk *chunk) {
    const int32_t end = chunk->length < DA_CHUNK_DATA ? chunk->length : DA_CHUNK_DATA;
    int32_t at = DA_CHUNK_START;
    while (at + 4 <= end) {
        int32_t l;
        std::memcpy(&l, chunk->data + at, sizeof l);
        if (l < 0) break;
        const int32_t pad = c->chunk_align != 0 && (l % 4) != 0 ? 4 - l % 4 : 0;
        if (l > end - at - 4) break; // a record running past the data is not read
        append_folded(c, chunk->data + at + 4, l);
        at += 4 + l + pad + 4;
    }
}

} // namespace

const unsigned char *const lower_case_tables[MM_SEARCH_TABLES] = {
    octet.data(),  dec_mcs.data(), latin1.data(), latin2.data(), latin3.data(), latin4.data(),
    cyrillic.data(), arabic.data(), greek.data(), hebrew.data(), latin1.data()};

int32_t mm_search_init(search_context **ctx, int32_t charset, const unsigned char *omit, int32_t omitlen) {
    if (ctx == nullptr || charset < 0 || charset >= MM_SEARCH_TABLES) return -1;
    auto *c = static_cast<search_context *>(std::calloc(1, sizeof(search_context)));
    if (c == nullptr) return -1;
    std::memcpy(c->table, lower_case_tables[charset], 256);
    for (int32_t i = 0; omit != nullptr && i < omitlen; ++i) c->table[omit[i]] = 0;
    c->plain = true;
    for (int i = 1; i < 256 && c->plain; ++i) c->plain = c->table[i] == i;
    *ctx = c;
    return 0;
}

int32_t mm_search_add_word(search_context *c, const unsigned char *word, int32_t word_len) {
    if (c == nullptr || word_len < 0 || (word == nullptr && word_len > 0)) return -1;
    auto *w = static_cast<word_record *>(std::calloc(1, sizeof(word_record)));
    if (w == nullptr) return -1;
    int32_t folded = 0;
    for (int32_t i = 0; i < word_len; ++i) folded += c->table[word[i]] != 0 ? 1 : 0;
    if (folded > MM_SEARCH_WORD_MAX) {
        std::free(w);
        return -1;
    }
    if (folded > MM_SEARCH_INLINE) {
        w->word = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(folded)));
        if (w->word == nullptr) {
            std::free(w);
            return -1;
        }
        w->vm = 1;
    } else {
        w->word = w->buffer;
    }
    int32_t k = 0;
    for (int32_t i = 0; i < word_len; ++i)
        if (c->table[word[i]] != 0) w->word[k++] = c->table[word[i]];
    for (word_record *o = c->word_list; o != nullptr && folded > 0; o = o->next) {
        if (o->length == folded && std::memcmp(o->word, w->word, static_cast<size_t>(folded)) == 0) {
            w->alias = o;
            break;
        }
    }
    if (w->alias == nullptr) {
        w->length = folded;
        init_skip(w->skips, c->table, w->word, folded);
        if (folded > c->max_word_len) c->max_word_len = folded;
    }
    if (c->word_list_last == nullptr)
        c->word_list = w;
    else
        c->word_list_last->next = w;
    c->word_list_last = w;
    return 0;
}

void mm_search_start_chunk_search(search_context *c, int32_t align) {
    if (c == nullptr) return;
    c->chunk_buflen = 0;
    c->slice_start = 0;
    c->base = 0;
    c->chunk_align = align;
    for (word_record *w = c->word_list; w != nullptr; w = w->next) {
        w->occurrences = 0;
        w->next_from = 0;
    }
}

int32_t mm_search_chunk_list(search_context *c, const da_chunk *chunk, int32_t type) {
    if (c == nullptr) return -2;
    for (; chunk != nullptr; chunk = chunk->next) {
        if (chunk->length <= 0) continue;
        begin_slice(c);
        pack_chunk(c, chunk);
        const int32_t r = search_slice(c, type);
        if (r > 0) return r;
    }
    return 0;
}

int32_t mm_search_feed(search_context *c, const char *text, int32_t length, int32_t type) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (length > 0) {
        if (slice_full(c)) {
            const int32_t r = search_slice(c, type);
            if (r > 0) return r;
            begin_slice(c);
        }
        const int32_t took = append_folded(c, p, length);
        p += took;
        length -= took;
    }
    return 0;
}

int32_t mm_search_finish(search_context *c, int32_t type) {
    if (c->chunk_buflen <= c->slice_start) return 0;
    const int32_t r = search_slice(c, type);
    begin_slice(c);
    return r;
}

int32_t mm_search_message_body(search_context *c, mm_context *context, int32_t type) {
    const int32_t set = context->mm_readwhich;
    for (const mm_chunk *ch = context->mm_tmpchunk_first[set]; ch != nullptr; ch = ch->next) {
        int32_t at = 0;
        while (at + 4 <= ch->used) {
            int32_t n;
            std::memcpy(&n, ch->data + at, sizeof n);
            if (n < 0 || n > ch->used - at - 4) break;
            const int32_t r = mm_search_feed(c, ch->data + at + 4, n, type);
            if (r > 0) return r;
            at += (4 + n + 3) & ~3;
        }
    }
    // The rest of the body is in the temporary file, one line per LF. It is read by offset,
    // so the submission's own read position stays where it is.
    FILE *f = context->mm_tmpfile[set];
    if (context->mm_tmpfile_open[set] == mm_tmp_inuse && f != nullptr) {
        if (std::fflush(f) != 0) return -1;
        const int fd = fileno(f);
        static thread_local char buf[MM_SEARCH_SLICE];
        off_t off = 0;
        for (;;) {
            const ssize_t got = pread(fd, buf, sizeof buf, off);
            if (got < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (got == 0) break;
            off += got;
            const char *p = buf, *end = buf + got;
            while (p < end) {
                const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
                const char *stop = nl != nullptr ? nl : end;
                const int32_t r = mm_search_feed(c, p, static_cast<int32_t>(stop - p), type);
                if (r > 0) return r;
                p = nl != nullptr ? nl + 1 : end;
            }
        }
    }
    return mm_search_finish(c, type);
}

void mm_search_get_occurrences_start(search_context *c) {
    if (c != nullptr) c->word_get = c->word_list;
}

void mm_search_get_occurrences(search_context *c, int32_t *val) {
    if (val == nullptr) return;
    *val = 0;
    if (c == nullptr || c->word_get == nullptr) return;
    const word_record *w = c->word_get;
    *val = w->alias != nullptr ? w->alias->occurrences : w->occurrences;
    c->word_get = w->next;
}

void mm_search_dispose(search_context *c) {
    if (c == nullptr) return;
    for (word_record *w = c->word_list; w != nullptr;) {
        word_record *next = w->next;
        if (w->vm == 1) std::free(w->word);
        std::free(w);
        w = next;
    }
    std::free(c);
}
