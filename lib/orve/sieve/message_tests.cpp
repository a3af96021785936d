/* message_tests.cpp - the Sieve tests that read the message: address, envelope, header, mime
 * and exists, with their tagged arguments (see match.h).
 *
 * Every test reads its tags first (keywords of the compiled filter, compared exactly), checks
 * the capability a tag needs before it checks repetition, then evaluates the names and the
 * keys, prepares the keys once and matches each candidate value. Owned values (argument values,
 * parsed address lists, compiled patterns) are held by guards, so the evaluator's error exit
 * frees them on every path.
 *
 * Sources of header lines, in order: the header additions of earlier filter runs for the same
 * recipient, the MIME parts (mime, exists :inner), the message header. The first two come from
 * the registered seams of match.h.
 *
 * List forms: a call written with parentheses (envelope("from", "to"), header("to")) wants a
 * list; envelope then gives the envelope addresses, header and mime the raw first parts of the
 * lines (not decoded, at most 1024 bytes each).
 *
 * Traces: with the submission's debug level above 2, the tests write their evaluation, tag,
 * line, pattern and match lines through debug_write_line.
 */
#include "sieve/match.h"

#include "sieve/args.h"

#include "config/master.h"
#include "core/lists.h"
#include <orve/os_environment.h>
#include "core/vstring.h"
#include "os/trace.h"
#include "expr/rtvalues.h"
#include "rewrite/reverse.h"
#include "syntax/encoded_words.h"
#include "syntax/header_labels.h"
#include "syntax/header_store.h"

#include <cstring>
#include <string>

