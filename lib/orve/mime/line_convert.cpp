/* line_convert.cpp - the line conversion engine's set-up, teardown and state machine.
 *
 * Functions: da_line_init (9 or the last da_init's status; 201 for formats without a walk),
 * da_line_convert (9 a line, 96 the caller's header is final, 139 the end, else a failure),
 * da_line_end, da_null_rewrite_header; inside, the structured-level handlers, the body
 * states, the RFC 1154 summary and the header helpers the other engine modules share.
 *
 * Each da_line_convert call runs passes until a line is ready: service lines are moved out,
 * the base queue is read, a finished service's result file is read back, else the state
 * handler runs. Lines of the queue end in LF; result-file lines come without it.
 * Limits: output lines at most 1023 characters plus LF; only the queued lines are in memory.
 */
#include "mime/line_internal.h"

#include "auth/boundary.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "encoding/names.h"
#include "mime/walk_internal.h"
#include "os/optionlist.h"
#include "os/trace.h"
#include "syntax/headerstruct.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>

namespace orve::line {

void trace(const da_line_context *lc, const char *fmt, ...) {
    if (lc == nullptr || !lc->debug) return;
    char buf[1100];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    debug_write_line("%s", buf);
}

// The pending line is a bigvstring, so a text written through put_text holds at most
// PENDING_LINE_MAX bytes. Every caller's text is far shorter (boundary lines of at most 74,
// header fields built from vstring values, 76-column encoded lines); the bound only keeps the
// copy inside the record.
constexpr size_t PENDING_LINE_MAX = bigvstring::capacity;

void put_text(da_line_context *lc, std::string_view text) {
    bigvstring line;
    orve::cs_set(&line, text.data(), static_cast<int32_t>(std::min(text.size(), PENDING_LINE_MAX)));
    da_convert_line_to_pending(lc, &line);
}

namespace {

rp_replyval header_line(void *c, const bigvstring *line) {
    bigvstring copy = *line;
    return da_convert_line_to_pending(c, &copy);
}

} // namespace

int32_t write_header(da_line_context *lc, he_line_buffer **h) {
    if (h == nullptr) return DA_REPLY_OK;
    seven_bit_header(lc, h);
    return he_write_aligned_header(h, lc->hlinelength, lc->hlineincrement, lc->hlabelalignment,
                                   nullptr, lc->context ? lc->context->header_read_options : nullptr,
                                   lc, header_line);
}

void add_field(he_line_buffer **h, he_line_types t, std::string_view text) {
    bigvstring v;
    orve::cs_set(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), 1024)));
    he_add_bigvstring_header(&v, t, t, false, nullptr, h);
}

void set_field(he_line_buffer **h, he_line_types t, std::string_view text) {
    he_unweave_header(t, h);
    add_field(h, t, text);
}

void set_content_type(da_line_context *lc, he_line_buffer **h, vstring *ctype, vstring *csubtype,
                      const option *params) {
    bigvstring value;
    bigvstringl *over = nullptr;
    const content_control *cc = lc->control ? lc->control : &lc->context->control;
    if (lc->eightbit == seven_only)
        put_content_type_seven_bit(ctype, csubtype, params, &value, &over, cc);
    else
        put_content_type(ctype, csubtype, params, &value, &over, cc);
    he_unweave_header(he_content_type, h);
    he_add_bigvstring_header(&value, he_content_type, he_content_type, false, over, h);
}

void set_disposition(da_line_context *lc, he_line_buffer **h, vstring *disp, const option *params) {
    bigvstring value;
    bigvstringl *over = nullptr;
    const content_control *cc = lc->control ? lc->control : &lc->context->control;
    if (lc->eightbit == seven_only)
        put_content_disposition_seven_bit(disp, params, &value, &over, cc);
    else
        put_content_disposition(disp, params, &value, &over, cc);
    he_unweave_header(he_content_disposition, h);
    he_add_bigvstring_header(&value, he_content_disposition, he_content_disposition, false, over,
                             h);
}

void set_encoding(he_line_buffer **h, content_encodings e) {
    bigvstring v;
    put_content_encoding(&v, e);
    he_unweave_header(he_content_transfer_encoding, h);
    if (v.length > 0)
        he_add_bigvstring_header(&v, he_content_transfer_encoding, he_content_transfer_encoding,
                                 false, nullptr, h);
}

namespace {

void move_type(he_line_buffer **from, he_line_buffer **to, he_line_types t) {
    he_unweave_header(t, to);
    he_line_buffer *l = from[t];
    from[t] = nullptr;
    while (l) {
        he_line_buffer *next = l->lnext;
        he_unweave_line(l, from);
        l->lnext = l->lprev = nullptr;
        orve::he_append_line(l, to, nullptr);
        l = next;
    }
}

} // namespace

void move_content_fields(he_line_buffer **from, he_line_buffer **to, bool with_disposition) {
    for (he_line_types t : {he_content_type, he_content_transfer_encoding, he_content_description,
                            he_content_language, he_content_annotation, he_content_comments})
        move_type(from, to, t);
    if (with_disposition) move_type(from, to, he_content_disposition);
}

void make_boundary(he_line_buffer **h, const char *init, vstring *out) {
    md_type md;
    vstring start;
    orve::cs_sets(&start, init);
    md_boundary_startup(&md, &start);
    if (h) he_header_to_md(h, &md);
    md_boundary_encode(&md, out);
}

he_line_buffer **new_store() {
    return orve::da::new_header_store();
}

void free_store(he_line_buffer **h) {
    orve::da::free_header_store(&h);
}

std::string unnamed_attachment(int32_t j) {
    return "P" + std::to_string(j) + ".BIN";
}

