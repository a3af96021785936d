/* rules.cpp - the rule search and the template interpreter of the rewrite rules.
 *
 * rewrite_domain looks a candidate piece of an address up in three phases: wildcard keys
 * (occurrences 0..127 of the key whose labels are starred), exact keys (occurrences 0..127 of
 * the domain) and the domain database (records 0..127 of tag + domain). Each template found
 * is run by run_template; a failed run goes on with the next occurrence, a forced failure
 * ("$~") ends the search with false, a successful run finishes the rule.
 *
 * The template run reads characters from seven buffers, lookup results first, so that a
 * result is interpreted as template text before the rule's own template goes on. Sections of
 * the template collect an argument and perform a lookup at their closing character; channel
 * check sections compare a pattern against the channels of the submission through the state
 * table mm_checktransitions.
 *
 * Limits and traps: see rules.h. Texts beyond 256 characters are cut except the four results
 * of a rule (mailbox, host, route, channel system), where an overflow fails the rule.
 */
#include "rewrite/rules.h"

#include <climits>
#include <iterator>
#include <new>
#include <type_traits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/datafiles.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/kept_per_thread.h"
#include "core/numbers.h"
#include "core/random.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/database.h"
#include "os/filemap.h"
#include "os/sequence.h"
#include "os/trace.h"
#include "os/unique.h"
#include "rewrite/caches.h"
#include "rewrite/ldapquote.h"
#include "rewrite/lookups.h"
#include "rewrite/mapping.h"
#include "rewrite/urlcalls.h"
#include "rewrite/urlresult.h"

const channelmatchstatustype mm_checktransitions[2][2][4] = {
    {{failpending, succeeded, failpending, failed}, {succeeded, succeeded, succeeded, failed}},
    {{notchecked, succeeded, failpending, failed}, {failed, failed, failed, failed}},
};

mm_random_routine mm_rewrite_random_hook = nullptr;

namespace {

#define VS(s) static_cast<int>(orve::cs_len(s)), (s)->body

constexpr int32_t TEXT_MAX = 256;
constexpr int32_t ORDINALS = 128;
constexpr int32_t PHASE_EXACT = 128;
constexpr int32_t PHASE_DATABASE = 256;
constexpr int32_t PHASE_END = 384;
// Occurrence bytes that the case-blind rule table folds onto 65..90.
constexpr int32_t FOLDED_FIRST = 97;
constexpr int32_t FOLDED_LAST = 122;
constexpr int32_t USER_RESULT_MAX = 256;
constexpr int32_t ARG_LIMIT = 1000000;
constexpr int32_t RANDOM_ARG_MAX = 100;
constexpr int32_t FLAG_MAX = 255;
constexpr int32_t HASH_BITS = 30;
constexpr int32_t DEFAULT_RADIX = 10;
constexpr int32_t MM_FALLBACK_MAX = 1;           // DOMAIN_FAILURE loads per template run
constexpr int32_t DOMAIN_UPLEVEL_RETRY = 1;      // DOMAIN_UPLEVEL bit: retry without the first label
constexpr int32_t DMAP_SELECT_DOMAIN = 1;        // value selector of the domain checks
constexpr const char *DOMAIN_CHECK_TARGET = "(*domaincheck*)";
constexpr const char *MAIL_STATUS_UNUSED = "unused";

enum scanstates {
    inregular, indollar, innumber, inhostentry, indomainentry, inhostentryrev,
    indomainentryrev, incompareentry, invalueentry
};
enum comparisons { gt, ge, lt, le, eq, ne };

using user_routine = int32_t (*)(const char *, int32_t *, char *, int32_t *);

// The rule state of one rewrite_domain call and the working values of one template run.
struct LOC_rewrite_domain {
    LOC_inner_tree_to_mailbox *LINK;
    vstring nmbox, nhost, nroute, nchannel_system, nerror_message, ntag;
    vstring general, expression, user, nhash, channelmatch, mapping, sequence, url_lookup;
    format_types format;
    places insertplace, saveinsertplace, oldinsertplace;
    matches channelmatchtype;
    channelmatchstatustype channelmatchstatus[4];
    channelchecktype channelcheck;

    // Template sources, read in this order; positions are 0-based here.
    bigvstring rtemplate;
    vstring stemplate, utemplate, mtemplate, gtemplate, etemplate, itemplate;
    int32_t rpos, spos, upos, mpos, gpos, epos, ipos;

    scanstates state;
    int32_t scanarg, scansign;
    comparisons comparison;
    bool found, forcefailure, firstat, nrescan, overflow, cut;
    int32_t fallbacks; // DOMAIN_FAILURE templates loaded in this run
    channelmatchstatustype hostlocationstatus;
    mm_mailbox_flags flags_set, flags_clear;