namespace {

using namespace orve::sieve;

// Null until mm_sieve_set_part_headers registers a routine. each_store checks the pointer on every
// search, so without one the mime test and exists :inner simply skip the part headers.
mm_part_headers_routine part_headers = nullptr;

// Chooses the trace line for a match. :is, :value and anything else not listed share the default
// text, and :matches is worded differently for header values than for addresses, so the header
// flag must follow the caller's kind of value.
const char *matched_text(eval_func_match_type m, bool header) {
    switch (m) {
    case match_contains: return "    :contains matched.\n";
    case match_matches: return header ? "    :match matched.\n" : "    :matches matched.\n";
    case match_regex: return "    :regex matched.\n";
    default: return "    :is/:value matched.\n";
    }
}
// Null until mm_sieve_set_added_headers registers a routine. each_store then leaves out the header
// additions and begins with the next source.
mm_added_headers_routine added_headers = nullptr;

// ---- owned values ----

struct pattern_guard {
    // Borrowed, not owned: the guard releases only the pattern state hanging off the call, on
    // scope exit. The tests declare it before mm_eval_build_pattern, so a build that fails half
    // way is released as well.
    LOC_mm_eval_function *st;
    ~pattern_guard() { mm_eval_release_pattern(st); }
};

// A string value joined into its first node (at most 1024 bytes), or a list; the chain taken
// from the value. False for any other value.
bool take_items(sy_value &v, bigvstringl **out) {
    // A string and a list end up in the same shape, a chain of texts. A null string becomes one
    // empty node, while an empty list stays a null chain; callers rely on the difference, since a
    // null key chain ends a test as false but one empty key is still matched.
    if (v.tvalue == sy_stringop) {
        bigvstringl *first = v.u.s.svalue;
        if (first == nullptr) {
            first = orve::new_clear_bigvstringl();
        } else {
            // A long string is held as several linked pieces. They are folded into the first node
            // and the rest of the chain is freed, because a remaining link would later be read as
            // a second list element.
            for (bigvstringl *n = first->link; n != nullptr; n = n->link)
                orve::cs_append(&first->val, n->val.body, orve::cs_len(&n->val));
            dispose_bigvstringl_list(&first->link);
        }
        // Ownership has moved to the caller's chain, so the value's pointer is cleared before
        // sy_dispose_value below. Otherwise the nodes just handed out would be freed with the
        // value.
        v.u.s.svalue = nullptr;
        *out = first;
    } else if (v.tvalue == sy_listop) {
        *out = v.u.l.lvalue;
        v.u.l.lvalue = nullptr;
    } else {
        return false;
    }
    sy_dispose_value(&v);
    v = sy_value{};
    return true;
}

// ---- tags ----

enum class family { address, envelope, header, mime, spamtest, virustest, string, date };

// What read_tags hands back apart from the fields it sets in the call itself. With :contains as
// the only tag, next is 2, the position of the field names.
struct tag_state {
    int32_t next = 1; // the first positional argument
    // Three states: -1 when no tag was given, 0 for :nomime and 1 for :mime. header_like falls
    // back to the configured default only on -1, and read_tags takes any value from 0 up as a sign
    // of repetition.
    int32_t decode = -1;
};

// The names go into error and trace texts. The return after the switch serves only a value outside
// the enumeration.
const char *family_name(family f) {
    switch (f) {
    case family::address: return "address";
    case family::envelope: return "envelope";
    case family::header: return "header";
    case family::mime: return "mime";
    case family::spamtest: return "spamtest";
    case family::virustest: return "virustest";
    case family::string: return "string";
    case family::date: return "date";
    }
    return "";
}

// One accepted comparator name. Collapse is kept apart from the comparator, so the two collapse
// names reuse the ASCII and octet comparators and only add the flag: "i;ascii-collapse" gives
// sy_octet_comparator with collapse true.
struct comparator_name {
    const char *name;
    sy_comparators comparator;
    bool collapse;
};
constexpr comparator_name comparators[] = {
    {"i;octet", sy_octet_comparator, false},
    {"i;ascii-casemap", sy_ascii_comparator, false},
    {"i;ascii-numeric", sy_numeric_comparator, false},
    {"i;utf-8", sy_utf8_comparator, false},
    {"i;ascii-casemap-collapse", sy_ascii_comparator, true},
    {"i;ascii-collapse", sy_octet_comparator, true},
};
// The position found here is cast straight to eval_func_relation_type in read_tags, so this order
// has to stay equal to that enumeration's: "gt" is found at 2 and becomes the relation with value
// 2.
constexpr const char *relations[] = {"le", "lt", "gt", "ge", "eq", "ne"};
// The date-part tags of the date test, in the order of their codes (1..11).
constexpr const char *date_parts[] = {"year",   "month",   "day",    "weekday", "hour", "minute",
                                      "second", "iso8601", "rfc822", "date",    "time"};

// Gives 0 for a word that is not a date part, which is also the value of st->dates when no part
// was chosen. Codes therefore start at 1: "year" gives 1 and "time", at index 10, gives 11.
int32_t date_part_code(std::string_view tag) {
    for (int32_t k = 0; k < 11; ++k)
        if (tag == date_parts[k]) return k + 1;
    return 0;
}

// The value of a tag that takes one, joined into at most 256 bytes.
void tag_value(LOC_mm_eval_function *st, int32_t arg, const char *what, vstring *out, bool &passed) {
    value_guard a;
    passed = !eval(st, arg, &a.v);
    if (passed) return;
    if (a.v.tvalue != sy_stringop) mm_eval_function_error(st, "%s argument must be a string", what);
    out->length = 0;
    // A value may be spread over several nodes. The loop stops once the limit is reached, so a
    // longer text is cut and not refused; a cut name then fails the lookup in the caller like any
    // unknown one.
    for (const bigvstringl *n = a.v.u.s.svalue; n != nullptr && out->length < MM_TAG_VALUE_MAX; n = n->link)
        orve::cs_append(out, n->val.body, orve::cs_len(&n->val));
}

// Reads the tags into the test state; false when the engine passed the call on.
bool read_tags(LOC_mm_eval_function *st, family f, tag_state &t) {
    const bool hdr = f == family::header || f == family::mime;
    // spamtest and virustest: one key after the tags, no :count, no address parts.
    const bool score = f == family::spamtest || f == family::virustest;
    const bool addr = f == family::address || f == family::envelope;
    const std::string name = family_name(f);
    // Error texts say "header test" and "mime test" but plain "address" or "envelope", so the
    // wording is built once here for the lambdas below.
    const std::string target = hdr ? name + " test" : name;
    const char *to = target.c_str();
    vstring tag; // filled by keyword_at before it is read
    tag.length = 0;
    int32_t arg = 1;
    // Takes the position of the last argument consumed and makes sure enough are left for the
    // positional ones. For address :is "from" "x" there are 3 arguments and 1 is used, leaving the
    // 2 that are needed; with the last one missing, 2 - 1 is 1 and the call is refused.
    auto enough = [&](int32_t used) {
        if (st->argc - used < (score ? 1 : 2)) mm_eval_function_error(st, "Too few arguments given to %s", to);
    };
    // All match types share one slot, so :is followed by :contains is refused just like a repeated
    // :is. This works only because reset_state has put match_unspecified there before the tags are
    // read.
    auto set_match = [&](eval_func_match_type m, bool regex) {
        if (st->match != match_unspecified)
            mm_eval_function_error(st, "Multiple match arguments given to %s", regex && hdr ? name.c_str() : to);
        st->match = m;
    };
    // Zero means that no address part was chosen yet, so every mask passed in has to be non-zero
    // for a second part tag to be noticed.
    auto set_parts = [&](uint32_t parts) {
        if (st->parts != 0) mm_eval_function_error(st, "Multiple address part arguments given to %s", to);
        st->parts = parts;
    };
    while (keyword_at(st, arg, &tag)) {
        const std::string_view tv(tag.body, static_cast<size_t>(tag.length));
        if (hdr && tracing(st->context->mcontext)) debug_write_line("%s keyword :%.*s\n", name.c_str(), tag.length, tag.body);
        // Runs before the tag is looked up, so a call that is too short reports missing arguments
        // even when its tag is unknown as well.
        enough(arg);
        if (tv == "is") {
            set_match(match_is, false);
            st->relation = relation_eq;
        } else if (tv == "contains") {
            set_match(match_contains, false);
        } else if (tv == "matches") {
            set_match(match_matches, false);
        } else if (tv == "regex") {
            if (!required(st, mm_handle_regex)) mm_eval_function_error(st, "Regex not listed in require clause prior to use");
            set_match(match_regex, true);
        } else if (f == family::date && date_part_code(tv) > 0) {
            if (st->dates != 0) mm_eval_function_error(st, "Multiple date parts arguments given to date");
            // The code is stored as found, and header_like hands it to mm_date_part unchanged.
            st->dates = date_part_code(tv);
        } else if (tv == "value" || (tv == "count" && !score && f != family::string)) {
            if (!required(st, mm_handle_relational))
                mm_eval_function_error(st, hdr ? "Relational not listed in require clause prior to use"
                                               : "Relation not listed in require clause prior to use");
            set_match(tv == "value" ? match_value : match_count, false);
            vstring rel{};
            bool passed = false;
            // The increment moves from the tag to its value. The check for enough arguments is
            // therefore repeated further down, now counted from the value's position.
            tag_value(st, ++arg, tv == "value" ? "Value" : "Count", &rel, passed);
            if (passed) return false;
            const std::string_view rv(rel.body, static_cast<size_t>(rel.length));
            int32_t found = -1;
            for (int32_t k = 0; k < 6; ++k)
                if (rv == relations[k]) found = k;
            if (found < 0) mm_eval_function_error(st, "Unknown relation value %v given to %s", &rel, to);
            st->relation = static_cast<eval_func_relation_type>(found);
            enough(arg);
        } else if (tv == "comparator") {
            // Relies on sy_unspecified_comparator from reset_state as the mark for "not given".
            // The default is filled in after the loop, so naming the default comparator twice is
            // still caught as repetition.
            if (st->comparator != sy_unspecified_comparator)
                mm_eval_function_error(st, "Multiple comparator arguments given to %s", to);
            vstring c{};
            bool passed = false;
            tag_value(st, ++arg, "Comparator", &c, passed);
            if (passed) return false;
            // The envelope test also takes the names written in upper case.
            if (f == family::envelope || score || f == family::string)
                for (int32_t i = 0; i < c.length; ++i)
                    c.body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(c.body[i])));
            const std::string_view cv(c.body, static_cast<size_t>(c.length));
            // Stays null when no table entry equals the text exactly. The error exit does not come
            // back, which is why the entry can be read right after the check.
            const comparator_name *hit = nullptr;
            for (const comparator_name &k : comparators)
                if (cv == k.name) hit = &k;
            if (hit == nullptr) mm_eval_function_error(st, "Unknown comparator %v given to %s", &c, to);
            st->comparator = hit->comparator;
            st->collapse = hit->collapse;
            enough(arg);
        } else if (addr && tv == "localpart") {
            set_parts(ap_part(ap_local_part));
        } else if (addr && tv == "domain") {
            set_parts(ap_part(ap_domain_part));
        } else if (addr && tv == "all") {
            // :all is the same mask as the default set after the loop, but setting it here makes a
            // second part tag an error.
            set_parts(ap_part(ap_local_part) | ap_part(ap_domain_part));
        } else if (addr && (tv == "user" || tv == "detail")) {
            if (!required(st, mm_handle_subaddress))
                mm_eval_function_error(st, "Subaddress not listed in require clause prior to use");
            // :user and :detail are two halves of one extension, so both depend on the subaddress
            // capability. The detail is rendered with its separator, which mm_eval_process_mailbox
            // takes off.
            set_parts(ap_part(tv == "user" ? ap_user_part : ap_subaddress_part));
        } else if (hdr && (tv == "mime" || tv == "nomime")) {
            if (t.decode >= 0) mm_eval_function_error(st, "Multiple MIME decode arguments given to %s", to);
            t.decode = tv == "mime" ? 1 : 0;
        } else {
            mm_eval_function_error(st, "Unknown tag %v given to %s", &tag, to);
        }
        ++arg;
    }
    // A call without a match tag behaves as :is with equality, which is the state an explicit :is
    // leaves.
    if (st->match == match_unspecified) {
        st->match = match_is;
        st->relation = relation_eq;
    }
    if (st->comparator == sy_unspecified_comparator) st->comparator = sy_ascii_comparator;
    if (addr && st->parts == 0) st->parts = ap_part(ap_local_part) | ap_part(ap_domain_part);
    // Checked only now because the comparator and the match type may come in either order. Numeric
    // comparison works with :is, :value and :count but has no meaning for substrings or patterns,
    // so `:contains :comparator "i;ascii-numeric"` is refused.
    if (st->comparator == sy_numeric_comparator &&
        (st->match == match_contains || st->match == match_matches || st->match == match_regex))
        mm_eval_function_error(st, "Incompatible match type and comparator given to %s", to);
    t.next = arg;
    return true;
}