void rfc1154_summary(da_line_context *lc, he_line_buffer **h, bool wrapper) {
    for (he_line_types t :
         {he_mime_version, he_content_type, he_content_transfer_encoding, he_content_disposition})
        he_unweave_header(t, h);
    if (lc->format == da_format_rfc1154 && wrapper) {
        he_unweave_header(he_x_ms_attachment, h);
        set_field(h, he_x_mailer, "Microsoft Mail V3.0");
    }
    int32_t j = 0;
    while (da_rfc1154_part *p = lc->rfc1154_list_first) {
        ++j;
        std::string item = std::to_string(std::abs(p->part_line_count)) + " ";
        const std::string_view keyword = orve::da::text(p->keyword);
        if (lc->format == da_format_rfc1154 && !(j == 1 && orve::da::same(keyword, "TEXT"))) {
            std::string att = p->filename.length > 0 ? std::string(orve::da::text(p->filename))
                                                     : unnamed_attachment(j);
            att += " " + std::to_string(std::abs(p->part_char_count));
            vstring date, time;
            date.length = time.length = 0;
            time_vector tv = p->creation_date;
            if (tv.year > 0 && ff_encode_datetime(&tv, &date, &time, true))
                att += " " + std::string(orve::da::text(date)) + " " +
                       std::string(orve::da::text(time));
            vstring a;
            orve::cs_set(&a, att.data(), static_cast<int32_t>(std::min<size_t>(att.size(), 256)));
            he_add_vstring_header(&a, he_x_ms_attachment, he_x_ms_attachment, HE_ADD_LAST, h);
        }
        if (lc->format == da_format_mailworks)
            item += std::string(orve::da::text(p->filename)) + " ";
        item += keyword;
        if (p->options.length > 0) item += " " + std::string(orve::da::text(p->options));
        vstring v;
        orve::cs_set(&v, item.data(), static_cast<int32_t>(std::min<size_t>(item.size(), 256)));
        vstring no_comment;
        no_comment.length = 0;
        he_append_vstring_header(&v, &no_comment, true, he_encoding, h);
        lc->rfc1154_list_first = p->next;
        p->next = nullptr;
        da_dispose_rfc1154_part(&p, true);
    }
    lc->rfc1154_list_last = nullptr;
    lc->rfc1154_open = nullptr;
}

} // namespace orve::line

using namespace orve::line;
using orve::da::text;

