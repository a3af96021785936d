/* walk_descent.cpp - descent and ascent of the MIME walk: da_down / da_down_preamble enter the
 * next part, da_up leaves the current one, da_gheader returns the header store of any level.
 *
 * Status: da_down_preamble 9 (a part entered; `structured` its kind), 139 (no further part),
 * 201 (the bottom part is a leaf), or a failure of the source, the preamble writer or the
 * header writer (levels already pushed stay for da_end). da_up 9, or 201 when the part has no
 * end. da_gheader 9 or 201.
 *
 * Automatic levels (flattened multiparts, dropped message wrappers) carry extra_up: the
 * descent enters their first child in their place and da_up leaves them with it. Both recurse
 * once per automatic level, which the depth limit of header analysis bounds.
 * The legacy containers go to the routine registered with da_set_down_legacy; without one such
 * a container is read as one leaf (da_down answers 201).
 */
#include "mime/walk_internal.h"

#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "encoding/encdec.h"
#include "os/optionlist.h"
#include "syntax/header_output.h"

#include <cstring>
#include <memory>
#include <vector>

namespace orve::da {
namespace {

da_down_legacy_routine legacy_routine = nullptr;

constexpr he_line_types content_line_types[] = {
    he_contentother,      he_content_description, he_content_language,
    he_content_annotation, he_content_comments,   he_content_encoding,
    he_content_id,        he_content_lines,       he_content_transfer_encoding,
    he_content_type,      he_data_description,    he_data_name,
    he_data_type,         he_encoding,            he_encoding_info,
    he_message_type,      he_mime_version,        he_next_attachment,
    he_text_type,         he_x_mailer,            he_x_ms_attachment,
    he_x_pmuue,           he_x_yav_content_lines, he_x_yav_data_description,
    he_x_yav_data_name,   he_x_yav_data_type,     he_x_yav_encoding_info,
    he_x_yav_text_type};

bigvstringl *copy_chain(const bigvstringl *src) {
    bigvstringl *head = nullptr, **tail = &head;
    for (; src; src = src->link) {
        bigvstringl *n = new_clear_bigvstringl();
        copybigvstring(&n->val, &src->val);
        *tail = n;
        tail = &n->link;
    }
    return head;
}

// Moves (copies, in order) the lines of one type from a store into another, in front of the
// destination's lines of that type.
void copy_type(he_line_buffer **from, he_line_buffer **to, he_line_types t) {
    std::vector<const he_line_buffer *> lines;
    for (const he_line_buffer *l = from[t]; l; l = l->lnext) lines.push_back(l);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        he_add_bigvstring_header(&(*it)->ltext, t, t, false, copy_chain((*it)->lover), to);
}

[[gnu::noinline]] void move_content_lines(he_line_buffer **from, he_line_buffer **to) {
    for (he_line_types t : content_line_types) {
        copy_type(from, to, t);
        he_unweave_header(t, from);
    }
}

[[gnu::noinline]] void add_text_line(he_line_buffer **h, he_line_types t, const char *value) {
    bigvstring v;
    biginitstrings(&v, value);
    he_add_bigvstring_header(&v, t, t, false, nullptr, h);
}

da_pending_headers *save_headers(da_context *c, he_line_buffer **store) {
    auto *p = static_cast<da_pending_headers *>(xcalloc(1, sizeof(da_pending_headers)));
    p->headers = store;
    p->prev = c->pending_headers_last;
    if (c->pending_headers_last)
        c->pending_headers_last->next = p;
    else
        c->pending_headers_first = p;
    c->pending_headers_last = p;
    return p;
}

// Unlinks the last saved record and returns its store (the caller owns it).
he_line_buffer **take_last_headers(da_context *c) {
    da_pending_headers *p = c->pending_headers_last;
    if (p == nullptr) return new_header_store();
    c->pending_headers_last = p->prev;
    if (p->prev)
        p->prev->next = nullptr;
    else
        c->pending_headers_first = nullptr;
    he_line_buffer **h = p->headers;
    free(p);
    return h;
}

struct pending_context_type {
    bigvstringl *first;
    bigvstringl *last;
};

// "Message-headers: ", the header as text lines and an empty line, in front of C's pending.
[[gnu::noinline]] void header_text_to_pending(da_descent *w, da_level *container, he_line_buffer **store) {
    pending_context_type list{nullptr, nullptr};
    da_down_line_to_pending(&list, [] {
        static bigvstring first = [] {
            bigvstring v;
            biginitstrings(&v, "Message-headers: ");
            return v;
        }();
        return &first;
    }());
    const int32_t st = he_write_aligned_header(store, 80, 20, 0, nullptr,
                                               w->context->header_read_options, &list,
                                               da_down_line_to_pending);
    bigvstring empty;
    empty.length = 0;
    da_down_line_to_pending(&list, &empty);
    list.last->link = container->pending;
    container->pending = list.first;
    if (failed(st)) throw da_exit{st};
}

} // namespace

// The descent's sub-steps, shared with the legacy handlers (walk_internal.h).
[[gnu::noinline]] void prepare_decoding(da_level *c) {
    if (c == nullptr || identity_encoding(c->encoding)) return;
    vstring none;
    none.length = 0;
    encdec_init(&c->encdec_data_decode, false, c->encoding, encdec_term_UNIX, 1024, &none);
    c->decode_cont = false;
}

void push(da_descent *w, bool is_message) {
    da_new_level(&w->context, is_message, true);
}

void header(da_descent *w, bool skip, bool bogon, bool is_message) {
    get_header(w, skip, bogon);
    analyze_header(w, is_message, w->context->remove);
}

// Reads the preamble of a container into the preamble writer. 9: go on with the child's
// header; 139: no child; otherwise a failure.
[[gnu::noinline]] int32_t preamble(da_descent *w) {
    da_context *c = w->context;
    heap_line line;
    int32_t st;
    for (;;) {
        st = da_rtxt(&w->context, line.p, w->rcontext1, w->read_line);
        if (failed(st)) break;
        const int32_t ws = w->write_line(w->wcontext1, line.p);
        if (failed(ws)) return ws;
    }
    if (st != DA_REPLY_EOF) return st;
    if (c->ups_needed == 1 && !c->level_last) {
        c->ups_needed = 0;
        return DA_REPLY_OK;
    }
    if (c->ups_needed > 0) --c->ups_needed;
    da_dispose_level(&w->context);
    return DA_REPLY_EOF;
}

namespace {

[[gnu::noinline]] void mailworks_names(da_descent *w, da_level *container, bool replace) {
    if (container == nullptr || container->partlist.ptype != da_part_list_dmw ||
        container->partlist.u.dmw == nullptr)
        return;
    da_context *c = w->context;
    da_level *b = c->level_bottom;
    const da_dmw_part *p = container->partlist.u.dmw;
    if (p->description.length > 0 && b->headers[he_content_description] == nullptr)
        he_add_bigvstring_header(&p->description, he_content_description, he_content_description,
                                 false, nullptr, b->headers);
    if (p->filename.length > 0) {
        vstring name;
        option *scan = b->cdparameters;
        vstring value;
        initstrings(&name, "filename");
        if (b->cdisposition.length > 0 && !get_option_string(&scan, &name, &value))
            put_option_string(&b->cdparameters, &name, &p->filename);
        initstrings(&name, "NAME");
        scan = b->cparameters;
        if (!get_option_string(&scan, &name, &value))
            put_option_string(&b->cparameters, &name, &p->filename);
    }
    da_dispose_part(&w->context, container, false);
    if (!replace) return;
    if (b->headers[he_content_disposition]) {
        he_unweave_header(he_content_disposition, b->headers);
        add_type_line(c, b, he_content_disposition);
    }
    if (b->headers[he_content_type]) {
        he_unweave_header(he_content_type, b->headers);
        add_type_line(c, b, he_content_type);
    }
}

// After states 67-70 and 73 and after 1: nested dropped wrappers collapse into one level.
[[gnu::noinline]] void wrapper_merge(da_descent *w) {
    da_context *c = w->context;
    da_level *l = c->level_bottom;
    while (l->structure == da_multipart_skip || l->structure == da_multipart_tunnel_skip) {
        da_pending_headers *saved = save_headers(c, l->headers);
        l->headers = new_header_store();
        get_header(w, false, true);
        he_line_buffer **outer = saved->headers;
        for (he_line_types t : content_line_types) he_unweave_header(t, outer);
        move_content_lines(l->headers, outer);
        free_header_store(&l->headers);
        l->headers = take_last_headers(c);
        l->structure = da_multipart_monolithic;
        analyze_header(w, true, c->remove);
    }
}

bool flattenable(const da_context *c, da_part p) {
    switch (p) {
    case da_part_mixed:
    case da_part_parallel:
    case da_part_alternative:
    case da_part_digest:
    case da_part_report:
        return true;
    case da_part_signed:
    case da_part_encrypted:
        return c->do_security != 0;
    case da_part_appledouble:
    case da_part_header_set:
        return c->do_double;
    default:
        return false;
    }
}

int32_t descend(da_descent *w);

int32_t final_step(da_descent *w) {
    da_context *c = w->context;
    da_level *b = c->level_bottom;
    if (b->structure == da_multipart_skip || b->structure == da_multipart_tunnel_skip) {
        b->extra_up = true;
        return descend(w);
    }
    if (c->multipart_handling == da_multipart_flatten && b->prev &&
        b->prev->structure != da_multipart_message && flattenable(c, *w->structured)) {
        b->extra_up = true;
        return descend(w);
    }
    return DA_REPLY_OK;
}

[[gnu::noinline]] void ensure_content_type(da_level *l) {
    if (l->headers[he_content_type] == nullptr)
        add_text_line(l->headers, he_content_type, "message/rfc822");
}

[[gnu::noinline]] int32_t top_split(da_descent *w, da_level *container) {
    da_context *c = w->context;
    container->initial = false;
    prepare_decoding(container);
    push(w, false);
    get_header(w, false, true);
    da_level *child = c->level_bottom;
    if (c->message_handling == da_message_merge) {
        analyze_header(w, false, false);
        const auto plain = [](const vstring &v, const char *want) {
            return v.length == 0 || same(text(v), want);
        };
        if (identity_encoding(child->encoding) && plain(child->cdisposition, "inline") &&
            plain(child->ctype, "TEXT") && plain(child->csubtype, "PLAIN")) {
            analyze_header(w, true, c->remove);
            return final_step(w);
        }
    }
    container->structure = da_multipart_top_middle;
    he_line_buffer **saved = save_headers(c, new_header_store())->headers;
    move_content_lines(child->headers, saved);
    header_text_to_pending(w, container, child->headers);
    he_dispose_header(child->headers);
    add_text_line(child->headers, he_content_type, "text/plain; charset=us-ascii");
    add_text_line(child->headers, he_content_transfer_encoding, "7bit");
    analyze_header(w, false, c->remove);
    return final_step(w);
}

int32_t dispatch(da_descent *w);

// One descent: the limits are taken down, automatic levels whose end has come are left, and
// the container's state decides the rest. A descent that opens no level gives its level back,
// so that max_levels counts open levels (and not also the answers of 139 at each container's
// end, which would make a broad message exceed it).
int32_t descend(da_descent *w) {
    da_context *c = w->context;
    if (c->max_levels > INT32_MIN) --c->max_levels;
    if (c->max_parts > INT32_MIN) --c->max_parts;
    *w->structured = da_part_monolithic;
    int32_t st = DA_REPLY_OK;
    while (c->ups_needed >= 1) {
        da_level *b = c->level_bottom;
        const bool automatic =
            c->ups_needed == 1 && b && b->extra_up && b->structure != da_multipart_message &&
            b->structure != da_multipart_message_headers && b->structure != da_multipart_tunnel &&
            b->structure != da_multipart_skip && b->structure != da_multipart_tunnel_skip;
        if (!automatic) {
            st = DA_REPLY_EOF;
            break;
        }
        b->extra_up = false;
        st = da_up(&w->context, w->rcontext1, w->read_line);
        if (failed(st)) break;
    }
    const int32_t depth = c->depth;
    if (!failed(st)) st = dispatch(w);
    if (st != DA_REPLY_OK && c->depth <= depth && c->max_levels != DA_UNLIMITED) ++c->max_levels;
    return st;
}

int32_t dispatch(da_descent *w) {
    da_context *c = w->context;
    da_level *container = c->level_bottom;
    const da_structure our = container ? container->structure : da_multipart_message;
    w->our_structure = our;
    if (is_legacy(our)) {
        bool handled = false;
        if (legacy_routine) {
            const int32_t st = legacy_routine(w, &handled);
            if (handled) return st == DA_REPLY_OK ? final_step(w) : st;
        }
        return DA_REPLY_NO_LEVEL;
    }
    switch (our) {
    case da_multipart_monolithic:
        return DA_REPLY_NO_LEVEL;
    case da_multipart_headerstart:
        container->structure = da_multipart_monolithic;
        analyze_header(w, true, c->remove);
        wrapper_merge(w);
        return final_step(w);
    case da_multipart_mixed_front:
    case da_multipart_parallel_front:
    case da_multipart_alternative_front:
    case da_multipart_digest_front:
    case da_multipart_signed_front:
    case da_multipart_encrypted_front:
    case da_multipart_appledouble_front:
    case da_multipart_header_set_front:
    case da_multipart_report_front:
    case da_multipart_unknown_front: {
        const bool digest = our == da_multipart_digest_front;
        container->structure = static_cast<da_structure>(our + 1);
        prepare_decoding(container);
        push(w, digest);
        if ((our == da_multipart_signed_front || our == da_multipart_encrypted_front) &&
            c->do_security > 1 && container->storage_first == nullptr)
            container->storage_first = da_new_chunk_previous(nullptr, &container->storage_last);
        const int32_t st = preamble(w);
        if (st != DA_REPLY_OK) return st;
        header(w, digest, false, digest);
        if (!digest) mailworks_names(w, container, false);
        return final_step(w);
    }
    case da_multipart_mixed_middle:
    case da_multipart_parallel_middle:
    case da_multipart_alternative_middle:
    case da_multipart_signed_middle:
    case da_multipart_encrypted_middle:
    case da_multipart_appledouble_middle:
    case da_multipart_header_set_middle:
    case da_multipart_report_middle:
    case da_multipart_unknown_middle:
        push(w, false);
        header(w, false, false, false);
        mailworks_names(w, container, true);
        return final_step(w);
    case da_multipart_digest_middle:
    case da_multipart_rfc934_middle:
        push(w, true);
        header(w, true, true, true);
        return final_step(w);
    case da_multipart_undigest_front:
    case da_multipart_undigest_middle: {
        if (our == da_multipart_undigest_front) {
            container->structure = da_multipart_undigest_middle;
            prepare_decoding(container);
        }
        push(w, false);
        if (our == da_multipart_undigest_front) {
            const int32_t st = preamble(w);
            if (st != DA_REPLY_OK) return st;
        }
        get_header(w, false, true);
        ensure_content_type(c->level_bottom);
        analyze_header(w, true, c->remove);
        return final_step(w);
    }
    case da_multipart_rfc934_front:
        container->structure = da_multipart_rfc934_middle;
        prepare_decoding(container);
        push(w, true);
        header(w, true, true, true);
        return final_step(w);
    case da_multipart_top_front:
        return top_split(w, container);
    case da_multipart_top_middle: {
        container->structure = da_multipart_top_end;
        push(w, false);
        da_level *child = c->level_bottom;
        free_header_store(&child->headers);
        child->headers = take_last_headers(c);
        analyze_header(w, true, c->remove);
        return final_step(w);
    }
    case da_multipart_bottom_front: {
        container->initial = false;
        prepare_decoding(container);
        push(w, false);
        get_header(w, false, true);
        container->structure = da_multipart_bottom_middle;
        da_level *child = c->level_bottom;
        he_line_buffer **whole = child->headers;
        save_headers(c, whole);
        child->headers = new_header_store();
        move_content_lines(whole, child->headers);
        analyze_header(w, true, c->remove);
        return final_step(w);
    }
    case da_multipart_bottom_middle: {
        container->structure = da_multipart_bottom_end;
        he_line_buffer **saved = take_last_headers(c);
        try {
            header_text_to_pending(w, container, saved);
        } catch (...) {
            free_header_store(&saved);
            throw;
        }
        free_header_store(&saved);
        push(w, false);
        he_line_buffer **h = c->level_bottom->headers;
        add_text_line(h, he_content_type, "text/plain; charset=us-ascii");
        add_text_line(h, he_content_transfer_encoding, "7bit");
        analyze_header(w, false, c->remove);
        return final_step(w);
    }
    case da_multipart_message:
    case da_multipart_message_headers:
    case da_multipart_tunnel:
    case da_multipart_skip:
    case da_multipart_tunnel_skip:
        prepare_decoding(container);
        push(w, our == da_multipart_message);
        get_header(w, false, true);
        analyze_header(w, our == da_multipart_message || our == da_multipart_skip, c->remove);
        wrapper_merge(w);
        return final_step(w);
    case da_multipart_top_end:
    case da_multipart_bottom_end:
        c->ups_needed += c->eof_source ? 2 : 1;
        c->level_last = container->initial;
        return DA_REPLY_EOF;
    case da_multipart_related_front:
    case da_multipart_related_middle:
        return final_step(w);
    default:
        return DA_REPLY_NO_LEVEL;
    }
}

} // namespace
} // namespace orve::da