    // Inputs of the call.
    const vstring *mbox, *inputhost, *inputdomain, *inputliteral;
    int32_t debug;
};

LOC_mmc_tree_to_mailbox *tree(LOC_rewrite_domain *V) { return V->LINK->LINK; }

bool result_pending(const LOC_rewrite_domain *V) {
    return V->rpos < V->rtemplate.length || V->spos < V->stemplate.length ||
           V->upos < V->utemplate.length || V->mpos < V->mtemplate.length ||
           V->gpos < V->gtemplate.length || V->epos < V->etemplate.length;
}

bool next_char(LOC_rewrite_domain *V, char *c) {
    if (V->rpos < V->rtemplate.length) { *c = V->rtemplate.body[V->rpos++]; return true; }
    if (V->spos < V->stemplate.length) { *c = V->stemplate.body[V->spos++]; return true; }
    if (V->upos < V->utemplate.length) { *c = V->utemplate.body[V->upos++]; return true; }
    if (V->mpos < V->mtemplate.length) { *c = V->mtemplate.body[V->mpos++]; return true; }
    if (V->gpos < V->gtemplate.length) { *c = V->gtemplate.body[V->gpos++]; return true; }
    if (V->epos < V->etemplate.length) { *c = V->etemplate.body[V->epos++]; return true; }
    if (V->ipos < V->itemplate.length) { *c = V->itemplate.body[V->ipos++]; return true; }
    return false;
}

bool literal_place(places p) {
    switch (p) {
    case ingeneral: case inexpression: case inuser: case inhash: case inmapping: case inurl1:
    case inurl2: case insequence:
        return true;
    default:
        return false;
    }
}

vstring *target(LOC_rewrite_domain *V) {
    switch (V->insertplace) {
    case inmbox: return &V->nmbox;
    case inhost: return &V->nhost;
    case inroute: return &V->nroute;
    case inchannel: return &V->nchannel_system;
    case inchannelmatch: return &V->channelmatch;
    case inerrormessage: return &V->nerror_message;
    case intag: return &V->ntag;
    case ingeneral: return &V->general;
    case inexpression: return &V->expression;
    case inmapping: return &V->mapping;
    case insequence: return &V->sequence;
    case inurl1: case inurl2: return &V->url_lookup;
    case inuser: return &V->user;
    case inhash: return &V->nhash;
    default: return nullptr;
    }
}

// The four results of a rule may not be cut: an overflow there fails the rule.
bool result_place(places p) {
    return p == inmbox || p == inhost || p == inroute || p == inchannel;
}

void addchar(LOC_rewrite_domain *V, char c) {
    vstring *t = target(V);
    if (t == nullptr) return;
    char form[5];
    int32_t n = 1;
    switch (V->format) {
    case forcetoupper: form[0] = static_cast<char>(upper_case(static_cast<unsigned char>(c))); break;
    case forcetolower: form[0] = static_cast<char>(lower_case(static_cast<unsigned char>(c))); break;
    case ldapquote_format: n = orve::ldapquote_form(static_cast<unsigned char>(c), form); break;
    default: form[0] = c; break;
    }
    const int32_t l = orve::cs_len(t);
    if (l + n > TEXT_MAX) {
        if (result_place(V->insertplace)) V->overflow = true;
        return;
    }
    for (int32_t i = 0; i < n; ++i) t->body[l + i] = form[i];
    t->length = l + n;
}

// addchar of each of the n characters, as one move when they are taken as they are: the
// characters that fit are appended, the rest are dropped (and fail the rule in a result place).
void addtext(LOC_rewrite_domain *V, const char *p, int32_t n) {
    if (V->format != asis) {
        for (int32_t i = 0; i < n; ++i) addchar(V, p[i]);
        return;
    }
    vstring *t = target(V);
    if (t == nullptr || n < 1) return;
    const int32_t l = orve::cs_len(t);
    const int32_t k = n < TEXT_MAX - l ? n : TEXT_MAX - l;
    if (k > 0) {
        orve::block_move(t->body + l, p, static_cast<size_t>(k));
        t->length = l + k;
    }
    if (k < n && result_place(V->insertplace)) V->overflow = true;
}

// Characters that the regular scan hands to addchar in every place: all but '$', the
// characters that close a section and the '%' and '@' that move between the result parts.
struct plain_table {
    bool of[256];
};
constexpr plain_table make_plain() {
    plain_table t{};
    for (int c = 0; c < 256; ++c) t.of[c] = true;
    for (unsigned char c : {'$', ')', '\'', ']', '>', '}', '[', '(', '%', '@'}) t.of[c] = false;
    return t;
}
constexpr plain_table PLAIN = make_plain();

// How many characters from the rule's own template, at its position, the regular scan would
// add one by one: none while a lookup result is being read (it comes first) or the scan is in
// another state.
int32_t plain_run(const LOC_rewrite_domain *V) {
    if (V->state != inregular || result_pending(V)) return 0;
    const int32_t end = orve::cs_len(&V->itemplate);
    int32_t i = V->ipos;
    while (i < end && PLAIN.of[static_cast<unsigned char>(V->itemplate.body[i])]) ++i;
    return i - V->ipos;
}

void addvstring(LOC_rewrite_domain *V, const vstring *s) { addtext(V, s->body, orve::cs_len(s)); }

// Element `number` of `s` split at `delim`: 0 the first, -1 the last.
bool element_of(const vstring *s, int32_t number, char delim, const char **start, int32_t *len) {
    const int32_t n = orve::cs_len(s);
    int32_t count = 1;
    for (int32_t i = 0; i < n; ++i)
        if (s->body[i] == delim) ++count;
    if (number < 0) number += count;
    if (number < 0 || number >= count) return false;
    int32_t k = 0, b = 0;
    for (int32_t i = 0; i <= n; ++i) {
        if (i == n || s->body[i] == delim) {
            if (k == number) {
                *start = s->body + b;
                *len = i - b;
                return true;
            }
            ++k;
            b = i + 1;
        }
    }
    return false;
}

bool addelement(LOC_rewrite_domain *V, const vstring *s, int32_t number) {
    const char *p;
    int32_t n;
    if (!element_of(s, number, '.', &p, &n)) return false;
    addtext(V, p, n);
    return true;
}

void uniquestring(LOC_rewrite_domain *V) {
    vstring u{};
    catuniquestring(&u);
    addvstring(V, &u);
}

// The text after the n-th '.', or nothing when there are fewer.
void add_without_labels(LOC_rewrite_domain *V, const vstring *s, int32_t n) {
    const int32_t len = orve::cs_len(s);
    int32_t i = 0;
    for (int32_t dots = 0; dots < n; ++i) {
        if (i >= len) return;
        if (s->body[i] == '.') ++dots;
    }
    addtext(V, s->body + i, len - i);
}

const char *state_name(channelmatchstatustype s) {
    switch (s) {
    case notchecked: return "not checked";
    case succeeded: return "succeeded";
    case failpending: return "fail pending";
    default: return "failed";
    }
}

bool fail(LOC_rewrite_domain *V, const char *text) {
    if (V->debug >= 2 && text != nullptr) debug_write_line("%s", text);
    V->found = false;
    return false;
}

bool same_text(const char *a, const vstring *b) {
    const int32_t n = orve::cs_len(b);
    int32_t i = 0;
    for (; i < n && a[i] != '\0'; ++i)
        if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b->body[i])))
            return false;
    return i == n && a[i] == '\0';
}

// Remembers a domain check result (1 local, 0 not).
void cache_domain_result(LOC_rewrite_domain *V, const vstring *d, int32_t result) {
    void *payload = reinterpret_cast<void *>(static_cast<intptr_t>(result));
    const bool added = sy_find_open(d, &mm_known_domain_hash, sy_newsym, &payload,
                                    static_cast<int32_t>(std::time(nullptr))) == sy_success;
    if (V->debug >= 2)
        debug_write_line(added ? "    Added domain result %d to cache for %.*s.\n"
                               : "    Could not add domain result %d to cache for %.*s.\n",
                         result, VS(d));
}

// True when one of the entry's routing hosts names this host or one of its aliases; also
// true when the entry lists none.
bool routing_host_is_local(LOC_rewrite_domain *V, const mm_master_record &m, void *entry) {
    char **hosts = orve::urlcalls::values(entry, &m.ldap_domain_attr_routing_hosts, DMAP_SELECT_DOMAIN);
    if (hosts == nullptr || hosts[0] == nullptr) return true;
    for (char **h = hosts; *h != nullptr; ++h) {
        const int hl = static_cast<int>(std::strlen(*h));
        if (V->debug >= 3)
            debug_write_line("    Checking domain routing host %.*s against local host %.*s\n", hl, *h,
                             VS(&m.ldap_localhost));
        if (same_text(*h, &m.ldap_localhost)) return true;
        for (const vstring &alias : m.ldap_hostaliaslist) {
            if (alias.length <= 0) break;
            if (V->debug >= 4)
                debug_write_line("    Checking domain routing host %.*s against local host alias %.*s\n", hl,
                                 *h, VS(&alias));
            if (same_text(*h, &alias)) return true;
        }
    }
    if (V->debug >= 3) debug_write_line("      Routing host mismatch makes domain nonlocal\n");
    return false;
}

// The domain check of a V or Z section on the collected domain: false on a temporary failure,
// else true with *matched telling whether the domain is a local hosted domain.
bool domain_check(LOC_rewrite_domain *V, bool *matched) {
    const mm_master_record &m = *mm_master_table;
    vstring d = V->channelmatch;
    void *node = nullptr;
    if (sy_find_open(&d, &mm_known_domain_hash, sy_oldsym, &node, static_cast<int32_t>(std::time(nullptr))) ==
            sy_success &&
        node != nullptr) {
        const intptr_t cached = reinterpret_cast<intptr_t>(static_cast<sy_vstringl *>(node)->index);
        if (cached == 0 || cached == 1) {
            if (V->debug >= 2) debug_write_line("    Using result %d from domain match cache.\n", static_cast<int>(cached));
            *matched = cached == 1;
            return true;
        }
    }
    if (d.length < 1 || d.body[0] == '[' || d.body[d.length - 1] == ']') {
        if (V->debug >= 2) debug_write_line("    Domain literals are invalid; lookup failed\n");
        *matched = false;
        return true;
    }
    int32_t j = 0;
    void *entry = nullptr;
    for (;;) {
        if (V->debug >= 2) debug_write_line("    Domain check on %.*s.\n", VS(&d));
        entry = orve::urlcalls::locate(&d, &j);
        if (j == 0 && m.ldap_domain_attr_mstatus.length > 0) {
            char **status = orve::urlcalls::values(entry, &m.ldap_domain_attr_mstatus, DMAP_SELECT_DOMAIN);
            if (status != nullptr && status[0] != nullptr) {
                vstring unused{};
                initstrings(&unused, MAIL_STATUS_UNUSED);
                if (same_text(status[0], &unused)) {
                    if (V->debug >= 2) debug_write_line("    Mail status unused; entry ignored\n");
                    orve::urlcalls::release(entry);
                    entry = nullptr;
                    j = -1;
                }
            }
        }
        const void *dot = d.length > 1 ? std::memchr(d.body, '.', static_cast<size_t>(d.length - 1)) : nullptr;
        if (j == -1 && (m.domain_uplevel & DOMAIN_UPLEVEL_RETRY) != 0 && dot != nullptr) {
            if (V->debug >= 2) debug_write_line("  Retry with new domain\n");
            const int32_t cut = static_cast<int32_t>(static_cast<const char *>(dot) - d.body) + 1;
            std::memmove(d.body, d.body + cut, static_cast<size_t>(d.length - cut));
            d.length -= cut;
            continue;
        }
        break;
    }
    if (j == 0) {
        if (!m.route_to_routing_host && m.ldap_domain_attr_routing_hosts.length > 0 &&
            !routing_host_is_local(V, m, entry))
            j = -1;
        orve::urlcalls::release(entry);
    }
    if (j == 0) {
        *matched = true;
        cache_domain_result(V, &d, 1);
        return true;
    }
    if (j != -1) {
        if (V->debug >= 2) debug_write_line("    domain check failed with temporary error %d.\n", j);
        return false;
    }
    *matched = false;
    if (m.domain_match_url.length > 0) {
        vstring url = m.domain_match_url;
        if (orve::urlcalls::determine_url(&d, &url) <= 0) {
            if (V->debug >= 2) debug_write_line("    Domain match URL determination failure.\n");
            return false;
        }
        int32_t index = 0;
        const int32_t r = orve::urlcalls::open(tree(V)->context, &index, &url, 0);
        if (r < 0) {
            if (V->debug >= 2) debug_write_line("    Domain match URL lookup failure.\n");
            return false;
        }
        *matched = r > 0;
        if (r > 0) orve::urlcalls::close(tree(V)->context, index, orve::urlresult::URL_CLOSE_ALL);
    }
    cache_domain_result(V, &d, *matched ? 1 : 0);
    return true;
}