// Must run before read_tags: the unspecified and zero values set here are what it uses to tell a
// first tag from a repeated one. The count starts from zero for the same reason, so that no
// earlier test adds to this one.
void reset_state(LOC_mm_eval_function *st) {
    st->match = match_unspecified;
    st->comparator = sy_unspecified_comparator;
    st->relation = relation_eq;
    st->collapse = false;
    st->parts = 0;
    st->count = 0;
    st->dates = 0;
}

// The :count outcome: the count as decimal text against each key.
bool count_outcome(const LOC_mm_eval_function *st) {
    bigvstring text{};
    const std::string s = std::to_string(st->count);
    orve::cs_set(&text, s.data(), static_cast<int32_t>(s.size()));
    for (const bigvstringl *k = st->v; k != nullptr; k = k->link)
        if (mm_heq(&text, nullptr, k, st->comparator, st->relation) > 0) return true;
    return false;
}

// he_find_label for the names of a filter, which come back rule after rule: the last few
// answers of this thread are kept by exact text (the lookup itself copies and compresses).
he_line_types label_type(const bigvstring &name) {
    struct entry {
        // No name has length -1, so an unused slot can never match, not even an empty name, and
        // its unset text and type are not read.
        int32_t length = -1;
        char text[HE_LABEL_SEARCH_LIMIT];
        he_line_types type;
    };
    constexpr int slots = 8;
    thread_local entry cache[slots];
    thread_local int next = 0;
    const int32_t n = orve::cs_len(&name);
    // A name this long would not fit the text of an entry, so it goes past the cache. The check
    // also bounds the copy at the end.
    if (n >= HE_LABEL_SEARCH_LIMIT) return he_find_label(&name);
    for (const entry &e : cache)
        if (e.length == n && std::memcmp(e.text, name.body, static_cast<size_t>(n)) == 0) return e.type;
    // Slots are reused in turn: the ninth different name replaces the first, however often that
    // one was asked for.
    entry &e = cache[next];
    next = (next + 1) % slots;
    e.type = he_find_label(&name);
    std::memcpy(e.text, name.body, static_cast<size_t>(n));
    e.length = n;
    return e.type;
}

// A header name with its runs of blanks made single and a colon appended.
void label_of(const bigvstring &name, bigvstring *label) {
    label->length = 0;
    bool blank = false;
    for (int32_t i = 0; i < orve::cs_len(&name); ++i) {
        const char c = name.body[i];
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && label->length > 0 && label->length < bigvstring::capacity) label->body[label->length++] = ' ';
        blank = false;
        if (label->length < bigvstring::capacity) label->body[label->length++] = c;
    }
    if (label->length < bigvstring::capacity) label->body[label->length++] = ':';
}

// Where a catch-all line's value starts after its label; -1 when the line has another label.
int32_t after_label(const he_line_buffer *line, const bigvstring &label) {
    const int32_t n = orve::cs_len(&label);
    if (orve::cs_len(&line->ltext) < n) return -1;
    for (int32_t i = 0; i < n; ++i)
        if (lower_case(static_cast<unsigned char>(line->ltext.body[i])) !=
            lower_case(static_cast<unsigned char>(label.body[i])))
            return -1;
    // For "X-Spam: yes" and the label "X-Spam:" this starts at 7 and ends at 8, on the y. When
    // nothing follows the label the result is the length of the text, which still counts as found
    // because only -1 means another label.
    int32_t at = n;
    while (at < orve::cs_len(&line->ltext) && (line->ltext.body[at] == ' ' || line->ltext.body[at] == '\t')) ++at;
    return at;
}

