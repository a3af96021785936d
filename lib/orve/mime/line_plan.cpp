/* line_plan.cpp - the line conversion engine's decisions for one leaf part: new labels from
 * the caller's describe record, the character set and its conversion, prefix and suffix
 * texts, a content-mode conversion, decoding and re-encoding, file name and disposition, and
 * the body state that follows; then the part's header is rewritten and written (or handed to
 * the caller with 96).
 *
 * plan_part returns true with the value the engine returns (96, or a header writer's failure
 * with the state at da_line_eof), false when the engine goes on. A character-set map that
 * cannot be built and a mode set-up failure only cancel that conversion (traced).
 */
#include "mime/line_internal.h"

#include "charset/charset.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "encoding/names.h"
#include "mime/walk_internal.h"
#include "os/optionlist.h"
#include "syntax/datetime.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <span>
#include <string>

namespace orve::line {

using orve::da::same;
using orve::da::text;

namespace {

bool get_param(option *list, const char *name, vstring *value) {
    vstring n;
    orve::cs_sets(&n, name);
    value->length = 0;
    return list != nullptr && get_option_string(&list, &n, value);
}

void put_param(option **list, const char *name, const vstring *value) {
    vstring n;
    orve::cs_sets(&n, name);
    if (*list) delete_option(*list, &n);
    put_option_string(list, &n, value);
}

void set_vs(vstring *v, const char *t) {
    orve::cs_sets(v, t);
}

// A map from `from` to `to`, kept in *slot and reused when it already maps that pair.
bool ensure_map(da_line_context *lc, ch_map **slot, int32_t from, int32_t to) {
    if (*slot == nullptr) {
        *slot = static_cast<ch_map *>(orve::xcalloc(1, sizeof(ch_map)));
        (*slot)->srccs = (*slot)->dstcs = -2;
    }
    ch_map *m = *slot;
    if (m->srccs == from && m->dstcs == to) return true;
    if (m->srccs >= 0) ch_dispose_map(m);
    m->srccs = m->dstcs = -2;
    if (failed(ch_build_map(from, to, m, 0))) {
        trace(lc, "  Charset map build failed: %.*s\n", m->reason.length, m->reason.body);
        m->srccs = m->dstcs = -2;
        return false;
    }
    return true;
}

void convert_text(ch_map *m, const bigvstring &in, bigvstring *out) {
    ch_bigapply_map(&in, out, m);
}

void relabel_text(he_line_buffer **h, he_line_types t, const bigvstring &v) {
    if (v.length == -1) return;
    he_unweave_header(t, h);
    if (v.length > 0) he_add_bigvstring_header(&v, t, t, false, nullptr, h);
}

content_modes input_mode(da_line_context *lc, da_level *lv, vstring *mac_type, vstring *mac_creator) {
    const std::string_view t = text(lv->ctype), s = text(lv->csubtype);
    vstring v;
    if (same(t, "APPLICATION") && same(s, "APPLEFILE")) return cm_applesingle;
    if (same(t, "APPLICATION") && same(s, "MAC-BINHEX40")) return cm_binhex;
    if (same(t, "APPLICATION") && same(s, "MACBINARY")) return cm_macbinary;
    if (same(t, "multipart") && (same(s, "appledouble") || same(s, "header-set")) &&
        get_param(lv->cparameters, "boundary", &v))
        return cm_appledouble;
    if (same(t, "TEXT")) {
        if (same(s, "PLAIN")) {
            if (get_param(lv->cparameters, "FORMAT", &lc->mode_boundary) &&
                same(text(lc->mode_boundary), "FLOWED"))
                return cm_flowed;
            return (lc->omodes & (1u << cm_record)) ? cm_record : cm_text;
        }
        if (same(s, "ENRICHED")) return cm_enriched;
        if (same(s, "HTML")) return cm_html;
        if (same(s, "PARAGRAPH")) return cm_record;
    }
    if (get_param(lv->cparameters, "X-MAC-TYPE", mac_type) &&
        get_param(lv->cparameters, "X-MAC-CREATOR", mac_creator))
        return cm_block;
    return cm_unknown;
}

content_modes output_mode(da_line_context *lc, content_modes in) {
    static const content_modes from_text[] = {cm_enriched, cm_html};
    static const content_modes to_text[] = {cm_text};
    static const content_modes from_block[] = {cm_binhex, cm_macbinary};
    static const content_modes from_mac[] = {cm_appledouble, cm_applesingle, cm_binhex,
                                             cm_macbinary, cm_block};
    std::span<const content_modes> tries;
    switch (in) {
    case cm_text: tries = from_text; break;
    case cm_postscript:
    case cm_enriched:
    case cm_html:
    case cm_record: tries = to_text; break;
    case cm_block: tries = from_block; break;
    case cm_applesingle:
    case cm_appledouble:
    case cm_binhex:
    case cm_macbinary: tries = from_mac; break;
    default: break;
    }
    for (content_modes m : tries)
        if (lc->omodes & (1u << m)) return m;
    return cm_unknown;
}

void relabel_for_mode(da_line_context *lc, da_level *lv) {
    const char *t = nullptr, *s = nullptr;
    switch (lc->mode_out) {
    case cm_text: t = "TEXT", s = "PLAIN"; break;
    case cm_enriched: t = "TEXT", s = "ENRICHED"; break;
    case cm_html: t = "TEXT", s = "HTML"; break;
    case cm_record: t = "TEXT", s = "PARAGRAPH"; break;
    case cm_block: t = "APPLICATION", s = "OCTET-STREAM"; break;
    case cm_applesingle: t = "APPLICATION", s = "APPLEFILE"; break;
    case cm_binhex: t = "APPLICATION", s = "MAC-BINHEX40"; break;
    case cm_macbinary: t = "APPLICATION", s = "MACBINARY"; break;
    case cm_appledouble: {
        t = "multipart";
        s = lc->format == da_format_mime_header_set ? "header-set" : "appledouble";
        vstring b;
        make_boundary(lv->headers, RELABEL_BOUNDARY_SEED, &b);
        set_vs(&lc->mode_boundary, "--");
        orve::cs_append(&lc->mode_boundary, b.body, b.length);
        put_param(&lv->cparameters, "boundary", &b);
        break;
    }
    default: return;
    }
    set_vs(&lv->ctype, t);
    set_vs(&lv->csubtype, s);
}

// Sets up the mode conversion of the part; false when there is none.
bool plan_mode(da_line_context *lc, da_level *lv) {
    lc->mode_in = lc->mode_out = cm_unknown;
    vstring mac_type, mac_creator;
    mac_type.length = mac_creator.length = 0;
    lc->mode_in = input_mode(lc, lv, &mac_type, &mac_creator);
    if (lc->mode_in == cm_unknown) return false;
    lc->mode_out = output_mode(lc, lc->mode_in);
    if (lc->mode_out == cm_unknown || lc->mode_out == lc->mode_in) {
        lc->mode_in = lc->mode_out = cm_unknown;
        return false;
    }
    if (lc->mode_in == cm_appledouble && lc->describe_list) {
        // The two inner parts' records belong to this part.
        for (int i = 0; i < 2 && lc->describe_list->next; ++i)
            lc->describe_list = lc->describe_list->next;
    }
    if (lc->mode_context == nullptr)
        lc->mode_context = static_cast<mode_type *>(orve::xcalloc(1, sizeof(mode_type)));
    else
        mode_end(lc->mode_context);
    lc->mode_error = 0;
    if (failed(mode_init(lc->mode_context, lc->mode_in, lc->mode_out, 0, nullptr))) {
        lc->mode_in = lc->mode_out = cm_unknown;
        return false;
    }
    lc->mode_context->mode_debug = lc->debug ? 1 : 0;
    if (lc->mode_context->conversion == record_to_text ||
        lc->mode_context->conversion == enriched_to_text)
        if (lc->mode_context->group_first) lc->mode_context->group_first->rm = lc->linewraplength;
    vstring name;
    if (!get_param(lv->cdparameters, "filename", &name)) get_param(lv->cparameters, "NAME", &name);
    mode_filename(lc->mode_context, &name, &mac_type, &mac_creator);
    if (lc->mode_in == cm_appledouble) {
        vstring b;
        get_param(lv->cparameters, "boundary", &b);
        std::string_view bt = text(b);
        while (!bt.empty() && (bt.front() == ' ' || bt.front() == '\t')) bt.remove_prefix(1);
        while (!bt.empty() && (bt.back() == ' ' || bt.back() == '\t')) bt.remove_suffix(1);
        dispose_options(&lv->cparameters);
        set_vs(&lc->mode_boundary, "--");
        orve::cs_append(&lc->mode_boundary, bt.data(), static_cast<int32_t>(bt.size()));
        lc->mode_in_stream = -1;
    } else {
        lc->mode_in_stream = 0;
    }
    lc->mode_out_stream = lc->mode_out == cm_appledouble ? -1 : 0;
    lc->mode_state_ = 0;
    relabel_for_mode(lc, lv);
    return true;
}

bool is_real(int32_t e) {
    return e >= ce_quoted_printable && e <= ce_deflate_binary;
}

// A named part directly inside a message is shown inline; one further down is an attachment.
bool inline_by_place(const da_describe *d) {
    if (d == nullptr) return false;
    if (d->is_message) return true;
    for (const da_describe *p = d->prev; p; p = p->prev) {
        if (p->is_message) return true;
        if (p->is_structured == da_part_monolithic) return false;
    }
    return true;
}

// What plan_part has decided for the part so far; each step below reads and adds to it.
struct part_plan {
    da_line_context *lc;
    da_level *lv;
    he_line_buffer **h; // the part's header (replaced when a stolen header is adopted)
    da_describe *d;     // the caller's record of the part, or null
    bool counting_start;
    bool do_relabel = false, do_convert = false, do_mode = false, named = false;
    // Something in the part's type or disposition fields was added or changed; a part whose
    // fields stay as they are is not written anew.
    bool retyped = false;
    bool opaque = false; // a body of unknown transfer encoding, encoded as the bytes it is
    int32_t do_text = 0, do_decode = 0, do_encode = 0;
    int32_t new_state = da_line_part_blank;
    vstring filename{};
};

// New content type, disposition and other label fields from the describe record.
void apply_describe_labels(part_plan &p) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    da_describe *d = p.d;
    if (d->new_ctype.length > 0) {
        trace(lc, "  Relabelling as: %.*s/%.*s\n", d->new_ctype.length, d->new_ctype.body,
              d->new_csubtype.length, d->new_csubtype.body);
        lv->ctype = d->new_ctype;
        lv->csubtype = d->new_csubtype.length > 0 ? d->new_csubtype : vstring{};
        dispose_options(&lv->cparameters);
        cat_options(&lv->cparameters, d->new_cparameters);
        p.do_relabel = true;
    }
    if (d->new_cdisposition.length > 0) {
        trace(lc, "  Relabelling disposition: %.*s\n", d->new_cdisposition.length,
              d->new_cdisposition.body);
        lv->cdisposition = d->new_cdisposition;
        dispose_options(&lv->cdparameters);
        cat_options(&lv->cdparameters, d->new_cdparameters);
        p.do_relabel = true;
    }
    auto relabel = [&](he_line_types t, const bigvstring &v) {
        if (v.length == -1) return;
        relabel_text(p.h, t, v);
        p.do_relabel = true;
    };
    relabel(he_a1_type, d->new_ca1_type);
    relabel(he_a1_format, d->new_ca1_format);
    relabel(he_a1_function, d->new_ca1_function);
    if (d->new_cmessage_context.length != -1) {
        bigvstring v;
        orve::cs_set(&v, d->new_cmessage_context.body, std::max(d->new_cmessage_context.length, 0));
        relabel(he_message_context, v);
    }
    if (d->new_cdescription.length != -1)
        trace(lc, "  Relabelling description: %.*s\n", d->new_cdescription.length,
              d->new_cdescription.body);
    relabel(he_content_description, d->new_cdescription);
    if (d->new_clanguage.length != -1)
        trace(lc, "  Relabelling language: %.*s\n", d->new_clanguage.length, d->new_clanguage.body);
    relabel(he_content_language, d->new_clanguage);
}

// The text part's character set: its CHARSET parameter, or else the channel's default for
// what the part holds (8-bit, escapes, 7-bit), which then labels the part. Returns the index.
int32_t part_charset(part_plan &p, vstring *name) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    if (get_param(lv->cparameters, "CHARSET", name)) return ch_find_charset(name);
    const vstring *n = &lc->default_charset8_name;
    int32_t i = lc->default_charset8_index;
    if (p.d && p.d->high_char_count == 0) {
        if (p.d->esc_char_count > 0 && lc->default_charsetesc_name.length > 0) {
            n = &lc->default_charsetesc_name;
            i = lc->default_charsetesc_index;
        } else {
            n = &lc->default_charset7_name;
            i = lc->default_charset7_index;
        }
    }
    *name = *n;
    if (n->length > 0) {
        put_param(&lv->cparameters, "CHARSET", n);
        p.retyped = true;
        if (!same(text(*n), "US-ASCII")) lv->labelled = true;
    }
    return i;
}

