/* headerstruct.cpp - structured header values, header copies and merges.
 *
 * Holds the table of structured types in decoding order. Functions: see headerstruct.h.
 * Decoding reads only the first line of each structured type and expects lines that have not
 * been decoded yet; to drop a line's text is to empty ltext and release lover. Encoding writes
 * a value back only when it lies in its table's range, and releases any chain the line still
 * had, so that the written text stands alone.
 */
#include "syntax/headerstruct.h"

#include "core/blanks.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "encoding/names.h"
#include "syntax/datetime.h"
#include "syntax/header_kept.h"
#include "syntax/headervalues.h"


namespace {

constexpr int32_t HOP_COUNT_MAX = 2147483647;
constexpr int32_t ENCODING_CODE_MAX = 23;
// The charset named when a date's zone text must be encoded.
constexpr const char *DATE_CHARSET = "UNKNOWN";

enum value_kind {
    kind_number,      // a count, comments removed
    kind_priority,    // the priority reading
    kind_datetime,    // an RFC 822 date-time, only without overflow
    kind_keywords,    // a keyword table, else a number in its range
    kind_content,     // the P2 content type
    kind_sensitivity, // the sensitivity reading
    kind_encoding,    // a transfer-encoding keyword, only without overflow
    kind_prohibition, // prohibited / allowed, else 0..1
};

struct structured_type {
    he_line_types type;
    value_kind kind;
    const he_keyword_table *table; // kind_keywords
    int32_t lb, ub;                // numbers of kind_keywords
};

const structured_type structured[] = {
    {he_hop_count, kind_number, nullptr, 0, HOP_COUNT_MAX},
    {he_priority, kind_priority, &he_text_priority, 0, HE_PRIORITY_MAX},
    {he_deferred_delivery, kind_datetime, nullptr, 0, 0},
    {he_importance, kind_keywords, &he_text_importance, 0, 2},
    {he_p1_content_type, kind_content, &he_text_content_type, 0, 0},
    {he_autoforwarded, kind_keywords, &he_text_boolean, 0, 1},
    {he_autosubmitted, kind_keywords, &he_text_autosubmitted, 0, 3},
    {he_sensitivity, kind_sensitivity, &he_text_sensitivity, HE_SENSITIVITY_MIN,
     HE_SENSITIVITY_MAX},
    {he_delivery_date, kind_datetime, nullptr, 0, 0},
    {he_posting_date, kind_datetime, nullptr, 0, 0},
    {he_expiry_date, kind_datetime, nullptr, 0, 0},
    {he_reply_by, kind_datetime, nullptr, 0, 0},
    {he_date, kind_datetime, nullptr, 0, 0},
    {he_a1_forward, kind_number, nullptr, 0, HOP_COUNT_MAX},
    {he_content_transfer_encoding, kind_encoding, nullptr, 0, ENCODING_CODE_MAX},
    {he_conversion, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_conversion_with_loss, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_alternate_recipient, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_disclose_recipients, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_x400_content_return, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_content_return, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_service_message, kind_keywords, &he_text_boolean, 0, 1},
    {he_recipient_reassignment, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_dl_expansion, kind_prohibition, &he_text_prohibition, 0, 1},
    {he_latest_delivery_time, kind_datetime, nullptr, 0, 0},
};

void drop_text(he_line_buffer *line) {
    line->ltext.length = 0;
    dispose_bigvstringl_list(&line->lover);
}

// A count: comments removed, then a number 0..HOP_COUNT_MAX; -1 when there is none.
int32_t read_count(const he_line_buffer *line) {
    bigvstring plain;
    bigvstringl *chain = nullptr;
    bigcompress_comments(&line->ltext, line->lover, &plain, &chain);
    dispose_bigvstringl_list(&chain);
    int32_t v = he_getnum(&plain, 0, HOP_COUNT_MAX);
    return v < 0 ? -1 : v;
}

void put_keyword_line(const he_keyword_table &table, int32_t i, he_line_types type,
                      he_header header) {
    bigvstring text;
    if (!he_keyword_text(table, i, &text)) return;
    he_add_bigvstring_header(&text, type, type, false, nullptr, header);
}

} // namespace

int32_t he_get_priority(he_header header) {
    if (const he_line_buffer *p = header[he_priority]) {
        if (p->lvalu >= 0) return p->lvalu;
        return he_priority_text_value(&p->ltext, p->lover);
    }
    if (const he_line_buffer *x = header[he_x_msmail_priority]) {
        if (x->lvalu >= 0) return x->lvalu;
        return he_msmail_priority_text_value(&x->ltext, x->lover);
    }
    return HE_NOT_A_VALUE;
}

