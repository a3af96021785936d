/* client_host.cpp - the destination host of a queued message and the client's host status
 * cache (see client.h).
 *
 * Host extraction: the first usable recipient names the host of the whole message. The
 * address is parsed as given, then inside "<" ">"; a group stands for its first member, and a
 * group without members has no host (216, as an unparsable address). A source route sends the
 * message to its first hop.
 *
 * Host status cache: a closed symbol table of 100 entries (99 hosts; names of at most 128
 * characters), case-insensitive, with parallel status, reason, limit and skip arrays. A host
 * that keeps failing is tried, tried, skipped twice, tried, skipped eight times, ... (limits
 * 1, 3, 9, 27). An entry also keeps the number of RCPTs per transaction the host takes, learnt
 * from its "452 4.5.3"; such an entry stays when the host's failure is removed, with a status
 * of 9 that lets every lookup connect. Every access holds smtp_open_mutex. Reasons are bigvstringl nodes from the
 * lookaside cache, given back when an entry is removed or the context ends.
 */
#include "smtp/client.h"

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/lists.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/trace.h"
#include "rewrite/driver.h"
#include "submit/context.h"
#include "syntax/address.h"

#include <cstdlib>
#include <cstring>

namespace {

// An empty domain list leaves dst as an empty string. The dot goes in only when another element
// follows, so mail, example, com becomes "mail.example.com" with nothing trailing.
void join_domain(vstring *dst, const ap_domain *d) {
    dst->length = 0;
    for (; d != nullptr; d = d->next) {
        segcatstring(dst, &d->elem);
        if (d->next != nullptr) catchar(dst, '.');
    }
}

// Parses text, then "<" text ">"; nil when both fail.
ap_address_list *parse_either(const vstring *text) {
    // The bracketed second try catches forms that are valid only between angle brackets, such as a
    // source route. The result is the caller's to dispose of; find_host hands it to parsed_host
    // for that.
    bigvstring b{};
    orve::cs_set(&b, text->body, orve::cs_len(text));
    ap_address_list *list = ap_parse(&b, nullptr);
    if (list != nullptr) return list;
    b.length = 0;
    orve::cs_catchar(&b, '<');
    orve::cs_append(&b, text->body, orve::cs_len(text));
    orve::cs_catchar(&b, '>');
    return ap_parse(&b, nullptr);
}

// Owns the parsed list; mailbox, spec and host are borrowed pointers into that tree and die with
// it. Pass it by reference, since a copy would dispose of the same list twice. Text needed after
// the function returns has to be copied out first, as join_domain does.
struct parsed_host {
    ap_address_list *list = nullptr;
    ap_mailbox *mailbox = nullptr;
    ap_addr_spec *spec = nullptr;
    const ap_domain *host = nullptr;
    ~parsed_host() { ap_dispose_address_list(list); }
};

// Steps common to both entry points: 96, 216 (unparsable or empty group), 194.
rp_replyval find_host(const vstring *address, parsed_host &p) {
    // Stored before any check, so every early return still frees it. A null list also tells
    // smtpc_address_to_host that the text did not parse, as opposed to a group without members,
    // which gives the same SMTP_NO_HOST code.
    p.list = parse_either(address);
    if (p.list == nullptr) return SMTP_NO_HOST;
    if (p.list->next != nullptr) return SMTPC_MANY_ADDRESSES;
    p.mailbox = ap_addr_list_ref_to_mbox_first(p.list);
    if (p.mailbox == nullptr) return SMTP_NO_HOST;
    if (p.mailbox->kind == ap_simple_kind) {
        p.spec = p.mailbox->u.addr;
    } else {
        if (p.mailbox->u.fulladdr == nullptr) return SMTP_NO_HOST;
        p.spec = p.mailbox->u.fulladdr->addr;
        // Only the host comes from the route; spec still names the final recipient. For
        // <@a,@b:user@c> the host is a, while the mailbox is built from user.
        if (p.mailbox->u.fulladdr->routes != nullptr) p.host = p.mailbox->u.fulladdr->routes->elem;
    }
    if (p.spec == nullptr) return SMTP_NO_HOST;
    if (p.host == nullptr) p.host = p.spec->dmn;
    return SMTPC_ADDRESS_OK;
}

// A missing channel counts as one that does not cache, so both predicates are false for it.
bool caches_failures(const smtp_context *c) {
    return c->smtp_channel != nullptr &&
           (c->smtp_channel->cache == cache_failures || c->smtp_channel->cache == cache_everything);
}
bool caches_successes(const smtp_context *c) {
    return c->smtp_channel != nullptr &&
           (c->smtp_channel->cache == cache_successes || c->smtp_channel->cache == cache_everything);
}

void release_cache(smtp_open_cache_type **cache) {
    if (cache == nullptr || *cache == nullptr) return;
    // The reason nodes come from the lookaside cache and not from the calloc block, so they go
    // back one by one before the block is freed. The mutex lies inside that block, so no lock is
    // taken here and the caller must be done with the cache.
    for (auto *&n : (*cache)->smtp_open_why_table)
        if (n != nullptr) dispose_bigvstringl_cache(&n);
    std::free(*cache);
    *cache = nullptr;
}

// Installs the release routine that smtpc_end calls.
const bool release_installed = [] {
    // Runs as part of static initialisation; the bool result only gives the assignment a place to
    // happen.
    smtp_open_cache_release = release_cache;
    return true;
}();

// The slot of host in the cache, made when missing (*fresh then true); false when the table
// has none to give.
bool host_slot(smtp_open_cache_type *cache, const vstring *host, sy_tableindex *slot, bool *fresh) {
    *slot = 0;
    // sy_newsym reports success for a name it has just added and duplicate for one already there,
    // and both are usable. On a fresh slot the parallel arrays are not touched here, so the caller
    // must set each of them before relying on it.
    const sy_error r =
        sy_find(host, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_newsym, slot, SMTP_OPEN_CACHE_SIZE);
    *fresh = r == sy_success;
    return (r == sy_success || r == sy_duplicate) && *slot != 0 &&
           *slot < static_cast<sy_tableindex>(SMTP_OPEN_CACHE_SIZE);
}

smtp_open_cache_type *make_cache(smtp_context *c) {
    // Repeated calls return the same cache. A null result means the allocation failed; callers
    // then carry on as if nothing were cached.
    if (c->smtp_open_cache != nullptr) return c->smtp_open_cache;
    (void)release_installed;
    auto *cache = static_cast<smtp_open_cache_type *>(std::calloc(1, sizeof(smtp_open_cache_type)));
    if (cache == nullptr) return nullptr;
    cache->smtp_open_mutex.init = 0;
    orve::mutex_guard lock(&cache->smtp_open_mutex);
    sy_initialize(cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_caseinsensitive);
    for (auto &n : cache->smtp_open_why_table) n = nullptr;
    // Stored last, because the other functions take a non-null pointer to mean that the name table
    // is ready for use.
    c->smtp_open_cache = cache;
    return cache;
}

} // namespace

