/* walk_legacy.cpp - the descent in the legacy attachment containers: RFC 1154 body parts, NeXT
 * tar attachments, Novell multiparts, Microsoft Mail and Pegasus Mail, PATHWORKS Mail, the
 * Quickmail-like embedded attachments (uuencode begin lines and BinHex markers in plain text),
 * x-yav-attachment bodies and attmail texts.
 *
 * Header analysis (walk_header.cpp) gives a part one of the container structures 2, 3, 30-33
 * and 38-66; the descent hands those to legacy_descent, registered with da_set_down_legacy
 * when the library loads. Each call returns as da_down_preamble does: 9 with the next part
 * pushed (its `structured` kind set), 139 when the container has no further part, or the
 * failure of a read other than the end of data (levels already pushed stay for da_end). The
 * end of every child is decided by the reader's rules (walk_reader.cpp), which match the
 * wildcard patterns kept here in boundary1 and boundary2.
 *
 * Attachment parts get synthetic MIME lines (Content-type, Content-disposition when set,
 * Content-transfer-encoding) made from the level's fields by the field writers, which drop
 * CR, LF and NUL: names taken from begin lines, markers, part lists and tar headers reach
 * header lines only that way. A file name put into a wildcard pattern is quoted, so that its
 * "*", "%" and "\" stand for themselves.
 *
 * analyze_tar labels the next member of a NeXT tar attachment; the container's decoder hands
 * on bytes (no line-end translation, which would corrupt a binary archive), and a container
 * whose archive yields no member header ends without a part. analyze_yav_header labels the
 * parts of an x-yav-attachment body and tells how each ends; a line or byte count that is
 * negative or past 32 bits is unusable (the part then ends at a line of ten hyphens).
 *
 * Limits: every loop reads the container, so each ends with the container's text; blank lines
 * skipped between parts cost no level. Patterns live in 256-character vstrings: a name too
 * long for its pattern leaves the begin line unmatched (the attachment stays in the text).
 */
#include "mime/walk_internal.h"

#include "charset/charset.h"
#include "core/blanks.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "encoding/encdec.h"
#include "os/optionlist.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orve::da {
namespace {

// Patterns of the container states ("\@" marks an element as not saved).
constexpr const char *begin_named = "begin \\@o%\\@o* \\@t*"; // followed by a file name
constexpr const char *begin_any = "begin \\@o%\\@o* \\@t**";  // saves the file name
constexpr const char *binhex_marker = "(This file must be converted with BinHex 4.0)\\@t*";
constexpr const char *binhex_line = "(This file must be converted with BinHex 4.0)";
constexpr const char *end_line = "end\\@t*";
constexpr const char *pathworks_marker = "\x02\x02\x02+++Binary Attachment:\\@t**";
constexpr const char *ten_hyphens = "----------\\@t**";
constexpr const char *attmail_marker = "Content-Type:\\@t**";

// Which marker ended a Quickmail-like text part (the length word of boundary2).
constexpr int32_t marker_begin = 1;
constexpr int32_t marker_binhex = 2;

// How an x-yav-attachment part ends (analyze_yav_header).
constexpr int yav_by_lines = 1;
constexpr int yav_by_hyphens = 2;
constexpr int yav_by_bytes = 3;

constexpr std::string_view yav_data_type_names[] = {"MESSAGE", "POSTSCRIPT", "TEXT"};
constexpr std::string_view yav_encoding_names[] = {"UUENCODE", "COMPRESS", "BTOA"};
constexpr std::string_view yav_text_type_names[] = {"ASCII", "LATIN-1"};

void set_text(vstring *v, std::string_view s) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), 256));
    cs_set(v, s.data(), n);
}

void set_type(da_level *l, const char *type, const char *subtype) {
    initstrings(&l->ctype, type);
    initstrings(&l->csubtype, subtype);
}

