/* header_store.cpp - the header store (see header_store.h for the contract).
 *
 * Functions: the pool (he_init_lookaside_caches, he_new_line_cache, he_dispose_line_cache,
 * he_flush_lookaside_caches), the lists (he_init_header, he_weave_line(s), he_unweave_line(s)),
 * the adds (vstring, bigvstring, integer, time, append), and the disposals.
 * The free entries of the pool keep the number of the next free entry in lvalu; a buffer whose
 * address lies outside the pool goes back to the heap.
 */
#include "syntax/header_store.h"

#include <orve/os_environment.h>

#include <cstring>

#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "syntax/header_kept.h"

// Each line sits in two linked structures at once: the list of its type, and one woven list across
// types whose ends are two extra entries of the header. An add takes a cleared line, links it into
// both and then copies the text in. he_unweave_header takes lines out of both, while
// he_dispose_line touches the type list alone, so the woven links need separate care.
// he_cache_mutex guards the pool, not the headers, and must be created through
// he_init_lookaside_caches before the pool is used.
OS_MUTEX he_cache_mutex;

namespace {

constexpr int32_t MALLOC_CHECK_NO_CACHES = 2;

// free is the 1-based number of the first free entry, with 0 for none left; used counts the
// entries handed out and decides whether the pool may be flushed.
struct he_line_cache {
    he_line_buffer cache[HE_LINE_POOL_SIZE];
    int32_t free;
    int32_t used;
};

he_line_cache *he_line_cache_pointer = nullptr;

bool bypass_pool() { return (os_environment.malloc_check & MALLOC_CHECK_NO_CACHES) != 0; }

// Every buffer handed out has no kept lines, which its disposal releases.
he_line_buffer *heap_line() {
    // The memory comes uninitialized and only lkept is set here; he_make_line clears the rest.
    auto *l = static_cast<he_line_buffer *>(os_malloc(sizeof(he_line_buffer)));
    l->lkept = nullptr;
    return l;
}

// The 1-based pool entry of `p`, or 0 when `p` is not a pooled buffer.
int32_t pool_entry(const he_line_buffer *p) {
    const he_line_cache *c = he_line_cache_pointer;
    if (c == nullptr) return 0;
    // The addresses are compared as integers because ordering pointers into unrelated objects is
    // not defined by the language. An offset of two buffer sizes gives entry 3; an address inside
    // an entry but not at its start gives 0.
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(&c->cache[0]);
    if (at < start || at >= start + sizeof c->cache) return 0;
    const uintptr_t off = at - start;
    if (off % sizeof(he_line_buffer) != 0) return 0;
    return static_cast<int32_t>(off / sizeof(he_line_buffer)) + 1;
}

bool control_byte(unsigned char c) { return (c < 32 && c != '\t' && c != 27) || c == 127; }

// Copies text into `line`, splitting into further lines at CR and LF when `split`.
void copy_text(he_line_buffer *line, const char *p, int32_t n, bool split, he_header header) {
    he_line_buffer *cur = line;
    for (int32_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (split && (c == '\r' || c == '\n')) {
            // A break on a still empty line is skipped, so CR LF makes one split: in "a", CR, LF,
            // "b" the CR opens the second line and the LF finds it empty.
            if (cur->ltext.length == 0) continue;
            he_line_buffer *next = orve::he_make_line(cur->ltype);
            // The new line goes directly behind the current one, so the pieces stand in the type
            // list in text order.
            next->lnext = cur->lnext;
            next->lprev = cur;
            if (cur->lnext) cur->lnext->lprev = next;
            cur->lnext = next;
            he_weave_line(next, header, true);
            cur = next;
            continue;
        }
        if (control_byte(c)) c = ' ';
        if (c >= 128) cur->l8bit = true;
        if (c == 27) cur->lesc = true;
        orve::cs_catchar(&cur->ltext, static_cast<char>(c));
    }
}

// Links a new line at the front of its type list and of the woven list, or at both ends.
void place(he_line_buffer *line, he_header header, bool last) {
    const he_line_types t = line->ltype;
    if (!last) {
        // lprev is not set here; it is nil already because he_make_line cleared the line.
        line->lnext = header[t];
        if (header[t]) header[t]->lprev = line;
        header[t] = line;
        he_weave_line(line, header, true);
        return;
    }
    orve::he_append_line(line, header, nullptr);
}

// Passing the same type twice switches the choice off, as he_append_vstring_header does.
he_line_types chosen_type(he_header header, he_line_types regular, he_line_types resent) {
    return header[regular] ? resent : regular;
}

} // namespace

