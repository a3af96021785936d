/* directory.cpp - the directory alias lookup (mm_alias_lookup_url): template expansion, the
 * result cache, the search, the choice among several entries, the attribute scan that feeds
 * the per-attribute handlers (domain, user and group attributes) and the mapping of the
 * outcome onto the alias arguments, the URL context and the returned status.
 *
 * Statuses: 1 found or redirected (mm_using_line), 2 the sender moderates the group, 0 no
 * usable entry, negative a refusal (see alias.h and the handlers below); a template that is
 * not an "ldap:" URL is no directory lookup and gives MM_ALIAS_URL_ERROR.
 * Cache: mm_known_alias_hash, keyed by template "|" mbox "|" xadr. A key that would not fit
 * in 256 characters is neither looked up nor added: a cut key would let two lookups that
 * agree in their first 256 characters share one result. A found or added node's use belongs
 * to the URL context (ld_duplicate) until mmc_close_url gives it back through
 * mm_alias_release_result; the node's result is freed with ldap_msgfree when the node goes.
 * Limits: the search URL, after "*" is replaced by the configured attribute list, must fit in
 * 4095 characters; a longer one is refused (-10) rather than cut, since a cut URL is another
 * search. Group and offered passwords never reach a trace.
 * Filters: the filter and automatic-reply attributes (indexes 41-49) and the domain's filter
 * attach compiled filters to the recipient's list (directory_filters.cpp); a script that does
 * not compile gives -9, a parental-control reference that cannot be searched -10.
 * Lists are opened through the URL layer with its lock check: a sender, moderator or errors-to
 * list whose "-LOCKED" twin exists gives -1.
 */
#include "alias/alias.h"
#include "alias/directory_filters.h"

#include "config/master.h"
#include "config/option_keys.h"
#include "core/openhash.h"
#include "core/symtab.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/trace.h"
#include "platform/dmap.h"
#include "platform/ldpool.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "rewrite/urlseams.h"
#include "rewrite/urltemplate.h"
#include "config/channel.h"
#include "config/pools.h"
#include "rewrite/driver.h"
#include "rewrite/reverse.h"
#include "submit/recipient.h"
#include "submit/solicit.h"
#include "os/eightbit.h"
#include "os/os_mutexes.h"
#include "syntax/address.h"
#include "syntax/encoded_words.h"
#include "syntax/header_labels.h"
#include "syntax/header_options.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Row count of frame::attr_list and the upper bound of what attribute_index returns, so an index
// that passes that function can be used on the array without another check.
constexpr int32_t ATTRS = MM_LDAP_ATTR_COUNT;
// Names kept per attribute index. One directory attribute can arrive under several names, such as
// one per language option. The scan in process_entry fills the slots from 0 up and frees a name
// that finds all ten taken.
constexpr int32_t SLOTS = 10;
constexpr int32_t SEARCH_URL_MAX = 4095;
// Lies above the low 24 bits that hold the entry kind, which is why the kind tests mask with
// 0xffffff. defer() sets it when the entry says "no" to deferral, and defer_follow() reads it
// before applying the configured default.
constexpr int32_t KIND_NO = 0x1000000;
// Bits of frame::policy_flags, passed from one handler to a later one. AUTH and PASSWORD come from
// the posting policy, REPROCESS and HOST from the chosen delivery options, and FRESH says that the
// result was searched now rather than taken from the cache.
constexpr int32_t POLICY_AUTH = 1, POLICY_PASSWORD = 2, POLICY_REPROCESS = 4, POLICY_FRESH = 16,
                  POLICY_HOST = 32;
// Bits of a configured delivery option's otype. An option with neither the USER nor the GROUP bit
// applies to both kinds of entry.
constexpr int32_t OPT_USER = 1, OPT_GROUP = 2, OPT_REPROCESS = 16, OPT_TIMED = 32, OPT_NOHOST = 64,
                  OPT_HOLD = 128, OPT_AUTOREPLY = 256;

// The address of this array is a marker, not just its text. user_status() puts it in a name slot,
// process_entry() compares pointers to hand out hold_status_vals instead of asking the directory,
// and clear_entry_state() compares again because static storage must not go to ldap_memfree.
char hold_status[] = "hold";
char *hold_status_vals[] = {hold_status, nullptr};

bool tracing(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 1;
}

bool ieq(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}
// The lengths are compared first, so "act" does not match "active". A negative length, which marks
// an unset string in this code, matches nothing.
bool ieq(const vstring &a, const char *b) {
    return a.length >= 0 && static_cast<size_t>(a.length) == std::strlen(b) &&
           strncasecmp(a.body, b, static_cast<size_t>(a.length)) == 0;
}
// A negative length marks an unset string and gives empty text, so callers need no test of their
// own.
std::string text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0));
}
// Tells a full address from a bare local part. An at sign within double quotes belongs to the
// local part and does not count. A backslash hides the next character inside quotes only, so an
// escaped quote does not end the quoted part.
bool at_outside_quotes(const std::string &s) {
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && quoted) {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (s[i] == '@' && !quoted) {
            return true;
        }
    }
    return false;
}
// Text longer than the capacity is cut without notice. A caller for whom a cut value would mean
// something else must test the length first, as the lookup does for its cache key.
void set(vstring *v, const char *s, size_t cap = vstring::capacity) {
    size_t n = std::strlen(s);
    if (n > cap) n = cap;
    std::memcpy(v->body, s, n);
    v->length = static_cast<int32_t>(n);
}
void set(shortvstring *v, const char *s) {
    size_t n = std::strlen(s);
    if (n > static_cast<size_t>(shortvstring::capacity)) n = shortvstring::capacity;
    std::memcpy(v->body, s, n);
    v->length = static_cast<int32_t>(n);
}
// An unset target (negative length) becomes an empty one before the first character goes in, even
// if s is empty. Characters past the capacity are dropped.
void append(vstring *v, const std::string &s) {
    if (v->length < 0) v->length = 0;
    for (char c : s) {
        if (v->length >= vstring::capacity) return;
        v->body[v->length++] = c;
    }
}
// Appends with a comma between.
void append_list(vstring *v, const std::string &s) {
    // Empty text returns before anything is touched, so an unset list stays unset and no stray
    // comma appears.
    if (s.empty()) return;
    if (v->length > 0) append(v, ",");
    append(v, s);
}
// Leading and trailing blanks and tabs removed, inner runs made one blank.
std::string compress(const char *s) {
    std::string out;
    bool blank = false;
    for (; *s != '\0'; ++s) {
        if (*s == ' ' || *s == '\t') {
            // A blank is only remembered here and is written when the next visible character
            // comes. That drops trailing blanks, and the test of out drops leading ones: "  a \t b
            // " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += *s;
    }
    return out;
}
// A number ending at a blank or the end; false when the text is not one.
bool number_to_blank(const char *s, long *n) {
    // "100 blocks" gives 100, while "100k", "-5" and an empty text fail. Signs are refused with
    // every other non-digit, so a number returned here is never negative.
    std::string t = compress(s);
    const size_t sp = t.find(' ');
    if (sp != std::string::npos) t.resize(sp);
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    *n = std::strtol(t.c_str(), nullptr, 10);
    return true;
}
// The whole text (blanks compressed) as a number.
bool whole_number(const char *s, long *n) {
    // Unlike number_to_blank(), trailing words are an error: "100 blocks" fails, because the blank
    // left inside the text is not a digit.
    const std::string t = compress(s);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *n = std::strtol(t.c_str(), nullptr, 10);
    return true;
}

// The attribute index of a name, or -1 when it is not configured.
int32_t attribute_index(const char *name) {
    // Looks the name up in the configured hash and turns the one-based table position into an
    // attribute index. A negative reference counts by its absolute value, and an index outside
    // ATTRS is treated as not configured.
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->ldap_attr_name_hash == nullptr) return -1;
    vstring key{};
    size_t n = std::strlen(name);
    const char *semi = std::strchr(name, ';');
    // Options after a semicolon are cut off before the lookup, so "cn;lang-en" is found as "cn". A
    // semicolon in first or last place is left in the name. Because of the cut, several names of
    // one entry can share an index and fill more than one slot.
    if (semi != nullptr && semi > name && static_cast<size_t>(semi - name) < n - 1) n = static_cast<size_t>(semi - name);
    if (n > static_cast<size_t>(vstring::capacity)) return -1;
    std::memcpy(key.body, name, n);
    key.length = static_cast<int32_t>(n);
    sy_tableindex at = 0;
    if (sy_find(&key, m->ldap_attr_name_hash, m->ldap_attr_name_hash_size, sy_oldsym, &at,
                m->ldap_attr_name_hash_size) != sy_success ||
        at < 1 || at > static_cast<sy_tableindex>(m->ldap_attr_name_hash_size))
        return -1;
    int32_t r = m->ldap_attr_name_reference[at - 1];
    if (r < 0) r = -r;
    return r < ATTRS ? r : -1;
}

// Clearing the pointer makes a second call harmless. That matters because lookup_guard::release()
// can run twice for one lookup, once from finish and once from the destructor.
void free_domain_filter(mm_domain_arguments *d) {
    if (d->filter != nullptr) dmap_free_values(d->filter);
    d->filter = nullptr;
}

// The state of one lookup.
struct frame {
    mm_context *context;
    const vstring *xadr;
    const vstring *mbox;
    vstring *subaddress;
    // Zero for a normal lookup. When it is nonzero, handlers that would change the message or its
    // context, such as capture, filters and solicitation checks, do nothing, and the group posting
    // checks are jumped over.
    int32_t expanding;
    int32_t *set_holdit;
    mm_alias_arguments *a;
    mm_domain_arguments d{};
    mm_url_ldap_data *ld = nullptr;
    int32_t uind = 0;
    // Names found in the current entry, by attribute index and slot. The frame owns them until
    // clear_entry_state() frees them, apart from the hold_status marker.
    char *attr_list[ATTRS][SLOTS]{};
    // The low 24 bits are the kind chosen from the object classes: zero is no usable kind, odd is
    // a user and even is a group. KIND_NO may be set above them.
    int32_t kind = 0;
    int32_t result = 0;
    // Combination of the POLICY_ bits.
    int32_t policy_flags = 0;
    // Zero turns an otherwise good status into a refusal at the end of the lookup.
    int32_t expand_ok = 1;
    // State of the "TOMODERATOR" action. 0: not asked for; 1: asked for and nothing refused so
    // far; 2: a sender check refused the post; 3: authentication or the "OR" group of checks
    // failed, so the post goes to the moderators without asking whether the sender is one of them.
    int32_t reject_to_moderator = 0;
    // Delivery option bits that depend on the start and end dates. vacation_date() clears it once
    // a date has switched them off.
    int32_t time_options = 0;
    // The working values of the filter and automatic-reply attributes (41-49).
    orve::dirfilter::values fv;
    mm_sieve **sieve = nullptr;
    std::string sender_domain; // canonical domain of the sender, found when first needed
    bool sender_domain_known = false;
    // The address the message should go to when the result is MM_ALIAS_MODERATE. At the end of the
    // lookup it becomes the alias line and the status becomes found.
    vstring moderator_address{};
    std::string mail_address;
    bool mail_host_seen = false;
    mm_header_trim_record *original_trim = nullptr;
    vstring preferred_language{};
    std::string xadr_domain; // canonical domain of xadr, found when first needed
    bool xadr_domain_known = false;
    // Capture addresses of a fresh result for the reverse cache entries; its holder count is
    // the generation word of the first node, changed under the reverse cache's mutex.
    vstringl *capture_list = nullptr;

    bool user() const { return (kind & 0xffffff) != 0 && (kind & 1) != 0; }
    bool group() const { return (kind & 0xffffff) != 0 && (kind & 1) == 0; }
    bool fresh() const { return (policy_flags & POLICY_FRESH) != 0; }
    // Keeps the address and changes only the host: xadr becomes the replacement address and
    // mailhost says where to send it. use_mailhost of 1 also makes the lookup close its URL
    // context at the end, as no members will be read from the entry.
    void redirect_host(const char *host) {
        set(&a->mailhost, host);
        a->use_mailhost = 1;
        moderator_address = *xadr;
        result = MM_ALIAS_MODERATE;
    }
    void trace_status(const char *line) const {
        if (tracing(context)) debug_write_line("%s", line);
    }
};

// ---- domain information ----

bool opt_set(const vstring &v) {
    return v.length > 0;
}
std::string opt_name(const vstring &v) {
    return text(v);
}

// Null covers an option that is not configured, a failed lookup and an attribute without values,
// so callers need one test. read_domain() copies what it needs from the returned text before it
// releases the domain entry.
const char *first_value(dmap_entry *e, const vstring &option, int selector = 1) {
    if (!opt_set(option)) return nullptr;
    char **values = nullptr;
    if (dmap_get_values(e, opt_name(option).c_str(), &values, selector, 0) != 0 || values == nullptr ||
        values[0] == nullptr)
        return nullptr;
    return values[0];
}

