/* cllabels.cpp - the result labels of a parse and their queries, the usage text, and the
 * label dump (see clparse.h).
 *
 * Functions: put_plain_label, put_numbered_label, put_any_label (put_label in clparser.h
 * chooses among them), cl_reset_labels, cl_present, cl_get_value, cl_get_int,
 * cl_bigget_value, cl_rrply, usage, usage_type, usage_reset, cl_usage,
 * cl_catflags, cl_dump; the label routine of the digest names, registered at load.
 *
 * Labels live in the loaded definitions' label table (a case-sensitive symbol table) and
 * their values end to end in line_copy (4096 characters per parse). A name is at most 128
 * characters: a longer one fails the parse rather than being recorded where no query finds it.
 * Queries keep two pieces of state between calls: the parameter-position prefix that finding a
 * parameter label sets (local_prefix), and the walk through a LIST value.
 */
#include "cmdline/clparser.h"
#include "cmdline/cllabeltable.h"

#include "auth/digest_names.h"
#include "core/format.h"
#include "core/numbers.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "os/linereader.h"
#include "os/trace.h"
#include "os/users.h"

#include <charconv>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

namespace cl_labels {
label_changes changes;
} // namespace cl_labels

namespace {

using cl_labels::changes;
using cl_labels::chain_entry;
using cl_labels::direct_labels;
using cl_labels::direct_size;
using cl_labels::enter_label;
using cl_labels::label_chain;
using cl_labels::link_entry;

// The usage text and its layout state.
std::string cl_usage_information;
int32_t cl_usage_length = 0;
int32_t cl_usage_indent = 0;
int32_t usage_style = 2;

cl_label_info *label_info(int32_t slot) {
    return &cl_master_table->label_info_def[slot];
}

const sy_vstring &label_name(int32_t slot) {
    return cl_master_table->label_name_def[slot - 1].u.name;
}

// Writes n (>= 0) in decimal into `out`; returns the number of digits.
int32_t decimal(int32_t n, char *out) {
    if (n >= 0 && n < 10) {
        out[0] = static_cast<char>('0' + n);
        return 1;
    }
    char digits[12];
    int32_t k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && k < 11);
    for (int32_t i = 0; i < k; ++i) out[i] = digits[k - 1 - i];
    return k;
}

// sy_find on a table in another form: the answer, the slot in *slot.
[[gnu::noinline]] sy_error label_find_general(cl_master_record *m, const char *key, int32_t n,
                                              bool add, sy_tableindex *slot) {
    const int32_t size = m->label_size;
    if (m->label_name_def == nullptr || size < 1) return add ? sy_noroom : sy_notfound;
    vstring v;
    std::memcpy(v.body, key, static_cast<size_t>(n));
    v.length = n;
    *slot = 1;
    if (add) changes.table = nullptr;
    return sy_find(&v, m->label_name_def, size, add ? sy_newsym : sy_oldsym, slot,
                   static_cast<sy_tableindex>(size));
}

// The slot of the label `key` (n <= CL_LABEL_NAME_MAX characters), or 0.
[[gnu::always_inline]] inline int32_t label_slot(cl_master_record *m, const char *key, int32_t n) {
    const sy_tableindex size = direct_size(m);
    if (size == 0) {
        sy_tableindex slot = 0;
        return label_find_general(m, key, n, false, &slot) == sy_success
                   ? static_cast<int32_t>(slot)
                   : 0;
    }
    return static_cast<int32_t>(chain_entry(
        m->label_name_def, size, label_chain(key, n, static_cast<int32_t>(size)), key, n));
}

