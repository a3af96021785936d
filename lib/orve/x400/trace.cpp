/* trace.cpp - trace and encoded-information-type texts, global domain identifiers.
 *
 * A trace or EIT text is gathered whole from its string and overflow chain and split at its
 * separators outside double quotes (a backslash inside quotes takes the next character), so
 * an element is never cut; every step is linear in the text. Object identifiers go through
 * the codec hooks, whose defaults read none and write none.
 */
#include "x400/trace.h"

#include "core/vstring.h"
#include "syntax/datetime.h"
#include "x400/ortext.h"
#include "x400/strings.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// One name in two spellings: `read` is matched as a prefix with case ignored, `written` is what
// goes into the output.
struct eit_row {
    const char *read;
    const char *written;
};
// The row index is the bit number in an x400_eits_set, so rows may not be reordered: "teletex" is
// row 5 and stands for bit 0x20. The first row whose name starts the item wins, so no name may be
// the beginning of a later one.
constexpr eit_row EIT_NAMES[X400_EIT_COUNT] = {
    {"undefined", "Undefined"}, {"telex", "Telex"},     {"ia5-text", "IA5-Text"},
    {"g3-fax", "G3-Fax"},       {"tif0", "TIF0"},       {"teletex", "Teletex"},
    {"videotex", "Videotex"},   {"voice", "Voice"},     {"sfd", "SFD"},
    {"tif1", "TIF1"},
};

struct action_row {
    x400_trace_actions value;
    const char *text;
};
constexpr action_row ACTION_READ[X400_ACTION_COUNT] = {
    {x400_action_redirected, "redirected"}, {x400_action_expanded, "expanded"},
    {x400_action_relayed, "relayed"},       {x400_action_reassigned, "reassigned"},
    {x400_action_rerouted, "rerouted"},
};
// The same actions as ACTION_READ but with the last two swapped. The bit comes from `value` and
// not from the row, so the order here decides only the order of the words in the output.
constexpr action_row ACTION_WRITE[X400_ACTION_COUNT] = {
    {x400_action_redirected, "Redirected"}, {x400_action_expanded, "Expanded"},
    {x400_action_relayed, "Relayed"},       {x400_action_rerouted, "Rerouted"},
    {x400_action_reassigned, "Reassigned"},
};

oid_list *no_read(const vstring *) {
    return nullptr;
}
// Without a codec no chain is ever built; a chain handed in ends at its first node.
oid_list **no_next(oid_list *) {
    static oid_list *end = nullptr;
    return &end;
}
void no_write(const oid_list *, vstring *) {}
void no_dispose(oid_list **first) {
    *first = nullptr;
}

constexpr x400_oid_routines OID_DEFAULTS = {no_read, no_next, no_write, no_dispose};
// Shared by the whole process and read at each call; x400_oid_hooks gives out a reference to it,
// so changing a routine there takes effect for every later decode and encode.
x400_oid_routines oid_hooks = OID_DEFAULTS;

// Either pointer may be null. The overflow pieces are joined with nothing between them, so an
// element that runs across two pieces comes out whole.
std::string gather(const bigvstring *text, const bigvstringl *over) {
    std::string s;
    if (text) s.assign(text->body, static_cast<size_t>(orve::cs_len(text)));
    for (; over; over = over->link) s.append(over->val.body, static_cast<size_t>(orve::cs_len(&over->val)));
    return s;
}

// The parts are views into the caller's text, which must outlive them. There is always at least
// one part: "a;b;" gives "a", "b" and an empty one, and an empty text gives one empty part. An
// unclosed quote hides all later separators.
std::vector<std::string_view> split(std::string_view s, char delimiter) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted && c == '\\') {
            // Steps over the escaped character, so a \" inside quotes does not end the quoting.
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == delimiter && !quoted) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start < s.size() ? start : s.size()));
    return parts;
}

