/* lookups.cpp - small read-only lookups on the loaded character-set tables and the line-break
 * test of the encoded-word writers.
 *
 * Functions: ch_index_to_name, ch_streq_charset, ch_vstringequal_charset, ch_mnemonic_to_char,
 * ch_char_to_mnemonic, ch_find_type, ch_break_ok.
 *
 * ch_break_ok answers whether text in a charset may end after `teststring` without cutting a
 * character or leaving a shift state open; one row per charset kind (the kinds of the
 * conversion maps). Multi-byte sets allow a break only after a whole character, ISO 2022 sets
 * only in their ASCII state. Kinds without a rule, an empty text and charset index 0 or below
 * allow the break. `nextch` is not used.
 *
 * All take no lock and keep no state; names come back as the tables hold them (folded to
 * lower case by the case-blind name table).
 */
#include "charset/readers.h"

#include "core/compare.h"
#include "core/wild.h"

#include <cstring>

using namespace orve::charset;

namespace {

constexpr unsigned char ESC = 0x1B, SO = 0x0E, SI = 0x0F, SS2 = 0x19;

// The mnemonic at table position `pos` of `d`, walking the pool from its first one.
bool table_mnemonic(const ch_charset_def &d, int32_t pos, ch_text *out) {
    if (pos < 0 || pos >= d.count) return false;
    int32_t handle = d.offset;
    for (int32_t i = 0; i <= pos; i++) {
        if (handle < 1 || handle > ch_master_table->chars_use) return false;
        const ch_text t = ch_pool_text(handle);
        if (i == pos) {
            *out = t;
            return true;
        }
        handle += t.length + 1;
    }
    return false;
}

bool same_text(const ch_text &t, const vstring *v) {
    return t.length == v->length && std::memcmp(t.body, v->body, static_cast<size_t>(t.length)) == 0;
}

bool table_break(const ch_charset_def &d, unsigned char last) {
    ch_text t{};
    if (last >= d.count || !table_mnemonic(d, last, &t)) return true;
    if (t.length < 2 || t.body[0] != '"') return true;
    static constexpr char PREFIXES[] = "pdi/=_;,<\"0:.(-?>'!13";
    return std::memchr(PREFIXES, t.body[1], sizeof PREFIXES - 1) == nullptr;
}

// DEC Kanji, EUC-KR, Shift_JIS and Big5: the text is read from its start, a known boundary,
// one whole character at a time, as the readers of these sets read it: a lead byte takes the
// byte after it when that byte is no control (DEC Kanji: when it is a high byte too). The
// break is allowed when no lead byte is left waiting at the end. Scanning backwards cannot
// tell a trail byte from a lead byte, since the trail ranges of Shift_JIS and Big5 overlap
// both the lead bytes and ASCII.
bool double_byte_lead(unsigned char c, int32_t kind) {
    switch (kind) {
    case 3: return c >= 0xA1 && c <= 0xFE;                              // EUC-KR
    case 6: return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); // Shift_JIS
    default: return c >= 0x80;                                          // DEC Kanji, Big5
    }
}

bool double_byte_break(const unsigned char *s, int32_t n, int32_t kind) {
    int32_t i = 0;
    while (i < n) {
        if (!double_byte_lead(s[i], kind)) {
            ++i;
            continue;
        }
        if (i + 1 >= n) return false;
        const unsigned char t = s[i + 1];
        i += (kind == 1 ? t >= 0x80 : t >= 0x20) ? 2 : 1;
    }
    return true;
}

bool iso2022jp_break(const unsigned char *s, int32_t n) {
    bool kanji = false;
    for (int32_t i = 0; i < n; i++) {
        if (s[i] != ESC) continue;
        if (i + 2 >= n) return false; // an escape sequence is still open
        const unsigned char a = s[i + 1], b = s[i + 2];
        if (a == '$' && (b == 'B' || b == '@')) {
            kanji = true;
            i += 2;
        } else if (a == '(' && (b == 'B' || b == 'J' || b == 'H')) {
            kanji = false;
            i += 2;
        }
    }
    return !kanji;
}

