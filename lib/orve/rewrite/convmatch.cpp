/* convmatch.cpp - matching a message part against the conversion entries, the display
 * service, and the new labels of a relabelled part (see conversion.h).
 *
 * Patterns are wildcard patterns ("$" quoting, case ignored) matched against the whole label;
 * a test is made only when its keyword is present (handle above 0). Labels that are not
 * available (negative length) match as empty text. Traces are written when debug is above
 * MM_CONV_TRACE_LEVEL. Nothing here locks: the tables are read-only after start-up.
 */
#include "rewrite/conversion.h"

#include <cstdio>
#include <cstring>

#include "config/channel.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/elements.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/optionlist.h"
#include "os/trace.h"

namespace {

// Finds the first conversion entry that fits a message part and builds the new labels of a part
// from such an entry. mm_find_conversion packs the caller's labels into a part, and search runs
// test_entry over the personal table, if asked for, and then the main one. The result is a signed
// entry number, which mm_find_display_service and mm_apply_conversion turn back into an entry with
// entry_of. New labels come from templates that an expander fills in from the old labels. The
// entries and their strings are read from mm_master_table and are not changed.
constexpr int32_t MM_CONV_TRACE_LEVEL = 1;
constexpr int32_t MM_WILD_QUOTE = '$';
// Channel names are blank-padded to this width and need not end in a NUL, so readers have to stop
// at 32 characters themselves.
constexpr int32_t CHANNEL_NAME_LENGTH = 32;
constexpr int32_t PUMP_SOURCES = MM_PUMP_OPTIONS | MM_PUMP_MAPPING | MM_PUMP_DOPTIONS;
constexpr char SYMBOL = '\'';
constexpr char DISPLAY_CHANNEL[] = "display";

// A bundle of the caller's pointers for one search; it owns and copies nothing, so the labels must
// outlive the call. A null label is treated like one that is not available.
struct part {
    const vstring *type, *subtype, *disposition;
    option **parameters, **dparameters;
    const bigvstring *subject, *description, *language, *a1_format, *a1_function, *a1_type;
    const vstring *message_context;
    const char *src_channel, *dst_channel;
    const int32_t *message_number;
    const vstring *service_option, *conversion_tag;
};

template <int C> int32_t len_of(const orve_counted_string<C> *s) {
    return s == nullptr || s->length < 0 ? 0 : orve::cs_len(s);
}

vstring pool_text(int32_t handle) {
    vstring v{};
    mm_get_pool_string(&v, handle);
    return v;
}

// String k of a list: step over the k strings before it.
vstring list_item(const mm_conversion_multiples &list, int32_t k) {
    vstring v{};
    // An index past the end gives empty text, not an error. parameter_tests relies on this for
    // names without a default.
    if (k < 0 || k >= list.count || list.first <= 0) return v;
    const mm_master_record &m = *mm_master_table;
    const int32_t pool = list.first >> MM_POOL_SHIFT;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m.string_pool[pool]);
    const int32_t used = m.string_pool_use[pool];
    int32_t offset = list.first & MM_POOL_OFFSET_MASK;
    for (int32_t i = 0; i < k; i++) {
        if (p == nullptr || offset < 1 || offset > used) return v;
        // Offsets count from 1 and point at the length byte, which therefore lies at p[offset -
        // 1]. A string of 5 bytes at offset 1 is followed by the next one at 1 + 5 + 1 = 7.
        int32_t n = p[offset - 1], head = 0;
        if (n == MM_POOL_LENGTH_ESCAPE) {
            // After the escape byte the length takes two more bytes, high byte first: 1 and 44
            // mean 300. Both must lie inside the used part of the pool, hence the offset + 2
            // limit. The next string then starts 2 + 300 + 1 bytes further on.
            if (offset + 2 > used) return v;
            n = p[offset] * 256 + p[offset + 1];
            head = 2;
        }
        offset += head + n + 1;
    }
    mm_get_pool_string(&v, (pool << MM_POOL_SHIFT) + offset);
    return v;
}