int32_t he_get_sensitivity(he_header header) {
    const he_line_buffer *s = header[he_sensitivity];
    return s != nullptr ? he_sensitivity_text_value(&s->ltext, s->lover) : HE_NOT_A_VALUE;
}

int32_t he_get_prohibition(const he_line_buffer *line_ptr) {
    if (line_ptr == nullptr) return HE_NOT_A_VALUE;
    return he_prohibition_text_value(&line_ptr->ltext, line_ptr->lover);
}

void he_put_priority(int32_t i, he_header header) {
    put_keyword_line(he_text_priority, i, he_priority, header);
}

void he_put_sensitivity(int32_t i, he_header header) {
    put_keyword_line(he_text_sensitivity, i, he_sensitivity, header);
}

void he_decode_header(he_header header) {
    for (const structured_type &s : structured) {
        he_line_buffer *line = header[s.type];
        if (line == nullptr) continue;
        int32_t v = HE_NOT_A_VALUE;
        switch (s.kind) {
        case kind_number: v = read_count(line); break;
        case kind_priority: v = he_get_priority(header); break;
        case kind_datetime:
            if (line->lover == nullptr && he_decode_datetime(&line->ltext, &line->ltime)) {
                line->lvalu = 1;
                line->ltext.length = 0;
            }
            continue;
        case kind_keywords:
        case kind_content:
            v = he_read_keyword(&line->ltext, line->lover, *s.table, s.kind == kind_keywords,
                                s.lb, s.ub);
            break;
        case kind_sensitivity: v = he_get_sensitivity(header); break;
        case kind_encoding:
            if (line->lover == nullptr) {
                content_encodings code = get_content_encoding(&line->ltext);
                if (code >= 0) {
                    line->lvalu = code;
                    line->ltext.length = 0;
                }
            }
            continue;
        case kind_prohibition: v = he_get_prohibition(line); break;
        }
        if (v >= 0) {
            line->lvalu = v;
            drop_text(line);
        }
    }
}

void he_encode_header(he_header header) {
    for (const structured_type &s : structured) {
        he_line_buffer *line = header[s.type];
        if (line == nullptr) continue;
        const int32_t v = line->lvalu;
        bigvstring text;
        text.length = 0;
        switch (s.kind) {
        case kind_number:
            if (v < 0) continue;
            bigcatinteger(&text, v, 10, 0);
            break;
        case kind_datetime: {
            if (v != 1) continue;
            vstring charset;
            initstrings(&charset, DATE_CHARSET);
            if (!he_encode_datetime(&line->ltime, &text, true, true, &charset)) continue;
            drop_text(line);
            line->ltext = text;
            continue; // lvalu stays 1
        }
        case kind_encoding:
            if (v < 0 || v > ENCODING_CODE_MAX) continue;
            put_content_encoding(&text, static_cast<content_encodings>(v));
            break;
        default:
            if (!he_keyword_text(*s.table, v, &text)) continue;
            break;
        }
        drop_text(line);
        line->ltext = text;
        line->lvalu = -1;
    }
}

// ---- Copies and merges ---------------------------------------------------------------------

void he_copy_line(he_line_buffer **dst, const he_line_buffer *src, he_copy_routine copy_routine,
                  void *context) {
    *dst = nullptr;
    he_line_buffer *prev = nullptr;
    for (const he_line_buffer *s = src; s != nullptr; s = s->lnext) {
        he_line_buffer *c = orve::he_make_line(s->ltype);
        c->lvalu = s->lvalu;
        c->ltime = s->ltime;
        c->loffs = s->loffs;
        c->lsize = s->lsize;
        c->lpref = s->lpref;
        c->l8bit = s->l8bit;
        c->lesc = s->lesc;
        c->ldone = false;
        copy_routine(&c->ltext, &s->ltext, &c->lover, s->lover, false, context);
        orve::he_copy_kept(c, s);
        c->lprev = prev;
        c->lnext = nullptr;
        c->lwnex = c->lwpre = nullptr;
        if (prev != nullptr)
            prev->lnext = c;
        else
            *dst = c;
        prev = c;
    }
}