bool iso2022kr_break(const unsigned char *s, int32_t n) {
    static constexpr char SEQUENCE[] = "$)C";
    bool shifted = false, half = false;
    int32_t escape = 0; // bytes of "$)C" still expected after an ESC, 0 outside
    for (int32_t i = 0; i < n; i++) {
        const unsigned char c = s[i];
        if (c == SO) {
            shifted = true;
            half = false;
            continue;
        }
        if (escape > 0) {
            if (c == static_cast<unsigned char>(SEQUENCE[3 - escape])) {
                --escape;
                continue;
            }
            escape = 0;
        }
        if (c == ESC) {
            escape = 3;
            continue;
        }
        if (c == SI && shifted && !half) {
            shifted = false;
            continue;
        }
        if (shifted) half = !half;
    }
    return !shifted && escape == 0;
}

bool utf8_break(const unsigned char *s, int32_t n) {
    int32_t announced = 0;
    for (int32_t i = 0; i < n; i++) {
        const unsigned char c = s[i];
        if (announced > 0) --announced;
        else if (c >= 0xFC) announced = 5;
        else if (c >= 0xF8) announced = 4;
        else if (c >= 0xF0) announced = 3;
        else if (c >= 0xE0) announced = 2;
        else if (c >= 0xC0) announced = 1;
    }
    return announced == 0;
}

bool euc_break(const unsigned char *s, int32_t n) {
    int32_t announced = 0;
    for (int32_t i = 0; i < n; i++) {
        const unsigned char c = s[i];
        if (announced > 0) --announced;
        else if (c == 0x8E || c == 0x8F) announced = 2;
        else if (c >= 0x80) announced = 1;
    }
    return announced == 0;
}

bool iso2022_break(const unsigned char *s, int32_t n) {
    int left = 0, right = 1;
    bool single = false, designated = false;
    for (int32_t i = 0; i < n; i++) {
        const unsigned char c = s[i];
        if (c == ESC) {
            if (i + 1 >= n) return false;
            const unsigned char a = s[++i];
            if (a == 'N' || a == 'O') single = true;
            else if (a == 'n') left = 2;
            else if (a == 'o') left = 3;
            else if (a == '~') right = 1;
            else if (a == '}') right = 2;
            else if (a == '|') right = 3;
            else if (std::strchr("()*+-./", a) != nullptr && a != 0) {
                if (i + 1 >= n) return false;
                ++i;
                designated = true;
            }
            continue;
        }
        if (c == SS2) {
            single = true;
            continue;
        }
        single = false;
        if (c == SO) left = 1;
        else if (c == SI) left = 0;
    }
    return !single && !designated && left == 0 && right == 1;
}

// GB 18030: one-, two- and four-byte characters (a second byte 0x30..0x39 announces four).
bool gb18030_break(const unsigned char *s, int32_t n) {
    int32_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) i += 1;
        else if (i + 1 < n && s[i + 1] >= 0x30 && s[i + 1] <= 0x39) i += 4;
        else i += 2;
    }
    return i == n;
}

// EUC-TW: 0x8E and three bytes, or a pair of high bytes.
bool euc_tw_break(const unsigned char *s, int32_t n) {
    int32_t i = 0;
    while (i < n) {
        if (s[i] == 0x8E) i += 4;
        else if (s[i] >= 0xA1 && s[i] <= 0xFE) i += 2;
        else i += 1;
    }
    return i == n;
}

// ISO-2022-CN: only in the ASCII state, after whole pairs and whole escape sequences.
bool iso2022cn_break(const unsigned char *s, int32_t n) {
    bool shifted = false;
    int32_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c == ESC) {
            if (i + 1 < n && (s[i + 1] == 'N' || s[i + 1] == 'O')) i += 4;
            else if (i + 1 < n && s[i + 1] == '$') i += 4;
            else i += 2;
        } else if (c == SO) {
            shifted = true;
            i++;
        } else if (c == SI) {
            shifted = false;
            i++;
        } else if (shifted && c > 0x20) {
            i += 2;
        } else {
            i++;
        }
    }
    return i == n && !shifted;
}

} // namespace