template <int C> bool matches(const vstring &pattern, const orve_counted_string<C> *label) {
    bigvstring target{};
    // The label is copied because bigmatch_wild takes a bigvstring, while labels come in both
    // sizes. A null, empty or unavailable label leaves the target empty.
    if (label != nullptr && label->length > 0) orve::cs_set(&target, label->body, orve::cs_len(label));
    return bigmatch_wild(&pattern, &target, true, false, MM_WILD_QUOTE, nullptr);
}

bool tracing(int32_t debug) { return debug > MM_CONV_TRACE_LEVEL; }

// Cuts a padded channel name at its first blank, so "display" followed by 25 blanks gives 7
// characters. A null name gives empty text.
vstring channel_text(const char *name) {
    vstring v{};
    if (name == nullptr) return v;
    int32_t n = 0;
    while (n < CHANNEL_NAME_LENGTH && name[n] != '\0' && name[n] != ' ') n++;
    orve::cs_set(&v, name, n);
    return v;
}

// A labelled test of step 6: true when absent or matching.
template <int C> bool label_test(int32_t handle, const orve_counted_string<C> *label,
                                 const char *pattern_trace, const char *mismatch, int32_t debug) {
    // Both -1 (keyword absent) and 0 (keyword given empty) pass, so an empty pattern puts no
    // condition on the label.
    if (handle <= 0) return true;
    const vstring pat = pool_text(handle);
    if (tracing(debug))
        debug_write_line(pattern_trace, pat.length, pat.body, len_of(label), label ? label->body : "");
    if (matches(pat, label)) return true;
    if (tracing(debug)) debug_write_line(mismatch);
    return false;
}

// An entry passes when each parameter it names is on the part, or has a default, and fits the
// value pattern of the same number. With no names the test passes. Parameters of the part that the
// entry does not name play no role.
bool parameter_tests(const mm_conversion_type &e, option **params, bool disposition,
                     int32_t debug) {
    const mm_conversion_multiples &names = disposition ? e.in_dparameter_name : e.in_parameter_name;
    const mm_conversion_multiples &values = disposition ? e.in_dparameter_value : e.in_parameter_value;
    const mm_conversion_multiples &defaults =
        disposition ? e.in_dparameter_default : e.in_parameter_default;
    for (int32_t k = 0; k < names.count; k++) {
        vstring name = list_item(names, k);
        if (tracing(debug)) {
            if (disposition) {
                debug_write_line("  Checking IN-DPARAMETER-NAME #%d\n", k);
            } else {
                debug_write_line("  Checking IN-PARAMETER-NAME #%d %.*s\n", k, name.length, name.body);
            }
        }
        const vstring dflt = list_item(defaults, k);
        vstring actual{};
        if (params == nullptr || !get_option_string(params, &name, &actual)) {
            // An empty default counts as no default, so an entry cannot use one to accept a part
            // that lacks the parameter.
            if (dflt.length == 0) {
                if (tracing(debug))
                    debug_write_line(disposition ? "    No such dparameter %.*s, skipping entry.\n"
                                                 : "    No such parameter %.*s, skipping entry.\n",
                                     name.length, name.body);
                return false;
            }
            // The default stands in for the missing value and must still fit the pattern. With
            // name charset, default us-ascii and pattern us-ascii, a part without a charset
            // matches.
            actual = dflt;
        }
        // A name beyond the last stored value rejects the entry. A value missing before a later
        // one was stored as an empty string when the file was read, so it gets past this point and
        // acts as an empty pattern.
        if (k >= values.count) {
            if (tracing(debug))
                debug_write_line(disposition ? "    No dvalue specified, skipping entry.\n"
                                             : "    No value specified, skipping entry.\n");
            return false;
        }
        const vstring pat = list_item(values, k);
        if (tracing(debug))
            debug_write_line(disposition ? "    Dvalue: %.*s, pattern: %.*s, actual value: %.*s\n"
                                         : "    Name: %.*s, pattern: %.*s, actual value: %.*s\n",
                             name.length, name.body, pat.length, pat.body, actual.length, actual.body);
        if (!matches(pat, &actual)) {
            if (tracing(debug))
                debug_write_line(disposition ? "    Dparameter value mismatch, skipping entry.\n"
                                             : "    Parameter value mismatch, skipping entry.\n");
            return false;
        }
    }
    return true;
}

