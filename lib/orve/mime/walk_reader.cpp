/* walk_reader.cpp - the part text reader of the MIME walk: the lines of the current part up
 * to the end-of-child rule of its container, with decoding of encoded containers, the raw
 * input modes and the tar splitter.
 *
 * Functions: da_rtxt (the line with an LF appended), da_rtxt_internal (without it), and the
 * module-internal rtxt_inner (the next line of a container's current child). Status: 9 (tar
 * lines 32, 96, 11), 139 at the end of a part, 201 without an open level, or the source's
 * failure. Every reader that meets an end adds one to ups_needed; the source's end sets it to 2.
 *
 * Limits: lines (pieces) of at most 1024 bytes. Raw mode 1 cuts longer lines into 1024-byte
 * pieces and marks the later pieces as continuations (context `cont`, pending node `ptr`),
 * which no delimiter or boundary rule looks at. rtxt_inner recurses once per open level and
 * keeps its scratch lines on the heap, in the level. Tar sizes are read as octal digits in
 * 64 bits, and the tar region counts are 64-bit.
 *
 * Mode 2 (a binary part read raw and re-encoded as base64): the delimiter test looks for
 * CR LF and the boundary (or the boundary alone at the start of the part) in each block; a
 * tail that may begin a delimiter is carried into the next block, so that a delimiter split
 * across two blocks is found; "--" after the boundary sets level_last, and the rest of the
 * delimiter line is consumed before line mode resumes.
 */
#include "mime/walk_internal.h"

