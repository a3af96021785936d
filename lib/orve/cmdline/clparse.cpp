/* clparse.cpp - the command-line parser (see clparse.h): the verb, qualifiers with their
 * values, positional parameters, value groups, syntax switches, defaults, required parameters
 * and the disallow check.
 *
 * Functions: cl_parse; internally find_type, check_type, the qualifier and parameter readers,
 * the value-list reader shared by qualifier values and keyword values, finish_qualifiers,
 * finish_parameters, disallow_test and inner_disallow; parse_error and parse_error_usage.
 *
 * Every error ends the parse at once through parse_error (usage text discarded) or
 * parse_error_usage (usage text kept, with the alternatives written into it just before). The
 * labels recorded up to an error stay. Keyword values nest (Q.K.K2 ...); each level lengthens
 * the label name, and a name is at most 128 characters, which bounds the depth.
 */
#include "cmdline/clparser.h"

#include "core/blockcopy.h"
#include "core/format.h"
#include "core/vstring.h"
#include "os/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Formats the reply text and sets the reply.
void set_reply(rp_replyval istat, const char *fmt, va_list ap) {
    // Holds the formatted text until cs_set puts it into the global reply with the length n that
    // vstrprintf returned.
    char text[CL_LONG_STRING];
    int32_t n = 0;
    vstrprintf(text, static_cast<int32_t>(sizeof text), &n, fmt, ap);
    cl_global_reply.rp_val = istat;
    orve::cs_set(&cl_global_reply.rp_line, text, n);
    // The system codes are cleared so that a parse error does not show those of an earlier reply.
    cl_global_reply.os_val1 = 0;
    cl_global_reply.os_val2 = 0;
}

// The wording of one level of values (a qualifier's, a keyword's of a qualifier, ...).
struct value_texts {
    const char *missing;         // one %s: the item
    const char *group_open;      // value group open at end of line
    const char *concatenation;   // "+" with NOCONCATENATE
    const char *punctuation;     // one %s: the token
    const char *invalid;         // two %s: the token, the item
    // Chooses the error path for an invalid value in read_values: true goes through
    // parse_error_usage, false through parse_error. The two parameter tables set it, the two
    // qualifier tables do not.
    bool invalid_keeps_usage;
    const char *list;            // a group for a value that is not LIST
    const char *nested;          // a group inside a group
    // Texts of a keyword value's own value, one level down.
    const char *negated_value;   // one %s: the keyword
    const char *no_value;        // one %s: the keyword
    const char *required;        // one %s: the keyword
    // The texts read_values gets for a keyword's own value, one level further down. The two
    // "value_value" tables point to themselves, so deeper nesting needs no further tables.
    const value_texts *deeper;
};

// Refers to itself through `deeper`; the address of a namespace-scope object is a constant, so
// this works in a constexpr initializer. It has to stand before qualifier_value_texts, which
// points to it.
constexpr value_texts qualifier_value_value_texts = {
    "Qualifier %s value missing required value",
    "Qualifier value group open at end of line",
    "Qualifier value concatenation not allowed",
    "Illegal punctuation character \"%s\" found; qualifier value's value expected",
    "Value \"%s\" invalid as argument to %s qualifier value",
    false,
    "List of qualifier values not allowed",
    "Nested qualifier value groupings are not allowed",
    "Value not allowed on negated %s qualifier value",
    "Value not allowed on %s qualifier value",
    "Qualifier %s value missing required value",
    &qualifier_value_value_texts,
};

constexpr value_texts qualifier_value_texts = {
    "Qualifier %s missing required value",
    "Qualifier value group open at end of line",
    "Qualifier value concatenation not allowed",
    "Illegal punctuation character \"%s\" found; qualifier value expected",
    "Value \"%s\" invalid as argument to %s qualifier",
    false,
    "List of qualifier values not allowed",
    "Nested qualifier value groupings are not allowed",
    "Value not allowed on negated %s qualifier value",
    "Value not allowed on %s qualifier value",
    "Qualifier %s value missing required value",
    &qualifier_value_value_texts,
};

constexpr value_texts parameter_value_value_texts = {
    "Parameter %s value missing required value",
    "Parameter value group open at end of line",
    "Parameter value concatenation not allowed",
    "Illegal punctuation character \"%s\" found; parameter value's value expected",
    "Value \"%s\" invalid as argument to %s parameter value",
    true,
    "List of parameter values not allowed",
    "Nested parameter value groupings are not allowed",
    "Value not allowed on negated %s parameter value",
    "Value not allowed on %s parameter value",
    "Parameter %s value missing required value",
    &parameter_value_value_texts,
};

constexpr value_texts parameter_value_texts = {
    "Parameter %s missing required value",
    "Parameter value group open at end of line",
    "Parameter value concatenation not allowed",
    "Illegal punctuation character \"%s\" found; parameter value expected",
    "Value \"%s\" invalid as argument to %s parameter",
    true,
    "List of parameter values not allowed",
    "Nested parameter value groupings are not allowed",
    "Value not allowed on negated %s parameter value",
    "Value not allowed on %s parameter value",
    "Parameter %s value missing required value",
    &parameter_value_value_texts,
};

// A label name put together from parts. A name that put_label accepts has at most
// CL_LABEL_NAME_MAX characters; the room holds the longest one built from such a name and a
// keyword's (a name, ".", a keyword name, ".$DESCRIPTION"), so a name is never cut where
// put_label would see it, and put_label refuses an overlong one with its text.
class label_text {
  public:
    // Joins up to three parts in order; empty parts add nothing. For example label_text("MODE",
    // ".", "FAST") views as "MODE.FAST".
    [[gnu::always_inline]] explicit label_text(std::string_view a, std::string_view b = {},
                                               std::string_view c = {}) {
        add(a);
        add(b);
        add(c);
    }
    // The view points into this object, so it is valid as long as the object lives. A temporary
    // passed as an argument lasts until the call returns, which is what the nested calls with
    // `kname` rely on.
    std::string_view view() const { return {body_, length_}; }
    operator std::string_view() const { return view(); }

  private:
    [[gnu::always_inline]] void add(std::string_view a) {
        // The part is clipped to the room left. length_ stays at or below sizeof body_ - 1, so the
        // subtraction cannot wrap around.
        const size_t n = std::min(a.size(), sizeof body_ - 1 - length_);
        orve::copy_bytes(body_ + length_, a.data(), n);
        length_ += n;
    }
    // Neither initialized nor NUL-terminated: only the first length_ bytes mean anything, so the
    // text must be used through view() and not as a C string.
    char body_[2 * CL_LABEL_NAME_MAX + 1];
    size_t length_ = 0;
};

// The length of a text NUL-terminated within a field of CL_SHORT_STRING + 1 bytes (a keyword's
// name, label or description): the first NUL found a word at a time (the test may mark bytes
// after a NUL, never one before), without a library call.
int32_t keyword_length(const cl_short_string &name) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    // Eight bytes are read per step, so with a CL_SHORT_STRING that is a multiple of eight the
    // last read ends inside the field.
    for (int32_t i = 0; i < CL_SHORT_STRING; i += 8) {
        uint64_t w;
        std::memcpy(&w, name + i, 8);
        // Sets the top bit of a zero byte. A borrow can mark bytes above the first zero but not
        // below it, so the lowest mark is exact.
        const uint64_t zero = (w - ones) & ~w & high;
        // The lowest set bit is the first byte in memory on a little-endian machine. For "PRINT"
        // the NUL is byte 5, its mark is bit 47, and 47 >> 3 gives 5.
        if (zero != 0) return i + (__builtin_ctzll(zero) >> 3);
    }
    // No NUL among the first CL_SHORT_STRING bytes: the name fills the field.
    return CL_SHORT_STRING;
}