// A comma-separated list of patterns of which one must match `actual`.
bool list_test(int32_t handle, const vstring &actual, const char *pattern_trace,
               const char *mismatch, int32_t debug) {
    if (handle <= 0) return true;
    const vstring list = pool_text(handle);
    bool any = false;
    // The loop goes on after a match, so the trace shows the whole list. For the list "1,3" and
    // the actual text "3", the first pattern fails, the second fits and the test passes.
    for (int32_t k = 0;; k++) {
        vstring pat{};
        if (!catelement(&pat, k, ',', &list)) break;
        if (tracing(debug))
            debug_write_line(pattern_trace, pat.length, pat.body, actual.length, actual.body);
        if (matches(pat, &actual)) any = true;
    }
    if (!any && tracing(debug)) debug_write_line(mismatch);
    return any;
}

// message_number holds the attachment number, then the depth, then one number for each level. The
// array 4, 3, 1, 2, 1 gives "1.2.1" here, while test_entry takes the 4 as attachment number.
// Without an array, or with depth 0, the text is empty.
vstring part_number_text(const int32_t *message_number) {
    vstring v{};
    if (message_number == nullptr) return v;
    const int32_t depth = message_number[1];
    for (int32_t i = 0; i < depth && i < vstring::capacity; i++) {
        if (i > 0) orve::cs_catchar(&v, '.');
        char num[16];
        const int n = std::snprintf(num, sizeof num, "%d", message_number[2 + i]);
        orve::cs_append(&v, num, n);
    }
    return v;
}