#include "core/blanks.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "encoding/encdec.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace orve::da {
namespace {

constexpr int32_t EOF_UPS = 2;
constexpr intptr_t NODE_CONT = 1;     // the piece continues a longer line
constexpr intptr_t NODE_CAPTURED = 2; // already captured in the level's chunk list
constexpr int NODE_TERM_SHIFT = 2;     // bits 2-3: the line end the raw splitter removed

// Line ends the raw splitter removes, kept so that a line read ahead in line mode can go back
// to the raw input when a binary part starts.
enum : int32_t { term_none = 0, term_lf = 1, term_crlf = 2, term_cr = 3 };

int32_t clamp_len(int32_t n) {
    return n < 0 ? 0 : (n > DA_LINE ? DA_LINE : n);
}

bigvstring *scratch_of(bigvstring **slot) {
    if (*slot == nullptr) {
        *slot = static_cast<bigvstring *>(xmalloc(sizeof(bigvstring)));
        (*slot)->length = 0;
    }
    return *slot;
}

void cut_front(bigvstring *line, int32_t k) {
    if (k <= 0) return;
    const int32_t n = cs_len(line);
    if (k >= n) {
        line->length = 0;
        return;
    }
    memmove(line->body, line->body + k, static_cast<size_t>(n - k));
    line->length = n - k;
}

// Takes the first node of a list into `line`; returns its status word.
int32_t take_node(da_context *c, bigvstringl **list, bigvstring *line, intptr_t *flags) {
    bigvstringl *node = *list;
    *list = node->link;
    node->link = nullptr;
    const int32_t n = cs_len(&node->val);
    memcpy(line->body, node->val.body, static_cast<size_t>(n));
    line->length = n;
    const intptr_t f = reinterpret_cast<intptr_t>(node->ptr);
    c->cont = (f & NODE_CONT) != 0;
    c->unpack_term = static_cast<int32_t>((f >> NODE_TERM_SHIFT) & 3);
    if (flags) *flags = f;
    const int32_t v = node_status(node);
    dispose_bigvstringl_cache(&node);
    return v;
}

int32_t restore_status(da_context *c, int32_t v) {
    const int32_t st = v % DA_PENDING_UPS;
    if (failed(st)) c->ups_needed = v / DA_PENDING_UPS;
    return st;
}

void put_back(da_context *c, da_level *l, const bigvstring *line, int32_t from, bool captured) {
    bigvstringl *node = make_node(line->body + from, cs_len(line) - from, DA_REPLY_OK, false);
    node->ptr = reinterpret_cast<void *>((c->cont ? NODE_CONT : 0) | (captured ? NODE_CAPTURED : 0) |
                                         (intptr_t(c->unpack_term) << NODE_TERM_SHIFT));
    push_front(&l->pending, node);
}

// ---- the source --------------------------------------------------------------------------

// The source ends inside a MIME multipart whose closing delimiter is missing: the line end
// before the end is taken as that delimiter's, as readers do (the converters write the
// closing delimiter the message lacked).
bool inside_mime_multipart(const da_context *c) {
    for (const da_level *l = c->level_bottom; l; l = l->prev)
        if (is_mime_multipart(l->structure)) return true;
    return false;
}

[[gnu::always_inline]] inline int32_t source_line(da_context *c, void *rcontext1,
                                                  da_read_line_routine read_line, bigvstring *line) {
    c->cont = false;
    if (c->eof_source) {
        c->ups_needed = EOF_UPS;
        c->delimiter_line_end = inside_mime_multipart(c);
        line->length = 0;
        return DA_REPLY_EOF;
    }
    const int32_t st = read_line(rcontext1, line);
    if (failed(st)) {
        c->eof_source = true;
        c->ups_needed = EOF_UPS;
        c->delimiter_line_end = inside_mime_multipart(c);
        line->length = 0;
        return st;
    }
    line->length = clamp_len(line->length);
    ++c->read_count;
    drop_one_lf(line);
    return st;
}
[[gnu::always_inline]] inline int32_t source_line(da_descent *w, bigvstring *line) {
    return source_line(w->context, w->rcontext1, w->read_line, line);
}

// Makes sure the first raw buffer has a byte to give; a failure at the end of the source.
int32_t raw_fill(da_descent *w) {
    da_context *c = w->context;
    if (c->unpack_buffers == nullptr) da_binary_input(&w->context);
    for (;;) {
        bigvstringl *b = c->unpack_buffers;
        const intptr_t pos = reinterpret_cast<intptr_t>(b->index);
        if (pos >= 1 && pos <= cs_len(&b->val)) return DA_REPLY_OK;
        if (b->link) {
            c->unpack_buffers = b->link;
            b->link = nullptr;
            dispose_bigvstringl_cache(&b);
            continue;
        }
        if (c->eof_source) {
            c->ups_needed = EOF_UPS;
            c->delimiter_line_end = inside_mime_multipart(c);
            return DA_REPLY_EOF;
        }
        const int32_t st = w->read_line(w->rcontext1, &b->val);
        b->index = reinterpret_cast<void *>(1);
        if (failed(st)) {
            b->val.length = 0;
            c->eof_source = true;
            c->ups_needed = EOF_UPS;
            c->delimiter_line_end = inside_mime_multipart(c);
            return st;
        }
        b->val.length = clamp_len(b->val.length);
    }
}

inline unsigned char raw_peek(const da_context *c) {
    const bigvstringl *b = c->unpack_buffers;
    return static_cast<unsigned char>(b->val.body[reinterpret_cast<intptr_t>(b->index) - 1]);
}
inline void raw_advance(da_context *c) {
    bigvstringl *b = c->unpack_buffers;
    b->index = reinterpret_cast<void *>(reinterpret_cast<intptr_t>(b->index) + 1);
}

// Mode 1: the next line of the raw input.
int32_t unpack_line(da_descent *w, bigvstring *line) {
    da_context *c = w->context;
    line->length = 0;
    const bool cont = c->unpack_cont;
    c->unpack_cont = false;
    c->cont = cont;
    const int32_t ups = c->ups_needed;
    bool first = !cont;
    c->unpack_term = term_none;
    for (;;) {
        const int32_t st = raw_fill(w);
        if (failed(st)) {
            if (line->length > 0) {
                c->ups_needed = ups; // the end follows on the next call
                return DA_REPLY_OK;
            }
            return st;
        }
        const unsigned char ch = raw_peek(c);
        if (c->cr_enough) {
            if (ch == '\r') {
                raw_advance(c);
                ++c->read_count;
                c->unpack_term = term_cr;
                return DA_REPLY_OK;
            }
            if (ch == '\n' && first) {
                raw_advance(c);
                first = false;
                continue;
            }
        } else if (ch == '\n') {
            const bool after_cr = line->length > 0 && line->body[line->length - 1] == '\r';
            if (after_cr || c->lf_enough) {
                raw_advance(c);
                if (after_cr) --line->length;
                ++c->read_count;
                c->unpack_term = after_cr ? term_crlf : term_lf;
                return DA_REPLY_OK;
            }
        }
        first = false;
        if (line->length >= DA_LINE) {
            // A line longer than a piece: the rest goes on as further pieces.
            c->unpack_cont = true;
            return DA_REPLY_OK;
        }
        line->body[line->length++] = static_cast<char>(ch);
        raw_advance(c);
    }
}

// Mode 2: the next raw block of up to 1024 bytes.
int32_t unpack_read(da_descent *w, bigvstring *line) {
    da_context *c = w->context;
    line->length = 0;
    c->cont = false;
    const int32_t ups = c->ups_needed;
    while (line->length < DA_LINE) {
        const int32_t st = raw_fill(w);
        if (failed(st)) {
            if (line->length > 0) {
                c->ups_needed = ups;
                return DA_REPLY_OK;
            }
            return st;
        }
        bigvstringl *b = c->unpack_buffers;
        const intptr_t pos = reinterpret_cast<intptr_t>(b->index);
        const int32_t avail = cs_len(&b->val) - static_cast<int32_t>(pos) + 1;
        const int32_t k = std::min(avail, DA_LINE - line->length);
        memcpy(line->body + line->length, b->val.body + pos - 1, static_cast<size_t>(k));
        line->length += k;
        b->index = reinterpret_cast<void *>(pos + k);
    }
    return DA_REPLY_OK;
}

// ---- binary re-encoding (mode 2) ---------------------------------------------------------

struct unpack_context {
    da_context *dcontext;
    int32_t write_done;
    bigvstringl *pending_last;
    bigvstring *output_line_ptr;
};

int32_t unpack_write_line(void *ctx, bigvstring *line) {
    auto *u = static_cast<unpack_context *>(ctx);
    da_context *c = u->dcontext;
    ++c->read_count;
    if (u->write_done == 0) {
        copybigvstring(u->output_line_ptr, line);
        u->write_done = 2;
        return DA_REPLY_OK;
    }
    bigvstringl *node = make_node(line->body, cs_len(line), DA_REPLY_OK, false);
    if (u->pending_last)
        u->pending_last->link = node;
    else
        append_node(&c->level_bottom->pending, node);
    u->pending_last = node;
    if (u->write_done == 0) u->write_done = 1;
    return DA_REPLY_OK;
}

int32_t unpack_encode(da_context *c, bigvstring *input_line, int32_t input_stat,
                      bigvstring *output_line) {
    const bool fail = failed(input_stat);
    if (fail) {
        input_line->length = 0;
        c->binary_input = 1;
    }
    da_level *b = c->level_bottom;
    unpack_context u{c, b->pending ? 1 : 0, nullptr, output_line};
    encode_bigvstring(input_line, false, fail, &u, unpack_write_line, &b->encdec_data_encode);
    if (u.write_done == 2) {
        if (fail) {
            append_node(&b->pending,
                        make_node("", 0, input_stat + DA_PENDING_UPS * c->ups_needed, false));
            c->ups_needed = 0;
        }
        return DA_REPLY_OK;
    }
    return fail ? input_stat : DA_REPLY_NOT_READY;
}

// ---- decoding an encoded container -------------------------------------------------------

struct rtxt_context {
    da_context *c;
    bigvstringl *pending_last;
    int32_t pending_index;
    bigvstring *line_ptr;
    bool delivered;
    int32_t done;
    da_level *level_current;
    bool tar_last;
};

void deliver(rtxt_context *rc, const char *p, int32_t n, bool cont) {
    if (!rc->delivered) {
        cs_set(rc->line_ptr, p, n);
        rc->line_ptr->length = clamp_len(n);
        rc->delivered = true;
        rc->done = rc->pending_index;
        rc->c->cont = cont;
        return;
    }
    bigvstringl *node = make_node(p, n, rc->pending_index, cont);
    if (rc->pending_last)
        rc->pending_last->link = node;
    else
        append_node(&rc->level_current->pending, node);
    rc->pending_last = node;
}

void write_line_eol(void *ctx, bigvstring *line, bool eol) {
    auto *rc = static_cast<rtxt_context *>(ctx);
    da_level *l = rc->level_current;
    deliver(rc, line->body, cs_len(line), l->decode_cont);
    l->decode_cont = !eol;
}

int32_t write_line_noeol(void *ctx, bigvstring *line) {
    auto *rc = static_cast<rtxt_context *>(ctx);
    deliver(rc, line->body, cs_len(line), false);
    return DA_REPLY_OK;
}

void tar_line(rtxt_context *rc, const char *p, int32_t n, int32_t status) {
    rc->pending_index = status;
    deliver(rc, p, n, false);
    rc->pending_index = DA_REPLY_OK;
}

// Octal size of a tar header: up to 12 characters, blanks skipped, anything else stops.
// False when the value does not fit the region arithmetic.
bool tar_size(const unsigned char *field, int64_t *size) {
    uint64_t v = 0;
    for (int i = 0; i < 12; ++i) {
        const unsigned char ch = field[i];
        if (ch == ' ') continue;
        if (ch < '0' || ch > '7') break;
        v = v * 8 + (ch - '0');
    }
    // Twelve octal digits hold at most 2^36 - 1; anything beyond the 64-bit room is refused.
    if (v > static_cast<uint64_t>(INT64_MAX / 2)) return false;
    *size = static_cast<int64_t>(v);
    return true;
}

void tar_end(rtxt_context *rc) {
    da_level *l = rc->level_current;
    tar_line(rc, "", 0, DA_TAR_END);
    l->tar_count = -1;
    l->count = -1;
}

// Feeds decoded bytes of a tar archive through the splitter.
[[gnu::noinline]] void tar_feed(rtxt_context *rc, const char *p, int32_t n, bool end) {
    da_level *l = rc->level_current;
    for (;;) {
        if (l->tar_count < 0) return;
        if (l->tar_count <= 512) {
            bigvstring *acc = &l->encdec_data_encode.buffer;
            const int32_t take = static_cast<int32_t>(
                std::min<int64_t>(std::min<int64_t>(n, l->tar_count), DA_LINE - acc->length));
            memcpy(acc->body + acc->length, p, static_cast<size_t>(take));
            acc->length += take;
            p += take;
            n -= take;
            l->tar_count -= take;
            if (l->tar_count > 0) {
                if (end) tar_end(rc);
                return;
            }
            const auto *hdr = reinterpret_cast<const unsigned char *>(acc->body);
            int64_t size = 0;
            if (hdr[124] == 0 || !tar_size(hdr + 124, &size)) {
                tar_end(rc);
                return;
            }
            if (l->initial)
                l->initial = false;
            else
                tar_line(rc, "", 0, DA_TAR_SEPARATOR);
            tar_line(rc, acc->body, 512, DA_TAR_HEADER);
            l->tar_size = size;
            l->tar_count = ((size + 511) / 512 + 1) * 512;
            l->size = static_cast<int32_t>(std::min<int64_t>(size, DA_UNLIMITED));
            l->count = static_cast<int32_t>(std::min<int64_t>(l->tar_count, DA_UNLIMITED));
            vstring name;
            name.length = 0;
            for (int i = 0; i < 100 && hdr[i] != 0; ++i)
                if (hdr[i] != ' ') name.body[name.length++] = static_cast<char>(hdr[i]);
            const bool rtf = name.length >= 4 && same(text(name).substr(name.length - 4), ".rtf");
            if (rtf)
                encdec_init(&l->encdec_data_encode, true, ce_8bit, encdec_term_UNIX, 1023, &name);
            else
                encdec_init(&l->encdec_data_encode, true, ce_base64, encdec_term_NONE, 80, &name);
            continue;
        }
        if (n == 0 && !end) return;
        const int64_t m = std::min<int64_t>(n, l->tar_count - 512);
        const int64_t d = std::min<int64_t>(m, l->tar_size);
        const bool region_done = l->tar_count - m == 512;
        bigvstring piece;
        int64_t at = 0;
        do {
            const int32_t k = static_cast<int32_t>(std::min<int64_t>(d - at, DA_LINE));
            cs_set(&piece, p + at, k);
            piece.length = k;
            at += k;
            const bool last = at == d && (region_done || end);
            encode_bigvstring(&piece, false, last, rc, write_line_noeol, &l->encdec_data_encode);
        } while (at < d);
        l->tar_size -= d;
        l->tar_count -= m;
        l->size = static_cast<int32_t>(std::min<int64_t>(l->tar_size, DA_UNLIMITED));
        l->count = static_cast<int32_t>(std::min<int64_t>(l->tar_count, DA_UNLIMITED));
        p += m;
        n -= static_cast<int32_t>(m);
        if (region_done) {
            l->encdec_data_encode.buffer.length = 0;
            continue;
        }
        if (end) {
            tar_end(rc);
            return;
        }
        return;
    }
}

void tar_write(void *ctx, bigvstring *data, bool eol) {
    auto *rc = static_cast<rtxt_context *>(ctx);
    tar_feed(rc, data->body, cs_len(data), false);
    if (eol) tar_feed(rc, "\n", 1, false);
    if (rc->tar_last) tar_feed(rc, "", 0, true);
}

int32_t get_input(da_descent *w, bigvstring *line, da_level *l, int32_t *indent);

[[gnu::noinline]] int32_t decode_container(da_descent *w, bigvstring *line, da_level *l) {
    da_context *c = w->context;
    rtxt_context rc{c, nullptr, DA_REPLY_OK, line, false, DA_REPLY_NO_LEVEL, l, false};
    bigvstring *raw = scratch_of(&l->scratch);
    const bool tar = l->structure == da_multipart_next_front || l->structure == da_multipart_next_middle;
    int32_t st;
    for (;;) {
        int32_t ind = 0;
        st = get_input(w, raw, l, &ind);
        const bool fail = failed(st);
        if (fail)
            raw->length = 0;
        else
            cut_front(raw, ind);
        if (tar) {
            decode_bigvstring(raw, fail, &rc, tar_write, &l->encdec_data_decode);
            if (fail) {
                rc.tar_last = true;
                raw->length = 0;
                tar_write(&rc, raw, false);
            }
        } else {
            decode_bigvstring(raw, fail, &rc, write_line_eol, &l->encdec_data_decode);
        }
        if (rc.delivered || fail) break;
    }
    if (rc.delivered && failed(st)) {
        l->ups_saved = c->ups_needed;
        c->ups_needed = 0;
    }
    return rc.delivered ? rc.done : st;
}

int32_t get_input(da_descent *w, bigvstring *line, da_level *l, int32_t *indent) {
    da_context *c = w->context;
    if (l->ups_saved >= 1) {
        c->ups_needed = l->ups_saved;
        l->ups_saved = 0;
        line->length = 0;
        return DA_REPLY_EOF;
    }
    if (l->prev) return rtxt_inner(w, line, l->prev, indent);
    *indent = 0;
    switch (c->binary_input) {
    case 0:
        return source_line(w, line);
    case 1:
        return unpack_line(w, line);
    default:
        return unpack_read(w, line);
    }
}

// ---- end-of-child rules ------------------------------------------------------------------

int32_t effective_length(const da_context *c, const bigvstring *line) {
    int32_t n = cs_len(line);
    if (c->binary_input == 2) return n;
    while (n > 0 && is_white(line->body[n - 1])) --n;
    return n;
}

enum class rule { keep, end, hold };

[[gnu::noinline]] rule mime_delimiter(da_context *c, da_level *l, bigvstring *line, int32_t *indent, int32_t n,
                    bool captured) {
    const int32_t from = std::min(*indent, n);
    const std::string_view b = text(l->boundary1);
    if (!c->cont && !b.empty()) {
        const std::string_view v(line->body + from, static_cast<size_t>(n - from));
        const bool closing = v.size() == b.size() + 2 && v.substr(v.size() - 2) == "--";
        const std::string_view core = closing ? v.substr(0, v.size() - 2) : v;
        if (core == b) {
            c->level_last = closing;
            c->blank_removed = l->pending_blank;
            c->delimiter_line_end = !l->pending_blank;
            l->pending_blank = false;
            dispose_bigvstringl_list(&l->pending_blank_line);
            return rule::end;
        }
    }
    if (l->pending_blank) {
        put_back(c, l, line, from, captured);
        line->length = 0;
        if (l->pending_blank_line) {
            copybigvstring(line, &l->pending_blank_line->val);
            dispose_bigvstringl_list(&l->pending_blank_line);
        }
        *indent = 0;
        l->pending_blank = false;
        c->cont = false;
        return rule::keep;
    }
    if (n == from && !c->cont) {
        l->pending_blank = true;
        dispose_bigvstringl_list(&l->pending_blank_line);
        if (cs_len(line) > from)
            l->pending_blank_line = make_node(line->body + from, cs_len(line) - from, 0, false);
        return rule::hold;
    }
    return rule::keep;
}

// Mode 2: moves the raw data that the levels from `l` outwards still hold back into the raw
// input, behind `rest`, so that line mode reads it in order.
[[gnu::noinline]] void raw_push_back(da_context *c, da_level *l, const char *rest, int32_t n) {
    bigvstringl *head = nullptr, **tail = &head;
    auto add = [&](bigvstringl *node) {
        static constexpr const char *ends[] = {"", "\n", "\r\n", "\r"};
        const intptr_t f = reinterpret_cast<intptr_t>(node->ptr);
        const char *end = ends[(f >> NODE_TERM_SHIFT) & 3];
        if (*end) {
            // A line read ahead in line mode: its line end goes back with it.
            bigvstringl *more = nullptr;
            const int32_t k = static_cast<int32_t>(strlen(end));
            if (node->val.length + k > DA_LINE) {
                more = make_node(end, k, 0, false);
                more->ptr = nullptr;
            } else {
                cs_append(&node->val, end, k);
            }
            node->index = reinterpret_cast<void *>(1);
            node->ptr = nullptr;
            node->link = nullptr;
            *tail = node;
            tail = &node->link;
            if (more) {
                more->index = reinterpret_cast<void *>(1);
                *tail = more;
                tail = &more->link;
            }
            return;
        }
        node->index = reinterpret_cast<void *>(1);
        node->ptr = nullptr;
        node->link = nullptr;
        *tail = node;
        tail = &node->link;
    };
    if (n > 0) add(make_node(rest, n, 0, false));
    for (da_level *lev = l; lev; lev = lev->prev) {
        if (lev->carry && lev->carry->length > 0) {
            add(make_node(lev->carry->body, lev->carry->length, 0, false));
            lev->carry->length = 0;
        }
        bool stop = false;
        while (lev->pending) {
            if (failed(node_status(lev->pending) % DA_PENDING_UPS)) {
                stop = true;
                break;
            }
            bigvstringl *node = lev->pending;
            lev->pending = node->link;
            add(node);
        }
        if (stop) break;
    }
    *tail = c->unpack_buffers;
    c->unpack_buffers = head ? head : c->unpack_buffers;
}

enum class bmatch { none, full, partial };

// Looks for CR LF B (or B alone at the start of a fresh binary part) in the block.
[[gnu::noinline]] bmatch binary_scan(std::string_view v, std::string_view b, bool fresh, bool final,
                   size_t *pos, size_t *after) {
    std::string seq = "\r\n";
    seq.append(b);
    auto tail_ok = [&](size_t a, bool *decided) {
        *decided = true;
        if (a + 2 <= v.size() && v[a] == '-' && v[a + 1] == '-') return true;
        size_t k = a;
        while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
        if (k < v.size()) {
            if (v[k] == '\r' || v[k] == '\n') return true;
            if (k == a && v[k] == '-' && k + 1 == v.size() && !final) {
                *decided = false;
                return false;
            }
            return false;
        }
        if (final) return true;
        *decided = false;
        return false;
    };
    if (fresh && v.substr(0, std::min(v.size(), b.size())) == b.substr(0, std::min(v.size(), b.size()))) {
        if (v.size() < b.size()) {
            if (!final) {
                *pos = 0;
                return bmatch::partial;
            }
        } else {
            bool decided;
            if (tail_ok(b.size(), &decided)) {
                *pos = 0;
                *after = b.size();
                return bmatch::full;
            }
            if (!decided) {
                *pos = 0;
                return bmatch::partial;
            }
        }
    }
    size_t from = 0;
    for (;;) {
        const size_t s = v.find(seq, from);
        if (s == std::string_view::npos) break;
        bool decided;
        if (tail_ok(s + seq.size(), &decided)) {
            *pos = s;
            *after = s + seq.size();
            return bmatch::full;
        }
        if (!decided) {
            *pos = s;
            return bmatch::partial;
        }
        from = s + 1;
    }
    if (!final) {
        const size_t lo = v.size() >= seq.size() ? v.size() - seq.size() + 1 : 0;
        for (size_t s = lo; s < v.size(); ++s)
            if (v[s] == '\r' && std::string_view(seq).substr(0, v.size() - s) == v.substr(s)) {
                *pos = s;
                return bmatch::partial;
            }
    }
    return bmatch::none;
}

[[gnu::noinline]] rule binary_delimiter(da_descent *w, da_level *l, bigvstring *line, bool final) {
    da_context *c = w->context;
    const std::string_view b = text(l->boundary1);
    if (b.empty() || cs_len(line) == 0) return rule::keep;
    size_t pos = 0, after = 0;
    const std::string_view v(line->body, static_cast<size_t>(cs_len(line)));
    switch (binary_scan(v, b, c->level_bottom && c->level_bottom->initial, final, &pos, &after)) {
    case bmatch::none:
        return rule::keep;
    case bmatch::partial: {
        bigvstring *carry = scratch_of(&l->carry);
        cs_set(carry, line->body + pos, static_cast<int32_t>(v.size() - pos));
        line->length = static_cast<int32_t>(pos);
        return pos == 0 ? rule::hold : rule::keep;
    }
    case bmatch::full:
        break;
    }
    if (pos > 0) {
        push_front(&l->pending, make_node(line->body + pos, static_cast<int32_t>(v.size() - pos),
                                          DA_REPLY_OK, false));
        line->length = static_cast<int32_t>(pos);
        return rule::keep;
    }
    // The delimiter: the rest of its line goes back to the raw input and is read off there.
    raw_push_back(c, l, line->body + after, static_cast<int32_t>(v.size() - after));
    c->unpack_cont = false;
    bigvstring *rest = scratch_of(&l->scratch);
    const int32_t ups = c->ups_needed;
    const int32_t st = unpack_line(w, rest);
    c->level_last = !failed(st) && rest->length >= 2 && rest->body[0] == '-' && rest->body[1] == '-';
    if (failed(st)) c->ups_needed = ups; // the source's end is met again by the next read
    c->blank_removed = l->pending_blank;
    c->delimiter_line_end = false; // the scan took the CR LF before the delimiter itself
    l->pending_blank = false;
    c->cont = false;
    return rule::end;
}

// False when the line cannot match the pattern: it does not start with the literal text the
// pattern starts with (everything before its first quote or wildcard character), or that text
// is followed by one digit of a class ("\@o%" after "begin ") and the line has none there.
// This spares the wildcard match for nearly every line of a text scanned for attachments,
// prose lines that start with "begin " included. The literal is compared as it is walked, so a
// line that differs early costs only its first characters.
[[gnu::always_inline]] inline bool may_match(const vstring &pattern, const bigvstring &line, int32_t from, int32_t n) {
    const int32_t len = cs_len(&pattern);
    const char *p = pattern.body;
    const char *t = line.body + from;
    const int32_t avail = n - from;
    int32_t k = 0;
    for (; k < len; ++k) {
        const char ch = p[k];
        if (ch == '\\' || ch == '*' || ch == '%') break;
        if (k >= avail || t[k] != ch) return false; // most lines end here, at k 0
    }
    if (k >= len || p[k] != '\\') return true;
    // A quoted item: the quote, save marks, a digit class, and no "*" after it (one character).
    int32_t q = k + 1;
    while (q < len && (p[q] == '@' || p[q] == '^')) ++q;
    if (q >= len || (q + 1 < len && p[q + 1] == '*')) return true;
    const char cls = p[q];
    if (cls != 'o' && cls != 'O' && cls != 'd' && cls != 'D') return true;
    if (k >= avail) return false;
    const char top = cls == 'o' || cls == 'O' ? '7' : '9';
    return t[k] >= '0' && t[k] <= top;
}

[[gnu::noinline]] rule wildcard_marker(da_context *c, da_level *l, bigvstring *line, int32_t from, int32_t n) {
    const int32_t quote = (from << 20) | ((n - from) << 9) | '\\';
    for (int which = 1; which <= 2; ++which) {
        vstring *pattern = which == 1 ? &l->boundary1 : &l->boundary2;
        if (which == 2 && pattern->length <= 0) break;
        if (!may_match(*pattern, *line, from, n)) continue;
        vstringl *wild = nullptr;
        if (bigmatch_wild(pattern, line, false, true, quote, &wild)) {
            vstring captured;
            captured.length = 0;
            if (wild) compress_blanks(&wild->val, &captured);
            dispose_vstringl_list(&wild);
            copyvstring(&l->boundary1, &captured);
            l->boundary2.length = which;
            c->level_last = false;
            return rule::end;
        }
        dispose_vstringl_list(&wild);
    }
    return rule::keep;
}

// The end-of-child rule of container `l` applied to a line just read from it (`st` its
// status, `flags` its pending-node flags, `final` set for the last block of a raw part).
[[gnu::always_inline]] inline rule apply_rule(da_descent *w, bigvstring *line, da_level *l, int32_t *indent,
                                              int32_t st, intptr_t flags, bool final) {
    da_context *c = w->context;
    const int32_t from = std::min(*indent, cs_len(line));
    if (l->storage_first && !(flags & NODE_CAPTURED))
        da_write_segment(&l->storage_first, &l->storage_last, line->body + from,
                         cs_len(line) - from);
    const bool captured = l->storage_first != nullptr;
    const int32_t n = effective_length(c, line);
    rule r = rule::keep;
    switch (l->structure) {
    case da_multipart_rfc1154_front:
    case da_multipart_rfc1154_middle:
        c->level_last = false;
        if (--l->count < 0) r = rule::end;
        break;
    case da_multipart_rfc934_front:
    case da_multipart_rfc934_middle:
        if (!c->cont && n > from && line->body[from] == '-') {
            if (from + 1 < cs_len(line) && line->body[from + 1] == ' ') {
                *indent += 2;
            } else {
                c->level_last = false;
                r = rule::end;
            }
        }
        break;
    case da_multipart_next_front:
    case da_multipart_next_middle:
        c->level_last = st == DA_TAR_END;
        if (st == DA_TAR_END || st == DA_TAR_SEPARATOR) r = rule::end;
        break;
    case da_multipart_top_middle:
    case da_multipart_bottom_end:
        if (n <= from && !c->cont) r = rule::end;
        break;
    case da_microsoft_mail_middle1:
    case da_pathworks_mail_middle1:
    case da_quickmail_mail_middle1:
    case da_quicksing_mail_middle1:
    case da_quickmacb_mail_middle1:
    case da_multipart_yav_front:
    case da_multipart_yav_middle2:
    case da_multipart_attmail_middle:
        if (!c->cont && (may_match(l->boundary1, *line, from, n) ||
                         (l->boundary2.length > 0 && may_match(l->boundary2, *line, from, n))))
            r = wildcard_marker(c, l, line, from, n);
        break;
    case da_microsoft_mail_middle2:
    case da_pathworks_mail_middle2:
    case da_quickmail_mail_middle2:
    case da_quicksing_mail_middle2:
    case da_quickmacb_mail_middle2:
        if (!l->pending_blank) {
            const int32_t quote = (from << 20) | ((n - from) << 9) | '\\';
            if (!c->cont && bigmatch_wild(&l->boundary1, line, false, false, quote, nullptr))
                l->pending_blank = true;
        } else {
            put_back(c, l, line, from, captured);
            *indent = 0;
            l->pending_blank = false;
            c->level_last = false;
            r = rule::end;
        }
        break;
    case da_quickmail_mail_middle3:
    case da_quicksing_mail_middle3:
    case da_quickmacb_mail_middle3:
        if (!l->pending_blank) {
            for (int32_t i = from; i < n && l->boundary2.length <= 1; ++i)
                if (line->body[i] == ':') ++l->boundary2.length;
            if (l->boundary2.length > 1) l->pending_blank = true;
        } else {
            put_back(c, l, line, from, captured);
            *indent = 0;
            l->pending_blank = false;
            c->level_last = false;
            r = rule::end;
        }
        break;
    case da_multipart_yav_middle1:
    case da_multipart_yav_middle3:
        c->level_last = false;
        l->count -= l->structure == da_multipart_yav_middle1 ? 1 : cs_len(line) + 2;
        if (l->count < 0) {
            put_back(c, l, line, from, captured);
            *indent = 0;
            r = rule::end;
        }
        break;
    default:
        if (is_mime_multipart(l->structure) || l->structure == da_multipart_novell_front ||
            l->structure == da_multipart_novell_middle) {
            if (c->binary_input == 2) {
                cut_front(line, from);
                *indent = 0;
                r = binary_delimiter(w, l, line, final);
            } else {
                return mime_delimiter(c, l, line, indent, n, captured);
            }
        }
        break;
    }
    if (r == rule::end) c->delimiter_line_end = false;
    return r;
}

// The outermost container reads its child's lines straight from the source in line mode:
// nothing held back, nothing to decode, nothing captured.
inline bool lean_container(const da_context *c, const da_level *up) {
    return up->prev == nullptr && c->binary_input == 0 && up->pending == nullptr &&
           up->ups_saved < 1 && up->storage_first == nullptr &&
           (up->structure <= da_multipart_headerstart || identity_encoding(up->encoding));
}

// True when the container's rule certainly keeps a line just read from the source as it is,
// told from its first byte alone: a line that a marker pattern of a scanned text cannot match
// (it does not start with the pattern's first literal character), or one of a MIME multipart
// that holds text and cannot begin a delimiter. Any other line goes through the whole rule.
inline bool plainly_kept(const da_level *up, const bigvstring *line) {
    const int32_t len = line->length;
    auto literal_miss = [&](const vstring &p) {
        if (p.length <= 0) return false;
        const char f = p.body[0];
        if (f == '\\' || f == '*' || f == '%') return false;
        return len == 0 || line->body[0] != f;
    };
    switch (up->structure) {
    case da_microsoft_mail_middle1:
    case da_pathworks_mail_middle1:
    case da_quickmail_mail_middle1:
    case da_quicksing_mail_middle1:
    case da_quickmacb_mail_middle1:
    case da_multipart_yav_front:
    case da_multipart_yav_middle2:
    case da_multipart_attmail_middle:
        return literal_miss(up->boundary1) && (up->boundary2.length <= 0 || literal_miss(up->boundary2));
    default:
        if (!is_mime_multipart(up->structure) || up->pending_blank || len == 0) return false;
        return !is_white(line->body[0]) &&
               (up->boundary1.length <= 0 || line->body[0] != up->boundary1.body[0]);
    }
}

} // namespace