// Finds the domain from the DN of the search result and copies its settings into f.d and the alias
// arguments. Once a domain entry has been located it is released on both ways out, and so is the
// DN text, so nothing that points into them may be kept.
void read_domain(frame &f, LDAPMessage *result) {
    const mm_master_record *m = mm_master_table;
    char *dn = nullptr;
    if (m == nullptr || LdPool_Get_DN(result, &dn) != 0 || dn == nullptr) return;
    dmap_entry *e = nullptr;
    if (mm_environment.dmap != nullptr &&
        dmap_locate_basedn(static_cast<dmap_map *>(mm_environment.dmap), dn, static_cast<int>(std::strlen(dn)), &e,
                           0, 0, 0, 0, 0) == 0) {
        const char *ms = first_value(e, m->ldap_domain_attr_mstatus);
        if (ms != nullptr && *ms == '\0') ms = nullptr;
        // An "unused" domain is left before anything is copied. host_domain stays unset and the
        // preset values of f.d remain in force.
        if (ms != nullptr && ieq(ms, "unused")) {
            dmap_release_domain(e, 0);
            ldap_memfree(dn);
            return;
        }
        const char *canonical = dmap_get_canonical_name(e, 0);
        const char *plain = dmap_get_domain_name(e, 0);
        // The canonical name is used unless there is none or the configuration asks for the host
        // as it was matched; then the plain domain name is used.
        if (canonical == nullptr || (m->domain_uplevel & MM_UPLEVEL_MATCHED_HOST) != 0) canonical = plain;
        set(&f.a->host_domain, canonical != nullptr ? canonical : "");
        if (ms != nullptr) set(&f.d.mstatus, ms);
        if (opt_set(m->ldap_domain_attr_uid_separator) && !ieq(f.a->host_domain, text(m->ldap_default_domain).c_str())) {
            const char *s = first_value(e, m->ldap_domain_attr_uid_separator);
            // Only the first character is used. The value 1 stands for no separator, which is why
            // uid() acts on values above 1. The configured default domain skips this block and
            // keeps the value it had.
            f.d.separator = s != nullptr && *s != '\0' ? static_cast<unsigned char>(*s) : 1;
        }
        if (const char *s = first_value(e, m->ldap_domain_attr_smarthost); s != nullptr && *s != '\0')
            set(&f.d.smarthost, s);
        if (const char *s = first_value(e, m->ldap_domain_attr_istatus, 1); s != nullptr && *s != '\0')
            set(&f.d.istatus1, s);
        if (const char *s = first_value(e, m->ldap_domain_attr_istatus, 2); s != nullptr && *s != '\0')
            set(&f.d.istatus2, s);
        // The built address is a default and is replaced when the domain has a report address of
        // its own.
        if (opt_set(m->ldap_domain_attr_report_address)) {
            set(&f.d.postmaster, ("postmaster@" + std::string(plain != nullptr ? plain : "")).c_str());
            if (const char *s = first_value(e, m->ldap_domain_attr_report_address); s != nullptr && *s != '\0')
                set(&f.d.postmaster, s);
        }
        if (opt_set(m->ldap_domain_attr_blocklimit)) {
            const char *s = first_value(e, m->ldap_domain_attr_blocklimit);
            const long n = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
            // Missing, zero, negative or non-numeric text means no limit, and so does a number
            // above MM_UNLIMITED.
            f.d.blocklimit = n < 1 || n > MM_UNLIMITED ? MM_UNLIMITED : static_cast<int32_t>(n);
        }
        if (const char *s = first_value(e, m->ldap_domain_attr_disk_quota)) set(&f.d.domain_disk_quota, s);
        if (const char *s = first_value(e, m->ldap_domain_attr_message_quota)) set(&f.d.domain_message_quota, s);
        // Joins all values of one option with commas. With a null_optin the values are opt-ins:
        // they are taken as they stand, and one equal to the configured null value is passed over.
        // Without it the blanks are compressed.
        auto all = [&](const vstring &option, vstring *out, const vstring *null_optin) {
            char **values = nullptr;
            if (!opt_set(option) || dmap_get_values(e, opt_name(option).c_str(), &values, 1, 0) != 0 || values == nullptr)
                return;
            for (char **v = values; *v != nullptr; ++v) {
                const std::string t = null_optin != nullptr ? std::string(*v) : compress(*v);
                if (null_optin != nullptr) {
                    if (ieq(*null_optin, t.c_str())) continue;
                    // Moves the list from unset (-1) to set, even if the value is empty.
                    // domain_optins() relies on -1 to tell a domain without opt-ins. A domain with
                    // nothing but null values never gets here and stays at -1.
                    if (out->length < 0) out->length = 0;
                }
                if (!t.empty()) append_list(out, t);
            }
        };
        all(m->ldap_domain_attr_conversion_tag, &f.d.conversion_tag, nullptr);
        all(m->ldap_domain_attr_src_conv_tag, &f.d.source_conversion_tag, nullptr);
        for (int i = 0; i < 4 && i < MM_SPAMFILTER_SLOTS; ++i)
            all(m->ldap_domain_attr_optin[i], &f.d.optin[i], &m->spamfilter_null_optin[i]);
        if (const char *s = first_value(e, m->ldap_domain_attr_presence)) set(&f.d.presence, s);
        if (const char *s = first_value(e, m->ldap_domain_attr_autosecretary)) set(&f.d.autosecretary, s);
        if (const char *s = first_value(e, m->ldap_domain_attr_nosolicit)) set(&f.d.nosolicit, s);
        if (opt_set(m->ldap_domain_attr_filter)) {
            // The call below overwrites the pointer, so values from an earlier read go first. A
            // copy is taken because the filter is compiled much later in the attribute scan, after
            // this domain entry has been released.
            free_domain_filter(&f.d);
            dmap_get_values_copy(e, opt_name(m->ldap_domain_attr_filter).c_str(), &f.d.filter, 0, 1, 0);
        }
        dmap_release_domain(e, 0);
    }
    ldap_memfree(dn);
}

// The domain status check after the entry kind is known.
void domain_status(frame &f) {
    // The two istatus values are tested before mstatus, and "deleted" in either outranks other
    // inactive values: "inactive" with "deleted" gives the deleted status. An mstatus that is not
    // recognized counts as inactive, not as active.
    const vstring &s1 = f.d.istatus1, &s2 = f.d.istatus2;
    if ((s1.length > 0 && !ieq(s1, "active")) || (s2.length > 0 && !ieq(s2, "active"))) {
        if (ieq(s1, "deleted") || ieq(s2, "deleted")) {
            f.result = MM_ALIAS_DELETED_USER;
            f.trace_status("  Domain is deleted\n");
        } else {
            f.result = MM_ALIAS_INACTIVE_USER;
            f.trace_status("  Domain is inactive\n");
        }
        return;
    }
    const vstring &ms = f.d.mstatus;
    if (ms.length <= 0 || ieq(ms, "active")) return;
    if (ieq(ms, "deleted") || ieq(ms, "removed"))
        f.result = MM_ALIAS_DELETED_USER;
    else if (ieq(ms, "disabled"))
        f.result = f.user() ? MM_ALIAS_DISABLED_USER : MM_ALIAS_DISABLED_GROUP;
    else if (ieq(ms, "overquota"))
        f.result = MM_ALIAS_OVER_QUOTA;
    else if (ieq(ms, "hold"))
        f.redirect_host("hold-daemon");
    else
        f.result = MM_ALIAS_INACTIVE_USER;
}

// The domain solicitation check; false when it refused.
bool domain_solicit(frame &f) {
    // Passes when the domain sets no pattern, during an expansion and without a context.
    // mm_nosolicit is set before the check, so the context records that a pattern applied whatever
    // the outcome.
    if (f.d.nosolicit.length <= 0 || f.expanding != 0 || f.context == nullptr) return true;
    f.context->mm_nosolicit = true;
    if (mm_check_nosolicit_vstring(&f.context->mm_solicit, &f.d.nosolicit, &f.a->error_text) == 0) {
        f.result = MM_ALIAS_NO_SOLICITING;
        return false;
    }
    return true;
}

// Merges the domain's opt-ins into those already collected. Carryover bit 1 first drops what was
// added since optin_save, and bit 2 does so only when the domain has a value of its own.
void domain_optins(frame &f) {
    const int32_t carry = mm_master_table != nullptr ? mm_master_table->optin_user_carryover : 0;
    for (int n = 0; n < 4 && n < MM_SPAMFILTER_SLOTS; ++n) {
        const bool has = f.d.optin[n].length != -1;
        // Values are only ever appended here, so cutting back to the saved length restores the
        // earlier list. With a saved length of 1 and the list "a,b", the cut leaves "a".
        if ((carry & 1) != 0 || (has && (carry & 2) != 0))
            if (f.a->optin[n].length > f.a->optin_save[n]) f.a->optin[n].length = f.a->optin_save[n];
        if (!has) continue;
        if (f.a->optin[n].length == -1) f.a->optin[n].length = 0;
        if (f.a->optin[n].length > 0 && f.d.optin[n].length > 0) append(&f.a->optin[n], ",");
        append(&f.a->optin[n], text(f.d.optin[n]));
    }
}

// A size limit in blocks against the message's expected size; false when it is exceeded.
bool apply_blocklimit(frame &f, long limit, int32_t over) {
    // Zero or less means no limit. The message's expected size is tested at once, and a limit that
    // passes is also stored in the context.
    if (limit <= 0 || f.context == nullptr) return true;
    if (f.context->mm_expectedblocks > limit) {
        f.result = over;
        return false;
    }
    // The smallest limit wins. With 500 stored, a limit of 200 replaces it and a later 300 changes
    // nothing. A stored value of zero or less counts as none yet.
    if (f.context->mm_blocklimit > limit || f.context->mm_blocklimit <= 0)
        f.context->mm_blocklimit = static_cast<int32_t>(limit);
    return true;
}

// ---- the handlers ----

enum class go { on, stop, jump };

// What a handler or a follow-up tells the scan in process_entry(): go to the next step, end the
// entry, or continue at index `to`. A stop or jump from a handler also skips the follow-up of the
// same index.
struct step {
    go how = go::on;
    int32_t to = 0;
};

bool reprocessing(const frame &f) {
    return f.context != nullptr && f.context->mm_reprocessing != 0;
}

// Finds the entry's kind by counting votes. Each known class votes for the kinds packed into its
// reference, four bits apiece, and the lowest kind whose required count is reached wins. Unknown,
// empty or overlong class names are passed over.
step object_classes(frame &f, char **values) {
    const mm_master_record *m = mm_master_table;
    int32_t counters[16]{};
    for (char **v = values; *v != nullptr; ++v) {
        const std::string c = compress(*v);
        if (m == nullptr || m->ldap_object_class_hash == nullptr || c.empty() || c.size() > 256) continue;
        vstring key{};
        set(&key, c.c_str());
        sy_tableindex at = 0;
        if (sy_find(&key, m->ldap_object_class_hash, m->ldap_object_class_hash_size, sy_oldsym, &at,
                    m->ldap_object_class_hash_size) != sy_success ||
            at < 1)
            continue;
        // A reference of 0x21 adds one to counters 1 and 2. Zero nibbles are gaps and add nothing.
        for (uint32_t r = static_cast<uint32_t>(m->ldap_object_class_reference[at - 1]); r != 0; r >>= 4)
            if ((r & 15) != 0) counters[r & 15]++;
    }
    // A kind with a required count of zero is switched off and never chosen. If kind 1 needs two
    // classes and the entry has only one of them, the loop goes on to kind 2.
    for (int32_t k = 1; k <= 14 && m != nullptr; ++k)
        if (m->ldap_object_class_counts[k] > 0 && m->ldap_object_class_counts[k] <= counters[k]) {
            f.kind = k;
            break;
        }
    return {};
}

// Serves both user statuses; the mail status knows more words than the plain one. A refusal that
// is already set, such as one from the domain, is kept. A word that is not known makes the user
// inactive.
step user_status(frame &f, char **v, bool mail) {
    if (!f.user() || f.result < 0) return {};
    const char *s = v[0];
    if (ieq(s, "active")) return {};
    if (ieq(s, "deleted") || (mail && ieq(s, "removed")))
        f.result = MM_ALIAS_DELETED_USER;
    else if (mail && ieq(s, "disabled"))
        f.result = MM_ALIAS_DISABLED_USER;
    else if (mail && ieq(s, "overquota"))
        f.result = MM_ALIAS_OVER_QUOTA;
    else if (mail && ieq(s, "hold"))
        f.attr_list[MM_LDAP_DELIVERY_OPTION][0] = hold_status;
    else
        f.result = MM_ALIAS_INACTIVE_USER;
    return {};
}

// The counterpart of user_status() for groups. "hold" redirects the whole group to the hold host
// instead of changing its delivery option, and "overquota" has no meaning here, so it falls
// through to the inactive status.
step group_status(frame &f, char **v, bool mail) {
    if (!f.group() || f.result < 0) return {};
    const char *s = v[0];
    if (ieq(s, "active")) return {};
    if (ieq(s, "deleted") || (mail && ieq(s, "removed")))
        f.result = MM_ALIAS_DELETED_GROUP;
    else if (mail && ieq(s, "disabled"))
        f.result = MM_ALIAS_DISABLED_GROUP;
    else if (mail && ieq(s, "hold")) {
        f.redirect_host("hold-daemon");
    } else
        f.result = MM_ALIAS_INACTIVE_GROUP;
    return {};
}