// The length of smtp_routing_system selects the route: negative runs the address through the
// rewriting rules, positive forces that system, and zero uses the host found in the address. When
// find_host fails and no fallback applies, both output strings are left untouched.
rp_replyval smtpc_address_to_host(smtp_context *context, mm_channel *smtp_channel, const vstring *to_address,
                                  vstring *to_mailbox, vstring *to_system, bool dequeue_debug) {
    parsed_host p;
    rp_replyval r = find_host(to_address, p);
    // Only text that did not parse can fall back to the forced routing system. A group without
    // members has a list and drops through to the plain error return below.
    if (r == SMTP_NO_HOST && p.list == nullptr) {
        if (context->smtp_routing_system.length <= 0) return SMTP_NO_HOST;
        const int32_t n = orve::cs_len(to_address);
        // Without a parse the mailbox is simply the text before the first '@', or all of it when
        // there is none: joe@@x gives joe.
        const void *at = std::memchr(to_address->body, '@', static_cast<size_t>(n));
        orve::cs_set(to_mailbox, to_address->body, at ? static_cast<int32_t>(static_cast<const char *>(at) - to_address->body) : n);
        copyvstring(to_system, &context->smtp_routing_system);
        return SMTPC_ADDRESS_OK;
    }
    if (r != SMTPC_ADDRESS_OK) return r;

    ap_quoting_type quotes =
        smtp_channel != nullptr && smtp_channel->smtp == smtp_none ? quotes_absent : quotes_remain;
    // The local part is taken from the final address even when the host will be a route's first
    // hop.
    ap_make_mailbox(to_mailbox, &quotes, ap_entire_local, p.spec->local);

    if (context->smtp_routing_system.length < 0) {
        if (dequeue_debug) debug_write_line("Rewriting to find routing systems");
        mm_context *mm = context->smtp_mmc_context;
        // The rewriting trace level is raised to at least 3 for this one call and put back
        // afterwards; a higher level set earlier is kept.
        const int32_t saved = mm != nullptr ? mm->mm_context_debug : 0;
        if (mm != nullptr && dequeue_debug && mm->mm_context_debug < 3) mm->mm_context_debug = 3;
        vstring addresst{}, name{}, mbox{}, route1{}, route2{};
        mm_mailbox_flags flags{};
        mm_channel *ch = nullptr;
        if (mm != nullptr)
            ch = mmc_tree_to_mailbox(mm, p.mailbox, &addresst, &name, &mbox, &route1, &route2, &flags, true,
                                     false, sourceroute, smtp_channel != nullptr ? smtp_channel->grey : 0, 0);
        if (mm != nullptr) mm->mm_context_debug = saved;
        // Also reached when there is no rewriting context, since ch then stays null. By now
        // to_mailbox is filled in, but to_system is not.
        if (ch == nullptr) return SMTPC_NO_CHANNEL;
        copyvstring(to_system, ch->connect_canonical ? &route1 : &route2);
        if (dequeue_debug) debug_write_line("Destination system changed to %.*s", to_system->length, to_system->body);
        return SMTPC_ADDRESS_OK;
    }
    if (context->smtp_routing_system.length > 0) {
        copyvstring(to_system, &context->smtp_routing_system);
        if (dequeue_debug) debug_write_line("Forced routing to %.*s", to_system->length, to_system->body);
        return SMTPC_ADDRESS_OK;
    }
    join_domain(to_system, p.host);
    if (dequeue_debug)
        debug_write_line("No forced routing; host %.*s extracted from address", to_system->length, to_system->body);
    if (smtp_channel != nullptr && smtp_channel->connect_canonical && mm_master_table != nullptr) {
        if (dequeue_debug)
            debug_write_line("Connect canonical; checking channel table for %.*s", to_system->length,
                             to_system->body);
        const mm_master_record *m = mm_master_table;
        // Indices start at 1 and 0 means none, so a channel with official_first of 0 skips the
        // loop. The test against host_hash_size keeps host_hash[i] in range.
        for (sy_tableindex i = smtp_channel->official_first;
             i != 0 && i <= smtp_channel->official_last && static_cast<int32_t>(i) < m->host_hash_size; ++i) {
            // The official name is read at i - 1 but its replacement at i: for i = 5, element 4 of
            // host_official is compared and element 5 of host_hash is taken.
            const sy_vstring &o = m->host_official[i - 1];
            // Comparing lengths first rules out prefix matches and bounds the case-blind
            // comparison, which then needs no terminator. With no match the host from the address
            // stands.
            if (o.length != to_system->length || strncasecmp(o.body, to_system->body, static_cast<size_t>(o.length)) != 0)
                continue;
            const sy_vstring &h = m->host_hash[i].u.name;
            orve::cs_set(to_system, h.body, h.length < SY_NAME_MAX ? h.length : SY_NAME_MAX);
            if (dequeue_debug)
                debug_write_line("Found as channel alias result, destination switched to %.*s", to_system->length,
                                 to_system->body);
            break;
        }
    }
    return SMTPC_ADDRESS_OK;
}