// Compares tok[0..len) with name[0..name_length) over the shorter of the two: the difference
// of the first bytes that differ, else 0. The token lies in a buffer that reaches at least
// CL_SHORT_STRING bytes past tok; its bytes past len do not count.
int compare_keyword(const char *tok, int32_t len, const char *name, int32_t name_length) {
    const int32_t common = len < name_length ? len : name_length;
    for (int32_t i = 0; i < common; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, tok + i, 8);
        std::memcpy(&y, name + i, 8);
        uint64_t d = x ^ y;
        // In the last, partial word the bytes past the common length are masked off. With three
        // bytes left the mask is 0xFFFFFF; the shift is between 8 and 56, so it is defined.
        if (common - i < 8) d &= (uint64_t{1} << (8 * (common - i))) - 1;
        if (d != 0) {
            // Turns the lowest differing bit into a byte index. "PRINT" against "PURGE" differs
            // first at byte 1, and the result is 'R' - 'U', that is -3. The bytes are compared
            // unsigned to agree with the first-byte test in find_type.
            const int32_t at = i + (__builtin_ctzll(d) >> 3);
            return static_cast<int>(static_cast<unsigned char>(tok[at])) -
                   static_cast<int>(static_cast<unsigned char>(name[at]));
        }
    }
    // Equal over the common length, so one text is a prefix of the other or they are the same;
    // find_type then decides by the lengths.
    return 0;
}

// The working state of one parse, made anew by each cl_parse call. Tokens and the pending syntax
// switch live in the shared cl_parse_state `s`, the definitions and labels in the table record
// `m`. run() drives the loop; qualifier() and parameter() each start on the current token and
// leave the token after their item current, which is what lets run() dispatch again without
// reading.
class parser {
  public:
    explicit parser(cl_parse_state *state) : s(state), m(cl_master_table) {}

    void run();

  private:
    cl_parse_state *s;
    cl_master_record *m;
    // Numbers the qualifiers in the order typed, the letters of a bundle separately, and goes into
    // the qualifier's label as its count.
    int32_t qualifier_global_count = 0;
    // The element number of the current value within its parameter: 0 for the first. An opening
    // group sets it to -1 so that the increment at the first value gives 0.
    int32_t parameter_list_count = 0;
    // Set by "+" and used up by the next value, which is then recorded with status 113.
    bool parameter_concatenated = false;
    const char *routine = nullptr, *image = nullptr; // texts in the loaded definitions
    // inner_disallow reads the node just below this index and moves it down, so it walks an
    // expression from its end to its start.
    int32_t disallow_cursor = 0;
    // The index of the expression's header node. Reaching it means that an operator lacks an
    // operand.
    int32_t disallow_header = 0;
    std::string searched_token; // the token as find_type searched it, when it refused a negation
    // The slots of the labels of the first qualifiers given under their own names (not
    // positionally), for finish_qualifiers: a label's slot never changes within a parse.
    struct given_qualifier {
        int32_t type, slot;
    };
    // A shortcut, not a full list: once it is full, further qualifiers are left out and
    // finish_qualifiers finds them by name instead.
    given_qualifier given[8];
    int32_t given_count = 0;
    // The end label ("NAME/n", value absent) that the last parameter of a LIST put, in `slot`.
    struct list_end_label {
        // A view of a parameter's name from parameter_name, so it points into the loaded
        // definitions or a static text and outlives the token it was recorded with.
        std::string_view name;
        int32_t suffix = 0, slot = 0;
    } list_end;

    cl_type_info *type(int32_t k) { return cl_type(m, k); }
    cl_syntax_info *syntax(int32_t k) { return cl_syntax(m, k); }
    std::string token() const { return std::string(s->token, static_cast<size_t>(s->token_length)); }
    bool token_at(char c) const { return token_is(s, c); }

    // Replaces the current token and its length together; the text with its NUL must fit the token
    // buffer. Punctuation and the other token marks are left as they are.
    void set_token(const char *text, size_t n) {
        orve::copy_bytes(s->token, text, n);
        s->token[n] = '\0';
        s->token_length = static_cast<int32_t>(n);
    }
    void set_token(const char *text) { set_token(text, std::strlen(text)); }

    // The token as a value: itself, or after "NO" when it negated a keyword (find_type took
    // the "NO" off); `room` holds the second form.
    std::string_view token_value(bool negated, char (&room)[CL_TOKEN_MAX + 3]) const {
        const size_t n = static_cast<size_t>(s->token_length);
        // Not negated: the view is the token buffer itself, so it has to be recorded before the
        // next token is read. That is why callers call put_label_again first.
        if (!negated) return {s->token, n};
        // Puts back the prefix find_type removed: typed "NOLOG", the token is now "LOG" and the
        // value becomes "NOLOG" again.
        room[0] = 'N';
        room[1] = 'O';
        orve::copy_bytes(room + 2, s->token, n);
        return {room, n + 2};
    }

    int32_t names_taken = 0; // the syntax take_names last read: reading it again changes nothing

    // Takes over the routine and image names of a syntax. An empty field keeps the name of an
    // earlier syntax, so a switch may replace one and inherit the other; the last nonempty name
    // wins.
    void take_names(int32_t syn) {
        if (syn == names_taken) return;
        names_taken = syn;
        // A number outside the loaded syntaxes leaves both names unchanged.
        if (syn < 1 || syn > m->syntax_use) return;
        const cl_syntax_info *x = syntax(syn);
        if (x->cl_routine[0] != '\0') routine = x->cl_routine;
        if (x->cl_image[0] != '\0') image = x->cl_image;
    }

    // The name under which an entry is recorded: its LABEL if it has one, else its keyword.
    // Recording and finish_qualifiers must both use it to meet at the same label.
    static std::string_view label_of(const cl_type_info *t) {
        return t->cl_label[0] != '\0' ? t->cl_label : t->cl_name;
    }
    // The label of parameter n (1 .. CL_PARAMETERS) of syntax syn: its LABEL, else "Pn". The
    // text is NUL-terminated after the view.
    std::string_view parameter_name(int32_t syn, int32_t n) {
        static_assert(CL_PARAMETERS == 8, "one name per parameter");
        static constexpr const char *numbered[CL_PARAMETERS] = {"P1", "P2", "P3", "P4",
                                                                "P5", "P6", "P7", "P8"};
        // n counts from 1 and is not checked here; callers test it against CL_PARAMETERS first.
        const cl_parameter_info &p = syntax(syn)->cl_parameters[n - 1];
        return p.cl_label[0] != '\0' ? std::string_view(p.cl_label)
                                     : std::string_view(numbered[n - 1], 2);
    }

    // Returns the index of the member found, 0 when there is none (istat 201), or -1 when "NO"
    // stood before a member that cannot be negated. istat is 179 when a "NO" was removed. On a
    // match the token is replaced by the member's full name, so an abbreviation is expanded;
    // without a match it stays as typed apart from upper-casing.
    int32_t find_type(int32_t base, rp_replyval *istat);
    int32_t check_type(int32_t base_type, bool open_type, rp_replyval *istat);

    // Calls keyword_value last, so the caller must already have read the token after the keyword:
    // a "=" there starts the keyword's own value. For FAST given to MODE the label is "MODE.FAST".
    void record_keyword(std::string_view vname, int32_t k, bool negated, bool use_label,
                        int32_t prefix, int32_t count, const value_texts &texts);
    // Together with record_keyword and keyword_value this is recursive: a keyword element may
    // carry "=" and a value, which comes back here under the longer name. allow_switch is true
    // just for a qualifier's direct value; nested and parameter keyword values pass false.
    void read_values(std::string_view vname, int32_t vtype, uint32_t vflags,
                     const value_texts &texts, const char *item, int32_t prefix, bool allow_switch,
                     const char *switch_item, int32_t vname_slot = 0);
    // Expects the token after keyword k to be current. Without "=" or ":" it either takes that
    // token as a REQUIRED value, reports it missing, or leaves it for the caller.
    void keyword_value(std::string_view kname, int32_t k, bool negated, int32_t prefix,
                       const value_texts &texts);
    void qualifier();
    void parameter();
    void finish_qualifiers(int32_t base_type);
    void finish_parameters(int32_t syntax_offset, int32_t base_parameter_offset);
    bool present(const char *name);
    void disallow_test(int32_t base_disallow);
    bool inner_disallow(std::string &result, bool looking);
};