// Returns true when the handler kept the values.
bool uid(frame &f, char **v, step *s) {
    const mm_master_record *m = mm_master_table;
    char *u = v[0];
    // Cuts the value in place at the separator. With "%" as separator, "jo%site" becomes "jo".
    if (f.d.separator > 1) {
        char *sep = std::strchr(u, static_cast<char>(f.d.separator));
        if (sep != nullptr) *sep = '\0';
    }
    size_t n = std::strlen(u);
    while (n > 0 && (u[n - 1] == ' ' || u[n - 1] == '\t')) u[--n] = '\0';
    // A uid that is empty after trimming, or that holds a character from the configured invalid
    // set, stops the entry as an unknown user. The values are then not kept and process_entry()
    // frees them.
    bool bad = n == 0;
    for (size_t i = 0; i < n && !bad && m != nullptr; ++i)
        bad = mm_char_set_has(m->ldap_uid_invalid_chars, static_cast<unsigned char>(u[i]));
    if (bad) {
        f.result = MM_ALIAS_UNKNOWN_USER;
        *s = {go::stop, 0};
        return false;
    }
    // The URL context takes over the value array, so the array it held before must be freed first.
    if (f.ld->ld_uid_vals != nullptr) ldap_value_free(f.ld->ld_uid_vals);
    f.ld->ld_uid_vals = v;
    return true;
}

// Turns the option names into bits of ld_k, bit k for configured option k. Each value takes the
// first of the 20 options that fits both its name and the entry's kind; a value that fits none is
// ignored.
step delivery_options(frame &f, char **values) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return {};
    for (char **v = values; *v != nullptr; ++v) {
        for (int32_t k = 0; k < 20; ++k) {
            const mm_delivery_option &o = m->delivery_options[k];
            if (o.dname.length <= 0) continue;
            const bool applies = (o.otype & (OPT_USER | OPT_GROUP)) == 0 ||
                                 (f.user() ? (o.otype & OPT_USER) != 0 : (o.otype & OPT_GROUP) != 0);
            if (!applies || static_cast<size_t>(o.dname.length) != std::strlen(*v) ||
                strncasecmp(o.dname.body, *v, static_cast<size_t>(o.dname.length)) != 0)
                continue;
            f.ld->ld_k |= 1 << k;
            if ((o.otype & OPT_REPROCESS) != 0) f.policy_flags |= POLICY_REPROCESS;
            if ((o.otype & OPT_NOHOST) == 0) f.policy_flags |= POLICY_HOST;
            if ((o.otype & OPT_TIMED) != 0) f.time_options |= 1 << k;
            if ((o.otype & OPT_HOLD) != 0) {
                f.ld->ld_h |= 1 << k;
                // Coming across a hold option while reprocessing means that the message is still
                // to be held, so the scan ends instead of delivering it.
                if (reprocessing(f)) {
                    f.result = MM_ALIAS_STILL_HELD;
                    return {go::stop, 0};
                }
            }
            // Assigned rather than combined, so at most one option is the automatic-reply option
            // and the last one named wins. default_option() and vacation_date() compare this bit
            // with ld_k.
            if ((o.otype & OPT_AUTOREPLY) != 0 && f.expanding == 0) f.fv.autoreply_options = 1 << k;
            break;
        }
    }
    return {};
}

// An ISO 8601 basic date-time (local time without "Z") as seconds since the epoch.
bool iso_time(const char *s, time_t *out) {
    // Year, month and day are required; hours, minutes and seconds default to zero. "20240131" is
    // midnight on that day, and "20240131235959Z" is one second before the next day in UTC.
    const std::string t = compress(s);
    struct tm tm{};
    int y, mo, d, h = 0, mi = 0, se = 0;
    if (std::sscanf(t.c_str(), "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &se) < 3) return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // Lets mktime work out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    *out = !t.empty() && (t.back() == 'Z' || t.back() == 'z') ? timegm(&tm) : mktime(&tm);
    return *out != static_cast<time_t>(-1);
}

// A start date must have been reached and an end date must still lie ahead. A date that fails
// this, or cannot be read, switches off the timed options. The delivery options must have been
// handled before, since they fill time_options.
void vacation_date(frame &f, char **v, bool start) {
    if (f.time_options == 0) return;
    time_t when = 0;
    const time_t now = time(nullptr);
    const bool ok = iso_time(v[0], &when) && (start ? when <= now : when > now);
    if (ok) return;
    // Removes the timed bits. With ld_k at 5 and time_options at 4, ld_k becomes 1. Clearing
    // time_options below makes the other date of the pair do nothing.
    f.ld->ld_k &= ~f.time_options;
    if ((f.fv.autoreply_options & f.time_options) != 0) f.fv.autoreply_options = 0;
    f.time_options = 0;
}

// Runs after the end date, when the dates have removed what they can. An entry left without
// options gets option 0 for a user or option 1 for a group, so ld_k is 1 or 2.
void default_option(frame &f) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return;
    if (f.ld->ld_k == 0) {
        const int32_t k = f.user() ? 0 : 1;
        f.ld->ld_k = 1 << k;
        if ((m->delivery_options[k].otype & OPT_NOHOST) == 0) f.policy_flags |= POLICY_HOST;
    }
    // The automatic reply does not count as delivery when there is another option: ld_k 5 with
    // reply bit 4 becomes 1, while the reply stays recorded in f.fv. A reply option that stands
    // alone keeps its bit.
    if (f.fv.autoreply_options != 0 && (f.ld->ld_k & ~f.fv.autoreply_options) != 0) f.ld->ld_k &= ~f.fv.autoreply_options;
}

bool local_host(const char *host) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return false;
    if (ieq(m->ldap_localhost, host)) return true;
    for (const vstring &h : m->ldap_hostaliaslist) {
        // The first empty element ends the list of host aliases.
        if (h.length <= 0) break;
        if (ieq(h, host)) return true;
    }
    return false;
}

// Decides whether the entry's mail belongs on another host. use_mailhost becomes 1 for a foreign
// host and -1 for one of this system's names. An empty value leaves it at zero, which
// mail_host_follow() treats as no mail host.
step mail_host(frame &f, char **v) {
    if (f.expanding == MM_EXPAND_FULL) return {};
    set(&f.a->mailhost, v[0]);
    f.mail_host_seen = true;
    if (f.a->mailhost.length > 0) f.a->use_mailhost = local_host(v[0]) ? -1 : 1;
    // The host does not matter when no chosen option is tied to it or when a routing address will
    // take the message. Setting -1 keeps the entry here. POLICY_HOST must therefore be final by
    // now, including the default option.
    if ((f.policy_flags & POLICY_HOST) == 0 || f.a->routing_address.length > 0) {
        if (f.a->mailhost.length > 0) f.a->use_mailhost = -1;
        f.trace_status("  Delivery/routing options not mailhost-specific.\n");
        return {};
    }
    if (f.a->use_mailhost == 1) {
        f.moderator_address = *f.xadr;
        f.result = MM_ALIAS_MODERATE;
        return {go::stop, 0};
    }
    return {};
}

// Runs with or without the attribute. A routing address wins over everything else. Then a user
// with no mail host goes to the domain's smart host, or is refused with -10 if there is none. A
// group without a mail host carries on.
step mail_host_follow(frame &f) {
    if (f.a->routing_address.length > 0) {
        f.moderator_address = f.a->routing_address;
        f.result = MM_ALIAS_MODERATE;
        return {go::stop, 0};
    }
    if (f.user() && f.a->use_mailhost == 0) {
        if (f.d.smarthost.length > 0) {
            f.redirect_host(text(f.d.smarthost).c_str());
        } else {
            f.result = -10;
        }
        return {go::stop, 0};
    }
    // Marks both quotas as not seen. The quota follow-up relies on the negative length to tell a
    // missing quota from one the entry gave.
    f.a->disk_quota.length = -1;
    f.a->message_quota.length = -1;
    f.a->domain_disk_quota = f.d.domain_disk_quota;
    f.a->domain_message_quota = f.d.domain_message_quota;
    return {};
}

// The entry's own answer replaces what the delivery options asked for, so their REPROCESS bit is
// cleared first. "yes" defers unless this already is the reprocessing run, and "no" also shuts out
// the configured default for groups.
step defer(frame &f, char **v) {
    f.policy_flags &= ~POLICY_REPROCESS;
    if (ieq(v[0], "yes")) {
        *f.set_holdit |= MM_HOLDIT_REPROCESS;
        if (!reprocessing(f) && f.expanding == 0) {
            f.result = MM_ALIAS_REPROCESS;
            return {go::stop, 0};
        }
    } else if (ieq(v[0], "no")) {
        f.kind |= KIND_NO;
    }
    return {};
}

// Settles deferral and is the gate to the group's posting checks. It also resets the "TOMODERATOR"
// state, so it has to run before the policy attributes that set it.
step defer_follow(frame &f) {
    f.reject_to_moderator = 0;
    // An expansion jumps over the posting checks: a group goes on with its member lists at 62, any
    // other entry with the expandability attribute at 72.
    if (f.expanding != 0) return {go::jump, f.group() ? 62 : 72};
    if ((f.policy_flags & POLICY_REPROCESS) != 0) {
        *f.set_holdit |= MM_HOLDIT_REPROCESS;
        if (!reprocessing(f)) {
            f.result = MM_ALIAS_REPROCESS;
            f.trace_status("  Group processing deferred\n");
            return {go::stop, 0};
        }
        return {};
    }
    // A user whose options ask for no reprocessing is finished here, with the result it already
    // has. What follows concerns groups.
    if (f.user()) return {go::stop, 0};
    if ((f.kind & KIND_NO) == 0 && mm_master_table != nullptr && mm_master_table->defer_group_processing != 0) {
        *f.set_holdit |= MM_HOLDIT_REPROCESS;
        if (!reprocessing(f)) {
            f.result = MM_ALIAS_REPROCESS;
            return {go::stop, 0};
        }
    }
    return {};
}