// The begin pattern for one file name, the name's wildcard characters quoted.
void begin_for(vstring *pattern, const vstring &name) {
    initstrings(pattern, begin_named);
    for (char ch : text(name)) {
        if (ch == '*' || ch == '%' || ch == '\\') catchar(pattern, '\\');
        catchar(pattern, ch);
    }
}

int32_t effective(const bigvstring &line) {
    int32_t n = cs_len(&line);
    while (n > 0 && is_white(line.body[n - 1])) --n;
    return n;
}

bool blank(const bigvstring &line) {
    return effective(line) == 0;
}

// Matches a container pattern against a whole line (trailing blanks left out), case kept;
// with `saved`, the first saved wildcard's text, blanks compressed.
bool matches(const vstring &p, const bigvstring &line, vstring *saved = nullptr) {
    const int32_t quote = (effective(line) << 9) | '\\';
    vstringl *wild = nullptr;
    const bool hit = bigmatch_wild(&p, &line, false, saved != nullptr, quote, &wild);
    if (hit && saved) {
        saved->length = 0;
        if (wild) compress_blanks(&wild->val, saved);
    }
    dispose_vstringl_list(&wild);
    return hit;
}
bool matches(const char *pattern, const bigvstring &line, vstring *saved = nullptr) {
    vstring p;
    initstrings(&p, pattern);
    return matches(p, line, saved);
}

// The next line of the container itself (it is the bottom level while no child is open).
int32_t read_container(da_descent *w, bigvstring *line) {
    return da_rtxt_internal(&w->context, line, w->rcontext1, w->read_line);
}

// A line put back in front of a level's pending lines.
void put_back(da_level *l, const char *p, int32_t n, bool cont = false) {
    push_front(&l->pending, make_node(p, n, DA_REPLY_OK, cont));
}
void put_back(da_level *l, const bigvstring &line, bool cont = false) {
    put_back(l, line.body, cs_len(&line), cont);
}
void put_back_begin(da_level *l, const vstring &name) {
    bigvstring line;
    biginitstrings(&line, "begin 600 ");
    cs_append(&line, name.body, cs_len(&name));
    put_back(l, line);
}

// Content-type, Content-disposition (when one is set) and Content-transfer-encoding lines made
// from the attachment level's fields.
void attachment_header(da_context *c, da_level *l, content_encodings encoding) {
    l->encoding = encoding;
    add_type_line(c, l, he_content_type);
    if (l->cdisposition.length > 0) add_type_line(c, l, he_content_disposition);
    if (l->encoding > 0) add_encoding_line(l);
}

void name_pair(da_level *l, const vstring &name) {
    if (name.length > 0) set_file_name(l, name);
}

da_microsoft_mail_part *first_attachment(da_level *c) {
    return c->partlist.ptype == da_part_list_microsoft_mail ? c->partlist.u.microsoft_mail
                                                            : nullptr;
}

da_rfc1154_part *first_body_part(da_level *c) {
    return c->partlist.ptype == da_part_list_rfc1154 ? c->partlist.u.rfc1154 : nullptr;
}

// No child after all: the end its read met goes with it.
int32_t no_child(da_descent *w) {
    da_context *c = w->context;
    if (c->ups_needed > 0) --c->ups_needed;
    da_dispose_level(&w->context);
    return DA_REPLY_EOF;
}

// ---- header values of x-yav-attachment parts ---------------------------------------------

// A line's value without comments, blanks compressed; nothing when it does not fit one line.
std::optional<std::string> clean(const he_line_buffer *line) {
    bigvstring plain;
    bigvstringl *over = nullptr;
    bigcompress_comments(&line->ltext, line->lover, &plain, &over);
    if (over) {
        dispose_bigvstringl_list(&over);
        return std::nullopt;
    }
    bigcompress_blanks(&plain, &plain);
    return std::string(text(plain));
}