// Keyword matching: binary search over the sorted members of the type at `base`, with
// abbreviations down to cl_unique and one "NO" prefix removed for a negated keyword.
int32_t parser::find_type(int32_t base, rp_replyval *istat) {
    *istat = RP_OK;
    // The entry at `base` describes the set, and its members follow at base + 1 to base + n in
    // sorted order.
    const int32_t n = type(base)->cl_value.cl_count;
    if (n <= 0) {
        *istat = 201;
        return 0;
    }
    // The first member's flag decides for the whole set. The token is upper-cased in place, so
    // later error texts and free values of OPEN types show it in upper case.
    if (!(type(base + 1)->cl_flags & CL_CASE_SENSITIVE))
        upper_case_copy(s->token, s->token, s->token_length);
    bool removed = false;
    const char *tok = s->token;
    int32_t len = s->token_length;
    for (;;) {
        // Both passes search the full range again; the second one uses the token without its "NO".
        int32_t lo = base + 1, hi = base + n, found = 0, found_length = 0;
        while (lo <= hi) {
            // The midpoint is taken from the difference, so the sum of two large indexes cannot
            // overflow.
            const int32_t mid = lo + (hi - lo) / 2;
            const cl_type_info *t = type(mid);
            // Compare over the shorter of the two; the name ends at its NUL. Most names differ
            // from the token in their first byte.
            int cmp = static_cast<int>(static_cast<unsigned char>(tok[0])) -
                      static_cast<int>(static_cast<unsigned char>(t->cl_name[0]));
            int32_t nl = 0;
            // An empty token or name has no first byte to compare. The two count as equal here and
            // the length tests below decide.
            if (len == 0 || t->cl_name[0] == '\0') {
                cmp = 0;
                nl = keyword_length(t->cl_name);
            } else if (cmp == 0) {
                nl = keyword_length(t->cl_name);
                cmp = compare_keyword(tok, len, t->cl_name, nl);
            }
            if (cmp < 0) {
                hi = mid - 1;
            } else if (cmp > 0) {
                lo = mid + 1;
            } else if (len > nl) {
                // The token starts with the whole name but goes on: "COPYX" sorts after "COPY", so
                // the search moves up.
                lo = mid + 1;
            } else if (len >= t->cl_unique) {
                // The token is a prefix of the name, or the name itself, and long enough to be
                // unambiguous. With cl_unique 3, "PRI" finds "PRINT" and "PR" does not.
                found = mid;
                found_length = nl;
                break;
            } else {
                // Too short for this member, but a shorter one may still fit and would sort before
                // it: with the token "SET" at "SETUP", the search goes down and can reach "SET".
                hi = mid - 1;
            }
        }
        if (found != 0) {
            // A refused negation keeps the token as searched for check_type.
            const bool refused = removed && !(type(found)->cl_flags & CL_NEGATABLE);
            // tok and len moved past the "NO" but s->token did not, so this keeps the full negated
            // form. It has to be saved before set_token overwrites the token.
            if (refused) searched_token.assign(s->token, static_cast<size_t>(s->token_length));
            // Done for a refused negation too, so that the caller's message names the keyword in
            // full.
            set_token(type(found)->cl_name, static_cast<size_t>(found_length));
            if (removed) *istat = 179;
            return refused ? -1 : found;
        }
        // Tried after the plain search failed, so a keyword that itself begins with "NO" is found
        // as such. Three characters are needed to leave something after the prefix, and `removed`
        // allows one removal: "NONOLOG" is searched as "NOLOG" and then given up.
        if (!removed && len >= 3 && tok[0] == 'N' && tok[1] == 'O') {
            tok += 2;
            len -= 2;
            removed = true;
            continue;
        }
        *istat = 201;
        return 0;
    }
}

// Decides what the current token is as a value of base_type: above 0 the index of a keyword, below
// 0 a value that is no keyword, 0 invalid. For a keyword, istat 179 tells that it was negated.
// Callers test r > 0 before they treat the result as an index.
int32_t parser::check_type(int32_t base_type, bool open_type, rp_replyval *istat) {
    *istat = RP_OK;
    // A built-in type is returned unchanged; the token is not examined here.
    if (base_type < 0 && base_type >= CL_LOWEST_BUILTIN_TYPE) return base_type;
    // parse_error throws, so these two tests end the call and find_type gets a positive index.
    if (base_type == 0) parse_error(201, s, "Missing type entry illegal; internal error");
    if (base_type < CL_LOWEST_BUILTIN_TYPE) parse_error(201, s, "Illegal type entry value; internal error");
    int32_t r = find_type(base_type, istat);
    if (r == -1) {
        // "NO" before a keyword that cannot be negated: taking the keyword would record the
        // opposite of what was typed. The value is what was typed (as the search saw it), a
        // free text for an OPEN value and an invalid one otherwise.
        std::memcpy(s->token, searched_token.data(), searched_token.size());
        // The saved text came out of this same buffer, so it fits with its NUL.
        s->token[searched_token.size()] = '\0';
        s->token_length = static_cast<int32_t>(searched_token.size());
        *istat = open_type ? RP_OK : 201;
        r = 0;
    }
    // An OPEN type takes a word that is not in its list. The refused negation above arrives here
    // too, with r set to 0.
    if (r == 0 && open_type) {
        *istat = RP_OK;
        return -1;
    }
    return r;
}

// The labels of keyword k given as a value of `vname`: its LABEL and DESCRIPTION, and
// vname "." K, which carries the keyword's own value when "=" follows.
void parser::record_keyword(std::string_view vname, int32_t k, bool negated, bool use_label,
                            int32_t prefix, int32_t count, const value_texts &texts) {
    const cl_type_info *t = type(k);
    if (t->cl_label[0] != '\0')
        put_label(s, label_text(vname, ".$LABEL"), t->cl_label,
                  keyword_length(t->cl_label), RP_OK, cl_value_specified, prefix,
                  0, 0, t->cl_value.cl_flags);
    if (t->cl_description[0] != '\0')
        put_label(s, label_text(vname, ".$DESCRIPTION"), t->cl_description,
                  keyword_length(t->cl_description), RP_OK, cl_value_specified,
                  prefix, 0, 0, t->cl_value.cl_flags);
    // The name below which the keyword's own value is recorded. kname lives in this call, which
    // lasts until keyword_value is done with it.
    const label_text kname(vname, ".", use_label ? label_of(t) : std::string_view(t->cl_name));
    // The presence of the keyword itself: no text, status 179 when it was negated.
    put_label(s, kname, nullptr, 0, negated ? 179 : RP_OK, cl_value_not_allowed, prefix, 0, count,
              t->cl_value.cl_flags);
    keyword_value(kname, k, negated, prefix, texts);
}

// After a keyword value: "=" or ":" and the keyword's own value, or nothing (then a REQUIRED
// value is missing).
void parser::keyword_value(std::string_view kname, int32_t k, bool negated, int32_t prefix,
                           const value_texts &texts) {
    const cl_type_info *t = type(k);
    const bool takes = t->cl_value.cl_type != cl_type_none;
    if (token_at('=') || token_at(':')) {
        // A negated keyword is refused a value before the type is looked at, so its message comes
        // first.
        if (negated) parse_error(201, s, texts.negated_value, t->cl_name);
        if (!takes) parse_error(201, s, texts.no_value, t->cl_name);
        get_typed_token(t->cl_value.cl_type, 2, s);
        // Goes one level down with the keyword as the item named in messages, and without a syntax
        // switch.
        read_values(kname, t->cl_value.cl_type, t->cl_value.cl_flags, *texts.deeper, t->cl_name, prefix,
                    false, nullptr);
        return;
    }
    // REQUIRED without "=": outside the slash style the next word is taken as the value. In the
    // slash style, at the end of the line or before punctuation the value counts as missing. A
    // negated keyword needs none.
    if (takes && (t->cl_value.cl_flags & CL_REQUIRED) && !negated) {
        if (!s->slash() && s->token_present && !s->punctuation) {
            read_values(kname, t->cl_value.cl_type, t->cl_value.cl_flags, *texts.deeper, t->cl_name,
                        prefix, false, nullptr);
            return;
        }
        parse_error(201, s, texts.required, t->cl_name);
    }
}

