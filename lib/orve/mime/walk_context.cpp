/* walk_context.cpp - the MIME walk's context and its stack of levels.
 *
 * Functions: da_init (9), da_binary_input, da_new_level, da_dispose_level, da_dispose_part and
 * the three list disposers, da_end (9; nil context accepted), and the helpers that the walk's
 * modules share (pending nodes, header stores, case-blind comparisons, traces).
 * Limits: none here; the depth counter that bounds the walk is kept by da_new_level and
 * da_dispose_level. Allocation failures take the library's fatal path.
 */
#include "mime/walk_internal.h"

#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/trace.h"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

namespace orve::da {

bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_case(static_cast<unsigned char>(a[i])) !=
            lower_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool starts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && same(s.substr(0, prefix.size()), prefix);
}

bool contains_nocase(std::string_view s, std::string_view what) {
    if (what.empty()) return true;
    for (size_t i = 0; i + what.size() <= s.size(); ++i)
        if (same(s.substr(i, what.size()), what)) return true;
    return false;
}

bool is_mime_multipart(da_structure s) {
    return (s >= da_multipart_mixed_front && s <= da_multipart_appledouble_middle) ||
           (s >= da_multipart_header_set_front && s <= da_multipart_unknown_middle);
}

bool is_legacy(da_structure s) {
    return s == da_multipart_rfc1154_front || s == da_multipart_rfc1154_middle ||
           (s >= da_multipart_next_front && s <= da_multipart_novell_middle) ||
           (s >= da_microsoft_mail_front && s <= da_multipart_attmail_middle);
}

void trace(const da_context *c, const char *fmt, ...) {
    if (c == nullptr || c->debug <= 0) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    debug_write_line("%s", buf);
}

bigvstringl *make_node(const char *p, int32_t n, int32_t status, bool cont) {
    bigvstringl *node = new_clear_bigvstringl();
    cs_set(&node->val, p, n);
    node->index = reinterpret_cast<void *>(static_cast<intptr_t>(status));
    node->ptr = cont ? reinterpret_cast<void *>(1) : nullptr;
    return node;
}

void append_node(bigvstringl **list, bigvstringl *node) {
    bigvstringl **at = list;
    while (*at) at = &(*at)->link;
    node->link = nullptr;
    *at = node;
}

void push_front(bigvstringl **list, bigvstringl *node) {
    node->link = *list;
    *list = node;
}

int32_t node_status(const bigvstringl *node) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(node->index));
}

void drop_one_lf(bigvstring *line) {
    if (line->length > 0 && line->body[line->length - 1] == '\n') --line->length;
}

he_line_buffer **new_header_store() {
    auto **h = static_cast<he_line_buffer **>(xcalloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
    he_init_header(h);
    return h;
}

void free_header_store(he_line_buffer ***store) {
    if (*store == nullptr) return;
    he_dispose_header(*store);
    free(*store);
    *store = nullptr;
}

} // namespace orve::da

using namespace orve::da;

int32_t da_init(da_context **context, he_line_buffer **header_ptr, bool remove_headers,
                int32_t debug_level) {
    auto *c = static_cast<da_context *>(orve::xcalloc(1, sizeof(da_context)));
    c->debug = debug_level;
    c->max_levels = DA_UNLIMITED;
    c->max_parts = DA_UNLIMITED;
    c->message_handling = da_message_keep;
    c->multipart_handling = da_multipart_keep;
    c->remove = remove_headers;
    c->do_double = true;
    c->lf_enough = true;
    c->interpret_encoding = true;
    c->control = {CONTENT_DEFAULT_NAME_LIMIT, CONTENT_DEFAULT_PARAMETER_LIMIT, 0, 0};
    *context = c;
    trace(c, "DA_INIT called.\n");
    if (header_ptr != nullptr) {
        da_new_level(context, true, false);
        c->level_bottom->headers = header_ptr;
        c->level_bottom->structure = da_multipart_headerstart;
        c->read_count = 1;
    }
    return DA_REPLY_OK;
}

