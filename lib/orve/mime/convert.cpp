/* convert.cpp - the structure-preserving converter: da_convert copies a MIME message from a
 * line source to a line sink, regenerating the header and boundary of every structured part
 * and handing each leaf to the caller's process_part, with the part's number (1.2.3 as the
 * entries of a da_message_number) and the fields it inherits.
 *
 * Output lines end with LF (an empty line is a single LF). A new boundary is an MD4 boundary
 * over "DA_CONVERT1" and the part's header. Levels beyond 50 are numbered as level 50.
 * Status: 9, or the failing value of the walk set-up, the first descent, a write, process_part
 * or an ascent; the reason texts are those of the table in da_convert's failure handling.
 * process_part may answer 136 to have the part copied as it is (header, empty line, lines).
 */
#include "mime/describe.h"

#include "auth/boundary.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "mime/walk_internal.h"
#include "os/optionlist.h"
#include "os/trace.h"

#include <cstring>

namespace {

constexpr int32_t OK = 9;
constexpr int32_t END = 139;

bool failed(int32_t v) {
    return (v & 0xff) >= 128;
}

struct frame {
    int32_t result = OK;
    void *rcontext1;
    da_read_line_routine read_line;
    void *wcontext1;
    da_write_line_routine write_line;
    da_process_part_routine process_part;
    vstring *reason;
    bool debug;
    da_context *context = nullptr;
    int32_t part_count = 0;
    da_message_number message_number{};
    he_line_buffer **top_headers = nullptr;
    // The part written last was copied as it came and ended at a delimiter that took its
    // last line end (see da_do_marker_context). A part that process_part wrote, and a
    // structured part, end with line ends of their own.
    bool line_end_taken = false;
};

struct fields {
    bigvstring subject, a1_format, a1_function, a1_type;
    vstring message_context;
};

int32_t fail(frame &f, int32_t v, const char *text) {
    if (text) orve::cs_sets(f.reason, text);
    f.result = v;
    return v;
}

int32_t write_text(frame &f, const char *text) {
    bigvstring line;
    orve::cs_sets(&line, text);
    return f.write_line(f.wcontext1, &line);
}

struct header_sink {
    frame *f;
};
rp_replyval header_line(void *c, const bigvstring *line) {
    auto *s = static_cast<header_sink *>(c);
    bigvstring copy = *line;
    return s->f->write_line(s->f->wcontext1, &copy);
}

int32_t write_header(frame &f, he_line_buffer **h) {
    if (h == nullptr) return OK;
    header_sink s{&f};
    return he_write_aligned_header(h, 80, 20, 0, nullptr, f.context->header_read_options, &s,
                                   header_line);
}

void own_fields(fields &mine, const fields &outer, he_line_buffer **h) {
    mine = outer;
    if (h == nullptr) return;
    auto take = [&](bigvstring &dst, he_line_types t) {
        if (const he_line_buffer *l = h[t]) orve::cs_set(&dst, l->ltext.body, l->ltext.length);
    };
    take(mine.subject, he_subject);
    take(mine.a1_format, he_a1_format);
    take(mine.a1_function, he_a1_function);
    take(mine.a1_type, he_a1_type);
    if (const he_line_buffer *l = h[he_message_context]) {
        vstring v;
        orve::cs_set(&v, l->ltext.body, std::min(l->ltext.length, vstring::capacity));
        compress_comments(&v, &mine.message_context);
    }
}

const char *kind_subtype(da_part kind) {
    switch (kind) {
    case da_part_mixed:
        return "mixed";
    case da_part_parallel:
        return "parallel";
    case da_part_alternative:
        return "alternative";
    case da_part_signed:
        return "signed";
    case da_part_encrypted:
        return "encrypted";
    case da_part_appledouble:
        return "appledouble";
    case da_part_header_set:
        return "header-set";
    case da_part_report:
        return "report";
    case da_part_digest:
        return "digest";
    default:
        return nullptr;
    }
}

int32_t inner_convert(frame &f, da_part kind, he_line_buffer **message_headers, const fields &outer,
                      void *mcontext1, da_do_marker_routine outer_marker,
                      int32_t outer_header_needed, int32_t level);

int32_t structured_part(frame &f, da_part kind, he_line_buffer **message_headers,
                        const fields &outer, void *mcontext1, da_do_marker_routine outer_marker,
                        int32_t level) {
    int32_t v = outer_marker(mcontext1, f.wcontext1, f.write_line);
    if (failed(v)) return fail(f, v, "Error writing outer marker");
    da_level *lv = f.context->level_bottom;
    he_line_buffer **h = lv->headers;
    da_do_marker_context marker{};
    marker.marker = true;
    vstring ctype, csubtype;
    orve::cs_sets(&ctype, "multipart");
    switch (kind) {
    case da_part_message:
        orve::cs_sets(&ctype, "message");
        orve::cs_sets(&csubtype, "rfc822");
        marker.marker = false;
        break;
    case da_part_message_headers:
        orve::cs_sets(&ctype, "TEXT");
        orve::cs_sets(&csubtype, "RFC822-HEADERS");
        marker.marker = false;
        break;
    case da_part_tunnel:
        orve::cs_sets(&ctype, "APPLICATION");
        orve::cs_sets(&csubtype, "MIME");
        marker.marker = false;
        break;
    case da_part_unknown:
        orve::cs_set(&csubtype, f.context->multipart_subtype.body,
                     f.context->multipart_subtype.length);
        break;
    default:
        orve::cs_sets(&csubtype, kind_subtype(kind) ? kind_subtype(kind) : "mixed");
        break;
    }
    // The walk keeps a structured part's Content-Type parameters (its boundary taken out) in
    // the context until the next descent.
    option *params = f.context->multipart_parameters;
    f.context->multipart_parameters = nullptr;
    if (marker.marker) {
        md_type md;
        vstring init;
        orve::cs_sets(&init, "DA_CONVERT1");
        md_boundary_startup(&md, &init);
        if (h && failed(he_header_to_md(h, &md))) {
            dispose_options(&params);
            return fail(f, 201, "Error writing header to digest routines");
        }
        md_boundary_encode(&md, &marker.boundary_marker_raw);
        vstring name;
        orve::cs_sets(&name, "boundary");
        delete_option(params, &name);
        put_option_string(&params, &name, &marker.boundary_marker_raw);
    }
    bigvstring value;
    bigvstringl *over = nullptr;
    put_content_type(&ctype, &csubtype, params, &value, &over, &f.context->control);
    dispose_options(&params);
    if (h == nullptr) {
        // A part read without a header store of its own: the new Content-Type is its header.
        lv->headers = orve::da::new_header_store();
        h = lv->headers;
    }
    he_add_bigvstring_header(&value, he_content_type, he_content_type, false, over, h);
    v = write_header(f, h);
    if (failed(v)) return fail(f, v, "Error writing header to output routines");
    v = write_text(f, "\n");
    if (failed(v)) return fail(f, v, "Error writing line to output routines");

    const int32_t sub_level = std::min(level + 1, DA_CONVERT_LEVELS);
    f.message_number[sub_level + 1] = 0;
    const bool own = kind == da_part_message || kind == da_part_digest;
    for (;;) {
        da_part sub = da_part_monolithic;
        v = da_down_preamble(&f.context, f.rcontext1, f.read_line, f.wcontext1, f.write_line, &sub);
        if (v != OK) break; // the list of sub-parts ends
        ++f.message_number[sub_level + 1];
        // The first sub-part follows the preamble (copied by the walk), whose end the walk
        // has just met; a later one follows the part before it, noted when it was written.
        if (f.message_number[sub_level + 1] == 1)
            marker.line_end_taken = f.context->delimiter_line_end;
        // A digest part with a header of its own keeps it; one whose header was empty (the
        // walk read the message it holds) gets the empty line that makes it message/rfc822.
        marker.preblank = kind == da_part_digest && f.context->level_bottom->empty_header;
        he_line_buffer **sub_headers = f.context->level_bottom->headers;
        fields mine = outer;
        he_line_buffer **mh = message_headers;
        if (own) {
            own_fields(mine, outer, sub_headers);
            mh = sub_headers;
        }
        v = inner_convert(f, sub, mh, mine, &marker, da_boundary_do_marker, marker.marker ? 0 : 1,
                          sub_level);
        if (failed(v)) return v;
        v = da_up(&f.context, f.rcontext1, f.read_line);
        if (failed(v)) return fail(f, v, "Unexpected error when moving up a level");
        marker.line_end_taken = f.line_end_taken;
        f.line_end_taken = false;
    }
    if (marker.marker) {
        v = marker.line_end_taken ? OK : write_text(f, "\n");
        if (!failed(v)) {
            bigvstring close;
            orve::cs_sets(&close, "--");
            orve::cs_append(&close, marker.boundary_marker_raw.body,
                            marker.boundary_marker_raw.length);
            orve::cs_append(&close, "--\n", 3);
            v = f.write_line(f.wcontext1, &close);
        }
        if (failed(v)) return fail(f, v, "Error writing line to output routines");
    }
    // A part without boundaries ends with the text of the part inside it.
    f.line_end_taken = !marker.marker && marker.line_end_taken;
    return OK;
}

// The enclosing part's marker as handed to process_part: it notes whether it was written, so
// that the default copy writes it when the routine did not.
struct marker_call {
    void *mcontext1;
    da_do_marker_routine marker;
    bool done;
};
int32_t tracked_marker(void *mcontext, void *wcontext1, da_write_line_routine write_line) {
    auto *m = static_cast<marker_call *>(mcontext);
    m->done = true;
    return m->marker(m->mcontext1, wcontext1, write_line);
}

int32_t monolithic_part(frame &f, he_line_buffer **message_headers, const fields &outer,
                        void *mcontext1, da_do_marker_routine outer_marker,
                        int32_t outer_header_needed, int32_t level) {
    ++f.part_count;
    if (f.debug) debug_write_line("Processing part %d.\n", f.part_count);
    f.message_number[1] = level;
    for (int32_t i = level + 2; i < DA_MESSAGE_NUMBER; ++i) f.message_number[i] = 0;
    he_line_buffer **h = f.context->level_bottom->headers;
    marker_call mc{mcontext1, outer_marker, false};
    int32_t v =
        f.process_part(&f.context, h, message_headers, f.top_headers, &outer.subject,
                       &outer.a1_format, &outer.a1_function, &outer.a1_type, &outer.message_context,
                       f.rcontext1, f.read_line, f.wcontext1, f.write_line, &mc, tracked_marker,
                       outer_header_needed, f.message_number, f.reason, f.debug);
    ++f.message_number[0];
    if (v == DA_REPLY_DEFAULT) {
        // A copied part inside a multipart needs its boundary line like any other.
        if (!mc.done) {
            v = outer_marker(mcontext1, f.wcontext1, f.write_line);
            if (failed(v)) return fail(f, v, "Error writing outer marker");
        }
        v = write_header(f, h);
        if (failed(v)) return fail(f, v, "Error writing line to output routines");
        v = write_text(f, "\n");
        if (failed(v)) return fail(f, v, "Error writing line to output routines");
        bigvstring line;
        for (;;) {
            v = da_rtxt(&f.context, &line, f.rcontext1, f.read_line);
            if (v != OK) break;
            v = f.write_line(f.wcontext1, &line);
            if (failed(v)) return fail(f, v, "Error writing line to output routines");
        }
        if (v != END) return fail(f, v, "Error copying message body to output");
        f.line_end_taken = f.context->delimiter_line_end;
        return OK;
    }
    if (failed(v)) {
        f.result = v;
        return v;
    }
    return OK;
}

int32_t inner_convert(frame &f, da_part kind, he_line_buffer **message_headers, const fields &outer,
                      void *mcontext1, da_do_marker_routine outer_marker,
                      int32_t outer_header_needed, int32_t level) {
    if (kind != da_part_monolithic)
        return structured_part(f, kind, message_headers, outer, mcontext1, outer_marker, level);
    return monolithic_part(f, message_headers, outer, mcontext1, outer_marker, outer_header_needed,
                           level);
}

} // namespace