// Ends an open channel check or tag section and evaluates the check: 0 when no channel check
// was open, 1 when it was evaluated or had nothing to compare.
int32_t checkchannelmatch(LOC_rewrite_domain *V) {
    const places was = V->insertplace;
    if (was == inchannelmatch || was == intag) V->insertplace = V->saveinsertplace;
    if (was != inchannelmatch) return 0;
    channelmatchstatustype &st = V->channelmatchstatus[V->channelmatchtype];
    const mm_context *ctx = tree(V)->context;
    vstring tgt{};
    if (ctx != nullptr) {
        switch (V->channelmatchtype) {
        case matchsource: copyvstring(&tgt, &ctx->mm_source_rules_channel); break;
        case matchlist: copyvstring(&tgt, &ctx->mm_destination_list_name); break;
        case matchdestination: copyvstring(&tgt, &ctx->mm_destination_rules_channel); break;
        default: initstrings(&tgt, DOMAIN_CHECK_TARGET); break;
        }
    }
    if (V->channelmatch.length < 1 || tgt.length < 1) {
        V->channelmatch.length = 0;
        return 1;
    }
    if (V->debug >= 2) {
        debug_write_line("  Match, pattern = \"%.*s\", current = \"%.*s\"\n", VS(&V->channelmatch),
                         VS(&tgt));
        debug_write_line("    old state = %s.\n", state_name(st));
    }
    bool matched = false;
    if (V->channelmatchtype == matchdomain) {
        if (!domain_check(V, &matched)) {
            V->channelmatch.length = 0;
            return -1;
        }
    } else {
        matched = match_wild(&V->channelmatch, &tgt, true, false, -1, nullptr);
    }
    st = mm_checktransitions[V->channelcheck][matched ? 1 : 0][st];
    if (V->debug >= 2) debug_write_line("    new state = %s.\n", state_name(st));
    V->channelmatch.length = 0;
    return 1;
}

bool any_channel_failure(const LOC_rewrite_domain *V) {
    for (channelmatchstatustype s : V->channelmatchstatus)
        if (s == failpending || s == failed) return true;
    return false;
}

// Reads the DOMAIN_FAILURE template next, after a temporary failure of a domain check; with
// `drop` the rest of the rule's own template is dropped. A run loads it at most
// MM_FALLBACK_MAX times: a fallback whose own checks keep failing fails the rule instead of
// looping.
bool load_fallback(LOC_rewrite_domain *V, bool drop) {
    if (++V->fallbacks > MM_FALLBACK_MAX)
        return fail(V, "  Rewrite failed; temporary lookup failure in the fallback rewrite.\n");
    const vstring *f = mm_master_table != nullptr ? &mm_master_table->domain_failure : nullptr;
    V->rtemplate.length = 0;
    if (f != nullptr) orve::cs_set(&V->rtemplate, f->body, orve::cs_len(f));
    V->rpos = 0;
    if (drop) V->ipos = V->itemplate.length;
    if (V->debug >= 2)
        debug_write_line("  Temporary lookup failure, using fallback rewrite %.*s\n", VS(&V->rtemplate));
    return true;
}

// checkchannelmatch, switching to the fallback template on a temporary failure: the result of
// the check, with *go_on false when the rule has failed.
int32_t check_or_fall_back(LOC_rewrite_domain *V, bool drop, bool *go_on) {
    const int32_t r = checkchannelmatch(V);
    *go_on = r != -1 || load_fallback(V, drop);
    return r;
}

// Opens a channel check section; false when the rule failed. A temporary failure of the check
// it ends switches to the fallback, and the section is not opened.
bool open_channel_check(LOC_rewrite_domain *V, matches kind, channelchecktype check) {
    bool go_on = true;
    if (check_or_fall_back(V, true, &go_on) == -1) return go_on;
    V->saveinsertplace = V->insertplace;
    V->insertplace = inchannelmatch;
    V->channelmatchtype = kind;
    V->channelcheck = check;
    V->channelmatch.length = 0;
    return true;
}

void open_section(LOC_rewrite_domain *V, places place, vstring *buffer) {
    V->oldinsertplace = V->insertplace;
    buffer->length = 0;
    V->insertplace = place;
}

void load(vstring *buf, int32_t *pos, const vstring *text) {
    copyvstring(buf, text);
    *pos = 0;
}

// ---- lookup sections, performed at their closing character; false fails the rule ----

bool do_general(LOC_rewrite_domain *V) {
    if (V->debug >= 2) debug_write_line("  General database: \"%.*s\" -\n", VS(&V->general));
    vstring value{};
    os_status_bits bits = 0;
    os_search_context sctx{};
    const int32_t r = mm_search_database(general_database, &V->general, &value, &bits, 0, sctx);
    if (r == -2) return fail(V, "    (general database access error) failed.\n");
    if (r == -1) return fail(V, "    (general database does not exist) failed.\n");
    if (r != 1) return fail(V, "    (entry does not exist) failed.\n");
    if (V->debug >= 2) debug_write_line("    \"%.*s\" succeeded.\n", VS(&value));
    load(&V->gtemplate, &V->gpos, &value);
    return true;
}

// Absolute value of a length word returned by a routine, within 0..limit.
int32_t clamp_length(int32_t n, int32_t limit) {
    if (n == INT_MIN) return limit;
    if (n < 0) n = -n;
    return n > limit ? limit : n;
}

