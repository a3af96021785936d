/* encwords.cpp - charset conversion of RFC 2047 encoded words in header lines.
 *
 * mm_rewrite_process_char(ch, frame) is fed every character of one line (text, then each
 * overflow node) by mmc_rewrite_header. A machine of seven states finds "=?charset?X?text?=";
 * at the end of the charset name the "charset-conversion" mapping is asked with the frame's
 * probe base and the name; its result (NAME=value options: RELABEL-ONLY, OUT-LANGUAGE,
 * OUT-ENCODING, IN-CHARSET, OUT-CHARSET) says what becomes of the word. At the closing "=" the
 * word is decoded, converted through the context's cached map (one map per pair of charsets,
 * rebuilt only when a word needs another pair) and written back: raw when the output charset is
 * ASCII-compatible and the text suits the field, else as new encoded words; or relabelled only.
 *
 * The replacement of a line is built beside it (mm_replace_*) from the first converted word
 * on; text outside converted words is copied unchanged. The caller installs it at the end of
 * the line only when a word was replaced.
 *
 * An "=" right after a "?" never opens a word: it closes the word before it, and a word
 * opened there would take that closing "=" with it ("=?X?Q?a?==?..." or "...?=?ISO-...").
 *
 * Raw text is written only when no neighbour across white space alone is an encoded word
 * (RFC 2047 drops white space between adjacent encoded words, so a raw word between them would
 * change the text) and never when the text holds "=?". New Q words escape "?", "_", "=" and
 * the specials, blanks become "_", and words split only where the charset's break test allows,
 * so no multi-byte character is cut between two words.
 *
 * Every failure leaves the word as it stands. Charset detection names no charset here (the
 * detector of the charset layer does not exist yet), so IN-CHARSET=* keeps the word's own name.
 */
#include "complete/complete.h"
#include "complete/hdrtext.h"

#include "charset/charset.h"
#include "charset/convmap.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "encoding/encdec.h"
#include "encoding/names.h"
#include "os/optionlist.h"
#include "os/options.h"
#include "rewrite/mapping.h"
#include "syntax/address.h"
#include "syntax/encoded_words.h"

#include <cstring>
#include <new>
#include <string>

using orve::complete::vtext;

namespace {

constexpr int32_t PART = 1024;
constexpr int32_t CHARSET_NAME_MAX = 32;
constexpr int32_t WORD_TEXT_MAX = 256;
constexpr int32_t DECODE_EXACT = -1024;
constexpr int32_t Q_SPLIT_LENGTH = 64;
constexpr int32_t WORD_MAX = 75;
constexpr int8_t ENC_QP = 3, ENC_BASE64 = 7, ENC_HEX = 10;

struct byte_table {
    bool on[256];
};
constexpr byte_table make_table(int low, const char *specials) {
    byte_table t{};
    for (int c = 0; c < 256; c++)
        t.on[c] = c < low || c > 126;
    for (const char *p = specials; *p != '\0'; p++)
        t.on[static_cast<unsigned char>(*p)] = true;
    return t;
}
// Bytes that end a charset name, and bytes that a Q word writes as "=XX".
constexpr byte_table charset_stops = make_table(33, "\"(),/:;<=>@[\\]");
constexpr byte_table q_escapes = make_table(32, "'\"=?_[].\\:;,@<>()");
bool charset_stop(unsigned char c) { return charset_stops.on[c]; }
bool q_escaped(unsigned char c) { return q_escapes.on[c]; }

std::string seg_string(const vstring &v) { return vtext(v); }

// The option value of a name in a list, or false.
bool option_value(option **list, const char *name, vstring *out) {
    vstring n;
    initstrings(&n, name);
    out->length = 0;
    return get_option_string(list, &n, out);
}

void release_map(he_decode_map *m) {
    if (m->map != nullptr && (m->srccs >= 0 || m->dstcs >= 0))
        ch_dispose_map(m->map);
    m->srccs = m->dstcs = -1;
}

} // namespace