// The entry number when entry e passes every test, else 0.
int32_t test_entry(const mm_conversion_type &e, int32_t number, const part &p, int32_t actions,
                   int32_t debug) {
    if (tracing(debug)) debug_write_line("Checking CONVERSION entry #%d\n", number);
    // IN-TYPE is the one required pattern. This check is needed because label_test would let an
    // absent or empty keyword pass.
    if (e.in_type <= 0) {
        if (tracing(debug)) debug_write_line("  No IN-TYPE specified; skipping entry.\n");
        return 0;
    }
    // The tests run in this order and stop at the first failure, so the trace of a rejected entry
    // ends with the label that did not fit.
    if (!label_test(e.in_type, p.type, "  IN-TYPE pattern: %.*s, actual type: %.*s\n",
                    "  IN-TYPE mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_subtype, p.subtype, "  IN-SUBTYPE pattern: %.*s, actual subtype: %.*s\n",
                    "  IN-SUBTYPE mismatch, skipping entry.\n", debug) ||
        !parameter_tests(e, p.parameters, false, debug) ||
        !parameter_tests(e, p.dparameters, true, debug) ||
        !label_test(e.in_subject, p.subject, "  IN-SUBJECT pattern: %.*s, actual subject: %.*s\n",
                    "    IN-SUBJECT mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_description, p.description,
                    "  IN-DESCRIPTION pattern: %.*s, actual description: %.*s\n",
                    "    IN-DESCRIPTION mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_language, p.language,
                    "  IN-LANGUAGE pattern: %.*s, actual language: %.*s\n",
                    "    IN-LANGUAGE mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_disposition, p.disposition,
                    "  IN-DISPOSITION pattern: %.*s, actual disposition: %.*s\n",
                    "    IN-DISPOSITION mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_a1_format, p.a1_format,
                    "  IN-A1-FORMAT pattern: %.*s, actual a1-format: %.*s\n",
                    "    IN-A1-FORMAT mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_a1_function, p.a1_function,
                    "  IN-A1-FUNCTION pattern: %.*s, actual a1-function: %.*s\n",
                    "    IN-A1-FUNCTION mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_a1_type, p.a1_type, "  IN-A1-TYPE pattern: %.*s, actual a1-type: %.*s\n",
                    "    IN-A1-TYPE mismatch, skipping entry.\n", debug) ||
        !label_test(e.in_message_context, p.message_context,
                    "  IN-MESSAGE-CONTEXT pattern: %.*s, actual message-context: %.*s\n",
                    "    IN-MESSAGE-CONTEXT mismatch, skipping entry.\n", debug))
        return 0;
    const vstring src = channel_text(p.src_channel);
    if (!label_test(e.in_channel, &src, "  In channel pattern: %.*s, actual in channel:  %.*s\n",
                    "    IN-CHAN mismatch, skipping entry.\n", debug))
        return 0;
    if (e.out_channel > 0) {
        // For callers without a destination channel to compare: an entry that names one is
        // rejected outright, even if its pattern would fit empty text.
        if (actions & MM_CONV_NO_OUT_CHANNEL) {
            if (tracing(debug)) debug_write_line("  OUT-CHAN not allowed; skipping entry.\n");
            return 0;
        }
        const vstring dst = channel_text(p.dst_channel);
        if (!label_test(e.out_channel, &dst,
                        "  Out channel pattern: %.*s, actual out channel:  %.*s\n",
                        "    OUT-CHAN mismatch; skipping entry.\n", debug))
            return 0;
    }
    // Here the list is on the side of the part and the entry has a single pattern, the reverse of
    // list_test. TAG=fax fits the tags "print,fax" at the second one. A part with a null tag list
    // fails, whatever the pattern.
    if (e.tag > 0) {
        const vstring pat = pool_text(e.tag);
        bool any = false;
        for (int32_t k = 0; !any; k++) {
            vstring tag{};
            if (p.conversion_tag == nullptr || !catelement(&tag, k, ',', p.conversion_tag)) break;
            if (tracing(debug))
                debug_write_line("  TAG pattern: %.*s, actual tag: %.*s\n", pat.length, pat.body,
                                 tag.length, tag.body);
            any = matches(pat, &tag);
        }
        if (!any) {
            if (tracing(debug)) debug_write_line("    TAG mismatch, skipping entry.\n");
            return 0;
        }
    }
    if (!list_test(e.part_number, part_number_text(p.message_number),
                   "  PART-NUMBER pattern: %.*s, actual part number: %.*s\n",
                   "    PART-NUMBER mismatch, skipping entry.\n", debug))
        return 0;
    vstring attachment{};
    // Without message numbers the text stays empty, and an ATTACHMENT-NUMBER pattern is then
    // compared with empty text.
    if (p.message_number != nullptr) catinteger(&attachment, p.message_number[0], 10, 0);
    if (!list_test(e.attachment_number, attachment,
                   "  ATTACHMENT-NUMBER pattern: %.*s, actual attachment number: %.*s\n",
                   "    ATTACHMENT-NUMBER mismatch, skipping entry.\n", debug))
        return 0;
    // The default -1 and a given 0 both mean that the part is kept.
    const bool deletes = e.delete_part >= 1;
    // The action bits narrow the choice further, and when several are set their conditions must
    // hold together.
    if (actions & MM_CONV_SERVICE) {
        if (deletes) {
            if (tracing(debug)) debug_write_line("  DELETE specified; skipping entry.\n");
            return 0;
        }
        if (e.service > 0) {
            if (!label_test(e.service, p.service_option,
                            "  Service pattern: %.*s, actual service option:  %.*s\n",
                            "    SERVICE option mismatch; skipping entry.\n", debug))
                return 0;
        } else if (len_of(p.service_option) > 0) {
            if (tracing(debug))
                debug_write_line(
                    "  SERVICE named and no SERVICE option specified; skipping entry.\n");
            return 0;
        }
        // The two sides are equal when both keywords are given or neither is, so exactly one has
        // to be present. A keyword given empty has handle 0 and counts as not given.
        if ((e.service_call > 0) == (e.service_command > 0)) {
            if (tracing(debug))
                debug_write_line("    Neither SERVICE-CALL nor SERVICE-COMMAND or both "
                                 "specified; skipping entry.\n");
            return 0;
        }
    }
    // A search for relabelling takes entries with RELABEL of at least 1, and DELETE rules an entry
    // out even if it has RELABEL too.
    if ((actions & MM_CONV_RELABEL) && (deletes || e.relabel < 1)) {
        if (tracing(debug)) debug_write_line("  DELETE or no RELABEL specified; skipping entry.\n");
        return 0;
    }
    // DELETE counts as an action here, so a deleting entry needs neither COMMAND nor CALL.
    if ((actions & MM_CONV_NEEDS_ACTION) && !deletes && e.command <= 0 && e.call <= 0) {
        if (tracing(debug))
            debug_write_line("  No COMMAND, CALL or DELETE option specified; skipping entry.\n");
        return 0;
    }
    if (tracing(debug)) debug_write_line("  Entry matched.\n");
    // The sign carries the deletion: entry 7 comes back as -7 when it deletes the part. Numbers
    // start at 1, which leaves 0 free for "no match".
    return deletes ? -number : number;
}