bool do_user(LOC_rewrite_domain *V) {
    LOC_inner_tree_to_mailbox *D = V->LINK;
    const char *p;
    int32_t n;
    if (!element_of(&V->user, 0, ',', &p, &n)) {
        if (V->debug >= 2)
            debug_write_line("  Cannot extract filename from [%.*s], rewrite failed.\n", VS(&V->user));
        return fail(V, nullptr);
    }
    initstring(&D->ufilename, p, n);
    if (!element_of(&V->user, 1, ',', &p, &n)) {
        if (V->debug >= 2)
            debug_write_line("  Cannot extract symbol from [%.*s], rewrite failed.\n", VS(&V->user));
        return fail(V, nullptr);
    }
    initstring(&D->usymbol, p, n);
    const char *arg = p + n; // the second ',' or the end
    const char *end = V->user.body + V->user.length;
    if (arg >= end || arg + 1 >= end) {
        if (V->debug >= 2)
            debug_write_line("  Cannot extract argument from [%.*s], rewrite failed.\n", VS(&V->user));
        return fail(V, nullptr);
    }
    ++arg;
    char argument[TEXT_MAX + 1];
    int32_t arglen = static_cast<int32_t>(end - arg);
    std::memcpy(argument, arg, static_cast<size_t>(arglen));
    argument[arglen] = '\0';
    if (V->debug >= 2)
        debug_write_line("  User routine call: %.*s\\%.*s(%.*s) ->\n", VS(&D->ufilename),
                         VS(&D->usymbol), static_cast<int>(arglen), argument);
    void *entry = nullptr;
    int stat = 0;
    if (os_find_image_symbol_v(&D->ufilename, &D->usymbol, &entry, &stat) != 1 || entry == nullptr) {
        if (V->debug >= 2) {
            vstring why{};
            catvstrings(&why, stat == OS_SYMBOL_NO_SYMBOL ? "symbol not found" : "image not loadable");
            debug_write_line("    Failed; routine not found: %.*s\n", VS(&why));
        }
        return fail(V, nullptr);
    }
    char result[USER_RESULT_MAX + 1] = {};
    int32_t reslen = 0;
    const int32_t ok = reinterpret_cast<user_routine>(entry)(argument, &arglen, result, &reslen);
    mm_context *ctx = tree(V)->context;
    if (arglen < 0 && ctx != nullptr) ctx->mm_rewrite_user_error = clamp_length(arglen, INT_MAX);
    const bool error_text = reslen < 0;
    reslen = clamp_length(reslen, USER_RESULT_MAX);
    if (ok == 0) {
        if (V->debug >= 2) debug_write_line("    Failed, user routine returned FALSE\n");
        if (error_text) {
            initstring(&V->nerror_message, result, reslen);
            if (V->debug >= 2)
                debug_write_line("    Error message: %.*s\n", VS(&V->nerror_message));
        }
        V->found = false;
        return false;
    }
    vstring value;
    initstring(&value, result, reslen);
    if (V->debug >= 2) debug_write_line("    Returned \"%.*s\".\n", VS(&value));
    load(&V->utemplate, &V->upos, &value);
    return true;
}

bool do_sequence(LOC_rewrite_domain *V) {
    const char *p;
    int32_t n;
    if (!element_of(&V->sequence, 0, '|', &p, &n)) {
        if (V->debug >= 2)
            debug_write_line("  Cannot extract sequence name from \"%.*s\", seq # failed.\n",
                             VS(&V->sequence));
        return fail(V, nullptr);
    }
    vstring name;
    initstring(&name, p, n);
    if (V->debug >= 2) debug_write_line("  Sequence lookup for \"%.*s\" ->\n", VS(&name));
    int32_t number = os_get_sequence_number(&name, 1, true);
    if (number < 0) return fail(V, "    Lookup failed.\n");
    if (V->scanarg > 1) number %= V->scanarg;
    if (V->debug >= 2) debug_write_line("    Lookup succeeded, result: %d\n", number);
    // Elements 1..3: radix, width, modulus, each a number ended by a blank.
    auto read_number = [&](int32_t element, int32_t *value, const char *what) -> int {
        const char *q;
        int32_t qn;
        if (!element_of(&V->sequence, element, '|', &q, &qn)) return 0;
        vstring text;
        initstring(&text, q, qn);
        int32_t at = 1;
        if (!getnum(&text, &at, value, orve::byte_set_of(" "))) {
            if (V->debug >= 2)
                debug_write_line("  Cannot extract %s from \"%.*s\", seq # failed.\n", what,
                                 VS(&V->sequence));
            return -1;
        }
        return 1;
    };
    int32_t modulus = 0, radix = DEFAULT_RADIX, width = 0;
    if (read_number(3, &modulus, "modulus") < 0) return fail(V, nullptr);
    if (modulus != 0) number %= modulus;
    if (read_number(1, &radix, "radix") < 0) return fail(V, nullptr);
    if (read_number(2, &width, "width") < 0) return fail(V, nullptr);
    vstring value{};
    catinteger(&value, number, radix, width);
    load(&V->stemplate, &V->spos, &value);
    return true;
}

bool do_hash(LOC_rewrite_domain *V) {
    if (V->debug >= 2)
        debug_write_line("  Hash string input: \"%.*s\", range = %d\n", VS(&V->nhash), V->scanarg);
    uint32_t v = sy_hash(&V->nhash, HASH_BITS);
    if (V->scanarg > 1) v %= static_cast<uint32_t>(V->scanarg);
    if (V->debug >= 2) debug_write_line("    Resulting hash value: %d\n", static_cast<int>(v));
    vstring value{};
    catinteger(&value, static_cast<int32_t>(v), DEFAULT_RADIX, 0);
    load(&V->utemplate, &V->upos, &value);
    return true;
}

bool do_expression(LOC_rewrite_domain *V) {
    if (V->debug >= 2) debug_write_line("  Expression: \"%.*s\" -\n", VS(&V->expression));
    const int32_t sieve = V->debug >= 2 && mm_master_table != nullptr ? mm_master_table->sieve_debug : 0;
    vstring value{}, reason{};
    bool parse_failed = false;
    if (!orve::lookups::evaluate(&V->expression, V->debug - 2, sieve, &value, &reason, &parse_failed)) {
        if (V->debug >= 2)
            debug_write_line(parse_failed ? "    parse failed: %.*s\n" : "    evaluation failed: %.*s\n",
                             VS(&reason));
        return fail(V, nullptr);
    }
    load(&V->etemplate, &V->epos, &value);
    if (V->debug >= 2) debug_write_line("    evaluation succeeded, result \"%.*s\".\n", VS(&value));
    return true;
}

bool do_mapping(LOC_rewrite_domain *V) {
    LOC_mmc_tree_to_mailbox *T = tree(V);
    const vstring &arg = V->mapping;
    const int32_t n = orve::cs_len(&arg);
    const void *comma = std::memchr(arg.body, ',', static_cast<size_t>(n));
    const int32_t name_len = comma != nullptr ? static_cast<int32_t>(static_cast<const char *>(comma) - arg.body) : n;
    if (name_len == 0) return fail(V, "  Mapping failed; no mapping name specified.\n");
    if (comma == nullptr) return fail(V, "  Mapping failed; no mapping argument specified.\n");
    vstring name{};
    initstring(&name, arg.body, name_len);
    bigvstring input{};
    orve::cs_set(&input, arg.body + name_len + 1, n - name_len - 1);
    if (V->debug >= 2)
        debug_write_line("  Mapping: name = \"%.*s\", input = \"%.*s\".\n", VS(&name), VS(&input));
    mm_char_set flags{};
    mm_char_set_add(flags, T->backward ? 'R' : 'F');
    mm_char_set_add(flags, T->envelope ? 'E' : 'B');
    V->LINK->mapping_index = mm_find_mapping(&name, false);
    if (V->LINK->mapping_index <= 0) return fail(V, "    Cannot find mapping.\n");
    vstring result{};
    mmc_apply_mapping(T->context, &input, V->LINK->mapping_index, &result, &flags);
    if (!mm_mapping_said_yes(flags)) return fail(V, "    Mapping failed.\n");
    if (V->debug >= 2) debug_write_line("    Mapping result: %.*s\n", VS(&result));
    load(&V->mtemplate, &V->mpos, &result);
    return true;
}

bool do_url(LOC_rewrite_domain *V, bool single) {
    if (V->debug >= 2) debug_write_line("  URL lookup for \"%.*s\"\n", VS(&V->url_lookup));
    const orve::urlresult::outcome o =
        orve::urlresult::lookup(tree(V)->context, &V->url_lookup, single, &V->rtemplate,
                                V->debug >= 2 ? V->debug : 0, orve::urlresult::rewrite_texts);
    V->rpos = 0;
    if (o != orve::urlresult::success) {
        V->rtemplate.length = 0;
        return fail(V, "    URL resolution failed\n");
    }
    if (V->debug >= 2) debug_write_line("    URL result: \"%.*s\"\n", VS(&V->rtemplate));
    return true;
}