using namespace orve::da;

void da_set_down_legacy(da_down_legacy_routine routine) {
    legacy_routine = routine;
}

bool da_down_legacy_registered() { return legacy_routine != nullptr; }

int32_t da_down_write_line_dummy(void *, bigvstring *) {
    return DA_REPLY_OK;
}

int32_t da_down_line_to_pending(void *pcontext1, const bigvstring *line) {
    auto *list = static_cast<pending_context_type *>(pcontext1);
    bigvstringl *node = make_node(line->body, orve::cs_len(line), DA_REPLY_OK, false);
    if (list->last)
        list->last->link = node;
    else
        list->first = node;
    list->last = node;
    return DA_REPLY_OK;
}

int32_t da_down_preamble(da_context **context, void *rcontext1, da_read_line_routine read_line,
                         void *wcontext1, da_write_line_routine write_line, da_part *structured) {
    if (context == nullptr || *context == nullptr) return DA_REPLY_NO_LEVEL;
    da_part local = da_part_monolithic;
    da_descent step{*context, rcontext1, read_line, wcontext1,
                    write_line ? write_line : da_down_write_line_dummy,
                    structured ? structured : &local, da_multipart_message};
    try {
        return descend(&step);
    } catch (const da_exit &e) {
        return e.status;
    }
}