namespace {

bool is_message_kind(da_part p) {
    return p == da_part_message || p == da_part_digest;
}

// The multipart preamble goes to the sink. On a seven-bit road a preamble line with 8-bit
// bytes or over 998 octets is dropped (readers ignore the preamble; the server may not).
int32_t preamble_line(void *icontext, bigvstring *line) {
    auto *lc = static_cast<da_line_context *>(icontext);
    if (lc->eightbit == seven_only) {
        int32_t n = line->length;
        const bool eol = n > 0 && line->body[n - 1] == '\n';
        if (eol) --n;
        bool high = false;
        for (int32_t i = 0; i < n && !high; ++i) high = static_cast<unsigned char>(line->body[i]) >= 128;
        // A piece without its LF is the front of a longer line, which is over the limit.
        const bool drop = lc->preamble_dropping || high || n > 998 || !eol;
        lc->preamble_dropping = drop && !eol;
        if (drop) {
            trace(lc, "  Preamble line dropped (8-bit or too long).\n");
            return DA_REPLY_OK;
        }
    }
    return da_convert_line_to_pending(lc, line);
}

void push_level(da_line_context *lc) {
    auto *l = static_cast<da_line_level *>(orve::xcalloc(1, sizeof(da_line_level)));
    l->marker = true;
    l->prev = lc->line_level_last;
    if (lc->line_level_last)
        lc->line_level_last->next = l;
    else
        lc->line_level_first = l;
    lc->line_level_last = l;
}

void pop_level(da_line_context *lc) {
    da_line_level *l = lc->line_level_last;
    if (!l) return;
    lc->line_level_last = l->prev;
    if (l->prev)
        l->prev->next = nullptr;
    else
        lc->line_level_first = nullptr;
    if (lc->line_level_last) lc->line_level_last->sep1154 = l->sep1154;
    free(l);
}

bool merging_now(const da_line_context *lc) {
    return lc->new_merge != nullptr && lc->new_merge->down <= lc->down_count;
}

void advance_describe(da_line_context *lc) {
    if (lc->describe_list) lc->describe_list = lc->describe_list->next;
}

// The service started on this walk level is the innermost one.
bool innermost_service_on(const da_line_context *lc, const da_level *level) {
    return service_active(lc) && lc->service_first->level == level;
}

// Ends every service started on `level`; true when one merged its header into the caller's.
bool end_services_of(da_line_context *lc, const da_level *level) {
    bool merged = false;
    while (service_active(lc) && lc->service_first->level == level)
        merged = dispose_service(lc) || merged;
    return merged;
}

int32_t h_starting(da_line_context *lc) {
    lc->outer_structured = da_part_message;
    da_part kind = da_part_monolithic;
    int32_t v = da_down(&lc->context, lc->rcontext1, lc->get_line, &kind);
    if (v != DA_REPLY_OK) {
        lc->state = da_line_eof;
        return v == DA_REPLY_OK ? 201 : v;
    }
    ++lc->down_count;
    lc->inner_structured = kind;
    new_service(lc, &lc->context->level_bottom->headers, !lc->first_header);
    lc->state = kind != da_part_monolithic ? da_line_wrap_start : da_line_part_start;
    return 0;
}

// Goes down into the next part with the walk: the delimiter line before it is written (MIME
// output) and the part's header starts its service; the state moves on to its header.
void descend_into_level(da_line_context *lc) {
    const bool from_start = lc->state == da_line_down_start;
    lc->outer_structured = lc->inner_structured;
    const bool merging = merging_now(lc);
    const bool mime = lc->format == da_format_mime || lc->format == da_format_mime_header_set;
    da_line_level *top = lc->line_level_last;
    da_part kind = da_part_monolithic;
    int32_t v;
    if (!merging && top && mime && top->marker)
        v = da_down_preamble(&lc->context, lc->rcontext1, lc->get_line, lc, preamble_line, &kind);
    else
        v = da_down(&lc->context, lc->rcontext1, lc->get_line, &kind);
    // The first sub-part follows the preamble, whose end the walk has just met (a later one
    // follows the part before it, noted when that part ended).
    if (top && !top->entered) top->line_end_taken = lc->context->delimiter_line_end;
    if (v != DA_REPLY_OK) {
        lc->state = da_line_wrap_up;
        return;
    }
    if (top) top->entered = true;
    ++lc->down_count;
    lc->inner_structured = kind;
    if (kind != da_part_monolithic)
        lc->state = from_start ? da_line_wrap_start : da_line_wrap_headers;
    else
        lc->state = from_start ? da_line_part_start : da_line_part_headers;
    if (!merging && mime) {
        if (top && top->marker) {
            // RFC 2046: the line end before a delimiter is the delimiter's. An empty line goes
            // first only where the text before it ends with a line end of its own.
            if (!top->line_end_taken) put_text(lc, "");
            put_text(lc, "--" + std::string(text(top->boundary_marker_raw)));
            // A digest part whose own header was empty is a message/rfc822 by default; one
            // with a header of its own keeps it.
            if (top->preblank && lc->context->level_bottom->empty_header) put_text(lc, "");
        }
        new_service(lc, &lc->context->level_bottom->headers, true);
    }
    if (merging) {
        lc->new_merge = lc->new_merge->next;
        if (lc->line_level_last == nullptr)
            ++lc->outer_merge;
        else
            ++lc->line_level_last->inner_merge;
    }
}

// A structured part was entered: new structure, or its header kept aside when it is dropped.
bool enter_structured_level(da_line_context *lc, int32_t *rv) {
    const bool from_start = lc->state == da_line_wrap_start;
    da_level *lv = lc->context->level_bottom;
    if (merging_now(lc)) {
        advance_describe(lc);
        if (from_start && lc->stolen_header == nullptr) {
            lc->stolen_header = lv->headers;
            lc->stolen_release = lv->dealloc_headers;
            lv->headers = new_store();
            lv->dealloc_headers = true;
        }
        lc->state = from_start ? da_line_down_start : da_line_down_headers;
        return false;
    }
    push_level(lc);
    da_line_level *top = lc->line_level_last;
    const char *type = "multipart";
    std::string subtype;
    switch (lc->inner_structured) {
    case da_part_message:
        type = "message";
        subtype = "rfc822";
        top->marker = false;
        break;
    case da_part_mixed: subtype = "mixed"; break;
    case da_part_parallel: subtype = "parallel"; break;
    case da_part_alternative: subtype = "alternative"; break;
    case da_part_signed: subtype = "signed"; break;
    case da_part_encrypted: subtype = "encrypted"; break;
    case da_part_report: subtype = "report"; break;
    case da_part_digest:
        subtype = "digest";
        top->preblank = true;
        break;
    case da_part_appledouble:
    case da_part_header_set:
        subtype = lc->format == da_format_mime_header_set ? "header-set" : "appledouble";
        break;
    case da_part_message_headers:
        type = "TEXT";
        subtype = "RFC822-HEADERS";
        top->marker = false;
        break;
    case da_part_tunnel:
        type = "APPLICATION";
        subtype = "MIME";
        top->marker = false;
        break;
    default:
        subtype = std::string(text(lc->context->multipart_subtype));
        break;
    }
    if (lv->headers == nullptr) lv->headers = new_store();
    he_line_buffer **h = lv->headers;
    if (!lc->formatting_pass) {
        if (lc->format == da_format_mime || lc->format == da_format_mime_header_set) {
            option *params = lc->context->multipart_parameters;
            lc->context->multipart_parameters = nullptr;
            if (top->marker) {
                make_boundary(h, CONTAINER_BOUNDARY_SEED, &top->boundary_marker_raw);
                vstring name;
                orve::cs_sets(&name, "boundary");
                if (params) delete_option(params, &name);
                put_option_string(&params, &name, &top->boundary_marker_raw);
            }
            vstring ct, cst;
            orve::cs_sets(&ct, type);
            orve::cs_set(&cst, subtype.data(), static_cast<int32_t>(std::min<size_t>(subtype.size(), 256)));
            set_content_type(lc, h, &ct, &cst, params);
            dispose_options(&params);
            if (lv->cdisposition.length > 0) set_disposition(lc, h, &lv->cdisposition, lv->cdparameters);
            if ((lv->encoding == ce_8bit || lv->encoding == ce_binary) &&
                lc->eightbit != seven_only && !service_active(lc))
                set_encoding(h, lv->encoding);
            if (from_start && !innermost_service_on(lc, lv)) set_field(h, he_mime_version, "1.0");
        } else if (lc->format == da_format_rfc1154 || lc->format == da_format_mailworks) {
            rfc1154_summary(lc, h, true);
        }
    }
    if (lc->stolen_header) {
        move_content_fields(h, lc->stolen_header, false);
        if (lv->dealloc_headers) free_store(h);
        lv->headers = lc->stolen_header;
        lv->dealloc_headers = lc->stolen_release;
        lc->stolen_header = nullptr;
        h = lv->headers;
    }
    advance_describe(lc);
    if (from_start && lc->first_header && !service_active(lc)) {
        seven_bit_header(lc, h);
        lc->state = da_line_down_headers;
        ++lc->char_count;
        *rv = DA_LINE_HEADER_FINAL;
        return true;
    }
    if (lc->format != da_format_stream_decode) {
        if (is_message_kind(lc->outer_structured) && !innermost_service_on(lc, lv) &&
            h[he_mime_version] == nullptr)
            add_field(h, he_mime_version, "1.0");
        if (lc->inner_header_rewrite &&
            (lc->state == da_line_wrap_headers || !lc->first_header))
            lc->rewrite_header(lc->rcontext1, h, is_message_kind(lc->outer_structured));
        const int32_t v = write_header(lc, h);
        if (failed(v)) {
            lc->state = da_line_eof;
            *rv = v;
            return true;
        }
    }
    lc->state = da_line_wrap_blank;
    return false;
}

// The walk came up out of a level or part: its counts are settled and, for a MIME level, its
// closing delimiter is written.
bool leave_level(da_line_context *lc, int32_t *rv) {
    trace(lc, "  Wrapping up level/part.\n");
    if (da_rfc1154_part *p = lc->rfc1154_open) {
        p->part_line_count -= lc->line_count;
        p->part_char_count -= lc->char_count;
        lc->rfc1154_open = nullptr;
    }
    da_level *level_save = lc->context->level_bottom;
    if (lc->caller_header && level_save && level_save->headers == lc->caller_header)
        level_save->dealloc_headers = false;
    const int32_t v = da_up(&lc->context, lc->rcontext1, lc->get_line);
    if (failed(v)) {
        lc->state = da_line_eof;
        const bool merged = end_services_of(lc, level_save);
        *rv = merged ? DA_LINE_HEADER_FINAL : v;
        return true;
    }
    int32_t *merge_count = lc->line_level_last ? &lc->line_level_last->inner_merge : &lc->outer_merge;
    if (*merge_count > 0) {
        trace(lc, "    Finishing up level merge.\n");
        --*merge_count;
        // The merged part was the outermost one left: the message has ended.
        if (lc->line_level_last == nullptr && lc->outer_merge == 0 && lc->context->level_bottom == nullptr)
            lc->state = da_line_eof;
        if (end_services_of(lc, level_save)) {
            *rv = DA_LINE_HEADER_FINAL;
            return true;
        }
        return false;
    }
    if (lc->line_level_last) {
        if (lc->state == da_line_wrap_up) {
            da_line_level *top = lc->line_level_last;
            const bool mime = lc->format == da_format_mime || lc->format == da_format_mime_header_set;
            if (mime && top->marker) {
                if (!top->line_end_taken) put_text(lc, "");
                put_text(lc, "--" + std::string(text(top->boundary_marker_raw)) + "--");
            }
            // For the container, this part's text ends with its closing line (and the walk
            // has read the epilogue), or, without boundaries, with that of the part inside.
            const bool taken = top->marker ? lc->context->delimiter_line_end : top->line_end_taken;
            pop_level(lc);
            if (lc->line_level_last) lc->line_level_last->line_end_taken = taken;
        }
        // When the outermost written level has ended, only dropped levels can remain open.
        lc->state = lc->line_level_last ? da_line_down_headers
                    : lc->outer_merge > 0 ? da_line_wrap_up
                                          : da_line_eof;
    } else {
        lc->state = da_line_eof;
    }
    trace(lc, "    Delete any service levels.\n");
    if (end_services_of(lc, level_save)) {
        *rv = DA_LINE_HEADER_FINAL;
        return true;
    }
    return false;
}

// Prefix and suffix texts: lines at LF or 0x01, CR dropped, a tail as one more line.
template <typename F> void text_lines(const bigvstring &t, F each) {
    std::string cur;
    for (int32_t i = 0; i < t.length; ++i) {
        const char c = t.body[i];
        if (c == '\r') continue;
        if (c == '\n' || c == '\x01') {
            each(cur, true);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) each(cur, false);
}

bool encoding_state(int32_t s) {
    const int32_t off = (s - da_line_part) % 4;
    return off == 1 || off == 3;
}

void encode_text(da_line_context *lc, const std::string &s, bool eol, bool last) {
    bigvstring b;
    orve::cs_set(&b, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), 1024)));
    if (lc->state == da_line_entran || lc->state == da_line_retran) {
        bigvstring c;
        ch_bigapply_map(&b, &c, lc->charset_map);
        b = c;
    }
    lc->char_count += b.length + (eol ? 2 : 0);
    encode_bigvstring(&b, eol, last, lc, da_convert_line_to_pending,
                      &lc->service_last->encdec_data_out);
}

