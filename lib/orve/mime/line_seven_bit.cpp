/* line_seven_bit.cpp - a part's header made 7-bit for a road that takes only 7-bit data.
 *
 * seven_bit_header(lc, h) changes nothing unless the engine writes for a 7-bit road
 * (eightbit is seven_only); there it rewrites each field that still holds 8-bit bytes:
 *   Content-Type, Content-Disposition  the value is read and written again with every 8-bit
 *                      parameter value in RFC 2231's extended form (encoding/mimefields.h);
 *   address fields     each display name (the phrase before "<addr>" or before a group's
 *                      ":") and each comment with 8-bit bytes becomes RFC 2047 encoded words;
 *                      quoted strings are unquoted first, so the words carry the name itself;
 *                      a name's words that can stand as atoms stay as they are;
 *   text fields        (Subject, Comments, ...) RFC 2047 words for the words with 8-bit bytes.
 * 8-bit text is taken as UTF-8 where it is well-formed UTF-8 (as RFC 6532 writes it), else in
 * the engine's 8-bit default charset, else as unknown-8bit. An address itself (local part or
 * domain) and the other structured fields are left as they are: no encoding carries them.
 * Nothing fails; without the charset routines the encoder leaves the text unchanged.
 */
#include "mime/line_internal.h"

#include "core/longvalue.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "encoding/mimefields.h"
#include "syntax/encoded_words.h"
#include "syntax/header_labels.h"

#include <string>
#include <string_view>
#include <vector>

namespace orve::line {

namespace {

bool has_8bit(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 128) return true;
    return false;
}

std::string value_of(const he_line_buffer *l) { return orve::long_text(&l->ltext, l->lover); }

void set_value(he_line_buffer *l, std::string_view s) {
    orve::store_long(s, &l->ltext, &l->lover);
    l->l8bit = has_8bit(s);
}

// The charset that 8-bit header text is read in.
vstring charset_of(const da_line_context *lc, std::string_view s) {
    vstring cs;
    if (orve::valid_utf8(s))
        orve::cs_sets(&cs, "utf-8");
    else if (lc->default_charset8_name.length > 0)
        cs = lc->default_charset8_name;
    else
        orve::cs_sets(&cs, "unknown-8bit");
    return cs;
}

// RFC 2047 words for the text: with `words_only` only the words that need them, else the
// whole text as one run (a display name or a comment, whose specials must not stay bare).
std::string encode_words(std::string_view s, const vstring &cs, bool words_only) {
    bigvstring in, out;
    bigvstringl *in_over = nullptr, *out_over = nullptr;
    orve::store_long(s, &in, &in_over);
    he_encode_bigvstring(&in, in_over, &out, &out_over, &cs, words_only, false);
    std::string r = orve::long_text(&out, out_over);
    dispose_bigvstringl_list(&in_over);
    dispose_bigvstringl_list(&out_over);
    return r;
}

// True for a word that a phrase may hold as an atom: RFC 5322 atext only, and no "=?" that a
// reader would take for the start of an encoded word.
bool is_atom(std::string_view w) {
    if (w.empty() || w.find("=?") != std::string_view::npos) return false;
    for (char c : w) {
        const auto u = static_cast<unsigned char>(c);
        const bool atext = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
        if (!atext) return false;
    }
    return true;
}

// A display name (its words separated by single blanks) as a phrase: the words that can stand
// as atoms as they are, each run of the others, with the blanks inside it, as encoded words.
// Every reader keeps the blank between an encoded word and an atom, so where the name has such
// words it reads the same to a reader that drops the blanks between adjacent encoded words
// (RFC 2047) and to one that takes each encoded word of a phrase as a word of its own. A run
// too long for one word is cut at its blanks (the encoder's rule).
std::string encode_phrase(std::string_view name, const vstring &cs) {
    std::string out, run;
    bool in_run = false;
    auto put = [&](std::string_view piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    };
    auto end_run = [&] {
        if (in_run) put(encode_words(run, cs, false));
        run.clear();
        in_run = false;
    };
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find(' ', at);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view w = name.substr(at, end - at);
        if (is_atom(w)) {
            end_run();
            put(w);
        } else {
            if (in_run) run += ' ';
            run += w;
            in_run = true;
        }
        at = end + 1;
    }
    end_run();
    return out;
}

// The lexical pieces of an address field.
enum class piece { blank, atom, quoted, comment, angle, literal, separator };

struct token {
    piece kind;
    std::string_view text;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_special(char c) {
    return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
}

// The end of a bracketed piece that starts at i (a quoted string, comment, angle address or
// domain literal), past its closing character or at the end of the text.
size_t piece_end(std::string_view s, size_t i) {
    const char open = s[i];
    const char close = open == '"' ? '"' : open == '(' ? ')' : open == '<' ? '>' : ']';
    int depth = 0;
    bool quoted = false;
    for (size_t k = i; k < s.size(); ++k) {
        const char c = s[k];
        if (c == '\\') {
            ++k;
            continue;
        }
        if (open == '"') {
            if (k > i && c == '"') return k + 1;
            continue;
        }
        if (open == '<' && c == '"') quoted = !quoted;
        if (quoted) continue;
        if (open == '(' && c == '(') ++depth;
        if (c == close && (open != '(' || --depth == 0)) return k + 1;
    }
    return s.size();
}

std::vector<token> tokens_of(std::string_view s) {
    std::vector<token> t;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        size_t end = i + 1;
        piece kind = piece::atom;
        if (is_blank(c)) {
            while (end < s.size() && is_blank(s[end])) ++end;
            kind = piece::blank;
        } else if (c == '"' || c == '(' || c == '<' || c == '[') {
            end = piece_end(s, i);
            kind = c == '"' ? piece::quoted : c == '(' ? piece::comment : c == '<' ? piece::angle : piece::literal;
        } else if (c == ',' || c == ';' || c == ':') {
            kind = piece::separator;
        } else if (!is_special(c)) {
            while (end < s.size() && !is_blank(s[end]) && !is_special(s[end])) ++end;
        }
        t.push_back({kind, s.substr(i, end - i)});
        i = end;
    }
    return t;
}

