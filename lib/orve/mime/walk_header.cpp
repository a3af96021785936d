/* walk_header.cpp - header analysis of the MIME walk: reading the header of the new bottom part
 * and classifying it (structure, transfer encoding, type, disposition, parameters), the
 * message and tunnel handling, the recognition of the legacy formats from their header lines,
 * and the labelling of RFC 1154 body parts with synthetic MIME lines.
 *
 * Functions (module-internal, walk_internal.h): get_header, analyze_header, set_message,
 * set_tunnel, analyze_rfc1154_encoding and the synthetic-line helpers.
 * Status: get_header leaves the descent through da_exit on a failed read other than 139.
 * Limits: a header keeps its first DA_HEADER_LINES lines (the empty line that ends it is always
 * fed); continuation pieces of over-long raw lines are dropped inside a header. A container is
 * opened only while max_parts and max_levels are above 0 and the depth is at most DA_MAX_DEPTH.
 * Values with an overflow chain are never used to recognise a legacy format. A multipart
 * whose boundary parameter is empty is read as RFC 934 encapsulation, as one without it.
 */
#include "mime/walk_internal.h"

#include "core/blanks.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "encoding/encdec.h"
#include "encoding/names.h"
#include "os/optionlist.h"
#include "syntax/datetime.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orve::da {
namespace {

constexpr std::string_view quickmail_mail_names[] = {
    "x-see-attachments",   "x-vostrel", "x-uuencode-apple-single", "x-macbinary",
    "x-uuencode-datafork", "x-binhex4"};
constexpr std::string_view novell_type_names[] = {"TEXT", "UNKNOWN", "MULTIPART"};

struct subtype_row {
    std::string_view name;
    da_structure structure;
    da_part part;
};
constexpr subtype_row multipart_subtypes[] = {
    {"mixed", da_multipart_mixed_front, da_part_mixed},
    {"parallel", da_multipart_parallel_front, da_part_parallel},
    {"alternative", da_multipart_alternative_front, da_part_alternative},
    {"digest", da_multipart_digest_front, da_part_digest},
    {"signed", da_multipart_signed_front, da_part_signed},
    {"encrypted", da_multipart_encrypted_front, da_part_encrypted},
    {"appledouble", da_multipart_appledouble_front, da_part_appledouble},
    {"header-set", da_multipart_header_set_front, da_part_header_set},
    {"report", da_multipart_report_front, da_part_report},
};

da_part &structured_of(da_descent *w) {
    static thread_local da_part dummy;
    return w->structured ? *w->structured : dummy;
}

void set_vs(vstring *v, std::string_view s) {
    cs_set(v, s.data(), static_cast<int32_t>(s.size()));
    v->length = static_cast<int32_t>(std::min<size_t>(s.size(), 256));
}

std::string_view value_of(const he_line_buffer *line) {
    return text(line->ltext);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
    return s;
}

// Blank compression of a text: leading and trailing blanks off, inner runs made one blank.
std::string squeezed(std::string_view s) {
    std::string out;
    bool blank = false;
    for (char ch : trimmed(s)) {
        if (is_white(ch)) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += ch;
    }
    return out;
}

// Element k (0-based) of a ';'-separated value, blanks compressed; empty when absent.
std::string element(std::string_view s, int k) {
    for (int i = 0; i < k; ++i) {
        const size_t at = s.find(';');
        if (at == std::string_view::npos) return {};
        s.remove_prefix(at + 1);
    }
    return squeezed(s.substr(0, s.find(';')));
}

void remove_types(he_line_buffer **h, std::initializer_list<he_line_types> types) {
    for (he_line_types t : types) he_unweave_header(t, h);
}

} // namespace

void put_option(option **list, const char *name, std::string_view value) {
    vstring n, v;
    initstrings(&n, name);
    set_vs(&v, value);
    put_option_string(list, &n, &v);
}

namespace {

// Reads element k of the RFC 1154 list and the other legacy tests' leading words.
bool equals_one(std::string_view v, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (same(v, n)) return true;
    return false;
}

bool starts_one(std::string_view v, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (starts(v, n)) return true;
    return false;
}

void free_line(bigvstring *p) {
    free(p);
}

} // namespace

bool has_overflow(const he_line_buffer *line) {
    return line != nullptr && line->lover != nullptr;
}