// Reads a value or a group of values of type `vtype` from the current token and records them
// under `vname` (element n with suffix n); the token after them is then current.
// vname_slot: the slot of the label vname when the parse has entered it already, else 0.
void parser::read_values(std::string_view vname, int32_t vtype, uint32_t vflags,
                         const value_texts &texts, const char *item, int32_t prefix,
                         bool allow_switch, const char *switch_item, int32_t vname_slot) {
    // 0 for a single value, 3 inside "()", 2 inside "{}". parameter() uses the same numbers, so a
    // closing character can be compared by its own number.
    int32_t group = 0;
    if (token_at('(') || token_at('{')) {
        if (!(vflags & CL_LIST)) parse_error(201, s, texts.list);
        group = token_at('(') ? 3 : 2;
        get_typed_token(vtype, 0, s);
    }
    int32_t element = 0;
    bool concatenated = false;
    // Each turn begins with a value awaited and the candidate token current. A single value leaves
    // the loop after one turn, a group at its closing character.
    for (;;) {
        // A value is awaited.
        if (!s->token_present) {
            if (group != 0) parse_error(201, s, texts.group_open);
            parse_error(201, s, texts.missing, item);
        }
        if (s->punctuation) {
            // An opening character here is a group inside a group, since the outer one was
            // consumed before the loop.
            if (token_at('(') || token_at('{')) parse_error(201, s, texts.nested);
            if (token_at(')') || token_at('}')) {
                const int32_t kind = token_at(')') ? 3 : 2;
                if (group == 0)
                    parse_error(201, s, kind == 3 ? "\")\" grouping character used improperly"
                                                  : "\"}\" grouping character used improperly");
                if (group != kind)
                    parse_error(201, s, kind == 3 ? "\"{)\" grouping character mismatch"
                                                  : "\"(}\" grouping character mismatch");
                // Reached for "()" and also for "(A,)": the comma comes back to the top of the
                // loop, where a value is due.
                parse_error(201, s, kind == 3 ? "Empty \"()\" group element is illegal"
                                              : "Empty \"{}\" group element is illegal");
            }
            parse_error(201, s, texts.punctuation, s->token);
        }
        rp_replyval istat = RP_OK;
        // May rewrite the token, expanding an abbreviated keyword or removing "NO"; the value
        // recorded below is the token after that.
        const int32_t r = check_type(vtype, (vflags & CL_OPEN) != 0, &istat);
        if (r == 0) { // the text names the token as the keyword search saw it (upper-cased)
            if (texts.invalid_keeps_usage) parse_error_usage(201, s, texts.invalid, s->token, item);
            parse_error(201, s, texts.invalid, s->token, item);
        }
        const bool negated = r > 0 && istat == 179;
        char room[CL_TOKEN_MAX + 3];
        const std::string_view value = token_value(negated, room);
        // The known slot belongs to element 0; later elements have other suffixes and are looked
        // up. The value is recorded before a token is read, because it may point into the token
        // buffer.
        put_label_again(s, element == 0 ? vname_slot : 0, vname, value.data(),
                        static_cast<int32_t>(value.size()), concatenated ? 113 : RP_OK,
                        cl_value_specified, prefix, element, vflags);
        if (r > 0) {
            const cl_type_info *k = type(r);
            // A keyword can switch the syntax when it is a single, unnegated value. The switch is
            // only noted here: run() applies it after the whole qualifier, so the rest of this
            // item is still read under the old syntax.
            if (allow_switch && group == 0 && !negated && k->cl_syntax > 0) {
                s->new_syntax_offset = k->cl_syntax;
                s->new_parameter_syntax = s->parameter_total;
                usage(r, s, s->slash() ? "/%s=%s" : " -%s=%s", switch_item, k->cl_name);
            }
            // Inside a group the next token is plain, since a comma or closing character is
            // expected; after a single value it may already be a parameter, so it is read as one.
            if (group != 0)
                cl_line_get_token(cx_plain, s);
            else
                get_parameter_token(s);
            // Comes after the read above because keyword_value looks for "=" in the current token.
            record_keyword(vname, r, negated, true, prefix, 0, texts);
        } else if (group != 0) {
            cl_line_get_token(cx_plain, s);
        } else {
            get_parameter_token(s);
        }
        ++element;
        // "+" marks just the element that follows it: in "(A+B,C)" B gets status 113, A and C get
        // RP_OK.
        concatenated = false;
        if (group == 0) break;
        // After an element inside the group.
        if (token_at(',') || token_at('+')) {
            if (token_at('+')) {
                if (vflags & CL_NOCONCATENATE) parse_error(201, s, texts.concatenation);
                concatenated = true;
            }
            get_typed_token(vtype, 0, s);
            continue;
        }
        if (token_at(')') || token_at('}')) {
            const int32_t kind = token_at(')') ? 3 : 2;
            if (group != kind)
                parse_error(201, s, kind == 3 ? "\"{)\" grouping character mismatch"
                                              : "\"(}\" grouping character mismatch");
            // The token after the closing character belongs to the rest of the line and is read in
            // parameter context.
            get_parameter_token(s);
            break;
        }
        if (!s->token_present) parse_error(201, s, texts.group_open);
        // Another value without a comma: the next element of the group.
    }
    // Closes a LIST with a label without a value at the next suffix, status 178. After three
    // values, which have suffixes 0 to 2, it stands at suffix 3.
    if (vflags & CL_LIST)
        put_label(s, vname, nullptr, 0, 178, cl_value_not_specified, prefix, element, 0, vflags);
}