// Performs the section that c closes, when c closes the current one; false when c is not a
// closing character here. *ok is false when the lookup failed.
bool close_section(LOC_rewrite_domain *V, char c, bool *ok) {
    const places p = V->insertplace;
    const bool closes = (c == ')' && p == ingeneral) || (c == '\'' && p == inexpression) ||
                        (c == ']' && p == inuser) || (c == '>' && p == inhash) ||
                        (c == '}' && p == inmapping) || (c == '[' && (p == inurl1 || p == inurl2)) ||
                        (c == '(' && p == insequence);
    if (!closes) return false;
    V->insertplace = V->oldinsertplace;
    switch (p) {
    case ingeneral: *ok = do_general(V); break;
    case inuser: *ok = do_user(V); break;
    case inhash: *ok = do_hash(V); break;
    case insequence: *ok = do_sequence(V); break;
    case inexpression: *ok = do_expression(V); break;
    case inmapping: *ok = do_mapping(V); break;
    default: *ok = do_url(V, p == inurl2); break;
    }
    return true;
}

// ---- metacharacters ----

bool right_default(LOC_rewrite_domain *V) {
    const mm_context *ctx = tree(V)->context;
    if (ctx == nullptr) return fail(V, "  Rewrite failed, no context for right default.\n");
    const vstring *d = &ctx->mm_right_default[0];
    if (d->length < 1) return fail(V, "  Rewrite failed, no right default.\n");
    if (V->scanarg < 0) {
        addvstring(V, d);
        return true;
    }
    const int32_t k = V->scansign > 0 ? V->scanarg : 1 - V->scanarg;
    if (!addelement(V, d, k)) return fail(V, "  Rewrite failed, element not in right default.\n");
    return true;
}

bool transport_info(LOC_rewrite_domain *V) {
    const mm_context *ctx = tree(V)->context;
    if (ctx == nullptr) return fail(V, "  Rewrite failed, no context for transport info.\n");
    const vstring *t = &ctx->mm_log_misc.transportinfo;
    if (t->length < 1) return fail(V, "  Rewrite failed, no transport info available.\n");
    const int32_t q = V->scanarg < 0 ? 1 : V->scanarg % 10;
    const char *p;
    int32_t n;
    if (!element_of(t, q, '|', &p, &n))
        return fail(V, "  Rewrite failed, requested transport info field does not exist.\n");
    vstring field;
    initstring(&field, p, n);
    if (V->scanarg < 0 || V->scanarg / 10 == 0) {
        addvstring(V, &field);
        return true;
    }
    if (!addelement(V, &field, V->scanarg / 10 - 1))
        return fail(V, "  Rewrite failed, requested subelement of transport info not available.\n");
    return true;
}

void add_mailbox_part(LOC_rewrite_domain *V) {
    const vstring *m = V->mbox;
    const int32_t len = orve::cs_len(m);
    if (V->scanarg != 0 && V->scanarg != 1) {
        addvstring(V, m);
        return;
    }
    const char sub = mm_master_table != nullptr ? mm_master_table->mailer_configuration.subaddress_char[0] : '+';
    int32_t at = -1;
    for (int32_t i = 0; i < len; ++i)
        if (m->body[i] == sub) {
            at = i;
            break;
        }
    if (V->scanarg == 0) {
        int32_t b = (len > 0 && m->body[0] == '"') ? 1 : 0;
        int32_t e = at >= 0 ? at : len;
        if (e == len && e > b && m->body[len - 1] == '"') --e;
        if (e > b) addtext(V, m->body + b, e - b);
        return;
    }
    if (at < 0) return;
    int32_t e = len;
    if (e > at + 1 && m->body[len - 1] == '"') --e;
    addtext(V, m->body + at + 1, e - at - 1);
}

void host_location_condition(LOC_rewrite_domain *V, char letter) {
    const host_locations h = tree(V)->host_location;
    bool met = false;
    const char *text = nullptr;
    switch (letter) {
    case 'A': {
        const int32_t a = V->scanarg < 0 ? 3 : V->scanarg;
        met = (h == from_right_side && (a & 1)) || (h == from_at_hack && (a & 2));
        text = "  Rewrite may fail, host not right of @.\n";
        break;
    }
    case 'P': met = h == from_percent_hack; text = "  Rewrite may fail, host not right of %.\n"; break;
    case 'S': met = h == from_source_route; text = "  Rewrite may fail, host not in source route.\n"; break;
    default: met = h == from_bang_path; text = "  Rewrite may fail, host not left of !.\n"; break;
    }
    if (met) {
        V->hostlocationstatus = succeeded;
    } else if (V->hostlocationstatus == notchecked) {
        V->hostlocationstatus = failpending;
        if (V->debug >= 2) debug_write_line("%s", text);
    }
}

// The trace line of the direction and form tests "$B", "$E", "$F" and "$R" (letter u) when
// this rewrite does not meet them; nil when it does.
const char *direction_failure(const LOC_mmc_tree_to_mailbox *T, char u) {
    switch (u) {
    case 'B': return T->envelope ? "  Rewrite failed, not header.\n" : nullptr;
    case 'E': return T->envelope ? nullptr : "  Rewrite failed, not envelope.\n";
    case 'F': return T->backward ? "  Rewrite failed, not forward.\n" : nullptr;
    case 'R': return T->backward ? nullptr : "  Rewrite failed, not backward.\n";
    default: return nullptr;
    }
}