// The prefix and suffix texts (UTF-8) converted into the character set the part ends up in.
void plan_additions(part_plan &p, const vstring &old_name, int32_t old_index,
                    int32_t result_index) {
    da_line_context *lc = p.lc;
    da_describe *d = p.d;
    const int32_t utf8 = ch_master_table ? ch_master_table->utf8_index : -1;
    if (!(d && old_index > 0 && utf8 >= 0 &&
          (d->new_prefix_text.length > 0 || d->new_suffix_text.length > 0)))
        return;
    const vstring &to = p.do_convert ? d->new_charset_name : old_name;
    trace(lc, "  Addition conversion from UTF-8 to %.*s\n", to.length, to.body);
    if (!ensure_map(lc, &lc->addition_map, utf8, result_index)) return;
    if (d->new_prefix_text.length > 0) {
        convert_text(lc->addition_map, d->new_prefix_text, &lc->prefix_text);
        lc->do_prefix = 1;
    }
    if (d->new_suffix_text.length > 0) {
        convert_text(lc->addition_map, d->new_suffix_text, &lc->suffix_text);
        lc->do_suffix = 1;
    }
}

// A TEXT part: its subtype, its character set, a conversion to the one the record asks for,
// and the prefix and suffix texts.
void plan_charset(part_plan &p) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    da_describe *d = p.d;
    p.do_text = 1;
    if (lv->csubtype.length == 0) {
        set_vs(&lv->csubtype, "PLAIN");
        p.retyped = true;
    }
    if (same(text(lv->csubtype), "PLAIN")) p.do_text = 2;
    vstring old_name;
    int32_t old_index = part_charset(p, &old_name);
    int32_t result_index = old_index;
    if (d && old_index > 0 && d->new_charset_index > 0 && d->new_charset_index != old_index) {
        trace(lc, "  Charset conversion from %.*s to %.*s\n", old_name.length, old_name.body,
              d->new_charset_name.length, d->new_charset_name.body);
        if (ensure_map(lc, &lc->charset_map, old_index, d->new_charset_index)) {
            p.do_convert = true;
            p.retyped = true;
            put_param(&lv->cparameters, "CHARSET", &d->new_charset_name);
            lv->labelled = true;
            result_index = d->new_charset_index;
        }
    }
    // A text part that names no character set (nor has the channel a default) and has
    // no 8-bit bytes is US-ASCII: the additions are converted into that.
    if (old_index <= 0 && old_name.length <= 0 && d && d->high_char_count == 0 &&
        d->esc_char_count == 0 && ch_master_table) {
        initstrings(&old_name, "US-ASCII");
        old_index = result_index = ch_master_table->us_ascii_index;
    }
    plan_additions(p, old_name, old_index, result_index);
}

