/* hostlookup.cpp - host and channel lookup: the host table, the channel-name table and the
 * identifier check of a channel.
 *
 * Contract in hostlookup.h. The parallel arrays host_channel, host_official and
 * host_main_entry are indexed by the host entry's number minus one; an entry whose channel
 * index lies outside the channel table gives nil rather than a record outside it.
 */
#include "rewrite/hostlookup.h"

#include "config/master.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/trace.h"
#include "os/users.h"

namespace {

constexpr int32_t CHANNEL_NAME_LENGTH = 32;
constexpr int ID_SLOTS = 4;

int32_t trace_level(const mm_context *context) {
    return context != nullptr ? context->mm_context_debug : mm_environment.debug;
}

// The name up to its first blank or NUL, at most 32 characters.
void chancode_text(vstring *out, const char *name) {
    int32_t n = 0;
    while (n < CHANNEL_NAME_LENGTH && name[n] != ' ' && name[n] != '\0') ++n;
    initstring(out, name, n);
}

// Whether the caller holds one identifier: from the context's table when it is there,
// otherwise from the system, whose refusal is an access failure.
bool identifier_held(mm_context *context, const vstring *id) {
    if (context != nullptr) {
        sy_tableindex at = MM_ID_HASH_SIZE;
        if (sy_find(id, context->mm_id_hash, MM_ID_HASH_SIZE, sy_oldsym, &at, MM_ID_HASH_SIZE) ==
                sy_success &&
            at >= 1 && at < static_cast<sy_tableindex>(MM_ID_HASH_SIZE))
            return context->mm_id_set[at - 1];
    }
    vstring nobody{};
    if (os_user_info(id, &nobody) >= 1) return true;
    if (context != nullptr) context->mm_access_failure = 1;
    return false;
}

} // namespace

mm_channel *mm_lookup_host(mm_context *context, const vstring *host, vstring *route) {
    if (context != nullptr) context->mm_access_failure = 0;
    const int32_t debug = trace_level(context);
    if (debug >= 2)
        debug_write_line("Looking up host \"%.*s\".\n", orve::cs_len(host), host->body);
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->host_hash == nullptr || m->host_hash_size < 2) {
        if (debug >= 2) debug_write_line("  - Not found\n");
        return nullptr;
    }
    const sy_tableindex at = sy_lookup(host->body, host->length, m->host_hash, m->host_hash_size);
    if (at < 1 || at >= static_cast<sy_tableindex>(m->host_hash_size)) {
        if (debug >= 2) debug_write_line("  - Not found\n");
        return nullptr;
    }
    mm_channel *chan = channel_index_to_ptr(m->host_channel[at - 1]);
    if (chan == nullptr) {
        if (debug >= 2) debug_write_line("  - Not found\n");
        return nullptr;
    }
    if (debug >= 2)
        debug_write_line("  - found on channel %.*s\n", CHANNEL_NAME_LENGTH, chan->chancode);
    bool rejected = false;
    for (int slot = 0; slot < ID_SLOTS; ++slot) {
        const char *code = chan->ids[required_list][slot];
        if (code[0] == ' ' || code[0] == '\0') continue;
        vstring id;
        chancode_text(&id, code);
        if (!identifier_held(context, &id)) {
            rejected = true;
            if (debug >= 2)
                debug_write_line("  Rejected because of identifier \"%.*s\"\n", id.length,
                                 id.body);
        }
    }
    if (rejected) return nullptr;
    if (!m->host_main_entry[at - 1]) {
        const sy_vstring &o = m->host_official[at - 1];
        int32_t n = o.length < 0 ? 0 : (o.length > SY_NAME_MAX ? SY_NAME_MAX : o.length);
        initstring(route, o.body, n);
        if (debug >= 2)
            debug_write_line("  New routing system \"%.*s\"\n", route->length, route->body);
    }
    return chan;
}

mm_channel *mm_lookup_channel_text(const vstring *channel) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->channame_hash == nullptr || m->channel_table_size < 2) return nullptr;
    if (channel->length < 1) return nullptr;
    int32_t last = m->channel_table_use;
    if (last > m->channel_table_size - 1) last = m->channel_table_size - 1;
    if (last < 1) return nullptr;
    sy_tableindex at = 1;
    if (sy_find(channel, m->channame_hash, m->channel_table_size, sy_oldsym, &at,
                static_cast<sy_tableindex>(last)) != sy_success ||
        at < 1 || static_cast<int32_t>(at) > last)
        return nullptr;
    return channel_index_to_ptr(static_cast<int16_t>(at));
}

mm_channel *mm_lookup_channel(const char *channel) {
    vstring name;
    chancode_text(&name, channel);
    return mm_lookup_channel_text(&name);
}