// Enters the label `key` (n <= CL_LABEL_NAME_MAX characters) unless it is there: the sy_find
// answer (sy_success, sy_duplicate, sy_noroom, ...), the slot in *slot.
[[gnu::always_inline]] inline sy_error label_entry(cl_master_record *m, const char *key, int32_t n,
                                                   sy_tableindex *slot) {
    const sy_tableindex none = direct_size(m);
    if (none == 0) return label_find_general(m, key, n, true, slot);
    sy_tableentry *t = m->label_name_def;
    const sy_tableindex bucket = label_chain(key, n, static_cast<int32_t>(none));
    const sy_tableindex found = chain_entry(t, none, bucket, key, n);
    if (found != 0) {
        *slot = found;
        return sy_duplicate;
    }
    *slot = none;
    const sy_tableindex free = link_entry(t, none, bucket, key, n);
    if (free == 0) return sy_noroom;
    *slot = free;
    return sy_success;
}

// The slot of `prefix` followed by `key` in the label table, or 0.
int32_t find_label(std::string_view prefix, std::string_view key) {
    cl_master_record *m = cl_master_table;
    if (prefix.size() + key.size() > static_cast<size_t>(CL_LABEL_NAME_MAX)) return 0;
    if (prefix.empty()) return label_slot(m, key.data(), static_cast<int32_t>(key.size()));
    char v[CL_LABEL_NAME_MAX];
    std::memcpy(v, prefix.data(), prefix.size());
    std::memcpy(v + prefix.size(), key.data(), key.size());
    return label_slot(m, v, static_cast<int32_t>(prefix.size() + key.size()));
}

// A query's name: its first 256 characters, upper-cased unless the definitions are
// case-sensitive, with room for a list suffix after them. The name is read from `text`: the
// caller's own text when that is the name (nothing was upper-cased), so that the lookup's
// word loads do not wait for the byte stores of the copy to reach the cache; the copy once a
// suffix is added to it.
struct query_text {
    char body[CL_LONG_STRING + 16];
    size_t length = 0;
    const char *text = body;
    query_text() = default;
    query_text(const query_text &) = delete; // `text` may point into `body`
    query_text &operator=(const query_text &) = delete;
    std::string_view view() const { return {text, length}; }
};

void query_name(const char *thing, query_text *name) {
    size_t n = 0;
    bool same = true;
    if (thing != nullptr) {
        if (cl_master_table->casesensitive != 0)
            for (; n < static_cast<size_t>(CL_LONG_STRING) && thing[n] != '\0'; ++n)
                name->body[n] = thing[n];
        else
            for (; n < static_cast<size_t>(CL_LONG_STRING) && thing[n] != '\0'; ++n) {
                const char c = static_cast<char>(upper_case(static_cast<unsigned char>(thing[n])));
                same &= c == thing[n];
                name->body[n] = c;
            }
    }
    name->length = n;
    if (n > 0 && same) name->text = thing;
}

// "n/" for the parameter position n.
void set_local_prefix(cl_master_record *m, int32_t n) {
    const int32_t k = decimal(n, m->local_prefix);
    m->local_prefix[k] = '/';
    m->local_prefix[k + 1] = '\0';
}

// Looks `name` up with the positional prefix first (when a name that starts with a digit may
// be in the table); sets the prefix from a parameter label.
[[gnu::always_inline]] inline int32_t lookup(std::string_view name) {
    cl_master_record *m = cl_master_table;
    int32_t slot = 0;
    const char first = m->local_prefix[0];
    if (first != '\0' && (first < '0' || first > '9' || changes.digit_names || !changes.known(m)))
        slot = find_label(m->local_prefix, name);
    if (slot == 0 && name.size() <= static_cast<size_t>(CL_LABEL_NAME_MAX))
        slot = label_slot(m, name.data(), static_cast<int32_t>(name.size()));
    if (slot == 0) return 0;
    const cl_label_info *info = label_info(slot);
    if (info->cl_prefix > 0) set_local_prefix(m, info->cl_prefix);
    return slot;
}

// Whether the NUL-terminated list name in `field` (CL_SHORT_STRING + 1 bytes) is `name`.
[[gnu::always_inline]] inline bool is_list_name(const char *field, std::string_view name) {
    return name.size() <= static_cast<size_t>(CL_SHORT_STRING) && field[name.size()] == '\0' &&
           orve::same_bytes(field, name.data(), name.size());
}

