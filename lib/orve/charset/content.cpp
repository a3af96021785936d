/* content.cpp - the file-name-to-content table (ORVE_NAME_CONTENT_FILE) and the magic-number
 * table (ORVE_TABLE:magic.dat), and their lookups.
 *
 * Functions: ch_read_name_content_file, ch_find_name, ch_get_name_info,
 * ch_read_magic_entry_file, ch_find_magic.
 *
 * Name content lines (read through an include stack, "!" comments, depth 5): a file-name
 * pattern, a content mode (unknown: RECORD-ATTRIBUTE, missing: RECORD, both with CR LF), a
 * Content-Type ("*" none, outer double quotes removed) and a transfer encoding ("*" or
 * missing: none). A quoted field ("...", backslash escapes) counts as one field. Errors end
 * with " -- line #N in file NAME" of the innermost file.
 *
 * Magic lines ("#" and "!" comments): offset, type (string, byte, short, long), value, content
 * type; a line starting with ">" continues the entry before it (both must match). Numeric
 * values may carry a comparison prefix (= < <= <> > >=), which ch_find_magic applies to the
 * sample's value (sample OP value); strings compare equal. Numbers in the sample are read
 * with the first byte high. A negative offset is refused when the file is read. Errors end
 * with " -- line #N of magic number file". A missing magic.dat leaves the table empty.
 *
 * The lookups are read-only and bounded: a chain in a mapped image that does not move forward
 * ends the walk.
 */
#include "charset/readers.h"

#include "core/wild.h"
#include "encoding/mimefields.h"
#include "encoding/names.h"
#include "os/linereader.h"
#include "os/options.h"

#include <cstring>
#include <string>
#include <vector>

using namespace orve::charset;

namespace {

// Two tables in the master record are filled from text files and searched from the front, with
// entry numbers that start at 1 and 0 meaning no entry. Each reader sets its use count to 0 and
// appends entries, keeping strings as handles into the text pool. The magic reader looks up every
// content type with ch_find_name as it goes, so the name table must be loaded first and the magic
// table read again after it changes. Stored content types stay plain text and are parsed only when
// a lookup returns them.
constexpr char MAGIC_KIND[] = "magic number";

void text_of(int32_t handle, vstring *out) {
    const ch_text t = ch_pool_text(handle);
    orve::cs_set(out, t.body, t.length);
}

// Fields of a name content line: blank-separated, a quoted run with escapes counting as one.
std::vector<std::string_view> quoted_fields(const bigvstring &line) {
    // The views point into line.body, so they hold only while the line is unchanged. Quotes and
    // backslashes stay in the fields: *.txt TEXT "text/plain; a=b" gives three fields, the last
    // still quoted.
    std::vector<std::string_view> out;
    const char *s = line.body;
    const int32_t n = line.length;
    int32_t at = 0;
    while (at < n) {
        while (at < n && (s[at] == ' ' || s[at] == '\t')) ++at;
        if (at >= n) break;
        const int32_t start = at;
        bool quoted = false;
        // Blanks end a field only outside quotes, so an unclosed quote runs to the end of the
        // line.
        while (at < n && (quoted || (s[at] != ' ' && s[at] != '\t'))) {
            // A backslash takes the next character with it, inside or outside quotes, so \" does
            // not switch the quoting and an escaped blank does not end the field. A backslash at
            // the very end counts as an ordinary character, which keeps the index within the line.
            if (s[at] == '\\' && at + 1 < n) {
                at += 2;
                continue;
            }
            if (s[at] == '"') quoted = !quoted;
            ++at;
        }
        out.emplace_back(s + start, static_cast<size_t>(at - start));
    }
    return out;
}

// Reads entries for one run of the name content file. It holds the include stack because an error
// position must come from the file that is innermost at that moment.
struct name_reader {
    indirect_file_stack stack{};
    // The tail goes in before the position, so the reply reads text, offending field, place. It
    // returns false so that callers can return its result directly.
    bool fail(const char *text, std::string_view tail = {}) {
        ch_set_reply(201, text);
        if (!tail.empty()) ch_append_reply(tail.data(), static_cast<int32_t>(tail.size()));
        ch_add_position(&stack);
        return false;
    }
    // A handle of 0 counts as failure here, so callers pass only non-empty text. On failure just
    // the position is added to the reply that already stands.
    bool store(std::string_view s, int32_t *handle) {
        *handle = ch_new_text(s.data(), static_cast<int32_t>(s.size()));
        if (*handle > 0) return true;
        ch_add_position(&stack);
        return false;
    }

