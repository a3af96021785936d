/* charsets.cpp - the character-set definition file (charsets.txt) and the name lookup.
 *
 * Functions: ch_read_charsets_file, ch_find_charset, ch_charset.
 *
 * The file: "!" lines are comments everywhere (they end nothing); other lines have their blanks
 * compressed; an empty line ends the definition in progress; otherwise the first field is one
 * of 21 command words (any case) and the second its parameter. A definition is a run of
 * command lines; its names go into the case-blind name table one slot after another, and the
 * slot's charset_ref names the definition (charset index = definition number, from 1).
 * Table lines follow &code (mnemonics, one per position), &code2 (skipped) and &comb2 (pairs
 * of combination and result); a table ends at an empty line, the end of the file (both end
 * the definition too) or a line that starts with "&" and a non-blank, which is a command.
 *
 * Escapes: a two-byte value 0x2800..0x2FFF declared by &g0esc..&c1esc goes to esc_table for
 * the first definition that declares it; a further command may follow the number on the line.
 * &ascii_equiv outside a definition is ignored.
 *
 * Errors: 201, the text and " -- line #N of character sets file"; a missing file 170 with the
 * error pair and "cannot open charset file". Definitions read before an error stay in the
 * tables, but the load fails.
 */
#include "charset/readers.h"

#include "core/compare.h"

#include <cstring>
#include <string>

using namespace orve::charset;

namespace {

constexpr char KIND[] = "character sets";

enum command_code {
    c_charset,
    c_alias,
    c_ecma,
    c_code,
    c_code2,
    c_codex,
    c_duplicate,
    c_bits,
    c_g0esc,
    c_g1esc,
    c_g2esc,
    c_g3esc,
    c_c0esc,
    c_c1esc,
    c_rem,
    c_special,
    c_end,
    c_comb2,
    c_ascii_equiv,
    c_mibenum,
    c_irnum,
};

// One row ties a command word to its code. needs_definition makes command() refuse the word while
// no definition is open, so the cases that call def() without testing current must have it set to
// true.
struct command_row {
    const char *word;
    command_code code;
    bool needs_definition;
};

// Rows are found by search and carry their own code, so their order is free. The words must be in
// lower case because find_command folds only the word from the file. The escape commands accept
// running without a definition, because escape() tests current itself.
constexpr command_row COMMANDS[] = {
    {"&charset", c_charset, false},   {"&alias", c_alias, false},
    {"&ecma", c_ecma, true},          {"&code", c_code, true},
    {"&code2", c_code2, true},        {"&codex", c_codex, true},
    {"&duplicate", c_duplicate, true}, {"&bits", c_bits, true},
    {"&g0esc", c_g0esc, false},       {"&g1esc", c_g1esc, false},
    {"&g2esc", c_g2esc, false},       {"&g3esc", c_g3esc, false},
    {"&c0esc", c_c0esc, false},       {"&c1esc", c_c1esc, false},
    {"&rem", c_rem, false},           {"&special", c_special, true},
    {"__", c_end, true},              {"&comb2", c_comb2, true},
    {"&ascii_equiv", c_ascii_equiv, false}, {"&mibenum", c_mibenum, true},
    {"&irnum", c_irnum, true},
};
static_assert(sizeof COMMANDS / sizeof COMMANDS[0] == 21, "21 command words");

const command_row *find_command(std::string_view word) {
    for (const command_row &r : COMMANDS) {
        const size_t n = std::strlen(r.word);
        // Comparing lengths first keeps "&code" from matching "&code2" or "&codex", since the loop
        // below looks only at the first n characters.
        if (n != word.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; i++)
            same = lower_case(static_cast<unsigned char>(word[i])) ==
                   static_cast<unsigned char>(r.word[i]);
        if (same) return &r;
    }
    return nullptr;
}

// Used only inside tables, where a lone "&" or an "&" followed by a blank has to stay readable as
// a mnemonic. The word "__" does not pass this test either, so within a table it is taken as table
// data and not as a command.
bool starts_command(const vstring &line) {
    return line.length >= 2 && line.body[0] == '&' && line.body[1] != ' ' && line.body[1] != '\t';
}

// State of one load. run() feeds lines to command(), and the table commands pull further lines
// themselves through next_line(), so both share the file position, the pending line and the open
// definition.
struct reader {
    ch_master_record *m = ch_master_table;
    ch_line_file file;
    // Last name slot given out, counted from 1 across all definitions. It never goes back, so each
    // name has its own slot.
    int32_t name_index = 0;
    int32_t current = 0;     // definition in progress, 0 when none
    bool comb_open = false;  // the definition's &comb2 list waits for its end marker
    // Set when a table has read one line too many, the command that ended it. next_line() then
    // delivers that line again before reading the file.
    bool have_pending = false;
    vstring pending{};