void da_binary_input(da_context **context) {
    da_context *c = *context;
    c->binary_input = 1;
    if (c->unpack_buffers == nullptr) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        n->index = reinterpret_cast<void *>(1);
        c->unpack_buffers = n;
    }
}

void da_new_level(da_context **context, bool is_message, bool allocate_headers) {
    da_context *c = *context;
    auto *l = static_cast<da_level *>(orve::xcalloc(1, sizeof(da_level)));
    l->prev = c->level_bottom;
    if (c->level_bottom)
        c->level_bottom->next = l;
    else
        c->level_top = l;
    c->level_bottom = l;
    l->headers = allocate_headers ? new_header_store() : nullptr;
    l->structure = da_multipart_monolithic;
    l->encoding = 0;
    l->message = is_message;
    l->dealloc_headers = true;
    ++c->depth;
    trace(c, "DA_NEW_LEVEL called.\n");
}

void da_dispose_rfc1154_part(da_rfc1154_part **list, bool all) {
    do {
        da_rfc1154_part *p = *list;
        if (p == nullptr) return;
        *list = p->next;
        free(p);
    } while (all);
}

void da_dispose_microsoft_mail_part(da_microsoft_mail_part **list, bool all) {
    do {
        da_microsoft_mail_part *p = *list;
        if (p == nullptr) return;
        *list = p->next;
        free(p);
    } while (all);
}

void da_dispose_dmw_part(da_dmw_part **list, bool all) {
    do {
        da_dmw_part *p = *list;
        if (p == nullptr) return;
        *list = p->next;
        free(p);
    } while (all);
}

void da_dispose_part(da_context **context, da_level *level_current, bool all) {
    trace(*context, "DA_DISPOSE_PART called.\n");
    if (level_current == nullptr) return;
    da_any_part_ptr &pl = level_current->partlist;
    switch (pl.ptype) {
    case da_part_list_rfc1154:
        da_dispose_rfc1154_part(&pl.u.rfc1154, all);
        break;
    case da_part_list_microsoft_mail:
        da_dispose_microsoft_mail_part(&pl.u.microsoft_mail, all);
        break;
    case da_part_list_dmw:
        da_dispose_dmw_part(&pl.u.dmw, all);
        break;
    default:
        break;
    }
}

void da_dispose_level(da_context **context) {
    da_context *c = *context;
    da_level *l = c->level_bottom;
    if (l == nullptr) return;
    trace(c, "DA_DISPOSE_LEVEL called.\n");
    da_dispose_part(context, l, true);
    c->level_bottom = l->prev;
    if (l->prev)
        l->prev->next = nullptr;
    else
        c->level_top = nullptr;
    if (l->dealloc_headers)
        free_header_store(&l->headers);
    dispose_bigvstringl_list(&l->pending);
    dispose_bigvstringl_list(&l->pending_blank_line);
    dispose_options(&l->cparameters);
    dispose_options(&l->cdparameters);
    da_dispose_chunk_list(&l->storage_first);
    l->storage_last = nullptr;
    free(l->scratch);
    free(l->carry);
    free(l);
    --c->depth;
    // Raw re-encoding belongs to the binary leaf: whatever ends it, line mode follows.
    if (c->binary_input == 2) c->binary_input = 1;
}

int32_t da_end(da_context **context) {
    if (context == nullptr || *context == nullptr) return DA_REPLY_OK;
    da_context *c = *context;
    trace(c, "DA_END called.\n");
    dispose_options(&c->multipart_parameters);
    while (c->level_bottom) da_dispose_level(context);
    while (da_pending_headers *p = c->pending_headers_first) {
        c->pending_headers_first = p->next;
        free_header_store(&p->headers);
        free(p);
    }
    c->pending_headers_last = nullptr;
    dispose_bigvstringl_list(&c->unpack_buffers);
    free(c);
    *context = nullptr;
    return DA_REPLY_OK;
}