    // Turns one line into one table entry. The slot is counted before its fields are checked, so
    // after an error the last counted entry may be incomplete.
    bool entry(const bigvstring &line) {
        ch_master_record *m = ch_master_table;
        const std::vector<std::string_view> f = quoted_fields(line);
        if (f.empty()) return true;
        if (m->name_content_use >= m->name_content_size) return fail("name content array size exceeded");
        ch_name_content &e = m->name_content[m->name_content_use++];
        // The array is reused on every read, so the slot is cleared first. Fields missing from the
        // line then stay 0, which the lookups take as no text.
        e = ch_name_content{};
        if (!store(f[0], &e.name)) return false;
        vstring separator{};
        if (f.size() < 2) {
            e.mode = cm_record;
            orve::cs_sets(&separator, "\r\n");
        } else {
            vstring mode;
            set_vs(&mode, f[1]);
            // A negative code means an unknown mode; for a known one the call may also supply the
            // separator through its second argument.
            const content_modes code = get_content_mode(&mode, &separator);
            if (code < 0) {
                e.mode = cm_record_attribute;
                orve::cs_sets(&separator, "\r\n");
            } else {
                e.mode = code;
            }
        }
        // An empty separator is not stored, and its handle stays 0.
        if (separator.length > 0 &&
            !store(std::string_view(separator.body, static_cast<size_t>(separator.length)), &e.separator))
            return false;
        if (f.size() >= 3 && f[2] != "*") {
            std::string_view type = f[2];
            // Quotes are removed only if something stands between them: "text/plain" shrinks from
            // 12 characters to 10. Escapes inside the quotes are stored as written.
            if (type.size() >= 3 && type.front() == '"' && type.back() == '"')
                type = type.substr(1, type.size() - 2);
            if (!type.empty() && !store(type, &e.ctype)) return false;
        }
        if (f.size() >= 4 && f[3] != "*") {
            bigvstring enc;
            orve::cs_set(&enc, f[3].data(), static_cast<int32_t>(f[3].size()));
            const content_encodings code = get_content_encoding(&enc);
            // Unlike an unknown mode, which falls back to a default, an unknown encoding ends the
            // reading.
            if (code < 0) return fail("invalid encoding in name content entry: ", f[3]);
            e.encoding = code;
        }
        return true;
    }
};

// The value of a magic string field with its escapes.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash with nothing after it is kept as a plain character.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'b': case 'B': out += '\b'; break;
        case 'f': case 'F': out += '\f'; break;
        case 'n': case 'N': out += '\n'; break;
        case 'r': case 'R': out += '\r'; break;
        case 't': case 'T': out += '\t'; break;
        case 'v': case 'V': out += '\v'; break;
        default:
            // The octal run has no length limit and only its low 8 bits are kept. \40 gives 32, a
            // blank, but \1012 is read as one number, 522, and gives 10, so a digit cannot
            // directly follow an octal escape as text.
            if (c >= '0' && c <= '7') {
                uint32_t v = 0;
                while (i < s.size() && s[i] >= '0' && s[i] <= '7') v = v * 8 + static_cast<uint32_t>(s[i++] - '0');
                // The digit loop stops one past the last digit; stepping back lets the outer
                // loop's increment land on the next unread character.
                --i;
                out += static_cast<char>(v & 0xFF);
            } else {
                // Other characters stand for themselves, so a doubled backslash gives one.
                out += c;
            }
        }
    }
    return out;
}

// Reads width bytes at offset, or returns false and leaves *value alone if they do not all lie
// within the sample.
bool sample_number(const bigvstring &sample, int32_t offset, int32_t width, uint32_t *value) {
    // The sum is made in 64 bits so that an offset near the int32_t limit cannot overflow and pass
    // the check.
    if (offset < 0 || static_cast<int64_t>(offset) + width > sample.length) return false;
    uint32_t v = 0;
    // The cast keeps bytes of 0x80 and above from being sign-extended. Bytes 0x01 0x02 give
    // 0x0102, or 258.
    for (int32_t i = 0; i < width; i++) v = v << 8 | static_cast<unsigned char>(sample.body[offset + i]);
    *value = v;
    return true;
}

