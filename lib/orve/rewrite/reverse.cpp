/* reverse.cpp - the reverse cache's records and entries, and mmc_reverse_address (see
 * reverse.h). The directory lookup of REVERSE_URL lives in reverse_url.cpp.
 *
 * Keys longer than a database key may be (256) are never cut: a cut key names another
 * address, so such a key matches nothing and gets no automatic entry.
 */
#include "rewrite/reverse.h"

#include <orve/os_environment.h>

#include <cstring>

#include "config/datafiles.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/ostime.h"
#include "os/trace.h"
#include "rewrite/caches.h"
#include "rewrite/driver.h"
#include "rewrite/mapping.h"
#include "rewrite/reverse_url.h"
#include "syntax/address.h"

mm_reverse_arguments *mm_reverse_entry_cache = nullptr;
int32_t mm_reverse_entry_cache_use = 0;

namespace {

#define VS(s) static_cast<int>(orve::cs_len(s)), (s)->body

bool checking_allocations() { return (os_environment.malloc_check & MM_MALLOC_CHECK_RECORDS) != 0; }

// The capture list's holder count lives in the generation word of its first node.
void release_capture(vstringl **list) {
    if (*list == nullptr) return;
    if (--(*list)->generation < 1) dispose_vstringl_list(list);
    *list = nullptr;
}

// A copy of every node of a capture list, pushed at the front of the context's lists.
void hand_capture_to_context(mm_context *context, const vstringl *list, int32_t debug) {
    if (context == nullptr) return;
    for (const vstringl *p = list; p != nullptr; p = p->link) {
        if (debug > 1) debug_write_line("      Adding address %v to capture stack\n", &p->val);
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        if (node == nullptr) return;
        copyvstring(&node->val, &p->val);
        node->link = context->mm_last_main;
        context->mm_last_main = node;
        node->prev = static_cast<vstringl *>(context->mm_arguments.capture_stack);
        context->mm_arguments.capture_stack = node;
    }
}

void lower_limit(int32_t *limit, int32_t value) {
    if (value < *limit) *limit = value;
}

bool search_reverse(vstring *key, vstring *value) {
    os_status_bits bits = 0;
    os_search_context sctx{};
    return mm_search_database(reverse_database, key, value, &bits, 0, sctx) == 1;
}

// key := prefix + adr; false when it does not fit a database key.
bool make_key(vstring *key, const mm_context *context, bool with_channels, bool no_source,
              const vstring *adr) {
    key->length = 0;
    orve::reverse::channel_prefix(key, context, with_channels, no_source);
    if (orve::cs_len(key) + orve::cs_len(adr) > MM_REVERSE_KEY_MAX) return false;
    catvstring(key, adr);
    return true;
}

// Applies the reverse mapping to prefix + adr with the flags E and R.
bool apply_reverse_mapping(mm_context *context, const mm_master_record &m, int32_t bits,
                           const vstring *adr, bigvstring *probe, vstring *result,
                           mm_char_set *flags) {
    vstring prefix{};
    orve::reverse::channel_prefix(&prefix, context, (bits & MM_REVERSE_MAP_CHANNELS) != 0,
                                  (bits & MM_REVERSE_MAP_NO_SOURCE) != 0);
    probe->length = 0;
    orve::cs_append(probe, prefix.body, orve::cs_len(&prefix));
    orve::cs_append(probe, adr->body, orve::cs_len(adr));
    bigvstring in = *probe;
    *flags = mm_char_set{};
    mm_char_set_add(*flags, 'E');
    mm_char_set_add(*flags, 'R');
    mmc_apply_mapping(context, &in, m.reverse_map_index, result, flags);
    return mm_mapping_said_yes(*flags);
}

} // namespace