// The first present of the given line types.
using line_type = std::optional<he_line_types>;
line_type first_present(he_line_buffer **h, std::initializer_list<he_line_types> types) {
    for (he_line_types t : types)
        if (h[t]) return t;
    return std::nullopt;
}

void drop_used(da_context *c, he_line_buffer **h, line_type t) {
    if (c->remove && t) he_unweave_header(*t, h);
}

// The row of a keyword table that equals v (ASCII case ignored).
template <size_t N> bool in_table(std::string_view v, const std::string_view (&rows)[N], size_t *row) {
    for (size_t i = 0; i < N; ++i) {
        if (same(v, rows[i])) {
            *row = i;
            return true;
        }
    }
    return false;
}

// A count from a length header: digits after an optional sign, a blank or the end after them.
// Negative values and values past 32 bits are refused.
std::optional<int32_t> count_of(const std::string &v) {
    if (v.empty() || v.find_first_of("0123456789") == std::string::npos) return std::nullopt;
    vstring s;
    set_text(&s, v);
    int32_t pos = 1 | 1024; // no radix form
    int32_t n = 0;
    static constexpr byte_set blank_only = byte_set_of(" ");
    if (!getnum(&s, &pos, &n, blank_only) || n < 0) return std::nullopt;
    return n;
}