    // Always returns false, so a caller can report and give up in one statement. The line number
    // is appended last, after the optional tail.
    bool fail(const char *text, std::string_view tail = {}) {
        ch_set_reply(201, text);
        if (!tail.empty()) ch_append_reply(tail.data(), static_cast<int32_t>(tail.size()));
        add_line_count(KIND, file.count);
        return false;
    }

    // Valid only while current is above 0, because current counts from 1 and the array from 0.
    ch_charset_def &def() { return m->charset_def[current - 1]; }

    // The next line that is not a comment, blanks compressed; false at the end of the file.
    bool next_line(vstring *line) {
        if (have_pending) {
            *line = pending;
            have_pending = false;
            return true;
        }
        while (file.next(line)) {
            // The test sees the raw line before compression, so "!" must be its very first
            // character. A comment is passed over here and never reaches the callers, which is why
            // it cannot end a table or a definition.
            if (line->length > 0 && line->body[0] == '!') continue;
            ch_compress(line);
            return true;
        }
        return false;
    }

    // Serves &charset and &alias alike: whichever comes first opens the definition, and later ones
    // add names to it. For example, a first definition with two names fills slots 1 and 2, both
    // with charset_ref 1; the next definition's first name takes slot 3 with charset_ref 2.
    bool new_name(std::string_view name) {
        if (current == 0) {
            if (m->charset_def_use >= m->charset_def_size)
                return fail("charset definition table has overflowed");
            current = ++m->charset_def_use;
            ch_charset_def &d = def();
            d = ch_charset_def{};
            // -1 marks these three as not yet given, which is how code() and number_once() detect
            // a repeated command.
            d.code = -1;
            d.mibenum = -1;
            d.irnum = -1;
            // Fills every byte with 255, meaning that no position holds the character;
            // table_mnemonic() overwrites entries as it meets the values.
            std::memset(d.invariant_values, 255, sizeof d.invariant_values);
            comb_open = false;
        }
        ++name_index;
        // Usable slots run from 1 to charset_name_size - 1, so a slot equal to the size is already
        // too many.
        if (name_index >= m->charset_name_size) return fail("no room in table for charset named ", name);
        vstring v;
        set_vs(&v, name);
        sy_tableindex slot = static_cast<sy_tableindex>(name_index);
        const sy_error e = sy_find(&v, m->charset_name, m->charset_name_size, sy_newsym, &slot,
                                   static_cast<sy_tableindex>(name_index));
        if (e == sy_duplicate) return fail("duplicate charset name found -- ", name);
        if (e == sy_toolong) return fail("charset name too long -- ", name);
        // The name must land in exactly the requested slot, because charset_ref runs parallel to
        // the name table, shifted by one.
        if (e != sy_success || slot != static_cast<sy_tableindex>(name_index))
            return fail("no room in table for charset named ", name);
        m->charset_ref[name_index - 1] = static_cast<int16_t>(current);
        return true;
    }

    // Closes the open definition and does nothing when there is none, so repeated empty lines and
    // the end of the file may call it freely. Resetting current to 0 is what makes the next name
    // start a new definition.
    bool finish() {
        if (current == 0) return true;
        if (comb_open && !ch_end_substitution(file.count)) return false;
        comb_open = false;
        ch_charset_def &d = def();
        // The flags are worked out from the table only for definitions without a &special value.
        // The first 128 positions are compared with their own numbers: a set that differs from
        // ASCII only by U+00A3 at 0x23 ends with ascii false and invariant true.
        if (d.special == 0) {
            bool ascii = true, invariant = true;
            for (int i = 0; i < 128; i++) {
                if (d.unicode_values[i] == i) continue;
                ascii = false;
                // The listed positions may differ without costing the invariant flag. The separate
                // test for 0 is needed because strchr finds the string's terminating null when
                // asked for 0, which would otherwise exempt position 0 as well.
                if (std::strchr("\x23\x24\x5B\x5C\x5D\x5E\x7B\x7C\x7D\x7E", i) == nullptr || i == 0)
                    invariant = false;
            }
            d.ascii_equiv = ascii;
            d.invariant_equiv = invariant;
        }
        current = 0;
        return true;
    }