// The line end of the line encoded last, held back until the next line came.
void encode_held_eol(da_line_context *lc) {
    if (!lc->held_eol) return;
    lc->held_eol = false;
    bigvstring empty;
    empty.length = 0;
    lc->char_count += 2;
    encode_bigvstring(&empty, true, false, lc, da_convert_line_to_pending,
                      &lc->service_last->encdec_data_out);
}

// Returns true when prefix lines were queued.
bool write_prefix(da_line_context *lc) {
    if (!lc->do_prefix) return false;
    lc->do_prefix = 0;
    const bool enc = encoding_state(lc->state);
    text_lines(lc->prefix_text, [&](const std::string &l, bool) {
        if (enc) {
            encode_text(lc, l, true, false);
        } else {
            put_text(lc, l);
        }
    });
    return true;
}

// The suffix at the end of a part. The encoding states end their encoder here: `last_eol` is
// the line end given to the tail (or the empty flush).
void write_suffix_and_flush(da_line_context *lc) {
    const bool enc = encoding_state(lc->state);
    if (lc->do_suffix) {
        lc->do_suffix = 0;
        std::string tail;
        bool tail_pending = false;
        text_lines(lc->suffix_text, [&](const std::string &l, bool eol) {
            if (!eol) {
                tail = l;
                tail_pending = true;
                return;
            }
            if (enc)
                encode_text(lc, l, true, false);
            else
                put_text(lc, l);
        });
        if (tail_pending) {
            if (enc)
                encode_text(lc, tail, true, false);
            else
                put_text(lc, tail);
        }
    }
    if (enc) {
        bigvstring empty;
        empty.length = 0;
        encode_bigvstring(&empty, false, true, lc, da_convert_line_to_pending,
                          &lc->service_last->encdec_data_out);
    }
}

void drop_lf(bigvstring *line) {
    if (line->length > 0 && line->body[line->length - 1] == '\n') --line->length;
}