// The text a quoted string or comment stands for: without its outer characters and with its
// backslash escapes undone.
std::string inner_text(std::string_view s) {
    std::string r;
    const size_t last = s.size() >= 2 && (s.back() == '"' || s.back() == ')') ? s.size() - 1 : s.size();
    for (size_t k = 1; k < last; ++k) {
        if (s[k] == '\\' && k + 1 < last) ++k;
        r += s[k];
    }
    return r;
}

std::string seven_bit_comment(std::string_view c, const vstring &cs) {
    if (!has_8bit(c)) return std::string(c);
    const std::string words = encode_words(inner_text(c), cs, false);
    return has_8bit(words) ? std::string(c) : "(" + words + ")";
}

// A display name of tokens [from, to) with 8-bit bytes: its words as encoded words, the
// blanks around it and its comments kept in place.
void put_phrase(std::string &out, const std::vector<token> &t, size_t from, size_t to, const vstring &cs) {
    while (from < to && t[from].kind == piece::blank) out += t[from++].text;
    size_t end = to;
    while (end > from && t[end - 1].kind == piece::blank) --end;
    bool eight = false;
    for (size_t k = from; k < end; ++k)
        eight |= (t[k].kind == piece::atom || t[k].kind == piece::quoted) && has_8bit(t[k].text);
    std::string name, kept;
    auto flush = [&] {
        if (!name.empty() && name.back() == ' ') name.pop_back();
        if (name.empty()) return;
        // A run of the name between comments without 8-bit bytes stays as it was written.
        const std::string words = has_8bit(name) ? encode_phrase(name, cs) : kept;
        out += has_8bit(words) ? kept : words;
        name.clear();
        kept.clear();
    };
    for (size_t k = from; k < end; ++k) {
        const token &x = t[k];
        if (!eight) {
            out += x.kind == piece::comment ? seven_bit_comment(x.text, cs) : std::string(x.text);
        } else if (x.kind == piece::comment) {
            flush();
            if (!out.empty() && !is_blank(out.back())) out += ' ';
            out += seven_bit_comment(x.text, cs);
        } else if (x.kind == piece::blank) {
            if (!name.empty()) name += ' ';
            if (!kept.empty()) kept += x.text;
        } else {
            if (name.empty() && !out.empty() && !is_blank(out.back())) out += ' ';
            name += x.kind == piece::quoted ? inner_text(x.text) : std::string(x.text);
            kept += x.text;
        }
    }
    flush();
    for (size_t k = end; k < to; ++k) out += t[k].text;
}

std::string seven_bit_addresses(std::string_view s, const vstring &cs) {
    const std::vector<token> t = tokens_of(s);
    std::string out;
    size_t start = 0;
    for (size_t k = 0; k <= t.size(); ++k) {
        const bool at_end = k == t.size();
        if (!at_end && t[k].kind != piece::separator && t[k].kind != piece::angle) continue;
        // A display name stands before an angle address or a group's colon.
        const bool phrase = !at_end && (t[k].kind == piece::angle || t[k].text == ":");
        if (phrase) {
            put_phrase(out, t, start, k, cs);
        } else {
            for (size_t j = start; j < k; ++j)
                out += t[j].kind == piece::comment ? seven_bit_comment(t[j].text, cs) : std::string(t[j].text);
        }
        if (!at_end) out += t[k].text;
        start = k + 1;
    }
    return out;
}

void seven_bit_content(da_line_context *lc, he_line_buffer *l, bool disposition) {
    vstring type, subtype;
    type.length = subtype.length = 0;
    option *params = nullptr;
    if (disposition)
        get_content_disposition(&l->ltext, l->lover, &type, &params);
    else
        get_content_type(&l->ltext, l->lover, &type, &subtype, &params);
    if (type.length > 0) {
        const content_control *cc = lc->control ? lc->control : &lc->context->control;
        bigvstring value;
        bigvstringl *over = nullptr;
        if (disposition)
            put_content_disposition_seven_bit(&type, params, &value, &over, cc);
        else
            put_content_type_seven_bit(&type, &subtype, params, &value, &over, cc);
        copybigvstring(&l->ltext, &value);
        dispose_bigvstringl_list(&l->lover);
        l->lover = over;
        l->l8bit = has_8bit(value_of(l));
    }
    dispose_options(&params);
}

} // namespace

void seven_bit_header(da_line_context *lc, he_line_buffer **h) {
    if (h == nullptr || lc->eightbit != seven_only) return;
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) {
        for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
            const std::string s = value_of(l);
            if (!has_8bit(s)) continue;
            if (t == he_content_type || t == he_content_disposition) {
                seven_bit_content(lc, l, t == he_content_disposition);
                continue;
            }
            const vstring cs = charset_of(lc, s);
            switch (he_rewrite_flags[t]) {
            case rewrite_forward:
            case rewrite_backward:
            case rewrite_forw_env:
            case rewrite_back_env:
                set_value(l, seven_bit_addresses(s, cs));
                break;
            case rewrite_text:
                set_value(l, encode_words(s, cs, true));
                break;
            default:
                break;
            }
        }
    }
}

} // namespace orve::line