    // On failure only the line number is added here, so the reply text itself is left to
    // ch_new_text.
    bool store(std::string_view s, int32_t *handle) {
        *handle = ch_new_text(s.data(), static_cast<int32_t>(s.size()));
        if (*handle > 0) return true;
        add_line_count(KIND, file.count);
        return false;
    }

    // The position of a mnemonic is d.count at the time it is read, so order in the file matters.
    // The text of every mnemonic is stored and counted, but only the first 256 are looked up and
    // get a Unicode value; an unknown mnemonic beyond that is no error.
    bool table_mnemonic(std::string_view s) {
        ch_charset_def &d = def();
        int32_t handle = 0;
        if (!store(s, &handle)) return false;
        if (d.count < 256) {
            const int32_t value = ch_mnemonic_value(s.data(), static_cast<int32_t>(s.size()));
            if (value < 0) return fail("unknown mnemonic found: ", s);
            d.unicode_values[d.count] = static_cast<uint16_t>(value);
            if (value >= 0xE000 && value <= 0xE800) d.private_use = 1;
            // Reverse map from character value to position, kept for values below 160. If two
            // positions hold the same value, the later one wins.
            if (value < 160) d.invariant_values[value] = static_cast<uint8_t>(d.count);
        }
        ++d.count;
        return true;
    }

    // Reads table lines after &code, &code2 or &comb2. `each` handles one line's fields;
    // nil skips the lines. An empty line or the end ends the definition; a command line
    // is handed back to the main loop.
    template <typename F> bool table(F each) {
        vstring line;
        while (next_line(&line)) {
            if (line.length == 0) return finish();
            if (starts_command(line)) {
                pending = line;
                have_pending = true;
                return true;
            }
            if (!each(ch_fields(line))) return false;
        }
        return finish();
    }

    bool code(std::string_view parameter) {
        ch_charset_def &d = def();
        // A preceding &code2 also trips this, since it sets code to 0.
        if (d.code >= 0) return fail("multiple &code sections not allowed");
        int32_t n = 0;
        if (!ch_number(parameter, &n)) return fail("noninteger parameter given to code: ", parameter);
        d.code = n;
        // Taken before the first mnemonic is stored, so it must stay ahead of the table() call. It
        // is one above the current use, counted from 1.
        d.offset = m->chars_use + 1;
        return table([&](const ch_fields &f) {
            for (int i = 0; i < f.n; i++)
                if (!table_mnemonic(f.field[i])) return false;
            return true;
        });
    }

    bool duplicate(const ch_fields &f, const vstring &line) {
        ch_charset_def &d = def();
        if (m->chardup_def_use >= m->chardup_def_size)
            return fail("character duplicate table has overflowed");
        ch_chardup_def &e = m->chardup_def[m->chardup_def_use++];
        e = ch_chardup_def{};
        // chardup_def_use has just been raised, so this is the entry's number counted from 1, and
        // 0 can mean no duplicates. With 4 entries in use, the new one is at index 4 and the
        // offset becomes 5. Only one definition is open at a time, so its entries lie together and
        // offset plus count describe them.
        if (d.duplicate_offset == 0) d.duplicate_offset = m->chardup_def_use;
        int32_t pos = 0;
        if (!ch_number(f.get(1), &pos)) return fail("first duplicate parameter not integer: ", f.get(1));
        e.position = pos;
        if (f.n < 3)
            return fail("missing second parameter in duplicate: ",
                        std::string_view(line.body, static_cast<size_t>(line.length)));
        if (!store(f.get(2), &e.cvalue)) return false;
        ++d.duplicate_count;
        return true;
    }