bool mm_ensure_charset_map(mm_context *c, int32_t from, int32_t to) {
    if (c->mm_charset_map == nullptr)
        c->mm_charset_map = new (std::nothrow) he_decode_map{-1, -1, nullptr};
    he_decode_map *m = c->mm_charset_map;
    if (m == nullptr)
        return false;
    if (m->map != nullptr && m->srccs == from && m->dstcs == to)
        return true;
    if (m->map == nullptr) {
        m->map = new (std::nothrow) ch_map;
        if (m->map == nullptr)
            return false;
        m->map->converter = ch_use_identity;
    } else {
        release_map(m);
    }
    if ((ch_build_map(from, to, m->map, 0) & 0xff) >= 128) {
        ch_dispose_map(m->map);
        m->srccs = m->dstcs = -1;
        return false;
    }
    m->srccs = from;
    m->dstcs = to;
    return true;
}

namespace {

bool look_up_pair(LOC_mmc_rewrite_header *L) {
    mm_rewrite_context_type &hc = L->hcontext;
    if (hc.new_charset_name.length > CHARSET_NAME_MAX)
        return false;
    L->old_charset_index = ch_find_charset(&L->old_charset_name);
    L->new_charset_index = ch_find_charset(&hc.new_charset_name);
    if (L->old_charset_index < 1 || L->new_charset_index < 1)
        return false;
    return mm_ensure_charset_map(L->context, L->old_charset_index, L->new_charset_index);
}

// End of the charset name: 3 to go on with the word, 0 to leave it.
int32_t probe(LOC_mmc_rewrite_header *L) {
    mm_rewrite_context_type &hc = L->hcontext;
    mm_context *c = L->context;
    std::string name = seg_string(L->old_charset_name);
    const size_t star = name.find('*');
    std::string language = star != std::string::npos ? name.substr(star + 1) : std::string();
    if (star != std::string::npos)
        name.resize(star);
    orve::cs_set(&L->old_charset_name, name.data(), static_cast<int32_t>(name.size()));
    orve::cs_set(&hc.new_language_name, language.data(), static_cast<int32_t>(language.size()));
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->char_conversion_map_index <= 0)
        return 0;
    vstring result;
    result.length = 0;
    if (L->probe_cached && vtext(L->cached_name) == name) {
        if (!L->cached_matched)
            return 0;
        copyvstring(&result, &L->cached_result);
    } else {
        const std::string p = seg_string(L->probe_base) + name;
        bigvstring in;
        orve::cs_set(&in, p.data(), static_cast<int32_t>(p.size() > PART ? PART : p.size()));
        mm_char_set flags{};
        mmc_apply_mapping(c, &in, m->char_conversion_map_index, &result, &flags);
        bool any_flag = false;
        for (uint32_t w : flags.bits)
            any_flag |= w != 0;
        L->probe_cached = true;
        orve::cs_set(&L->cached_name, name.data(), static_cast<int32_t>(name.size()));
        copyvstring(&L->cached_result, &result);
        L->cached_matched = any_flag || vtext(result) != p;
        if (!L->cached_matched)
            return 0;
    }
    option *opts = nullptr;
    vstring_option_state st{};
    vstring_options(&result, true, &opts, &st);
    vstring v;
    int32_t relabel = 0;
    vstring rname;
    initstrings(&rname, "RELABEL-ONLY");
    if (!get_option_int(&opts, &rname, &relabel))
        relabel = 0;
    L->relabel_only = relabel;
    if (option_value(&opts, "OUT-LANGUAGE", &v)) {
        std::string ol = vtext(v);
        if (ol.size() >= 2 && ol[0] == '*') {
            if (hc.new_language_name.length <= 0)
                orve::cs_set(&hc.new_language_name, ol.data() + 1, static_cast<int32_t>(ol.size() - 1));
        } else {
            orve::cs_set(&hc.new_language_name, ol.data(), static_cast<int32_t>(ol.size()));
        }
    }
    hc.new_encoding = -1;
    if (option_value(&opts, "OUT-ENCODING", &v)) {
        bigvstring b;
        biginitstring(&b, v.body, v.length);
        const content_encodings e = get_content_encoding(&b);
        if (e == ENC_QP || e == ENC_BASE64 || e == ENC_HEX)
            hc.new_encoding = static_cast<int8_t>(e);
    }
    L->detect_charset = false;
    if (option_value(&opts, "IN-CHARSET", &v)) {
        if (vtext(v) == "*")
            L->detect_charset = true;
        else
            copyvstring(&L->old_charset_name, &v);
    }
    hc.new_charset_name.length = 0;
    option_value(&opts, "OUT-CHARSET", &hc.new_charset_name);
    dispose_options(&opts);
    if (L->detect_charset)
        return 3;
    if (hc.new_charset_name.length <= 0)
        return 0;
    if ((L->relabel_only & 1) != 0)
        return 3;
    return look_up_pair(L) ? 3 : 0;
}