namespace orve::reverse {

int32_t trace_level(const mm_context *context) {
    return context != nullptr ? context->mm_context_debug : mm_environment.debug;
}

void channel_prefix(vstring *out, const mm_context *context, bool with_channels, bool no_source) {
    if (!with_channels || context == nullptr) return;
    if (!no_source && context->mm_source_rules_channel.length > 0) {
        catvstring(out, &context->mm_source_rules_channel);
        catchar(out, '|');
    }
    if (context->mm_destination_rules_channel.length > 0) {
        catvstring(out, &context->mm_destination_rules_channel);
        catchar(out, '|');
    }
}

bool mapping_present(const mm_master_record &m, int32_t handle) {
    return handle > 0 && m.known_mapping_map != nullptr && handle < m.known_mapping_size &&
           m.known_mapping_map[handle] > 0;
}

bool reverse_mapping_present(const mm_master_record &m) { return mapping_present(m, m.reverse_map_index); }

void database_value_address(const vstring *value, vstring *out) {
    bigvstring text{};
    orve::cs_set(&text, value->body, orve::cs_len(value));
    ap_address_list *list = ap_parse(&text, nullptr);
    if (list != nullptr && list->next == nullptr && list->elem != nullptr &&
        list->elem->kind == ap_mailbox_kind) {
        vstring rendered{};
        ap_mailbox_ref_to_vstring(&rendered, list->elem->u.mbx, false,
                                  ap_part(ap_route_part) | ap_part(ap_local_part) |
                                      ap_part(ap_domain_part));
        copyvstring(out, &rendered);
    } else {
        vstring comments{};
        vstring bare{};
        extract_comments(value, &bare, &comments);
        copyvstring(out, &bare);
    }
    if (list != nullptr) ap_dispose_address_list_cache(list);
}

void automatic_entries(const vstring *key, const vstring *m, const vstring *f, bool reverse_entry,
                       bool forward_entry, int32_t debug) {
    struct result_text {
        int code;
        const char *reverse, *forward;
    };
    static constexpr result_text TEXTS[] = {
        {-3, "    No reverse update -- put operation failed.\n", "    No forward update -- put operation failed.\n"},
        {-2, "    No reverse update -- record already exists.\n", "    No forward update -- record already exists.\n"},
        {-1, "    No reverse update -- database does not exist.\n", "    No forward update -- database does not exist.\n"},
        {0, "    No reverse update -- entry does not fit.\n", "    No forward update -- entry does not fit.\n"},
        {1, "    Reverse database updated.\n", "    Forward database updated.\n"},
    };
    auto trace_result = [&](int r, bool reverse) {
        if (debug <= 1) return;
        for (const result_text &t : TEXTS)
            if (t.code == r) {
                debug_write_line("%s", reverse ? t.reverse : t.forward);
                return;
            }
    };
    if (reverse_entry && key != nullptr && orve::cs_len(key) <= MM_REVERSE_KEY_MAX) {
        vstring value{};
        copyvstring(&value, m);
        if (orve::cs_len(m) < MM_REVERSE_DATE_BELOW) {
            catvstrings(&value, " (");
            os_catdatetime(&value);
            catchar(&value, ')');
        }
        if (debug > 1)
            debug_write_line("  Adding reverse database entry: %.*s -> %.*s\n", VS(key), VS(&value));
        vstring k = *key;
        trace_result(os_make_database_entry(reverse_database, &k, &value, false, 0, false, 0), true);
    }
    if (forward_entry) {
        if (debug > 1) debug_write_line("  Adding forward database entry: %.*s -> %.*s\n", VS(m), VS(f));
        vstring k = *m;
        vstring v = *f;
        trace_result(os_make_database_entry(forward_database, &k, &v, false, 0, false, 0), false);
    }
}

} // namespace orve::reverse

void mm_new_reverse_entry(mm_reverse_arguments **entry) {
    *entry = nullptr;
    if (!checking_allocations()) {
        os_lock_mutex(&mm_known_reverse_hash.mutex);
        if (mm_reverse_entry_cache != nullptr) {
            *entry = mm_reverse_entry_cache;
            mm_reverse_entry_cache = (*entry)->link;
            mm_reverse_entry_cache_use--;
        }
        os_unlock_mutex(&mm_known_reverse_hash.mutex);
        if (*entry != nullptr) return;
    }
    *entry = new mm_reverse_arguments;
}

// Called as the cache's free routine with the cache mutex held, and by the code here under it.
void mm_dispose_reverse_entry(void *entry) {
    mm_reverse_arguments *r = static_cast<mm_reverse_arguments *>(entry);
    if (r == nullptr) return;
    release_capture(&r->capture);
    if (checking_allocations() || mm_reverse_entry_cache_use >= MM_REVERSE_FREE_MAX) {
        delete r;
        return;
    }
    r->link = mm_reverse_entry_cache;
    mm_reverse_entry_cache = r;
    mm_reverse_entry_cache_use++;
}