int32_t search(const mm_conversion_type *table, int32_t use, const part &p, int32_t actions,
               int32_t debug) {
    for (int32_t i = 0; table != nullptr && i < use; i++) {
        const int32_t r = test_entry(table[i], i + 1, p, actions, debug);
        // A deleting entry also ends the search, so the order in the file decides between a
        // deletion and a later entry that would fit as well.
        if (r != 0) return r;
    }
    return 0;
}

// The entry of an entry number, nil when outside the tables.
const mm_conversion_type *entry_of(int32_t number) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || number <= 0) return nullptr;
    // Splits the two number ranges: 10000003 is personal entry 3, at index 2. A table holds at
    // most 2000 entries, so main numbers do not reach the base. A negative number was turned away
    // above, so a deleting entry has no entry here.
    if (number > MM_PERSONAL_ENTRY_BASE) {
        number -= MM_PERSONAL_ENTRY_BASE;
        return m->personal_conversion && number <= m->personal_conversion_use
                   ? &m->personal_conversion[number - 1]
                   : nullptr;
    }
    return m->conversion && number <= m->conversion_use ? &m->conversion[number - 1] : nullptr;
}

// Brings a label to vstring size for mm_pumpvstring. A null or unavailable label keeps length -1,
// so the expansion can tell it from an empty one.
template <int C> vstring attribute(const orve_counted_string<C> *s) {
    vstring v{};
    if (s == nullptr || s->length < 0) {
        v.length = -1;
    } else {
        orve::cs_set(&v, s->body, orve::cs_len(s));
    }
    return v;
}

// Holds the old labels as its own copies, so writing the new labels does not change what later
// templates see. The option lists are only pointed to and must stay alive while it is in use. It
// is filled by position, so the order of its members is tied to the initializer in
// mm_apply_conversion.
struct expander {
    option **options, **doptions;
    vstring subject, description, language, a1_format, a1_function, a1_type, message_context,
        disposition, service, tag;
    // Expands the template of `handle` (empty when absent); false when a name failed.
    bool expand(int32_t handle, vstring *out) {
        const vstring t = pool_text(handle);
        return expand_text(t, out);
    }
    bool expand_text(const vstring &t, vstring *out) {
        return mm_pumpvstring(out, &t, options, doptions, SYMBOL, PUMP_SOURCES, &subject,
                              &description, &language, &a1_format, &a1_function, &a1_type,
                              &message_context, &disposition, &service, &tag);
    }
};