// Starts with the qualifier's name as the token, its "/" or "-" already removed by run(). It reads
// one qualifier, or a bundle of single letters, with its value.
void parser::qualifier() {
    if (s->nonsymbol != 0) parse_error(201, s, "Qualifier names must be symbols: %s", s->token);
    // Held for the whole call, so the letters of a bundle are looked up in the same syntax even
    // when one of them asks for a switch.
    cl_syntax_info *x = syntax(s->syntax);
    if (x->cl_flags & CL_NOQUALIFIERS) parse_error(201, s, "No qualifiers are allowed: %s", s->token);
    std::string pending;
    // A bundle is split: for "abc" the token becomes "a" and `pending` "bc", and the loop below
    // takes one letter per turn.
    if ((x->cl_flags & CL_SINGLE_LETTER) && s->token_length > 1) {
        pending.assign(s->token + 1, static_cast<size_t>(s->token_length - 1));
        s->token[1] = '\0';
        s->token_length = 1;
    }
    for (;;) {
        ++qualifier_global_count;
        rp_replyval istat = RP_OK;
        const int32_t q = find_type(x->cl_qualifiers, &istat);
        if (q == 0) {
            // Writes the possible qualifiers into the usage text; it must precede
            // parse_error_usage, which keeps that text.
            usage_type(x->cl_qualifiers, s->syntax, CL_PARAMETERS + 1, s->slash() ? "/" : " -", s);
            const std::string bad = token();
            parse_error_usage(201, s, "Unrecognized qualifier %s", bad.c_str());
        }
        if (q < 0) parse_error(201, s, "Qualifier %s cannot be negated", s->token);
        const bool negated = istat == 179;
        const cl_type_info *t = type(q);
        // A LOCAL qualifier must follow a parameter value, and none has been read yet.
        if ((t->cl_flags & CL_LOCAL) && s->parameter_total == 0)
            parse_error(201, s, "Local qualifier %s cannot be used globally", t->cl_name);
        const std::string_view name = label_of(t);
        const bool takes = t->cl_value.cl_type != cl_type_none;
        // Ties a POSITIONAL qualifier to the value before it: after the second value the prefix is
        // -2. Before the first value it is 0, the same as for a global qualifier.
        const int32_t prefix = (t->cl_flags & CL_POSITIONAL) ? -s->parameter_total : 0;
        // Records the presence first, with no value yet; the slot lets read_values fill in the
        // first value without another search.
        const int32_t slot = put_label(s, name, nullptr, 0, negated ? 179 : RP_OK,
                                       takes ? cl_value_not_specified : cl_value_not_allowed,
                                       prefix, 0, qualifier_global_count, t->cl_value.cl_flags);
        if (prefix == 0 && given_count < static_cast<int32_t>(std::size(given)))
            given[given_count++] = {q, slot};
        // As with keyword values, the switch waits until run() has this qualifier behind it, and a
        // negated qualifier asks for none.
        if (!negated && t->cl_syntax > 0) {
            s->new_syntax_offset = t->cl_syntax;
            s->new_parameter_syntax = s->parameter_total;
            usage(q, s, s->slash() ? "/%s" : " -%s", t->cl_name);
        }
        bool has_value = false;
        // While letters of a bundle are left, no token is read, so "=" can belong to the last
        // letter alone.
        if (pending.empty()) {
            get_parameter_token(s);
            if (token_at('=') || token_at(':')) {
                if (negated) parse_error(201, s, "Value not allowed on negated qualifier %s", t->cl_name);
                if (!takes) parse_error(201, s, "Value not allowed on %s qualifier", t->cl_name);
                get_typed_token(t->cl_value.cl_type, 2, s);
                has_value = true;
            }
        }
        // Outside the slash style the last or sole qualifier may take the next token as its
        // REQUIRED value without "=". An earlier letter of a bundle cannot, so it is reported as
        // missing its value.
        if (!has_value && takes && (t->cl_value.cl_flags & CL_REQUIRED) && !negated) {
            if (!s->slash() && pending.empty() && s->token_present) {
                has_value = true;
            } else {
                usage(q, s, s->slash() ? "/%s=" : " -%s=", t->cl_name);
                usage_type(t->cl_value.cl_type, s->syntax, CL_PARAMETERS + 1, "", s);
                parse_error_usage(201, s, "Qualifier %s missing required value", t->cl_name);
            }
        }
        if (has_value)
            read_values(name, t->cl_value.cl_type, t->cl_value.cl_flags, qualifier_value_texts, t->cl_name,
                        prefix, true, t->cl_name, slot);
        // The token after the qualifier has been read by now, by get_parameter_token or
        // read_values, as run() expects.
        if (pending.empty()) return;
        // Makes the next letter the token, as if it had been typed on its own.
        s->token[0] = pending[0];
        s->token[1] = '\0';
        s->token_length = 1;
        pending.erase(0, 1);
    }
}

// Handles one step per call: a separator, a grouping character or a value. What was seen before is
// kept in s->parameter_group: 0 nothing open, 1 a separator outside a group, 3 or 2 a "(" or "{"
// group awaiting a value, -3 or -2 such a group after a value. For "(a,b)" it goes 3, -3, 3, -3,
// 0.
void parser::parameter() {
    cl_syntax_info *x = syntax(s->syntax);
    // A reference, so that the assignments below stay in the state for the next call and for the
    // checks at the end of run().
    int32_t &group = s->parameter_group;
    if (token_at(',') || token_at('+')) {
        // A separator needs a value before it; this test also keeps the index below from being -1.
        if (s->parameter_total == 0 || s->parameter_offset < 1)
            parse_error(201, s, "Blank parameter values not allowed");
        const cl_parameter_info &p = x->cl_parameters[s->parameter_offset - 1];
        if (!(p.cl_value.cl_flags & CL_LIST)) parse_error(201, s, "List of parameter values not allowed");
        if (token_at('+')) {
            if (p.cl_value.cl_flags & CL_NOCONCATENATE)
                parse_error(201, s, "Parameter concatenation not allowed");
            parameter_concatenated = true;
        }
        // After a value in a group the separator makes the group await the next one; outside it
        // announces one more value for the same parameter. A state already above 0 means two
        // separators, or one right after an opening character.
        if (group == -2 || group == -3)
            group = -group;
        else if (group == 0)
            group = 1;
        else
            parse_error(201, s, "Blank parameter values not allowed");
        get_parameter_token(s);
        return;
    }
    if (token_at('(') || token_at('{')) {
        if (group != 0 && group != 1) parse_error(201, s, "Nested parameter groupings are not allowed");
        // After a separator the group continues the current parameter, as in "a,(b,c)"; otherwise
        // it opens the next one.
        const int32_t n = group == 1 ? s->parameter_offset : s->parameter_offset + 1;
        // Checked before the definition is indexed.
        if (n > CL_PARAMETERS) parse_error(201, s, "Maximum number of parameters has been exceeded");
        const cl_parameter_info &p = x->cl_parameters[n - 1];
        if (p.cl_value.cl_type == cl_type_none)
            parse_error(201, s, "Too many parameters on command line: %s", s->token);
        if (!(p.cl_value.cl_flags & CL_LIST)) parse_error(201, s, "List of parameter values not allowed");
        if (group != 1) {
            // A group starts a parameter: its first value is element 0, as for "a,b".
            s->parameter_offset = n;
            parameter_list_count = -1;
        }
        // Positive until the first value arrives, so that an immediate closing character is
        // recognized as an empty group.
        group = token_at('(') ? 3 : 2;
        get_parameter_token(s);
        return;
    }
    if (token_at(')') || token_at('}')) {
        const int32_t kind = token_at(')') ? 3 : 2;
        // A closing character is accepted after a value in a group of its own kind.
        if (group == -kind) {
            group = 0;
            get_parameter_token(s);
            return;
        }
        // The state of the other kind of group, before or after a value: for ")" (kind 3) these
        // are -2 and 2, for "}" (kind 2) -3 and 3.
        if (group == -5 + kind || group == 5 - kind)
            parse_error(201, s, kind == 3 ? "\"{)\" grouping character mismatch" : "\"(}\" grouping character mismatch");
        // A value is still awaited, as in "()" or "(a,)".
        if (group == kind)
            parse_error(201, s, kind == 3 ? "Empty \"()\" group element is illegal" : "Empty \"{}\" group element is illegal");
        parse_error(201, s, kind == 3 ? "\")\" grouping character used improperly" : "\"}\" grouping character used improperly");
    }
    if (s->punctuation) parse_error(201, s, "Illegal punctuation character \"%s\" found; parameter expected", s->token);
    if (x->cl_flags & CL_NOPARAMETERS) parse_error(201, s, "No parameters are allowed: \"%s\"", s->token);
    // Taken before the state changes below: a value after a plain separator (1) does not count as
    // grouped.
    const bool in_group = group != 0 && group != 1;
    // With nothing open the value starts the next parameter. Otherwise it is another element, or
    // the first of a group whose opening character already moved parameter_offset.
    if (group == 0) {
        if (s->parameter_offset + 1 > CL_PARAMETERS)
            parse_error(201, s, "Maximum number of parameters has been exceeded: \"%s\"", s->token);
        ++s->parameter_offset;
        parameter_list_count = 0;
    } else {
        ++parameter_list_count;
        if (group == 1) group = 0;
        if (group == 2 || group == 3) group = -group;
    }
    // True from the second value of a parameter on; such a value cannot carry "=" and a value of
    // its own, as tested further down.
    const bool list_element = parameter_list_count > 0;
    // Counts values, not parameters: after "a,b c" it is 3 while parameter_offset is 2. The labels
    // use it as their prefix.
    ++s->parameter_total;
    const int32_t n = s->parameter_offset;
    const cl_parameter_info &p = x->cl_parameters[n - 1];
    if (p.cl_value.cl_type == cl_type_none)
        parse_error(201, s, "Too many parameters on command line: \"%s\"", s->token);
    std::string_view pname = parameter_name(s->syntax, n);
    rp_replyval istat = RP_OK;
    const int32_t r = check_type(p.cl_value.cl_type, (p.cl_value.cl_flags & CL_OPEN) != 0, &istat);
    if (r == 0) {
        const std::string bad = token();
        usage(-1, s, " ");
        usage_type(p.cl_value.cl_type, s->syntax, n + 1, "", s);
        parse_error_usage(201, s, "Value \"%s\" invalid as %s parameter", bad.c_str(),
                          pname.data());
    }
    const bool negated = r > 0 && istat == 179;
    // An unnegated keyword outside a group may switch the syntax. The request is applied by run()
    // after this call; `x` and `p` remain those of the old syntax.
    if (r > 0 && !in_group && !negated && type(r)->cl_syntax > 0) {
        const int32_t to = type(r)->cl_syntax;
        s->new_syntax_offset = to;
        s->new_parameter_syntax = s->parameter_total;
        // If the new syntax gives this parameter a LABEL, the value is recorded under that;
        // otherwise the old name stays.
        if (syntax(to)->cl_parameters[n - 1].cl_label[0] != '\0') pname = parameter_name(to, n);
    }
    char room[CL_TOKEN_MAX + 3];
    const std::string_view value = token_value(negated, room);
    // "+" takes precedence over negation: a negated keyword joined by "+" is recorded with 113.
    // Its text still has the "NO" in front.
    const rp_replyval status = parameter_concatenated ? 113 : negated ? 179 : RP_OK;
    parameter_concatenated = false;
    // A list element after the first has the key of the end label its predecessor put.
    const bool after_end = parameter_list_count > 0 && parameter_list_count == list_end.suffix &&
                           pname.size() == list_end.name.size() &&
                           orve::same_bytes(pname.data(), list_end.name.data(), pname.size());
    // For "a,b" the value a goes to suffix 0 and the end label to suffix 1; b then replaces that
    // end label and puts a new one at suffix 2. The known slot saves the search.
    put_label_again(s, after_end ? list_end.slot : 0, pname, value.data(),
                    static_cast<int32_t>(value.size()), status, cl_value_specified,
                    s->parameter_total, parameter_list_count, p.cl_value.cl_flags);
    if (p.cl_value.cl_flags & CL_LIST) {
        // Put after each value, since it is not known yet whether another follows; the last one
        // stays as the end of the list.
        list_end.slot = put_label(s, pname, nullptr, 0, 178, cl_value_not_specified,
                                  s->parameter_total, parameter_list_count + 1, 0,
                                  p.cl_value.cl_flags);
        list_end.name = pname;
        list_end.suffix = parameter_list_count + 1;
    }
    // Adds this value to the usage text: the full keyword, else the prompt, else the choices of
    // the type. Values in a group add nothing.
    if (!in_group) {
        if (r > 0)
            usage(r, s, " %s", type(r)->cl_name);
        else if (p.cl_prompt[0] != '\0')
            usage(-1, s, " <%s>", p.cl_prompt);
        else
            usage_type(p.cl_value.cl_type, s->syntax, n + 1, " ", s);
    }
    // Read after the value was recorded, as `value` may point into the token buffer, and before
    // the keyword's "=" is looked for.
    get_parameter_token(s);
    if (r > 0) {
        const cl_type_info *k = type(r);
        if (k->cl_label[0] != '\0')
            put_label(s, label_text(pname, ".$LABEL"), k->cl_label,
                      keyword_length(k->cl_label), RP_OK, cl_value_specified,
                      s->parameter_total, 0, 0, k->cl_value.cl_flags);
        if (k->cl_description[0] != '\0')
            put_label(s, label_text(pname, ".$DESCRIPTION"), k->cl_description,
                      keyword_length(k->cl_description), RP_OK,
                      cl_value_specified, s->parameter_total, 0, 0, k->cl_value.cl_flags);
        put_label(s, label_text(pname, ".", label_of(k)), nullptr, 0, status, cl_value_not_allowed,
                  s->parameter_total, 0, s->parameter_total, k->cl_value.cl_flags);
        // The keyword's own value is read just for the first value of a parameter given outside a
        // group.
        if (!in_group && !list_element) {
            const bool takes = k->cl_value.cl_type != cl_type_none;
            if (token_at('=') || token_at(':')) {
                if (negated) parse_error(201, s, "Value not allowed on negated parameter %s", k->cl_name);
                if (!takes) parse_error(201, s, "Value not allowed on %s parameter", k->cl_name);
                get_typed_token(k->cl_value.cl_type, 2, s);
                read_values(label_text(pname, ".", k->cl_name), k->cl_value.cl_type,
                            k->cl_value.cl_flags, parameter_value_texts, k->cl_name,
                            s->parameter_total, false, nullptr);
            } else if (takes && (k->cl_value.cl_flags & CL_REQUIRED) && !negated) {
                // The same rule as in keyword_value: without "=", a following word serves as the
                // REQUIRED value outside the slash style.
                if (!s->slash() && s->token_present && !s->punctuation) {
                    read_values(label_text(pname, ".", k->cl_name), k->cl_value.cl_type,
                                k->cl_value.cl_flags, parameter_value_texts, k->cl_name,
                                s->parameter_total, false, nullptr);
                } else {
                    usage(-1, s, "=");
                    usage_type(k->cl_value.cl_type, s->syntax, CL_PARAMETERS + 1, "", s);
                    parse_error_usage(201, s, "Parameter %s missing required value", k->cl_name);
                }
            }
        }
    }
}