void mm_add_reverse_url_cache_entry(const vstring *adr1, const vstring *adr2, const vstring *canonical,
                                    const vstring *name2, vstringl *capture, int32_t recipientlimit,
                                    int32_t recipientcutoff, int32_t sourceblocklimit,
                                    const vstring *preferred_language,
                                    const vstring *override_postmaster,
                                    const vstring *source_conversion_tag, int32_t current_time) {
    mm_reverse_arguments *r = nullptr;
    mm_new_reverse_entry(&r);
    r->link = nullptr;
    copyvstring(&r->equiv, adr2);
    copyvstring(&r->canonical, canonical);
    copyvstring(&r->name, name2);
    copyvstring(&r->source_conversion_tag, source_conversion_tag);
    r->recipientlimit = recipientlimit;
    r->recipientcutoff = recipientcutoff;
    r->sourceblocklimit = sourceblocklimit;
    copyvstring(&r->preferred_language, preferred_language);
    copyvstring(&r->override_postmaster, override_postmaster);
    r->capture = capture;
    if (capture != nullptr) {
        os_lock_mutex(&mm_known_reverse_hash.mutex);
        capture->generation++;
        os_unlock_mutex(&mm_known_reverse_hash.mutex);
    }
    void *node = r;
    const sy_error e = sy_find_open(adr1, &mm_known_reverse_hash, sy_newsym, &node, current_time);
    os_lock_mutex(&mm_known_reverse_hash.mutex);
    if (e != sy_success) {
        mm_dispose_reverse_entry(r);
    } else if (node != nullptr) {
        unsigned char &uses = sy_open_use_count(static_cast<vstringl *>(node));
        if (uses > 0) uses--;
    }
    os_unlock_mutex(&mm_known_reverse_hash.mutex);
}

bool mmc_get_reverse_url_cache_entry(mm_context *context, const vstring *adr1, vstring *adr2,
                                     vstring *canonical, vstring *name2,
                                     vstring *override_postmaster, vstring *source_conversion_tag,
                                     bool capture, int32_t current_time) {
    void *found = nullptr;
    if (sy_find_open(adr1, &mm_known_reverse_hash, sy_oldsym, &found, current_time) != sy_success ||
        found == nullptr)
        return false;
    vstringl *node = static_cast<vstringl *>(found);
    const mm_reverse_arguments *r = static_cast<const mm_reverse_arguments *>(node->index);
    const int32_t debug = orve::reverse::trace_level(context);
    if (r != nullptr) {
        if (adr2 != nullptr) copyvstring(adr2, &r->equiv);
        if (canonical != nullptr) copyvstring(canonical, &r->canonical);
        if (source_conversion_tag != nullptr) copyvstring(source_conversion_tag, &r->source_conversion_tag);
        if (name2 != nullptr) copyvstring(name2, &r->name);
        if (override_postmaster != nullptr) {
            copyvstring(override_postmaster, &r->override_postmaster);
            if (debug > 1) debug_write_line("    Override postmaster: %.*s\n", VS(override_postmaster));
            if (r->preferred_language.length > 0 && context != nullptr) {
                copyvstring(&context->mm_preferred_language, &r->preferred_language);
                if (debug > 1)
                    debug_write_line("    Preferred language %.*s\n", VS(&r->preferred_language));
            }
        }
        if (capture && context != nullptr) {
            hand_capture_to_context(context, r->capture, debug);
            lower_limit(&context->mm_blocklimit, r->sourceblocklimit);
            lower_limit(&context->mm_recipientlimit, r->recipientlimit);
            lower_limit(&context->mm_recipientcutoff, r->recipientcutoff);
        }
    }
    mm_release_cache_use(&mm_known_reverse_hash, node);
    return true;
}