    // Works on the raw line, not on fields, because another command may follow the number. In
    // "&g0esc x2841 &g1esc x2942" the first pass stops at the blank after 2841 and hands the rest
    // to command(), which comes back here for the second.
    bool escape(const vstring &line) {
        int32_t at = 6; // just past the six-character command word
        while (at < line.length && (line.body[at] == ' ' || line.body[at] == '\t')) ++at;
        if (at >= line.length) return fail("&g%esc command with no parameter");
        uint32_t value = 0;
        for (; at < line.length; ++at) {
            const char c = line.body[at];
            // An x is skipped wherever it stands, so "x2841", "0x2841" and "2841" all give 0x2841.
            if (c == 'x' || c == 'X') continue;
            const int32_t digit = convertci(static_cast<unsigned char>(c));
            if (digit < 0) break;
            value = value * 16 + static_cast<uint32_t>(digit);
            // Checked after every digit, so the value is still small when it is next multiplied by
            // 16 and cannot wrap round in 32 bits.
            if (value > 0xFFFFFF) return fail("&g%esc command argument is too large");
        }
        // Values outside the range, or given with no definition open, are accepted without being
        // recorded. The -1 test leaves an entry with the definition that claimed it first: 0x2841
        // uses index 0x41.
        if (value >= CH_ESC_FIRST && value <= CH_ESC_LAST && current > 0 &&
            m->esc_table[value - CH_ESC_FIRST] == -1)
            m->esc_table[value - CH_ESC_FIRST] = current;
        if (at >= line.length) return true;
        if (line.body[at] != ' ' && line.body[at] != '\t')
            return fail("&g%esc command argument is invalid");
        while (at < line.length && (line.body[at] == ' ' || line.body[at] == '\t')) ++at;
        if (at >= line.length) return true;
        vstring rest;
        orve::cs_set(&rest, line.body + at, line.length - at);
        return command(rest);
    }

    bool number_once(std::string_view parameter, int32_t *field, const char *dup,
                     const char *noninteger, const char *nonpositive) {
        // Relies on the field starting at -1. Since only positive numbers are stored, a value once
        // set can never look unset again.
        if (*field != -1) return fail(dup, parameter);
        int32_t n = 0;
        if (!ch_number(parameter, &n)) return fail(noninteger, parameter);
        if (n <= 0) return fail(nonpositive);
        *field = n;
        return true;
    }

    bool special(std::string_view parameter) {
        ch_charset_def &d = def();
        if (d.special != 0) return fail("duplicate special value specified: ", parameter);
        int32_t n = 0;
        if (!ch_number(parameter, &n)) return fail("noninteger parameter given to special: ", parameter);
        // 0 means no special value, both in the duplicate test above and in finish(), so it cannot
        // be accepted as a parameter.
        if (n < 1) return fail("nonpositive special value is not allowed");
        d.special = n;
        // These three values get an identity map for 0 to 127 without needing a &code table.
        if (n == 5 || n == 6 || n == 7)
            for (int i = 0; i < 128; i++) d.invariant_values[i] = static_cast<uint8_t>(i);
        return true;
    }

    // One &comb2 line's pairs, taken from field `from` on.
    bool comb_pairs(const ch_fields &f, int from, std::string_view first) {
        for (int i = from; i < f.n; i += 2) {
            if (i + 1 >= f.n) return fail("unmatched combination substitution value");
            vstring combination, result;
            set_vs(&combination, first);
            orve::cs_catchar(&combination, ' ');
            orve::cs_append(&combination, f.field[i].data(), static_cast<int32_t>(f.field[i].size()));
            set_vs(&result, f.field[i + 1]);
            if (!ch_add_substitution(&result, &combination, file.count, def().sub_base)) return false;
        }
        return true;
    }

    bool comb2(const ch_fields &f) {
        // The substitution list is opened once per definition. A second &comb2 finds comb_open set
        // and adds to the same list, which finish() later closes with the end marker.
        if (!comb_open && def().sub_base == 0) {
            int32_t base = 0, first_group = 0;
            if (!ch_new_substitution(file.count, &base, &first_group)) return false;
            def().sub_base = base;
            def().def_base = first_group;
            comb_open = true;
        }
        if (f.n < 2) return fail("&comb2 command with no parameter");
        const std::string first(f.get(1));
        if (!comb_pairs(f, 2, first)) return false;
        // Table lines carry pairs only, so they start at field 0, and the first text from the
        // command line applies to all of them.
        return table([&](const ch_fields &g) { return comb_pairs(g, 0, first); });
    }