// Interprets the metacharacter after a '$'; false ends the run (failure or a cut).
bool metacharacter(LOC_rewrite_domain *V, char c) {
    LOC_mmc_tree_to_mailbox *T = tree(V);
    mm_context *ctx = T->context;
    const bool literal = literal_place(V->insertplace);
    const bool reading = result_pending(V);
    const char u = static_cast<char>(upper_case(static_cast<unsigned char>(c)));
    if (c >= '0' && c <= '9') {
        V->scanarg = (V->scanarg < 0 ? 0 : V->scanarg % ARG_LIMIT) * 10 + (c - '0');
        V->state = innumber;
        return true;
    }
    switch (u) {
    case '+': case '-':
        if (V->scanarg < 0) V->scanarg = 0;
        V->scansign = u == '+' ? 1 : -1;
        V->state = innumber;
        return true;
    case 'A': case 'P': case 'S': case 'X': host_location_condition(V, u); return true;
    case 'B': case 'E': case 'F': case 'R':
        if (const char *why = direction_failure(T, u)) return fail(V, why);
        return true;
    case 'D': case 'H': {
        const vstring *s = u == 'D' ? V->inputdomain : V->inputhost;
        if (V->scanarg < 0) addvstring(V, s);
        else add_without_labels(V, s, V->scanarg);
        return true;
    }
    case 'G': return right_default(V);
    case 'J': case 'K':
        if (V->scanarg >= 0 && V->scanarg <= FLAG_MAX) {
            if (u == 'J') V->flags_set.add(V->scanarg);
            else V->flags_clear.add(V->scanarg);
        }
        return true;
    case 'L': addvstring(V, V->inputliteral); return true;
    case 'U': add_mailbox_part(V); return true;
    case 'W': uniquestring(V); return true;
    case 'Y': return transport_info(V);
    case 'M': case 'N':
        if (V->scanarg == 1) {
            const bool matched = ctx != nullptr && ctx->mm_reprocessing != 0;
            channelmatchstatustype &st = V->channelmatchstatus[matchsource];
            st = mm_checktransitions[u == 'M' ? checkformatch : checkfornomatch][matched][st];
            if (u == 'M' || literal) return true;
        } else if (literal) {
            addchar(V, c);
            return true;
        }
        return open_channel_check(V, matchsource, u == 'M' ? checkformatch : checkfornomatch);
    case 'C': case 'I': case 'O': case 'Q':
        if (literal) {
            addchar(V, c);
            return true;
        }
        return open_channel_check(V, (u == 'I' || u == 'O') ? matchlist : matchdestination,
                                  (u == 'I' || u == 'Q') ? checkformatch : checkfornomatch);
    case 'V': case 'Z':
        if (literal) {
            addchar(V, c);
            return true;
        }
        return open_channel_check(V, matchdomain, u == 'V' ? checkformatch : checkfornomatch);
    case 'T':
        if (literal) {
            addchar(V, c);
            return true;
        }
        {
            bool go_on = true;
            if (check_or_fall_back(V, true, &go_on) == -1) return go_on;
        }
        V->ntag.length = 0;
        V->saveinsertplace = V->insertplace;
        V->insertplace = intag;
        return true;
    case '&': V->state = inhostentry; return true;
    case '!': V->state = inhostentryrev; return true;
    case '*': V->state = indomainentry; return true;
    case '#': V->state = indomainentryrev; return true;
    case '"': V->state = incompareentry; return true;
    case '(': case ')': case '`': case '[': case ']': case '{': case '<':
        if (literal || reading) {
            if (u == ']' && V->insertplace == inurl1 && V->url_lookup.length == 0 && !reading) {
                V->insertplace = inurl2;
                return true;
            }
            addchar(V, c);
            return true;
        }
        switch (u) {
        case '(': open_section(V, ingeneral, &V->general); break;
        case ')': open_section(V, insequence, &V->sequence); break;
        case '`': open_section(V, inexpression, &V->expression); break;
        case '[': open_section(V, inuser, &V->user); break;
        case ']': open_section(V, inurl1, &V->url_lookup); break;
        case '{': open_section(V, inmapping, &V->mapping); break;
        default: open_section(V, inhash, &V->nhash); break;
        }
        return true;
    case '?':
        if (V->scanarg >= 0 && V->scanarg <= RANDOM_ARG_MAX) {
            int32_t seed = -1;
            const double r = mm_rewrite_random_hook != nullptr ? mm_rewrite_random_hook()
                                                               : simplerandom(&seed);
            const int32_t q = static_cast<int32_t>(100.0 * r);
            if (V->debug >= 2)
                debug_write_line("  Random test: Percentage: %d,  Random value generated: %d.\n",
                                 V->scanarg, q);
            if (q > V->scanarg) return fail(V, "    --> failed.\n");
            if (V->debug >= 2) debug_write_line("    --> succeeded.\n");
            return true;
        }
        if (literal) {
            addchar(V, c);
            return true;
        }
        if (V->scanarg > RANDOM_ARG_MAX && ctx != nullptr) ctx->mm_rewrite_user_error = V->scanarg;
        V->saveinsertplace = V->insertplace;
        V->nerror_message.length = 0;
        V->insertplace = inerrormessage;
        return true;
    case '_': V->format = asis; return true;
    case '\\': V->format = forcetolower; return true;
    case '^': V->format = forcetoupper; return true;
    case '=': V->format = ldapquote_format; return true;
    case '~':
        if (V->scanarg == 1) {
            if (V->found && (V->hostlocationstatus == failpending || V->hostlocationstatus == failed)) {
                if (V->debug >= 2)
                    debug_write_line("  Rewrite terminated due to host location mismatch.\n");
                V->cut = true;
                return false;
            }
            bool go_on = true;
            if (check_or_fall_back(V, true, &go_on) == -1) return go_on;
            if (any_channel_failure(V)) {
                if (V->debug >= 2)
                    debug_write_line("  Rewrite terminated due to forced channel match check.\n");
                V->state = inregular;
                V->cut = true;
                return false;
            }
            return true;
        }
        V->forcefailure = true;
        return true;
    case ';': case ':':
        if (ctx == nullptr) return fail(V, "  Rewrite failed, no context for alias info.\n");
        if (u == ';' && ctx->mm_via_alias <= 0) return fail(V, "  Rewrite failed, not alias result.\n");
        if (u == ':' && ctx->mm_via_alias != 0) return fail(V, "  Rewrite failed, alias result.\n");
        return true;
    default:
        addchar(V, c);
        return true;
    }
}

// One character in the element, comparison and value states; false ends the run.
bool entry_state(LOC_rewrite_domain *V, char c) {
    const scanstates s = V->state;
    V->state = inregular;
    switch (s) {
    case inhostentry: case inhostentryrev: case indomainentry: case indomainentryrev: {
        const bool domain = s == indomainentry || s == indomainentryrev;
        if (c < '0' || c > '9') {
            return fail(V, domain ? "  Rewrite failed; improper domain element extraction.\n" : nullptr);
        }
        const int32_t d = c - '0';
        const bool rev = s == inhostentryrev || s == indomainentryrev;
        if (!addelement(V, domain ? V->inputdomain : V->inputhost, rev ? 1 - d : d))
            return fail(V, domain ? "  Rewrite failed; no domain element to extract.\n" : nullptr);
        return true;
    }
    case incompareentry:
        switch (upper_case(static_cast<unsigned char>(c))) {
        case 'G': V->comparison = gt; break;
        case 'L': V->comparison = lt; break;
        case 'N': V->comparison = ne; break;
        case 'E': V->comparison = eq; break;
        default: return fail(V, "  Rewrite failed; illegal comparison type.\n");
        }
        V->state = invalueentry;
        return true;
    default: {
        const mm_context *ctx = tree(V)->context;
        int64_t value;
        switch (upper_case(static_cast<unsigned char>(c))) {
        case 'B': value = ctx != nullptr ? ctx->mm_expectedblocks : 0; break;
        case 'L': value = ctx != nullptr ? ctx->mm_expectedlines : 0; break;
        default: return fail(V, "  Rewrite failed; illegal comparison value.\n");
        }
        const int64_t v = value - static_cast<int64_t>(V->scanarg < 0 ? 0 : V->scanarg) * V->scansign;
        bool holds = false;
        switch (V->comparison) {
        case gt: holds = v > 0; break;
        case ge: holds = v >= 0; break;
        case lt: holds = v < 0; break;
        case le: holds = v <= 0; break;
        case eq: holds = v == 0; break;
        default: holds = v != 0; break;
        }
        if (!holds) return fail(V, "  Rewrite failed; comparison failed.\n");
        return true;
    }
    }
}

// One character of the regular scan; false ends the run.
bool regular(LOC_rewrite_domain *V, char c) {
    LOC_mmc_tree_to_mailbox *T = tree(V);
    if (c == '$') {
        V->state = indollar;
        V->scanarg = -1;
        V->scansign = 1;
        return true;
    }
    bool ok = true;
    if (close_section(V, c, &ok)) return ok;
    if (V->insertplace == inchannelmatch && (c == '%' || c == '@')) {
        bool go_on = true;
        if (check_or_fall_back(V, true, &go_on) == -1) return go_on;
        if (any_channel_failure(V))
            return fail(V, "  Rewrite failed due to prechannel mismatch.\n");
        if (c == '%') return true;
        if (V->insertplace != inhost && V->insertplace != inroute) return true;
    }
    if (c == '%' && V->insertplace == inmbox) {
        V->insertplace = inhost;
        return true;
    }
    if (c == '@' && (V->insertplace == inmbox || V->insertplace == inhost || V->insertplace == inroute)) {
        if (V->insertplace == inmbox) V->firstat = true;
        else if (V->firstat) T->add_route = true;
        V->insertplace = static_cast<places>(V->insertplace + 1);
        V->nrescan = false;
        return true;
    }
    addchar(V, c);
    return true;
}