void set_file_name(da_level *l, const vstring &name) {
    put_option(&l->cparameters, "NAME", text(name));
    set_vs(&l->cdisposition, "attachment");
    put_option(&l->cdparameters, "filename", text(name));
}

void add_creation_date(da_level *l, const time_vector &when) {
    if (!when.valid) return;
    bigvstring date;
    date.length = 0;
    vstring charset;
    initstrings(&charset, "UNKNOWN");
    if (!he_encode_datetime(&when, &date, true, false, &charset)) return;
    if (l->cdisposition.length == 0) set_vs(&l->cdisposition, "attachment");
    put_option(&l->cdparameters, "creation-date", text(date));
}

void add_type_line(da_context *c, da_level *l, he_line_types type) {
    bigvstring line;
    bigvstringl *over = nullptr;
    if (type == he_content_type)
        put_content_type(&l->ctype, &l->csubtype, l->cparameters, &line, &over, &c->control);
    else
        put_content_disposition(&l->cdisposition, l->cdparameters, &line, &over, &c->control);
    he_add_bigvstring_header(&line, type, type, false, over, l->headers);
}

void add_encoding_line(da_level *l) {
    bigvstring line;
    put_content_encoding(&line, l->encoding);
    he_add_bigvstring_header(&line, he_content_transfer_encoding, he_content_transfer_encoding,
                             false, nullptr, l->headers);
}

[[gnu::noinline]] void get_header(da_descent *w, bool skip_blanks, bool stop_on_bogon) {
    da_context *c = w->context;
    da_level *b = c->level_bottom;
    std::unique_ptr<bigvstring, decltype(&free_line)> holder(
        static_cast<bigvstring *>(xmalloc(sizeof(bigvstring))), &free_line);
    bigvstring *line = holder.get();
    auto read = [&]() {
        const int32_t st = da_rtxt_internal(&w->context, line, w->rcontext1, w->read_line);
        if (!failed(st) && (c->header_strictness & 1)) bigtrim_blanks(line);
        return st;
    };
    int32_t st = read();
    b->empty_header = false;
    while (skip_blanks && !failed(st) && line->length == 0) {
        b->empty_header = true;
        st = read();
    }
    if (b->headers == nullptr) b->headers = new_header_store();
    he_dispose_header(b->headers);
    he_state *ps = nullptr;
    int32_t lines = 0;
    for (;;) {
        if (failed(st)) line->length = 0;
        const bool piece = !failed(st) && c->cont;
        const bool empty = line->length == 0 && !piece;
        if (!piece && (empty || lines < DA_HEADER_LINES)) {
            line->body[line->length] = '\n';
            he_push_header(&ps, b->headers, line->body, line->length + 1, c->header_read_options);
        }
        if (!piece) ++lines;
        if (empty) break;
        st = read();
        if (stop_on_bogon && !failed(st) && !c->cont && line->length > 0 &&
            memchr(line->body, ':', static_cast<size_t>(line->length)) == nullptr &&
            !is_white(line->body[0])) {
            da_level *to = b->prev ? b->prev : b;
            bigvstringl *node = make_node(line->body, line->length, DA_REPLY_OK, false);
            cs_catchar(&node->val, '\n');
            node->ptr = reinterpret_cast<void *>(2); // captured already
            push_front(&to->pending, node);
            he_push_header(&ps, b->headers, "\n", 1, c->header_read_options);
            break;
        }
    }
    he_dispose_state(&ps);
    if (failed(st) && st != DA_REPLY_EOF) throw da_exit{st};
}

void set_message(da_descent *w) {
    da_level *l = w->context->level_bottom;
    da_part &s = structured_of(w);
    switch (w->context->message_handling) {
    case da_message_delete:
        l->structure = da_multipart_skip;
        s = da_part_message;
        break;
    case da_message_top:
    case da_message_merge:
        l->structure = da_multipart_top_front;
        s = da_part_mixed;
        break;
    case da_message_bottom:
        l->structure = da_multipart_bottom_front;
        s = da_part_mixed;
        break;
    default:
        l->structure = da_multipart_message;
        s = da_part_message;
        break;
    }
}

void set_tunnel(da_descent *w) {
    da_level *l = w->context->level_bottom;
    l->structure = w->context->multipart_handling == da_multipart_flatten ? da_multipart_tunnel_skip
                                                                          : da_multipart_tunnel;
    structured_of(w) = da_part_tunnel;
}