rp_replyval smtp_get_host(const vstring *to_address, vstring *to_system) {
    // Cleared first, so a failure leaves an empty name and not the caller's old one. Unlike
    // smtpc_address_to_host, this ignores forced routing, rewriting and channel aliases.
    to_system->length = 0;
    parsed_host p;
    const rp_replyval r = find_host(to_address, p);
    if (r == SMTPC_ADDRESS_OK) join_domain(to_system, p.host);
    return r;
}

// ---- host status cache ----

rp_replyval smtpc_cache_lookup(smtp_context *context, const vstring *to_system, bigvstring *why,
                               bool dequeue_debug) {
    // A channel that caches nothing never looks hosts up (and never makes a cache).
    if (context->smtp_channel != nullptr && context->smtp_channel->cache == cache_nothing) return SMTP_OK;
    smtp_open_cache_type *cache = make_cache(context);
    if (cache == nullptr) return SMTP_OK;
    orve::mutex_guard lock(&cache->smtp_open_mutex);
    sy_tableindex slot = 0;
    // Looks up without adding. A host not in the table may be connected to, and why is left as the
    // caller passed it.
    if (sy_find(to_system, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot,
                SMTP_OPEN_CACHE_SIZE) != sy_success ||
        slot == 0 || slot >= static_cast<sy_tableindex>(SMTP_OPEN_CACHE_SIZE))
        return SMTP_OK;
    rp_replyval errorcode = cache->smtp_open_status_table[slot];
    if (dequeue_debug) debug_write_line("Cached status code for this host: %d", errorcode);
    const bigvstringl *stored = cache->smtp_open_why_table[slot];
    if (stored != nullptr && stored->val.length > 0) {
        copybigvstring(why, &stored->val);
    } else {
        vstring text{};
        initstrings(&text, "Too many failures to this host during this run; skipping this host: ");
        catqovamessage(&text, errorcode);
        why->length = 0;
        catbigvstring(why, &text);
    }
    // Counts this lookup against the limit. With a limit of 3 the first two lookups return the
    // failure and the third connects. The counter is not cleared here, so later lookups also
    // connect until smtpc_cache_record_failure sets it back to 0.
    if (smtp_failed(errorcode)) {
        cache->smtp_open_skip_table[slot] += 1;
        if (cache->smtp_open_skip_table[slot] >= cache->smtp_open_limit_table[slot]) {
            bigcatvstrings(why, " -- try again now (cache ignored)");
            errorcode = SMTP_OK;
        }
    }
    // Traced before why is cleared, so the log still shows the old reason together with the retry
    // note, while the caller gets a reason only with a failure.
    if (dequeue_debug) debug_write_line("Cached status for this host: \"%.*s\"", why->length, why->body);
    if (!smtp_failed(errorcode)) why->length = 0;
    return errorcode;
}