void tar_begin(da_level *l) {
    l->tar_count = 512;
    l->tar_size = 0;
    l->count = 512;
    l->size = 0;
    l->initial = true;
    l->encdec_data_encode.buffer.length = 0;
}

void raw_restore(da_context *c) {
    if (c->level_bottom && c->level_bottom->prev) raw_push_back(c, c->level_bottom->prev, "", 0);
}

int32_t rtxt_inner(da_descent *w, bigvstring *line, da_level *l, int32_t *indent) {
    da_context *c = w->context;
    for (;;) {
        int32_t st;
        intptr_t flags = 0;
        bool final = false;
        if (l->pending) {
            *indent = 0;
            st = restore_status(c, take_node(c, &l->pending, line, &flags));
            if (c->binary_input != 2) drop_one_lf(line);
        } else if (l->structure > da_multipart_headerstart && !identity_encoding(l->encoding)) {
            *indent = 0;
            st = decode_container(w, line, l);
            flags = 0;
        } else {
            st = get_input(w, line, l, indent);
        }
        if (c->binary_input == 2 && l->carry && l->carry->length > 0) {
            // A carried tail goes in front of whatever came next.
            bigvstring *carry = l->carry;
            if (failed(st)) {
                push_front(&l->pending, make_node("", 0, st + DA_PENDING_UPS * c->ups_needed, false));
                c->ups_needed = 0;
                copybigvstring(line, carry);
                carry->length = 0;
                st = DA_REPLY_OK;
                final = true;
            } else {
                cut_front(line, *indent);
                *indent = 0;
                bigvstring *joined = scratch_of(&l->scratch); // on the heap: this frame recurses
                joined->length = 0;
                cs_append(joined, carry->body, carry->length);
                const int32_t room = DA_LINE - joined->length;
                const int32_t k = std::min(room, cs_len(line));
                cs_append(joined, line->body, k);
                if (cs_len(line) > k)
                    push_front(&l->pending, make_node(line->body + k, cs_len(line) - k, DA_REPLY_OK, false));
                copybigvstring(line, joined);
                carry->length = 0;
            }
        }
        if (failed(st)) {
            ++c->ups_needed;
            return st;
        }
        const rule r = apply_rule(w, line, l, indent, st, flags, final);
        if (r == rule::hold) continue;
        if (r == rule::end) {
            ++c->ups_needed;
            return DA_REPLY_EOF;
        }
        return st;
    }
}

} // namespace orve::da