[[gnu::noinline]] void analyze_rfc1154_encoding(da_descent *w, da_level *level) {
    da_context *c = w->context;
    if (level->partlist.ptype != da_part_list_rfc1154 || level->partlist.u.rfc1154 == nullptr)
        return;
    da_rfc1154_part *p = level->partlist.u.rfc1154;
    da_level *b = c->level_bottom;
    const std::string_view kw = text(p->keyword);
    bool typed = true;
    if (same(kw, "MESSAGE")) {
        set_message(w);
        b->message = true;
        set_vs(&b->ctype, "message");
        set_vs(&b->csubtype, "rfc822");
    } else if (same(kw, "HEX") || same(kw, "UUENCODE")) {
        b->encoding = same(kw, "HEX") ? ce_hexadecimal : ce_uuencode;
        set_vs(&b->ctype, "APPLICATION");
        set_vs(&b->csubtype, "OCTET-STREAM");
    } else if (same(kw, "TEXT")) {
        set_vs(&b->ctype, "TEXT");
        set_vs(&b->csubtype, "PLAIN");
    } else {
        typed = false;
    }
    if (typed) {
        if (p->filename.length > 0) set_file_name(b, p->filename);
        add_creation_date(b, p->creation_date);
        if (b->ctype.length > 0) add_type_line(c, b, he_content_type);
        if (b->encoding > 0) add_encoding_line(b);
        if (b->cdisposition.length > 0) add_type_line(c, b, he_content_disposition);
    }
    da_dispose_part(&w->context, level, false);
}