// The header stores to search, in order.
template <typename Visit> bool each_store(LOC_mm_eval_function *st, bool parts, Visit visit) {
    mm_context *mc = st->context->mcontext;
    mm_expression_eval *e = st->context->econtext;
    if (added_headers != nullptr && e->relatedaddress != nullptr) {
        for (const mm_sieve *s = e->relatedaddress->sieve; s != nullptr; s = s->next) {
            // The running expression is left out, so a filter's test does not see the headers
            // added by that same filter; entries without an expression have nothing to ask for.
            if (s->exp == nullptr || s->exp == e) continue;
            he_line_buffer **h = added_headers(s->exp);
            if (h != nullptr && visit(h)) return true;
        }
    }
    if (parts && part_headers != nullptr) {
        // Set before the first part is asked for, and left set afterwards.
        mc->mm_use_da_save_headers = true;
        // The number of parts is not known beforehand; the routine ends the loop by returning null
        // for an index.
        for (int32_t k = 0;; ++k) {
            he_line_buffer **h = part_headers(mc, k);
            if (h == nullptr) break;
            if (visit(h)) return true;
        }
    }
    // The message's own header comes last, so it is reached only when no added or part header has
    // satisfied the visitor.
    return visit(mc->mm_message_header[mc->mm_readwhich]);
}

// The address text of an envelope part ("from" or "to", ASCII case ignored), at most 256 bytes.
void envelope_text(LOC_mm_eval_function *st, const bigvstring &name, bigvstring *text) {
    text->length = 0;
    const int32_t len = orve::cs_len(&name);
    // Only the name's characters are lowered, so the word passed in must be written in lower case.
    auto is = [&](const char *w) {
        const int32_t wl = static_cast<int32_t>(std::strlen(w));
        if (len != wl) return false;
        for (int32_t i = 0; i < wl; ++i)
            if (lower_case(static_cast<unsigned char>(name.body[i])) != static_cast<unsigned char>(w[i])) return false;
        return true;
    };
    mm_context *mc = st->context->mcontext;
    const mm_address *related = st->context->econtext->relatedaddress;
    if (is("from")) {
        // A sender set for this recipient takes precedence over the one of the whole message.
        if (related == nullptr || related->envelope_from == nullptr)
            orve::cs_set(text, mc->mm_return_address.body, orve::cs_len(&mc->mm_return_address));
        else
            orve::cs_set(text, related->envelope_from->val.body, orve::cs_len(&related->envelope_from->val));
    } else if (is("to")) {
        if (related == nullptr) mm_eval_function_error(st, "Envelope to field not available to this script");
        const segstring &seg = related->inter;
        // The address is a slice of a longer string: it starts at base within the linked text, so
        // the start of that text must not be used by itself. The length is capped at 256.
        if (seg.link != nullptr && seg.length > 0)
            orve::cs_set(text, seg.link->val.body + seg.base, seg.length > 256 ? 256 : seg.length);
    } else {
        mm_eval_function_error(st, "Envelope field argument must be from or to");
    }
}

// The list forms: every argument one or more names, the result a list of texts.
void envelope_list(LOC_mm_eval_function *st) {
    if (tracing(st->context->mcontext)) debug_write_line("Envelope list operator evaluation\n");
    orve::expr::item_list items;
    for (int32_t arg = 1; arg <= st->argc; ++arg) {
        value_guard v;
        chain_guard names;
        if (!eval(st, arg, &v.v)) return;
        if (!take_items(v.v, &names.head)) mm_eval_function_error(st, "Argument to envelope must be string or list");
        for (const bigvstringl *n = names.head; n != nullptr; n = n->link) {
            if (orve::cs_len(&n->val) == 0) continue;
            bigvstring text;
            envelope_text(st, n->val, &text);
            if (text.length > 0) items.push_back({std::string(text.body, static_cast<size_t>(text.length)), SY_DEFAULT_TAG});
        }
    }
    orve::expr::set_list(st->fresult, items);
}

void header_list(LOC_mm_eval_function *st, family f);

// ---- address and envelope ----

