/* cjk_tables.cpp - the readers of the seven CJK mapping files and the GB 18030 index table.
 *
 * Functions: ch_read_hangul_file (ksx1001.txt), ch_read_jis_files (jis0208.txt, jis0212.txt),
 * ch_read_cn_files (gb18030.txt, gb2312.txt, big5.txt, cns11643.txt), ch_gb18030_index_value,
 * ch_gb18030_build_index.
 *
 * Each reader clears its table record, skips a file that does not exist (its valid flag stays
 * false) and fails with 170 and the error pair on any other open failure. Lines of the
 * fixed-column files are mapping lines when they start with "0x"; each field is exactly four
 * hexadecimal digits at fixed positions (counted from 0), and a field that runs past the end of
 * a short line is an invalid digit. A later line overwrites an earlier one. Content errors are
 * 201 with the texts below, which carry the line number themselves.
 *
 * GB 18030: every line of gb18030.txt is "UUUU G..." (the code point, then the code as hex
 * digits, blanks ignored, first byte high). Lines fill the Unicode table and the fixed hash of
 * 32767 entries. The BMP code points from U+0080 (surrogates aside) that no line names then
 * take, in Unicode order, the four-byte indexes L = (b1-0x81)*12600 + (b2-0x30)*1260 +
 * (b3-0x81)*10 + (b4-0x30) from 0 up that no line uses, which is how GB 18030 lays out the
 * rest of the plane. Those computed codes stay out of the hash; the decoder finds them through
 * an index table (L -> code point) built from the Unicode table after every load, text or
 * image (ch_gb18030_build_index, called through ch_readers().loaded).
 */
#include "charset/cjk.h"
#include "charset/readers.h"

#include "core/format.h"
#include "core/vstring.h"

#include <cstring>
#include <string>
#include <vector>

