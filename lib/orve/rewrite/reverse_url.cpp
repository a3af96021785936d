/* reverse_url.cpp - the REVERSE_URL directory lookup (see reverse_url.h).
 *
 * An answer line reads "[attribute] value": characters before "[" are skipped, the name runs
 * to "]", blanks after it are skipped and the value is the rest of the line. A name with a
 * ";" neither first nor last is looked up without the options from that ";" on. The role of
 * a name is the absolute value of its entry in the attribute table; roles other than those
 * below are read and ignored.
 */
#include "rewrite/reverse_url.h"

#include <cstring>
#include <ctime>

#include "config/master.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/eightbit.h"
#include "os/trace.h"
#include "rewrite/reverse.h"
#include "rewrite/urlcalls.h"
#include "rewrite/urlresult.h"
#include "syntax/encoded_words.h"

namespace orve::reverse {
namespace {

// Expands to two arguments, the length and the text, as "%.*s" needs; `s` is evaluated twice, so
// pass a plain pointer expression.
#define VS(s) static_cast<int>(orve::cs_len(s)), (s)->body

// Roles of the directory attributes (positions in the attribute option list).
constexpr int32_t ROLE_CAPTURE = 6;
constexpr int32_t ROLE_RECIPIENTLIMIT = 7;
constexpr int32_t ROLE_RECIPIENTCUTOFF = 8;
constexpr int32_t ROLE_SOURCEBLOCKLIMIT = 9;
constexpr int32_t ROLE_PREFERRED_LANGUAGE = 10;
constexpr int32_t ROLE_PERSONAL_NAME = 14;
constexpr int32_t ROLE_SOURCE_CONVERSION_TAG = 15;
constexpr int32_t ROLE_PRIMARY_ADDRESS = 16;
constexpr int32_t ROLE_ALIAS_ADDRESSES = 17;
constexpr int32_t ROLE_EQUIVALENCE_ADDRESSES = 18;

// DOMAIN_UPLEVEL bits read here.
constexpr int32_t UPLEVEL_ALTERNATE_REVERSES = 0x8;
// Changes only the starting value: with this bit an answer does not reverse unless an alias line
// matches later.
constexpr int32_t UPLEVEL_NO_REVERSE = 0x10;
constexpr int32_t UPLEVEL_PRIMARY_ALTERNATE = 0x20;

constexpr int32_t URL_DN_MODE_DEFAULT_ATTRIBUTES = 0x180;
constexpr const char *NAME_CHARSET = "UTF-8";

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// The length test comes first so that one index is in range for both texts. Two empty texts are
// equal, but split_line never passes on an empty value, so an unset alternateaddress cannot match
// an answer line.
bool same_ci(const vstring *a, const vstring *b) {
    const int32_t n = orve::cs_len(a);
    if (n != orve::cs_len(b)) return false;
    for (int32_t i = 0; i < n; i++)
        if (lower_case(static_cast<unsigned char>(a->body[i])) != lower_case(static_cast<unsigned char>(b->body[i])))
            return false;
    return true;
}

// Builds a comma list without stray commas: "a" then "b" gives "a,b", and an empty tag leaves the
// list as it was.
void append_tag(vstring *to, const vstring *tag) {
    if (tag->length <= 0) return;
    if (to->length > 0) catchar(to, ',');
    catvstring(to, tag);
}

// Can only tighten a limit: 1000 lowered by 500 becomes 500, and a later 800 leaves it at 500.
void lower_limit(int32_t *limit, int32_t value) {
    if (value < *limit) *limit = value;
}

// The role of an attribute name, 0 when the table does not know it.
int32_t role_of(const vstring *name) {
    const mm_master_record *m = mm_master_table;
    // Without a table every name gets role 0, so lookup reads the lines but ignores them all.
    if (m == nullptr || m->ldap_attr_name_hash == nullptr || m->ldap_attr_name_reference == nullptr) return 0;
    // The key is a copy because its length may be cut below, while the caller's name stays whole.
    vstring key = *name;
    const int32_t n = orve::cs_len(&key);
    const void *semi = std::memchr(key.body, ';', static_cast<size_t>(n));
    if (semi != nullptr) {
        const int32_t at = static_cast<int32_t>(static_cast<const char *>(semi) - key.body);
        // With "mail;lang-en" the ";" is at 4 of 12 characters and the key becomes "mail"; ";x"
        // (at 0) and "mail;" (at the last position) are looked up unchanged.
        if (at > 0 && at < n - 1) key.length = at;
    }
    sy_tableindex at = 0;
    if (sy_find(&key, m->ldap_attr_name_hash, m->ldap_attr_name_hash_size, sy_oldsym, &at,
                m->ldap_attr_name_hash_size) != sy_success ||
        at < 1)
        return 0;
    // The symbol index counts from 1 and the reference array from 0; the test above has already
    // ruled out an index below 1.
    const int32_t r = m->ldap_attr_name_reference[at - 1];
    return r < 0 ? -r : r;
}

// Splits one answer line; false when it names no attribute.
bool split_line(const bigvstring *line, vstring *name, vstring *value) {
    // For "x [mail]  a@b" the name starts at 3 and ends before the "]" at 7, the blanks at 8 and 9
    // are skipped, and the value is the three characters from 10.
    const int32_t n = orve::cs_len(line);
    int32_t i = 0;
    while (i < n && line->body[i] != '[') i++;
    if (i >= n) return false;
    const int32_t b = ++i;
    while (i < n && line->body[i] != ']') i++;
    if (i >= n) return false;
    initstring(name, line->body + b, i - b);
    i++;
    while (i < n && (line->body[i] == ' ' || line->body[i] == '\t')) i++;
    // An attribute with nothing but blanks after it is rejected too, so act can rely on a value of
    // at least one character.
    if (i >= n) return false;
    initstring(value, line->body + i, n - i);
    return true;
}

// What the answer lines add up to. `reverse` decides whether the address is replaced, but
// `primary` is kept even when it is false, because the canonical address does not depend on it.
// `capture` is linked newest first.
struct answer {
    bool reverse;
    vstring primary, name, preferred_language;
    vstringl *capture;
};

// Makes up to two separate nodes for one address, one for the list that goes into the cache and
// one for the context's stack. They cannot be one node, since both lists use the same link and
// prev fields.
void push_capture(mm_context *context, const vstring *v, bool to_context, int32_t debug, answer *a) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node != nullptr) {
        copyvstring(&node->val, v);
        node->link = a->capture;
        node->prev = nullptr;
        a->capture = node;
    }
    if (!to_context || context == nullptr) return;
    if (debug > 1) debug_write_line("      Adding address %v to capture stack\n", v);
    vstringl *copy = nullptr;
    new_vstringl_cache(&copy);
    if (copy == nullptr) return;
    copyvstring(&copy->val, v);
    // `link` points to the previous mm_last_main and `prev` to the previous top of the capture
    // stack; both old values must be saved here before the two heads move to the new node.
    copy->link = context->mm_last_main;
    context->mm_last_main = copy;
    copy->prev = static_cast<vstringl *>(context->mm_arguments.capture_stack);
    context->mm_arguments.capture_stack = copy;
}