// Both sides are unsigned, so a four-byte sample of FF FF FF FF is the largest value and not -1.
// Equality is also the answer for an operator not listed.
bool compare(uint32_t have, int32_t op, uint32_t want) {
    switch (op) {
    case ch_magic_ne: return have != want;
    case ch_magic_lt: return have < want;
    case ch_magic_le: return have <= want;
    case ch_magic_gt: return have > want;
    case ch_magic_ge: return have >= want;
    default: return have == want;
    }
}

// Tests one entry alone; following a chain is left to ch_find_magic. An unknown type, such as the
// -1 the reader leaves after a bad type string, matches nothing.
bool entry_matches(const ch_magic_entry &e, const bigvstring &sample) {
    uint32_t have = 0;
    switch (e.magic_type) {
    case ch_magic_string: {
        const ch_text t = ch_pool_text(e.u.magic_string);
        // The whole string must fit in the sample, so a short sample is refused before memcmp
        // could read past its length.
        if (e.magic_offset < 0 || static_cast<int64_t>(e.magic_offset) + t.length > sample.length)
            return false;
        // The comparison is byte for byte: case counts, and zero bytes are compared like others.
        return std::memcmp(sample.body + e.magic_offset, t.body, static_cast<size_t>(t.length)) == 0;
    }
    case ch_magic_byte:
        // A sample too short to hold the number fails whatever the operator, so even <> does not
        // match there.
        return sample_number(sample, e.magic_offset, 1, &have) && compare(have, e.magic_compare, e.u.magic_byte);
    case ch_magic_short:
        return sample_number(sample, e.magic_offset, 2, &have) && compare(have, e.magic_compare, e.u.magic_short);
    case ch_magic_long:
        return sample_number(sample, e.magic_offset, 4, &have) && compare(have, e.magic_compare, e.u.magic_long);
    default:
        return false;
    }
}

} // namespace

bool ch_read_name_content_file() {
    ch_master_record *m = ch_master_table;
    // Resetting the count before the open means that a failed open leaves an empty table rather
    // than the old entries.
    m->name_content_use = 0;
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    if (ch_open(&f, "ORVE_NAME_CONTENT_FILE", &e1, &e2) != 1) {
        ch_set_reply(170, "cannot open name content file", e1, e2);
        return false;
    }
    name_reader r;
    // The stack keeps the address of f, so f must stay in place until the stack has been closed.
    r.stack.first_ptr = &f;
    r.stack.index = 1;
    orve::cs_sets(&r.stack.names[0], "ORVE_NAME_CONTENT_FILE");
    r.stack.trim = 3;
    r.stack.maxind = FILE_STACK_DEPTH;
    static constexpr orve::byte_set comments = orve::byte_set_of("!");
    bigvstring line{};
    bool ok = true;
    // Cleared so that the check after the loop does not report an error number left by earlier
    // calls.
    errno = 0;
    for (;;) {
        const int32_t got = bigread_file_stack(&r.stack, &comments, &line, &e1, &e2);
        if (got == 0) break;
        // Only 1 delivers a line; results other than 0 and 1 are passed over and reading goes on.
        if (got != 1) continue;
        bigcompress_blanks(&line, &line);
        if (line.length == 0) continue;
        // The first bad entry ends the reading with the reply already set by the entry reader.
        if (!r.entry(line)) {
            ok = false;
            break;
        }
    }
    // The stack ends the first file on a failed read as at its end: the stream tells which.
    if (ok && std::ferror(f)) {
        // errno may still be 0 although the stream is marked as failed, so EIO stands in. The
        // check runs before the file is closed, and only when no entry failed, so that an entry's
        // own error reply is kept.
        const int error = errno != 0 ? errno : EIO;
        vstring name;
        orve::cs_sets(&name, "ORVE_NAME_CONTENT_FILE");
        ch_set_read_error(&name, error);
        ok = false;
    }
    // Both closes run on success and on failure, the stack first because it refers to f.
    close_file_stack(&r.stack);
    os_close_file(f);
    return ok;
}

// The first matching pattern wins, so file order is priority: a general pattern placed early hides
// a narrower one after it. The result is an entry number from 1, or 0 for no match. The magic
// reader also calls this with a content type as the target.
int32_t ch_find_name(const vstring *target) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->name_content == nullptr) return 0;
    for (int32_t i = 1; i <= m->name_content_use; i++) {
        const ch_name_content &e = m->name_content[i - 1];
        // An entry whose name could not be stored is still counted, and is skipped here.
        if (e.name <= 0) continue;
        vstring pattern;
        text_of(e.name, &pattern);
        if (match_wild(&pattern, target, true, false, -1, nullptr)) return i;
    }
    return 0;
}