int32_t da_down(da_context **context, void *rcontext1, da_read_line_routine read_line,
                da_part *structured) {
    return da_down_preamble(context, rcontext1, read_line, nullptr, da_down_write_line_dummy,
                            structured);
}

int32_t da_up(da_context **context, void *rcontext1, da_read_line_routine read_line) {
    if (context == nullptr || *context == nullptr) return DA_REPLY_NO_LEVEL;
    da_context *c = *context;
    trace(c, "DA_UP called, max_levels = %d\n", c->max_levels);
    if (c->level_bottom == nullptr) return DA_REPLY_NO_LEVEL;
    if (c->max_levels != DA_UNLIMITED) ++c->max_levels;
    heap_line line;
    if (c->ups_needed == 0) {
        while (!failed(da_rtxt(context, line.p, rcontext1, read_line))) {
        }
        if (c->ups_needed == 0) {
            trace(c, "  DA_UP has run out of levels to terminate.\n");
            return DA_REPLY_NO_LEVEL;
        }
    }
    --c->ups_needed;
    da_level *up = c->level_bottom->prev;
    if (up && up->structure == da_multipart_bottom_middle && c->ups_needed == 1) {
        --c->ups_needed;
        up->initial = c->level_last;
        c->level_last = false;
    }
    da_dispose_level(context);
    if (c->level_last && c->level_bottom) {
        while (!failed(da_rtxt(context, line.p, rcontext1, read_line))) {
        }
    }
    int32_t st = DA_REPLY_OK;
    if (c->level_bottom && c->level_bottom->extra_up) st = da_up(context, rcontext1, read_line);
    if (c->level_bottom && c->level_bottom->structure == da_multipart_bottom_middle &&
        c->eof_source)
        c->ups_needed = 0;
    trace(c, "  DA_UP returning with status %d.\n", st);
    return st;
}

int32_t da_gheader(da_context **context, int32_t offset, he_line_buffer ***header_ptr,
                   bool *is_message) {
    if (context == nullptr || *context == nullptr) return DA_REPLY_NO_LEVEL;
    da_level *l;
    if (offset <= 0) {
        l = (*context)->level_top;
        for (int32_t i = offset == 0 ? 0 : -offset - 1; l && i > 0; --i) l = l->next;
    } else {
        l = (*context)->level_bottom;
        for (int32_t i = offset - 1; l && i > 0; --i) l = l->prev;
    }
    if (l == nullptr) return DA_REPLY_NO_LEVEL;
    if (header_ptr) *header_ptr = l->headers;
    if (is_message) *is_message = l->message;
    return DA_REPLY_OK;
}