// Runs through the qualifiers of the final syntax once the line is used up. One that was not given
// gets a label saying so or saying it is present by default; then a default value is filled in
// where a present qualifier has none.
void parser::finish_qualifiers(int32_t base_type) {
    if (cl_environment.debug > 4) debug_write_line("Finishing up qualifiers\n");
    // The labels are looked up directly: nothing has set a positional prefix yet in this parse.
    const int32_t n = type(base_type)->cl_value.cl_count;
    for (int32_t q = base_type + 1; q <= base_type + n; ++q) {
        const cl_type_info *t = type(q);
        const std::string_view name = label_of(t);
        const bool takes = t->cl_value.cl_type != cl_type_none;
        const cl_label_info *info = nullptr;
        int32_t k = 0;
        while (k < given_count && given[k].type != q) ++k;
        // The remembered entries are keyed by definition index. A qualifier given under another
        // syntax has its own index unless both share the list, so it is found by its label name
        // here.
        if (k < given_count)
            info = &m->label_info_def[given[k].slot];
        else
            info = cl_find_label(name);
        rp_replyval status;
        cl_label_vtype kind;
        if (info == nullptr) {
            // 112 says present by default, 178 absent.
            status = (t->cl_flags & CL_DEFAULT) ? 112 : 178;
            kind = takes ? cl_value_not_specified : cl_value_not_allowed;
            put_label(s, name, nullptr, 0, status, kind, 0, 0, 0, t->cl_flags);
        } else {
            status = info->cl_status;
            kind = info->cl_vtype;
        }
        // Present (given or by default) without a value, and the value has a default.
        if (!takes || (status & 0xff) >= 128 || kind != cl_value_not_specified) continue;
        // From here the qualifier is present and lacks a value. Absent (178) and negated (179)
        // ones were passed over by the test for 128 and above, while 112 went through.
        if (!(t->cl_value.cl_flags & CL_DEFAULT)) continue;
        // check_type works on the current token, so the default is put there. The line has been
        // read to its end, so no token is lost.
        set_token(t->cl_value.cl_default);
        rp_replyval istat = RP_OK;
        if (check_type(t->cl_value.cl_type, (t->cl_value.cl_flags & CL_OPEN) != 0, &istat) == 0)
            parse_error(201, s, "Internal command definition error:  Default \"%s\" is invalid in this context",
                        t->cl_value.cl_default);
        // Records the token rather than cl_default, so an abbreviated keyword default is stored
        // with its full name.
        put_label(s, name, s->token, s->token_length, 112, cl_value_specified, 0, 0, 0, t->cl_value.cl_flags);
    }
}