namespace orve {

he_line_buffer *he_make_line(he_line_types t) {
    he_line_buffer *l = nullptr;
    he_new_line_cache(&l);
    // A reused pool entry still holds its former links and text, and its free-list number in
    // lvalu, so everything is cleared. lvalu then becomes -1 because 0 is a valid decoded value.
    std::memset(l, 0, sizeof *l);
    l->lpref = -1;
    l->lvalu = -1;
    l->ltype = t;
    return l;
}

void he_append_line(he_line_buffer *line, he_header header, he_line_buffer *after) {
    const he_line_types t = line->ltype;
    // Without a given predecessor the whole type list is walked, so the cost grows with its
    // length. A given one must be in the list of the line's own type.
    if (after == nullptr && header[t]) {
        after = header[t];
        while (after->lnext) after = after->lnext;
    }
    if (after) {
        line->lnext = after->lnext;
        line->lprev = after;
        if (after->lnext) after->lnext->lprev = line;
        after->lnext = line;
    } else {
        line->lnext = header[t];
        line->lprev = nullptr;
        if (header[t]) header[t]->lprev = line;
        header[t] = line;
    }
    he_weave_line(line, header, false);
}

int32_t he_line_pool_used() { return he_line_cache_pointer ? he_line_cache_pointer->used : 0; }
bool he_line_pool_exists() { return he_line_cache_pointer != nullptr; }

} // namespace orve

void he_init_lookaside_caches() { os_create_mutex(&he_cache_mutex); }

void he_new_line_cache(he_line_buffer **he_line_pointer) {
    if (bypass_pool()) {
        *he_line_pointer = heap_line();
        return;
    }
    // The lock covers building the pool as well as taking an entry, so two threads cannot both
    // create it.
    orve::mutex_guard g(&he_cache_mutex);
    if (he_line_cache_pointer == nullptr) {
        auto *c = static_cast<he_line_cache *>(os_malloc(sizeof(he_line_cache)));
        if (c != nullptr) {
            // Entry 1 gets 0, which ends the chain, and entry 200 gets 199. The first request
            // takes entry 200 and leaves free at 199.
            for (int32_t n = 1; n <= HE_LINE_POOL_SIZE; n++) c->cache[n - 1].lvalu = n - 1;
            c->free = HE_LINE_POOL_SIZE;
            c->used = 0;
            he_line_cache_pointer = c;
        }
    }
    he_line_cache *c = he_line_cache_pointer;
    if (c != nullptr && c->free != 0) {
        he_line_buffer *l = &c->cache[c->free - 1];
        c->free = l->lvalu;
        c->used++;
        l->lkept = nullptr;
        *he_line_pointer = l;
        return;
    }
    *he_line_pointer = heap_line();
}

void he_dispose_line_cache(he_line_buffer **he_line_pointer) {
    he_line_buffer *l = *he_line_pointer;
    *he_line_pointer = nullptr;
    if (l == nullptr) return;
    // Kept lines are released while the buffer is still owned. The overflow chain in lover is not
    // released here; he_dispose_line and he_unweave_header do that before calling.
    orve::he_drop_kept(l);
    if (bypass_pool()) {
        os_free(l);
        return;
    }
    orve::mutex_guard g(&he_cache_mutex);
    const int32_t n = pool_entry(l);
    if (n == 0) {
        os_free(l);
        return;
    }
    he_line_cache *c = he_line_cache_pointer;
    // With free at 199, returning entry 200 stores 199 in it and sets free to 200, so the next
    // request gets the same entry.
    l->lvalu = c->free;
    c->free = n;
    c->used--;
}

void he_flush_lookaside_caches() {
    orve::mutex_guard g(&he_cache_mutex);
    // One entry still in use blocks the release, since live lines lie inside this block. After a
    // flush the next pooled request builds a new pool.
    if (he_line_cache_pointer != nullptr && he_line_cache_pointer->used == 0) {
        os_free(he_line_cache_pointer);
        he_line_cache_pointer = nullptr;
    }
}

void he_init_header(he_header header) {
    for (int32_t i = 0; i < HE_HEADER_ENTRIES; i++) header[i] = nullptr;
}

void he_weave_line(he_line_buffer *line, he_header header, bool first) {
    if (line == nullptr) return;
    // In an empty woven list either branch sets both ends to the line.
    if (first) {
        line->lwpre = nullptr;
        line->lwnex = header[he_weave_first];
        if (header[he_weave_first]) header[he_weave_first]->lwpre = line;
        header[he_weave_first] = line;
        if (header[he_weave_last] == nullptr) header[he_weave_last] = line;
    } else {
        line->lwnex = nullptr;
        line->lwpre = header[he_weave_last];
        if (header[he_weave_last]) header[he_weave_last]->lwnex = line;
        header[he_weave_last] = line;
        if (header[he_weave_first] == nullptr) header[he_weave_first] = line;
    }
}

void he_weave_lines(he_line_buffer *line, he_header header, bool first) {
    // With first set each line goes in front of the one before it, so the lines a, b, c end up
    // woven as c, b, a.
    for (; line; line = line->lnext) he_weave_line(line, header, first);
}

void he_unweave_line(he_line_buffer *line, he_header header) {
    if (line == nullptr) return;
    if (line->lwpre) {
        // A line without a predecessor moves the list's start only if it really is the start.
        // Unweaving a line that is not woven therefore changes nothing.
        line->lwpre->lwnex = line->lwnex;
    } else if (header[he_weave_first] == line) {
        header[he_weave_first] = line->lwnex;
    }
    if (line->lwnex) {
        line->lwnex->lwpre = line->lwpre;
    } else if (header[he_weave_last] == line) {
        header[he_weave_last] = line->lwpre;
    }
    line->lwnex = line->lwpre = nullptr;
}