// The transfer encoding a part that may be re-encoded gets on the way out, or 0 for none.
int32_t choose_encoding(const part_plan &p, bool potential, bool uncounted, bool has8) {
    da_line_context *lc = p.lc;
    const da_describe *d = p.d;
    if (potential && d && !uncounted && !p.do_mode) {
        if (!((lc->max_line_length > 0 && d->max_line_length > lc->max_line_length) ||
              (has8 && (lc->eightbit == seven_only || service_active(lc)))))
            return 0;
        if (d->new_encoding >= 3 && p.do_convert) return d->new_encoding;
        if (lc->oencoding >= 3) return lc->oencoding;
        const int64_t total =
            int64_t(d->printable_char_count) + d->low_char_count + d->high_char_count;
        const int64_t cost = int64_t(d->printable_char_count) +
                             3 * (int64_t(d->low_char_count) + d->high_char_count);
        return total > 8192 && cost > 4 * total / 3 ? ce_base64 : ce_quoted_printable;
    }
    if ((p.do_mode && lc->mode_out != cm_text) ||
        (potential &&
         (lc->max_line_length > 0 || lc->eightbit == seven_only || service_active(lc)))) {
        if (lc->oencoding >= 3) return lc->oencoding;
        if (p.do_text) return ce_quoted_printable;
        if (lc->mode_out == cm_binhex) return ce_binhex;
        return ce_base64;
    }
    return 0;
}