// Covers the parameters after the last one given. Each one defined gets a label with its default
// or as absent, unless it is REQUIRED, which ends the parse.
void parser::finish_parameters(int32_t syntax_offset, int32_t base_parameter_offset) {
    if (cl_environment.debug > 4) debug_write_line("Finishing up parameters\n");
    const cl_syntax_info *x = syntax(syntax_offset);
    for (int32_t n = base_parameter_offset + 1; n <= CL_PARAMETERS; ++n) {
        const cl_parameter_info &p = x->cl_parameters[n - 1];
        if (p.cl_value.cl_type == cl_type_none) continue;
        const std::string_view name = parameter_name(syntax_offset, n);
        // Goes on only when there is no label of that name at all (201); a parameter recorded
        // under the name keeps what it has.
        if (cl_present(name.data()) != 201) continue;
        if (p.cl_value.cl_flags & CL_REQUIRED) {
            usage(-1, s, " ");
            usage_type(p.cl_value.cl_type, syntax_offset, n + 1, "", s);
            parse_error_usage(201, s, "Required parameter %s is missing", name.data());
        }
        // Gives the missing parameter a prefix of its own, continuing the count of the values
        // typed.
        ++s->parameter_total;
        // The flag is accepted on the parameter or on its value. An empty default makes the
        // parameter present by default without a value.
        if ((p.cl_flags | p.cl_value.cl_flags) & CL_DEFAULT) {
            const int32_t len = static_cast<int32_t>(std::strlen(p.cl_value.cl_default));
            put_label(s, name, p.cl_value.cl_default, len, 112, len > 0 ? cl_value_specified : cl_value_not_specified,
                      s->parameter_total, 0, 0, p.cl_flags);
        } else {
            put_label(s, name, nullptr, 0, 178, cl_value_not_specified, s->parameter_total, 0, 0, p.cl_flags);
        }
    }
}

// True for something given on the line. Status 112 is excluded, so defaults cannot cause a
// conflict; 178, 179 and 201 fail the test for 128.
bool parser::present(const char *name) {
    const rp_replyval r = cl_present(name);
    return (r & 0xff) < 128 && r != 112;
}

// Evaluates one expression and tells whether it is true (looking) or false (!looking); `result`
// gets the wording of the part that decided it and is empty when the answer is no. The nodes are
// stored with an operator after its operands, so reading downward meets the operator first and
// then calls itself for the operands.
bool parser::inner_disallow(std::string &result, bool looking) {
    result.clear();
    for (;;) {
        --disallow_cursor;
        // The header ends the expression, so a malformed one stops here instead of running into
        // other nodes.
        if (disallow_cursor <= disallow_header)
            parse_error(201, s, "Disallow expression truncated; internal error");
        const cl_disallow_node *node = cl_disallow(m, disallow_cursor);
        const int32_t at = disallow_cursor;
        const char *name = node->u.cl_name;
        // The node's union holds a count for ANY2 and a constant, not a name, so the name must not
        // be read for those two.
        const bool named = node->cl_op != cl_disallow_any2 && node->cl_op != cl_disallow_const &&
                           name[0] != '\0';
        const bool trace = cl_environment.debug > 5;
        switch (node->cl_op) {
        case cl_disallow_nop:
            // An unnamed NOP has no meaning of its own; `continue` goes to the next node of the
            // outer loop. A named one is treated as a leaf.
            if (!named) continue; // skipped
            [[fallthrough]];
        case cl_disallow_leaf: {
            if (trace) debug_write_line("Token #%d %s \"%s\"\n", at, node->cl_op == cl_disallow_leaf ? "LEAF" : "NOP", name);
            const bool p = present(name);
            if (trace)
                debug_write_line("  %s presence check: %s result %d looking %d\n",
                                 node->cl_op == cl_disallow_leaf ? "Leaf" : "NOP", name, p ? 1 : 0, looking ? 1 : 0);
            // With `looking` false the leaf answers yes when the item is absent, and the text says
            // "(NOT ...)".
            const bool truth = p == looking;
            if (truth) result = looking ? std::string(name) : "(NOT " + std::string(name) + ")";
            return truth;
        }
        case cl_disallow_not: {
            if (trace) debug_write_line("Token #%d NOT \"%s\"\n", at, named ? name : "");
            if (named) {
                const bool p = present(name);
                if (trace) debug_write_line("  NOT presence check: %s result %d looking %d\n", name, p ? 1 : 0, looking ? 1 : 0);
                const bool truth = !p == looking;
                if (truth) result = looking ? "(NOT " + std::string(name) + ")" : std::string(name);
                return truth;
            }
            // NOT asks its operand the opposite question, so the operand supplies text that is
            // already worded as negated; a double NOT cancels out.
            const bool truth = inner_disallow(result, !looking);
            if (!truth) result.clear();
            return truth;
        }
        case cl_disallow_neg: {
            if (trace) debug_write_line("Token #%d NEG \"%s\"\n", at, name);
            // True for an item given in its "NO" form; one that is merely absent does not count.
            const bool negated = cl_present(name) == 179;
            if (trace) debug_write_line("  NEG presence check: %s result %d looking %d\n", name, negated ? 1 : 0, looking ? 1 : 0);
            const bool truth = negated == looking;
            if (truth)
                result = looking ? "(NEG " + std::string(name) + ")" : "(NOT (NEG " + std::string(name) + "))";
            return truth;
        }
        case cl_disallow_and:
        case cl_disallow_or: {
            const bool is_and = node->cl_op == cl_disallow_and;
            if (trace) debug_write_line("Token #%d real %s \"%s\"\n", at, is_and ? "AND" : "OR", named ? name : "");
            std::string a, b;
            bool ta;
            // The operator may carry one operand as its own name; then just the other one is read
            // from the nodes below.
            if (named) {
                const bool p = present(name);
                ta = p == looking;
                if (ta) a = looking ? std::string(name) : "(NOT " + std::string(name) + ")";
            } else {
                ta = inner_disallow(a, looking);
            }
            // Evaluated even when `ta` already settles the answer: the call also moves the cursor
            // past the operand's nodes, and skipping it would make an enclosing operator read from
            // the wrong place.
            const bool tb = inner_disallow(b, looking);
            if (trace) {
                debug_write_line(is_and ? "  AND presence check:\n" : "  OR presence check:\n");
                debug_write_line("    %s result %d looking %d\n", a.c_str(), ta ? 1 : 0, looking ? 1 : 0);
                debug_write_line("    %s result %d looking %d\n", b.c_str(), tb ? 1 : 0, looking ? 1 : 0);
            }
            bool truth;
            // Both operands are needed for AND when looking for true and for OR when looking for
            // false, since "not (A or B)" is "not A and not B". In the other two cases one is
            // enough. If A is present and B is not, "A AND B" looked at for false yields "(NOT
            // B)".
            if (is_and == looking) {
                truth = ta && tb;
                if (truth) result = "(" + a + " AND " + b + ")";
            } else {
                truth = ta || tb;
                if (ta && tb)
                    result = "(" + a + " OR " + b + ")";
                else if (truth)
                    result = ta ? a : b;
            }
            if (!truth) result.clear();
            return truth;
        }
        case cl_disallow_any2: {
            if (trace) debug_write_line("Token #%d ANY2\n", at);
            std::string held, absent;
            int32_t holding = 0;
            // Reads cl_value operands, each asked for true whatever `looking` is. The loop does
            // not stop at the second hit, because the cursor must pass them all.
            for (int32_t i = 0; i < node->u.cl_value; ++i) {
                std::string t;
                if (inner_disallow(t, true)) {
                    if (!held.empty()) held += " AND ";
                    held += t;
                    ++holding;
                } else {
                    // The text of an operand that does not hold: its name as read.
                    const cl_disallow_node *leaf = cl_disallow(m, disallow_cursor);
                    if (!absent.empty()) absent += " OR ";
                    absent += leaf->u.cl_name;
                }
            }
            // The condition is met when more than one operand holds: with A and C present out of
            // three, `held` joins the two texts with " AND ". Looking for false succeeds with none
            // or one.
            const bool truth = (holding > 1) == looking;
            if (truth) result = looking ? "(" + held + ")" : "(NOT (" + absent + "))";
            return truth;
        }
        default:
            // Throws, so control does not leave the switch into another turn of the loop.
            parse_error(201, s, "Internal error: Constants not allowed in inner disallow clauses");
        }
    }
}