// Appends raw bytes to the replacement.
void put(mm_rewrite_context_type *hc, const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        mm_replace_char(hc, p[i]);
}
void put(mm_rewrite_context_type *hc, const std::string &s) { put(hc, s.data(), s.size()); }

// How much of the text around a word the neighbour test looks at: an encoded word with its
// charset name and text at their limits, and white space before it.
constexpr size_t NEIGHBOUR_WINDOW = 512;

// The last characters of the replacement as it stands (for the neighbour test).
std::string replacement_tail(const mm_rewrite_context_type &hc) {
    const char *parts[64];
    int32_t lengths[64];
    int n = 0;
    parts[n] = hc.replace_ltext.body;
    lengths[n++] = orve::cs_len(&hc.replace_ltext);
    for (const bigvstringl *o = hc.replace_lover_first; o != nullptr; o = o->link) {
        if (n == 64) {
            std::memmove(parts, parts + 32, 32 * sizeof parts[0]);
            std::memmove(lengths, lengths + 32, 32 * sizeof lengths[0]);
            n = 32;
        }
        parts[n] = o->val.body;
        lengths[n++] = orve::cs_len(&o->val);
    }
    std::string out;
    for (int i = n - 1; i >= 0 && out.size() < NEIGHBOUR_WINDOW; i--)
        out.insert(0, parts[i], static_cast<size_t>(lengths[i]));
    return out;
}

// The line's text after the current character (its first NEIGHBOUR_WINDOW characters).
std::string rest_of_line(const LOC_mmc_rewrite_header *L) {
    const he_line_buffer *l = L->hcontext.current_line;
    std::string out;
    const bigvstringl *o;
    if (L->current_lover == nullptr) {
        const int32_t n = orve::cs_len(&l->ltext);
        if (L->current_position < n)
            out.append(l->ltext.body + L->current_position, static_cast<size_t>(n - L->current_position));
        o = l->lover;
    } else {
        const int32_t n = orve::cs_len(&L->current_lover->val);
        if (L->current_position < n)
            out.append(L->current_lover->val.body + L->current_position,
                       static_cast<size_t>(n - L->current_position));
        o = L->current_lover->link;
    }
    for (; o != nullptr && out.size() < NEIGHBOUR_WINDOW; o = o->link)
        out.append(o->val.body, static_cast<size_t>(orve::cs_len(&o->val)));
    return out;
}

