/* charnames.cpp - character names (charnames.txt) and substitution groups (charsubs.txt, and
 * the &comb2 lists of the definition file).
 *
 * Functions: ch_read_charnames_file, ch_read_charsubs_file, ch_new_substitution,
 * ch_add_substitution, ch_end_substitution, ch_mnemonic_value.
 *
 * Mnemonics: a case-sensitive closed table, one slot per mnemonic in file order; a mnemonic
 * is shorter than 20 characters because its Unicode value lives in bytes 19 and 20 of the
 * slot's name text (low byte first). charnames[value] holds the mnemonic's pool handle, and
 * its description follows it in the pool.
 *
 * Substitutions: trees of ch_charsub_unit from a root unit, one unit per mnemonic; the unit
 * that ends a string holds minus its group number in `next`. Groups live in charsub_def: a
 * count entry, then the last unit of each string; a list ends with -1.
 *
 * Errors: 201 with the text and " -- line #N of character name/mnemonic file" or "... of
 * character set substitution file"; a missing file is 170 with the error pair. Texts are
 * those of the system; an empty pair of braces is reported as an ambiguity of "{}", and a
 * brace string left open at the end of its line as "unterminated {} charsub construct".
 */
#include "charset/readers.h"

#include <cstring>

using namespace orve::charset;

namespace {

constexpr char NAMES_KIND[] = "character name/mnemonic";
constexpr char SUBS_KIND[] = "character set substitution";

bool fail_at(const char *text, int32_t line, const char *kind, std::string_view tail = {}) {
    ch_set_reply(201, text);
    if (!tail.empty()) ch_append_reply(tail.data(), static_cast<int32_t>(tail.size()));
    add_line_count(kind, line);
    return false;
}

ch_charsub_unit &unit(int32_t n) { return ch_master_table->charsub_unit[n - 1]; }

bool new_unit(int32_t *n) {
    ch_master_record *m = ch_master_table;
    if (m->charsub_unit_use >= m->charsub_unit_size || m->charsub_unit_use >= 32767) return false;
    ++m->charsub_unit_use;
    *n = m->charsub_unit_use;
    unit(*n) = ch_charsub_unit{};
    return true;
}

bool append_def(int32_t value, int32_t line) {
    ch_master_record *m = ch_master_table;
    if (m->charsub_def_use >= m->charsub_def_size)
        return fail_at("charsub definition table has overflowed", line, SUBS_KIND);
    m->charsub_def[m->charsub_def_use++] = value;
    return true;
}

// The tree step at the end of a mnemonic stored at `handle` (the pool's last string): moves
// *cur to the child that carries it, adding one when none does.
bool tree_step(int32_t *cur, int32_t handle, int32_t line) {
    ch_master_record *m = ch_master_table;
    const ch_text mn = ch_pool_text(handle);
    if (unit(*cur).next < 0)
        return fail_at("charsub string ambiguity for string ", line, SUBS_KIND,
                       std::string_view(mn.body, static_cast<size_t>(mn.length)));
    int32_t steps = 0;
    for (int32_t c = unit(*cur).next; c > 0 && c <= m->charsub_unit_use && steps < 32768;
         c = unit(c).link, ++steps) {
        const ch_text t = ch_pool_text(unit(c).offset);
        if (t.length == mn.length && std::memcmp(t.body, mn.body, static_cast<size_t>(mn.length)) == 0) {
            *cur = c;
            m->chars_use -= mn.length + 1; // the copy just stored is not needed
            return true;
        }
    }
    const int32_t value = ch_mnemonic_value(mn.body, mn.length);
    if (value < 0)
        return fail_at("unknown mnemonic found: ", line, SUBS_KIND,
                       std::string_view(mn.body, static_cast<size_t>(mn.length)));
    int32_t n = 0;
    if (!new_unit(&n)) return fail_at("charsub unit table has overflowed", line, SUBS_KIND);
    ch_charsub_unit &u = unit(n);
    u.offset = handle;
    u.unicode_value = static_cast<uint16_t>(value);
    u.link = unit(*cur).next;
    u.prev = static_cast<int16_t>(*cur);
    u.next = 0;
    unit(*cur).next = static_cast<int16_t>(n);
    *cur = n;
    return true;
}

// The end of a string at unit `cur` in group `group` (the index of its count entry).
bool end_string(int32_t cur, int32_t group, int32_t line) {
    ch_master_record *m = ch_master_table;
    ++m->charsub_def[group - 1];
    if (!append_def(cur, line)) return false;
    unit(cur).next = static_cast<int16_t>(-group);
    return true;
}

bool store_mnemonic(std::string_view s, int32_t line, int32_t *handle) {
    if (s.size() > static_cast<size_t>(CH_SUB_MNEMONIC_MAX))
        return fail_at("mnemonic too long in charsub construct", line, SUBS_KIND);
    if (check_char_use(static_cast<int32_t>(s.size()) + 1, line)) return false;
    *handle = ch_new_text(s.data(), static_cast<int32_t>(s.size()));
    return *handle > 0;
}

// Adds one string (blank-separated mnemonics) to the group, walking from `base`.
bool add_string(std::string_view text, int32_t base, int32_t group, int32_t line) {
    const ch_fields f(text);
    int32_t cur = base;
    for (int i = 0; i < f.n; i++) {
        int32_t handle = 0;
        if (!store_mnemonic(f.field[i], line, &handle) || !tree_step(&cur, handle, line))
            return false;
    }
    return end_string(cur, group, line);
}

// The scanner of one charsubs.txt group, which may continue over lines ending in "\".
struct subs_scanner {
    ch_line_file &file;
    int32_t root;
    int32_t group = 0;