void address_like(LOC_mm_eval_function *st, family f) {
    const char *name = family_name(f);
    tag_state t;
    if (!read_tags(st, f, t)) return;
    value_guard names_v;
    chain_guard names;
    if (!eval(st, t.next, &names_v.v)) return;
    if (!take_items(names_v.v, &names.head))
        mm_eval_function_error(st, "Field argument to %s must be string or list", name);
    value_guard keys_v;
    if (!eval(st, t.next + 1, &keys_v.v)) return;
    // The key chain goes straight into the call state, where mm_eval_build_pattern, count_outcome
    // and the matcher look for it.
    if (!take_items(keys_v.v, &st->v)) mm_eval_function_error(st, "Contents argument to %s must be string or list", name);
    pattern_guard pg{st};
    if (mm_eval_build_pattern(st) < 0) mm_eval_function_error(st, nullptr);
    orve::expr::set_integer(st->fresult, 0);
    // An empty key list can match nothing. The result was set to 0 just before, so returning here
    // gives false, for :count as well.
    if (st->v == nullptr) return;
    st->count = 0;
    mm_context *mc = st->context->mcontext;
    // Tests each mailbox and looks inside groups, so a group's members are matched like single
    // addresses and its display name is not. A negative result means the matching failed and
    // leaves through the error exit; it must not be taken for "no match".
    auto run_list = [&](ap_address_list *list) -> bool {
        for (const ap_address_list *l = list; l != nullptr; l = l->next) {
            const ap_address *a = l->elem;
            if (a == nullptr) continue;
            if (a->kind == ap_mailbox_kind) {
                const int32_t r = mm_eval_process_mailbox(false, nullptr, a->u.mbx, st);
                if (r < 0) mm_eval_function_error(st, nullptr);
                if (r > 0) return true;
            } else if (a->u.grp != nullptr) {
                for (const ap_mailbox_list *m = a->u.grp->list; m != nullptr; m = m->next) {
                    const int32_t r = mm_eval_process_mailbox(false, nullptr, m->mbox, st);
                    if (r < 0) mm_eval_function_error(st, nullptr);
                    if (r > 0) return true;
                }
            }
        }
        return false;
    };
    bool found = false;
    for (bigvstringl *n = names.head; n != nullptr && !found; n = n->link) {
        if (orve::cs_len(&n->val) == 0) continue;
        if (f == family::address) {
            const he_line_types type = label_type(n->val);
            const bool catch_all = he_catch_all(type);
            bigvstring label{};
            if (catch_all) label_of(n->val, &label);
            // Reads the message header directly and not through each_store, so added headers and
            // part headers play no role in the address test.
            for (const he_line_buffer *line = mc->mm_message_header[mc->mm_readwhich][type]; line != nullptr && !found;
                 line = line->lnext) {
                list_guard parsed;
                if (catch_all) {
                    const int32_t at = after_label(line, label);
                    if (at < 0) continue;
                    bigvstring rest{};
                    // Only the part after the label is parsed; with the label left in, its text
                    // would be read as part of the first address. The line's continuation chain is
                    // passed along unchanged, as the label lies in the first piece.
                    orve::cs_set(&rest, line->ltext.body + at, orve::cs_len(&line->ltext) - at);
                    parsed.list = ap_parse(&rest, line->lover);
                } else {
                    parsed.list = ap_parse(&line->ltext, line->lover);
                }
                if (parsed.list != nullptr && run_list(parsed.list)) found = true;
            }
        } else {
            bigvstring text;
            envelope_text(st, n->val, &text);
            list_guard parsed;
            parsed.list = ap_parse(&text, nullptr);
            // When no mailbox comes out of the envelope text, null is passed on and
            // mm_eval_process_mailbox answers 0 for it, so no separate case is needed here.
            const ap_mailbox *mbox = parsed.list != nullptr ? ap_addr_list_ref_to_mbox_ref(parsed.list) : nullptr;
            const int32_t r = mm_eval_process_mailbox(false, nullptr, mbox, st);
            if (r < 0) mm_eval_function_error(st, nullptr);
            if (r > 0) found = true;
        }
    }
    // For :count the loops only collect the number; whatever they left in found is replaced by the
    // comparison of the total.
    if (st->match == match_count) found = count_outcome(st);
    orve::expr::set_integer(st->fresult, found ? 1 : 0);
}

// ---- header, mime, exists ----

void header_like(LOC_mm_eval_function *st, family f) {
    const char *name = family_name(f);
    const bool date = f == family::date;
    // The messages name "header test", "mime test", but "date".
    const std::string word = date ? std::string(name) : std::string(name) + " test";
    const char *what = word.c_str();
    // Taken before the argument count and the tags are looked at, since the list form accepts a
    // single argument and has no keys.
    if (!date && st->fparams != nullptr && st->fparams->list) {
        header_list(st, f);
        return;
    }
    const bool debug = tracing(st->context->mcontext);
    if (debug) debug_write_line("%s evaluation\n", what);
    if (st->argc < 2) mm_eval_function_error(st, "Too few arguments given to %s", what);
    tag_state t;
    if (!read_tags(st, f, t)) return;
    // Exactly two positional arguments may remain. For header :contains "subject" "x" there are 3
    // arguments and next is 2, so 3 - 2 + 1 gives 2 and the call passes. Too few were already
    // refused, here or while reading the tags.
    if (st->argc - t.next + 1 > 2) mm_eval_function_error(st, "Too many arguments given to %s", what);
    if (date && st->dates == 0) st->dates = date_iso8601;
    // An explicit :mime or :nomime wins over the configuration. Without either, the lowest bit of
    // decode_encoded_words decides, and a missing master table means no decoding.
    const bool decode = date ? false : t.decode >= 0 ? t.decode == 1
                                      : (mm_master_table != nullptr && (mm_master_table->decode_encoded_words & 1) != 0);
    value_guard names_v;
    chain_guard names;
    if (!eval(st, t.next, &names_v.v)) return;
    if (!take_items(names_v.v, &names.head))
        mm_eval_function_error(st, "Field argument to %s must be string or list", what);
    value_guard keys_v;
    if (!eval(st, t.next + 1, &keys_v.v)) return;
    // Header and mime keys may be numbers, taken in their string form; date keys are strings
    // or lists only, so `date :year "date" 2007` is refused rather than compared.
    if (!date && (keys_v.v.tvalue == sy_numbop || keys_v.v.tvalue == sy_setop || keys_v.v.tvalue == sy_realop))
        sy_ntos(&keys_v.v);
    if (!take_items(keys_v.v, &st->v)) mm_eval_function_error(st, "Contents argument to %s must be string or list", what);
    pattern_guard pg{st};
    if (mm_eval_build_pattern(st) < 0) mm_eval_function_error(st, nullptr);
    orve::expr::set_integer(st->fresult, 0);
    if (st->v == nullptr) return;
    st->count = 0;
    mm_context *mc = st->context->mcontext;
    bool found = false;
    // Returns true only for a match, so the surrounding loops stop there. Under :count,
    // mm_eval_process_header returns 0 after counting, which keeps the loops running over every
    // line. A field without a usable date returns before that call and is therefore not counted
    // either.
    auto test = [&](const bigvstring *hp, const bigvstringl *hs) {
        // The date test matches the selected part of the field's date; no date, no value.
        bigvstring part;
        if (date) {
            if (!mm_date_part(hp, hs, st->dates, &part)) return false;
            hp = &part;
            hs = nullptr;
        }
        const int32_t r = mm_eval_process_header(hp, hs, debug, decode, st);
        if (r < 0) mm_eval_function_error(st, nullptr);
        return r > 0;
    };
    for (bigvstringl *n = names.head; n != nullptr && !found; n = n->link) {
        if (orve::cs_len(&n->val) == 0) continue;
        const he_line_types type = label_type(n->val);
        // The return path is taken from the message state first. If it does not match, the search
        // goes on to any stored lines of that type.
        if (type == he_return_path) {
            bigvstring rp{};
            orve::cs_set(&rp, mc->mm_return_address.body, orve::cs_len(&mc->mm_return_address));
            if (test(&rp, nullptr)) {
                found = true;
                break;
            }
        }
        const bool catch_all = he_catch_all(type);
        bigvstring label;
        label_of(n->val, &label);
        // Only the mime test asks for the part headers. The visitor stops at the first matching
        // line, so later stores and names are not read.
        found = each_store(st, f == family::mime, [&](he_line_buffer **h) {
            for (const he_line_buffer *line = h[type]; line != nullptr; line = line->lnext) {
                if (catch_all) {
                    const int32_t at = after_label(line, label);
                    if (at < 0) continue;
                    bigvstring rest;
                    orve::cs_set(&rest, line->ltext.body + at, orve::cs_len(&line->ltext) - at);
                    if (test(&rest, line->lover)) return true;
                } else if (test(&line->ltext, line->lover)) {
                    return true;
                }
            }
            return false;
        });
    }
    if (st->match == match_count) found = count_outcome(st);
    orve::expr::set_integer(st->fresult, found ? 1 : 0);
}