// Reads comma-separated requirements from every value. An unknown word refuses the post rather
// than being ignored. Blanks are not trimmed, so in "AUTH_REQ, OR" the second element is unknown
// and refuses; an empty element does the same.
step policy(frame &f, char **values) {
    for (char **v = values; *v != nullptr; ++v) {
        const std::string all = *v;
        size_t start = 0;
        for (;;) {
            const size_t comma = all.find(',', start);
            const std::string el = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (ieq(el.c_str(), "SMTP_AUTH_REQUIRED") || ieq(el.c_str(), "AUTH_REQ")) {
                const bool met = f.context != nullptr &&
                                 (f.context->mm_log_misc.saslused || (f.context->mm_delivery_flags & 512) != 0);
                if (met) {
                    f.policy_flags |= POLICY_AUTH;
                } else if (f.reject_to_moderator > 0) {
                    // With "TOMODERATOR" in force a missing authentication does not refuse. State
                    // 3 makes the later sender checks return at once and moderators() pass the
                    // post on.
                    f.reject_to_moderator = 3;
                    return {};
                } else {
                    f.result = MM_ALIAS_NOT_AUTHORIZED;
                    return {go::stop, 0};
                }
            } else if (ieq(el.c_str(), "PASSWORD_REQUIRED") || ieq(el.c_str(), "PASSWD_REQUIRED") ||
                       ieq(el.c_str(), "PASSWD_REQ")) {
                // Only records the demand. passwords() clears the bit when the group has a
                // password attribute, and the follow-up of that index refuses if the bit is still
                // set.
                f.policy_flags |= POLICY_PASSWORD;
            } else if (ieq(el.c_str(), "OR")) {
                // Replaces the configured default. It must come before the sender checks, since
                // not_allowed() reads it to choose between a pending failure and a refusal.
                f.a->orclauses = 1;
            } else if (ieq(el.c_str(), "AND")) {
                f.a->orclauses = 0;
            } else if (!ieq(el.c_str(), "NO_REQUIREMENTS")) {
                f.result = MM_ALIAS_NOT_AUTHORIZED;
                return {go::stop, 0};
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return {};
}

// ---- posting checks of groups ----

constexpr int32_t CHECK_CANT_URL = 0x8000, CHECK_AUTH_URL = 0x4000, CHECK_CANT_DOMAIN = 0x2000,
                  CHECK_AUTH_DOMAIN = 0x1000, CHECK_MODERATOR = 0x20000;
// Sender, moderator and errors-to lists are opened with the lock check, so that a list being
// updated (its "-LOCKED" twin exists) gives -1 rather than a half-written member list.
constexpr int32_t LIST_OPEN = 0x5000 | MM_URL_FILE_LOCK_CHECK, LINE_OPEN = 1024,
                  ERRORS_TO_OPEN = 0x1600 | MM_URL_FILE_LOCK_CHECK;

// An address rendered as local part "@" domain (or the domain alone); empty when it does not
// parse or is empty.
std::string render(mm_context *c, const vstring &address, bool domain_only) {
    // Parsing both sides and writing them out in one form makes the comparison depend on the
    // address alone, not on how it was written. Only the first mailbox of the list counts. The
    // tree is disposed of on every path that obtained one.
    if (address.length <= 0) return std::string();
    bigvstring big{};
    biginitstring(&big, address.body, address.length);
    ap_address_list *tree = mmc_address_to_tree(c, &big, nullptr, 0, 0, 0, false);
    if (tree == nullptr) return std::string();
    std::string out;
    if (ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(tree); mb != nullptr) {
        vstring local{}, domain{};
        ap_mailbox_ref_to_vstring(&domain, mb, false, ap_part(ap_domain_part));
        if (domain_only) {
            out = text(domain);
        } else {
            ap_mailbox_ref_to_vstring(&local, mb, false, ap_part(ap_local_part));
            out = text(local);
            if (domain.length > 0) out += "@" + text(domain);
        }
    }
    ap_dispose_address_list(tree);
    return out;
}

// The sender a check compares: see the sender choice of the posting checks.
std::string sender(frame &f, int32_t bit, bool forced_ok, bool domain_only) {
    // Picks one of four sender addresses. The forced sender comes first, but only if the check
    // permits it and the group's authentication demand was met. Then the configuration can choose
    // the original or the canonical return address by the check's bit. The mapped return address
    // is the default.
    const mm_master_record *m = mm_master_table;
    mm_context *c = f.context;
    if (c == nullptr) return std::string();
    const vstring *a = &c->mm_mapped_return_address;
    if (forced_ok && (f.policy_flags & POLICY_AUTH) != 0 && c->mm_forced_sender.length > 0)
        a = &c->mm_forced_sender;
    else if (m != nullptr && (m->use_orig_return & bit) != 0)
        a = &c->mm_return_address;
    else if (m != nullptr && (m->use_canonical_return & bit) != 0)
        a = &c->mm_canonical_return_address;
    return render(c, *a, domain_only);
}

int32_t async_flag(int32_t bit) {
    return mm_master_table != nullptr && (mm_master_table->ldap_use_async & bit) != 0 ? MM_URL_LDAP_ASYNC : 0;
}

// Whether one line read from a list matches the sender.
bool line_matches(frame &f, const bigvstring &line, const std::string &who) {
    vstring v{};
    // A line longer than a vstring is cut before parsing. A line that does not parse gives empty
    // text and matches nobody.
    initstring(&v, line.body, line.length > vstring::capacity ? vstring::capacity : line.length);
    const std::string r = render(f.context, v, false);
    return !r.empty() && strcasecmp(r.c_str(), who.c_str()) == 0;
}

// Searches the lists named by `values` for the sender: 1 matched, 0 no match, -1 a list is
// locked, -2 none could be opened (*opened counts those that could).
int32_t search_lists(frame &f, char **values, const std::string &who, int32_t list_bit, int32_t member_bit,
                     bool nested, int32_t *opened) {
    *opened = 0;
    for (char **v = values; *v != nullptr; ++v) {
        // Goes through the lists in order and stops at the first match. With `nested` set, each
        // line of a list is itself a URL, and the addresses are read from there.
        bigvstring url{};
        biginitstrings(&url, *v);
        int32_t outer = 0;
        const int32_t r = mmc_open_url(f.context, &outer, &url, LIST_OPEN | async_flag(list_bit));
        // A locked list ends the search at once, because a missing match would prove nothing while
        // the list is being rewritten. A match in an earlier list has already returned 1 by then.
        if (r == -4) return -1;
        // A list that cannot be opened is passed over. It matters only if all of them fail, which
        // the opened count shows at the end.
        if (r != 1) continue;
        ++*opened;
        bigvstring line{};
        bool hit = false;
        while (!hit && mmc_read_url(outer, &line) > 0) {
            if (!nested) {
                hit = line_matches(f, line, who);
                continue;
            }
            int32_t inner = 0;
            // Opens a copy, because the call takes a pointer it could write through and `line` is
            // the buffer of the outer read.
            bigvstring lurl = line;
            if (mmc_open_url(f.context, &inner, &lurl, LINE_OPEN | async_flag(member_bit)) != 1) continue;
            bigvstring l2{};
            while (!hit && mmc_read_url(inner, &l2) > 0) hit = line_matches(f, l2, who);
            // The inner context is given back for each line, whether it matched or not, before the
            // next one is opened.
            mmc_close_url(f.context, inner, mm_url_none);
        }
        mmc_close_url(f.context, outer, mm_url_none);
        if (hit) return 1;
    }
    return *opened == 0 ? -2 : 0;
}

// A refusal: to the moderators under "TOMODERATOR", else -2 and stop.
step refuse(frame &f) {
    // Moving from 1 to 2 lets the scan go on to the moderator attribute. The sender checks return
    // at once from state 2 up, so the first refusal is the one that counts.
    if (f.reject_to_moderator == 1) {
        f.reject_to_moderator = 2;
        return {};
    }
    f.result = MM_ALIAS_NOT_AUTHORIZED;
    return {go::stop, 0};
}

// An allowed-list check that found no match: pending under "OR", else a refusal.
step not_allowed(frame &f) {
    // auth_fail_pending is 0 before any allowed check, 1 when one failed under "OR", and -1 once
    // one succeeded. Only 0 changes to 1, so a later failure cannot undo a success. A 1 left at
    // the end of the lookup becomes a refusal.
    if (f.a->orclauses != 0) {
        if (f.a->auth_fail_pending == 0) f.a->auth_fail_pending = 1;
        return {};
    }
    return refuse(f);
}

step disallowed_senders(frame &f, char **values) {
    if (f.reject_to_moderator >= 2) return {};
    const std::string who = sender(f, CHECK_CANT_URL, true, false);
    // A sender without a usable address cannot be cleared of being on the list, so it is refused.
    if (who.empty()) return refuse(f);
    int32_t opened = 0;
    const int32_t r = search_lists(f, values, who, 1024, 2048, true, &opened);
    if (r == -1) {
        f.result = MM_ALIAS_LOCKED;
        return {go::stop, 0};
    }
    if (r == -2) {
        // If none of the lists could be opened the entry gives 0, no usable entry, rather than
        // letting the sender through.
        f.result = 0;
        return {go::stop, 0};
    }
    return r == 1 ? refuse(f) : step{};
}

// The reverse of disallowed_senders(): being found is what lets the sender pass. An unusable
// sender address counts as not found, which under "OR" still leaves the later checks a chance.
step allowed_senders(frame &f, char **values) {
    if (f.reject_to_moderator >= 2) return {};
    const std::string who = sender(f, CHECK_AUTH_URL, true, false);
    if (who.empty()) return not_allowed(f);
    int32_t opened = 0;
    const int32_t r = search_lists(f, values, who, 4096, 8192, true, &opened);
    if (r == -1) {
        f.result = MM_ALIAS_LOCKED;
        return {go::stop, 0};
    }
    if (r == -2) {
        f.result = 0;
        f.trace_status("    No valid lists in auth list check\n");
        return {go::stop, 0};
    }
    if (r == 1) {
        f.a->auth_fail_pending = -1;
        return {};
    }
    return not_allowed(f);
}

bool domain_match(char **values, const std::string &domain) {
    vstring target{};
    set(&target, domain.c_str());
    for (char **v = values; *v != nullptr; ++v) {
        vstring pattern{};
        set(&pattern, *v);
        if (match_wild(&pattern, &target, true, false, '\\', nullptr)) return true;
    }
    return false;
}

step domains(frame &f, char **values, bool allowed) {
    // A sender already found acceptable (-1) skips both domain checks, and a post already bound
    // for the moderators needs no further check.
    if (f.a->auth_fail_pending == -1 || f.reject_to_moderator >= 2) return {};
    const std::string domain = sender(f, allowed ? CHECK_AUTH_DOMAIN : CHECK_CANT_DOMAIN, true, true);
    // An empty sender domain matches nothing, so it passes the disallowed check and fails the
    // allowed one.
    const bool hit = !domain.empty() && domain_match(values, domain);
    if (!allowed) return hit ? refuse(f) : step{};
    if (hit) {
        f.a->auth_fail_pending = -1;
        return {};
    }
    return not_allowed(f);
}

// Splits a comma-separated list into its elements, blanks compressed.
std::vector<std::string> elements(const std::string &list) {
    // "a, b" gives "a" and "b". Empty elements are kept, so an empty list gives one empty element
    // and callers must test for it.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        out.push_back(compress(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start).c_str()));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Passwords are compared only here; neither the group's nor the offered ones are traced.
step passwords(frame &f, char **values) {
    if ((f.policy_flags & POLICY_PASSWORD) == 0) return {};
    // Clearing the bit tells the follow-up of this index that the group did have a password
    // attribute. Had it been missing, the bit would remain and the post be refused.
    f.policy_flags &= ~POLICY_PASSWORD;
    // The comparison belongs to the reprocessing run; the first run only defers the message.
    if (!reprocessing(f)) {
        f.result = MM_ALIAS_REPROCESS;
        return {go::stop, 0};
    }
    for (char **v = values; *v != nullptr; ++v) {
        const std::string want = compress(*v);
        bool matched = false;
        // Each of the group's values must be among the offered passwords, and the first one that
        // is not ends the check.
        if (f.context != nullptr && f.context->mm_auth_password.length > 0) {
            std::vector<std::string> offered = elements(text(f.context->mm_auth_password));
            std::string rest;
            for (const std::string &p : offered) {
                if (!p.empty() && p == want) {
                    matched = true;
                    continue;
                }
                if (!rest.empty()) rest += ", ";
                rest += p;
            }
            if (matched) {
                f.a->auth_fail_pending = -1;
                // A password that was used is taken out of the offered list. With "x, y" offered
                // and "y" wanted, "x" remains. An expansion compares without using anything up.
                if (f.expanding == 0) set(&f.context->mm_auth_password, rest.c_str());
            }
        }
        if (!matched) {
            const step s = not_allowed(f);
            return s;
        }
    }
    return {};
}

// Sends the post to the moderators: their list becomes the first URL member list.
step to_moderators(frame &f, char ***moderators) {
    // The member lists are dropped because the moderators replace the members for this post. The
    // scan stops afterwards, so the group's own lists are not read again.
    for (char ***v : {&f.ld->ld_list_dn_vals, &f.ld->ld_list_rfc822_vals, &f.ld->ld_list_url2_vals}) {
        if (*v != nullptr) ldap_value_free(*v);
        *v = nullptr;
    }
    if (f.ld->ld_list_url1_vals != nullptr) ldap_value_free(f.ld->ld_list_url1_vals);
    f.ld->ld_list_url1_vals = *moderators;
    *moderators = nullptr;
    // The bit of option 1, the same one that default_option() gives a group.
    f.ld->ld_k = 2;
    f.result = 1;
    return {go::stop, 0};
}

// Returns true when the values were kept.
bool moderators(frame &f, char **values, step *out) {
    *out = {};
    // Decides among passing the post, accepting it from a moderator and sending it to the
    // moderators. A failure still pending under "OR" counts as final here if "TOMODERATOR" is in
    // force, and the post goes to them directly.
    if (f.a->auth_fail_pending == 1 && f.reject_to_moderator > 0) {
        f.a->auth_fail_pending = -1;
        f.reject_to_moderator = 3;
    }
    switch (f.reject_to_moderator) {
    // No check refused the post, so the moderators have nothing to decide and the group's members
    // get it.
    case 1:
        return false;
    case 3:
        f.reject_to_moderator = 0;
        *out = to_moderators(f, &values);
        return true;
    case 2:
        // Back to zero, or the follow-up of this index would refuse the post for want of a
        // moderator. A refused sender may still be a moderator, which is tested next.
        f.reject_to_moderator = 0;
        break;
    default:
        break;
    }
    // The forced sender is not permitted here, unlike in the other sender checks.
    const std::string who = sender(f, CHECK_MODERATOR, false, false);
    if (!who.empty()) {
        for (char **v = values; *v != nullptr; ++v) {
            bigvstring url{};
            biginitstrings(&url, *v);
            int32_t index = 0;
            const int32_t r = mmc_open_url(f.context, &index, &url, LIST_OPEN | async_flag(16384));
            if (r == -4) {
                f.result = MM_ALIAS_LOCKED;
                *out = {go::stop, 0};
                return false;
            }
            // A moderator list that cannot be opened is an error, whereas search_lists() passes
            // over such a list.
            if (r != 1) {
                f.result = MM_ALIAS_FILE_ERROR;
                *out = {go::stop, 0};
                return false;
            }
            bigvstring line{};
            bool hit = false;
            while (!hit && mmc_read_url(index, &line) > 0) hit = line_matches(f, line, who);
            mmc_close_url(f.context, index, mm_url_none);
            if (hit) {
                // Status 2 tells the caller that the sender is a moderator. The values are not
                // kept, and the scan goes on to the real member lists.
                if (f.result == 1) f.result = MM_ALIAS_MODERATION_OK;
                return false;
            }
        }
    }
    *out = to_moderators(f, &values);
    return true;
}

// The first line of the list becomes the new envelope sender. A list that cannot be opened leaves
// the sender and the receipts alone, and a locked one stops the entry.
void errors_to(frame &f, char **values, step *out) {
    bigvstring url{};
    biginitstrings(&url, values[0]);
    int32_t index = 0;
    const int32_t r = mmc_open_url(f.context, &index, &url, ERRORS_TO_OPEN);
    if (r == -4) {
        f.result = MM_ALIAS_LOCKED;
        *out = {go::stop, 0};
        return;
    }
    if (r != 1) return;
    bigvstring line{};
    if (mmc_read_url(index, &line) > 0) {
        initstring(&f.a->envelope_from, line.body, line.length > vstring::capacity ? vstring::capacity : line.length);
        f.a->new_envelope_from = 1;
    }
    mmc_close_url(f.context, index, mm_url_none);
    // Once the list was opened, success receipts are exchanged for their suppressed form and the
    // general suppression bit is set, even if the list held no line.
    if ((f.a->delivery_receipt & MM_RECEIPT_SUCCESS) != 0)
        f.a->delivery_receipt = (f.a->delivery_receipt & ~MM_RECEIPT_SUCCESS) | MM_RECEIPT_SUCCESS_SUPPRESSED;
    f.a->delivery_receipt |= MM_RECEIPT_SUPPRESSED;
}

// The alias's own header trim record, made private before the first change.
he_header_options *private_trim(frame &f, mm_header_trim_record *original) {
    // Trim options inherited from outside must not change for one group. While header_trim is
    // still the original, a new record is made; after the first change it differs from the
    // original and is used again. A new record is linked into the context's chain.
    if (f.a->header_trim != nullptr && f.a->header_trim != original) return f.a->header_trim->trim;
    auto *t = static_cast<mm_header_trim_record *>(std::calloc(1, sizeof(mm_header_trim_record)));
    if (t == nullptr) orve::raise_fatal(1, "no memory for a header trimming record");
    he_init_options(&t->trim);
    t->link = f.context->mm_last_header_trim;
    f.context->mm_last_header_trim = t;
    f.a->header_trim = t;
    return t->trim;
}

void header_changes(frame &f, char **values, bool add, mm_header_trim_record *original) {
    if (f.context == nullptr) return;
    he_header_options *o = private_trim(f, original);
    for (char **v = values; *v != nullptr; ++v) {
        const char *colon = add ? std::strchr(*v, ':') : nullptr;
        // An addition needs "Label: text", and a value without a colon is skipped. For a removal
        // the whole value is the label.
        if (add && colon == nullptr) continue;
        vstring label{};
        initstring(&label, *v, static_cast<int32_t>(add ? colon - *v : static_cast<long>(std::strlen(*v))));
        const he_line_types type = he_find_label(&label);
        if (!add) {
            o->headers[type].maxlines = -1;
            continue;
        }
        const char *t = colon + 1;
        while (*t == ' ' || *t == '\t') ++t;
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        initstrings(&node->val, t);
        node->link = nullptr;
        // New lines go to the end of the chain, so added headers keep the order of the values.
        vstringl **tail = &o->headers[type].addin;
        while (*tail != nullptr) tail = &(*tail)->link;
        *tail = node;
    }
}

// ---- addresses, capture and the reverse cache ----

bool reverse_wanted(const frame &f) {
    // A cached result had its addresses entered when it was fresh, so they are not entered again.
    return f.fresh() && mm_master_table != nullptr && mm_master_table->reverse_url.length > 0;
}

std::string canonical_domain(const std::string &address) {
    vstring a{}, d{};
    set(&a, address.c_str());
    mm_cat_canonicalize_domain(&d, &a);
    return text(d);
}

const std::string &xadr_domain(frame &f) {
    if (!f.xadr_domain_known) {
        f.xadr_domain = canonical_domain(text(*f.xadr));
        f.xadr_domain_known = true;
    }
    return f.xadr_domain;
}

void add_reverse(frame &f, const vstring &key, const vstring &equivalent, const vstring &canonical,
                 const vstring &name) {
    // The limits, language, postmaster and capture list go in as they stand at this moment. The
    // attributes that supply them have to be handled before any address is.
    mm_add_reverse_url_cache_entry(&key, &equivalent, &canonical, &name, f.capture_list, f.d.recipientlimit,
                                   f.d.recipientcutoff, f.d.sourceblocklimit, &f.preferred_language, &f.d.postmaster,
                                   &f.d.source_conversion_tag, static_cast<int32_t>(time(nullptr)));
}

// The internal-reply test: an address of the entry in the sender's canonical domain makes the
// internal reply text apply.
void internal_reply_test(frame &f, const char *address) {
    // Needs no work unless an automatic reply was chosen, and once one address has matched the
    // answer stays true for the entry.
    if (f.fv.autoreply_options == 0 || f.fv.internal || address == nullptr || *address == '\0' || f.context == nullptr)
        return;
    if (!f.sender_domain_known) {
        f.sender_domain = canonical_domain(text(f.context->mm_mapped_return_address));
        f.sender_domain_known = true;
    }
    if (!f.sender_domain.empty() && strcasecmp(canonical_domain(address).c_str(), f.sender_domain.c_str()) == 0)
        f.fv.internal = true;
}

orve::dirfilter::entry filter_entry(frame &f) {
    return {f.context, f.xadr, f.mbox, f.a, f.sieve, f.user(), f.ld->ld_uid_vals, &f.mail_address, f.expanding};
}

// Alternate (17) and equivalent (18) addresses of one attribute name.
void other_addresses(frame &f, char **values, bool equivalent) {
    if (!reverse_wanted(f)) return;
    for (char **v = values; *v != nullptr; ++v) {
        if (**v == '\0') continue;
        // An alternate address is mapped to the primary one, so without a primary there is nothing
        // to map it to.
        if (!equivalent && f.mail_address.empty()) continue;
        // Addresses of another canonical domain are left out; the comparison is with the domain of
        // the address being looked up.
        if (strcasecmp(canonical_domain(*v).c_str(), xadr_domain(f).c_str()) != 0) continue;
        vstring key{}, mail{}, none{};
        set(&key, *v);
        set(&mail, f.mail_address.empty() ? *v : f.mail_address.c_str());
        // An equivalent address stays as written and names the primary only as its canonical form.
        // An alternate is replaced by the primary in both roles and carries the personal name.
        if (equivalent)
            add_reverse(f, key, key, mail, none);
        else
            add_reverse(f, key, mail, mail, f.a->personal_name);
    }
}

// Capture addresses go on the alias arguments' capture stack (not during an expansion).
void capture(frame &f, char **values) {
    if (f.expanding != 0 || f.context == nullptr) return;
    for (char **v = values; *v != nullptr; ++v) {
        if (**v == '\0') continue;
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        initstrings(&node->val, *v);
        // The link field joins the node to the context's chain, and prev joins it to this alias's
        // capture stack.
        node->link = f.context->mm_last_main;
        f.context->mm_last_main = node;
        node->prev = static_cast<vstringl *>(f.a->capture_stack);
        f.a->capture_stack = node;
        if (reverse_wanted(f)) {
            // A second node is needed for the reverse cache, because the link field of the first
            // already belongs to the context's chain and the two have different lifetimes.
            vstringl *copy = nullptr;
            new_vstringl_cache(&copy);
            initstrings(&copy->val, *v);
            copy->link = f.capture_list;
            f.capture_list = copy;
        }
    }
    // The count sits in the first node, and adding in front makes a different node the first. So
    // it is set after each call, with 1 for the hold of this lookup.
    if (f.capture_list != nullptr) f.capture_list->generation = 1;
}

// Gives back this lookup's hold of the capture list.
void release_capture_list(frame &f) {
    // Runs after the last address and again when the entry is cleared, which covers a scan that
    // stopped early. The null test makes the second call do nothing.
    if (f.capture_list == nullptr) return;
    os_lock_mutex(&mm_known_reverse_hash.mutex);
    // The count is changed under the mutex because cache entries can share the list. Whoever takes
    // it below 1 frees the list, after the mutex has been given up.
    const bool last = --f.capture_list->generation < 1;
    os_unlock_mutex(&mm_known_reverse_hash.mutex);
    if (last) dispose_vstringl_list(&f.capture_list);
    f.capture_list = nullptr;
}

// The source channel's detour host (alias detour, or opt-in detour): true when it redirects.
bool detour(frame &f, bool alias_detour) {
    if (f.context == nullptr || f.context->mm_source_channel == nullptr) return false;
    const int32_t handle = alias_detour ? f.context->mm_source_channel->aliasdetourhost
                                        : f.context->mm_source_channel->aliasoptindetourhost;
    // Handle zero means that the channel has no such host configured.
    if (handle == 0) return false;
    vstring host{};
    mm_get_pool_string(&host, handle);
    if (host.length <= 0) return false;
    f.redirect_host(text(host).c_str());
    return true;
}

// Takes over the array in v. The caller must report the values as kept, or process_entry() would
// free them as well.
void keep_list(char ***slot, char **v) {
    if (*slot != nullptr) ldap_value_free(*slot);
    *slot = v;
}

void cut_text(const char *s, bigvstring *out) {
    // Copies text in the form of the alias arguments: carriage returns vanish, line feeds become
    // the character 1, and a 1 already in the text ends it. "a", CR, LF, "b" comes out as three
    // characters. The copy is added after what out already holds.
    for (; *s != '\0' && out->length < bigvstring::capacity; ++s) {
        if (*s == '\r') continue;
        if (*s == 1) break;
        out->body[out->length++] = *s == '\n' ? '\1' : *s;
    }
}

// Handlers of the attributes read with the entry's kind: the kind itself, the statuses and the uid.
step entry_attribute(frame &f, int32_t j, char **v, bool *kept) {
    switch (j) {
    case MM_LDAP_OBJECTCLASS:
        return object_classes(f, v);
    case MM_LDAP_USER_STATUS:
        return user_status(f, v, false);
    case MM_LDAP_USER_MAIL_STATUS:
        return user_status(f, v, true);
    case MM_LDAP_GROUP_STATUS:
        return group_status(f, v, false);
    case MM_LDAP_GROUP_MAIL_STATUS:
        return group_status(f, v, true);
    case MM_LDAP_UID: {
        step s;
        // The uid of a group or other entry is ignored, and its values are freed by the caller.
        if (f.user()) *kept = uid(f, v, &s);
        return s;
    }
    default:
        return {};
    }
}

// A limit of the recipient counts or of the source's blocks: the first positive number.
void entry_limit(frame &f, int32_t j, char **v) {
    long n = 0;
    // Text that is no positive number leaves the limit as it was, so a value set earlier for the
    // domain stays.
    if (!whole_number(v[0], &n) || n <= 0) return;
    int32_t &dst = j == MM_LDAP_RECIPIENTLIMIT    ? f.d.recipientlimit
                   : j == MM_LDAP_RECIPIENTCUTOFF ? f.d.recipientcutoff
                                                  : f.d.sourceblocklimit;
    dst = n > MM_UNLIMITED ? MM_UNLIMITED : static_cast<int32_t>(n);
}

step no_soliciting(frame &f, char **v) {
    if (f.expanding != 0 || f.context == nullptr) return {};
    f.context->mm_nosolicit = true;
    // Each value is a separate pattern, and the first one that conflicts with the message refuses
    // it.
    for (char **p = v; *p != nullptr; ++p) {
        vstring pat{};
        set(&pat, *p);
        if (mm_check_nosolicit_vstring(&f.context->mm_solicit, &pat, &f.a->error_text) == 0) {
            f.result = MM_ALIAS_NO_SOLICITING;
            return {go::stop, 0};
        }
    }
    return {};
}

void personal_name(frame &f, char **v) {
    set(&f.a->personal_name, v[0]);
    if (!check_for_8bit(&f.a->personal_name, 0)) return;
    // 8-bit names travel as encoded words, only the words that need it.
    const vstring raw = f.a->personal_name, language{};
    vstring charset{};
    set(&charset, "UTF-8");
    // The source was copied to raw just before, because the encoded text is written back into the
    // same string.
    f.a->personal_name.length = 0;
    he_encode_vstring(&raw, &f.a->personal_name, &charset, &language, true);
}

void primary_address(frame &f, char **v) {
    // Remembered for the rest of the entry: alternates and equivalents map to it, and the filters
    // get it through filter_entry().
    f.mail_address = v[0];
    internal_reply_test(f, v[0]);
    if (f.mail_address.empty() || !reverse_wanted(f)) return;
    vstring mail{};
    set(&mail, f.mail_address.c_str());
    add_reverse(f, mail, mail, mail, f.a->personal_name);
}

// Handlers of a user's identity, addresses and limits (indexes 6 to 18).
step user_attribute(frame &f, int32_t j, char **v) {
    switch (j) {
    case MM_LDAP_CAPTURE:
        capture(f, v);
        return {};
    case MM_LDAP_RECIPIENTLIMIT:
    case MM_LDAP_RECIPIENTCUTOFF:
    case MM_LDAP_SOURCEBLOCKLIMIT:
        entry_limit(f, j, v);
        return {};
    case MM_LDAP_PREFERRED_LANGUAGE:
        set(&f.preferred_language, v[0]);
        return {};
    case MM_LDAP_NOSOLICIT:
        return no_soliciting(f, v);
    case MM_LDAP_ROUTING_ADDRESS:
        // A full expansion lists who would be reached, so the routing address is left out of it.
        if (f.expanding != MM_EXPAND_FULL) set(&f.a->routing_address, v[0]);
        return {};
    case MM_LDAP_DELIVERY_OPTION:
        return delivery_options(f, v);
    case MM_LDAP_PERSONAL_NAME:
        personal_name(f, v);
        return {};
    case MM_LDAP_SOURCE_CONVERSION_TAG:
        // Added to the domain's tags rather than replacing them.
        for (char **p = v; *p != nullptr; ++p) append_list(&f.d.source_conversion_tag, compress(*p));
        return {};
    case MM_LDAP_PRIMARY_ADDRESS:
        primary_address(f, v);
        return {};
    case MM_LDAP_ALIAS_ADDRESSES:
    case MM_LDAP_EQUIVALENCE_ADDRESSES:
        for (char **p = v; *p != nullptr; ++p) internal_reply_test(f, *p);
        other_addresses(f, v, j == MM_LDAP_EQUIVALENCE_ADDRESSES);
        return {};
    default:
        return {};
    }
}

// The spam-filter opt-ins of slot n (LDAP_OPTIN and LDAP_OPTIN1 share slot 0).
void optins(frame &f, int32_t j, char **v) {
    // LDAP_OPTIN2 gives slot 1 and LDAP_OPTIN4 slot 3.
    const int n = j <= MM_LDAP_OPTIN1 ? 0 : j - MM_LDAP_OPTIN1;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || n >= MM_SPAMFILTER_SLOTS) return;
    // Carryover bit 4 drops what was collected before the user's own values. The cut also takes
    // the domain's opt-ins, which domain_optins() had added, so they are put back.
    if ((m->optin_user_carryover & 4) != 0) {
        if (f.a->optin[n].length > f.a->optin_save[n]) f.a->optin[n].length = f.a->optin_save[n];
        if (f.d.optin[n].length != -1) {
            if (f.a->optin[n].length == -1) f.a->optin[n].length = 0;
            append_list(&f.a->optin[n], text(f.d.optin[n]));
        }
    }
    for (char **p = v; *p != nullptr; ++p) {
        const std::string t = compress(*p);
        if (ieq(m->spamfilter_null_optin[n], t.c_str())) continue;
        if (f.a->optin[n].length == -1) f.a->optin[n].length = 0;
        append_list(&f.a->optin[n], t);
    }
}

step detour_optin(frame &f, char **v) {
    const mm_master_record *m = mm_master_table;
    // The configured null value means that the user does not want the detour.
    if (m != nullptr && ieq(m->aliasdetourhost_null_optin, compress(v[0]).c_str())) return {};
    if (detour(f, false)) return {go::stop, 0};
    return {};
}

// Handlers of a user's delivery: opt-ins, absence, size limit, mail host, quotas, delivery
// targets, the spare values and the forwarding addresses (indexes 19 to 40 and 50).
step delivery_attribute(frame &f, int32_t j, char **v, bool *kept) {
    switch (j) {
    case MM_LDAP_OPTIN:
    case MM_LDAP_OPTIN1:
    case MM_LDAP_OPTIN2:
    case MM_LDAP_OPTIN3:
    case MM_LDAP_OPTIN4:
        optins(f, j, v);
        return {};
    case MM_LDAP_PRESENCE:
        set(&f.a->presence, v[0]);
        return {};
    case MM_LDAP_AUTOSECRETARY:
        set(&f.a->autosecretary, v[0]);
        return {};
    case MM_LDAP_START_DATE:
    case MM_LDAP_END_DATE:
        vacation_date(f, v, j == MM_LDAP_START_DATE);
        return {};
    case MM_LDAP_CONVERSION_TAG:
        for (char **p = v; *p != nullptr; ++p) append_list(&f.a->conversion_tag, compress(*p));
        return {};
    case MM_LDAP_BLOCKLIMIT: {
        // The entry's own limit takes the place of the domain's. Zero makes the follow-up of this
        // index skip the domain limit.
        f.d.blocklimit = 0;
        long n = 0;
        if (number_to_blank(v[0], &n) &&
            !apply_blocklimit(f, n, f.user() ? MM_ALIAS_USER_BLOCK_OVER : MM_ALIAS_BLOCK_OVER))
            return {go::stop, 0};
        return {};
    }
    case MM_LDAP_DETOURHOST_OPTIN:
        return detour_optin(f, v);
    case MM_LDAP_MAILHOST:
        return mail_host(f, v);
    case MM_LDAP_DISK_QUOTA:
    case MM_LDAP_MESSAGE_QUOTA:
        // Quotas are taken for users with a fresh result; other entries keep the not-seen mark
        // from mail_host_follow().
        if (f.user() && f.fresh())
            set(j == MM_LDAP_DISK_QUOTA ? &f.a->disk_quota : &f.a->message_quota, v[0]);
        return {};
    case MM_LDAP_PROGRAM_INFO:
        set(&f.a->program_name, v[0]);
        return {};
    case MM_LDAP_DELIVERY_FILE:
        set(&f.a->delivery_file, v[0]);
        return {};
    case MM_LDAP_SPARE_1:
        set(&f.a->spare1, v[0]);
        return {};
    case MM_LDAP_SPARE_2:
        set(&f.a->spare2, v[0]);
        return {};
    case MM_LDAP_SPARE_3:
        set(&f.a->spare3, v[0]);
        return {};
    case MM_LDAP_SPARE_4:
        set(&f.a->spare4, v[0]);
        return {};
    case MM_LDAP_SPARE_5:
        set(&f.a->spare5, v[0]);
        return {};
    case MM_LDAP_FORWARDING_ADDRESS:
        keep_list(&f.ld->ld_forw_rfc822_vals, v);
        *kept = true;
        return {};
    default:
        return {};
    }
}

// Handlers of the filters and automatic replies (indexes 41 to 49).
step filter_attribute(frame &f, int32_t j, char **v, bool *kept) {
    switch (j) {
    case MM_LDAP_AUTOREPLY_MODE:
    case MM_LDAP_AUTOREPLY_SUBJECT:
    case MM_LDAP_AUTOREPLY_TEXT:
    case MM_LDAP_AUTOREPLY_TEXT_INTERNAL:
    case MM_LDAP_AUTOREPLY_ADDRESSES:
    case MM_LDAP_AUTOREPLY_TIMEOUT:
        *kept = orve::dirfilter::reply_attribute(f.fv, j, v);
        return {};
    case MM_LDAP_FILTER:
        // Filters act on a message being delivered, so an expansion does not take them.
        if (f.expanding != 0) return {};
        if (f.fv.filter_vals != nullptr) ldap_value_free(f.fv.filter_vals);
        f.fv.filter_vals = v;
        *kept = true;
        return {};
    case MM_LDAP_PARENTAL_CONTROLS:
        if (f.expanding == 0 &&
            (ieq(v[0], "Yes") || std::strcmp(v[0], "1") == 0 || ieq(v[0], "true")))
            f.fv.parental_controls = true;
        return {};
    case MM_LDAP_FILTER_REFERENCE:
        if (const int32_t r = orve::dirfilter::hoh_filter(filter_entry(f), f.fv, v); r < 0) {
            f.result = r;
            return {go::stop, 0};
        }
        return {};
    default:
        return {};
    }
}

// The reject text: cut before its first CR, then before its first LF; kept when it is 7-bit.
void reject_text(frame &f, char **v) {
    std::string t = v[0];
    const size_t cr = t.find('\r');
    if (cr != std::string::npos) t.resize(cr);
    const size_t lf = t.find('\n');
    if (lf != std::string::npos) t.resize(lf);
    bool eight = false;
    // A text with any 8-bit character is dropped whole, and error_text keeps what it had.
    for (unsigned char c : t) eight = eight || c >= 128;
    if (!eight) set(&f.a->error_text, t.c_str());
}

step message_size(frame &f, char **v) {
    long n = 0;
    const int32_t bs = mm_master_table != nullptr && mm_master_table->block_size > 0
                           ? mm_master_table->block_size
                           : 1024;
    // The attribute counts bytes and the limit counts blocks, so it is divided and rounded down:
    // 10700 bytes in blocks of 1024 give 10.
    if (number_to_blank(v[0], &n) && !apply_blocklimit(f, n / bs, MM_ALIAS_BLOCK_OVER))
        return {go::stop, 0};
    return {};
}

// Handlers of a group's posting policy: deferral, rejection, senders, size, passwords and
// moderators (indexes 51 to 61).
step policy_attribute(frame &f, int32_t j, char **v, bool *kept) {
    switch (j) {
    case MM_LDAP_REPROCESS:
        return defer(f, v);
    case MM_LDAP_REJECT_ACTION:
        if (ieq(v[0], "TOMODERATOR")) f.reject_to_moderator = 1;
        return {};
    case MM_LDAP_REJECT_TEXT:
        reject_text(f, v);
        return {};
    case MM_LDAP_AUTH_POLICY:
        return policy(f, v);
    case MM_LDAP_CANT_URL:
        return disallowed_senders(f, v);
    case MM_LDAP_AUTH_URL:
        return allowed_senders(f, v);
    case MM_LDAP_CANT_DOMAIN:
        return domains(f, v, false);
    case MM_LDAP_AUTH_DOMAIN:
        return domains(f, v, true);
    case MM_LDAP_MAXIMUM_MESSAGE_SIZE:
        return message_size(f, v);
    case MM_LDAP_AUTH_PASSWORD:
        return passwords(f, v);
    case MM_LDAP_MODERATOR_URL: {
        step s;
        *kept = moderators(f, v, &s);
        return s;
    }
    default:
        return {};
    }
}

void member_list(frame &f, int32_t j, char **v) {
    keep_list(j == MM_LDAP_GROUP_URL1   ? &f.ld->ld_list_url1_vals
              : j == MM_LDAP_GROUP_URL2 ? &f.ld->ld_list_url2_vals
              : j == MM_LDAP_GROUP_DN   ? &f.ld->ld_list_dn_vals
                                        : &f.ld->ld_list_rfc822_vals,
              v);
    // The moderator check's 2 (the sender moderates) stays.
    if (f.result != MM_ALIAS_MODERATION_OK) f.result = MM_ALIAS_FOUND;
}

void added_tag(frame &f, char **v) {
    vstring t{};
    set(&t, compress(v[0]).c_str());
    mm_alias_add_tag(f.context, &t, f.a);
}

void expandable(frame &f, char **v) {
    // The attribute matters only when someone asks for the member list. "anyone" opens it to all,
    // "all" and "true" to authenticated clients or a message without a source protocol, and any
    // other word closes it.
    if (f.expanding != MM_EXPAND_REQUEST) return;
    if (ieq(v[0], "anyone"))
        f.expand_ok = 1;
    else if (ieq(v[0], "all") || ieq(v[0], "true"))
        f.expand_ok = f.context != nullptr && (f.context->mm_log_misc.saslused ||
                                               f.context->mm_source_protocol.length <= 0)
                          ? 1
                          : 0;
    else
        f.expand_ok = 0;
}

// Handlers of a group's members and of what it does to the message: member lists, errors-to,
// header changes, tag, prefix and suffix texts, expandability (indexes 62 to 72).
step group_attribute(frame &f, int32_t j, char **v, bool *kept) {
    switch (j) {
    case MM_LDAP_GROUP_URL1:
    case MM_LDAP_GROUP_URL2:
    case MM_LDAP_GROUP_DN:
    case MM_LDAP_GROUP_RFC822:
        member_list(f, j, v);
        *kept = true;
        return {};
    case MM_LDAP_ERRORS_TO: {
        step s;
        errors_to(f, v, &s);
        return s;
    }
    case MM_LDAP_ADD_HEADER:
    case MM_LDAP_REMOVE_HEADER:
        header_changes(f, v, j == MM_LDAP_ADD_HEADER, f.original_trim);
        return {};
    case MM_LDAP_ADD_TAG:
        added_tag(f, v);
        return {};
    case MM_LDAP_PREFIX_TEXT:
    case MM_LDAP_SUFFIX_TEXT:
        cut_text(v[0], j == MM_LDAP_PREFIX_TEXT ? &f.a->prefix_text : &f.a->suffix_text);
        return {};
    case MM_LDAP_EXPANDABLE:
        expandable(f, v);
        return {};
    default:
        return {};
    }
}

// Runs the handler of index j; returns the step and whether the values were kept.
step handle(frame &f, int32_t j, char **v, bool *kept) {
    *kept = false;
    // The tests rely on their order: each range begins where the one before it ended. The
    // forwarding addresses (50) lie after the filters but belong with delivery, so they are picked
    // out before the filter range is tested.
    if (j <= MM_LDAP_UID) return entry_attribute(f, j, v, kept);
    if (j <= MM_LDAP_EQUIVALENCE_ADDRESSES) return user_attribute(f, j, v);
    if (j < MM_LDAP_AUTOREPLY_MODE || j == MM_LDAP_FORWARDING_ADDRESS)
        return delivery_attribute(f, j, v, kept);
    if (j <= MM_LDAP_FILTER_REFERENCE) return filter_attribute(f, j, v, kept);
    if (j <= MM_LDAP_MODERATOR_URL) return policy_attribute(f, j, v, kept);
    return group_attribute(f, j, v, kept);
}

// The follow-up step of index j, run whether or not the attribute was there.
step follow(frame &f, int32_t j, bool *ambiguous_stop, bool valid_seen, int32_t entries_left) {
    *ambiguous_stop = false;
    switch (j) {
    case MM_LDAP_OBJECTCLASS:
        // Sets the starting result for the entry. The statuses and the uid can then turn it into a
        // refusal, so the domain status is applied right after it.
        f.result = (f.kind & 0xffffff) != 0 ? MM_ALIAS_FOUND : MM_ALIAS_NOT_FOUND;
        if (f.result == 0) return {go::stop, 0};
        if (f.expanding == MM_EXPAND_FULL && f.user()) {
            f.result = 0;
            f.trace_status("  Mailto: doesn't expand users, entry ignored.\n");
            return {go::stop, 0};
        }
        domain_status(f);
        return {};
    case MM_LDAP_UID:
        if (f.user() && (f.ld->ld_uid_vals == nullptr || f.ld->ld_uid_vals[0] == nullptr) &&
            f.result != MM_ALIAS_UNKNOWN_USER)
            f.result = 0;
        // A second usable entry for one address makes the lookup ambiguous. Any outcome but "none"
        // and the deleted ones counts as usable here, so an inactive user next to an active one is
        // a duplicate too.
        if (valid_seen && f.result != 0 && f.result != MM_ALIAS_DELETED_USER &&
            f.result != MM_ALIAS_DELETED_GROUP) {
            f.result = MM_ALIAS_DUPLICATE_ADDRS;
            *ambiguous_stop = true;
            f.trace_status("  Multiple valid entries, entries ignored.\n");
            return {go::stop, 0};
        }
        // While more entries follow, a scan only finds out whether this one is usable. It must
        // stop before the later handlers, which change the message context. choose_entry() runs
        // the chosen entry again in full.
        if (entries_left > 1) return {go::stop, 0};
        if (f.result < 1) return {go::stop, 0};
        return {};
    case MM_LDAP_NOSOLICIT:
        if (!domain_solicit(f)) return {go::stop, 0};
        return {};
    case MM_LDAP_EQUIVALENCE_ADDRESSES:
        // The last reverse cache entries have been added by now, so this lookup's hold on the
        // capture list can go.
        release_capture_list(f);
        domain_optins(f);
        return {};
    case MM_LDAP_PRESENCE:
        // The domain's value is a fallback for an entry without its own; the same holds for the
        // next case.
        if (f.a->presence.length <= 0 && f.d.presence.length > 0) f.a->presence = f.d.presence;
        return {};
    case MM_LDAP_AUTOSECRETARY:
        if (f.a->autosecretary.length <= 0 && f.d.autosecretary.length > 0) f.a->autosecretary = f.d.autosecretary;
        return {};
    case MM_LDAP_END_DATE:
        default_option(f);
        return {};
    case MM_LDAP_CONVERSION_TAG:
        if (f.d.conversion_tag.length > 0) append_list(&f.a->conversion_tag, text(f.d.conversion_tag));
        return {};
    case MM_LDAP_BLOCKLIMIT:
        // Zero here means that the entry had its own limit. The size is checked before the detour,
        // so an oversized message is refused and not redirected.
        if (f.d.blocklimit > 0 &&
            !apply_blocklimit(f, f.d.blocklimit,
                              f.user() ? MM_ALIAS_USER_BLOCK_OVER : MM_ALIAS_BLOCK_OVER))
            return {go::stop, 0};
        if (detour(f, true)) return {go::stop, 0};
        return {};
    case MM_LDAP_MAILHOST:
        return mail_host_follow(f);
    case MM_LDAP_DISK_QUOTA:
    case MM_LDAP_MESSAGE_QUOTA:
        if (f.user() && f.fresh()) {
            shortvstring &q = j == MM_LDAP_DISK_QUOTA ? f.a->disk_quota : f.a->message_quota;
            // Marks a user's quota that the entry did not give, so that it differs from the unset
            // length.
            if (q.length < 0) set(&q, "-2");
        }
        return {};
    case MM_LDAP_AUTOREPLY_TEXT_INTERNAL:
        orve::dirfilter::reply_follow(f.fv);
        return {};
    case MM_LDAP_AUTOREPLY_TIMEOUT:
    // The domain's filter is attached at the reply timeout and the user's own at the filter index,
    // in that order.
    case MM_LDAP_FILTER: {
        const orve::dirfilter::entry e = filter_entry(f);
        const int32_t r = j == MM_LDAP_AUTOREPLY_TIMEOUT
                              ? orve::dirfilter::domain_filter(e, f.fv, f.d.filter, f.d.postmaster)
                              : orve::dirfilter::user_filter(e, f.fv);
        if (r < 0) {
            f.result = r;
            return {go::stop, 0};
        }
        return {};
    }
    case MM_LDAP_REPROCESS:
        return defer_follow(f);
    case MM_LDAP_AUTH_PASSWORD:
        if ((f.policy_flags & POLICY_PASSWORD) != 0) {
            f.result = MM_ALIAS_NOT_AUTHORIZED;
            return {go::stop, 0};
        }
        return {};
    case MM_LDAP_MODERATOR_URL:
        // A check refused the post in favor of the moderators, but the group names none, so the
        // refusal stands.
        if (f.reject_to_moderator >= 2) {
            f.result = MM_ALIAS_NOT_AUTHORIZED;
            f.trace_status("  Auth check failed; action to moderator but no moderator\n");
            return {go::stop, 0};
        }
        return {};
    case MM_LDAP_GROUP_RFC822:
        // An expansion needs the members and the permission, not the changes a group makes to a
        // message, so those indexes are jumped over.
        if (f.expanding != 0) return {go::jump, MM_LDAP_EXPANDABLE};
        return {};
    default:
        return {};
    }
}

void release_capture_list(frame &f);

// Leaves nothing of the entry but its result and what the URL context keeps. The name slots must
// be null again, as the scan of the next entry takes the first null slot.
void clear_entry_state(frame &f) {
    release_capture_list(f);
    f.fv.release();
    for (auto &row : f.attr_list)
        for (char *&name : row) {
            if (name != nullptr && name != hold_status) ldap_memfree(name);
            name = nullptr;
        }
}

// The attribute scan and the handlers over one entry.
void process_entry(frame &f, LDAPMessage *e, bool valid_seen, int32_t entries_left, bool *ambiguous) {
    *ambiguous = false;
    // Lists an earlier entry kept are not this entry's.
    for (char ***v : {&f.ld->ld_list_url1_vals, &f.ld->ld_list_url2_vals, &f.ld->ld_list_dn_vals,
                      &f.ld->ld_list_rfc822_vals, &f.ld->ld_uid_vals, &f.ld->ld_forw_rfc822_vals}) {
        // The URL context owns these arrays between entries. Those of the last entry stay in it
        // for reading the members after the lookup.
        if (*v != nullptr) ldap_value_free(*v);
        *v = nullptr;
    }
    f.ld->ld_i = -1;
    f.ld->ld_j = f.ld->ld_k = f.ld->ld_l = f.ld->ld_h = 0;
    f.kind = 0;
    f.result = 0;
    f.time_options = 0;
    // Each entry starts from the domain's reply timeout, not from one that an earlier entry set.
    f.fv.reset(f.d.autoreply_timeout);
    f.mail_address.clear();
    f.mail_host_seen = false;
    f.preferred_language.length = 0;
    f.ld->ld_e = e;
    BerElement *ber = nullptr;
    char *name = nullptr;
    for (int rc = LdPool_First_Attribute(e, &ber, &name); rc == 0 && name != nullptr;
         rc = LdPool_Next_Attribute(e, ber, &name)) {
        if (tracing(f.context)) debug_write_line("    Attribute: %.*s\n", static_cast<int>(strnlen(name, 256)), name);
        const int32_t j = attribute_index(name);
        bool stored = false;
        // A name goes into the first free slot of its index and then belongs to the frame. A name
        // that is unknown or finds no slot is freed at once.
        if (j >= 0)
            for (char *&slot : f.attr_list[j])
                if (slot == nullptr) {
                    slot = name;
                    stored = true;
                    break;
                }
        if (!stored) {
            if (j < 0) f.trace_status("      Attribute not recognized; ignored\n");
            ldap_memfree(name);
        }
        name = nullptr;
    }
    if (ber != nullptr) ber_free(ber, 0);
    // Indexes are handled in rising order whatever order the directory used, because later
    // handlers depend on earlier ones: the kind before the statuses, options before dates, policy
    // before sender checks.
    for (int32_t j = 0; j < ATTRS; ++j) {
        step s;
        if (f.attr_list[j][0] != nullptr) {
            char **values = nullptr;
            if (f.attr_list[j][0] == hold_status)
                values = hold_status_vals;
            else if (LdPool_Get_Values(e, f.attr_list[j][0], &values) != 0)
                values = nullptr;
            bool kept = false;
            // These three can come under several names, and all of them are read. Their handlers
            // copy what they need and keep no array, so the extra arrays are freed below.
            const bool multi = j == MM_LDAP_CAPTURE || j == MM_LDAP_ALIAS_ADDRESSES ||
                               j == MM_LDAP_EQUIVALENCE_ADDRESSES;
            if (values != nullptr && values[0] != nullptr) s = handle(f, j, values, &kept);
            if (values != nullptr && values != hold_status_vals && !kept) ldap_value_free(values);
            for (int slot = 1; multi && slot < SLOTS && f.attr_list[j][slot] != nullptr; ++slot) {
                char **more = nullptr;
                if (LdPool_Get_Values(e, f.attr_list[j][slot], &more) != 0) more = nullptr;
                if (more != nullptr && more[0] != nullptr) handle(f, j, more, &kept);
                if (more != nullptr) ldap_value_free(more);
            }
            // The subject, text, internal text and address indexes use their first name only.
            const bool first_only =
                j >= MM_LDAP_AUTOREPLY_SUBJECT && j <= MM_LDAP_AUTOREPLY_ADDRESSES;
            // A second name for an index that allows one makes the entry unclear, and it is
            // dropped with result 0.
            if (!multi && !first_only && f.attr_list[j][1] != nullptr) {
                if (tracing(f.context))
                    debug_write_line("  Multiple attributes of same type as %s, entry ignored.\n", f.attr_list[j][0]);
                f.result = 0;
                break;
            }
        }
        if (s.how == go::stop) break;
        if (s.how == go::jump) {
            // One less than the target, since the loop adds one.
            j = s.to - 1;
            continue;
        }
        bool amb = false;
        // Follow-ups also run for attributes the entry lacks; this is where defaults and demands
        // for missing attributes are applied.
        const step fu = follow(f, j, &amb, valid_seen, entries_left);
        if (amb) *ambiguous = true;
        if (fu.how == go::stop) break;
        if (fu.how == go::jump) j = fu.to - 1;
    }
    // Reached on every way out of the loop, so a handler that stops needs no cleanup of its own.
    clear_entry_state(f);
}

// Gives back what a lookup holds, on every way out: the URL context it took (unless the
// result is handed to the caller with the context open) and the domain's filter.
struct lookup_guard {
    frame &f;
    int32_t uind = 0; // the URL context to close, 0 when none is held
    explicit lookup_guard(frame &lookup) : f(lookup) {}
    // A copy would close the same URL context twice.
    lookup_guard(const lookup_guard &) = delete;
    lookup_guard &operator=(const lookup_guard &) = delete;
    ~lookup_guard() { release(); }
    void close_context() {
        if (uind != 0) mmc_close_url(f.context, uind, mm_url_none);
        // Cleared so that the destructor does nothing after an earlier close, and does not close a
        // context that was taken by someone else since.
        uind = 0;
    }
    void release() {
        close_context();
        free_domain_filter(&f.d);
    }
};

// The alias arguments as every directory lookup starts them.
void start_arguments(frame &f) {
    const mm_master_record *m = mm_master_table;
    mm_alias_arguments &a = *f.a;
    a.mailhost.length = 0;
    a.use_mailhost = 0;
    a.routing_address.length = a.error_text.length = a.program_name.length =
        a.delivery_file.length = 0;
    a.spare1.length = a.spare2.length = a.spare3.length = a.spare4.length = a.spare5.length = 0;
    a.auth_fail_pending = a.must_mod_pending = a.must_hold_pending = 0;
    // The configured default; the "AND" and "OR" words of a group's policy can replace it.
    a.orclauses = m != nullptr ? m->or_clauses : 0;
    a.mbox = *f.mbox;
    a.xadr = *f.xadr;
    a.sieve_last = f.sieve != nullptr ? *f.sieve : nullptr;
    // Remembered so that private_trim() can tell an inherited record from one made for this alias.
    f.original_trim = a.header_trim;
}

// The cached result of the key, held by the URL context; false when none is cached.
bool cached_result(frame &f, vstring *cache_info, const std::string &key, int32_t now) {
    void *node = nullptr;
    if (sy_find_open(cache_info, &mm_known_alias_hash, sy_oldsym, &node, now) != sy_success ||
        node == nullptr)
        return false;
    f.ld->ld_result = static_cast<LDAPMessage *>(static_cast<sy_vstringl *>(node)->index);
    // Records that the context holds a use of the cache node, so the node's result must not be
    // freed together with the context.
    f.ld->ld_duplicate = node;
    if (tracing(f.context))
        debug_write_line("  Using cached LDAP result for URL info: %.*s\n",
                         static_cast<int>(key.size()), key.c_str());
    return true;
}

// Runs the handlers over the entries of the result until one decides (f.result); false when
// the entries ran out in the middle.
bool choose_entry(frame &f, int32_t count) {
    // With several entries the earlier ones are only tested for use. Take two: if the first is
    // usable it is saved, and the second gets the full scan. If the second is deleted or useless,
    // the saved one is scanned again in full; if it is usable too, the result is a duplicate.
    LDAPMessage *e = nullptr;
    LDAPMessage *valid = nullptr;
    int32_t left = count;
    bool lost = LdPool_First_Entry(f.ld->ld_result, &e) != 0 || e == nullptr;
    while (!lost) {
        bool ambiguous = false;
        process_entry(f, e, valid != nullptr, left, &ambiguous);
        // A duplicate is final, so the remaining entries are not looked at.
        if (ambiguous) left = 1;
        if (left > 1) {
            if (f.result != 0 && f.result != MM_ALIAS_DELETED_USER &&
                f.result != MM_ALIAS_DELETED_GROUP) {
                valid = e;
                f.trace_status("  Saving this entry as a valid entry\n");
            }
            left--;
            f.trace_status("  Trying next entry.\n");
            LDAPMessage *next = nullptr;
            lost = LdPool_Next_Entry(e, &next) != 0 || next == nullptr;
            e = next;
            continue;
        }
        // Ends on a good result, on a duplicate, or when no saved entry is left to fall back on.
        // valid is cleared before the saved entry runs again, so that it is not taken for a
        // duplicate of itself.
        if (f.result > 0 || f.result == MM_ALIAS_DUPLICATE_ADDRS || valid == nullptr) break;
        f.trace_status("  Reusing previous valid entry.\n");
        e = valid;
        valid = nullptr;
    }
    return !lost;
}

// No valid entry: the domain's catch-all address takes the message, the local part going
// before the old subaddress.
void route_to_catchall(frame &f, bool whole, const vstring &local_part) {
    const mm_master_record *m = mm_master_table;
    f.moderator_address = f.d.catchall;
    // A catch-all without a domain gets the domain of the address that was looked up, taken from
    // its last at sign.
    if (!at_outside_quotes(text(f.d.catchall))) {
        const std::string src = text(whole ? *f.mbox : *f.xadr);
        const size_t at = src.rfind('@');
        if (at != std::string::npos) append(&f.moderator_address, src.substr(at));
    }
    vstring newsub{};
    std::string lp = text(local_part);
    // The quotes belong to the address syntax and not to the name, so they go before the name
    // becomes a subaddress.
    if (lp.size() >= 2 && lp.front() == '"' && lp.back() == '"') lp = lp.substr(1, lp.size() - 2);
    append(&newsub, lp);
    // With local part "jo", subaddress "x" and "+" as the separator, the new subaddress is "jo+x".
    // The original recipient thus stays visible at the catch-all address.
    if (f.subaddress->length > 0) {
        const char sc = m != nullptr ? m->mailer_configuration.subaddress_char[0] : '+';
        append(&newsub, std::string(1, sc));
        append(&newsub, text(*f.subaddress));
    }
    *f.subaddress = newsub;
    if (tracing(f.context))
        debug_write_line("  Routing to catchall address %.*s, subaddress %.*s.\n",
                         f.moderator_address.length, f.moderator_address.body, f.subaddress->length,
                         f.subaddress->body);
}

// No valid entry: the domain's smart host takes the message.
void route_to_smarthost(frame &f) {
    // The address stays as it was and only the host changes. The domain's conversion tags are
    // added here because no entry was processed that would have added them.
    f.a->mailhost = f.d.smarthost;
    f.a->use_mailhost = 1;
    f.moderator_address = *f.xadr;
    append_list(&f.a->conversion_tag, text(f.d.conversion_tag));
    if (tracing(f.context))
        debug_write_line("  Routing to smart host %.*s.\n", f.d.smarthost.length,
                         f.d.smarthost.body);
}

// Adds the search result under the key: a node without a result records that nothing was found.
void add_to_cache(frame &f, vstring *cache_info, void *result, int32_t now) {
    // Goes in as the result to store and comes back as the cache node.
    void *node = result;
    if (sy_find_open(cache_info, &mm_known_alias_hash, sy_newsym, &node, now) != sy_success ||
        node == nullptr)
        return;
    if (result == nullptr) {
        // Nothing reads from a negative node through the URL context, so its use is given back at
        // once. A node with a result stays in use until the context is closed.
        mm_release_cache_use(&mm_known_alias_hash, node);
        f.trace_status("  Added negative result to cache.\n");
    } else {
        f.ld->ld_duplicate = node;
        f.trace_status("  Adding result to cache.\n");
    }
}

void release_cache_result(void *node) {
    mm_release_cache_use(&mm_known_alias_hash, node);
}
void free_cache_result(void *payload) {
    // A negative node has no result to free.
    if (payload != nullptr) ldap_msgfree(static_cast<LDAPMessage *>(payload));
}

// Registers the routines while static objects are initialized, so no explicit call is needed
// before the first lookup.
[[maybe_unused]] const bool registered = [] {
    mm_alias_register_routines();
    return true;
}();

} // namespace

void mm_alias_register_routines() {
    url_routines r{};
    r.release_alias_result = release_cache_result;
    url_set_routines(&r);
    mm_set_alias_result_free_routine(free_cache_result);
}

void mm_alias_release_result(void *node) {
    release_cache_result(node);
}

// Expands the template, gets the entry from the cache or by a search, runs the attribute handlers
// over it and turns the outcome into a status. Most outcomes leave through finish, which sets the
// alias line; the early returns rely on the guard to release what is held.
int32_t mm_alias_lookup_url(mm_context *context, mm_channel *channel, const vstring *xadr, const vstring *mbox,
                            vstring *subaddress, const bigvstring *url_, int32_t *status_bits, int32_t *alias_index,
                            mm_alias_using *alias_using, bigvstring *alias_line, int32_t *alias_lineptr,
                            int32_t *, int32_t expanding, bool, vstring *, bool *, bool *, int32_t *set_holdit,
                            mm_sieve **sieve, mm_alias_arguments *set_arguments) {
    const mm_master_record *m = mm_master_table;
    frame f{};
    f.context = context;
    f.xadr = xadr;
    f.mbox = mbox;
    f.subaddress = subaddress;
    f.expanding = expanding;
    f.set_holdit = set_holdit;
    f.a = set_arguments;
    f.sieve = sieve;
    // 1 means no uid separator, and -1 below means that the domain has no opt-ins. Both values are
    // tested later, so zero from the initializer would not do.
    f.d.separator = 1;
    f.d.blocklimit = MM_UNLIMITED;
    for (auto &o : f.d.optin) o.length = -1;
    mm_alias_arguments &a = *set_arguments;
    start_arguments(f);
    *status_bits = MM_ALIAS_PUBLIC;
    *alias_lineptr = -1;
    // A request to list members starts from the configured default, and the group's own attribute
    // can then change it. For other lookups it has no effect.
    f.expand_ok = expanding == MM_EXPAND_REQUEST && m != nullptr && m->expandable_default == 0 ? 0 : 1;

    // Only an "ldap:" template is a directory lookup.
    if (url_->length < 5 || strncasecmp(url_->body, "ldap:", 5) != 0) return MM_ALIAS_URL_ERROR;
    lookup_guard guard(f);

    // The address and the mailbox the template is expanded for.
    const bool whole = at_outside_quotes(text(*mbox));
    vstring local_part{}, mailbox{};
    const vstring *address = whole ? mbox : xadr;
    // If mbox holds a full address it is used as it is. Otherwise xadr is the address and mbox
    // supplies the mailbox and the local part for the catch-all.
    if (!whole) {
        mailbox = *mbox;
        local_part = *mbox;
    }
    bigvstring url = *url_;
    // Writes the search URL over the copy of the template and can fill f.d with domain
    // information, among it the routing host tested below.
    const int32_t ex = mmc_determine_url(context, channel, MM_URL_LEVEL_CALLER, address, &mailbox, subaddress, &url,
                                         MM_URL_MAX, &f.d, set_arguments, nullptr);
    // Zero means that no URL applies, which is the same as no entry. A negative value is a
    // failure.
    if (ex < 1) return ex == 0 ? 0 : MM_ALIAS_NO_DATABASE;
    if (tracing(context)) debug_write_line("  URL determined to be: %.*s\n", url.length, url.body);

    const std::string key = std::string(url_->body, static_cast<size_t>(url_->length)) + "|" + text(*mbox) + "|" +
                            text(*xadr);
    const bool cacheable = key.size() <= static_cast<size_t>(vstring::capacity);
    vstring cache_info{};
    if (cacheable) set(&cache_info, key.c_str());

    auto finish = [&](int32_t status) {
        // A replacement address turns this status into found, with the address as a single alias
        // line. Without an address the status goes back unchanged and without a line.
        if (status == MM_ALIAS_MODERATE && f.moderator_address.length > 0) {
            status = MM_ALIAS_FOUND;
            biginitstring(alias_line, f.moderator_address.body, f.moderator_address.length);
            *alias_using = mm_using_line;
            *alias_lineptr = 1;
        } else {
            *alias_lineptr = -1;
        }
        guard.release();
        if (tracing(context)) debug_write_line("  Status for this address = %d\n", status);
        return status;
    };

    // The whole domain is routed to another host, so no search is needed. The domain's
    // solicitation and opt-in rules still apply, and no URL context has been taken yet.
    if (f.d.routing_host.length > 0) {
        if (!domain_solicit(f)) return finish(MM_ALIAS_NO_SOLICITING);
        a.mailhost = f.d.routing_host;
        a.use_mailhost = 1;
        f.moderator_address = *xadr;
        domain_optins(f);
        return finish(MM_ALIAS_MODERATE);
    }

    const int32_t uind = mmc_find_url(context, mm_url_ldap);
    if (uind == 0) return MM_ALIAS_NO_DATABASE;
    mmc_close_url(context, uind, mm_url_ldap); // cleared and held as an LDAP context
    // From here on each return closes the context, unless the guard is told to let go of it.
    guard.uind = uind;
    f.uind = uind;
    *alias_index = uind;
    *alias_using = mm_using_ldap;
    mm_url_contexts[uind].url_flags = 0;
    f.ld = &mm_url_contexts[uind].u.ldap_data;

    const int32_t now = static_cast<int32_t>(time(nullptr));
    const bool from_cache = cacheable && cached_result(f, &cache_info, key, now);
    int32_t status = 0;
    bool searched_empty = false;
    if (!from_cache) {
        f.policy_flags |= POLICY_FRESH;
        std::string s(url.body, static_cast<size_t>(url.length));
        // In an LDAP URL the attribute list follows the first question mark. "*" is replaced so
        // that the configured attributes are requested instead of all of them.
        const size_t q = s.find('?');
        if (q != std::string::npos && q + 1 < s.size() && s[q + 1] == '*' && m != nullptr)
            s.replace(q + 1, 1, std::string(m->ldap_attr_list.body, static_cast<size_t>(m->ldap_attr_list.length)));
        if (s.size() > static_cast<size_t>(SEARCH_URL_MAX)) {
            if (tracing(context)) debug_write_line("  Search URL longer than %d characters refused\n", SEARCH_URL_MAX);
            return MM_ALIAS_NO_DATABASE;
        }
        if (tracing(context)) debug_write_line("  Performing URL search on: %s\n", s.c_str());
        timeval tv = url_ldap_timeout();
        LDAPMessage *res = nullptr;
        const int rc = LdPool_URL_Search_ST(mm_environment.ld_pool, s.c_str(), 0, &tv, &res);
        if (rc != 0) {
            if (res != nullptr) ldap_msgfree(res);
            if (tracing(context)) debug_write_line("  Search failed: %s (%d)\n", ldap_err2string(rc), rc);
            // A missing search base means that there is no such entry, and the lookup goes on to
            // the catch-all. Any other error says nothing about the address, so it is reported and
            // not cached.
            if (rc != LDAP_NO_SUCH_OBJECT) return MM_ALIAS_NO_DATABASE;
            searched_empty = true;
        } else {
            f.ld->ld_result = res;
        }
    }
    if (!searched_empty) {
        int count = 0;
        if (LdPool_Count_Entries(f.ld->ld_result, &count) != 0) count = -1;
        if (count != 1 && tracing(context)) debug_write_line("  Search succeeded but %d entries returned\n", count);
        if (count > 0) {
            // A host_domain that is already set means that the domain's values are known, and
            // reading them again would be wasted.
            if (a.host_domain.length <= 0) read_domain(f, f.ld->ld_result);
            // Returns without the catch-all or a negative cache entry, since an entry list that
            // broke off does not show that the address is unknown.
            if (!choose_entry(f, count)) return 0;
            status = f.result;
        }
    }
    if (status == 0) {
        f.trace_status("  No matching entries were found that were valid\n");
        // The context is of no further use, as the routes below work from the domain's values
        // alone.
        guard.close_context();
        // Entries that exist but are not usable are recorded as negative too. A result that came
        // from the cache is not added again.
        if (m != nullptr && m->alias_entry_cache_negative != 0 && cacheable && !from_cache)
            add_to_cache(f, &cache_info, nullptr, now);
        // The catch-all goes before the smart host when the domain has both.
        if (f.d.catchall.length > 0) {
            route_to_catchall(f, whole, local_part);
            return finish(MM_ALIAS_MODERATE);
        }
        if (f.d.smarthost.length > 0) {
            route_to_smarthost(f);
            return finish(MM_ALIAS_MODERATE);
        }
        return finish(0);
    }
    if (a.must_hold_pending == 1) *set_holdit = 1;
    // A pending failure that no other check made good becomes a refusal now. It is tested before
    // the moderation demand, so a refused post does not reach the moderators that way.
    if (status > 0 && (a.auth_fail_pending == 1 || f.expand_ok == 0)) status = MM_ALIAS_NOT_AUTHORIZED;
    if (status > 0 && a.must_mod_pending == 1) status = MM_ALIAS_MODERATE;
    // The entry is cached whatever the status, because the handlers run again over a cached result
    // and judge each message anew. It must happen before the context is closed, while the result
    // is still there.
    if (!from_cache && cacheable && f.ld->ld_result != nullptr)
        add_to_cache(f, &cache_info, f.ld->ld_result, now);
    // A refusal or a redirection to another host reads no members, so the context can go.
    if (status <= 0 || a.use_mailhost > 0)
        guard.close_context();
    else
        guard.uind = 0; // the member iteration reads the entry through the open context
    return finish(status);
}