    bool group_line(vstring line) {
        if (!append_def(0, file.count)) return false;
        group = ch_master_table->charsub_def_use;
        for (;;) {
            bool continued = false;
            if (!scan(line, &continued)) return false;
            if (!continued) return true;
            if (!file.next(&line))
                return file.ended() && fail_at("dangling continuation at end of charsubs", file.count, SUBS_KIND);
            if (line.length > 0 && line.body[0] == '!') return true;
            ch_compress(&line);
        }
    }

    bool scan(const vstring &line, bool *continued) {
        ch_master_record *m = ch_master_table;
        enum { outside, between, inside } state = outside;
        int32_t cur = root, handle = 0, count = 0;
        const int32_t n = line.length, at_line = file.count;
        auto end_mnemonic = [&]() {
            state = between;
            ++count;
            return tree_step(&cur, handle, at_line);
        };
        for (int32_t i = 0; i < n; i++) {
            const char c = line.body[i];
            switch (state) {
            case outside:
                if (c == ' ' || c == '\t') break;
                if (c == '{') {
                    state = between;
                    cur = root;
                    count = 0;
                    break;
                }
                if (c == '\\') {
                    *continued = true;
                    return true;
                }
                return fail_at("charsub construct must begin with {", at_line, SUBS_KIND);
            case between:
                if (c == '}') {
                    if (count == 0)
                        return fail_at("charsub string ambiguity for string ", at_line, SUBS_KIND, "{}");
                    if (!end_string(cur, group, at_line)) return false;
                    state = outside;
                    break;
                }
                if (c == '{') return fail_at("{ inside of {} charsub construct illegal", at_line, SUBS_KIND);
                if (c == ' ' || c == '\t') break;
                if (check_char_use(2, at_line)) return false;
                handle = ch_new_text(&c, 1);
                state = inside;
                break;
            case inside:
                if (c == ' ' || c == '\t' || c == '}') {
                    if (!end_mnemonic()) return false;
                    if (c == '}') {
                        if (!end_string(cur, group, at_line)) return false;
                        state = outside;
                    }
                    break;
                }
                if (c == '{') return fail_at("{ inside of {} charsub construct illegal", at_line, SUBS_KIND);
                if (m->chars[handle - 1] >= CH_SUB_MNEMONIC_MAX)
                    return fail_at("mnemonic too long in charsub construct", at_line, SUBS_KIND);
                if (check_char_use(1, at_line)) return false;
                m->chars[m->chars_use++] = static_cast<uint8_t>(c);
                ++m->chars[handle - 1];
                break;
            }
        }
        if (state != outside) return fail_at("unterminated {} charsub construct", at_line, SUBS_KIND);
        return true;
    }
};

} // namespace

int32_t ch_mnemonic_value(const char *mnemonic, int32_t length) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->mnemonic_table == nullptr || length < 1 || length > CH_MNEMONIC_MAX)
        return -1;
    vstring v;
    orve::cs_set(&v, mnemonic, length);
    sy_tableindex slot = static_cast<sy_tableindex>(m->mnemonic_size);
    if (sy_find(&v, m->mnemonic_table, m->mnemonic_size, sy_oldsym, &slot,
                static_cast<sy_tableindex>(m->mnemonic_size)) != sy_success ||
        slot < 1 || slot >= static_cast<sy_tableindex>(m->mnemonic_size))
        return -1;
    const sy_vstring &name = m->mnemonic_table[slot - 1].u.name;
    return static_cast<uint8_t>(name.body[19]) | (static_cast<uint8_t>(name.body[20]) << 8);
}