void he_unweave_lines(he_line_buffer *line, he_header header) {
    for (; line; line = line->lnext) he_unweave_line(line, header);
}

void he_add_vstring_header(const vstring *data, he_line_types regular_item,
                           he_line_types resent_item, int32_t flags, he_header header) {
    // The type is settled before any removal, so replacing affects the lines of the chosen type
    // only.
    const he_line_types t = chosen_type(header, regular_item, resent_item);
    if (flags & HE_ADD_REPLACE) he_unweave_header(t, header);
    he_line_buffer *line = orve::he_make_line(t);
    // The line must be linked before its text is copied: copy_text hangs further pieces on lnext,
    // which linking afterwards would overwrite.
    place(line, header, (flags & HE_ADD_LAST) != 0);
    copy_text(line, data->body, orve::cs_len(data), (flags & HE_ADD_SPLIT) != 0, header);
}

void he_add_bigvstring_header(const bigvstring *data, he_line_types regular_item,
                              he_line_types resent_item, bool multiple_, bigvstringl *extra,
                              he_header header) {
    const he_line_types t = chosen_type(header, regular_item, resent_item);
    he_line_buffer *line = orve::he_make_line(t);
    place(line, header, false);
    copy_text(line, data->body, orve::cs_len(data), multiple_, header);
    if (!multiple_ && extra != nullptr) {
        for (bigvstringl *n = extra; n; n = n->link) {
            const int32_t len = orve::cs_len(&n->val);
            for (int32_t i = 0; i < len; i++) {
                const unsigned char c = static_cast<unsigned char>(n->val.body[i]);
                if ((c < 32 && c != '\t') || c == 127) n->val.body[i] = ' ';
            }
        }
        // The line takes over the caller's chain, whose nodes were blanked in place; disposing of
        // the line releases it, so the caller must not.
        line->lover = extra;
    }
}

void he_add_integer_header(int32_t data, he_line_types he_item, he_header header) {
    he_line_buffer *line = orve::he_make_line(he_item);
    line->lvalu = data;
    place(line, header, false);
}

void he_add_time_header(const time_vector *idata, he_line_types he_item, he_header header) {
    he_line_buffer *line = orve::he_make_line(he_item);
    line->ltime = *idata;
    // For dates lvalu is only a mark that ltime is set; he_encode_header passes over a date line
    // with any other value.
    line->lvalu = 1;
    place(line, header, false);
}

void he_append_vstring_header(const vstring *data, const vstring *comment, bool comma,
                              he_line_types he_item, he_header header) {
    he_line_buffer *line = header[he_item];
    if (line != nullptr) {
        append_vstring(data, &line->ltext, &line->lover, comma);
    } else {
        he_add_vstring_header(data, he_item, he_item, 0, header);
        // Without flags the new line is placed at the front, so the type's entry now points to it.
        line = header[he_item];
    }
    const int32_t n = orve::cs_len(comment);
    if (n == 0) return;
    vstring c;
    c.length = 0;
    orve::cs_catchar(&c, '(');
    for (int32_t i = 0; i < n; i++) {
        const char ch = comment->body[i];
        // Parentheses inside the comment are escaped so that they cannot end or nest it: a(b)
        // becomes (a\(b\)).
        if (ch == '(' || ch == ')') orve::cs_catchar(&c, '\\');
        orve::cs_catchar(&c, ch);
    }
    // The closing parenthesis always fits: the text is cut one short of the limit.
    if (c.length > HE_COMMENT_MAX - 1) c.length = HE_COMMENT_MAX - 1;
    orve::cs_catchar(&c, ')');
    append_vstring(&c, &line->ltext, &line->lover, false);
}

// Expects the first line of a list, since the caller's pointer moves on to the next line, which
// becomes the new front. Woven neighbours are not updated, so unweave the line first unless the
// whole header is going.
void he_dispose_line(he_line_buffer **he_line_pointer) {
    he_line_buffer *l = *he_line_pointer;
    if (l == nullptr) return;
    *he_line_pointer = l->lnext;
    if (l->lnext) l->lnext->lprev = nullptr;
    dispose_bigvstringl_list(&l->lover);
    he_dispose_line_cache(&l);
}

void he_dispose_lines(he_line_buffer **he_line_pointer) {
    while (*he_line_pointer) he_dispose_line(he_line_pointer);
}

void he_unweave_header(he_line_types he_line, he_header header) {
    he_line_buffer *l = header[he_line];
    while (l) {
        // The successor is read first, because disposal sets l to nil and gives the buffer away.
        he_line_buffer *next = l->lnext;
        he_unweave_line(l, header);
        dispose_bigvstringl_list(&l->lover);
        he_dispose_line_cache(&l);
        l = next;
    }
    header[he_line] = nullptr;
}

void he_dispose_header(he_header header) {
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) he_dispose_lines(&header[t]);
    // The lines were freed without being unwoven, so both ends are cleared to leave no pointer to
    // them; the header can then be filled again.
    header[he_weave_first] = nullptr;
    header[he_weave_last] = nullptr;
}