void parser::disallow_test(int32_t base_disallow) {
    if (cl_environment.debug > 4) debug_write_line("Checking disallows\n");
    // A number outside the loaded nodes means that there is nothing to test.
    if (base_disallow < 1 || base_disallow > m->disallow_use) return;
    // The header node holds the number of nodes that follow it.
    const int32_t count = cl_disallow(m, base_disallow)->u.cl_value;
    if (count <= 0) return;
    disallow_header = base_disallow;
    // One past the last node, as inner_disallow steps down before it reads. With the header at 10
    // and a count of 4 the cursor starts at 15, node 14 is read first, and arriving at 10 is an
    // error.
    disallow_cursor = base_disallow + count + 1;
    std::string result;
    // A single expression is evaluated; if it holds, its text names the conflicting items in the
    // message.
    if (inner_disallow(result, true))
        parse_error(152, s, "Conflicting parameters and/or qualifiers: %s", result.c_str());
}

// Reads the verb, then the qualifiers and parameters in the order typed, and finally fills in what
// was left out. The disallow check comes last, when the labels it asks for are complete.
void parser::run() {
    cl_line_get_char(s);
    cl_line_get_token(cx_plain, s);
    if (!s->token_present) parse_error(138, s, "No verb on line");
    if (s->token_length > CL_SHORT_STRING) parse_error(201, s, "Command verb \"%s\" is too long", s->token);
    if (s->nonsymbol != 0) parse_error(201, s, "Command verb must be a symbol: %s", s->token);
    rp_replyval istat = RP_OK;
    // On success the token is the verb's full name, which is what goes into "$VERB" and the usage
    // text.
    const int32_t v = find_type(m->verb_base, &istat);
    if (v < 0) parse_error(201, s, "Negation of verb \"%s\" not allowed", s->token);
    if (v == 0) parse_error(201, s, "Unrecognized command verb: %s", s->token);
    put_label(s, "$VERB", s->token, s->token_length, RP_OK, cl_value_specified, 0, 0, 0, 0);
    usage(v, s, "%s", s->token);
    // For a verb the type field of its value is the number of its starting syntax.
    s->syntax = type(v)->cl_value.cl_type;
    take_names(s->syntax);
    // Must match the current syntax before the loop, because the loop copies it back after each
    // item whether or not a switch was asked for.
    s->new_syntax_offset = s->syntax;
    s->new_parameter_syntax = 0;
    s->parameter_syntax = 0;
    get_parameter_token(s);

    while (s->token_present || s->punctuation) {
        bool is_qualifier = false;
        if (s->slash()) {
            if (token_at('/')) {
                // In the slash style "/" is a token of its own and the name is the next one. A
                // missing name or a second "/" is refused with 139.
                cl_line_get_token(cx_plain, s);
                if (!s->token_present || token_at('/')) parse_error(139, s, "Missing qualifier name");
                is_qualifier = true;
            }
        } else if (s->token_length >= 2 && !s->strlit &&
                   (s->token[0] == '-' || (s->style == 4 && s->token[0] == '/' && s->parameter_context != cx_file))) {
            // Shifts the name over its leading character. Moving token_length bytes from the
            // second one takes the terminating NUL along.
            std::memmove(s->token, s->token + 1, static_cast<size_t>(s->token_length));
            --s->token_length;
            // qualifier() refuses a token with a nonzero `nonsymbol`; the value 1 is cleared now
            // that the leading character is gone, and other values stay and are reported there.
            if (s->nonsymbol == 1) s->nonsymbol = 0;
            is_qualifier = true;
        }
        if (is_qualifier)
            qualifier();
        else
            parameter();
        // A switch requested by the item just read takes effect here, between items.
        s->syntax = s->new_syntax_offset;
        s->parameter_syntax = s->new_parameter_syntax;
        take_names(s->syntax);
    }

    // Negative: a group has values but no closing character. Positive: the line ended after an
    // opening character or a separator.
    if (s->parameter_group < 0) parse_error(201, s, "Parameter group open at end of line");
    if (s->parameter_group > 0) parse_error(201, s, "Missing parameter group value");
    // Recorded after the loop, because a later syntax may have replaced the name.
    if (routine != nullptr)
        put_label(s, "$ROUTINE", routine, static_cast<int32_t>(std::strlen(routine)), RP_OK,
                  cl_value_specified, 0, 0, 0, 0);
    if (image != nullptr)
        put_label(s, "$IMAGE", image, static_cast<int32_t>(std::strlen(image)), RP_OK,
                  cl_value_specified, 0, 0, 0, 0);
    // The final syntax decides which defaults, required parameters and conflicts apply, even for
    // items typed before the switch.
    const cl_syntax_info *x = syntax(s->syntax);
    if (x->cl_qualifiers > 0) finish_qualifiers(x->cl_qualifiers);
    if (!(x->cl_flags & CL_NOPARAMETERS)) finish_parameters(s->syntax, s->parameter_offset);
    if (x->cl_disallow > 0) disallow_test(x->cl_disallow);
}

} // namespace

// Does not return: it throws to the handler in cl_parse, so callers need no return after it. The
// status goes both into the reply and into Result, which cl_parse returns.
void parse_error(rp_replyval istat, cl_parse_state *state, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    set_reply(istat, fmt, ap);
    va_end(ap);
    usage_reset();
    state->Result = istat;
    throw cl_parse_error{};
}

void parse_error_usage(rp_replyval istat, cl_parse_state *state, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    set_reply(istat, fmt, ap);
    va_end(ap);
    // Ends the usage text with a newline and keeps it; callers must have written the alternatives
    // into it before this call.
    usage(-1, state, "\n");
    state->Result = istat;
    throw cl_parse_error{};
}

// Parses one command line against the loaded tables and returns RP_OK or the status of the first
// error, whose text is then in cl_global_reply. The results are the labels.
rp_replyval cl_parse(hugevstring *line_, int32_t style_) {
    cl_parse_state state;
    state.line.length = 0;
    state.line.body[0] = '\0';
    // The low five bits are the style and the rest are flags: 35 gives style 3 and flag 32. A
    // style outside 1 to 4 becomes 2.
    state.style = style_ & 31;
    if (state.style == 0 || state.style > 4) state.style = 2;
    state.parse_flags = static_cast<uint32_t>(style_) & ~31u;
    usage_reset();
    cl_global_reply.rp_val = RP_OK;
    cl_global_reply.rp_line.length = 0;
    try {
        usage(-1, &state, "Usage: ");
        if (cl_master_table == nullptr) parse_error(201, &state, "Command tables have not been initialized");
        // Without a line the text stays empty, and run() reports that there is no verb.
        if (line_ != nullptr) {
            state.line.length = orve::cs_len(line_);
            // In whole 16-byte blocks (the bytes after the text are copied too, then cut by
            // the NUL): a copy of variable length would be a `rep movs` or a library call,
            // slow to start for a line of some fifty characters.
            orve::copy_in_blocks(state.line.body, sizeof state.line.body, line_->body,
                                 sizeof line_->body, static_cast<size_t>(state.line.length));
            state.line.body[state.line.length] = '\0'; // the tokenizer's scans stop here
        }
        // The labels of the previous command are dropped before the first one of this parse is
        // put.
        cl_reset_labels();
        if (cl_environment.debug <= 4) state.direct_labels = cl_labels::direct_size(cl_master_table);
        parser(&state).run();
    } catch (const cl_parse_error &) {
        // Result was set by whichever of the two error functions threw.
        return state.Result;
    }
    cl_master_record *m = cl_master_table;
    // After a good parse the prefix and the list positions kept in the table record are cleared,
    // so lookups for this command start afresh.
    m->local_prefix[0] = '\0';
    m->qualifier_list_name[0] = '\0';
    m->parameter_list_name[0] = '\0';
    m->qualifier_list_suffix = m->parameter_list_suffix = 0;
    usage(-1, &state, "\n");
    return RP_OK;
}