bool looks_encoded_start(const std::string &s, size_t at) {
    // "=?" charset "?" letter "?" text "?="
    if (s.compare(at, 2, "=?") != 0)
        return false;
    size_t q1 = s.find('?', at + 2);
    if (q1 == std::string::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return false;
    return s.find("?=", q1 + 3) != std::string::npos;
}

bool neighbour_is_encoded(const LOC_mmc_rewrite_header *L) {
    // Before: the replacement (rewound to the word's start) ends, after white space, in "?=".
    const std::string before = replacement_tail(L->hcontext);
    size_t i = before.size();
    while (i > 0 && (before[i - 1] == ' ' || before[i - 1] == '\t'))
        i--;
    if (i >= 2 && before.compare(i - 2, 2, "?=") == 0 && before.rfind("=?", i - 2) != std::string::npos)
        return true;
    const std::string after = rest_of_line(L);
    size_t j = 0;
    while (j < after.size() && (after[j] == ' ' || after[j] == '\t'))
        j++;
    return looks_encoded_start(after, j);
}

// Encodes text as words of `encoding` and hands each word's encoded text to the sink.
void encode_words(LOC_mmc_rewrite_header *L, const std::string &text) {
    mm_rewrite_context_type &hc = L->hcontext;
    const int8_t enc = hc.new_encoding == -1 ? hc.old_encoding : hc.new_encoding;
    const int32_t index = L->new_charset_index >= 1 ? L->new_charset_index : ch_find_charset(&hc.new_charset_name);
    const int32_t prefix = 7 + hc.new_charset_name.length +
                           (hc.new_language_name.length > 0 ? hc.new_language_name.length + 1 : 0);
    static const char hex[] = "0123456789ABCDEF";
    // One word's encoded text and its raw bytes; a word is written before either could
    // overflow, even where the charset would rather not break (a text the break test never
    // allows to split is still cut, since a word cannot exceed what a line holds).
    constexpr int32_t RAW_MAX = 512;
    char word[PART];
    char raw[PART];
    int32_t wn = 0, rn = 0;
    auto flush = [&]() {
        if (rn == 0)
            return;
        bigvstring b;
        if (enc == ENC_BASE64) {
            biginitstring(&b, raw, rn);
            encdec_one(true, ce_base64, &b, 0, false);
        } else {
            biginitstring(&b, word, wn);
        }
        mm_rewrite_writeenc(&hc, &b);
        wn = rn = 0;
    };
    for (unsigned char ch : text) {
        bool full;
        if (enc == ENC_BASE64)
            full = prefix + 4 * ((rn + 1 + 2) / 3) > WORD_MAX;
        else
            full = prefix - 2 + wn >= Q_SPLIT_LENGTH;
        if ((full && rn > 0 && ch_break_ok(raw, rn, static_cast<char>(ch), index)) || rn >= RAW_MAX || wn > PART - 4)
            flush();
        if (enc == ENC_HEX || (enc == ENC_QP && ch != ' ' && q_escaped(ch))) {
            if (enc == ENC_QP)
                word[wn++] = '=';
            word[wn++] = hex[ch >> 4];
            word[wn++] = hex[ch & 15];
        } else if (enc == ENC_QP) {
            word[wn++] = ch == ' ' ? '_' : static_cast<char>(ch);
        }
        raw[rn++] = static_cast<char>(ch);
    }
    flush();
}

void convert_word(LOC_mmc_rewrite_header *L) {
    mm_rewrite_context_type &hc = L->hcontext;
    const bool relabel = (L->relabel_only & 1) != 0;
    if (L->detect_charset || !relabel) {
        encdec_type ed{};
        vstring nofile;
        nofile.length = 0;
        const auto e = static_cast<content_encodings>(hc.old_encoding);
        encdec_init(&ed, false, e, static_cast<encdec_terminators>(0), DECODE_EXACT, &nofile);
        hc.bigtmpv2.length = 0;
        bigvstring src = L->bigtmpv1;
        decode_bigvstring(&src, true, &hc, mm_rewrite_writedec, &ed);
    }
    if (L->detect_charset) {
        // No detector: the word's own charset name stands.
        if (!relabel) {
            if (hc.new_charset_name.length <= 0 || !look_up_pair(L))
                return;
        } else if (hc.new_charset_name.length <= 0) {
            copyvstring(&hc.new_charset_name, &L->old_charset_name);
        }
    }
    if (!relabel) {
        he_decode_map *m = L->context->mm_charset_map;
        if (m == nullptr || m->map == nullptr)
            return;
        char out[PART];
        int32_t outlen = 0;
        ch_apply_map(hc.bigtmpv2.body, orve::cs_len(&hc.bigtmpv2), out, &outlen, -PART, m->map);
        if (outlen <= 0)
            return;
        const std::string text(out, static_cast<size_t>(outlen));
        mm_rewrite_restart_char(L);
        const ch_charset_def *def = ch_charset(L->new_charset_index);
        bool raw = def != nullptr && def->ascii_equiv != 0 && text.find("=?") == std::string::npos;
        const bool us_ascii = orve::complete::equal_ci(vtext(hc.new_charset_name), "US-ASCII");
        for (unsigned char ch : text) {
            if (!raw)
                break;
            if (L->current_rewrite != rewrite_text && !ap_isatomchar(ch))
                raw = false;
            if (!us_ascii && ch >= 128)
                raw = false;
            if (ch < 32 || ch == 127)
                raw = false;
        }
        if (raw && neighbour_is_encoded(L))
            raw = false;
        if (raw) {
            put(&hc, text);
            return;
        }
        hc.bigtmpv2.length = 0; // no word written yet
        if (hc.new_encoding == -1)
            hc.new_encoding = hc.old_encoding;
        encode_words(L, text);
        return;
    }
    mm_rewrite_restart_char(L);
    hc.bigtmpv2.length = 0; // no word written yet
    if (hc.new_encoding == -1)
        hc.new_encoding = hc.old_encoding;
    // Relabel: the word's own encoded text, once, under the new label and encoding letter of
    // its own encoding.
    const int8_t keep = hc.new_encoding;
    hc.new_encoding = hc.old_encoding;
    mm_rewrite_writeenc(&hc, &L->bigtmpv1);
    hc.new_encoding = keep;
}

} // namespace

