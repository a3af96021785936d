/* names.cpp - encoding and content-mode keywords: search, value and text tables, the readers
 * and writers of names.h.
 *
 * Tables: search_content_encoding (46 rows) and search_content_mode (19 rows) in keyword-row
 * form, sorted (checked at compile time); value tables indexed by the search result (0 = not
 * found = -1); text tables of the written keyword per code.
 * Results: a code, or -1; nothing allocates except the comment-removal scratch chain of a long
 * value, which is disposed before returning. Traps: get_content_mode edits its line in place.
 */
#include "encoding/names.h"

#include "core/blanks.h"
#include "core/lists.h"
#include "core/search.h"
#include "core/vstring.h"
#include "encoding/keyword.h"

namespace orve {

using orve::keyword_row;

constexpr shortvstring search_content_encoding[ENCODING_KEYWORDS] = {
    keyword_row("7BIT", 1),
    keyword_row("8BIT", 1),
    keyword_row("ATOB", 1),
    keyword_row("BASE32", 5),
    keyword_row("BASE64", 5),
    keyword_row("BASE85", 5),
    keyword_row("BINARY", 0),
    keyword_row("BINARY-8BIT", 0),
    keyword_row("BINHEX", 4),
    keyword_row("BTOA", 4),
    keyword_row("COMPRESSED-BASE64", 14),
    keyword_row("COMPRESSED-BINARY", 14),
    keyword_row("COMPRESSED-UUCODE", 12),
    keyword_row("COMPRESSED-UUDECODE", 12),
    keyword_row("COMPRESSED-UUENCODE", 12),
    keyword_row("DEFLATE-BASE64", 10),
    keyword_row("DEFLATE-BINARY", 10),
    keyword_row("DEFLATE-UUCODE", 9),
    keyword_row("DEFLATE-UUDECODE", 9),
    keyword_row("DEFLATE-UUENCODE", 9),
    keyword_row("HEXADECIMAL", 1),
    keyword_row("NONE", 1),
    keyword_row("OLD-BASE64", 1),
    keyword_row("PATHWORKS", 1),
    keyword_row("QUOTED-PRINTABLE", 1),
    keyword_row("UUCODE", 1),
    keyword_row("UUDECODE", 1),
    keyword_row("UUENCODE", 1),
    keyword_row("X-ATOB", 3),
    keyword_row("X-BASE32", 7),
    keyword_row("X-BASE85", 7),
    keyword_row("X-BINHEX", 4),
    keyword_row("X-BTOA", 4),
    keyword_row("X-C-DATA", 4),
    keyword_row("X-COMPRESSED-UUCODE", 14),
    keyword_row("X-COMPRESSED-UUDECODE", 14),
    keyword_row("X-COMPRESSED-UUENCODE", 14),
    keyword_row("X-DEFLATE-UUCODE", 11),
    keyword_row("X-DEFLATE-UUDECODE", 11),
    keyword_row("X-DEFLATE-UUENCODE", 11),
    keyword_row("X-HEXADECIMAL", 3),
    keyword_row("X-OLD-BASE64", 3),
    keyword_row("X-PATHWORKS", 3),
    keyword_row("X-UUCODE", 2),
    keyword_row("X-UUDECODE", 2),
    keyword_row("X-UUENCODE", 2),
};

const int32_t value_content_encoding[ENCODING_KEYWORDS + 1] = {
    -1,                                     // not found
    2,  1,  16, 5,  7,  17, 23, 4,  15, 16, // 7BIT .. BTOA
    8,  21, 12, 12, 12, 9,  22, 13, 13, 13, // COMPRESSED-BASE64 .. DEFLATE-UUENCODE
    10, 0,  6,  14, 3,  11, 11, 11,         // HEXADECIMAL .. UUENCODE
    16, 5,  17, 15, 16, 20, 12, 12, 12,     // X-ATOB .. X-COMPRESSED-UUENCODE
    13, 13, 13, 10, 6,  14, 11, 11, 11,     // X-DEFLATE-UUCODE .. X-UUENCODE
};

constexpr shortvstring search_content_mode[MODE_KEYWORDS] = {
    keyword_row("APPLEDOUBLE", 6), keyword_row("APPLESINGLE", 6),
    keyword_row("BINHEX", 2),      keyword_row("BLOCK", 2),
    keyword_row("CRATTRIBUTE", 3), keyword_row("CRLFATTRIBUTE", 3),
    keyword_row("DOUBLEAPPLE", 1), keyword_row("ENRICHED", 1),
    keyword_row("FLOWED", 1),      keyword_row("HTML", 1),
    keyword_row("LFATTRIBUTE", 1), keyword_row("MACBINARY", 1),
    keyword_row("PATHWORKS", 2),   keyword_row("POSTSCRIPT", 2),
    keyword_row("RECORD", 1),      keyword_row("RECORD-ATTRIBUTE", 7),
    keyword_row("SINGLEAPPLE", 1), keyword_row("TEXT", 1),
    keyword_row("UNKNOWN", 1),
};

namespace {
constexpr int32_t mode_word(int32_t mode, int32_t rule) {
    return rule * KEYWORD_UNIT + mode;
}
} // namespace

const int32_t value_content_mode[MODE_KEYWORDS + 1] = {
    -1,
    mode_word(cm_appledouble, MODE_SEPARATOR_TEXT),
    mode_word(cm_applesingle, MODE_SEPARATOR_TEXT),
    mode_word(cm_binhex, MODE_SEPARATOR_TEXT),
    mode_word(cm_block, MODE_SEPARATOR_TEXT),
    mode_word(cm_record_attribute, MODE_SEPARATOR_CR),
    mode_word(cm_record_attribute, MODE_SEPARATOR_CRLF),
    mode_word(cm_appledouble, MODE_SEPARATOR_TEXT),
    mode_word(cm_enriched, MODE_SEPARATOR_TEXT),
    mode_word(cm_flowed, MODE_SEPARATOR_TEXT),
    mode_word(cm_html, MODE_SEPARATOR_TEXT),
    mode_word(cm_record_attribute, MODE_SEPARATOR_LF),
    mode_word(cm_macbinary, MODE_SEPARATOR_TEXT),
    mode_word(cm_pathworks, MODE_SEPARATOR_TEXT),
    mode_word(cm_postscript, MODE_SEPARATOR_TEXT),
    mode_word(cm_record, MODE_SEPARATOR_TEXT),
    mode_word(cm_record_attribute, MODE_SEPARATOR_TEXT),
    mode_word(cm_applesingle, MODE_SEPARATOR_TEXT),
    mode_word(cm_text, MODE_SEPARATOR_TEXT),
    -1, // UNKNOWN
};

namespace {

static_assert(keyword_table_sorted(search_content_encoding), "encoding keywords out of order");
static_assert(keyword_table_sorted(search_content_mode), "mode keywords out of order");

// The written keywords per code; 18 and 19 are unassigned.
const shortvstring text_content_encoding[ENCODING_CODES] = {
    keyword_row("NONE", 0),
    keyword_row("8BIT", 0),
    keyword_row("7BIT", 0),
    keyword_row("QUOTED-PRINTABLE", 0),
    keyword_row("BINARY-8BIT", 0),
    keyword_row("X-BASE32", 0),
    keyword_row("X-OLD-BASE64", 0),
    keyword_row("BASE64", 0),
    keyword_row("COMPRESSED-BASE64", 0),
    keyword_row("DEFLATE-BASE64", 0),
    keyword_row("X-HEXADECIMAL", 0),
    keyword_row("X-UUENCODE", 0),
    keyword_row("X-COMPRESSED-UUENCODE", 0),
    keyword_row("X-DEFLATE-UUENCODE", 0),
    keyword_row("X-PATHWORKS", 0),
    keyword_row("X-BINHEX", 0),
    keyword_row("X-BTOA", 0),
    keyword_row("X-BASE85", 0),
    shortvstring{},
    shortvstring{},
    keyword_row("X-C-DATA", 0),
    keyword_row("COMPRESSED-BINARY", 0),
    keyword_row("DEFLATE-BINARY", 0),
    keyword_row("BINARY", 0),
};

const shortvstring text_content_mode[MODE_CODES] = {
    keyword_row("TEXT", 0),   keyword_row("POSTSCRIPT", 0),  keyword_row("ENRICHED", 0),
    keyword_row("HTML", 0),   keyword_row("RECORD", 0),      keyword_row("RECORD-ATTRIBUTE", 0),
    keyword_row("BLOCK", 0),  keyword_row("APPLESINGLE", 0), keyword_row("APPLEDOUBLE", 0),
    keyword_row("BINHEX", 0), keyword_row("MACBINARY", 0),   keyword_row("PATHWORKS", 0),
    keyword_row("FLOWED", 0), keyword_row("VIRUSSCAN", 0),
};

constexpr char QUOTE = '"';
constexpr char BACKSLASH = '\\';

// Removes RFC 822 comments from a bigvstring in place (the result is cut at 1024).
void remove_comments(bigvstring *s) {
    bigvstringl *chain = nullptr;
    bigcompress_comments(s, nullptr, s, &chain);
    dispose_bigvstringl_list(&chain);
}

void dashes_for_underscores(char *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (p[i] == '_') p[i] = '-';
}

// Drops the enclosing quotes and the backslashes that escape the following character.
void unquote(bigvstring *s) {
    const int32_t n = s->length - 1; // the closing quote's index
    int32_t out = 0;
    for (int32_t i = 1; i < n; ++i) {
        char c = s->body[i];
        if (c == BACKSLASH && i + 1 < n) c = s->body[++i];
        s->body[out++] = c;
    }
    s->length = out;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Reads a separator written after '/': escapes \n \r \f \t, \ooo (up to three digits), and any
// other escaped character for itself.
void read_separator(const char *p, int32_t n, vstring *sep) {
    sep->length = 0;
    enum { plain, escape, octal } state = plain;
    int32_t value = 0, digits = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (state == octal) {
            if (is_octal(c)) {
                value = value * 8 + (c - '0');
                if (++digits == 3) {
                    cs_catchar(sep, static_cast<char>(value & 0xFF));
                    state = plain;
                }
                continue;
            }
            cs_catchar(sep, static_cast<char>(value & 0xFF));
            state = plain;
        }
        if (state == escape) {
            state = plain;
            switch (c) {
            case 'n':
            case 'N':
                cs_catchar(sep, '\n');
                break;
            case 'r':
            case 'R':
                cs_catchar(sep, '\r');
                break;
            case 'f':
            case 'F':
                cs_catchar(sep, '\f');
                break;
            case 't':
            case 'T':
                cs_catchar(sep, '\t');
                break;
            default:
                if (is_octal(c)) {
                    state = octal;
                    value = c - '0';
                    digits = 1;
                } else {
                    cs_catchar(sep, c);
                }
            }
            continue;
        }
        if (c == BACKSLASH)
            state = escape;
        else
            cs_catchar(sep, c);
    }
    if (state == octal) cs_catchar(sep, static_cast<char>(value & 0xFF));
}

bool is_alnum_ascii(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace
} // namespace orve

content_encodings get_content_encoding(const bigvstring *line) {
    using namespace orve;
    if (line == nullptr) return 0;
    const int32_t word = line->length < 0 ? 0 : line->length;
    const bool abbreviate = word >= KEYWORD_UNIT;
    bigvstring copy;
    cs_set(&copy, line->body, word % KEYWORD_UNIT);
    remove_comments(&copy);
    if (copy.length == 0) return 0;
    for (;;) {
        bigcompress_blanks(&copy, &copy);
        dashes_for_underscores(copy.body, copy.length);
        if (copy.length >= 3 && copy.body[0] == QUOTE && copy.body[copy.length - 1] == QUOTE) {
            unquote(&copy);
            remove_comments(&copy);
            continue;
        }
        break;
    }
    const int row = keyword_search(copy.body, copy.length, abbreviate, search_content_encoding, 1,
                                   ENCODING_KEYWORDS, 0, false, KEYWORD_UNIT);
    return static_cast<content_encodings>(value_content_encoding[row]);
}

void put_content_encoding(bigvstring *line, content_encodings encoding) {
    line->length = 0;
    if (encoding < 0 || encoding >= orve::ENCODING_CODES) return;
    const shortvstring &t = orve::text_content_encoding[encoding];
    orve::cs_set(line, t.body, t.length);
}

content_modes get_content_mode(vstring *line, vstring *separator) {
    using namespace orve;
    separator->length = 0;
    const int32_t word = line->length < 0 ? 0 : line->length;
    const bool abbreviate = word >= KEYWORD_UNIT;
    int32_t n = word % KEYWORD_UNIT;
    line->length = n > vstring::capacity ? vstring::capacity : n;
    compress_comments(line, line);
    compress_blanks(line, line);
    const int32_t slash = vindex(line, '/'); // 1-based; length + 1 when absent
    dashes_for_underscores(line->body, slash - 1);
    const int row = keyword_search(line->body, slash - 1, abbreviate, search_content_mode, 1,
                                   MODE_KEYWORDS, 0, false, KEYWORD_UNIT);
    const int32_t entry = value_content_mode[row];
    if (entry == -1) return cm_unknown;
    switch (entry / KEYWORD_UNIT) {
    case MODE_SEPARATOR_CR:
        cs_set(separator, "\r", 1);
        break;
    case MODE_SEPARATOR_CRLF:
        cs_set(separator, "\r\n", 2);
        break;
    case MODE_SEPARATOR_LF:
        cs_set(separator, "\n", 1);
        break;
    default:
        if (slash <= line->length)
            read_separator(line->body + slash, line->length - slash, separator);
        break;
    }
    return static_cast<content_modes>(entry % KEYWORD_UNIT);
}

void put_content_mode(vstring *line, content_modes mode, const vstring *separator) {
    using namespace orve;
    line->length = 0;
    if (mode < 0 || mode >= MODE_CODES) return;
    const shortvstring &t = text_content_mode[mode];
    cs_set(line, t.body, t.length);
    const int32_t n = separator ? cs_len(separator) : 0;
    if (n == 0) return;
    cs_catchar(line, '/');
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(separator->body[i]);
        const char *esc = c == '\t'   ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\f' ? "\\f"
                          : c == '\r' ? "\\r"
                                      : nullptr;
        if (esc) {
            cs_append(line, esc, 2);
        } else if (is_alnum_ascii(c)) {
            cs_catchar(line, static_cast<char>(c));
        } else {
            const char oct[4] = {BACKSLASH, static_cast<char>('0' + (c >> 6)),
                                 static_cast<char>('0' + ((c >> 3) & 7)),
                                 static_cast<char>('0' + (c & 7))};
            cs_append(line, oct, 4);
        }
    }
}