// Runs one template; true when the rule succeeded (outputs of the rule state filled).
bool run_template(LOC_rewrite_domain *V, const vstring *templ, bool rescan_in) {
    V->insertplace = inmbox;
    V->oldinsertplace = ingeneral;
    V->saveinsertplace = inmbox;
    V->channelmatch.length = 0;
    for (auto &s : V->channelmatchstatus) s = notchecked;
    V->hostlocationstatus = notchecked;
    V->state = inregular;
    V->format = asis;
    V->nmbox.length = V->nhost.length = V->nroute.length = 0;
    V->nchannel_system.length = V->nerror_message.length = V->ntag.length = 0;
    V->nrescan = rescan_in;
    V->flags_set.clear();
    V->flags_clear.clear();
    V->firstat = false;
    V->found = true;
    V->forcefailure = false;
    V->overflow = false;
    V->cut = false;
    V->scanarg = -1;
    V->scansign = 1;
    V->rtemplate.length = V->stemplate.length = V->utemplate.length = 0;
    V->mtemplate.length = V->gtemplate.length = V->etemplate.length = 0;
    V->rpos = V->spos = V->upos = V->mpos = V->gpos = V->epos = 0;
    if (templ != &V->itemplate)
        copyvstring(&V->itemplate, templ);
    else
        V->itemplate.length = orve::cs_len(templ); // the template read in place, counted as a copy would be
    V->ipos = 0;

    V->fallbacks = 0;
    char c;
    for (;;) {
    for (;;) {
        // A run of plain characters of the template goes to its target in one move.
        if (const int32_t run = plain_run(V); run > 0) {
            addtext(V, V->itemplate.body + V->ipos, run);
            V->ipos += run;
            continue;
        }
        if (!next_char(V, &c)) break;
        bool go_on;
        if (V->state == inregular) {
            go_on = regular(V, c);
        } else if (V->state == indollar) {
            go_on = metacharacter(V, c);
            if (V->state == indollar) V->state = inregular;
            else if (V->state == innumber) V->state = indollar;
        } else {
            go_on = entry_state(V, c);
        }
        if (!go_on) break;
    }
    if (!V->cut) {
        if (V->found && (V->hostlocationstatus == failpending || V->hostlocationstatus == failed))
            fail(V, "  Rewrite failed due to host location mismatch.\n");
        if (V->found && (V->insertplace == inchannelmatch || V->insertplace == intag)) {
            bool go_on = true;
            // A temporary failure here reads the fallback and goes on with the run.
            if (check_or_fall_back(V, false, &go_on) == -1 && go_on) continue;
        }
        if (V->found && any_channel_failure(V)) fail(V, "  Rewrite failed due to channel mismatch.\n");
    }
    break;
    }
    if (V->found && (V->insertplace == ingeneral || V->insertplace == inexpression ||
                     V->insertplace == inuser || V->insertplace == inhash || V->state != inregular))
        fail(V, "  Rewrite failed due to improper usage of a metacharacter.\n");
    if (V->found && V->overflow) fail(V, "  Rewrite failed; rewritten address part too long.\n");
    return V->found;
}

// The characters that end a run of the wildcard form.
struct label_end_table {
    bool of[256];
};
constexpr label_end_table make_label_ends() {
    label_end_table t{};
    t.of[static_cast<unsigned char>('.')] = t.of[static_cast<unsigned char>('[')] =
        t.of[static_cast<unsigned char>(']')] = true;
    return t;
}
constexpr label_end_table LABEL_END = make_label_ends();

// The wildcard form of a host appended to `key`: every run of characters other than '.', '['
// and ']' is '*'. Characters past the capacity are dropped, as cs_catchar drops them.
void starred(vstring *key, const vstring *host) {
    const int32_t n = orve::cs_len(host);
    const unsigned char *h = reinterpret_cast<const unsigned char *>(host->body);
    int32_t l = orve::cs_len(key);
    int32_t i = 0;
    while (i < n && l < TEXT_MAX) {
        if (LABEL_END.of[h[i]]) {
            key->body[l++] = static_cast<char>(h[i++]);
            continue;
        }
        key->body[l++] = '*';
        do ++i;
        while (i < n && !LABEL_END.of[h[i]]);
    }
    key->length = l;
}

// `key` = tag + text, cut at the capacity as cs_set and cs_append cut.
void tagged_key(vstring *key, const vstring *tag, const vstring *text) {
    const int32_t t = orve::cs_len(tag);
    int32_t n = orve::cs_len(text);
    if (n > TEXT_MAX - t) n = TEXT_MAX - t;
    if (t > 0) orve::copy_bytes(key->body, tag->body, static_cast<size_t>(t));
    if (n > 0) orve::copy_bytes(key->body + t, text->body, static_cast<size_t>(n));
    key->length = t + n;
}

// The wildcard key of a phase-1 lookup, without its occurrence byte.
void wildcard_key(vstring *key, const vstring *tag, const vstring *inputhost,
                  const vstring *inputdomain, const vstring *inputliteral, wildactions w) {
    orve::cs_set(key, tag->body, orve::cs_len(tag));
    if (w == hostwild || w == hostwilddomain || w == hostwildliteral) starred(key, inputhost);
    if (w == hostwilddomain) orve::cs_append_apart(key, inputdomain->body, orve::cs_len(inputdomain));
    if (w == hostliteral || w == hostwildliteral) {
        const int32_t n = orve::cs_len(inputdomain);
        bool inlit = false, opened = false;
        for (int32_t i = 0; i < n; ++i) {
            const char c = inputdomain->body[i];
            if (c == '[') inlit = true;
            if (c == ']' && inlit && i > 0 && inputdomain->body[i - 1] == '.') {
                catchar(key, '*');
                inlit = false;
                opened = true;
                continue;
            }
            if (c == ']') inlit = false;
            catchar(key, c);
        }
        if (opened) {
            const int32_t ln = orve::cs_len(inputliteral);
            for (int32_t i = 0; i < ln; ++i)
                if (inputliteral->body[i] == '.') catvstrings(key, ".*");
            catchar(key, ']');
        }
    }
}

// Whether a rule is stored under `key` followed by the occurrence byte `ordinal`; *pool
// receives the string pool index of its template. The byte is written after the key's text
// for the lookup (the length stays), so the key is not copied.
// m is the master table when it has a rule table, nil otherwise.
[[gnu::always_inline]] inline bool lookup_rule(const mm_master_record *m, vstring *key,
                                               int32_t ordinal, int32_t *pool) {
    if (m == nullptr) return false;
    const int32_t n = orve::cs_len(key);
    if (n >= TEXT_MAX) return false;
    key->body[n] = static_cast<char>(ordinal);
    const sy_tableindex at = sy_lookup(key->body, n + 1, m->domain_hash, m->domain_hash_size);
    if (at < 1 || at >= static_cast<sy_tableindex>(m->domain_hash_size)) return false;
    *pool = m->domain_template[at - 1];
    return true;
}

// What the rule search reads: the frame and the inputs of one rewrite_domain call.
struct rule_search {
    const LOC_inner_tree_to_mailbox *D;
    const vstring *inputhost, *inputdomain, *inputliteral;
    int32_t debug;
};

// The master table when it has a rule table to look in, nil otherwise.
const mm_master_record *rule_table() {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->domain_hash == nullptr || m->domain_template == nullptr ||
        m->domain_hash_size < 2)
        return nullptr;
    return m;
}

bool database_rule(const rule_search &S, int32_t *ordinal, vstring *text, os_search_context dbctx);