// Whether an encoded text part decodes to lines the channel takes as they are: no NUL or
// 0xFF byte, lines short enough, and 8-bit bytes only where the channel carries them.
bool decodes_to_plain_lines(const part_plan &p, bool has8) {
    da_line_context *lc = p.lc;
    const da_describe *d = p.d;
    const bool zero = (d->chars_used.w[0] & 1u) != 0;
    const bool ff = (d->chars_used.w[7] >> 31) & 1u;
    const bool short_lines = lc->max_line_length > 0    ? d->max_line_length < lc->max_line_length
                             : lc->max_line_length == 0 ? d->max_line_length < 1000
                                                        : false;
    const bool eight_ok = !has8 || ((lc->eightbit == eight_always || lc->eightbit == utf8_always) &&
                                    !service_active(lc));
    return !zero && !ff && short_lines && eight_ok;
}

// Whether the part's present encoding is undone on the way through (and, where the channel
// names an output encoding the part lacks, re-encoded into it).
void choose_decoding(part_plan &p, int32_t enc, bool has8) {
    da_line_context *lc = p.lc;
    if (is_real(enc)) {
        if (p.do_convert || p.do_mode || p.do_encode > 0)
            p.do_decode = enc;
        else if (p.do_text && p.d && decodes_to_plain_lines(p, has8))
            p.do_decode = enc;
        if (p.do_decode == 0 && p.do_encode == 0 && lc->oencoding >= 3 &&
            (enc != lc->oencoding || (enc >= ce_uuencode && enc <= ce_pathworks))) {
            p.do_decode = enc;
            p.do_encode = lc->oencoding;
        }
    } else if (p.do_mode && lc->mode_in == cm_binhex) {
        p.do_decode = ce_binhex;
    }
}