int32_t da_boundary_do_marker(void *mcontext, void *wcontext1, da_write_line_routine write_line) {
    const auto *m = static_cast<const da_do_marker_context *>(mcontext);
    if (!m->marker) return OK;
    bigvstring line;
    int32_t v = OK;
    if (!m->line_end_taken) {
        orve::cs_sets(&line, "\n");
        v = write_line(wcontext1, &line);
        if (failed(v)) return v;
    }
    orve::cs_sets(&line, "--");
    orve::cs_append(&line, m->boundary_marker_raw.body, m->boundary_marker_raw.length);
    orve::cs_append(&line, "\n", 1);
    v = write_line(wcontext1, &line);
    if (failed(v)) return v;
    if (m->preblank) {
        orve::cs_sets(&line, "\n");
        v = write_line(wcontext1, &line);
        if (failed(v)) return v;
    }
    return OK;
}

int32_t da_null_do_marker(void *, void *, da_write_line_routine) {
    return OK;
}

int32_t da_convert(int32_t max_mime_levels, int32_t max_mime_parts, int32_t do_security,
                   int32_t do_vostrel, const he_header_read_options *header_read_options,
                   void *rcontext1_, da_read_line_routine read_line_, void *wcontext1_,
                   da_write_line_routine write_line_, da_process_part_routine process_part_,
                   vstring *reason_, bool debug_) {
    frame f;
    f.rcontext1 = rcontext1_;
    f.read_line = read_line_;
    f.wcontext1 = wcontext1_;
    f.write_line = write_line_;
    f.process_part = process_part_;
    f.reason = reason_;
    f.debug = debug_;
    int32_t v = da_init(&f.context, nullptr, true, 0);
    if (failed(v) || f.context == nullptr) return failed(v) ? v : 201;
    da_context *c = f.context;
    if (max_mime_levels != 0)
        c->max_levels = max_mime_levels < 0 ? -max_mime_levels : max_mime_levels;
    if (max_mime_parts != 0) c->max_parts = max_mime_parts < 0 ? -max_mime_parts : max_mime_parts;
    c->do_security = do_security;
    c->vostrel = do_vostrel;
    c->header_read_options = header_read_options;
    da_part kind = da_part_monolithic;
    v = da_down(&f.context, f.rcontext1, f.read_line, &kind);
    if (v != OK) {
        da_end(&f.context);
        return v == END ? OK : v;
    }
    f.message_number[0] = 0;
    f.message_number[1] = 0;
    f.message_number[2] = 1;
    he_line_buffer **top = f.context->level_bottom->headers;
    f.top_headers = top;
    fields none{};
    fields mine;
    own_fields(mine, none, top);
    v = inner_convert(f, kind, top, mine, nullptr, da_null_do_marker, 1, 1);
    if (!failed(v)) {
        v = da_up(&f.context, f.rcontext1, f.read_line);
        if (failed(v))
            fail(f, v, "Unexpected error when moving up a level");
        else
            f.result = OK;
    }
    da_end(&f.context);
    return f.result;
}