namespace {

// The part whose header analyze_header is classifying, and how it was asked to.
struct header_scan {
    da_context *c;
    da_level *l;
    he_line_buffer **h;
    da_part &s; // the kind of part recorded for the caller
    da_descent *w;
    bool is_message;
    bool remove_headers;
};

// Marks the part structured as `structure` (a `part`), dropping `type` from the header when
// the caller asked for recognised lines to go.
void mark_legacy(header_scan &a, da_structure structure, da_part part, he_line_types type) {
    a.l->structure = structure;
    a.s = part;
    if (a.remove_headers) he_unweave_header(type, a.h);
}

// A container beyond the part, level or depth limits is read as one monolithic part; a
// container's own type lines go when asked; a monolithic binary body read raw is carried
// on base64-encoded.
void finish_analysis(header_scan &a) {
    da_context *c = a.c;
    da_level *l = a.l;
    if (l->structure != da_multipart_monolithic &&
        (c->max_parts < 1 || c->max_levels < 1 || c->depth > DA_MAX_DEPTH)) {
        if (c->max_parts < 1) c->max_exceeded |= 1;
        if (c->max_levels < 1 || c->depth > DA_MAX_DEPTH) c->max_exceeded |= 2;
        l->structure = da_multipart_monolithic;
        a.s = da_part_monolithic;
    }
    if (l->structure != da_multipart_monolithic) {
        if (a.remove_headers)
            remove_types(a.h, {he_message_type, he_content_type, he_content_transfer_encoding,
                               he_content_disposition});
        return;
    }
    if ((l->encoding == ce_binary || l->encoding == ce_compressed_binary) && c->binary_input == 1 &&
        c->ups_needed == 0) {
        c->binary_input = 2;
        raw_restore(c);
        vstring none;
        none.length = 0;
        encdec_init(&l->encdec_data_encode, true, ce_base64, encdec_term_NONE, 80, &none);
        l->encoding = l->encoding == ce_binary ? ce_base64 : ce_compressed_base64;
        l->initial = true; // the first raw block may start with a delimiter
        he_unweave_header(he_content_transfer_encoding, a.h);
        add_encoding_line(l);
    }
}

// The Quickmail and Yav Content-Type values that name a legacy container.
bool legacy_content_type(header_scan &a, std::string_view v) {
    for (size_t i = 0; i < std::size(quickmail_mail_names); ++i) {
        if (!same(v, quickmail_mail_names[i])) continue;
        trace(a.c, "  Quickmail header detected.\n");
        mark_legacy(a,
                    i == 2   ? da_quicksing_mail_front
                    : i == 3 ? da_quickmacb_mail_front
                             : da_quickmail_mail_front,
                    da_part_mixed, he_content_type);
        return true;
    }
    if (same(v, "x-yav-attachment")) {
        trace(a.c, "  Yav header detected.\n");
        mark_legacy(a, da_multipart_yav_front, da_part_mixed, he_content_type);
        return true;
    }
    return false;
}

// The type from Content-Type (or a Message-Type line). False when the analysis ends here:
// a legacy container named there, or a type line that gives no type.
bool read_type_fields(header_scan &a) {
    da_level *l = a.l;
    if (const he_line_buffer *ct = a.h[he_content_type]) {
        if (!has_overflow(ct) && legacy_content_type(a, trimmed(value_of(ct)))) return false;
        get_content_type(&ct->ltext, ct->lover, &l->ctype, &l->csubtype, &l->cparameters);
        return l->ctype.length != 0;
    }
    if (const he_line_buffer *mt = a.h[he_message_type]) {
        bigvstring plain;
        bigvstringl *over = nullptr;
        bigcompress_comments(&mt->ltext, mt->lover, &plain, &over);
        if (over) {
            dispose_bigvstringl_list(&over);
            return false;
        }
        const std::string v = squeezed(text(plain));
        if (v.empty() || v.size() > 256) return false;
        set_vs(&l->ctype, v);
    }
    return true;
}

// A multipart with a boundary, by its subtype: a known structure (undigested, or kept whole
// where signed, encrypted or double parts are not opened), or an unknown one. The boundary
// parameter becomes the delimiter and the others the container's parameters.
void classify_multipart(header_scan &a, std::string_view subtype, vstring *name,
                        const bigvstring &boundary) {
    da_context *c = a.c;
    da_level *l = a.l;
    const subtype_row *row = nullptr;
    for (const subtype_row &r : multipart_subtypes)
        if (same(subtype, r.name)) row = &r;
    if (row == nullptr) {
        l->structure = da_multipart_unknown_front;
        a.s = da_part_unknown;
        copyvstring(&c->multipart_subtype, &l->csubtype);
    } else if (row->part == da_part_digest && c->message_handling != da_message_keep) {
        l->structure = da_multipart_undigest_front;
        a.s = da_part_mixed;
    } else if ((row->part == da_part_signed || row->part == da_part_encrypted) && !c->do_security) {
        l->structure = da_multipart_monolithic;
        a.s = da_part_monolithic;
    } else if ((row->part == da_part_appledouble || row->part == da_part_header_set) &&
               !c->do_double) {
        l->structure = da_multipart_monolithic;
        a.s = da_part_monolithic;
    } else {
        l->structure = row->structure;
        a.s = row->part;
    }
    if (a.s == da_part_monolithic) return;
    if (a.is_message && a.h[he_x_dmw_body_names]) {
        build_dmw_partlist(c, l);
        if (a.remove_headers) he_unweave_header(he_x_dmw_body_names, a.h);
    }
    initstrings(&l->boundary1, "--");
    catnchar(&l->boundary1, boundary.body, boundary.length);
    delete_option(l->cparameters, name);
    c->multipart_parameters = l->cparameters;
    l->cparameters = nullptr;
}

// A part with a type: multipart (without a boundary, RFC 934 or AT&T Mail encapsulation),
// message/rfc822, an application/mime tunnel or a headers-only text part.
void classify_type(header_scan &a) {
    da_context *c = a.c;
    da_level *l = a.l;
    const std::string_view type = text(l->ctype), subtype = text(l->csubtype);
    if (same(type, "multipart") || same(type, "MULTIPLE PART")) {
        trace(c, "  Multiple bodypart header detected.\n");
        vstring name;
        initstrings(&name, "boundary");
        bigvstring boundary;
        boundary.length = 0;
        option *scan = l->cparameters;
        if (get_option_bigstring(&scan, &name, &boundary) && boundary.length > 0) {
            classify_multipart(a, subtype, &name, boundary);
        } else {
            const he_line_buffer *from = a.h[he_from];
            l->structure = from && contains_nocase(value_of(from), "attmail")
                               ? da_multipart_attmail_front
                               : da_multipart_rfc934_front;
            a.s = da_part_mixed;
        }
    } else if (same(type, "message") && same(subtype, "rfc822")) {
        trace(c, "  Message bodypart header detected.\n");
        c->multipart_parameters = l->cparameters;
        l->cparameters = nullptr;
        set_message(a.w);
    } else if (same(type, "APPLICATION") && same(subtype, "MIME")) {
        trace(c, "  Tunnel bodypart header detected.\n");
        set_tunnel(a.w);
    } else if (c->do_message_headers && same(type, "TEXT") && same(subtype, "RFC822-HEADERS")) {
        l->structure = da_multipart_message_headers;
        a.s = da_part_message_headers;
    }
}

// An RFC 1154 Encoding line: several body parts make a container, one labels the part.
bool legacy_rfc1154(header_scan &a) {
    da_level *l = a.l;
    if (!(a.c->interpret_encoding && a.h[he_encoding] && build_rfc1154_partlist(a.c, l)))
        return false;
    int entries = 0;
    for (const da_rfc1154_part *p = l->partlist.u.rfc1154; p; p = p->next) ++entries;
    if (entries > 1) {
        l->structure = da_multipart_rfc1154_front;
        a.s = da_part_mixed;
    } else {
        analyze_rfc1154_encoding(a.w, l);
    }
    if (a.remove_headers) remove_types(a.h, {he_encoding, he_x_mailer, he_x_ms_attachment});
    return true;
}

// A NeXT attachment line: a tar archive container or a Quickmail-like one.
bool legacy_next(header_scan &a) {
    const he_line_buffer *next = a.h[he_next_attachment];
    if (next == nullptr) return false;
    mark_legacy(a,
                contains_nocase(value_of(next), ".tar") ? da_multipart_next_front
                                                        : da_quickmail_mail_front,
                da_part_mixed, he_next_attachment);
    return true;
}

// A Novell part's transfer encoding, where its own line gives one; false when that encoding
// is unknown.
bool novell_encoding(header_scan &a) {
    da_level *l = a.l;
    const he_line_buffer *xe = a.h[he_x_nvl_content_xfer_encoding];
    if (!(identity_encoding(l->encoding) && xe && !has_overflow(xe))) return true;
    l->encoding = get_content_encoding(&xe->ltext);
    if (l->encoding == ce_unknown) return false;
    if (l->encoding > 0) {
        he_unweave_header(he_content_transfer_encoding, a.h);
        add_encoding_line(l);
    }
    return true;
}

// A Novell part's type from the first element of its type line (`v`): text with its
// character set, unknown bytes, or a container whose boundary is the third element and
// whose second says parallel or mixed. False (encoding cleared) for a container without one.
bool novell_type(header_scan &a, std::string_view kind, std::string_view v) {
    da_level *l = a.l;
    if (same(kind, "TEXT")) {
        set_vs(&l->ctype, "TEXT");
        set_vs(&l->csubtype, "PLAIN");
        if (const he_line_buffer *cs = a.h[he_x_nvl_content_charset]) {
            const std::string charset = squeezed(value_of(cs));
            if (!charset.empty()) put_option(&l->cparameters, "CHARSET", charset);
        }
        return true;
    }
    if (same(kind, "UNKNOWN")) {
        set_vs(&l->ctype, "APPLICATION");
        set_vs(&l->csubtype, "OCTET-STREAM");
        return true;
    }
    const std::string boundary = element(v, 2);
    if (boundary.empty()) {
        l->encoding = 0;
        return false;
    }
    initstrings(&l->boundary1, "--");
    catnchar(&l->boundary1, boundary.data(), static_cast<int32_t>(boundary.size()));
    set_vs(&l->ctype, "multipart");
    l->structure = da_multipart_novell_front;
    const std::string second = element(v, 1);
    const bool parallel = second.size() == 3 && (second[2] == 'P' || second[2] == 'p');
    set_vs(&l->csubtype, parallel ? "parallel" : "mixed");
    a.s = parallel ? da_part_parallel : da_part_mixed;
    return true;
}

// A Novell content-type line naming one of its three kinds labels the part (type, encoding,
// file name), and its lines are removed or a Content-Type line added.
bool legacy_novell(header_scan &a) {
    const he_line_buffer *nvl = a.h[he_x_nvl_content_type];
    if (nvl == nullptr) return false;
    const std::string v(value_of(nvl));
    const std::string kind = element(v, 0);
    if (!equals_one(kind, {novell_type_names[0], novell_type_names[1], novell_type_names[2]}))
        return false;
    trace(a.c, "  Valid Novell content type header detected.\n");
    if (!novell_encoding(a) || !novell_type(a, kind, v)) return true;
    if (const he_line_buffer *fn = a.h[he_x_nvl_content_filename]) {
        const std::string name = squeezed(value_of(fn));
        if (!name.empty()) {
            vstring n;
            set_vs(&n, name);
            set_file_name(a.l, n);
        }
    }
    if (a.remove_headers) {
        remove_types(a.h,
                     {he_x_nvl_content_type, he_x_nvl_content_charset, he_x_nvl_content_filename,
                      he_x_nvl_content_mod_date, he_x_nvl_content_xfer_encoding});
    } else {
        he_unweave_header(he_content_type, a.h);
        add_type_line(a.c, a.l, he_content_type);
    }
    return true;
}

// A Microsoft Mail (or PMail) attachment list makes the container where its part list can
// be built; `marker` is the line that announced it.
bool microsoft_mail_list(header_scan &a, bool pmail, he_line_types marker) {
    if (!build_microsoft_mail_partlist(a.c, a.l, pmail)) return false;
    a.l->structure = da_microsoft_mail_front;
    a.s = da_part_mixed;
    if (a.remove_headers) remove_types(a.h, {he_x_mailer, marker});
    return true;
}

// The mail programs an X-Mailer line names whose attachments make a container.
bool legacy_mailer(header_scan &a) {
    da_context *c = a.c;
    he_line_buffer **h = a.h;
    const he_line_buffer *xm = h[he_x_mailer];
    if (xm == nullptr || has_overflow(xm)) return false;
    const std::string_view v = trimmed(value_of(xm));
    if (h[he_x_ms_attachment] && starts(v, "Microsoft Mail V3.0")) {
        trace(c, "  Microsoft Mail header detected.\n");
        if (microsoft_mail_list(a, false, he_x_ms_attachment)) return true;
    }
    if (h[he_x_pmuue] && starts_one(v, {"Pmail V3.0", "Pegasus Mail/Windows"})) {
        trace(c, "  PMail header detected.\n");
        if (microsoft_mail_list(a, true, he_x_pmuue)) return true;
    }
    if (starts_one(v, {"PATHWORKS Mail V4.0", "PATHWORKS Mail V4.1"})) {
        trace(c, "  PATHWORKS Mail header detected.\n");
        mark_legacy(a, da_pathworks_mail_front, da_part_mixed, he_x_mailer);
        return true;
    }
    if (starts(v, "BWMail for Windows")) {
        trace(c, "  Random Quickmail-like header detected.\n");
        mark_legacy(a, da_quickmail_mail_front, da_part_mixed, he_x_mailer);
        return true;
    }
    return false;
}

// Classifies the part by its header: transfer encoding, disposition and type first; a part
// without a type by the legacy formats' own lines.
void classify_part(header_scan &a) {
    da_context *c = a.c;
    da_level *l = a.l;
    he_line_buffer **h = a.h;
    if (c->vostrel < 0) {
        l->encoding = ce_unknown;
        return;
    }
    if (const he_line_buffer *cte = h[he_content_transfer_encoding])
        l->encoding =
            has_overflow(cte) ? content_encodings(ce_unknown) : get_content_encoding(&cte->ltext);
    if (l->encoding == ce_unknown || a.w->our_structure == da_multipart_message_headers) return;
    if (const he_line_buffer *cd = h[he_content_disposition])
        get_content_disposition(&cd->ltext, cd->lover, &l->cdisposition, &l->cdparameters);
    if (!read_type_fields(a)) return;
    if (!text(l->ctype).empty()) return classify_type(a);
    if (legacy_rfc1154(a) || legacy_next(a) || legacy_novell(a) || legacy_mailer(a)) return;
    if (a.is_message) {
        if (c->vostrel > 0) {
            l->structure = da_quickmail_mail_front;
            a.s = da_part_mixed;
        } else if (l->encoding == 0 && h[he_mime_version] == nullptr) {
            l->labelled = false;
        }
    }
}

} // namespace

[[gnu::noinline]] void analyze_header(da_descent *w, bool is_message, bool remove_headers) {
    da_context *c = w->context;
    da_level *l = c->level_bottom;
    l->labelled = true;
    dispose_options(&c->multipart_parameters);
    dispose_options(&l->cparameters);
    dispose_options(&l->cdparameters);
    l->ctype.length = l->csubtype.length = l->cdisposition.length = 0;
    if (l->headers == nullptr) l->headers = new_header_store();
    header_scan a{c, l, l->headers, structured_of(w), w, is_message, remove_headers};
    classify_part(a);
    finish_analysis(a);
}

} // namespace orve::da