// A text part left without a new encoding is labelled 7bit or 8bit by what it now holds. A
// part copied as it is whose field already says so keeps its fields as written (an 8bit one
// holding only 7-bit text too, where the channel takes 8 bits): nothing in it changes, and
// signatures over its header hold.
void label_text_encoding(part_plan &p, int32_t enc, bool has8) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    if (!p.do_text || p.do_encode != 0) return;
    if (p.do_convert) {
        const bool out8 = lc->charset_map && lc->charset_map->out8bit;
        p.do_encode = out8 ? ce_8bit : ce_7bit;
        if (out8) lv->labelled = true;
    } else if ((p.do_decode > 0 ||
                orve::da::identity_encoding(static_cast<content_encodings>(enc)) ||
                enc == ce_binary) &&
               p.d) {
        const int32_t label = has8 ? ce_8bit : ce_7bit;
        if (p.do_decode == 0 && (enc == label || (enc == ce_8bit && lc->eightbit != seven_only))) return;
        p.do_encode = label;
        if (has8) lv->labelled = true;
    }
}

// Decoding and re-encoding of a part with a known encoding. False (with the state at
// da_line_eof and *rv 201) when a 7-bit-only type is not 7-bit where only 7 bits may go.
bool plan_transfer_encoding(part_plan &p, int32_t *rv) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    const da_describe *d = p.d;
    const int32_t enc = lv->encoding;
    // message/partial and message/external-body may only be 7bit (RFC 2046 5.2): they are
    // never encoded. A binary-encoded part's description counts no characters (it was
    // captured as bytes), so it is planned as without one.
    const bool seven_only_type =
        same(text(lv->ctype), "message") &&
        (same(text(lv->csubtype), "partial") || same(text(lv->csubtype), "external-body"));
    const bool uncounted =
        enc == ce_binary && !same(text(lv->ctype), "TEXT") && !same(text(lv->ctype), "message");
    const bool potential =
        (orve::da::identity_encoding(static_cast<content_encodings>(enc)) || p.do_convert) &&
        !seven_only_type;
    const bool has8 = d && d->high_char_count > 0;
    if (seven_only_type && lc->eightbit == seven_only) {
        // Where it is not 7-bit after all, the conversion is refused rather than encode
        // it; without a description the body's lines are checked as they are copied.
        if (d && !uncounted && (has8 || d->max_line_length > 998)) {
            trace(lc, "  message/partial or message/external-body is not 7-bit.\n");
            lc->state = da_line_eof;
            *rv = 201;
            return false;
        }
        lc->seven_bit_part = true;
    }
    const bool multipart = same(text(lv->ctype), "multipart") && !p.do_mode;
    if (lc->format == da_format_stream_decode || multipart) {
        if (is_real(enc)) p.do_decode = enc;
    } else {
        p.do_encode = choose_encoding(p, potential, uncounted, has8);
        choose_decoding(p, enc, has8);
    }
    if (p.do_decode > 0 || p.do_encode > 0) {
        lv->labelled = true;
        p.retyped = true; // a converted part is written in the engine's own form
    }
    label_text_encoding(p, enc, has8);
    return true;
}