void smtpc_cache_record_failure(smtp_context *context, const vstring *host, rp_replyval status, const bigvstring *why) {
    smtp_open_cache_type *cache = context->smtp_open_cache;
    // Does not create a cache: a failure is kept only if a lookup or a recipient limit has already
    // made one.
    if (cache == nullptr || !caches_failures(context)) return;
    orve::mutex_guard lock(&cache->smtp_open_mutex);
    sy_tableindex slot = 0;
    bool fresh = false;
    // When the table has no slot to give, the failure is dropped and the host goes on being tried.
    if (!host_slot(cache, host, &slot, &fresh)) return;
    bigvstringl *&node = cache->smtp_open_why_table[slot];
    // An entry that only keeps the host's recipient limit counts as a first failure.
    const bool first = fresh || !smtp_failed(cache->smtp_open_status_table[slot]);
    // A new name starts with no recipient limit; a known host keeps the one it has.
    if (fresh) cache->smtp_open_rcpt_limit_table[slot] = 0;
    // The latest status replaces the old one although the first reason is kept, so a lookup can
    // return a newer code with an older text.
    cache->smtp_open_status_table[slot] = status;
    cache->smtp_open_skip_table[slot] = 0;
    if (first) {
        // A limit of 1 lets the very next lookup connect, as its count goes from 0 to 1.
        cache->smtp_open_limit_table[slot] = 1;
        if (why->length <= 0) {
            // Without a node, the lookup builds a general text from the status code instead.
            if (node != nullptr) dispose_bigvstringl_cache(&node);
            node = nullptr;
            return;
        }
        if (node == nullptr) new_bigvstringl_cache(&node);
        copybigvstring(&node->val, why);
        return;
    }
    // Limits grow 1, 3, 9, 27, ...; kept below overflow.
    int32_t &limit = cache->smtp_open_limit_table[slot];
    // Dividing the bound instead of multiplying the limit makes the test itself unable to
    // overflow.
    limit = limit > SMTP_NO_LIMIT / 3 ? SMTP_NO_LIMIT : limit * 3;
    if (why->length <= 0) return;
    if (node == nullptr) {
        new_bigvstringl_cache(&node);
        // The length test below reads this node, so a new one has to be marked empty first.
        node->val.length = 0;
    }
    // The first reason stays.
    if (node->val.length <= 0) copybigvstring(&node->val, why);
}

void smtpc_cache_remove(smtp_context *context, const vstring *host, bool dequeue_debug) {
    smtp_open_cache_type *cache = context->smtp_open_cache;
    // Needs a channel that caches successes. Under cache_failures alone, a failure stays recorded
    // even after the host has answered.
    if (cache == nullptr || !caches_successes(context)) return;
    orve::mutex_guard lock(&cache->smtp_open_mutex);
    sy_tableindex slot = 0;
    if (sy_find(host, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot, SMTP_OPEN_CACHE_SIZE) !=
            sy_success ||
        slot == 0 || slot >= static_cast<sy_tableindex>(SMTP_OPEN_CACHE_SIZE))
        return;
    // The node is given back while the slot is still known, before the name can be deleted.
    if (cache->smtp_open_why_table[slot] != nullptr) dispose_bigvstringl_cache(&cache->smtp_open_why_table[slot]);
    cache->smtp_open_why_table[slot] = nullptr;
    if (dequeue_debug) debug_write_line("Removing previous suspect failure from error cache");
    if (cache->smtp_open_rcpt_limit_table[slot] > 0) {
        // The failure goes, the host's recipient limit stays.
        cache->smtp_open_status_table[slot] = SMTP_OK;
        cache->smtp_open_limit_table[slot] = 1;
        cache->smtp_open_skip_table[slot] = 0;
        return;
    }
    // Status, limit and skip values stay behind in the arrays; whoever next gets a fresh slot from
    // host_slot overwrites them.
    sy_find(host, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_deletesym, &slot, SMTP_OPEN_CACHE_SIZE);
}