void mm_replace_char(mm_rewrite_context_type *hc, char ch) {
    if (hc->replace_location == inprimary) {
        if (hc->replace_ltext.length < PART) {
            hc->replace_ltext.body[hc->replace_ltext.length++] = ch;
            return;
        }
        hc->replace_location = insecondary;
    }
    if (hc->replace_lover_last == nullptr || hc->replace_lover_last->val.length >= PART) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        if (hc->replace_lover_last == nullptr)
            hc->replace_lover_first = n;
        else
            hc->replace_lover_last->link = n;
        hc->replace_lover_last = n;
    }
    hc->replace_lover_last->val.body[hc->replace_lover_last->val.length++] = ch;
}

void mm_replace_vstring(mm_rewrite_context_type *hc, const vstring *suffix) {
    put(hc, suffix->body, static_cast<size_t>(orve::cs_len(suffix)));
}

void mm_replace_bigvstring(mm_rewrite_context_type *hc, const bigvstring *suffix) {
    put(hc, suffix->body, static_cast<size_t>(orve::cs_len(suffix)));
}

int32_t mm_rewrite_writeenc(void *icontext, bigvstring *output_line) {
    auto *hc = static_cast<mm_rewrite_context_type *>(icontext);
    // While words are written, bigtmpv2's length word is the written switch (-1: one was
    // written); the decoded bytes are no longer needed then.
    if (hc->bigtmpv2.length == -1)
        mm_replace_char(hc, ' ');
    put(hc, "=?");
    mm_replace_vstring(hc, &hc->new_charset_name);
    if (hc->new_language_name.length > 0) {
        mm_replace_char(hc, '*');
        mm_replace_vstring(hc, &hc->new_language_name);
    }
    mm_replace_char(hc, '?');
    mm_replace_char(hc, hc->new_encoding == ENC_BASE64 ? 'B' : hc->new_encoding == ENC_HEX ? 'H' : 'Q');
    mm_replace_char(hc, '?');
    mm_replace_bigvstring(hc, output_line);
    put(hc, "?=");
    hc->bigtmpv2.length = -1;
    return 9;
}

void mm_rewrite_writedec(void *icontext, bigvstring *output_line, bool) {
    auto *hc = static_cast<mm_rewrite_context_type *>(icontext);
    const int32_t n = orve::cs_len(output_line);
    for (int32_t i = 0; i < n && hc->bigtmpv2.length < PART; i++)
        hc->bigtmpv2.body[hc->bigtmpv2.length++] = output_line->body[i];
}