void set_list(char *name_field, int32_t *suffix, std::string_view name) {
    if (name.size() > static_cast<size_t>(CL_SHORT_STRING)) return; // no walk on such a name
    std::memcpy(name_field, name.data(), name.size());
    name_field[name.size()] = '\0';
    *suffix = 1;
}

// Converts one usage character by `is_text`: -1 as it is; 0 upper case in slash styles, lower
// in dash styles; -2 as it is when the definitions are case-sensitive, else as 0; k > 0 as it
// is when type entry k is case-sensitive, else as 0.
char usage_case(char ch, int32_t is_text) {
    bool keep = is_text == -1;
    if (is_text == -2) keep = cl_master_table != nullptr && cl_master_table->casesensitive;
    if (is_text > 0 && cl_master_table != nullptr && is_text <= cl_master_table->type_use)
        keep = (cl_type(cl_master_table, is_text)->cl_flags & CL_CASE_SENSITIVE) != 0;
    if (keep) return ch;
    const unsigned char c = static_cast<unsigned char>(ch);
    return static_cast<char>((usage_style == 1 || usage_style == 3) ? upper_case(c) : lower_case(c));
}

void add_char(char ch, int32_t is_text) {
    ++cl_usage_length;
    cl_usage_information += usage_case(ch, is_text);
}

int32_t md_label_routine(const vstring *label, vstring *value) {
    char name[vstring::capacity + 2];
    return cl_get_value(orve::cs_cstr(label, name, sizeof name), value);
}

// md_cl_get_hash reads a digest name from a label of the parsed command line.
[[maybe_unused]] const bool registered = [] {
    md_set_command_line_routine(md_label_routine);
    return true;
}();

// Empties the label table: as sy_initialize leaves it, touching only what the last parse
// used. Names are only ever added, from the head of the free list that sy_initialize laid in
// increasing order, so the entries in use are 1 .. (head - 1) and the rest are still as
// sy_initialize left them; the chain heads set are those `changes` lists, or when it does not
// know this table, any.
void clear_labels(cl_master_record *m) {
    const int32_t size = m->label_size;
    if (m->label_name_def == nullptr || size < 1 || !direct_labels(m)) {
        sy_initialize(m->label_name_def, size, sy_casesensitive);
        changes.table = nullptr;
        return;
    }
    sy_tableentry *t = m->label_name_def;
    sy_tableentry &header = t[size - 1];
    const sy_tableindex none = static_cast<sy_tableindex>(size);
    const sy_tableindex used = header.next >= 1 && header.next <= none ? header.next - 1 : none - 1;
    for (sy_tableindex i = 1; i <= used; ++i) {
        t[i - 1].next = i + 1;
        t[i - 1].u.name.length = 0;
    }
    if (changes.known(m)) {
        for (int32_t k = 0; k < changes.heads; ++k) *changes.head[k] = none;
    } else {
        for (sy_tableindex i = 1; i <= none; ++i) t[i - 1].indx = none;
    }
    header.next = 1;
    changes.table = t;
    changes.size = size;
    changes.heads = 0;
    changes.digit_names = false;
}

} // namespace

const cl_label_info *cl_find_label(std::string_view key) {
    if (cl_master_table == nullptr) return nullptr;
    const int32_t slot = find_label("", key);
    return slot == 0 ? nullptr : label_info(slot);
}

void cl_reset_labels() {
    cl_master_record *m = cl_master_table;
    if (m == nullptr) return;
    clear_labels(m);
    m->line_copy.length = 0;
    m->local_prefix[0] = '\0';
    m->qualifier_list_name[0] = '\0';
    m->parameter_list_name[0] = '\0';
    m->qualifier_list_suffix = 0;
    m->parameter_list_suffix = 0;
}