using namespace orve::da;
using orve::cs_catchar;
using orve::cs_len;

namespace {

// The outermost container's rule on a line read straight from the source: true when it settles
// the read (the line kept, its indent cut; or the container's end, with *st the end of file);
// false for a held line, which the general reader takes on.
[[gnu::always_inline]] inline bool settled_by_rule(da_descent *w, bigvstring *line, da_level *up, int32_t *st) {
    int32_t ind = 0;
    const rule r = apply_rule(w, line, up, &ind, *st, 0, false);
    if (r == rule::keep) {
        cut_front(line, ind);
        return true;
    }
    if (r == rule::end) {
        ++w->context->ups_needed;
        *st = DA_REPLY_EOF;
        return true;
    }
    return false;
}

// Everything the lean read below does not settle: read-ahead lists, quoted-printable
// look-ahead, decoding, raw input and every container other than the outermost plain one.
[[gnu::noinline]] int32_t rtxt_general(da_context **context, bigvstring *line, void *rcontext1,
                                       da_read_line_routine read_line) {
    da_context *c = *context;
    da_descent step{c, rcontext1, read_line, nullptr, nullptr, nullptr, da_multipart_message};
    da_descent *w = &step;
    da_level *b = c->level_bottom;
    if (b == nullptr) return DA_REPLY_NO_LEVEL;
    da_level *up = b->prev;
    // Quoted-printable look-ahead: one line is held, so that the last line of the part can be
    // given a soft line break (its line end belongs to the delimiter).
    while (up && b->encoding == ce_quoted_printable && is_mime_multipart(up->structure) &&
           (b->pending == nullptr ||
            (b->pending->link == nullptr && !failed(node_status(b->pending) % DA_PENDING_UPS)))) {
        c->blank_removed = false;
        int32_t ind = 0;
        const int32_t st = rtxt_inner(w, line, up, &ind);
        if (!failed(st)) {
            cut_front(line, ind);
            drop_one_lf(line);
            append_node(&b->pending, make_node(line->body, cs_len(line), DA_REPLY_OK, c->cont));
        } else {
            bigvstringl *waiting = b->pending;
            if (waiting && !c->blank_removed) {
                const int32_t n = cs_len(&waiting->val);
                if (n > 0 && waiting->val.body[n - 1] != '=') cs_catchar(&waiting->val, '=');
            }
            append_node(&b->pending, make_node("", 0, st + DA_PENDING_UPS * c->ups_needed, false));
            c->ups_needed = 0;
        }
    }
    if (b->pending) {
        const int32_t st = restore_status(c, take_node(c, &b->pending, line, nullptr));
        drop_one_lf(line);
        return st;
    }
    int32_t st;
    if (up == nullptr) {
        if (c->binary_input == 2) {
            bigvstring *raw = scratch_of(&b->scratch);
            do {
                st = unpack_read(w, raw);
                st = unpack_encode(c, raw, st, line);
            } while (st == DA_REPLY_NOT_READY);
            return st;
        }
        return c->binary_input == 1 ? unpack_line(w, line) : source_line(w, line);
    }
    if (lean_container(c, up)) {
        // The general reader's checks for decoding, carried raw tails and read-ahead lists
        // are all settled for this container: one read and its rule.
        st = source_line(w, line);
        if (failed(st)) {
            ++c->ups_needed;
            return st;
        }
        if (plainly_kept(up, line)) return st;
        if (settled_by_rule(w, line, up, &st)) return st;
        // A held line (a blank one before a possible delimiter): the general reader goes on.
    }
    if (c->binary_input == 2) {
        bigvstring *raw = scratch_of(&b->scratch);
        do {
            int32_t ind = 0;
            st = rtxt_inner(w, raw, up, &ind);
            if (!failed(st)) cut_front(raw, ind);
            b->initial = false;
            st = unpack_encode(c, raw, st, line);
        } while (st == DA_REPLY_NOT_READY);
        return st;
    }
    int32_t ind = 0;
    st = rtxt_inner(w, line, up, &ind);
    if (!failed(st)) cut_front(line, ind);
    return st;
}

// A line of the outermost container that its rule did not plainly keep: the rule decides,
// and a held line sends the read on through the general reader.
[[gnu::noinline]] int32_t lean_rule(da_context *c, bigvstring *line, void *rcontext1,
                                    da_read_line_routine read_line, int32_t st) {
    da_descent step{c, rcontext1, read_line, nullptr, nullptr, nullptr, da_multipart_message};
    da_level *up = c->level_bottom->prev;
    if (settled_by_rule(&step, line, up, &st)) return st;
    int32_t ind = 0;
    st = rtxt_inner(&step, line, up, &ind);
    if (!failed(st)) cut_front(line, ind);
    return st;
}

// The common read, kept small enough to sit in the callers: a line of a text straight under
// the outermost plain container, with nothing pending below and no quoted-printable look-ahead
// (the general reader's own lean branch, taken before its other checks). Any other case goes
// to rtxt_general unchanged.
[[gnu::always_inline]] inline int32_t rtxt_fast(da_context **context, bigvstring *line,
                                               void *rcontext1, da_read_line_routine read_line) {
    da_context *c = *context;
    const da_level *b = c->level_bottom;
    if (b == nullptr) return DA_REPLY_NO_LEVEL;
    const da_level *up = b->prev;
    if (up == nullptr || b->pending != nullptr || b->encoding == ce_quoted_printable ||
        !lean_container(c, up))
        return rtxt_general(context, line, rcontext1, read_line);
    const int32_t st = source_line(c, rcontext1, read_line, line);
    if (failed(st)) {
        ++c->ups_needed;
        return st;
    }
    if (plainly_kept(up, line)) return st;
    return lean_rule(c, line, rcontext1, read_line, st);
}

} // namespace

int32_t da_rtxt_internal(da_context **context, bigvstring *line, void *rcontext1,
                         da_read_line_routine read_line) {
    return rtxt_fast(context, line, rcontext1, read_line);
}

int32_t da_rtxt(da_context **context, bigvstring *line, void *rcontext1,
                da_read_line_routine read_line) {
    da_context *c = context ? *context : nullptr;
    if (c == nullptr || c->level_bottom == nullptr) return DA_REPLY_NO_LEVEL;
    if (c->ups_needed > 0) return DA_REPLY_EOF;
    c->level_bottom->structure = da_multipart_monolithic;
    const int32_t st = rtxt_fast(context, line, rcontext1, read_line);
    if (!failed(st)) cs_catchar(line, '\n');
    return st;
}