// Outer blanks and tabs removed, each inner run made one blank.
std::string compress(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    for (char c : s) {
        if (orve::is_white(c)) {
            // The blank is owed, not written: it comes out only when another character follows,
            // which drops trailing blanks, and it is not owed while the output is empty, which
            // drops leading ones.
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out += c;
        }
    }
    return out;
}

bool starts_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower_case(static_cast<unsigned char>(s[i])) !=
            lower_case(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Word k (0-based) of a blank-separated text and where it ends; empty when there is none.
std::string_view word(std::string_view s, int k, size_t *end = nullptr) {
    size_t pos = 0;
    for (int i = 0;; ++i) {
        const size_t b = s.find(' ', pos);
        const size_t e = b == std::string_view::npos ? s.size() : b;
        if (i == k) {
            if (end) *end = e;
            return pos <= s.size() ? s.substr(pos, e - pos) : std::string_view{};
        }
        if (b == std::string_view::npos) {
            if (end) *end = s.size();
            return {};
        }
        pos = b + 1;
    }
}

std::string_view from_slash(std::string_view s) {
    const size_t p = s.find('/');
    return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

// Cuts at 256 bytes; a caller for whom a cut value would be wrong must check the length first, as
// eit_item does.
void set_vstring(vstring *v, std::string_view s) {
    orve::cs_set(v, s.data(), static_cast<int32_t>(s.size() > 256 ? 256 : s.size()));
}

bool decode_date(std::string_view s, time_vector *t) {
    bigvstring b;
    orve::cs_set(&b, s.data(), static_cast<int32_t>(s.size() > 1024 ? 1024 : s.size()));
    return he_decode_datetime(&b, t);
}

// One EIT item (blank-compressed): its built-in bit, or an identifier on the chain.
void eit_item(std::string_view item, x400_eits_set *builtin, oid_list ***tail) {
    for (int32_t k = 0; k < X400_EIT_COUNT; ++k) {
        if (starts_ci(item, EIT_NAMES[k].read)) {
            *builtin |= 1u << k;
            return;
        }
    }
    // A longer item is dropped, since cutting it would hand the codec a different identifier.
    if (item.size() > 256) return;
    vstring v;
    set_vstring(&v, item);
    // With the default routines nothing is returned here, so an item that is no built-in name is
    // ignored.
    if (oid_list *node = oid_hooks.read(&v)) {
        **tail = node;
        *tail = oid_hooks.next(node);
    }
}

// The text being written, with a note of anything that did not fit.
struct writer {
    bigvstring *out;
    // Stays set once anything was too long, so a caller can write a whole text and ask once at the
    // end.
    bool cut = false;
    void put(std::string_view s) {
        // Room is measured before the append, while the old length still shows how much is left of
        // the 1024 bytes.
        const int32_t room = 1024 - orve::cs_len(out);
        if (static_cast<int32_t>(s.size()) > room) cut = true;
        orve::cs_append(out, s.data(), static_cast<int32_t>(s.size()));
    }
    void put(const vstring *v) { put(std::string_view(v->body, static_cast<size_t>(orve::cs_len(v)))); }
    // Takes the last n bytes back, used for the ", " after the last name of a list; a shorter text
    // becomes empty instead of getting a negative length.
    void drop(int32_t n) { out->length = orve::cs_len(out) > n ? out->length - n : 0; }
    bool date(const time_vector *t) {
        bigvstring d;
        d.length = 0;
        vstring unknown;
        initstrings(&unknown, "UNKNOWN");
        if (!he_encode_datetime(t, &d, true, true, &unknown)) return false;
        put(std::string_view(d.body, static_cast<size_t>(d.length)));
        return true;
    }
    bool avpl(const ORattrvalue *l, bool rhs, bool usekeytable, int32_t kf, int32_t kl,
              const ORkeyname *kt) {
        // Writes straight to `out` and not through put, so its failure has to be noted in `cut`
        // here.
        if (x400_avpl_to_mbx(l, out, rhs, usekeytable, kf, kl, kt)) return true;
        cut = true;
        return false;
    }
};

// The EIT names of a set and the identifiers of a chain, each followed by ", ".
void eit_names(writer &w, x400_eits_set builtin, const oid_list *extended) {
    for (int32_t k = 0; k < X400_EIT_COUNT; ++k) {
        if (!(builtin & (1u << k))) continue;
        w.put(EIT_NAMES[k].written);
        w.put(", ");
    }
    for (oid_list *n = const_cast<oid_list *>(extended); n; n = *oid_hooks.next(n)) {
        vstring v;
        v.length = 0;
        oid_hooks.write(n, &v);
        w.put(&v);
        w.put(", ");
    }
}

} // namespace

x400_oid_routines &x400_oid_hooks() {
    return oid_hooks;
}

const x400_oid_routines &x400_oid_defaults() {
    return OID_DEFAULTS;
}

bool x400_decode_trace(const bigvstring *trace_822_text, const bigvstringl *trace_822_over,
                       bool rhs_order, vstring *by_mtaname, vstring *attempted_mtaname,
                       AVPL *by_avpl, AVPL *attempted_avpl, bool *deferred_time_present,
                       time_vector *arrival_time, time_vector *deferred_time,
                       x400_eits_set *converted_builtin_eits,
                       oid_list **converted_extended_eits_first,
                       x400_trace_actions_set *actions) {
    // All results except the two times are cleared first: the tests for a repeated clause below
    // and the final check read them as "not seen yet".
    by_mtaname->length = 0;
    attempted_mtaname->length = 0;
    *by_avpl = nullptr;
    *attempted_avpl = nullptr;
    *converted_extended_eits_first = nullptr;
    *converted_builtin_eits = 0;
    *actions = 0;
    *deferred_time_present = false;
    bool arrival_seen = false, arrival_present = false;
    // Lives outside the loop so that a further "converted" clause, read while no built-in bit is
    // set, adds to the chain instead of overwriting its head.
    oid_list **eit_tail = converted_extended_eits_first;

    // Must stay alive for the whole loop, since the elements are views into it.
    const std::string text = gather(trace_822_text, trace_822_over);
    for (std::string_view raw : split(text, ';')) {
        // Compressed before any test, because the keywords are matched with exactly one blank
        // after them and word() counts single blanks.
        std::string element = compress(raw);
        const size_t blank = element.find(' ');
        std::string rest = blank == std::string::npos ? std::string() : element.substr(blank + 1);
        if (starts_ci(element, "by ")) {
            // The first "by" clause that yields something is kept and later ones are skipped; the
            // other clauses follow the same pattern.
            if (by_mtaname->length != 0 || *by_avpl != nullptr) continue;
            if (starts_ci(word(rest, 0), "mta")) {
                size_t end = 0;
                // The name is copied out before the next statement blanks that part of `rest`,
                // because the view returned by word() points into it. For "mta a/b in /C=US/" the
                // search for "/" then finds the one before "C".
                set_vstring(by_mtaname, word(rest, 1, &end));
                // The name may hold a "/": the O/R text starts after it.
                rest.replace(0, end, end, ' ');
            }
            x400_mbx_to_avpl(from_slash(rest), by_avpl, rhs_order, 0, X400_PS_NONE);
        } else if (starts_ci(element, "deferred ")) {
            if (*deferred_time_present) continue;
            const size_t b = rest.find(' ');
            if (b == std::string::npos || b + 1 >= rest.size()) continue;
            // The second word is taken as the date only after "until"; a date that does not decode
            // leaves the flag false, so a later clause may still set it.
            if (!starts_ci(rest, "until")) continue;
            *deferred_time_present = decode_date(std::string_view(rest).substr(b + 1), deferred_time);
        } else if (starts_ci(element, "converted ")) {
            if (*converted_builtin_eits != 0) continue;
            std::string_view list = rest;
            // Removes one pair of brackets round the list, as written by x400_encode_trace, before
            // it is split at commas.
            if (list.size() > 2 && list.front() == '(' && list.back() == ')')
                list = list.substr(1, list.size() - 2);
            for (std::string_view item : split(list, ','))
                eit_item(compress(item), converted_builtin_eits, &eit_tail);
        } else if (starts_ci(element, "attempted ")) {
            if (attempted_mtaname->length != 0 || *attempted_avpl != nullptr) continue;
            const std::string_view first = word(rest, 0);
            // The name form and the domain form exclude each other here, and any other word after
            // "attempted" leaves both results empty.
            if (starts_ci(first, "mta")) {
                set_vstring(attempted_mtaname, word(rest, 1));
            } else if (starts_ci(first, "md")) {
                x400_mbx_to_avpl(from_slash(rest), attempted_avpl, rhs_order, 0, X400_PS_NONE);
            }
        } else if (*actions == 0) {
            for (std::string_view raw_item : split(element, ',')) {
                const std::string item = compress(raw_item);
                for (const action_row &a : ACTION_READ) {
                    if (starts_ci(item, a.text)) {
                        *actions |= 1u << a.value;
                        break;
                    }
                }
            }
        } else if (!arrival_seen) {
            arrival_seen = true;
            arrival_present = decode_date(element, arrival_time);
        }
    }
    // A trace needs a "by" name or address, an action and an arrival time; the deferred, converted
    // and attempted clauses may be absent.
    if ((by_mtaname->length != 0 || *by_avpl != nullptr) && arrival_present && *actions != 0)
        return true;
    // On failure the lists built so far are given back, so the caller has none to release. The
    // names, bit sets and times keep what was read and must not be used.
    x400_disp_avpl(by_avpl);
    x400_disp_avpl(attempted_avpl);
    oid_hooks.dispose(converted_extended_eits_first);
    return false;
}

bool x400_encode_trace(const vstring *by_mtaname, const vstring *attempted_mtaname,
                       const ORattrvalue *by_avpl, const ORattrvalue *attempted_avpl,
                       int32_t keyfirst, int32_t keylast, const ORkeyname *keytable,
                       bool usekeytable, bool deferred_time_present,
                       const time_vector *arrival_time, const time_vector *deferred_time,
                       x400_eits_set converted_builtin_eits,
                       const oid_list *converted_extended_eits, x400_trace_actions_set actions,
                       bool rhs_order, bigvstring *trace_822_text) {
    const bool by_name = orve::cs_len(by_mtaname) > 0;
    // Returns before the output is touched. The later failures leave a partly written text behind,
    // so the output counts only when the result is true.
    if (!by_name && by_avpl == nullptr) return false;
    writer w{trace_822_text};
    // Emptied before the first put, since the writer only appends.
    trace_822_text->length = 0;
    w.put("by ");
    if (by_name) {
        w.put("mta ");
        w.put(by_mtaname);
        if (by_avpl) w.put(" in ");
    }
    if (by_avpl && !w.avpl(by_avpl, rhs_order, usekeytable, keyfirst, keylast, keytable))
        return false;
    if (deferred_time_present) {
        w.put("; deferred until ");
        if (!w.date(deferred_time)) return false;
    }
    // Only bits that have a name count. Without this mask a set holding just an unknown bit would
    // write no name, and the drop(2) below would eat into the "; converted (" text.
    if ((converted_builtin_eits & ((1u << X400_EIT_COUNT) - 1)) != 0 ||
        converted_extended_eits != nullptr) {
        w.put("; converted (");
        eit_names(w, converted_builtin_eits, converted_extended_eits);
        w.drop(2);
        w.put(")");
    }
    if (orve::cs_len(attempted_mtaname) > 0 || attempted_avpl != nullptr) {
        w.put("; attempted ");
        // When both are given, the name is written and the address is left out, unlike the "by"
        // clause, which joins them with " in ".
        if (orve::cs_len(attempted_mtaname) > 0) {
            w.put("mta ");
            w.put(attempted_mtaname);
        } else {
            w.put("md ");
            if (!w.avpl(attempted_avpl, rhs_order, usekeytable, keyfirst, keylast, keytable))
                return false;
        }
    }
    // At least one known action is required, both because the decoder refuses a trace without one
    // and because the drop(2) after the loop needs a separator to remove.
    if ((actions & ((1u << X400_ACTION_COUNT) - 1)) == 0) return false;
    w.put("; ");
    for (const action_row &a : ACTION_WRITE) {
        if (!(actions & (1u << a.value))) continue;
        w.put(a.text);
        w.put(", ");
    }
    w.drop(2);
    // The time goes last, after the actions: x400_decode_trace takes the first unmarked element
    // after an action as the arrival time.
    w.put("; ");
    if (!w.date(arrival_time)) return false;
    return !w.cut;
}

void x400_decode_eit(const bigvstring *eit_822_text, const bigvstringl *eit_822_over,
                     x400_eits_set *builtin_eits, oid_list **extended_eits_first) {
    *builtin_eits = 0;
    *extended_eits_first = nullptr;
    oid_list **tail = extended_eits_first;
    const std::string text = gather(eit_822_text, eit_822_over);
    // A repeated built-in name just sets its bit again, while a repeated identifier is read again
    // each time.
    for (std::string_view item : split(text, ',')) eit_item(compress(item), builtin_eits, &tail);
}

void x400_encode_eit(x400_eits_set builtin_eits, const oid_list *extended_eits,
                     bigvstring *eit_822_text) {
    eit_822_text->length = 0;
    writer w{eit_822_text};
    eit_names(w, builtin_eits, extended_eits);
    // Nothing was written when the set and the chain are both empty, and the text then stays
    // empty.
    if (eit_822_text->length > 1) w.drop(2);
}

bool x400_gblid_to_avpl(const vstring *id, AVPL *avpl, int32_t precedence, bool psencode) {
    const std::string_view s(id->body, static_cast<size_t>(orve::cs_len(id)));
    const size_t star = s.find('*');
    // Refuses a text without "*", with an empty first part or with nothing after the first "*";
    // the test of star2 below refuses an empty second part, as in "US**X".
    if (star == std::string_view::npos || star == 0 || star + 1 >= s.size()) return false;
    const std::string_view rest = s.substr(star + 1);
    const size_t star2 = rest.find('*');
    if (star2 == 0) return false;
    int32_t existing;
    // The end of the existing list is looked up now but written only in the last step, so every
    // failure leaves the caller's list as it was.
    ORattrvalue **tail = orve::x400_tail(avpl, &existing);
    // "US*ADM" gives two nodes, C and ADMD; "US*ADM*ORG" adds PRMD. The third part runs to the end
    // of the text, further "*" included.
    const int32_t count = star2 == std::string_view::npos ? 2 : 3;
    if (existing + count > X400_MAX_AVPL_NODES) return false;
    const std::string_view values[3] = {
        s.substr(0, star), rest.substr(0, star2),
        star2 == std::string_view::npos ? std::string_view{} : rest.substr(star2 + 1)};
    static constexpr const char *NAMES[3] = {"C", "ADMD", "PRMD"};
    ORattrvalue *first = nullptr;
    // Points at the link to fill next, so the first node needs no special case.
    ORattrvalue **at = &first;
    for (int32_t k = 0; k < count; ++k) {
        ORattrvalue *n = orve::x400_new_node(precedence);
        orve::cs_sets(&n->attrnam, NAMES[k]);
        set_vstring(&n->attrval, values[k]);
        *at = n;
        at = &n->link;
    }
    if (psencode && !orve::x400_psencode_values(first, X400_PS_ALL)) {
        // Only the new nodes are released; they are not yet part of the caller's list.
        x400_disp_avpl(&first);
        return false;
    }
    *tail = first;
    return true;
}