// Three outcomes: the expanded template, the old label, or not available. A keyword given empty
// (handle 0) expands to empty text and so blanks the label, while an absent one (-1) keeps the old
// label. A failed expansion also falls back to the old label, and an old label of length 0 becomes
// -1.
template <int C> void new_label(expander &x, int32_t handle, const orve_counted_string<C> *current,
                                orve_counted_string<C> *out) {
    vstring v{};
    if (handle >= 0 && x.expand(handle, &v)) {
        orve::cs_set(out, v.body, v.length);
    } else if (current != nullptr && current->length > 0) {
        orve::cs_set(out, current->body, orve::cs_len(current));
    } else {
        out->length = -1;
    }
}

// Works in two passes, and their order matters: first the parameters that fit a copy pattern are
// taken over, then the named ones are set or removed on top of them.
void new_parameters(expander &x, option **from, option **to, const mm_conversion_multiples &copy,
                    const mm_conversion_multiples &names, const mm_conversion_multiples &values) {
    for (int32_t k = 0; k < copy.count; k++) {
        const vstring pat = list_item(copy, k);
        bool in_group = false;
        for (option *r = from ? *from : nullptr; r != nullptr; r = r->link) {
            if (r->groupname) {
                // A group heading with a name opens a group, and one with an empty name closes it.
                // Options inside a group are passed over, so only those outside named groups are
                // copied.
                in_group = r->optname.length > 0;
                continue;
            }
            if (in_group || r->optname.length <= 0) continue;
            vstring name{};
            orve::cs_set(&name, r->optname.body, orve::cs_len(&r->optname));
            bigvstring target{};
            orve::cs_set(&target, name.body, name.length);
            if (!bigmatch_wild(&pat, &target, true, false, MM_WILD_QUOTE, nullptr)) continue;
            bigvstring value{};
            // The value is kept in chunks, so chunk_copy gathers it into one buffer, bounded by
            // the capacity of a bigvstring.
            value.length = r->optvallen > 0 ? orve::chunk_copy(r->optvalptr, r->optvalbase,
                                                               r->optvallen, value.body,
                                                               bigvstring::capacity)
                                            : 0;
            put_option_bigstring(to, &name, &value, nullptr);
        }
    }
    // A name without a value of the same number ends the work, because the loop stops at the
    // shorter list.
    for (int32_t k = 0; k < names.count && k < values.count; k++) {
        vstring name{}, value{};
        const vstring nt = list_item(names, k), vt = list_item(values, k);
        // A failed expansion or an empty name skips this pair alone; the following pairs are still
        // handled.
        if (!x.expand_text(nt, &name) || !x.expand_text(vt, &value) || name.length == 0)
            continue;
        if (value.length == 0) {
            // An empty value removes a parameter that the first pass copied. If the copy took
            // charset and name, the pair name with an empty value leaves charset alone.
            delete_option(*to, &name);
        } else {
            put_option_string(to, &name, &value);
        }
    }
}

} // namespace

int32_t mm_find_conversion(const vstring *outfile_type, const vstring *outfile_subtype,
                           const vstring *outfile_disposition, option **outfile_parameters,
                           option **outfile_dparameters, const bigvstring *outfile_subject,
                           const bigvstring *outfile_description,
                           const bigvstring *outfile_language, const bigvstring *outfile_a1_format,
                           const bigvstring *outfile_a1_function,
                           const bigvstring *outfile_a1_type,
                           const vstring *outfile_message_context, const char *src_channel,
                           const char *dst_channel, const int32_t *message_number,
                           const vstring *service_option, const vstring *conversion_tag,
                           int32_t actions, int32_t debug) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return 0;
    // Filled by position, and many neighbours have the same pointer type, so a swapped pair would
    // compile and test the wrong label. Keep the order of the members of part.
    const part p{outfile_type,         outfile_subtype,     outfile_disposition,
                 outfile_parameters,   outfile_dparameters, outfile_subject,
                 outfile_description,  outfile_language,    outfile_a1_format,
                 outfile_a1_function,  outfile_a1_type,     outfile_message_context,
                 src_channel,          dst_channel,         message_number,
                 service_option,       conversion_tag};
    if (actions & MM_CONV_PERSONAL) {
        const int32_t r = search(m->personal_conversion, m->personal_conversion_use, p, actions, debug);
        // The base is added away from zero, so the sign still tells a deletion: personal entry 3
        // gives 10000003, or -10000003 when it deletes. A result of 0 falls through to the main
        // table.
        if (r > 0) return r + MM_PERSONAL_ENTRY_BASE;
        if (r < 0) return r - MM_PERSONAL_ENTRY_BASE;
    }
    return search(m->conversion, m->conversion_use, p, actions, debug);
}