// Collects values and compares nothing: repeated headers give one element per line, in the order
// of the stores. Elements come from the first piece of each line; the continuation chain is not
// added.
void header_list(LOC_mm_eval_function *st, family f) {
    const char *name = family_name(f);
    mm_context *mc = st->context->mcontext;
    if (tracing(mc)) debug_write_line("%s list operator evaluation\n", name);
    orve::expr::item_list items;
    for (int32_t arg = 1; arg <= st->argc; ++arg) {
        value_guard v;
        chain_guard names;
        if (!eval(st, arg, &v.v)) return;
        if (!take_items(v.v, &names.head)) mm_eval_function_error(st, "Argument to %s must be string or list", name);
        for (const bigvstringl *n = names.head; n != nullptr; n = n->link) {
            if (orve::cs_len(&n->val) == 0) continue;
            const he_line_types type = label_type(n->val);
            if (type == he_return_path)
                items.push_back({std::string(mc->mm_return_address.body,
                                             static_cast<size_t>(orve::cs_len(&mc->mm_return_address))),
                                 SY_DEFAULT_TAG});
            const bool catch_all = he_catch_all(type);
            bigvstring label;
            label_of(n->val, &label);
            each_store(st, f == family::mime, [&](he_line_buffer **h) {
                for (const he_line_buffer *line = h[type]; line != nullptr; line = line->lnext) {
                    int32_t at = 0;
                    // A typed line is taken from offset 0; a line from the shared chain needs its
                    // label checked and skipped first, so the assignment inside the condition
                    // gives both the test and the offset.
                    if (catch_all && (at = after_label(line, label)) < 0) continue;
                    items.push_back({std::string(line->ltext.body + at,
                                                 static_cast<size_t>(orve::cs_len(&line->ltext) - at)),
                                     SY_DEFAULT_TAG});
                }
                // Never true, so each_store goes on to the next store and the list holds the lines
                // of all of them.
                return false;
            });
        }
    }
    orve::expr::set_list(st->fresult, items);
}

// Makes sure the contexts exist before the test code reads through them without further checks,
// then sets the result to 0 and clears the tag state. The order of the checks decides which
// message is given when several contexts are missing, and it differs between address and envelope.
void check_message_run(LOC_mm_eval_function *st, family f) {
    const char *name = family_name(f);
    if (f == family::address || f == family::envelope) {
        if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for %s", name);
        if (f == family::address) {
            if (st->context->mcontext == nullptr)
                mm_eval_function_error(st, "Address operator invalid without message context");
            if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for address");
        } else {
            if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for envelope");
            if (st->context->mcontext == nullptr)
                mm_eval_function_error(st, "Envelope operator invalid without message context");
        }
    } else {
        if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for %s test", name);
        if (st->context->mcontext == nullptr) mm_eval_function_error(st, "No message context for %s test", name);
        if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for %s test", name);
    }
    orve::expr::set_integer(st->fresult, 0);
    reset_state(st);
}

} // namespace

// Lets the score tests use the same tag reader. On true the match settings are in the call state
// and next is the position of the key; on false next is left unchanged and the caller has to
// return without a result.
bool mm_eval_score_tags(LOC_mm_eval_function *st, bool virus, int32_t *next) {
    reset_state(st);
    tag_state t;
    if (!read_tags(st, virus ? family::virustest : family::spamtest, t)) return false;
    *next = t.next;
    return true;
}

// Returns 1 or more for a match, 0 for none and a negative value for a failure, as its callers
// test it. The mailbox is rendered with the address parts chosen by the tags, cleaned of
// separators, folded if needed and handed to the matcher.
int32_t mm_eval_process_mailbox(bool reverse, mm_context *mcontext, const ap_mailbox *mailbox,
                                LOC_mm_eval_function *st) {
    vstring text{};
    // A null mailbox leaves the text empty, and the check for an empty value further down then
    // returns 0.
    if (mailbox != nullptr) ap_mailbox_ref_to_vstring(&text, mailbox, false, st->parts);
    const bool debug = tracing(mcontext);
    if (debug) debug_write_line("    Test address before reversal: %.*s\n", text.length, text.body);
    // Reversal needs a context to work with and changes the text in place, so it has to come
    // before the separators are cut off.
    if (reverse && mcontext != nullptr) {
        mmc_reverse_address(mcontext, &text, 2, nullptr, false);
        if (debug) debug_write_line("    Test address after reversal: %.*s\n", text.length, text.body);
    }
    const bool domain_only = st->parts == ap_part(ap_domain_part);
    const char *p = text.body;
    int32_t n = orve::cs_len(&text);
    // The rendered subaddress begins with its separator; the detail is what follows it.
    if (st->parts == ap_part(ap_subaddress_part) && n > 0 && p[0] == os_environment.subaddress_char[0]) {
        ++p;
        --n;
    }
    // The domain alone is rendered with a leading character that keys do not have: "@example.com"
    // becomes "example.com". A text of fewer than two characters holds no domain and is treated as
    // empty.
    if (domain_only) {
        if (n < 2) {
            n = 0;
        } else {
            ++p;
            --n;
        }
    }
    bigvstring value{};
    // Patterns under the ASCII comparator are matched against lowered text. In the other cases the
    // value keeps its case, and the comparator passed along in the call state deals with it.
    const bool fold = st->comparator == sy_ascii_comparator && (st->match == match_matches || st->match == match_regex);
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // For addresses collapsing drops every blank and does not leave one per run, so "a b" is
        // compared as "ab".
        if (st->collapse && (c == ' ' || c == '\t')) continue;
        value.body[value.length++] = static_cast<char>(fold ? lower_case(c) : c);
    }
    // An empty address value is neither compared nor counted.
    if (value.length == 0) return 0;
    const int32_t r = mm_eval_match_value(&value, nullptr, st);
    if (r > 0 && debug) debug_write_line("%s", matched_text(st->match, false));
    return r;
}