// May create the cache, unlike smtpc_cache_record_failure. Zero and negative limits are ignored,
// because 0 stands for no known limit.
void smtpc_cache_record_recipient_limit(smtp_context *context, const vstring *host, int32_t limit) {
    if (limit <= 0 || context->smtp_channel == nullptr || context->smtp_channel->cache == cache_nothing) return;
    smtp_open_cache_type *cache = make_cache(context);
    if (cache == nullptr) return;
    orve::mutex_guard lock(&cache->smtp_open_mutex);
    sy_tableindex slot = 0;
    bool fresh = false;
    if (!host_slot(cache, host, &slot, &fresh)) return;
    int32_t &kept = cache->smtp_open_rcpt_limit_table[slot];
    // A new entry gets a good status so that lookups connect. For a host already listed, its
    // failure status, counters and reason are left alone.
    if (fresh) {
        cache->smtp_open_status_table[slot] = SMTP_OK;
        cache->smtp_open_limit_table[slot] = 1;
        cache->smtp_open_skip_table[slot] = 0;
        if (cache->smtp_open_why_table[slot] != nullptr) dispose_bigvstringl_cache(&cache->smtp_open_why_table[slot]);
        cache->smtp_open_why_table[slot] = nullptr;
        kept = 0;
    }
    // The smallest limit wins: after 100 and then 50, a later 80 leaves 50 in place.
    if (kept <= 0 || limit < kept) kept = limit;
}

// Returns 0 when no limit is known, which covers a missing cache, an unlisted host and an entry
// that holds only a failure.
int32_t smtpc_cache_recipient_limit(smtp_context *context, const vstring *host) {
    smtp_open_cache_type *cache = context->smtp_open_cache;
    if (cache == nullptr || context->smtp_channel == nullptr || context->smtp_channel->cache == cache_nothing) return 0;
    orve::mutex_guard lock(&cache->smtp_open_mutex);
    sy_tableindex slot = 0;
    if (sy_find(host, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot, SMTP_OPEN_CACHE_SIZE) !=
            sy_success ||
        slot == 0 || slot >= static_cast<sy_tableindex>(SMTP_OPEN_CACHE_SIZE))
        return 0;
    return cache->smtp_open_rcpt_limit_table[slot];
}

void smtpc_cache_reset(smtp_context *context) {
    smtp_open_cache_type *cache = context->smtp_open_cache;
    if (cache == nullptr || !caches_successes(context) || context->smtp_open_connection.length <= 0) return;
    orve::mutex_guard lock(&cache->smtp_open_mutex);
    sy_tableindex slot = 0;
    if (sy_find(&context->smtp_open_connection, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot,
                SMTP_OPEN_CACHE_SIZE) != sy_success ||
        slot == 0 || slot >= static_cast<sy_tableindex>(SMTP_OPEN_CACHE_SIZE))
        return;
    // The failure status stays, but the next lookup connects because its count reaches 1. A
    // failure after that is not a first one, so the limit goes to 3 and not back up to 27, say.
    cache->smtp_open_limit_table[slot] = 1;
    cache->smtp_open_skip_table[slot] = 0;
}

// Returns true only when to_system has been changed, so the caller can tell whether there is
// another host to try.
bool smtpc_last_resort(smtp_context *context, vstring *to_system, bool dequeue_debug) {
    if (context->smtp_channel == nullptr || context->smtp_channel->lastresort <= 0) return false;
    vstring host{};
    mm_get_pool_string(&host, context->smtp_channel->lastresort);
    if (host.length <= 0) return false;
    // If the host is already the last resort, nothing is left to fall back to. This ends the
    // fallback after one step when the function is called again with its own result.
    if (host.length == to_system->length &&
        strncasecmp(host.body, to_system->body, static_cast<size_t>(host.length)) == 0)
        return false;
    copyvstring(to_system, &host);
    if (dequeue_debug) debug_write_line("  Fallback to last resort system: %.*s", to_system->length, to_system->body);
    return true;
}