int32_t mm_find_display_service(const vstring *outfile_type, const vstring *outfile_subtype,
                                const vstring *outfile_disposition, option **outfile_parameters,
                                option **outfile_dparameters, const bigvstring *outfile_subject,
                                const bigvstring *outfile_description,
                                const bigvstring *outfile_language,
                                const bigvstring *outfile_a1_format,
                                const bigvstring *outfile_a1_function,
                                const bigvstring *outfile_a1_type,
                                const vstring *outfile_message_context,
                                const int32_t *message_number, const vstring *service_option,
                                vstring *service_output, const vstring *conversion_tag) {
    char display[CHANNEL_NAME_LENGTH + 1];
    // Pads the name with blanks to the 32 characters of a channel name; the buffer has one more
    // for the NUL.
    std::snprintf(display, sizeof display, "%-32s", DISPLAY_CHANNEL);
    const mm_master_record *m = mm_master_table;
    const mm_channel *lc = m != nullptr && m->local_channel_index > 0
                               ? channel_index_to_ptr(static_cast<int16_t>(m->local_channel_index))
                               : nullptr;
    // The local channel acts as the source. Without one the pointer stays null, and an IN-CHAN
    // pattern is compared with empty text.
    const char *local = lc != nullptr ? lc->chancode : nullptr;
    const int32_t r = mm_find_conversion(
        outfile_type, outfile_subtype, outfile_disposition, outfile_parameters,
        outfile_dparameters, outfile_subject, outfile_description, outfile_language,
        outfile_a1_format, outfile_a1_function, outfile_a1_type, outfile_message_context, local,
        display, message_number, service_option, conversion_tag,
        MM_CONV_SERVICE | MM_CONV_PERSONAL, 0);
    // The service bit rejects entries with DELETE, so a match is positive here. When nothing
    // matches, the function returns 0 and leaves service_output as it was.
    const mm_conversion_type *e = r >= 1 ? entry_of(r) : nullptr;
    if (e == nullptr) return 0;
    mm_get_pool_string(service_output, e->service_call);
    // The entry has exactly one of SERVICE-CALL and SERVICE-COMMAND, so an empty text here means
    // that the command is the one to read.
    if (service_output->length > 0) return 1;
    mm_get_pool_string(service_output, e->service_command);
    return service_output->length > 0 ? 2 : 0;
}