// Null outputs are skipped. A negative index selects the same entry but returns its name pattern
// in oseparator: -3 reads entry 3, array slot 2. Index 0 or one past the table leaves the outputs
// untouched, including the caller's option list.
void ch_get_name_info(int32_t name_index, uint8_t *omode, vstring *oseparator, vstring *otype,
                      vstring *osubtype, option **oparameters, uint8_t *oencoding) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->name_content == nullptr || name_index == 0) return;
    // Negated in 64 bits because the lowest int32_t has no positive counterpart.
    const int64_t index = name_index < 0 ? -static_cast<int64_t>(name_index) : name_index;
    if (index > m->name_content_use) return;
    const ch_name_content &e = m->name_content[index - 1];
    if (omode) *omode = static_cast<uint8_t>(e.mode);
    if (oseparator) text_of(name_index < 0 ? e.name : e.separator, oseparator);
    vstring type{}, subtype{};
    option *parameters = nullptr;
    // Without a stored content type, the type and subtype come back empty and the parameter list
    // null.
    if (e.ctype > 0) {
        const ch_text t = ch_pool_text(e.ctype);
        bigvstring line;
        orve::cs_set(&line, t.body, t.length);
        get_content_type(&line, nullptr, &type, &subtype, &parameters);
    }
    if (otype) *otype = type;
    if (osubtype) *osubtype = subtype;
    if (oparameters) {
        // The caller's old list is released before it is replaced, so *oparameters must be null or
        // a valid list on entry. The caller then owns the new one.
        dispose_options(oparameters);
        *oparameters = parameters;
    } else {
        // With no one to take the parsed parameters, they are freed here.
        dispose_options(&parameters);
    }
    if (oencoding) *oencoding = static_cast<uint8_t>(e.encoding);
}