namespace {

// A failure of put_label: the reply with the label's name, and the parse ends.
[[noreturn, gnu::cold, gnu::noinline]] void label_fault(cl_parse_state *state, const char *fmt,
                                                        std::string_view name) {
    parse_error(201, state, fmt, std::string(name).c_str());
}

[[gnu::cold, gnu::noinline]] void trace_label(std::string_view name, const char *value,
                                              int32_t value_length, rp_replyval lstatus,
                                              int32_t lprefix, int32_t lsuffix, int32_t lcount,
                                              uint32_t lflags) {
    vstring flags{};
    cl_catflags(&flags, ' ', lflags);
    debug_write_line("Adding entry for \"%s\" value \"%.*s\" status %d prefix %d suffix %d count "
                     "%d flags [%.*s]\n",
                     std::string(name).c_str(), value_length, value_length > 0 ? value : "",
                     lstatus, lprefix, lsuffix, lcount, flags.length, flags.body);
}

// The key of a label with a positional prefix "n/" (n > 0) or a list suffix "/s" (s > 0)
// around its name, built in v; a key over CL_LABEL_NAME_MAX characters fails the parse.
std::string_view numbered_key(cl_parse_state *state, std::string_view name, int32_t n, int32_t s,
                              char (&v)[CL_LABEL_NAME_MAX]) {
    size_t length = 0;
    bool too_long = false;
    auto add = [&](const char *p, size_t k) {
        if (length + k > static_cast<size_t>(CL_LABEL_NAME_MAX)) {
            too_long = true;
            return;
        }
        orve::copy_bytes(v + length, p, k);
        length += k;
    };
    char number[12];
    if (n > 0) {
        add(number, static_cast<size_t>(decimal(n, number)));
        add("/", 1);
    }
    add(name.data(), name.size());
    if (s > 0) {
        add("/", 1);
        add(number, static_cast<size_t>(decimal(s, number)));
    }
    if (too_long) label_fault(state, "Internal error in processing label %s", name);
    return {v, length};
}

// put_label in full: every check, the trace, the positional and list forms of the key, the
// ordinal. value_length is 0 without a value.
[[gnu::noinline]] int32_t put_label_general(cl_parse_state *state, std::string_view name,
                                            const char *value, int32_t value_length,
                                            rp_replyval lstatus, cl_label_vtype lvtype,
                                            int32_t lprefix, int32_t lsuffix, int32_t lcount,
                                            uint32_t lflags) {
    cl_master_record *m = cl_master_table;
    if (name.size() > static_cast<size_t>(CL_LABEL_NAME_MAX))
        label_fault(state, "Internal error in processing label %s", name);
    if (cl_environment.debug > 4)
        trace_label(name, value, value_length, lstatus, lprefix, lsuffix, lcount, lflags);
    if (m->line_copy.length + value_length > hugevstring::capacity)
        label_fault(state, "Error adding %s to line copy; internal error", name);
    // The key: an optional "n/" prefix, the name, an optional "/n" suffix; the name itself
    // when it has neither, else built in place.
    const bool numbered = lprefix < 0 && -lprefix > state->parameter_syntax;
    const int32_t prefix = lprefix < 0 ? 0 : lprefix;
    std::string_view key = name;
    char v[CL_LABEL_NAME_MAX];
    if (numbered || lsuffix > 0)
        key = numbered_key(state, name, numbered ? -lprefix : 0, lsuffix, v);
    sy_tableindex slot = 1;
    const sy_error e = label_entry(m, key.data(), static_cast<int32_t>(key.size()), &slot);
    if (e == sy_noroom)
        label_fault(state, "Internal label table has overflowed processing %s", name);
    if ((e != sy_success && e != sy_duplicate) || slot < 1 ||
        slot >= static_cast<sy_tableindex>(m->label_size))
        label_fault(state, "Internal error in processing label %s", name);
    cl_label_info *info = &m->label_info_def[slot];
    info->cl_vtype = lvtype;
    info->cl_status = lstatus;
    info->cl_offset = m->line_copy.length;
    info->cl_length = value_length;
    info->cl_prefix = prefix;
    info->cl_flags = lflags;
    if (value_length > 0) {
        orve::copy_bytes(m->line_copy.body + m->line_copy.length, value,
                         static_cast<size_t>(value_length));
        m->line_copy.length += value_length;
    }
    if (lcount > 0) {
        // The ordinal is a value of its own, readable whatever kind the label has.
        char count[12];
        const int32_t digits = decimal(lcount, count);
        char position[CL_LABEL_NAME_MAX + 16];
        orve::copy_bytes(position, name.data(), name.size());
        std::memcpy(position + name.size(), ".$POSITION", 10);
        put_label(state, std::string_view(position, name.size() + 10), count, digits, lstatus,
                  cl_value_specified, prefix, 0, 0, lflags);
    }
    return static_cast<int32_t>(slot);
}

// After a label with an ordinal: "NAME.$POSITION" with the ordinal's digits as its value. The
// ordinal is a value of its own, readable whatever kind the label has.
[[gnu::always_inline]] inline void enter_position(cl_parse_state *state, cl_master_record *m,
                                                  sy_tableindex none, std::string_view name,
                                                  const char *digits, int32_t digit_count,
                                                  rp_replyval lstatus, int32_t prefix,
                                                  uint32_t lflags) {
    const size_t n = name.size();
    char position[CL_LABEL_NAME_MAX + 16];
    orve::copy_bytes(position, name.data(), n);
    std::memcpy(position + n, ".$POSITION", 10);
    if (enter_label(m, none, position, static_cast<int32_t>(n + 10), digits, digit_count,
                    lstatus, cl_value_specified, prefix, lflags) == 0)
        put_label_general(state, std::string_view(position, n + 10), digits, digit_count,
                          lstatus, cl_value_specified, prefix, 0, 0, lflags);
}

} // namespace