// Finds the template of the next rule at or after *ordinal; false when there is none. A rule
// of the hash table is given as its string pool index in *pool (*in_pool set), one of the
// domain database as its text in *text.
[[gnu::always_inline]] inline bool next_rule(const rule_search &S, int32_t *ordinal, wildactions w, bool *in_pool,
               int32_t *pool, vstring *text, os_search_context dbctx) {
    *in_pool = true;
    const LOC_inner_tree_to_mailbox *D = S.D;
    const mm_master_record *m = rule_table();
    if (*ordinal < PHASE_EXACT) {
        if (w == nowild) {
            *ordinal = PHASE_EXACT;
        } else {
            vstring key;
            wildcard_key(&key, &D->tag, S.inputhost, S.inputdomain, S.inputliteral, w);
            for (; *ordinal < PHASE_EXACT; ++*ordinal) {
                if (*ordinal >= FOLDED_FIRST && *ordinal <= FOLDED_LAST) continue;
                if (S.debug >= 2)
                    debug_write_line("Rewrite: \"%.*s\", position %d, hash table -\n", VS(&key), *ordinal);
                if (lookup_rule(m, &key, *ordinal, pool)) {
                    if (S.debug >= 2) {
                        mm_get_pool_string(text, *pool);
                        debug_write_line("  Found: \"%.*s\"\n", VS(text));
                    }
                    return true;
                }
                if (S.debug >= 2) debug_write_line("  Failed\n");
                break;
            }
            *ordinal = PHASE_EXACT;
        }
    }
    if (*ordinal < PHASE_DATABASE) {
        vstring key;
        tagged_key(&key, &D->tag, S.inputdomain);
        for (; *ordinal < PHASE_DATABASE; ++*ordinal) {
            const int32_t occ = *ordinal - PHASE_EXACT;
            if (occ >= FOLDED_FIRST && occ <= FOLDED_LAST) continue;
            if (S.debug >= 2)
                debug_write_line("Rewrite: \"%.*s\", position %d, hash table -\n", VS(S.inputdomain), occ);
            if (lookup_rule(m, &key, occ, pool)) {
                if (S.debug >= 2) {
                    mm_get_pool_string(text, *pool);
                    debug_write_line("  Found: \"%.*s\"\n", VS(text));
                }
                return true;
            }
            if (S.debug >= 2) debug_write_line("  Failed.\n");
            break;
        }
        *ordinal = PHASE_DATABASE;
    }
    *in_pool = false;
    if (*ordinal >= PHASE_END) return false;
    const mm_master_record *mt = mm_master_table;
    if (S.debug < 2 && (mt == nullptr || !mt->use_domain_database)) {
        *ordinal = PHASE_END; // the phase has nothing to look in and nothing to trace
        return false;
    }
    return database_rule(S, ordinal, text, dbctx);
}

// The domain database phase of next_rule: record *ordinal - PHASE_DATABASE of tag + domain.
[[gnu::noinline]] bool database_rule(const rule_search &S, int32_t *ordinal, vstring *text,
                                     os_search_context dbctx) {
    if (S.debug >= 2)
        debug_write_line("Rewrite: \"%.*s\", position %d, rewrite database -\n",
                         VS(S.inputdomain), *ordinal - PHASE_DATABASE);
    const mm_master_record *m = mm_master_table;
    if (m != nullptr && m->use_domain_database) {
        vstring key;
        copyvstring(&key, &S.D->tag);
        catvstring(&key, S.inputdomain);
        os_status_bits bits = 0;
        const int32_t r = mm_search_database(domain_database, &key, text, &bits,
                                             *ordinal == PHASE_DATABASE ? search_first : search_next,
                                             dbctx);
        if (r == 1) {
            if (S.debug >= 2) debug_write_line("  Found \"%.*s\"\n", VS(text));
            return true;
        }
        if (S.debug >= 2)
            debug_write_line(r == -2 ? "  (domain database access error)\n"
                             : r == -1 ? "  (domain database does not exist)\n"
                                       : "  (no entry)\n");
    }
    if (S.debug >= 2) debug_write_line("  Failed\n");
    *ordinal = PHASE_END;
    return false;
}

// The trace line of a template whose run fails at its first two characters, a direction or
// form test ("$R", "$F", "$E", "$B") that this rewrite does not meet; nil when the template
// has to be run. Such a run stops before it writes anything the caller or a later run reads.
const char *fails_at_once(const LOC_mmc_tree_to_mailbox *T, const vstring *templ) {
    if (orve::cs_len(templ) < 2 || templ->body[0] != '$') return nullptr;
    return direction_failure(T, static_cast<char>(upper_case(static_cast<unsigned char>(templ->body[1]))));
}

// The state of one call is large (its template buffers) and every rule run takes one: each
// thread keeps the storage of one finished call for the next. A nested call (a template that
// rewrites again) finds none kept and allocates its own. Either way the state is
// default-initialised: the call sets what it reads. It is taken only once a rule is found, so
// that a piece that no rule names costs its lookups alone.
static_assert(std::is_trivially_destructible_v<LOC_rewrite_domain>);

auto new_rule_state() {
    return orve::kept_per_thread<LOC_rewrite_domain>::take(
        [](LOC_rewrite_domain &V) { new (&V) LOC_rewrite_domain; },
        [] { return new LOC_rewrite_domain; });
}

} // namespace

bool rewrite_domain(vstring *mbox, vstring *host, vstring *route, vstring *channel_system,
                    vstring *error_message, const vstring *inputhost, const vstring *inputdomain,
                    const vstring *inputliteral, bool *rescan, bool *mbox_changed,
                    wildactions wildaction, LOC_inner_tree_to_mailbox *LINK) {
    if (inputdomain->length >= TEXT_MAX) return false;
    LOC_mmc_tree_to_mailbox *T = LINK->LINK;
    if (T->debug >= 2)
        debug_write_line("Rewriting:  Mbox = \"%.*s\", host = \"%.*s\", domain = \"%.*s\", literal = "
                         "\"%.*s\", tag = \"%.*s\"\n",
                         VS(mbox), VS(inputhost), VS(inputdomain), VS(inputliteral), VS(&LINK->tag));
    T->add_route = false;
    const rule_search S{LINK, inputhost, inputdomain, inputliteral, T->debug};
    int32_t ordinal = 0;
    os_search_context dbctx{};
    bool in_pool = true;
    int32_t pool = 0;
    vstring found; // the template of the rule found
    orve::kept_per_thread<LOC_rewrite_domain>::handle V;
    for (;;) {
        if (!next_rule(S, &ordinal, wildaction, &in_pool, &pool, &found, dbctx)) return false;
        if (in_pool) mm_get_pool_string(&found, pool);
        if (const char *why = fails_at_once(T, &found)) {
            // The run would stop at its first directive, before it changes anything.
            if (S.debug >= 2) debug_write_line("%s", why);
            ++ordinal;
            continue;
        }
        if (!V) {
            V = new_rule_state();
            V->LINK = LINK;
            V->mbox = mbox;
            V->inputhost = inputhost;
            V->inputdomain = inputdomain;
            V->inputliteral = inputliteral;
            V->debug = S.debug;
        }
        if (run_template(V.get(), &found, *rescan)) break;
        T->add_route = false;
        ++ordinal;
    }
    if (V->forcefailure) return false;
    if (V->nmbox.length > 0 && !(V->nmbox.length == mbox->length &&
                                 std::memcmp(V->nmbox.body, mbox->body, V->nmbox.length) == 0))
        *mbox_changed = true;
    if (V->nerror_message.length > 0) copyvstring(error_message, &V->nerror_message);
    if (V->nmbox.length == 0 && V->nhost.length == 0) V->nrescan = false;
    if (V->nhost.length == 0) copyvstring(&V->nhost, inputhost);
    if (V->nmbox.length > 0) copyvstring(mbox, &V->nmbox);
    if (V->nhost.length > 0) copyvstring(host, &V->nhost);
    copyvstring(route, V->nroute.length > 0 ? &V->nroute : host);
    copyvstring(channel_system, V->nchannel_system.length > 0 ? &V->nchannel_system : route);
    if (V->ntag.length > 0) copyvstring(&LINK->tag, &V->ntag);
    *rescan = V->nrescan;
    // Flags the rule cleared go first, then those it set ("$J" wins over "$K" on the same
    // flag); a word at a time rather than flag by flag.
    if (T->mailbox_flags != nullptr)
        for (size_t w = 0; w < std::size(T->mailbox_flags->bits); ++w)
            T->mailbox_flags->bits[w] =
                (T->mailbox_flags->bits[w] & ~V->flags_clear.bits[w]) | V->flags_set.bits[w];
    if (V->debug >= 2) {
        debug_write_line("  New mailbox: \"%.*s\".\n", VS(mbox));
        debug_write_line("  New host: \"%.*s\".\n", VS(host));
        debug_write_line("  New route: \"%.*s\".\n", VS(route));
        debug_write_line("  New channel system: \"%.*s\".\n", VS(channel_system));
        if (V->nerror_message.length > 0)
            debug_write_line("  New error message: \"%.*s\".\n", VS(&V->nerror_message));
        if (*rescan) debug_write_line("  Rescanning on.\n");
    }
    return true;
}