// A transfer encoding that is not known leaves the body opaque: a reader takes it as
// application/octet-stream (RFC 2045 6.4), so nothing of it is decoded or converted. Where
// only 7-bit data may go, a body that may hold 8-bit bytes or over-long lines (one the
// describe record does not show to be 7-bit) is sent in base64: its bytes as they came, line
// ends as CR LF, under its own Content-Type. A multipart or message type may not be encoded
// (RFC 2045 6.4): such a part is labelled application/octet-stream, what it is taken for.
void plan_unknown_encoding(part_plan &p) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    const da_describe *d = p.d;
    if (lc->eightbit != seven_only || lc->format == da_format_stream_decode) return;
    if (d && d->high_char_count == 0 && d->max_line_length <= 998 && (d->chars_used.w[0] & 1u) == 0)
        return;
    trace(lc, "  Unknown transfer encoding: the body goes as base64.\n");
    p.do_encode = ce_base64;
    p.opaque = true;
    lv->labelled = true;
    if (const he_line_buffer *ct = p.h[he_content_type]) {
        vstring type, subtype;
        type.length = subtype.length = 0;
        option *params = nullptr;
        get_content_type(&ct->ltext, ct->lover, &type, &subtype, &params);
        dispose_options(&params);
        if (same(text(type), "multipart") || same(text(type), "message")) {
            set_vs(&lv->ctype, "APPLICATION");
            set_vs(&lv->csubtype, "OCTET-STREAM");
            dispose_options(&lv->cparameters);
            p.do_relabel = true;
        }
    }
}

// The part's file name, from its fields or the describe record; a named part gets both
// parameters and a disposition.
void plan_filename(part_plan &p) {
    da_level *lv = p.lv;
    if (!get_param(lv->cdparameters, "filename", &p.filename) &&
        !get_param(lv->cparameters, "NAME", &p.filename) && p.d)
        get_param(p.d->cparameters, "NAME", &p.filename);
    if (p.filename.length <= 0) return;
    p.named = true;
    if (lv->cdisposition.length == 0) {
        set_vs(&lv->cdisposition, inline_by_place(p.d) ? "inline" : "attachment");
        p.retyped = true;
    }
    vstring v;
    if (!get_param(lv->cdparameters, "filename", &v)) {
        put_param(&lv->cdparameters, "filename", &p.filename);
        p.retyped = true;
    }
    if (!get_param(lv->cparameters, "NAME", &v)) {
        put_param(&lv->cparameters, "NAME", &p.filename);
        p.retyped = true;
    }
}