// The seven-bit road copies an encoded part as it came; raw 8-bit bytes in it would reach a
// server that takes only 7-bit data. In quoted-printable they are data: each becomes its =XX
// escape (the decoded text is unchanged), a line grown too long is continued with soft line
// breaks. In the other encodings they are outside the alphabet, which decoders skip: they are
// left out. Returns true when the line went to the queue instead of being handed back.
bool seven_bit_guard(da_line_context *lc, bigvstring *line) {
    if (lc->eightbit != seven_only) return false;
    bool high = false;
    for (int32_t i = 0; i < line->length && !high; ++i)
        high = static_cast<unsigned char>(line->body[i]) >= 128;
    if (!high) return false;
    const da_level *lv = lc->context->level_bottom;
    content_encodings enc = lv->encoding;
    if (enc == ce_unknown && lv->headers && lv->headers[he_content_transfer_encoding] &&
        lv->headers[he_content_transfer_encoding]->lover == nullptr) {
        // The field is written with its control bytes as blanks: guard for what readers see.
        bigvstring v = lv->headers[he_content_transfer_encoding]->ltext;
        for (int32_t i = 0; i < v.length; ++i)
            if (static_cast<unsigned char>(v.body[i]) < 32) v.body[i] = ' ';
        enc = get_content_encoding(&v);
    }
    if (enc < ce_quoted_printable || enc > ce_deflate_binary) return false; // not an encoding
    if (enc != ce_quoted_printable) {
        int32_t n = 0;
        for (int32_t i = 0; i < line->length; ++i)
            if (static_cast<unsigned char>(line->body[i]) < 128) line->body[n++] = line->body[i];
        line->length = n;
        return false;
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int32_t i = 0; i < line->length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line->body[i]);
        if (c >= 128) {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    const bool eol = !out.empty() && out.back() == '\n';
    if (eol) out.pop_back();
    constexpr size_t PIECE = 990;
    size_t at = 0;
    while (out.size() - at > PIECE) {
        size_t cut = at + PIECE;
        // Never inside an escape.
        if (out[cut - 1] == '=') cut -= 1;
        else if (cut >= 2 && out[cut - 2] == '=') cut -= 2;
        put_text(lc, out.substr(at, cut - at) + "=");
        at = cut;
    }
    put_text(lc, out.substr(at));
    return true;
}

// A line that may go on a seven-bit road as it stands: no 8-bit byte, at most 998 octets
// (a piece without its LF is the front of a longer line).
bool seven_bit_data(const bigvstring *line) {
    int32_t n = line->length;
    if (n == 0 || line->body[n - 1] != '\n') return false;
    --n;
    if (n > 998) return false;
    for (int32_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(line->body[i]) >= 128) return false;
    return true;
}

// Returns true with *rv when the call must return.
bool convert_body_line(da_line_context *lc, bigvstring *line, int32_t *rv) {
    const bool queued = write_prefix(lc);
    int32_t v;
    if (lc->read_status != 0) {
        v = lc->read_status;
        lc->read_status = 0;
    } else {
        v = da_rtxt(&lc->context, line, lc->rcontext1, lc->get_line);
    }
    const bool ok = v == DA_REPLY_OK;
    if (!ok) line->length = 0;
    const da_line_state s = lc->state;
    // A line handed back directly would pass the queued prefix: it joins the queue instead.
    auto give = [&]() {
        if (queued) {
            lc->char_count += line->length;
            sink_append(lc, line);
            return false;
        }
        *rv = DA_REPLY_OK;
        return true;
    };
    if (ok) {
        switch (s) {
        case da_line_part:
            if (lc->seven_bit_part && !seven_bit_data(line)) {
                trace(lc, "  message/partial or message/external-body is not 7-bit.\n");
                lc->state = da_line_eof;
                *rv = 201;
                return true;
            }
            if (seven_bit_guard(lc, line)) return false;
            if (queued) return give();
            lc->char_count += line->length;
            *rv = DA_REPLY_OK;
            return true;
        case da_line_tran: {
            drop_lf(line);
            bigvstring c;
            ch_bigapply_map(line, &c, lc->charset_map);
            if (c.length > DA_LINE_MAX) c.length = DA_LINE_MAX;
            *line = c;
            line->body[line->length++] = '\n';
            if (queued) return give();
            lc->char_count += line->length;
            *rv = DA_REPLY_OK;
            return true;
        }
        case da_line_encode:
        case da_line_entran: {
            // A piece without its LF is the front of a longer line: the line goes on. A line's
            // end is encoded when the next line comes: the last one may be the delimiter's.
            const bool eol = line->length > 0 && line->body[line->length - 1] == '\n';
            drop_lf(line);
            encode_held_eol(lc);
            encode_text(lc, std::string(text(*line)), false, false);
            lc->held_eol = eol;
            return false;
        }
        case da_line_decode:
            drop_lf(line);
            decode_bigvstring(line, false, lc, da_decode_to_pending_proc, &lc->encdec_data_in);
            return false;
        case da_line_detran:
            drop_lf(line);
            decode_bigvstring(line, false, lc, da_detran_to_pending_proc, &lc->encdec_data_in);
            return false;
        case da_line_recode:
            drop_lf(line);
            decode_bigvstring(line, false, lc, da_line_to_encode, &lc->encdec_data_in);
            return false;
        case da_line_retran:
            drop_lf(line);
            decode_bigvstring(line, false, lc, da_line_to_entran, &lc->encdec_data_in);
            return false;
        default:
            return false;
        }
    }
    // The part's text has ended (or failed): the decoders get their last call, the suffix
    // is written and the encoder is ended. The last failed read carries no data: it is not
    // a line of the part, so nothing of it is encoded.
    bigvstring empty;
    empty.length = 0;
    // Whether the text written ends with the next boundary line's own line end: a copied or
    // encoded part's last line end is the delimiter's where the walk says so (the encoder
    // then ends without it); a decoded part's text ends with a line end of its data when its
    // last decoded piece ended a line.
    bool taken = lc->context->delimiter_line_end;
    if (s == da_line_encode || s == da_line_entran) {
        if (!taken || lc->do_suffix) encode_held_eol(lc);
        lc->held_eol = false;
    }
    switch (s) {
    case da_line_decode:
        decode_bigvstring(&empty, true, lc, da_decode_to_pending_proc, &lc->encdec_data_in);
        break;
    case da_line_detran:
        decode_bigvstring(&empty, true, lc, da_detran_to_pending_proc, &lc->encdec_data_in);
        break;
    case da_line_recode:
        decode_bigvstring(&empty, true, lc, da_line_to_encode, &lc->encdec_data_in);
        break;
    case da_line_retran:
        decode_bigvstring(&empty, true, lc, da_line_to_entran, &lc->encdec_data_in);
        break;
    default:
        break;
    }
    if (s == da_line_decode || s == da_line_detran || s == da_line_recode || s == da_line_retran)
        taken = !lc->decoded_eol;
    if (lc->do_suffix) taken = false;
    if (lc->line_level_last) lc->line_level_last->line_end_taken = taken;
    write_suffix_and_flush(lc);
    if (v == DA_REPLY_EOF) {
        lc->state = da_line_part_up;
        return false;
    }
    lc->state = da_line_eof;
    *rv = v;
    return true;
}

// AppleDouble input: 1 at the boundary, -1 at the closing one, else 0.
int32_t check_boundary(const da_line_context *lc, const bigvstring *line, bool read_failed) {
    if (read_failed) return 0;
    std::string_view s = text(*line);
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    const std::string_view b = text(lc->mode_boundary);
    if (s.size() <= 2 || s.substr(0, std::min(s.size(), b.size())) != b || s.size() < b.size()) return 0;
    if (s.size() == b.size()) return 1;
    if (s.substr(b.size()) == "--") return -1;
    return 0;
}

bool mode_decoding(da_line_state s) {
    return s == da_line_demode || s == da_line_remode;
}

void mode_feed(da_line_context *lc, bigvstring *data, bool last) {
    if (lc->mode_error) return;
    const bool re = lc->state == da_line_enmode || lc->state == da_line_remode;
    const int32_t v = mode_code(data, lc->mode_in_stream, last, lc, re ? da_write_mode : da_write_mode_pending,
                                lc->mode_context, &lc->reason);
    if (failed(v)) {
        trace(lc, "Mode conversion error: %.*s\n", lc->reason.length, lc->reason.body);
        lc->mode_error = 1;
    }
}

void mode_decode(da_line_context *lc, bigvstring *data, bool last) {
    decode_bigvstring(data, last, lc,
                      lc->state == da_line_remode ? da_line_to_enmode : da_demode_to_pending_proc,
                      &lc->encdec_data_in);
}

void mode_end_stream(da_line_context *lc) {
    bigvstring empty;
    empty.length = 0;
    if (mode_decoding(lc->state)) mode_decode(lc, &empty, true);
    empty.length = 0;
    mode_feed(lc, &empty, true);
    ++lc->mode_in_stream;
}

// Reads the header of an AppleDouble part; a real transfer encoding makes it decoded.
void read_double_header(da_line_context *lc) {
    auto **h = new_store();
    he_state *state = nullptr;
    bigvstring l;
    while (da_rtxt(&lc->context, &l, lc->rcontext1, lc->get_line) == DA_REPLY_OK) {
        drop_lf(&l);
        if (lc->context->header_strictness & 1)
            while (l.length > 0 && (l.body[l.length - 1] == ' ' || l.body[l.length - 1] == '\t'))
                --l.length;
        if (l.length == 0) break;
        if (l.length > DA_LINE_MAX) l.length = DA_LINE_MAX;
        l.body[l.length++] = '\n';
        he_push_header(&state, h, l.body, l.length, lc->context->header_read_options);
    }
    he_dispose_state(&state);
    content_encodings e = ce_none;
    if (const he_line_buffer *cte = h[he_content_transfer_encoding])
        e = cte->lover ? content_encodings(ce_unknown) : get_content_encoding(&cte->ltext);
    if (e >= ce_quoted_printable && e <= ce_deflate_binary) {
        vstring none;
        none.length = 0;
        encdec_init(&lc->encdec_data_in, false, e, encdec_term_NONE, DA_LINE_MAX, &none);
        if (lc->state == da_line_mode) lc->state = da_line_demode;
        if (lc->state == da_line_enmode) lc->state = da_line_remode;
    }
    free_store(h);
}

// A line of a part under a format conversion (Macintosh, block and text forms): read and handed
// to the mode converter. Returns true with *rv when the call must return.
bool convert_mode_line(da_line_context *lc, bigvstring *line, int32_t *rv) {
    const int32_t v = da_rtxt(&lc->context, line, lc->rcontext1, lc->get_line);
    const bool read_failed = v != DA_REPLY_OK;
    if (read_failed) line->length = 0;
    bool handled = false;
    if (lc->mode_in == cm_appledouble && !lc->mode_error) {
        const int32_t b = check_boundary(lc, line, read_failed);
        if (b != 0) {
            if (lc->mode_in_stream >= 0) mode_end_stream(lc);
            else ++lc->mode_in_stream;
            if (lc->mode_in_stream == 0 || lc->mode_in_stream == 1) read_double_header(lc);
            handled = true;
        }
    }
    if (!handled) {
        if (read_failed && !lc->mode_error &&
            (lc->mode_in != cm_appledouble || lc->mode_in_stream == 0 || lc->mode_in_stream == 1)) {
            mode_end_stream(lc);
        } else if (!read_failed && (lc->mode_in != cm_appledouble ||
                                    lc->mode_in_stream == 0 || lc->mode_in_stream == 1)) {
            if (mode_decoding(lc->state)) {
                drop_lf(line);
                mode_decode(lc, line, false);
            } else {
                mode_feed(lc, line, false);
            }
        }
    }
    if (lc->state == da_line_remode) {
        if (lc->mode_out_stream == -2 && lc->mode_error) {
            const int32_t w = write_header(lc, lc->context->level_bottom->headers);
            put_text(lc, "");
            lc->mode_out_stream = 0;
            if (failed(w)) {
                lc->state = da_line_eof;
                *rv = w;
                return true;
            }
        }
    }
    if (read_failed) {
        // A converted form ends with line ends of its own.
        if (lc->line_level_last) lc->line_level_last->line_end_taken = false;
        if (v == DA_REPLY_EOF) {
            if (lc->state == da_line_enmode || lc->state == da_line_remode) {
                bigvstring empty;
                empty.length = 0;
                encode_bigvstring(&empty, false, true, lc, da_convert_line_to_pending,
                                  &lc->service_last->encdec_data_out);
            }
            lc->state = da_line_part_up;
        } else {
            lc->state = da_line_eof;
            *rv = v;
        }
    }
    if ((lc->state == da_line_remode || lc->state == da_line_part_up) && lc->mode_out_stream == -4) {
        lc->mode_out_stream = 0;
        *rv = DA_LINE_HEADER_FINAL;
        return true;
    }
    return read_failed && lc->state == da_line_eof;
}

// One pass of the state machine: true with *rv when a value leaves the switch.
bool dispatch(da_line_context *lc, bigvstring *line, int32_t *rv) {
    switch (lc->state) {
    case da_line_starting: {
        const int32_t v = h_starting(lc);
        if (v != 0) {
            *rv = v;
            return true;
        }
        return false;
    }
    case da_line_down_start:
    case da_line_down_headers:
        descend_into_level(lc);
        return false;
    case da_line_wrap_start:
    case da_line_wrap_headers:
        return enter_structured_level(lc, rv);
    case da_line_wrap_blank:
        line->length = 1;
        line->body[0] = '\n';
        ++lc->char_count;
        lc->state = da_line_down_headers;
        *rv = DA_REPLY_OK;
        return true;
    case da_line_part_start:
    case da_line_part_headers:
        return plan_part(lc, lc->state == da_line_part_start, rv);
    case da_line_wrap_up:
    case da_line_part_up:
        return leave_level(lc, rv);
    case da_line_eof:
        *rv = DA_REPLY_EOF;
        return true;
    default:
        break;
    }
    if (lc->state >= da_line_part_blank && lc->state <= da_line_remode_blank) {
        lc->state = static_cast<da_line_state>(lc->state + 12);
        line->length = 1;
        line->body[0] = '\n';
        ++lc->char_count;
        *rv = DA_REPLY_OK;
        return true;
    }
    if (lc->state >= da_line_mode) return convert_mode_line(lc, line, rv);
    return convert_body_line(lc, line, rv);
}

int32_t run(da_line_context *lc, bigvstring *line) {
    // The copy path: a body line of a part copied as it is, nothing queued, no service.
    if (lc->state == da_line_part && !lc->do_prefix && !lc->formatting_pass && !lc->seven_bit_part &&
        lc->service_first == lc->service_last && lc->service_last->pending_line_first == nullptr &&
        lc->service_last->service_input_name.length <= 0) {
        const int32_t v = da_rtxt(&lc->context, line, lc->rcontext1, lc->get_line);
        if (v == DA_REPLY_OK && !seven_bit_guard(lc, line)) {
            lc->char_count += line->length;
            return DA_REPLY_OK;
        }
        if (v != DA_REPLY_OK) lc->read_status = v; // the body state takes this read's end
        // Else the guard queued the line: the loop below hands it out.
    }
    for (;;) {
        if (service_active(lc)) flush_service(lc);
        da_line_service *b = lc->service_last;
        if (b->pending_line_first) {
            if (b->pending_line_middle == nullptr) {
                b->pending_line_middle = b->pending_line_first;
                b->pending_line_position = DA_CHUNK_START;
            }
            if (da_read_line(&b->pending_line_middle, &b->pending_line_position, line)) {
                if (lc->formatting_pass) {
                    ++lc->line_count;
                    continue;
                }
                return DA_REPLY_OK;
            }
            da_dispose_chunk_list(&b->pending_line_first);
            b->pending_line_last = b->pending_line_middle = nullptr;
            continue;
        }
        if (b->service_input_name.length > 0) {
            if (b->service_file && readbigvstring(b->service_file, line, 0)) {
                if (lc->formatting_pass) {
                    ++lc->line_count;
                    continue;
                }
                return DA_REPLY_OK;
            }
            if (b->service_file) fclose(b->service_file);
            b->service_file = nullptr;
            char name[260];
            unlink(orve::cs_cstr(&b->service_input_name, name, sizeof name));
            b->service_input_name.length = 0;
            continue;
        }
        int32_t rv = 0;
        if (!dispatch(lc, line, &rv)) continue;
        if (rv == DA_REPLY_OK) {
            if (service_active(lc)) {
                da_convert_line_to_pending(lc, line);
                continue;
            }
            if (lc->formatting_pass) {
                ++lc->line_count;
                continue;
            }
        } else if (rv == DA_LINE_HEADER_FINAL && lc->formatting_pass) {
            continue;
        }
        return rv;
    }
}

void end_internal(da_line_context *lc) {
    release_services(lc);
    while (lc->line_level_last) pop_level(lc);
    if (lc->mode_context) {
        mode_end(lc->mode_context);
        free(lc->mode_context);
        lc->mode_context = nullptr;
    }
    for (ch_map **m : {&lc->addition_map, &lc->charset_map}) {
        if (*m == nullptr) continue;
        if ((*m)->srccs >= 0) ch_dispose_map(*m);
        free(*m);
        *m = nullptr;
    }
    if (lc->stolen_header) {
        if (lc->stolen_release) free_store(lc->stolen_header);
        lc->stolen_header = nullptr;
    }
}

void set_walk(da_line_context *lc, int32_t message_handling, int32_t multipart_handling) {
    da_context *c = lc->context;
    c->message_handling = static_cast<da_message_handling>(message_handling & 0xFF);
    c->header_strictness = message_handling / 256;
    c->multipart_handling = static_cast<da_multipart_handling>(multipart_handling & 0xFF);
}

void set_limits(da_line_context *lc, bool first_header, int32_t vostrel, bool interpret,
                int32_t levels, int32_t parts, const content_control *control,
                const he_header_read_options *options) {
    da_context *c = lc->context;
    if (first_header && c->level_bottom) c->level_bottom->dealloc_headers = false;
    c->vostrel = vostrel;
    c->interpret_encoding = interpret;
    c->do_message_headers = true;
    if (levels != 0) c->max_levels = levels < 0 ? -levels : levels;
    if (parts != 0) c->max_parts = parts < 0 ? -parts : parts;
    if (control) c->control = *control;
    c->header_read_options = options;
}

// Whether the walk opens signed and encrypted multiparts. With describe records it walks as
// the describer did (a record of such a kind shows it opened them), so that the records keep in
// step with the parts. Without, it opens them where only 7 bits may go, so that the 8-bit
// leaves inside are converted: the signature cannot survive that road, the content must.
bool opens_security(const da_describe *d, int32_t eig) {
    if (d == nullptr) return eig == seven_only;
    for (; d != nullptr; d = d->next)
        if (d->is_structured == da_part_signed || d->is_structured == da_part_encrypted) return true;
    return false;
}

} // namespace