    bool command(const vstring &line) {
        const ch_fields f(line);
        const std::string_view word = f.get(0), parameter = f.get(1);
        const command_row *row = find_command(word);
        if (row == nullptr) return fail("unrecognized command in charset file: ", word);
        if (row->needs_definition && current == 0) return fail("commands out of order -- no name given");
        switch (row->code) {
        case c_charset:
        case c_alias:
            return new_name(parameter);
        case c_ecma:
        case c_codex:
        case c_bits:
        case c_rem:
            return true;
        case c_code:
            return code(parameter);
        // Sets code to 0 and takes an offset, but the table lines are read and dropped, so no
        // mnemonic is stored or counted for them.
        case c_code2:
            def().code = 0;
            def().offset = m->chars_use + 1;
            return table([](const ch_fields &) { return true; });
        case c_duplicate:
            return duplicate(f, line);
        case c_g0esc:
        case c_g1esc:
        case c_g2esc:
        case c_g3esc:
        case c_c0esc:
        case c_c1esc:
            return escape(line);
        case c_special:
            return special(parameter);
        // Ends the definition at once, without waiting for an empty line.
        case c_end:
            def().code = 0;
            def().offset = m->chars_use + 1;
            return finish();
        case c_comb2:
            return comb2(f);
        case c_ascii_equiv:
            if (current > 0) def().invariant_equiv = def().ascii_equiv = 1;
            return true;
        case c_mibenum:
            return number_once(parameter, &def().mibenum, "duplicate MIBenum value specified: ",
                               "noninteger parameter given to MIBEnum: ",
                               "nonpositive MIBEnum value is not allowed");
        case c_irnum:
            return number_once(parameter, &def().irnum, "duplicate IR number value specified: ",
                               "noninteger parameter given to IR number: ",
                               "nonpositive IR number value is not allowed");
        }
        return true;
    }

    bool run() {
        vstring line;
        while (next_line(&line)) {
            if (line.length == 0) {
                if (!finish()) return false;
                continue;
            }
            if (!command(line)) return false;
        }
        // next_line() returns false for a failed read as well as for the end, and this tells the
        // two apart before the last definition is closed.
        if (!file.ended()) return false;
        if (!finish()) return false;
        vstring name;
        orve::cs_sets(&name, "US-ASCII");
        // The lookup gives -1 when the file does not define the name, and the load still succeeds,
        // so users of these two indexes must allow for -1.
        m->us_ascii_index = ch_find_charset(&name);
        orve::cs_sets(&name, "UTF-8");
        m->utf8_index = ch_find_charset(&name);
        return true;
    }
};

} // namespace

// The name table is initialized before any line is read, since new_name() searches it for
// duplicates. ch_master_table must already point to a record with its tables in place, because the
// reader picks it up when it is constructed.
bool ch_read_charsets_file() {
    ch_master_record *m = ch_master_table;
    sy_initialize(m->charset_name, m->charset_name_size, sy_caseinsensitive);
    reader r;
    return r.file.open_required("ORVE_TABLE:charsets.txt", "cannot open charset file") && r.run();
}

// Returns the definition number counted from 1, or -1 for an unknown name or tables that are not
// set up. Aliases give the same number as the main name. A size below 2 is refused because slot 0
// is not used for names.
int32_t ch_find_charset(const vstring *name) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_name == nullptr || m->charset_ref == nullptr ||
        m->charset_name_size < 2)
        return -1;
    const sy_tableindex size = static_cast<sy_tableindex>(m->charset_name_size);
    sy_tableindex slot = size;
    if (sy_find(name, m->charset_name, m->charset_name_size, sy_oldsym, &slot, size) != sy_success ||
        slot < 1 || slot >= size)
        return -1;
    const int32_t ref = m->charset_ref[slot - 1];
    // The range check keeps a reference that names no existing definition from reaching the
    // caller.
    return ref >= 1 && ref <= m->charset_def_use ? ref : -1;
}

// Takes the number from ch_find_charset() directly: its -1 falls outside the range and gives a
// null pointer, so callers can test just this result. The pointer leads into the master table
// itself and is not a copy.
const ch_charset_def *ch_charset(int32_t index) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_def == nullptr || index < 1 || index > m->charset_def_use)
        return nullptr;
    return &m->charset_def[index - 1];
}