// Writes the planned labels into the header and sets up the conversion, decoder and encoder;
// the body state they lead to is left in p.new_state.
void start_conversions(part_plan &p) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    he_line_buffer **h = p.h;
    if (!p.counting_start &&
        ((((p.do_text && lv->labelled) || p.named) && p.retyped) || p.do_relabel || p.do_mode)) {
        set_content_type(lc, h, &lv->ctype, &lv->csubtype, lv->cparameters);
        if (lv->cdisposition.length > 0) set_disposition(lc, h, &lv->cdisposition, lv->cdparameters);
    }
    if (p.do_convert || p.do_mode) {
        p.new_state = p.do_convert ? da_line_tran_blank : da_line_mode_blank;
        if (const he_line_buffer *md5 = h[he_content_md5]) {
            std::string note = p.do_convert ? "Charset conversion removed Content-MD5: "
                                            : "Mode conversion removed Content-MD5: ";
            note += text(md5->ltext);
            add_field(h, he_content_comments, note);
            he_unweave_header(he_content_md5, h);
        }
        if (p.do_convert) lc->mode_in = lc->mode_out = cm_unknown;
    }
    vstring none;
    none.length = 0;
    if (p.do_decode > 0) {
        p.new_state += 2;
        if (!p.counting_start) he_unweave_header(he_content_transfer_encoding, h);
        encdec_init(&lc->encdec_data_in, false, static_cast<content_encodings>(p.do_decode),
                    p.do_text ? encdec_term_UNIX : encdec_term_NONE, DA_LINE_MAX, &none);
    }
    if (p.do_encode <= 0) return;
    if (!p.counting_start) {
        he_unweave_header(he_content_transfer_encoding, h);
        if (!(p.do_mode && (lc->mode_out == cm_appledouble || lc->mode_out == cm_binhex)))
            set_encoding(h, static_cast<content_encodings>(p.do_encode));
    }
    if (p.do_encode >= ce_quoted_printable) {
        p.new_state += 1;
        // The RFC 1154 forms carry a uuencoded part as a file: its bytes go as they are
        // (a text keeps its LF line ends, which no reader of these forms turns back), and
        // an unnamed part's begin line carries the name its X-MS-Attachment field gives.
        const bool as_file = lc->format == da_format_rfc1154 || lc->format == da_format_mailworks;
        vstring begin_name = p.filename;
        if (lc->format == da_format_rfc1154 && begin_name.length == 0 && p.do_encode == ce_uuencode)
            set_vs(&begin_name, unnamed_attachment(lc->rfc1154_parts + 1).c_str());
        // A 7bit or 8bit body is lines with CR LF line ends on the wire, and of a type other
        // than text those are bytes of its content: encoded, they stay CR LF.
        const bool wire_lines = p.do_decode == 0 && !p.do_mode &&
                                (lv->encoding == ce_none || lv->encoding == ce_7bit || lv->encoding == ce_8bit);
        encdec_init(&lc->service_last->encdec_data_out, true,
                    static_cast<content_encodings>(p.do_encode),
                    ((p.do_text || wire_lines) && !as_file) || p.opaque ? encdec_term_CRLF : encdec_term_LF, 80,
                    &begin_name);
    }
}

// A header taken over from an outer level becomes the part's, with its content fields.
void adopt_stolen_header(part_plan &p) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    if (!lc->stolen_header) return;
    move_content_fields(p.h, lc->stolen_header, true);
    if (lv->dealloc_headers) free_store(p.h);
    lv->headers = p.h = lc->stolen_header;
    lv->dealloc_headers = lc->stolen_release;
    lc->stolen_header = nullptr;
}

// On the formatting pass, the record of the part for the RFC 1154 summary: where it starts,
// its name and date, and the body keyword of its encoding.
void record_rfc1154_part(part_plan &p, bool sep) {
    da_line_context *lc = p.lc;
    da_level *lv = p.lv;
    auto *r = static_cast<da_rfc1154_part *>(orve::xcalloc(1, sizeof(da_rfc1154_part)));
    r->part_line_count = lc->line_count + (sep ? 1 : 0);
    r->part_char_count = lc->char_count + (sep ? 1 : 0);
    vstring n;
    if (!get_param(lv->cdparameters, "filename", &n)) get_param(lv->cparameters, "NAME", &n);
    r->filename = n;
    vstring cd;
    if (get_param(lv->cdparameters, "creation-date", &cd)) {
        bigvstring b;
        orve::cs_set(&b, cd.body, cd.length);
        if (!he_decode_datetime(&b, &r->creation_date) && p.d)
            r->creation_date = p.d->ccreation_time;
    } else if (p.d) {
        r->creation_date = p.d->ccreation_time;
    }
    const int32_t e = p.do_encode >= 3 ? p.do_encode : lv->encoding;
    set_vs(&r->keyword, e == ce_uuencode ? "UUENCODE" : e == ce_hexadecimal ? "HEX" : "TEXT");
    if (lc->rfc1154_list_last)
        lc->rfc1154_list_last->next = r;
    else
        lc->rfc1154_list_first = r;
    lc->rfc1154_list_last = r;
    lc->rfc1154_open = r;
}