// Text that is not a number, zero and negative values leave the limit as it was. A good value
// replaces the earlier one even when it is larger, so the last usable line wins.
void read_limit(const vstring *v, int32_t *limit) {
    int32_t pos = 1, value = 0;
    if (getnum(v, &pos, &value, orve::byte_set{}) && value > 0) *limit = value;
}

void act(mm_context *context, int32_t role, const vstring *v, const vstring *looked_up, bool capture,
         int32_t debug, orve::urlcalls::reverse_domain *dom, answer *a) {
    // The table is present here: act is reached only with a nonzero role, which role_of cannot
    // give without it.
    const int32_t uplevel = mm_master_table->domain_uplevel;
    const bool t = debug > 1;
    switch (role) {
    case ROLE_CAPTURE:
        if (t) debug_write_line("      LDAP URL produced capture %.*s\n", VS(v));
        // The cached list gets the address whatever `capture` says, which only controls the
        // context's stack.
        push_capture(context, v, capture, debug, a);
        break;
    case ROLE_RECIPIENTLIMIT:
        if (t) debug_write_line("      LDAP URL produced recipientlimit %.*s\n", VS(v));
        read_limit(v, &dom->recipientlimit);
        break;
    case ROLE_RECIPIENTCUTOFF:
        if (t) debug_write_line("      LDAP URL produced recipientcutoff %.*s\n", VS(v));
        read_limit(v, &dom->recipientcutoff);
        break;
    case ROLE_SOURCEBLOCKLIMIT:
        if (t) debug_write_line("      LDAP URL produced sourceblocklimit %.*s\n", VS(v));
        read_limit(v, &dom->sourceblocklimit);
        break;
    case ROLE_PREFERRED_LANGUAGE:
        if (t) debug_write_line("      LDAP URL produced preferred language %.*s\n", VS(v));
        copyvstring(&a->preferred_language, v);
        break;
    case ROLE_PERSONAL_NAME: {
        if (t) debug_write_line("      LDAP URL produced name %.*s\n", VS(v));
        // The test takes a pointer it could write through, and `v` is const, so it gets a copy.
        vstring probe = *v;
        if (check_for_8bit(&probe, 0)) {
            vstring cs{}, lang{}, enc{};
            initstrings(&cs, NAME_CHARSET);
            he_encode_vstring(v, &enc, &cs, &lang, true);
            copyvstring(&a->name, &enc);
        } else {
            copyvstring(&a->name, v);
        }
        break;
    }
    case ROLE_SOURCE_CONVERSION_TAG: {
        if (t) debug_write_line("      LDAP URL produced source conversion tag %.*s\n", VS(v));
        vstring c{};
        compress_blanks(v, &c);
        // Tags accumulate over several lines, unlike the other text attributes, where a later line
        // replaces an earlier one.
        append_tag(&dom->source_conversion_tag, &c);
        break;
    }
    case ROLE_PRIMARY_ADDRESS:
        if (t) debug_write_line("      LDAP URL produced address %.*s\n", VS(v));
        if ((uplevel & UPLEVEL_PRIMARY_ALTERNATE) != 0 && same_ci(v, &dom->alternateaddress)) {
            if (t) debug_write_line("        Alternate mail match; don't reverse\n");
            a->reverse = false;
        }
        // Stored even after the alternate match above: the address then stays as it is for force
        // 1, while force 2 still gets the primary.
        copyvstring(&a->primary, v);
        break;
    case ROLE_ALIAS_ADDRESSES:
    case ROLE_EQUIVALENCE_ADDRESSES: {
        const bool alias = role == ROLE_ALIAS_ADDRESSES;
        if (t) debug_write_line(alias ? "      Alternate address %.*s\n" : "      Equivalent address %.*s\n", VS(v));
        if (same_ci(v, looked_up) ||
            ((uplevel & UPLEVEL_ALTERNATE_REVERSES) != 0 && same_ci(v, &dom->alternateaddress))) {
            if (t) debug_write_line(alias ? "        Alternate match; reverse\n" : "        Equivalence match; don't reverse\n");
            // An alias match turns reversal on and an equivalence match turns it off, so when
            // several lines match, the last one read decides.
            a->reverse = alias;
        }
        break;
    }
    default: break;
    }
}