int32_t put_plain_label(cl_parse_state *state, std::string_view name, const char *value,
                        int32_t value_length, rp_replyval lstatus, cl_label_vtype lvtype,
                        int32_t lprefix, uint32_t lflags) {
    if (value == nullptr) value_length = 0;
    cl_master_record *const m = cl_master_table;
    const sy_tableindex none = state->direct_labels;
    if (none != 0 && name.size() <= static_cast<size_t>(CL_LABEL_NAME_MAX) &&
        m->line_copy.length + value_length <= hugevstring::capacity) {
        const sy_tableindex slot =
            enter_label(m, none, name.data(), static_cast<int32_t>(name.size()), value,
                        value_length, lstatus, lvtype, lprefix, lflags);
        if (slot != 0) return static_cast<int32_t>(slot);
    }
    return put_label_general(state, name, value, value_length, lstatus, lvtype, lprefix, 0, 0,
                             lflags);
}

int32_t put_numbered_label(cl_parse_state *state, std::string_view name, const char *value,
                           int32_t value_length, rp_replyval lstatus, cl_label_vtype lvtype,
                           int32_t lprefix, int32_t number, bool ordinal, uint32_t lflags) {
    if (value == nullptr) value_length = 0;
    cl_master_record *const m = cl_master_table;
    const sy_tableindex none = state->direct_labels;
    const size_t n = name.size();
    char digits[12];
    const int32_t digit_count = decimal(number, digits);
    // An ordinal: the name is the key, and "NAME.$POSITION" holds the digits. A list suffix:
    // the key is the name, "/" and the digits.
    const size_t longest = n + (ordinal ? 10 : 1 + static_cast<size_t>(digit_count));
    const int32_t room = m->line_copy.length + value_length + (ordinal ? digit_count : 0);
    if (none != 0 && longest <= static_cast<size_t>(CL_LABEL_NAME_MAX) &&
        room <= hugevstring::capacity) {
        if (ordinal) {
            const sy_tableindex slot = enter_label(m, none, name.data(), static_cast<int32_t>(n),
                                                   value, value_length, lstatus, lvtype, lprefix,
                                                   lflags);
            if (slot != 0) {
                enter_position(state, m, none, name, digits, digit_count, lstatus, lprefix,
                               lflags);
                return static_cast<int32_t>(slot);
            }
        } else {
            char key[CL_LABEL_NAME_MAX];
            orve::copy_bytes(key, name.data(), n);
            key[n] = '/';
            orve::copy_bytes(key + n + 1, digits, static_cast<size_t>(digit_count));
            const sy_tableindex slot = enter_label(m, none, key, static_cast<int32_t>(longest),
                                                   value, value_length, lstatus, lvtype, lprefix,
                                                   lflags);
            if (slot != 0) return static_cast<int32_t>(slot);
        }
    }
    return put_label_general(state, name, value, value_length, lstatus, lvtype, lprefix,
                             ordinal ? 0 : number, ordinal ? number : 0, lflags);
}