void da_null_rewrite_header(void *, he_line_buffer **, bool) {}

int32_t da_line_init(da_line_context *lc, void *rcontext1, da_reset_line_routine reset_line,
                     da_read_line_routine get_line, da_rewrite_header_routine rewrite_header,
                     da_pumpvstring_routine pumpvstring,
                     da_find_and_apply_routine find_and_apply_mapping, he_line_buffer **header_ptr,
                     da_describe *describe, da_merge *merge, int32_t max_mime_levels,
                     int32_t max_mime_parts, int32_t max_length, int32_t wrap_length, int32_t eig,
                     const vstring *def_charset7_name, const vstring *def_charset8_name,
                     const vstring *def_charsetesc_name, int32_t def_charset7_index,
                     int32_t def_charset8_index, int32_t def_charsetesc_index, bool ihr,
                     int32_t message_handling, int32_t multipart_handling, int32_t vostrel,
                     bool interpret_encoding, int32_t output_format, int32_t output_encoding,
                     uint32_t output_modes, const content_control *control,
                     const he_header_read_options *header_read_options, int32_t dbg) {
    std::memset(static_cast<void *>(lc), 0, sizeof *lc);
    if (vostrel > 0 && describe && describe->next && describe->next->next == nullptr &&
        describe->is_structured == 2 && describe->next->is_structured == 0) {
        vostrel = 0;
        describe = describe->next;
    }
    lc->find_and_apply_address = find_and_apply_mapping;
    auto *base = static_cast<da_line_service *>(orve::xcalloc(1, sizeof(da_line_service)));
    lc->service_first = lc->service_last = base;
    lc->rcontext1 = rcontext1;
    lc->get_line = get_line;
    lc->rewrite_header = rewrite_header ? rewrite_header : da_null_rewrite_header;
    lc->pumpvstring = pumpvstring;
    lc->first_header = header_ptr != nullptr;
    lc->caller_header = header_ptr;
    lc->max_line_length = max_length;
    lc->linewraplength = wrap_length;
    lc->eightbit = eig;
    lc->inner_header_rewrite = ihr;
    lc->format = static_cast<da_format>(output_format);
    lc->oencoding = static_cast<content_encodings>(output_encoding);
    lc->omodes = output_modes;
    lc->control = control;
    if (def_charset7_name) lc->default_charset7_name = *def_charset7_name;
    if (def_charset8_name) lc->default_charset8_name = *def_charset8_name;
    if (def_charsetesc_name) lc->default_charsetesc_name = *def_charsetesc_name;
    lc->default_charset7_index = def_charset7_index;
    lc->default_charset8_index = def_charset8_index;
    lc->default_charsetesc_index = def_charsetesc_index;
    lc->state = da_line_starting;
    lc->describe_list = describe;
    lc->debug = dbg > 0;
    lc->hlinelength = 80;
    lc->hlineincrement = 20;
    lc->hlabelalignment = 0;
    lc->mode_in = lc->mode_out = cm_unknown;
    lc->mode_in_stream = -1;
    int32_t status = DA_REPLY_OK;
    switch (lc->format) {
    case da_format_mime:
    case da_format_mime_header_set:
        lc->new_merge = merge;
        status = da_init(&lc->context, header_ptr, true, dbg - 1);
        set_walk(lc, message_handling, multipart_handling);
        lc->context->do_double = (output_modes & (0xFu << 7)) == 0;
        lc->context->do_security = opens_security(describe, eig) ? 1 : 0;
        break;
    case da_format_rfc1154:
    case da_format_mailworks: {
        lc->oencoding = ce_uuencode;
        lc->formatting_pass = 1;
        he_line_buffer **copy = nullptr;
        if (header_ptr) {
            copy = new_store();
            he_copy_header(copy, header_ptr, copy_over, nullptr);
        }
        status = da_init(&lc->context, copy, false, dbg - 1);
        if (!failed(status)) {
            set_walk(lc, message_handling, multipart_handling);
            set_limits(lc, false, describe ? interpret_encoding : vostrel, interpret_encoding,
                       max_mime_levels, max_mime_parts, control, header_read_options);
            lc->context->vostrel = describe ? (interpret_encoding ? 1 : 0) : vostrel;
            lc->context->do_message_headers = true;
            bigvstring scratch;
            da_line_convert(lc, rcontext1, get_line, lc->rewrite_header, pumpvstring, &scratch);
        }
        da_end(&lc->context);
        lc->context = nullptr;
        if (reset_line) reset_line(rcontext1);
        end_internal(lc);
        lc->state = da_line_starting;
        lc->describe_list = describe;
        lc->pushed_header = nullptr;
        lc->down_count = 0;
        lc->outer_merge = 0;
        lc->line_count = lc->char_count = 0;
        lc->rfc1154_open = nullptr;
        lc->rfc1154_parts = 0;
        status = da_init(&lc->context, header_ptr, true, dbg - 1);
        set_walk(lc, message_handling, multipart_handling);
        break;
    }
    case da_format_stream_decode:
        status = da_init(&lc->context, header_ptr, true, dbg - 1);
        lc->context->header_strictness = message_handling / 256;
        break;
    default:
        lc->state = da_line_eof;
        lc->init_status = 201;
        return 201;
    }
    set_limits(lc, lc->first_header, vostrel, interpret_encoding, max_mime_levels, max_mime_parts,
               control, header_read_options);
    lc->formatting_pass = 0;
    lc->init_status = status;
    return status;
}