// The copy keeps the source's woven order (the order the lines came), which header output
// follows where order means something (trace and resent blocks); lines the source's woven list
// does not hold follow in type order. A type's copy holds its lines in the source's order, so
// the copy of a line is found by its type and its place in the type's list: the woven list
// meets each type's lines in that order (a cursor per type), and a line met out of turn is
// looked up by its place.
void he_copy_header(he_header dst, he_header src, he_copy_routine copy_routine, void *context) {
    he_init_header(dst);
    he_line_buffer *next_src[HE_TYPE_COUNT];
    he_line_buffer *next_copy[HE_TYPE_COUNT];
    size_t lines = 0;
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) {
        next_src[t] = src[t];
        next_copy[t] = nullptr;
        if (src[t] == nullptr) continue;
        he_copy_line(&dst[t], src[t], copy_routine, context);
        next_copy[t] = dst[t];
        for (const he_line_buffer *c = dst[t]; c != nullptr; c = c->lnext) ++lines;
    }
    auto woven = [&](const he_line_buffer *c) { return c->lwpre != nullptr || dst[he_weave_first] == c; };
    auto copy_of = [&](const he_line_buffer *s) -> he_line_buffer * {
        const int32_t t = s->ltype;
        if (t < 0 || t >= HE_TYPE_COUNT) return nullptr;
        if (next_src[t] == s) {
            he_line_buffer *c = next_copy[t];
            next_src[t] = s->lnext;
            next_copy[t] = c != nullptr ? c->lnext : nullptr;
            return c;
        }
        he_line_buffer *c = dst[t];
        for (const he_line_buffer *x = src[t]; x != nullptr && c != nullptr; x = x->lnext, c = c->lnext)
            if (x == s) return c;
        return nullptr; // not a line of its type's list
    };
    size_t steps = 0, placed = 0; // a broken woven list ends the walk
    for (const he_line_buffer *s = src[he_weave_first]; s != nullptr && steps < lines; s = s->lwnex, ++steps) {
        he_line_buffer *c = copy_of(s);
        if (c == nullptr || woven(c)) continue;
        he_weave_line(c, dst, false);
        ++placed;
    }
    if (placed == lines) return;
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t)
        for (he_line_buffer *c = dst[t]; c != nullptr; c = c->lnext)
            if (!woven(c)) he_weave_line(c, dst, false);
}

void he_append_header(he_header dst, he_header src) {
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) {
        he_line_buffer *first = src[t];
        if (first == nullptr) continue;
        if (dst[t] == nullptr) {
            dst[t] = first;
            first->lprev = nullptr;
        } else {
            he_line_buffer *last = dst[t];
            while (last->lnext != nullptr) last = last->lnext;
            last->lnext = first;
            first->lprev = last;
        }
    }
    if (src[he_weave_first] != nullptr) {
        if (dst[he_weave_last] == nullptr) {
            dst[he_weave_first] = src[he_weave_first];
        } else {
            dst[he_weave_last]->lwnex = src[he_weave_first];
            src[he_weave_first]->lwpre = dst[he_weave_last];
        }
        dst[he_weave_last] = src[he_weave_last];
    }
    he_init_header(src);
}

void he_prepend_header(he_header dst, he_header src) {
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) {
        he_line_buffer *first = src[t];
        if (first == nullptr) continue;
        he_line_buffer *last = first;
        while (last->lnext != nullptr) last = last->lnext;
        last->lnext = dst[t];
        if (dst[t] != nullptr) dst[t]->lprev = last;
        dst[t] = first;
        first->lprev = nullptr;
    }
    if (src[he_weave_first] != nullptr) {
        if (dst[he_weave_first] == nullptr) {
            dst[he_weave_last] = src[he_weave_last];
        } else {
            src[he_weave_last]->lwnex = dst[he_weave_first];
            dst[he_weave_first]->lwpre = src[he_weave_last];
        }
        dst[he_weave_first] = src[he_weave_first];
    }
    he_init_header(src);
}

bool he_header_present(he_header header, const he_line_set1 *exclude1_,
                       const he_line_set2 *exclude2_) {
    for (int32_t t = 0; t < HE_LINE_SET1_SIZE; ++t)
        if (header[t] != nullptr && !he_line_set_has(*exclude1_, t)) return true;
    for (int32_t t = HE_LINE_SET1_SIZE; t < HE_TYPE_COUNT; ++t)
        if (header[t] != nullptr && !he_line_set_has(*exclude2_, t - HE_LINE_SET1_SIZE))
            return true;
    return false;
}