// Encoding elements: UUENCODE, COMPRESS, BTOA, split at ","; -1 for a combination that makes
// no sense or an unknown element.
int32_t yav_encoding(std::string_view v) {
    int32_t encoding = 0;
    bool compress = false, have = false;
    while (true) {
        const size_t comma = v.find(',');
        std::string element(v.substr(0, comma));
        vstring e;
        set_text(&e, element);
        compress_blanks(&e, &e);
        size_t row = 0;
        if (e.length > 0) {
            if (!in_table(text(e), yav_encoding_names,
                          &row))
                return ce_unknown;
            if (row == 0) { // UUENCODE
                if (have) return ce_unknown;
                encoding = compress ? ce_compressed_uuencode : ce_uuencode;
                have = true;
            } else if (row == 1) { // COMPRESS
                if (have || compress) return ce_unknown;
                compress = true;
            } else { // BTOA
                if (have || compress) return ce_unknown;
                encoding = ce_btoa;
                have = true;
            }
        }
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return encoding;
}

// Labels the bottom level L of an x-yav-attachment container C from its header; the result
// tells how L ends (by lines, by a line of ten hyphens, by bytes).
int analyze_yav_header(da_descent *w) {
    da_context *c = w->context;
    da_level *l = c->level_bottom;
    da_level *container = l->prev;
    he_line_buffer **h = l->headers;
    l->labelled = true;
    dispose_options(&l->cparameters);
    dispose_options(&l->cdparameters);
    l->ctype.length = l->csubtype.length = l->cdisposition.length = 0;

    // 1. Encoding.
    int32_t encoding = 0;
    const line_type et = first_present(
        h, {he_x_yav_encoding_info, he_x_yav_content_encoding, he_encoding_info, he_content_encoding});
    if (et) {
        const std::optional<std::string> v = clean(h[*et]);
        encoding = v ? yav_encoding(*v) : ce_unknown;
        if (encoding != ce_unknown) drop_used(c, h, et);
    }
    const auto identity = [&] { return encoding == ce_none || encoding == ce_8bit || encoding == ce_7bit; };

    // 2. Type.
    if (encoding == ce_unknown) {
        encoding = 0;
        set_type(l, "TEXT", "PLAIN");
    } else {
        bool typed = false;
        const line_type tt = first_present(h, {he_x_yav_data_type, he_data_type});
        const std::optional<std::string> v =
            tt ? clean(h[*tt]) : std::optional<std::string>();
        size_t row = 0;
        if (v && in_table(*v, yav_data_type_names,
                          &row)) {
            typed = true;
            if (row == 0) {
                set_message(w);
                l->message = true;
                set_type(l, "message", "rfc822");
            } else if (row == 1) {
                set_type(l, "APPLICATION", "POSTSCRIPT");
            } else {
                set_type(l, "TEXT", "PLAIN");
                const line_type ct = first_present(h, {he_x_yav_text_type, he_text_type});
                if (ct) {
                    const std::optional<std::string> cs = clean(h[*ct]);
                    size_t k = 0;
                    if (cs && in_table(*cs, yav_text_type_names, &k))
                        put_option(&l->cparameters, "CHARSET", k == 0 ? "US-ASCII" : "ISO-8859-1");
                    else if (cs && !cs->empty() && cs->size() <= 256)
                        put_option(&l->cparameters, "CHARSET", *cs);
                    drop_used(c, h, ct);
                }
            }
        } else if (v && !v->empty() && v->size() <= 256 && !identity()) {
            typed = true;
            set_type(l, "APPLICATION", "OCTET-STREAM");
            put_option(&l->cparameters, "TYPE", *v);
        }
        if (typed)
            drop_used(c, h, tt);
        else if (identity())
            set_type(l, "TEXT", "PLAIN");
        else
            set_type(l, "APPLICATION", "OCTET-STREAM");
    }
    l->encoding = static_cast<content_encodings>(encoding);

    // 3. Name.
    const line_type nt = first_present(h, {he_x_yav_data_name, he_data_name});
    if (nt) {
        const std::optional<std::string> v = clean(h[*nt]);
        if (v && !v->empty() && v->size() <= 256) {
            vstring name;
            set_text(&name, *v);
            set_file_name(l, name);
            drop_used(c, h, nt);
        }
    }

    // 4. The MIME lines.
    he_unweave_header(he_content_transfer_encoding, h);
    if (l->encoding > 0) add_encoding_line(l);
    he_unweave_header(he_content_type, h);
    add_type_line(c, l, he_content_type);
    if (l->cdisposition.length > 0) {
        he_unweave_header(he_content_disposition, h);
        add_type_line(c, l, he_content_disposition);
    }

    // 5. How the part ends.
    int how = yav_by_hyphens;
    const line_type lt = first_present(h, {he_x_yav_content_lines, he_content_lines});
    if (lt) {
        const std::optional<std::string> v = clean(h[*lt]);
        const std::optional<int32_t> n = v ? count_of(*v) : std::nullopt;
        if (n) {
            container->count = *n;
            how = yav_by_lines;
            drop_used(c, h, lt);
        }
    } else {
        const line_type bt = first_present(h, {he_x_yav_content_length, he_content_length});
        if (bt) {
            const std::optional<std::string> v = clean(h[*bt]);
            const std::optional<int32_t> n = v ? count_of(*v) : std::nullopt;
            if (n) {
                container->count = *n;
                how = yav_by_bytes;
                drop_used(c, h, bt);
            }
        }
    }

    // 6. The description.
    if (h[he_content_description] == nullptr) {
        const line_type dt = first_present(h, {he_x_yav_data_description, he_data_description});
        if (dt) {
            const he_line_buffer *d = h[*dt];
            bigvstringl *over = nullptr;
            bigvstring first;
            copy_over(&first, &d->ltext, &over, d->lover, false, nullptr);
            he_add_bigvstring_header(&first, he_content_description, he_content_description, false,
                                     over, h);
            he_unweave_header(*dt, h);
        }
    }
    return how;
}

void yav_state(da_level *container, int how) {
    switch (how) {
    case yav_by_lines:
        container->structure = da_multipart_yav_middle1;
        break;
    case yav_by_bytes:
        container->structure = da_multipart_yav_middle3;
        break;
    default:
        container->structure = da_multipart_yav_middle2;
        initstrings(&container->boundary1, ten_hyphens);
        container->boundary2.length = 0;
        break;
    }
}

// ---- NeXT tar members --------------------------------------------------------------------

bool ends_with(std::string_view name, std::string_view ext) {
    return name.size() >= ext.size() && same(name.substr(name.size() - ext.size()), ext);
}

// Labels the bottom level as the next member of the archive: 9, or 139 when the archive has
// no further member (the child is then disposed), or a read failure.
int32_t analyze_tar(da_descent *w) {
    da_context *c = w->context;
    da_level *l = c->level_bottom;
    set_type(l, "APPLICATION", "OCTET-STREAM");
    heap_line line;
    int32_t st;
    do {
        st = da_rtxt_internal(&w->context, line.p, w->rcontext1, w->read_line);
    } while (!failed(st) && st != DA_TAR_HEADER);
    if (st != DA_TAR_HEADER) return st == DA_REPLY_EOF ? no_child(w) : st;
    vstring name;
    name.length = 0;
    for (int32_t i = 0; i < 100 && i < cs_len(line.p) && line.p->body[i] != '\0'; ++i)
        if (line.p->body[i] != ' ') name.body[name.length++] = line.p->body[i];
    content_encodings encoding = ce_base64;
    if (name.length > 0) {
        set_file_name(l, name);
        const std::string_view n = text(name);
        if (ends_with(n, ".rtf")) {
            set_type(l, "APPLICATION", "RTF");
            encoding = ce_none;
        } else if (ends_with(n, ".tiff")) {
            set_type(l, "IMAGE", "TIFF");
        } else if (ends_with(n, ".wp")) {
            set_type(l, "APPLICATION", "WORDPERFECT5.1");
        }
    }
    attachment_header(c, l, encoding);
    return DA_REPLY_OK;
}

// ---- the states --------------------------------------------------------------------------

// A Quickmail-like attachment part, its marker just seen (47, 52, 57).
int32_t embedded_attachment(da_descent *w, da_level *container) {
    da_context *c = w->context;
    const da_structure middle1 = container->structure;
    const bool binhex = container->boundary2.length == marker_binhex;
    vstring name;
    copyvstring(&name, &container->boundary1);
    container->boundary2.length = 0;
    if (binhex) {
        bigvstring marker;
        biginitstrings(&marker, binhex_line);
        put_back(container, marker);
        container->boundary1.length = 0;
        container->structure = static_cast<da_structure>(middle1 + 2);
    } else {
        put_back_begin(container, name);
        initstrings(&container->boundary1, "end");
        container->structure = static_cast<da_structure>(middle1 + 1);
    }
    push(w, false);
    da_level *l = c->level_bottom;
    if (binhex) {
        set_type(l, "APPLICATION", "MAC-BINHEX40");
    } else if (middle1 == da_quicksing_mail_middle1) {
        set_type(l, "APPLICATION", "APPLEFILE");
    } else if (middle1 == da_quickmacb_mail_middle1) {
        set_type(l, "APPLICATION", "MACBINARY");
    } else {
        const int32_t entry = name.length > 0 ? ch_find_name(&name) : 0;
        if (entry > 0)
            ch_get_name_info(entry, nullptr, nullptr, &l->ctype, &l->csubtype, &l->cparameters,
                             nullptr);
        if (l->ctype.length == 0) {
            dispose_options(&l->cparameters);
            set_type(l, "APPLICATION", "OCTET-STREAM");
        }
    }
    name_pair(l, name);
    attachment_header(c, l, binhex ? ce_7bit : ce_uuencode);
    return DA_REPLY_OK;
}

// After a Quickmail-like attachment (48, 53, 58 after uuencode; 49, 54, 59 after BinHex).
int32_t embedded_continuation(da_descent *w, da_level *container) {
    const bool after_uuencode = container->structure == da_quickmail_mail_middle2 ||
                                container->structure == da_quicksing_mail_middle2 ||
                                container->structure == da_quickmacb_mail_middle2;
    const da_structure middle1 =
        static_cast<da_structure>(container->structure - (after_uuencode ? 1 : 2));
    heap_line line;
    int32_t st;
    do {
        st = read_container(w, line.p);
    } while (!failed(st) && blank(*line.p));
    if (failed(st)) {
        if (st != DA_REPLY_EOF) return st;
        container->structure = static_cast<da_structure>(middle1 + 3);
        da_dispose_part(&w->context, container, true);
        return DA_REPLY_EOF;
    }
    const bool cont = w->context->cont;
    initstrings(&container->boundary1, begin_any);
    initstrings(&container->boundary2, binhex_marker);
    container->structure = middle1;
    vstring saved;
    const auto binhex = [&] { return !cont && matches(binhex_marker, *line.p); };
    const auto begin = [&] { return !cont && matches(begin_any, *line.p, &saved); };
    bool is_binhex = false, is_begin = false;
    if (after_uuencode) {
        is_binhex = binhex();
        if (!is_binhex) is_begin = begin();
    } else {
        is_begin = begin();
        if (!is_begin) is_binhex = binhex();
    }
    if (is_binhex) {
        container->boundary2.length = marker_binhex;
        container->boundary1.length = 0;
        return embedded_attachment(w, container);
    }
    if (is_begin) {
        container->boundary2.length = marker_begin;
        copyvstring(&container->boundary1, &saved);
        return embedded_attachment(w, container);
    }
    put_back(container, *line.p, cont);
    push(w, false);
    return DA_REPLY_OK;
}

// A Microsoft Mail or Pegasus Mail attachment, its begin line just seen (39).
int32_t microsoft_attachment(da_descent *w, da_level *container) {
    da_context *c = w->context;
    da_microsoft_mail_part *entry = first_attachment(container);
    container->structure = da_microsoft_mail_middle2;
    initstrings(&container->boundary1, end_line);
    container->boundary2.length = 0;
    vstring name;
    name.length = 0;
    if (entry) copyvstring(&name, &entry->filename);
    put_back_begin(container, name);
    push(w, false);
    da_level *l = c->level_bottom;
    set_type(l, "APPLICATION", "OCTET-STREAM");
    if (entry) {
        name_pair(l, name);
        add_creation_date(l, entry->creation_date);
        da_dispose_part(&w->context, container, false);
    }
    attachment_header(c, l, ce_uuencode);
    return DA_REPLY_OK;
}

// After a Microsoft Mail attachment, or its trailing text (40, 41).
int32_t microsoft_continuation(da_descent *w, da_level *container) {
    heap_line line;
    for (;;) {
        da_microsoft_mail_part *entry = first_attachment(container);
        const int32_t st = read_container(w, line.p);
        if (failed(st)) {
            if (st != DA_REPLY_EOF) return st;
            container->structure = da_microsoft_mail_end;
            da_dispose_part(&w->context, container, true);
            return DA_REPLY_EOF;
        }
        const bool cont = w->context->cont;
        if (entry == nullptr) {
            container->structure = da_microsoft_mail_end;
            put_back(container, *line.p, cont);
            push(w, false);
            return DA_REPLY_OK;
        }
        begin_for(&container->boundary1, entry->filename);
        container->boundary2.length = 0;
        if (cont) {
            // A piece of a longer line is text.
        } else if (blank(*line.p)) {
            continue;
        } else if (matches(container->boundary1, *line.p)) {
            container->structure = da_microsoft_mail_middle1;
            return microsoft_attachment(w, container);
        }
        container->structure = da_microsoft_mail_middle1;
        put_back(container, *line.p, cont);
        push(w, false);
        return DA_REPLY_OK;
    }
}

// A PATHWORKS attachment, its marker just seen (43).
int32_t pathworks_attachment(da_descent *w, da_level *container) {
    da_context *c = w->context;
    vstring name;
    copyvstring(&name, &container->boundary1);
    container->structure = da_pathworks_mail_middle2;
    initstrings(&container->boundary1, end_line);
    container->boundary2.length = 0;
    push(w, false);
    da_level *l = c->level_bottom;
    set_type(l, "APPLICATION", "OCTET-STREAM");
    name_pair(l, name);
    attachment_header(c, l, ce_uuencode);
    return DA_REPLY_OK;
}

// After a PATHWORKS attachment (44, 45).
int32_t pathworks_continuation(da_descent *w, da_level *container) {
    heap_line line;
    for (;;) {
        const int32_t st = read_container(w, line.p);
        if (failed(st)) {
            if (st != DA_REPLY_EOF) return st;
            container->structure = da_pathworks_mail_end;
            return DA_REPLY_EOF;
        }
        const bool cont = w->context->cont;
        initstrings(&container->boundary1, pathworks_marker);
        container->boundary2.length = 0;
        vstring saved;
        if (!cont && blank(*line.p)) continue;
        if (!cont && matches(pathworks_marker, *line.p, &saved)) {
            copyvstring(&container->boundary1, &saved);
            container->structure = da_pathworks_mail_middle1;
            return pathworks_attachment(w, container);
        }
        container->structure = da_pathworks_mail_middle1;
        put_back(container, *line.p, cont);
        push(w, false);
        return DA_REPLY_OK;
    }
}

int32_t yav_descent(da_descent *w, da_level *container) {
    const da_structure our = container->structure;
    if (our == da_multipart_yav_front)
        prepare_decoding(container);
    else
        container->structure = da_multipart_yav_middle2;
    initstrings(&container->boundary1, ten_hyphens);
    container->boundary2.length = 0;
    push(w, false);
    const int32_t st = preamble(w);
    if (st != DA_REPLY_OK) return st;
    // The marker test put the text after the hyphens in boundary1: the header is read
    // against the ten-hyphen pattern again (an empty boundary1 would match the empty line
    // that ends the header, and the part would lose its body).
    initstrings(&container->boundary1, ten_hyphens);
    container->boundary2.length = 0;
    get_header(w, false, false);
    yav_state(container, analyze_yav_header(w));
    return DA_REPLY_OK;
}

// The part after a line of ten hyphens (63). A container whose text ends there has no
// further part (rather than an empty one).
int32_t yav_after_hyphens(da_descent *w, da_level *container) {
    heap_line line;
    const int32_t st = read_container(w, line.p);
    if (failed(st)) return st;
    put_back(container, *line.p, w->context->cont);
    initstrings(&container->boundary1, ten_hyphens);
    container->boundary2.length = 0;
    push(w, false);
    get_header(w, false, false);
    yav_state(container, analyze_yav_header(w));
    return DA_REPLY_OK;
}

// An attmail part, its "Content-Type:" line just seen (66): that line starts its header.
int32_t attmail_part(da_descent *w, da_level *container) {
    da_context *c = w->context;
    bigvstring first;
    biginitstrings(&first, "Content-Type:");
    cs_append(&first, container->boundary1.body, cs_len(&container->boundary1));
    initstrings(&container->boundary1, attmail_marker);
    container->boundary2.length = 0;
    push(w, false);
    put_back(c->level_bottom, first);
    get_header(w, false, false);
    analyze_header(w, false, c->remove);
    return DA_REPLY_OK;
}

// A container state that first opens a text part watching for the state's markers.
int32_t text_part(da_descent *w, da_level *container, da_structure next, const char *marker1,
                  const char *marker2) {
    prepare_decoding(container);
    container->structure = next;
    initstrings(&container->boundary1, marker1);
    if (marker2)
        initstrings(&container->boundary2, marker2);
    else
        container->boundary2.length = 0;
    push(w, false);
    return DA_REPLY_OK;
}

int32_t legacy_descent(da_descent *w, bool *handled) {
    da_context *c = w->context;
    da_level *container = c->level_bottom;
    *handled = true;
    switch (container->structure) {
    case da_multipart_rfc1154_front:
    case da_multipart_rfc1154_middle: {
        const da_rfc1154_part *p = first_body_part(container);
        if (p == nullptr) return DA_REPLY_EOF;
        if (container->structure == da_multipart_rfc1154_front) {
            container->structure = da_multipart_rfc1154_middle;
            prepare_decoding(container);
        }
        container->count = p->part_line_count;
        push(w, false);
        analyze_rfc1154_encoding(w, container);
        return DA_REPLY_OK;
    }
    case da_multipart_next_front: {
        container->structure = da_multipart_next_middle;
        if (container->encoding < ce_quoted_printable || container->encoding > ce_binary)
            container->encoding = ce_compressed_uuencode;
        vstring none;
        none.length = 0;
        encdec_init(&container->encdec_data_decode, false, container->encoding, encdec_term_NONE,
                    DA_LINE, &none);
        container->decode_cont = false;
        tar_begin(container);
        push(w, false);
        return analyze_tar(w);
    }
    case da_multipart_next_middle:
        push(w, false);
        return analyze_tar(w);
    case da_multipart_novell_front:
        container->structure = da_multipart_novell_middle;
        prepare_decoding(container);
        push(w, false);
        analyze_header(w, false, c->remove);
        return DA_REPLY_OK;
    case da_multipart_novell_middle:
        push(w, false);
        header(w, true, false, false);
        return DA_REPLY_OK;
    case da_microsoft_mail_front: {
        prepare_decoding(container);
        const da_microsoft_mail_part *entry = first_attachment(container);
        if (entry) {
            container->structure = da_microsoft_mail_middle1;
            begin_for(&container->boundary1, entry->filename);
        } else {
            container->structure = da_microsoft_mail_end;
            container->boundary1.length = 0;
        }
        container->boundary2.length = 0;
        push(w, false);
        return DA_REPLY_OK;
    }
    case da_microsoft_mail_middle1:
        return microsoft_attachment(w, container);
    case da_microsoft_mail_middle2:
    case da_microsoft_mail_end:
        return microsoft_continuation(w, container);
    case da_pathworks_mail_front:
        return text_part(w, container, da_pathworks_mail_middle1, pathworks_marker, nullptr);
    case da_pathworks_mail_middle1:
        return pathworks_attachment(w, container);
    case da_pathworks_mail_middle2:
    case da_pathworks_mail_end:
        return pathworks_continuation(w, container);
    case da_quickmail_mail_front:
    case da_quicksing_mail_front:
    case da_quickmacb_mail_front:
        return text_part(w, container, static_cast<da_structure>(container->structure + 1),
                         begin_any, binhex_marker);
    case da_quickmail_mail_middle1:
    case da_quicksing_mail_middle1:
    case da_quickmacb_mail_middle1:
        return embedded_attachment(w, container);
    case da_quickmail_mail_middle2:
    case da_quicksing_mail_middle2:
    case da_quickmacb_mail_middle2:
    case da_quickmail_mail_middle3:
    case da_quicksing_mail_middle3:
    case da_quickmacb_mail_middle3:
        return embedded_continuation(w, container);
    case da_quickmail_mail_end:
    case da_quicksing_mail_end:
    case da_quickmacb_mail_end:
        return DA_REPLY_EOF;
    case da_multipart_yav_front:
    case da_multipart_yav_middle1:
    case da_multipart_yav_middle3:
        return yav_descent(w, container);
    case da_multipart_yav_middle2:
        return yav_after_hyphens(w, container);
    case da_multipart_attmail_front:
        return text_part(w, container, da_multipart_attmail_middle, attmail_marker, nullptr);
    case da_multipart_attmail_middle:
        return attmail_part(w, container);
    default:
        *handled = false;
        return DA_REPLY_NO_LEVEL;
    }
}

[[maybe_unused]] const bool registered = [] {
    da_set_down_legacy(legacy_descent);
    return true;
}();

} // namespace
} // namespace orve::da