int32_t put_any_label(cl_parse_state *state, std::string_view name, const char *value,
                      int32_t value_length, rp_replyval lstatus, cl_label_vtype lvtype,
                      int32_t lprefix, int32_t lsuffix, int32_t lcount, uint32_t lflags) {
    if (value == nullptr) value_length = 0;
    cl_master_record *const m = cl_master_table;
    const sy_tableindex none = direct_size(m);
    // Labels are entered here unless they need a trace, a positional "n/" key, a name that
    // would pass the limit, or more than the room in the value copy: those go the full way,
    // as does a label for which the table has no room (nothing has changed then).
    const size_t n = name.size();
    const int32_t prefix = lprefix < 0 ? 0 : lprefix;
    char suffix[12], count[12];
    const int32_t suffix_digits = lsuffix > 0 ? decimal(lsuffix, suffix) : 0;
    const int32_t count_digits = lcount > 0 ? decimal(lcount, count) : 0;
    const size_t longest =
        n + (lsuffix > 0 ? 1 + static_cast<size_t>(suffix_digits) : 0) + (lcount > 0 ? 10 : 0);
    if (none == 0 || cl_environment.debug > 4 ||
        (lprefix < 0 && -lprefix > state->parameter_syntax) ||
        longest > static_cast<size_t>(CL_LABEL_NAME_MAX) ||
        m->line_copy.length + value_length + count_digits > hugevstring::capacity) {
        return put_label_general(state, name, value, value_length, lstatus, lvtype, lprefix,
                                 lsuffix, lcount, lflags);
    }
    // The key: the name, or the name with "/" and the list suffix.
    const char *key = name.data();
    size_t key_length = n;
    char v[CL_LABEL_NAME_MAX];
    if (lsuffix > 0) {
        orve::copy_bytes(v, name.data(), n);
        v[n] = '/';
        orve::copy_bytes(v + n + 1, suffix, static_cast<size_t>(suffix_digits));
        key = v;
        key_length = n + 1 + static_cast<size_t>(suffix_digits);
    }
    const sy_tableindex slot = enter_label(m, none, key, static_cast<int32_t>(key_length), value,
                                           value_length, lstatus, lvtype, prefix, lflags);
    if (slot == 0)
        return put_label_general(state, name, value, value_length, lstatus, lvtype, lprefix,
                                 lsuffix, lcount, lflags);
    if (lcount > 0)
        enter_position(state, m, none, name, count, count_digits, lstatus, prefix, lflags);
    return static_cast<int32_t>(slot);
}

rp_replyval cl_present(const char *thing) {
    if (cl_master_table == nullptr) return 201;
    query_text name;
    query_name(thing, &name);
    const int32_t slot = lookup(name.view());
    return slot == 0 ? 201 : label_info(slot)->cl_status;
}