using namespace orve::charset;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `pos`; the position of the first bad digit in *bad otherwise.
bool hex4(const vstring &line, int32_t pos, uint32_t *value, int32_t *bad) {
    uint32_t v = 0;
    for (int32_t i = pos; i < pos + 4; i++) {
        const int d = i < line.length ? hex_digit(line.body[i]) : -1;
        if (d < 0) {
            *bad = i;
            return false;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

bool fail(const char *fmt, int32_t a, int32_t b = 0) {
    vstring text{};
    strvprintf(&text, fmt, a, b);
    ch_set_reply(201, "");
    ch_append_reply(text.body, text.length);
    return false;
}

// 1 opened, 0 missing (skip), -1 failed with the reply set.
int open_table(ch_line_file &f, const char *file) {
    std::string name = std::string("ORVE_TABLE:") + file;
    int e1 = 0, e2 = 0;
    const int r = f.open(name.c_str(), &e1, &e2);
    if (r == 1 || r == 0) return r;
    std::string text = std::string("error opening ") + file + " character file";
    ch_set_reply(170, text.c_str(), e1, e2);
    return -1;
}

bool mapping_line(const vstring &line) {
    return line.length >= 2 && line.body[0] == '0' && line.body[1] == 'x';
}

struct fixed_file {
    const char *file;
    int32_t code_pos, uni_pos;
    uint32_t first, last;
    const char *bad_code;   // "%d" position, "%d" line
    const char *bad_uni;    // position, line
    const char *range;      // line, or code and line
    bool range_with_code;
};

bool read_fixed(const fixed_file &spec, uint16_t *forward, uint16_t *reverse, int32_t *valid) {
    ch_line_file f;
    const int opened = open_table(f, spec.file);
    if (opened <= 0) return opened == 0;
    vstring line;
    while (f.next(&line)) {
        if (!mapping_line(line)) continue;
        uint32_t code = 0, u = 0;
        int32_t bad = 0;
        if (!hex4(line, spec.code_pos, &code, &bad)) return fail(spec.bad_code, bad, f.count);
        if (!hex4(line, spec.uni_pos, &u, &bad)) return fail(spec.bad_uni, bad, f.count);
        if (code < spec.first || code > spec.last) {
            if (spec.range_with_code) return fail(spec.range, static_cast<int32_t>(code), f.count);
            return fail(spec.range, f.count);
        }
        forward[u] = static_cast<uint16_t>(code);
        reverse[code - spec.first] = static_cast<uint16_t>(u);
    }
    if (!f.ended()) return false;
    *valid = 1;
    return true;
}

bool read_cns(ch_cn_tables *t) {
    ch_line_file f;
    const int opened = open_table(f, "cns11643.txt");
    if (opened <= 0) return opened == 0;
    struct plane_table {
        uint16_t *reverse;
        uint32_t last;
    };
    vstring line;
    while (f.next(&line)) {
        if (!mapping_line(line)) continue;
        const int plane = line.length > 2 ? hex_digit(line.body[2]) : -1;
        if (plane < 0) return fail("invalid CNS value in position 2 on line #%d of cns11643.txt file", f.count);
        uint32_t code = 0, u = 0;
        int32_t bad = 0;
        if (!hex4(line, 3, &code, &bad))
            return fail("invalid CNS value in position %d on line #%d of cns11643.txt file", bad, f.count);
        if (!hex4(line, 10, &u, &bad))
            return fail("invalid Unicode value in position %d on line #%d of cns11643.txt file", bad, f.count);
        plane_table p{nullptr, 0x7E7E};
        if (plane == 1) p = {t->cns11643_to_unicode_1, 0x7D4B};
        if (plane == 2) p = {t->cns11643_to_unicode_2, 0x7244};
        if (plane == 14) p = {t->cns11643_to_unicode_e, 0x672A};
        if (p.reverse) {
            if (code < 0x2121 || code > p.last)
                return fail("CNS value out of range on line #%d of cns11643.txt file", f.count);
            p.reverse[code - 0x2121] = static_cast<uint16_t>(u);
        }
        t->unicode_to_cns11643[u] = plane * 65536 + static_cast<int32_t>(code);
    }
    if (!f.ended()) return false;
    t->cns11643_valid = 1;
    return true;
}

uint32_t bucket_of(uint32_t g) { return (g ^ (g >> 15) ^ (g >> 30)) & 0x7FFF; }

bool read_gb18030(ch_cn_tables *t) {
    ch_line_file f;
    const int opened = open_table(f, "gb18030.txt");
    if (opened <= 0) return opened == 0;
    std::vector<bool> named(65536, false);
    std::vector<bool> used(CH_GB18030_INDEXES, false);
    int32_t entries = 0;
    vstring line;
    while (f.next(&line)) {
        uint32_t u = 0;
        int32_t bad = 0;
        if (!hex4(line, 0, &u, &bad)) return fail("invalid Unicode value on line #%d of gb18030.txt file", f.count);
        uint32_t g = 0;
        int digits = 0;
        for (int32_t i = 4; i < line.length; i++) {
            const char c = line.body[i];
            if (c == ' ' || c == '\t') continue;
            const int d = hex_digit(c);
            // more than eight digits would not fit the four bytes of a code
            if (d < 0 || ++digits > 8) return fail("invalid GB18030 value on line #%d of gb18030.txt file", f.count);
            g = g * 16 + static_cast<uint32_t>(d);
        }
        if (digits == 0) return fail("invalid GB18030 value on line #%d of gb18030.txt file", f.count);
        if (entries >= CH_GB18030_ENTRIES) return fail("GB18030 table full on line #%d of gb18030.txt file", f.count);
        t->unicode_to_gb18030[u] = g;
        named[u] = true;
        const int32_t n = ++entries;
        ch_cn_hash &head = t->gb18030_to_unicode[bucket_of(g)];
        ch_cn_hash &e = t->gb18030_to_unicode[n];
        e.uvalue = u;
        e.gvalue = g;
        e.next = head.indx;
        head.indx = static_cast<uint16_t>(n);
        const int32_t index = ch_gb18030_index(g);
        if (index >= 0 && index < CH_GB18030_INDEXES) used[static_cast<size_t>(index)] = true;
    }
    if (!f.ended()) return false;
    int32_t next = 0;
    for (uint32_t u = 0x80; u < 0x10000; u++) {
        if ((u >= 0xD800 && u <= 0xDFFF) || named[u]) continue;
        while (next < CH_GB18030_INDEXES && used[static_cast<size_t>(next)]) next++;
        if (next >= CH_GB18030_INDEXES) break;
        t->unicode_to_gb18030[u] = ch_gb18030_of_index(next++);
    }
    t->gb18030_valid = 1;
    return true;
}

constexpr fixed_file KSX1001 = {
    "ksx1001.txt", 2, 10, 0x2121, 0x7D7E,
    "invalid HANGUL value in position %d on line #%d of ksx1001.txt file",
    "invalid Unicode value in position %d on line #%d of ksx1001.txt file",
    "HANGUL value out of range on line #%d of ksx1001.txt file", false};
constexpr fixed_file JIS0208 = {
    "jis0208.txt", 9, 16, 0x2121, 0x7C7E,
    "invalid JIS value in position %d on line #%d of jis0208.txt file",
    "invalid Unicode value in position %d on line #%d of jis0208.txt file",
    "JIS value %d out of range on line #%d of jis0208.txt file", true};
constexpr fixed_file JIS0212 = {
    "jis0212.txt", 2, 9, 0x2121, 0x7C7E,
    "invalid JIS value in position %d on line #%d of jis0212.txt file",
    "invalid Unicode value in position %d on line #%d of jis0212.txt file",
    "JIS value out of range on line #%d of jis0212.txt file", false};
constexpr fixed_file GB2312 = {
    "gb2312.txt", 2, 9, 0x2121, 0x777E,
    "invalid GB value in position %d on line #%d of gb2312.txt file",
    "invalid Unicode value in position %d on line #%d of gb2312.txt file",
    "GB value out of range on line #%d of gb2312.txt file", false};
constexpr fixed_file BIG5 = {
    "big5.txt", 2, 9, 0xA140, 0xF9D5,
    "invalid BIG5 value in position %d on line #%d of big5.txt file",
    "invalid Unicode value in position %d on line #%d of big5.txt file",
    "BIG5 value out of range on line #%d of big5.txt file", false};

// The index table of the four-byte GB 18030 codes below 0x90: code point by index, 0 none;
// and the code point of every two-byte code, by (b1 - 0x81) * 192 + (b2 - 0x40). Built once per
// load, before any thread converts; read-only afterwards.
std::vector<uint16_t> gb18030_index_table;
std::vector<uint16_t> gb18030_two_table;
constexpr int32_t TWO_ROW = 192;

} // namespace

int32_t ch_gb18030_index(uint32_t g) {
    const uint32_t b1 = g >> 24, b2 = (g >> 16) & 0xFF, b3 = (g >> 8) & 0xFF, b4 = g & 0xFF;
    if (b1 < 0x81 || b1 > 0x8F || b2 < 0x30 || b2 > 0x39 || b3 < 0x81 || b3 > 0xFE || b4 < 0x30 || b4 > 0x39)
        return -1;
    return static_cast<int32_t>((b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + (b4 - 0x30));
}

uint32_t ch_gb18030_of_index(int32_t n) {
    const uint32_t v = static_cast<uint32_t>(n);
    return (0x81 + v / 12600) << 24 | (0x30 + v / 1260 % 10) << 16 | (0x81 + v / 10 % 126) << 8 |
           (0x30 + v % 10);
}

int32_t ch_gb18030_index_value(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= gb18030_index_table.size()) return 0;
    return gb18030_index_table[static_cast<size_t>(index)];
}

uint32_t ch_gb18030_hash_find(const ch_cn_tables *t, uint32_t g) {
    uint32_t e = t->gb18030_to_unicode[bucket_of(g)].indx;
    // a chain longer than the table is a damaged image: stop
    for (int32_t guard = 0; e != 0 && e <= static_cast<uint32_t>(CH_GB18030_ENTRIES) && guard < CH_GB18030_ENTRIES;
         guard++) {
        const ch_cn_hash &x = t->gb18030_to_unicode[e];
        if (x.gvalue == g) return x.uvalue;
        e = x.next;
    }
    return 0;
}

const uint16_t *ch_gb18030_two_table() {
    return gb18030_two_table.empty() ? nullptr : gb18030_two_table.data();
}

int32_t ch_gb18030_two_value(uint32_t g) {
    const uint32_t b1 = g >> 8, b2 = g & 0xFF;
    if (b1 < 0x81 || b1 > 0xFE || b2 < 0x40 || b2 > 0xFF) return 0;
    if (gb18030_two_table.empty()) return -1;
    return gb18030_two_table[(b1 - 0x81) * TWO_ROW + (b2 - 0x40)];
}

void ch_gb18030_build_index() {
    gb18030_index_table.assign(CH_GB18030_INDEXES, 0);
    gb18030_two_table.assign(126 * TWO_ROW, 0);
    const ch_master_record *m = ch_master_table;
    const ch_cn_tables *t = m ? m->cn_tables : nullptr;
    if (!t || !t->gb18030_valid) return;
    for (uint32_t b1 = 0x81; b1 <= 0xFE; b1++)
        for (uint32_t b2 = 0x40; b2 <= 0xFF; b2++) {
            const uint32_t u = ch_gb18030_hash_find(t, b1 << 8 | b2);
            gb18030_two_table[(b1 - 0x81) * TWO_ROW + (b2 - 0x40)] = static_cast<uint16_t>(u <= 0xFFFF ? u : 0);
        }
    for (uint32_t u = 0x80; u < 0x10000; u++) {
        const int32_t index = ch_gb18030_index(t->unicode_to_gb18030[u]);
        if (index >= 0 && gb18030_index_table[static_cast<size_t>(index)] == 0)
            gb18030_index_table[static_cast<size_t>(index)] = static_cast<uint16_t>(u);
    }
}

bool ch_read_hangul_file() {
    ch_hangul_tables *t = ch_master_table->hangul_tables;
    std::memset(t, 0, sizeof *t);
    return read_fixed(KSX1001, t->unicode_to_ksx1001, t->ksx1001_to_unicode, &t->ksx1001_valid);
}

bool ch_read_jis_files() {
    ch_jis_tables *t = ch_master_table->jis_tables;
    std::memset(t, 0, sizeof *t);
    return read_fixed(JIS0208, t->unicode_to_jis0208, t->jis0208_to_unicode, &t->jis0208_valid) &&
           read_fixed(JIS0212, t->unicode_to_jis0212, t->jis0212_to_unicode, &t->jis0212_valid);
}

bool ch_read_cn_files() {
    ch_cn_tables *t = ch_master_table->cn_tables;
    std::memset(t, 0, sizeof *t);
    return read_gb18030(t) &&
           read_fixed(GB2312, t->unicode_to_gb2312, t->gb2312_to_unicode, &t->gb2312_valid) &&
           read_fixed(BIG5, t->unicode_to_big5, t->big5_to_unicode, &t->big5_valid) && read_cns(t);
}

bool ch_read_cjk_files() { return ch_read_hangul_file() && ch_read_jis_files() && ch_read_cn_files(); }