int32_t da_line_convert(da_line_context *lc, void *rcontext1, da_read_line_routine get_line,
                        da_rewrite_header_routine rewrite_header,
                        da_pumpvstring_routine pumpvstring, bigvstring *line) {
    if (lc == nullptr || lc->service_last == nullptr) return 201;
    if (lc->context == nullptr) return lc->init_status == 201 ? 201 : DA_REPLY_EOF;
    lc->rcontext1 = rcontext1;
    lc->get_line = get_line;
    if (rewrite_header) lc->rewrite_header = rewrite_header;
    lc->pumpvstring = pumpvstring;
    try {
        return run(lc, line);
    } catch (const line_exit &e) {
        lc->state = da_line_eof;
        line->length = 0;
        return e.status;
    }
}

void da_line_end(da_line_context *lc) {
    if (lc == nullptr || lc->service_last == nullptr) return;
    end_internal(lc);
    if (lc->context && lc->caller_header && lc->context->level_top &&
        lc->context->level_top->headers == lc->caller_header)
        lc->context->level_top->dealloc_headers = false;
    free(lc->service_last);
    lc->service_first = lc->service_last = nullptr;
    if (lc->context) da_end(&lc->context);
    lc->context = nullptr;
    while (da_rfc1154_part *p = lc->rfc1154_list_first) {
        lc->rfc1154_list_first = p->next;
        p->next = nullptr;
        da_dispose_rfc1154_part(&p, true);
    }
    lc->rfc1154_list_last = nullptr;
    dispose_bigvstringl_list(&lc->envelope_to_over);
}