rp_replyval cl_get_value(const char *thing, vstring *tvalue) {
    if (tvalue != nullptr) tvalue->length = 0;
    cl_master_record *m = cl_master_table;
    if (m == nullptr || tvalue == nullptr) return 201;
    query_text name;
    query_name(thing, &name);
    const std::string_view base = name.view();
    bool continue_qualifier = false, continue_parameter = false;
    // The next element of the LIST value being walked: the name with "/" and its suffix.
    const auto add_suffix = [&name](int32_t suffix) {
        name.text = name.body;
        name.body[name.length++] = '/';
        if (suffix >= 0)
            name.length += static_cast<size_t>(decimal(suffix, name.body + name.length));
        else
            name.length = static_cast<size_t>(
                std::to_chars(name.body + name.length, name.body + sizeof name.body, suffix).ptr -
                name.body);
    };
    if (m->qualifier_list_name[0] != '\0' && is_list_name(m->qualifier_list_name, base)) {
        continue_qualifier = true;
        add_suffix(m->qualifier_list_suffix);
    } else if (m->parameter_list_name[0] != '\0' && is_list_name(m->parameter_list_name, base)) {
        continue_parameter = true;
        add_suffix(m->parameter_list_suffix);
    }
    const int32_t slot = lookup(name.view());
    if (slot == 0) return 201;
    const cl_label_info *info = label_info(slot);
    rp_replyval result;
    switch (info->cl_vtype) {
    case cl_value_not_allowed:
        result = 201;
        break;
    case cl_value_not_specified:
        result = (info->cl_status & 0xff) >= 128 ? info->cl_status : 178;
        break;
    default: {
        result = info->cl_status;
        const int32_t n = info->cl_length < vstring::capacity ? info->cl_length : vstring::capacity;
        orve::cs_set(tvalue, m->line_copy.body + info->cl_offset, n);
        if (info->cl_flags & CL_PUMP) pumpvstring(tvalue, tvalue);
        break;
    }
    }
    if ((info->cl_status & 0xff) < 128 && (info->cl_flags & CL_LIST)) {
        if (continue_qualifier)
            ++m->qualifier_list_suffix;
        else if (continue_parameter)
            ++m->parameter_list_suffix;
        else if (info->cl_flags & CL_PARAMETER)
            set_list(m->parameter_list_name, &m->parameter_list_suffix, base);
        else if (info->cl_flags & CL_QUALIFIER)
            set_list(m->qualifier_list_name, &m->qualifier_list_suffix, base);
    }
    return result;
}

rp_replyval cl_get_int(const char *thing, int32_t *ivalue) {
    vstring work{};
    const rp_replyval r = cl_get_value(thing, &work);
    if ((r & 0xff) >= 128) return r;
    static constexpr orve::byte_set terms = orve::byte_set_of(" \t");
    int32_t pos = 1;
    int32_t value = 0;
    if (work.length == 0 || !getnum(&work, &pos, &value, terms)) return 194;
    if (ivalue != nullptr) *ivalue = value;
    return r;
}

rp_replyval cl_bigget_value(const char *thing, bigvstring *tvalue) {
    vstring work{};
    const rp_replyval r = cl_get_value(thing, &work);
    if (tvalue != nullptr) {
        tvalue->length = 0;
        if ((r & 0xff) < 128) orve::cs_set(tvalue, work.body, work.length);
    }
    return r;
}

rp_replyval cl_rrply(rp_bufstruct *valstr) {
    if (valstr != nullptr) *valstr = cl_global_reply;
    return RP_OK;
}

void usage_reset() {
    cl_usage_information.clear();
    cl_usage_length = 0;
    cl_usage_indent = 0;
}

void usage_text(int32_t is_text, cl_parse_state *state, const char *fmt, ...) {
    usage_style = state->style;
    if (cl_usage_indent > 0) {
        cl_usage_information += '\n';
        cl_usage_length = 0;
        for (int32_t i = 0; i < cl_usage_indent; ++i) add_char(' ', -1);
    }
    char text[255];
    va_list ap;
    va_start(ap, fmt);
    int32_t n = 0;
    vstrprintf(text, static_cast<int32_t>(sizeof text), &n, fmt, ap);
    va_end(ap);
    for (int32_t i = 0; i < n; ++i) add_char(text[i], is_text);
    if (cl_usage_indent < 0) cl_usage_indent = -cl_usage_indent;
}