// Counts an RFC 1154 part (recording it on the formatting pass); true when the part's blank
// separator line is skipped because one already stands before it.
bool count_rfc1154_part(part_plan &p) {
    da_line_context *lc = p.lc;
    da_line_level *top = lc->line_level_last;
    const bool sep = top == nullptr || top->sep1154;
    if (top) top->sep1154 = true;
    ++lc->rfc1154_parts;
    if (lc->formatting_pass) record_rfc1154_part(p, sep);
    return !sep;
}

// The part's header goes out: rewritten and written here, or (for the caller's own top
// header) handed to the caller with 96. Returns plan_part's result.
bool hand_on_header(part_plan &p, bool part_start, bool rfc1154, bool skip_blank, int32_t *rv) {
    da_line_context *lc = p.lc;
    he_line_buffer **h = p.h;
    const bool caller_top = part_start && lc->first_header && !service_active(lc);
    const bool remode_block = lc->mode_out == cm_block && p.new_state == da_line_remode_blank;
    if (caller_top) {
        seven_bit_header(lc, h);
        lc->state = static_cast<da_line_state>(p.new_state + 12);
        ++lc->char_count;
        if (remode_block) {
            lc->mode_out_stream = -3;
            return false;
        }
        *rv = DA_LINE_HEADER_FINAL;
        return true;
    }
    if (rfc1154 || lc->format == da_format_stream_decode) {
        lc->state = static_cast<da_line_state>(skip_blank ? p.new_state + 12 : p.new_state);
        return false;
    }
    if (is_message_kind_part(lc->outer_structured) && !innermost_service_on_level(lc, p.lv) &&
        h[he_mime_version] == nullptr && p.lv->labelled)
        add_field(h, he_mime_version, "1.0");
    if (lc->inner_header_rewrite)
        lc->rewrite_header(lc->rcontext1, h, is_message_kind_part(lc->outer_structured));
    if (remode_block) {
        lc->state = da_line_remode;
        lc->mode_out_stream = -2;
        return false;
    }
    const int32_t v = write_header(lc, h);
    if (failed(v)) {
        lc->state = da_line_eof;
        *rv = v;
        return true;
    }
    lc->state = static_cast<da_line_state>(p.new_state);
    return false;
}

} // namespace

bool plan_part(da_line_context *lc, bool part_start, int32_t *rv) {
    da_level *lv = lc->context->level_bottom;
    if (lv->headers == nullptr) lv->headers = new_store();
    part_plan p{lc, lv, lv->headers, lc->describe_list, part_start && lc->formatting_pass};
    trace(lc, "  Working on part of type: %.*s/%.*s\n", lv->ctype.length, lv->ctype.body,
          lv->csubtype.length, lv->csubtype.body);
    lc->do_prefix = lc->do_suffix = 0;
    lc->seven_bit_part = false;
    lc->mode_in = lc->mode_out = cm_unknown;

    if (lc->format != da_format_stream_decode && p.d) apply_describe_labels(p);
    if (lv->encoding != ce_unknown) {
        if (p.h[he_content_md5] == nullptr && p.d && p.d->digest.length > 0)
            add_field(p.h, he_content_md5, text(p.d->digest));
        if (lv->ctype.length == 0) {
            set_vs(&lv->ctype, "TEXT");
            p.retyped = true;
        }
        if (same(text(lv->ctype), "TEXT")) plan_charset(p);
        if (lc->omodes != 0) p.do_mode = plan_mode(lc, lv);
        if (!plan_transfer_encoding(p, rv)) return true;
    } else {
        plan_unknown_encoding(p);
    }
    plan_filename(p);
    start_conversions(p);
    adopt_stolen_header(p);

    const bool rfc1154 = lc->format == da_format_rfc1154 || lc->format == da_format_mailworks;
    if (part_start && !lc->formatting_pass && !innermost_service_on_level(lc, lv)) {
        if (rfc1154)
            rfc1154_summary(lc, p.h, false);
        else if ((lc->format == da_format_mime || lc->format == da_format_mime_header_set) &&
                 lv->labelled)
            set_field(p.h, he_mime_version, "1.0");
    }
    const bool skip_blank = rfc1154 && count_rfc1154_part(p);
    if (lc->describe_list) lc->describe_list = lc->describe_list->next;
    return hand_on_header(p, part_start, rfc1154, skip_blank, rv);
}

} // namespace orve::line