bool ch_read_charnames_file() {
    ch_master_record *m = ch_master_table;
    ch_line_file file;
    if (!file.open_required("ORVE_TABLE:charnames.txt", "cannot open character names file")) return false;
    sy_initialize(m->mnemonic_table, m->mnemonic_size, sy_casesensitive);
    std::memset(m->charnames, 0, sizeof(int32_t) * CH_CHARNAMES_SIZE);
    int32_t slot = 0;
    vstring line;
    while (file.next_content(&line)) {
        const int32_t at = file.count;
        const ch_fields f(line);
        const std::string_view mn = f.get(0);
        if (mn.empty()) return fail_at("charname entry missing mnemonic code", at, NAMES_KIND);
        if (mn.size() > static_cast<size_t>(CH_MNEMONIC_MAX))
            return fail_at("mnemonic must be less than 20 characters long", at, NAMES_KIND);
        if (f.n < 2) return fail_at("charname entry missing numeric position", at, NAMES_KIND);
        int32_t value = 0;
        if (!ch_hex_number(f.get(1), &value))
            return fail_at("charname numeric value must be an integer", at, NAMES_KIND);
        if (value < 0 || value > 65535)
            return fail_at("charname numeric value outside valid range", at, NAMES_KIND);
        if (m->charnames[value] != 0)
            return fail_at("charname numeric value previously specified", at, NAMES_KIND);
        const std::string_view description = f.rest(2);
        if (description.empty())
            return fail_at("charname entry missing descriptive text", at, NAMES_KIND);
        ++slot;
        if (slot >= m->mnemonic_size) return fail_at("mnemonic table has overflowed", at, NAMES_KIND);
        vstring name;
        set_vs(&name, mn);
        sy_tableindex first = static_cast<sy_tableindex>(slot);
        const sy_error e = sy_find(&name, m->mnemonic_table, m->mnemonic_size, sy_newsym, &first,
                                   static_cast<sy_tableindex>(slot));
        if (e == sy_duplicate) return fail_at("Duplicate mnemonics are not allowed", at, NAMES_KIND);
        if (e == sy_noroom || e == sy_outrange)
            return fail_at("mnemonic table has overflowed", at, NAMES_KIND);
        if (e != sy_success || first != static_cast<sy_tableindex>(slot))
            return fail_at("Internal error in mnemonic table", at, NAMES_KIND);
        sy_vstring &stored = m->mnemonic_table[slot - 1].u.name;
        stored.body[19] = static_cast<char>(value & 0xFF);
        stored.body[20] = static_cast<char>(value >> 8);
        const int32_t handle = ch_new_text(mn.data(), static_cast<int32_t>(mn.size()));
        if (handle < 0 || ch_new_text(description.data(), static_cast<int32_t>(description.size())) < 0) {
            add_line_count(NAMES_KIND, at);
            return false;
        }
        m->charnames[value] = handle;
    }
    return file.ended();
}

bool ch_new_substitution(int32_t line_count, int32_t *base, int32_t *def) {
    if (!new_unit(base)) return fail_at("charsub unit table has overflowed", line_count, SUBS_KIND);
    *def = ch_master_table->charsub_def_use + 1;
    return true;
}

bool ch_add_substitution(const vstring *equiv1, const vstring *equiv2, int32_t line_count,
                         int32_t base) {
    vstring a, b;
    compress_blanks(equiv1, &a);
    compress_blanks(equiv2, &b);
    if (a.length == 0 || b.length == 0) return true;
    if (!append_def(0, line_count)) return false;
    const int32_t group = ch_master_table->charsub_def_use;
    return add_string(std::string_view(a.body, static_cast<size_t>(a.length)), base, group, line_count) &&
           add_string(std::string_view(b.body, static_cast<size_t>(b.length)), base, group, line_count);
}

bool ch_end_substitution(int32_t line_count) { return append_def(-1, line_count); }

bool ch_read_charsubs_file() {
    int32_t root = 0;
    if (!new_unit(&root)) {
        ch_set_reply(201, "charsub unit table has no room for charsubs file");
        return false;
    }
    ch_line_file file;
    if (!file.open_required("ORVE_TABLE:charsubs.txt", "cannot open charsub file")) return false;
    subs_scanner scanner{file, root};
    vstring line;
    while (file.next_content(&line)) {
        if (!scanner.group_line(line)) return false;
    }
    return file.ended() && ch_end_substitution(file.count);
}