void usage_type(int32_t base_type, int32_t syntax_offset, int32_t parameter_offset,
                const char *prefix, cl_parse_state *state) {
    static const char *const words[] = {
        "%s<Token>",  "%s<String>",   "%s<Input-File>", "%s<Output-File>", "%s<Phrase>",
        "%s<Expression>", "%s<Number>", "%s<ACL>", "%s<Date-Time>", "%s<Delta-Time>", "%s<File>",
        "%s<Parenthetical-Expression>", "%s<Quoted-String>", "%s<Literal-Phrase>", "%s<UIC>",
        "%s<Device>", "%s<Directory>", "%s<Process ID>", "%s<Node>"};
    cl_master_record *m = cl_master_table;
    if (base_type <= 0) {
        if (base_type >= CL_LOWEST_BUILTIN_TYPE) usage(-1, state, words[-base_type], prefix);
        return;
    }
    if (base_type > m->type_use) return;
    cl_usage_indent = -cl_usage_length;
    const int32_t n = cl_type(m, base_type)->cl_value.cl_count;
    const bool world = os_has_world_priv() != 0;
    for (int32_t k = base_type + 1; k <= base_type + n && k <= m->type_use; ++k) {
        const cl_type_info *t = cl_type(m, k);
        if (t->cl_flags & CL_HIDDEN) continue;
        if ((t->cl_flags & CL_WORLD) && !world) continue;
        const char *more = "";
        const int32_t s = t->cl_syntax > 0 ? t->cl_syntax : syntax_offset;
        if (parameter_offset >= 1 && parameter_offset <= CL_PARAMETERS && s >= 1 && s <= m->syntax_use) {
            const cl_parameter_info &p = cl_syntax(m, s)->cl_parameters[parameter_offset - 1];
            if (p.cl_value.cl_type != cl_type_none)
                more = (p.cl_value.cl_flags & CL_REQUIRED) ? " ..." : " [...]";
        }
        usage(k, state, "%s%s%s", prefix, t->cl_name, more);
    }
    cl_usage_indent = 0;
}

void cl_usage(FILE *outfile) {
    if (outfile != nullptr && !cl_usage_information.empty())
        std::fwrite(cl_usage_information.data(), 1, cl_usage_information.size(), outfile);
    usage_reset();
}

void cl_catflags(vstring *st, char sep, uint32_t flags) {
    static const char *const names[] = {"NEGATABLE", "DEFAULT",     "NOQUALIFIERS", "NOPARAMETERS",
                                        "BATCH",     "LOCAL",       "POSITIONAL",   "GLOBAL",
                                        "REQUIRED",  "LIST",        "CONCATENATE",  "NODISALLOWS",
                                        "PARAMETER", "QUALIFIER",   "NOCONCATENATE", "OPEN"};
    bool any = false;
    for (int bit = 0; bit < 16; ++bit) {
        if (!(flags & (1u << bit))) continue;
        catvstrings(st, names[bit]);
        catchar(st, sep);
        if (sep != ' ') catchar(st, ' ');
        any = true;
    }
    if (any) st->length -= sep == ' ' ? 1 : 2;
    if (st->length < 0) st->length = 0;
}

void cl_dump(FILE *ofile) {
    cl_master_record *m = cl_master_table;
    if (m == nullptr || ofile == nullptr) return;
    for (int32_t slot = 1; slot < m->label_size; ++slot) {
        const sy_vstring &name = label_name(slot);
        if (name.length <= 0) continue;
        const cl_label_info *info = label_info(slot);
        vstring status{}, flags{};
        catqovamessage(&status, info->cl_status);
        cl_catflags(&flags, ',', info->cl_flags);
        std::fprintf(ofile, "Label['%.*s'] = '%.*s' (%.*s [%.*s]);\n", name.length, name.body,
                     info->cl_length, m->line_copy.body + info->cl_offset, status.length, status.body,
                     flags.length, flags.body);
    }
}