enum class mode { envelope, header };

// The lookup itself; true when an answer (cached or read) was found.
bool lookup(mm_context *context, vstring *adr, vstring *name_out, int32_t force, vstring *override_postmaster,
            bool capture, mode how, int32_t debug) {
    const mm_master_record &m = *mm_master_table;
    const bool t = debug > 1;
    if (t) debug_write_line("  Checking reverse URL cache for: %.*s\n", VS(adr));
    // Read once, so that the cache probe and a later store use the same time.
    const int32_t time_now = now();
    orve::urlcalls::reverse_domain dom{};
    // Limits must not start at zero, which would win in lower_limit and pull the context's limits
    // down to nothing.
    dom.sourceblocklimit = dom.recipientlimit = dom.recipientcutoff = MM_NO_LIMIT;
    vstring cached_name{};
    // `adr` is also an output of the cache call, so the key has to be its own copy.
    const vstring key = *adr;
    const bool envelope = how == mode::envelope;
    // `adr` is passed in one of two places: as the equivalent address for header lines and force
    // up to 1, as the canonical one for envelope lookups with force 2 and above.
    if (mmc_get_reverse_url_cache_entry(envelope ? context : nullptr, &key, (!envelope || force <= 1) ? adr : nullptr,
                                        (envelope && force > 1) ? adr : nullptr, &cached_name,
                                        envelope ? override_postmaster : nullptr,
                                        envelope ? &dom.source_conversion_tag : nullptr, envelope && capture,
                                        time_now)) {
        if (envelope) {
            if (capture && context != nullptr) append_tag(&context->mm_arguments.conversion_tag, &dom.source_conversion_tag);
            if (t) debug_write_line("  Found in cache, result: %.*s\n", VS(adr));
        } else {
            if (t) debug_write_line("  Found in cache, result: %.*s <%.*s>\n", VS(&cached_name), VS(adr));
            if (cached_name.length > 0 && name_out != nullptr) copyvstring(name_out, &cached_name);
        }
        return true;
    }
    // Keeps the address as asked, since `adr` may be replaced below while the cache key and the
    // alias comparisons need the original.
    const vstring looked_up = *adr;
    if (t) debug_write_line("  Applying reverse URL pattern %.*s to: %.*s\n", VS(&m.reverse_url), VS(&looked_up));
    // The pattern is copied because determine_reverse_url expands it in place; the configured one
    // must survive for the next address.
    bigvstring url{};
    orve::cs_set(&url, m.reverse_url.body, orve::cs_len(&m.reverse_url));
    int32_t r = orve::urlcalls::determine_reverse_url(context, &looked_up, &url, &dom);
    if (r <= 0) {
        if (t) debug_write_line("  URL generation failed, status = %d\n", r);
        // Leaves before anything is cached or merged, so the postmaster and the context stay
        // untouched.
        return false;
    }
    if (t) debug_write_line("  Resulting URL: %.*s\n", VS(&url));
    int32_t index = 0;
    r = orve::urlcalls::open(context, &index, &url, URL_DN_MODE_DEFAULT_ATTRIBUTES);
    answer a{};
    bool found = false;
    const vstring empty{};
    // Both outcomes here go on to the merging below with `found` false, so an envelope lookup
    // still hands over the postmaster, tags and limits held in `dom`.
    if (r <= 0) {
        if (t) debug_write_line("  URL resolution failed, status = %d\n", r);
        if (r == 0)
            mm_add_reverse_url_cache_entry(&looked_up, &looked_up, &looked_up, &empty, nullptr, dom.recipientlimit,
                                           dom.recipientcutoff, dom.sourceblocklimit, &empty, &dom.postmaster,
                                           &dom.source_conversion_tag, time_now);
    } else {
        found = true;
        a.reverse = (m.domain_uplevel & UPLEVEL_NO_REVERSE) == 0;
        bigvstring line{};
        while (orve::urlcalls::read(index, &line) > 0) {
            if (t) debug_write_line("  URL resolution returned: %.*s\n", VS(&line));
            vstring attr{}, value{};
            if (!split_line(&line, &attr, &value)) continue;
            const int32_t role = role_of(&attr);
            if (role == 0) {
                if (t) debug_write_line("      Unrecognized attribute ignored\n");
                continue;
            }
            if (t) debug_write_line("      Attribute index: %d\n", role);
            act(context, role, &value, &looked_up, envelope && capture, debug, &dom, &a);
        }
        // A personal name goes only with a reversed address; it is cleared before the store so
        // that cache hits agree with this first answer.
        if (!a.reverse) a.name.length = 0;
        // The holder count lives in the first node, and push_capture puts each new node in front,
        // so it can be set only after the last line is read.
        if (a.capture != nullptr) a.capture->generation = 0;
        // The two differ only when a primary was read but the answer does not reverse. For "j@x"
        // with primary "john@x", equivalent is "j@x" and canonical "john@x".
        const vstring &equiv = a.reverse && a.primary.length > 0 ? a.primary : looked_up;
        const vstring &canonical = a.primary.length > 0 ? a.primary : looked_up;
        mm_add_reverse_url_cache_entry(&looked_up, &equiv, &canonical, &a.name, a.capture, dom.recipientlimit,
                                       dom.recipientcutoff, dom.sourceblocklimit, &a.preferred_language,
                                       &dom.postmaster, &dom.source_conversion_tag, time_now);
        // Picks the same address a later cache hit would: the equivalent one, or the canonical one
        // for an envelope lookup with force above 1.
        if ((a.reverse || (envelope && force > 1)) && a.primary.length > 0) copyvstring(adr, &a.primary);
        if (!envelope && a.name.length > 0 && name_out != nullptr) copyvstring(name_out, &a.name);
        // Closed only on this branch, where the open returned a positive status.
        orve::urlcalls::close(context, index, orve::urlresult::URL_CLOSE_ALL);
    }
    if (!envelope) return found;
    if (override_postmaster != nullptr) {
        // Copied even when empty, so a value the caller held before is replaced. The preferred
        // language is passed on only within this branch, when the caller asked for a postmaster.
        copyvstring(override_postmaster, &dom.postmaster);
        if (t) debug_write_line("    Override postmaster: %.*s\n", VS(override_postmaster));
        if (a.preferred_language.length > 0 && context != nullptr) {
            copyvstring(&context->mm_preferred_language, &a.preferred_language);
            if (t) debug_write_line("    Preferred language %.*s\n", VS(&a.preferred_language));
        }
    }
    if (capture && context != nullptr) {
        // The cache-hit path adds its tags itself before returning, so each lookup appends them at
        // most once.
        append_tag(&context->mm_arguments.conversion_tag, &dom.source_conversion_tag);
        lower_limit(&context->mm_blocklimit, dom.sourceblocklimit);
        lower_limit(&context->mm_recipientlimit, dom.recipientlimit);
        lower_limit(&context->mm_recipientcutoff, dom.recipientcutoff);
    }
    return found;
}

} // namespace

void directory_lookup(mm_context *context, vstring *adr, int32_t force_reverse_url, vstring *override_postmaster,
                      bool capture) {
    // Whether an answer was found is dropped here; callers see only the changed address,
    // postmaster and context.
    lookup(context, adr, nullptr, force_reverse_url, override_postmaster, capture, mode::envelope,
           trace_level(context));
}

bool header_lookup(mm_context *context, vstring *adr, vstring *name, int32_t debug) {
    // Force 0 and no capture: the context serves the URL calls, but no postmaster, tags, limits or
    // captured addresses are written to it from the answer.
    return lookup(context, adr, name, 0, nullptr, false, mode::header, debug);
}

} // namespace orve::reverse