namespace {
int32_t header_value_match(const bigvstring *hp, const bigvstringl *hs, LOC_mm_eval_function *st);
}

// Works on one value in two pieces, the first text and its continuation chain, and borrows both.
// Returns like mm_eval_process_mailbox, with 0 also standing for "counted".
int32_t mm_eval_process_header(const bigvstring *hp, const bigvstringl *hs, bool debug, bool decode,
                               LOC_mm_eval_function *st) {
    // Counting comes before decoding and matching, since the content does not matter for :count.
    // An empty line counts too, unlike an empty address.
    if (st->match == match_count) {
        ++st->count;
        return 0;
    }
    if (debug) debug_write_line("  Initial line contents: %.*s\n", hp->length, hp->body);
    // Work buffers are filled before they are read; they are not cleared first (1 KiB each,
    // once per header line).
    bigvstring decoded;
    decoded.length = 0;
    // Lives until the end of the function because the decoded chain is still read by the matching
    // and the traces below.
    chain_guard decoded_chain;
    if (decode) {
        mm_context *mc = st->context != nullptr ? st->context->mcontext : nullptr;
        vstring utf8{};
        orve::cs_sets(&utf8, "UTF-8");
        bool copied = false;
        he_decode_bigvstring(hp, hs, &decoded, &decoded_chain.head, &utf8, &utf8, &copied, HE_DECODE_CONVERT,
                             mc != nullptr ? &mc->mm_charset_map : nullptr);
        // Without a copy the decoded buffer holds nothing usable, so the original pieces stay in
        // use. Both pointers must change together, or the decoded start would be joined to the raw
        // continuation.
        if (copied) {
            hp = &decoded;
            hs = decoded_chain.head;
        }
    }
    if (debug) {
        debug_write_line("  Decoded/translated line contents: %.*s\n", hp->length, hp->body);
        for (const bigvstringl *k = st->v; k != nullptr; k = k->link)
            debug_write_line("  Check against pattern: %.*s\n", k->val.length, k->val.body);
    }
    const int32_t r = header_value_match(hp, hs, st);
    // A failure writes no outcome line; the caller reports it through the error exit.
    if (debug) debug_write_line("%s", r > 0 ? matched_text(st->match, true) : r == 0 ? "    No matches.\n" : "");
    return r;
}

namespace {
// The value prepared by match type, then matched.
int32_t header_value_match(const bigvstring *hp, const bigvstringl *hs, LOC_mm_eval_function *st) {
    // Patterns under the ASCII comparator get a lowered copy, because the incoming pieces are
    // const and belong to the header store or the caller. Everything else is matched in place
    // without copying.
    if ((st->match == match_matches || st->match == match_regex) && st->comparator == sy_ascii_comparator) {
        bigvstring low;
        chain_guard low_chain;
        auto lower = [](const bigvstring &from, bigvstring &to) {
            to.length = orve::cs_len(&from);
            for (int32_t i = 0; i < to.length; ++i)
                to.body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(from.body[i])));
        };
        lower(*hp, low);
        // Points at the link to fill next, so the copied pieces keep their order. Each node is
        // hooked in at once and is then freed by the guard.
        bigvstringl **tail = &low_chain.head;
        for (const bigvstringl *c = hs; c != nullptr; c = c->link) {
            bigvstringl *node = orve::new_clear_bigvstringl();
            lower(c->val, node->val);
            *tail = node;
            tail = &node->link;
        }
        return mm_eval_match_value(&low, low_chain.head, st);
    }
    return mm_eval_match_value(hp, hs, st);
}
} // namespace

void mm_sieve_address_case(LOC_mm_eval_function *st) {
    check_message_run(st, family::address);
    address_like(st, family::address);
}

void mm_sieve_envelope_case(LOC_mm_eval_function *st) {
    check_message_run(st, family::envelope);
    // The list form branches off before any tag is read, so tags belong only to the comparing
    // form.
    if (st->fparams != nullptr && st->fparams->list) {
        envelope_list(st);
        return;
    }
    if (tracing(st->context->mcontext)) debug_write_line("Envelope operator evaluation\n");
    address_like(st, family::envelope);
}

void mm_sieve_header_case(LOC_mm_eval_function *st) {
    check_message_run(st, family::header);
    header_like(st, family::header);
}

void mm_sieve_mime_case(LOC_mm_eval_function *st) {
    check_message_run(st, family::mime);
    header_like(st, family::mime);
}

// Checks its contexts itself, since its messages say "date" where check_message_run would say
// "date test". The rest of the preparation is the same and has to be done before header_like.
void mm_sieve_date_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for date");
    if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for date");
    if (st->context->mcontext == nullptr) mm_eval_function_error(st, "Date operator invalid without message context");
    orve::expr::set_integer(st->fresult, 0);
    reset_state(st);
    header_like(st, family::date);
}