bool ch_read_magic_entry_file() {
    ch_master_record *m = ch_master_table;
    m->magic_entry_use = 0;
    ch_line_file file;
    int e1 = 0, e2 = 0;
    const int opened = file.open("ORVE_TABLE:magic.dat", &e1, &e2);
    if (opened == 0) return true;
    if (opened != 1) {
        ch_set_reply(170, "cannot open magic number file", e1, e2);
        return false;
    }
    // The magic file has no include stack, so the line count of the single file serves as the
    // position.
    auto fail = [&](const char *text, std::string_view tail = {}) {
        ch_set_reply(201, text);
        if (!tail.empty()) ch_append_reply(tail.data(), static_cast<int32_t>(tail.size()));
        add_line_count(MAGIC_KIND, file.count);
        return false;
    };
    vstring line;
    while (file.next_content(&line, "#!")) {
        if (m->magic_entry_use >= m->magic_entry_size) return fail("magic entry array size exceeded");
        std::string_view text(line.body, static_cast<size_t>(line.length));
        if (text[0] == '>') {
            if (m->magic_entry_use == 0) return fail("first magic entry is a continuation");
            // Before the new slot is claimed, the use count is the number of the preceding entry.
            // With 4 entries in use, entry 4 (slot 3) gets magic_next 5, the number the new entry
            // is about to take.
            m->magic_entry[m->magic_entry_use - 1].magic_next = m->magic_entry_use + 1;
            text.remove_prefix(1);
        }
        ch_magic_entry &e = m->magic_entry[m->magic_entry_use++];
        e = ch_magic_entry{};
        const ch_fields f(text);
        int32_t offset = 0;
        if (!ch_number(f.get(0), &offset)) return fail("offset value must be an integer");
        if (offset < 0) return fail("offset value must not be negative");
        e.magic_offset = offset;
        if (f.n < 2) return fail("no type string specified");
        // The position in this list is stored as magic_type, so the order must agree with the
        // ch_magic_ type constants.
        static constexpr const char *TYPES[] = {"string", "byte", "short", "long"};
        // -1 marks no match yet, since 0 is already the string type.
        e.magic_type = -1;
        for (int32_t t = 0; t < 4; t++) {
            const std::string_view name = TYPES[t];
            const std::string_view got = f.get(1);
            // Comparing lengths first rules out prefixes such as "str". Only the field is lowered,
            // so the names in the list must be lower case.
            if (got.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < got.size() && same; i++)
                same = lower_case(static_cast<unsigned char>(got[i])) == static_cast<unsigned char>(name[i]);
            if (same) e.magic_type = t;
        }
        if (e.magic_type < 0) return fail("unknown type string encountered: ", f.get(1));
        if (f.n < 3) return fail("no value string specified");
        std::string_view value = f.get(2);
        if (e.magic_type == ch_magic_string) {
            // The decoded bytes are stored with an explicit length, so a value may contain zero
            // bytes.
            const std::string bytes = unescape(value);
            e.u.magic_string = ch_new_text(bytes.data(), static_cast<int32_t>(bytes.size()));
            if (e.u.magic_string < 0) {
                add_line_count(MAGIC_KIND, file.count);
                return false;
            }
        } else {
            e.magic_compare = ch_magic_eq;
            // Two-character operators are tried first; otherwise "<=5" would be taken as "<" and
            // leave "=5", which is no number. In a string entry these characters are not operators
            // but part of the value.
            if (value.starts_with("<=")) e.magic_compare = ch_magic_le, value.remove_prefix(2);
            else if (value.starts_with("<>")) e.magic_compare = ch_magic_ne, value.remove_prefix(2);
            else if (value.starts_with(">=")) e.magic_compare = ch_magic_ge, value.remove_prefix(2);
            else if (value.starts_with("<")) e.magic_compare = ch_magic_lt, value.remove_prefix(1);
            else if (value.starts_with(">")) e.magic_compare = ch_magic_gt, value.remove_prefix(1);
            else if (value.starts_with("=")) value.remove_prefix(1);
            int32_t n = 0;
            if (!ch_number(value, &n)) return fail("comparison value must be an integer");
            if (e.magic_type == ch_magic_byte) {
                if (n > 255) return fail("value will not fit in byte field");
                e.u.magic_byte = static_cast<uint8_t>(n);
            } else if (e.magic_type == ch_magic_short) {
                if (n > 65535) return fail("value will not fit in short field");
                e.u.magic_short = static_cast<uint16_t>(n);
            } else {
                // A negative number keeps its bit pattern, so -1 is compared as 0xFFFFFFFF.
                e.u.magic_long = static_cast<uint32_t>(n);
            }
        }
        // The type is taken from the fourth field to the end of the line, so parameters after
        // blanks are kept. A continued entry needs one too, although ch_find_magic reports only
        // that of the chain's last entry.
        const std::string_view type = f.rest(3);
        if (type.empty()) return fail("no content-type string specified");
        e.magic_content_type = ch_new_text(type.data(), static_cast<int32_t>(type.size()));
        if (e.magic_content_type < 0) {
            add_line_count(MAGIC_KIND, file.count);
            return false;
        }
        vstring t;
        set_vs(&t, type);
        // The link is resolved once, against the name table as it stands now: 0 if no pattern
        // matches the content type.
        e.magic_index = ch_find_name(&t);
    }
    return file.ended();
}

// Returns the type of the first chain whose entries all match. An old parameter list is released
// at once, so it is gone even if nothing is found, while ctype and csubtype keep their values when
// no chain matches.
bool ch_find_magic(const bigvstring *sample, vstring *ctype, vstring *csubtype, option **cparameters) {
    if (cparameters) dispose_options(cparameters);
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->magic_entry == nullptr) return false;
    const int32_t use = m->magic_entry_use;
    // The entry after the end of the chain that entry i belongs to.
    auto after_chain = [&](int32_t i) {
        while (m->magic_entry[i - 1].magic_next > i && m->magic_entry[i - 1].magic_next <= use)
            i = m->magic_entry[i - 1].magic_next;
        return i + 1;
    };
    int32_t i = 1;
    while (i <= use) {
        const ch_magic_entry &e = m->magic_entry[i - 1];
        if (!entry_matches(e, *sample)) {
            i = after_chain(i);
            continue;
        }
        // A match with a link proves only part of the chain, so the next entry must be tested as
        // well.
        if (e.magic_next > i && e.magic_next <= use) {
            i = e.magic_next;
            continue;
        }
        // This is the chain's last entry, and its content type is the answer.
        const ch_text t = ch_pool_text(e.magic_content_type);
        bigvstring line;
        orve::cs_set(&line, t.body, t.length);
        vstring type{}, subtype{};
        option *parameters = nullptr;
        get_content_type(&line, nullptr, &type, &subtype, &parameters);
        if (ctype) *ctype = type;
        if (csubtype) *csubtype = subtype;
        if (cparameters) *cparameters = parameters;
        else dispose_options(&parameters);
        // The search ends here even if the stored text yields no type; the result is then false
        // although the outputs have been set.
        return type.length > 0;
    }
    return false;
}