void mm_apply_conversion(
    int32_t table_scan, const vstring *outfile_type, const vstring *outfile_subtype,
    const vstring *outfile_disposition, option **outfile_parameters, option **outfile_dparameters,
    vstring *infile_type, vstring *infile_subtype, vstring *infile_disposition,
    option **infile_parameters, option **infile_dparameters, bigvstring *infile_description,
    bigvstring *infile_language, bigvstring *infile_a1_type, bigvstring *infile_a1_format,
    bigvstring *infile_a1_function, vstring *infile_message_context,
    const bigvstring *outfile_subject, const bigvstring *outfile_description,
    const bigvstring *outfile_language, const bigvstring *outfile_a1_format,
    const bigvstring *outfile_a1_function, const bigvstring *outfile_a1_type,
    const vstring *outfile_message_context, const vstring *service_option,
    const vstring *conversion_tag, int32_t debug) {
    // The old contents of the output lists are freed before anything else. They must not be the
    // same lists as the outfile ones, which are still read by the expansions and the copying
    // below.
    dispose_options(infile_parameters);
    dispose_options(infile_dparameters);
    const mm_conversion_type *e = table_scan > 0 ? entry_of(table_scan) : nullptr;
    // Reached for 0, for the negative number of a deleting entry and for a number outside the
    // tables. Type and subtype become empty text, the other labels not available, and both
    // parameter lists stay empty.
    if (e == nullptr) {
        infile_type->length = 0;
        infile_subtype->length = 0;
        infile_disposition->length = -1;
        infile_description->length = -1;
        infile_language->length = -1;
        infile_a1_type->length = -1;
        infile_a1_format->length = -1;
        infile_a1_function->length = -1;
        infile_message_context->length = -1;
        return;
    }
    expander x{outfile_parameters,
               outfile_dparameters,
               attribute(outfile_subject),
               attribute(outfile_description),
               attribute(outfile_language),
               attribute(outfile_a1_format),
               attribute(outfile_a1_function),
               attribute(outfile_a1_type),
               attribute(outfile_message_context),
               attribute(outfile_disposition),
               attribute(service_option),
               attribute(conversion_tag)};
    // Type and subtype do not go through new_label, as their rules differ. An absent OUT-TYPE, one
    // that is empty or expands to nothing, and a failed expansion all fall back to the old type.
    if (!x.expand(e->out_type, infile_type)) infile_type->length = 0;
    if (infile_type->length == 0 && outfile_type != nullptr) *infile_type = attribute(outfile_type);
    // attribute gives -1 for an unavailable old type; this turns it into 0, so type and subtype
    // leave here as usable text, if perhaps empty.
    if (infile_type->length < 0) infile_type->length = 0;
    if (!x.expand(e->out_subtype, infile_subtype)) infile_subtype->length = 0;
    if (infile_subtype->length == 0 && outfile_subtype != nullptr)
        *infile_subtype = attribute(outfile_subtype);
    if (infile_subtype->length < 0) infile_subtype->length = 0;
    new_label(x, e->out_disposition, outfile_disposition, infile_disposition);
    new_label(x, e->out_description, outfile_description, infile_description);
    new_label(x, e->out_language, outfile_language, infile_language);
    new_label(x, e->out_a1_type, outfile_a1_type, infile_a1_type);
    new_label(x, e->out_a1_format, outfile_a1_format, infile_a1_format);
    new_label(x, e->out_a1_function, outfile_a1_function, infile_a1_function);
    new_label(x, e->out_message_context, outfile_message_context, infile_message_context);
    if (tracing(debug)) {
        debug_write_line("  New content type: %.*s\n", infile_type->length, infile_type->body);
        debug_write_line("  New content subtype: %.*s\n", infile_subtype->length, infile_subtype->body);
        // Generic because the labels come in two string sizes. A label that is not available is
        // left out, since its negative length must not reach the format.
        auto show = [](const char *fmt, auto *label) {
            if (label->length >= 0) debug_write_line(fmt, label->length, label->body);
        };
        show("  New content disposition: %.*s\n", infile_disposition);
        show("  New content description: %.*s\n", infile_description);
        show("  New content language: %.*s\n", infile_language);
        show("  New A1 type: %.*s\n", infile_a1_type);
        show("  New A1 format: %.*s\n", infile_a1_format);
        show("  New A1 function: %.*s\n", infile_a1_function);
        show("  New message context: %.*s\n", infile_message_context);
    }
    // Content-Type and disposition parameters are built by the same steps from separate lists, so
    // a copy pattern for one kind does not touch the other.
    new_parameters(x, outfile_parameters, infile_parameters, e->parameter_copy,
                   e->out_parameter_name, e->out_parameter_value);
    new_parameters(x, outfile_dparameters, infile_dparameters, e->dparameter_copy,
                   e->out_dparameter_name, e->out_dparameter_value);
}