void ch_index_to_name(int32_t char_index, shortvstring *char_name) {
    char_name->length = 0;
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_name == nullptr || m->charset_ref == nullptr || char_index < 1)
        return;
    for (int32_t slot = 1; slot < m->charset_name_size; slot++) {
        if (m->charset_ref[slot - 1] != char_index) continue;
        const sy_vstring &n = m->charset_name[slot - 1].u.name;
        const int32_t len = n.length < 0 ? 0 : (n.length > SY_NAME_MAX ? SY_NAME_MAX : n.length);
        orve::cs_set(char_name, n.body, len);
        return;
    }
}

bool ch_streq_charset(const vstring *adr, const shortvstring *name) {
    const int32_t a = ch_find_charset(adr);
    if (a > 0) {
        vstring n;
        orve::cs_set(&n, name->body, name->length);
        return ch_find_charset(&n) == a;
    }
    return streq(adr, name);
}

bool ch_vstringequal_charset(const vstring *adr, const vstring *name) {
    const int32_t a = ch_find_charset(adr);
    if (a > 0) return ch_find_charset(name) == a;
    return vstringequal(adr, 0, name, 0);
}

int32_t ch_mnemonic_to_char(const vstring *pattern, int32_t charset_index) {
    const ch_charset_def *d = ch_charset(charset_index);
    if (d == nullptr) return -1;
    if (d->special == 5) return ch_mnemonic_value(pattern->body, pattern->length);
    int32_t handle = d->offset;
    for (int32_t i = 0; i < d->count && handle >= 1 && handle <= ch_master_table->chars_use; i++) {
        const ch_text t = ch_pool_text(handle);
        if (same_text(t, pattern)) return d->code + i;
        handle += t.length + 1;
    }
    const ch_master_record *m = ch_master_table;
    for (int32_t k = 0; k < d->duplicate_count; k++) {
        const int64_t entry = static_cast<int64_t>(d->duplicate_offset) + k;
        if (entry < 1 || entry > m->chardup_def_use) break;
        const ch_chardup_def &e = m->chardup_def[entry - 1];
        if (same_text(ch_pool_text(e.cvalue), pattern)) return e.position;
    }
    return -1;
}

void ch_char_to_mnemonic(int32_t ch, int32_t charset_index, vstring *pattern) {
    pattern->length = 0;
    const ch_charset_def *d = ch_charset(charset_index);
    ch_text t{};
    if (d != nullptr && table_mnemonic(*d, ch, &t)) orve::cs_set(pattern, t.body, t.length);
}

int32_t ch_find_type(const vstring *ctype, const vstring *csubtype) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->name_content == nullptr) return 0;
    vstring target = *ctype;
    orve::cs_catchar(&target, '/');
    catvstring(&target, csubtype);
    for (int32_t i = 1; i <= m->name_content_use; i++) {
        const ch_name_content &e = m->name_content[i - 1];
        if (e.ctype <= 0) continue;
        const ch_text t = ch_pool_text(e.ctype);
        int32_t n = 0;
        while (n < t.length && t.body[n] != ';') ++n;
        while (n > 0 && (t.body[n - 1] == ' ' || t.body[n - 1] == '\t')) --n;
        vstring pattern;
        orve::cs_set(&pattern, t.body, n);
        if (match_wild(&pattern, &target, true, false, -1, nullptr)) return i;
    }
    return 0;
}

bool ch_break_ok(const char *teststring_body, int32_t teststring_length, char /*nextch*/,
                 int32_t charsetindex) {
    if (teststring_length < 1 || charsetindex < 1) return true;
    const ch_charset_def *d = ch_charset(charsetindex);
    if (d == nullptr) return true;
    const auto *s = reinterpret_cast<const unsigned char *>(teststring_body);
    const int32_t n = teststring_length;
    switch (d->special) {
    case 0: return table_break(*d, s[n - 1]);
    case 1: case 3: case 6: case 13: return double_byte_break(s, n, d->special);
    case 2: return iso2022jp_break(s, n);
    case 4: return iso2022kr_break(s, n);
    case 5: return utf8_break(s, n);
    case 7: case 14: return euc_break(s, n);
    case 9: case 10: return iso2022_break(s, n);
    case 12: return iso2022cn_break(s, n);
    case 18: return euc_tw_break(s, n);
    case 19: return gb18030_break(s, n);
    default: return true;
    }
}