void mm_rewrite_restart_char(LOC_mmc_rewrite_header *L) {
    mm_rewrite_context_type &hc = L->hcontext;
    const he_line_buffer *l = hc.current_line;
    if (!hc.replace_started) {
        hc.replace_started = true;
        hc.replace_location = inprimary;
        hc.replace_ltext.length = 0;
        dispose_bigvstringl_list(&hc.replace_lover_first);
        hc.replace_lover_last = nullptr;
        const int32_t keep = L->saved_position - 1;
        if (L->saved_lover == nullptr) {
            put(&hc, l->ltext.body, static_cast<size_t>(keep > 0 ? keep : 0));
            return;
        }
        copybigvstring(&hc.replace_ltext, &l->ltext);
        hc.replace_location = insecondary;
        for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            if (hc.replace_lover_last == nullptr)
                hc.replace_lover_first = n;
            else
                hc.replace_lover_last->link = n;
            hc.replace_lover_last = n;
            if (o == L->saved_lover) {
                orve::cs_set(&n->val, o->val.body, keep > 0 ? keep : 0);
                break;
            }
            copybigvstring(&n->val, &o->val);
        }
        return;
    }
    const int32_t keep = L->saved_position - 1 > 0 ? L->saved_position - 1 : 0;
    if (L->saved_lover == nullptr) {
        hc.replace_ltext.length = keep;
        dispose_bigvstringl_list(&hc.replace_lover_first);
        hc.replace_lover_last = nullptr;
        hc.replace_location = inprimary;
        return;
    }
    L->saved_lover->val.length = keep;
    dispose_bigvstringl_list(&L->saved_lover->link);
    hc.replace_lover_last = L->saved_lover;
    hc.replace_location = insecondary;
}

void mm_rewrite_process_char(char ch, LOC_mmc_rewrite_header *L) {
    mm_rewrite_context_type &hc = L->hcontext;
    if (hc.replace_started)
        mm_replace_char(&hc, ch);
    const auto u = static_cast<unsigned char>(ch);
    const char previous = L->previous_char;
    L->previous_char = ch;
    switch (L->state) {
    case 0:
        // The "=" of a "?=" closes a word (one left alone, or text that only looked like
        // one); it never opens the next, or the conversion would eat the closing "=".
        if (ch == '=' && previous != '?') {
            if (hc.replace_started) {
                L->saved_lover = hc.replace_lover_last;
                L->saved_position = hc.replace_lover_last != nullptr ? hc.replace_lover_last->val.length
                                                                     : hc.replace_ltext.length;
            } else {
                L->saved_lover = L->current_lover;
                L->saved_position = L->current_position;
            }
            L->state = 1;
        }
        break;
    case 1:
        if (ch == '?') {
            L->old_charset_name.length = 0;
            L->state = 2;
        } else {
            L->state = 0;
        }
        break;
    case 2:
        if (ch == '?') {
            L->state = probe(L);
        } else if (charset_stop(u)) {
            L->state = 0;
        } else if (L->old_charset_name.length < CHARSET_NAME_MAX) {
            L->old_charset_name.body[L->old_charset_name.length++] = ch;
        } else {
            L->state = 0;
        }
        break;
    case 3:
        L->state = 4;
        if (ch == 'B' || ch == 'b')
            hc.old_encoding = ENC_BASE64;
        else if (ch == 'Q' || ch == 'q')
            hc.old_encoding = ENC_QP;
        else if (ch == 'H' || ch == 'h')
            hc.old_encoding = ENC_HEX;
        else
            L->state = 0;
        break;
    case 4:
        if (ch == '?') {
            L->bigtmpv1.length = 0;
            L->state = 5;
        } else {
            L->state = 0;
        }
        break;
    case 5:
        if (ch == '?') {
            L->state = 6;
        } else if (u < 33 || u >= 127) {
            L->state = 0;
        } else if (L->bigtmpv1.length <= WORD_TEXT_MAX) {
            L->bigtmpv1.body[L->bigtmpv1.length++] = ch;
        } else {
            L->state = 0;
        }
        break;
    case 6:
        L->state = 0;
        if (ch == '=')
            convert_word(L);
        break;
    default:
        L->state = 0;
        break;
    }
}