void mmc_reverse_address(mm_context *context, vstring *adr, int32_t force_reverse_url,
                         vstring *override_postmaster, bool capture) {
    using namespace orve::reverse;
    if (override_postmaster != nullptr) override_postmaster->length = 0;
    const mm_master_record *mp = mm_master_table;
    if (mp == nullptr || adr == nullptr) return;
    const mm_master_record &m = *mp;
    const int32_t bits = m.use_reverse_database;
    const int32_t debug = trace_level(context);
    const mm_channel *dest = context != nullptr ? context->mm_destination_channel : nullptr;
    vstring name{}, mbox{}, route1{}, route2{};

    // Rewriting, with the reverse lookup before it when the destination asks for reversal.
    if (dest == nullptr) {
        mmc_parse_address(context, adr, &name, &mbox, &route1, &route2, true, true, 0, 0);
    } else {
        if (dest->reverse && m.reverse_envelope && (bits & MM_REVERSE_BEFORE) != 0) {
            vstring key{}, value{};
            bool matched = false;
            if ((bits & MM_REVERSE_NO_DB_BEFORE) == 0 &&
                make_key(&key, context, (bits & MM_REVERSE_DB_CHANNELS) != 0,
                         (bits & MM_REVERSE_DB_NO_SOURCE) != 0, adr) &&
                search_reverse(&key, &value)) {
                matched = true;
                database_value_address(&value, adr);
            }
            if ((!matched || (bits & MM_REVERSE_MAP_AFTER_DB) != 0) && reverse_mapping_present(m)) {
                bigvstring probe{};
                vstring result{};
                mm_char_set flags{};
                if (apply_reverse_mapping(context, m, bits, adr, &probe, &result, &flags)) {
                    copyvstring(adr, &result);
                    if (mm_char_set_has(flags, 'D') || mm_char_set_has(flags, 'd')) {
                        vstring k = *adr;
                        if (search_reverse(&k, &value)) {
                            vstring comments{}, bare{};
                            extract_comments(&value, &bare, &comments);
                            copyvstring(adr, &bare);
                        }
                    }
                }
            }
        }
        const mm_channel *src = context->mm_source_channel;
        context->mm_local_alias.length = 0;
        if (dest->local_alias > 0) mm_get_pool_string(&context->mm_local_alias, dest->local_alias);
        const int32_t grey = (src != nullptr ? src->grey : 0) + 2 * dest->grey;
        const int32_t restricted = (src != nullptr && src->restricted_encoding == 1 ? 1 : 0) +
                                   2 * (dest->restricted_encoding == 1 ? 1 : 0);
        mmc_parse_address(context, adr, &name, &mbox, &route1, &route2, true, true, grey, restricted);
        context->mm_local_alias.length = 0;
    }

    // The directory.
    if (adr->length > 0 && m.reverse_url.length > 0 &&
        (force_reverse_url > 0 || (dest != nullptr && dest->reverse && m.reverse_envelope)))
        orve::reverse::directory_lookup(context, adr, force_reverse_url, override_postmaster, capture);

    // The reverse lookup after rewriting, with the automatic entries.
    if ((dest == nullptr || dest->reverse) && m.reverse_envelope && (bits & MM_REVERSE_AFTER) != 0) {
        vstring before = *adr;
        vstring key{}, value{};
        bool matched = false;
        const bool keyed = make_key(&key, context, (bits & MM_REVERSE_DB_CHANNELS) != 0,
                                    (bits & MM_REVERSE_DB_NO_SOURCE) != 0, adr);
        if ((bits & MM_REVERSE_NO_DB_AFTER) == 0 && keyed && search_reverse(&key, &value)) {
            matched = true;
            database_value_address(&value, adr);
        }
        if ((!matched || (bits & MM_REVERSE_MAP_AFTER_DB) != 0) && reverse_mapping_present(m)) {
            vstring f = *adr;
            bigvstring probe{};
            vstring result{};
            mm_char_set flags{};
            if (apply_reverse_mapping(context, m, bits, adr, &probe, &result, &flags)) {
                copyvstring(adr, &result);
                if (!mm_char_set_has(flags, '>')) f = before;
                bool db_matched = false;
                if (mm_char_set_has(flags, 'D') || mm_char_set_has(flags, 'd')) {
                    vstring k = result;
                    if (search_reverse(&k, &value)) {
                        db_matched = true;
                        database_value_address(&value, adr);
                    }
                }
                if (!db_matched) {
                    vstring p{};
                    const bool fits = orve::cs_len(&probe) <= MM_REVERSE_KEY_MAX;
                    if (fits) orve::cs_set(&p, probe.body, orve::cs_len(&probe));
                    automatic_entries(fits ? &p : nullptr, &result, &f,
                                      mm_char_set_has(flags, 'A') || mm_char_set_has(flags, 'a'),
                                      mm_char_set_has(flags, 'F') || mm_char_set_has(flags, 'f'), debug);
                }
            }
        }
    }
}