// Matches values given by the filter itself instead of header lines. It goes through
// mm_eval_process_header with decoding off, so encoded words in the source stay as written.
void mm_sieve_string_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for string");
    // Either of the two storage contexts is enough; the call's own one or the one of the
    // evaluation.
    if (st->scontext == nullptr && st->context->scontext == nullptr)
        mm_eval_function_error(st, "No storage context for string");
    if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for string");
    orve::expr::set_integer(st->fresult, 0);
    reset_state(st);
    if (st->argc < 2) mm_eval_function_error(st, "Too few arguments given to string");
    tag_state t;
    if (!read_tags(st, family::string, t)) return;
    // Same count as in header_like: after the tags only the source and the keys may remain.
    if (st->argc - t.next + 1 > 2) mm_eval_function_error(st, "Too many arguments given to string");
    // The keys first, then the source.
    value_guard keys_v;
    if (!eval(st, t.next + 1, &keys_v.v)) return;
    if (keys_v.v.tvalue == sy_numbop || keys_v.v.tvalue == sy_setop || keys_v.v.tvalue == sy_realop)
        sy_ntos(&keys_v.v);
    if (!take_items(keys_v.v, &st->v)) mm_eval_function_error(st, "Contents argument to string must be string or list");
    // The source is not passed through take_items, so a long string keeps its chain of pieces and
    // is matched in full, not cut to the first node.
    value_guard source;
    if (!eval(st, t.next, &source.v)) return;
    pattern_guard pg{st};
    if (mm_eval_build_pattern(st) < 0) mm_eval_function_error(st, nullptr);
    // The result was already set to 0 above, so an empty key list gives false.
    if (st->v == nullptr) return;
    const bool debug = tracing(st->context->mcontext);
    auto test = [&](const bigvstring *hp, const bigvstringl *hs) {
        const int32_t r = mm_eval_process_header(hp, hs, debug, false, st);
        if (r < 0) mm_eval_function_error(st, nullptr);
        return r > 0;
    };
    bool found = false;
    // A string is one value made of linked pieces, so its links go along as the continuation. In a
    // list each node is a value of its own, hence the null chain there and the stop at the first
    // match.
    if (source.v.tvalue == sy_stringop) {
        const bigvstringl *first = source.v.u.s.svalue;
        const bigvstring empty{};
        // A null string is tested as an empty value and not skipped, so a key can still match
        // emptiness.
        found = test(first != nullptr ? &first->val : &empty, first != nullptr ? first->link : nullptr);
    } else if (source.v.tvalue == sy_listop) {
        for (const bigvstringl *n = source.v.u.l.lvalue; n != nullptr && !found; n = n->link) found = test(&n->val, nullptr);
    } else {
        mm_eval_function_error(st, "Source argument to string must be string or list");
    }
    orve::expr::set_integer(st->fresult, found ? 1 : 0);
}

// True when every named header is present in at least one of the searched stores; no value is
// looked at. An empty name list is therefore true.
void mm_sieve_exists_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for exists test");
    if (st->context->mcontext == nullptr || st->context->econtext == nullptr)
        mm_eval_function_error(st, "Exists test invalid without message context");
    bool inner = false;
    vstring tag{};
    int32_t arg = 1;
    while (keyword_at(st, arg, &tag)) {
        if (std::string_view(tag.body, static_cast<size_t>(tag.length)) != "inner")
            mm_eval_function_error(st, "Unknown tag %v given to exists test", &tag);
        if (inner) mm_eval_function_error(st, "Multiple :inner arguments given to exists test");
        inner = true;
        // At least the name argument must follow the tag. With :inner alone, 1 - 1 is 0 and the
        // call is refused here.
        if (st->argc - arg < 1) mm_eval_function_error(st, "Too few arguments given to exists test");
        ++arg;
    }
    // Exactly one positional argument is allowed, so the two checks together leave only the value
    // 1.
    if (st->argc - arg + 1 > 1) mm_eval_function_error(st, "Too many arguments given to exists test");
    if (st->argc - arg + 1 < 1) mm_eval_function_error(st, "Too few arguments given to exists test");
    value_guard names_v;
    chain_guard names;
    if (!eval(st, arg, &names_v.v)) return;
    if (!take_items(names_v.v, &names.head))
        mm_eval_function_error(st, "Field argument to exists test must be string or list");
    // Starts true and is cleared by the first missing name, which also ends the loop.
    bool result = true;
    for (const bigvstringl *n = names.head; n != nullptr && result; n = n->link) {
        const he_line_types type = label_type(n->val);
        const bool catch_all = he_catch_all(type);
        bigvstring label{};
        label_of(n->val, &label);
        result = each_store(st, inner, [&](he_line_buffer **h) {
            // A type of its own means that any line in its chain is the header asked for. In the
            // shared chain the labels have to be compared, because a line there may belong to
            // another header.
            if (!catch_all) return h[type] != nullptr;
            for (const he_line_buffer *line = h[type]; line != nullptr; line = line->lnext)
                if (after_label(line, label) >= 0) return true;
            return false;
        });
    }
    orve::expr::set_integer(st->fresult, result ? 1 : 0);
}

// Returns the routine replaced, so a caller can put it back later. Passing null turns the part
// headers off again.
mm_part_headers_routine mm_sieve_set_part_headers(mm_part_headers_routine routine) {
    const mm_part_headers_routine previous = part_headers;
    part_headers = routine;
    return previous;
}

mm_added_headers_routine mm_sieve_set_added_headers(mm_added_headers_routine routine) {
    const mm_added_headers_routine previous = added_headers;
    added_headers = routine;
    return previous;
}

// True only when both sources are in place; with one missing the tests still run but search fewer
// stores.
bool mm_sieve_header_sources_registered() { return part_headers != nullptr && added_headers != nullptr; }

namespace {
// Exists for its side effect: the initialiser runs during static initialisation and enters the
// tests under their names. The order across translation units is not fixed, so the table behind
// mm_set_sieve_case must be usable that early. A new test needs its line here to be reachable by
// name.
const bool installed = [] {
    mm_set_sieve_case(case_code("address"), mm_sieve_address_case);
    mm_set_sieve_case(case_code("envelope"), mm_sieve_envelope_case);
    mm_set_sieve_case(case_code("header"), mm_sieve_header_case);
    mm_set_sieve_case(case_code("mime"), mm_sieve_mime_case);
    mm_set_sieve_case(case_code("exists"), mm_sieve_exists_case);
    mm_set_sieve_case(case_code("date"), mm_sieve_date_case);
    mm_set_sieve_case(case_code("string"), mm_sieve_string_case);
    return true;
}();
} // namespace
