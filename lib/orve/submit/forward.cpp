/* forward.cpp - the header address lists of one routed address and its forwarding.
 *
 * Functions: mm_header_lists, mm_append_header_list, mm_forwarding.
 *
 * Header lists: the address (with its phrase unless that is of a group or too long) is appended
 * to the To:, Cc:, Bcc: and local lists the context asks for; an alias listed itself is not
 * listed twice in To:, Cc: or Bcc:. A list is a chain of long-text nodes of at most 1024
 * characters each, entries separated by ", ".
 *
 * Forwarding: the forward mapping (probe "[source channel|][return address|][channel|]address")
 * and, when it asks with G or there is no mapping, the forward database (database 8). Y or T
 * matched; D expands the result anew through mm_wadr1 and consumes the address; otherwise the
 * result replaces the address in place on the same channel. A database hit is always expanded.
 * Loops: a result equal to the address itself, or H or I in the flags, expands with forwarding
 * off (I also sets the hold flag 1 of the new recipient); another result that is one of the
 * addresses being expanded replaces the address in place.
 */
#include "submit/recipient.h"

#include "submit/access.h"

#include "config/datafiles.h"
#include "config/master.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/trace.h"
#include "rewrite/mapping.h"
#include "syntax/address.h"

#include <cstring>
#include <memory>

using namespace orve::access;

namespace {

constexpr int32_t NAME_MAX_LISTED = 256;
constexpr int32_t LIST_NODE_MAX = 1024;
constexpr int32_t ALLOW_FORWARD = 0x20;
constexpr int32_t FWD_DATABASE = 1;
constexpr int32_t FWD_DB_SOURCE = 8;
constexpr int32_t FWD_MAP_SOURCE = 16;
constexpr int32_t FWD_DB_CHANNEL = 32;
constexpr int32_t FWD_MAP_CHANNEL = 64;
constexpr int32_t RETURN_BIT_MAP = 0x40000;
constexpr int32_t RETURN_BIT_DB = 0x80000;
constexpr int32_t LOCAL_KEEP_LOCALPART = 1;
constexpr int32_t DFLAG_FORWARD_S = 1;
constexpr int32_t HOLD_HOLD = 1;
constexpr int32_t PARTS_LOCALPART = 2;
constexpr int32_t DB_PROBE_MAX = 256;
constexpr int32_t MAP_PROBE_MAX = 1024;

int32_t indent(const LOC_mmc_wadr *L) {
    int32_t n = 2 * L->alias_level;
    return n > MM_INDENT_MAX ? MM_INDENT_MAX : n < 0 ? 0 : n;
}

void append_channel_name(bigvstring *probe, const mm_channel *channel, int32_t maxlen) {
    vstring name{};
    catchancode(&name, vstring::capacity, channel->chancode);
    if (probe->length + name.length + 1 <= maxlen) {
        catbigvstring(probe, &name);
        bigcatvstrings(probe, "|");
    }
}

// "[source channel|][return address|]" at the head of a probe.
void source_prefix(const mm_context *c, bigvstring *probe, int32_t return_bit) {
    if (c->mm_source_rules_channel.length > 0) {
        catbigvstring(probe, &c->mm_source_rules_channel);
        bigcatvstrings(probe, "|");
    }
    catbigvstring(probe, probe_return_address(c, return_bit));
    if (probe->length > 0)
        bigcatvstrings(probe, "|");
}

} // namespace

void mm_append_header_list(bigvstringl **first, bigvstringl **last, const vstring *form) {
    if (*first == nullptr) {
        *first = *last = orve::new_clear_bigvstringl();
    }
    const int32_t sep = (*first)->val.length > 0 ? 2 : 0;
    if (form->length + sep + (*last)->val.length > LIST_NODE_MAX) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        n->prev = *last;
        (*last)->link = n;
        *last = n;
    }
    if ((*first)->val.length > 0)
        bigcatvstrings(&(*last)->val, ", ");
    catbigvstring(&(*last)->val, form);
}

void mm_header_lists(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    if (!st->add_address)
        return;
    if ((st->xadr.length > 0 && st->xadr.body[st->xadr.length - 1] == ';') ||
        st->name.length + st->xadr.length + 3 > NAME_MAX_LISTED)
        st->name.length = 0;
    vstring form{};
    if (st->name.length == 0) {
        copyvstring(&form, &st->xadr);
    } else {
        catvstring(&form, &st->name);
        catvstrings(&form, " <");
        catvstring(&form, &st->xadr);
        catvstrings(&form, ">");
    }
    if (c->mm_context_debug > 0)
        debug_write_line("%*s    - adding address %.*s to headers.\n", indent(L), "", form.length, form.body);
    const bool maybe_twice = st->process_address == 0 && c->mm_wadr_out_count >= st->save_out_count;
    auto add = [&](bigvstringl **first, bigvstringl **last, bool checked) {
        if (checked && maybe_twice && presence_check(L, *first, &form))
            return;
        mm_append_header_list(first, last, &form);
    };
    if (c->mm_add_to)
        add(&c->mm_to_line_first, &c->mm_to_line_last, true);
    if (c->mm_add_cc)
        add(&c->mm_cc_line_first, &c->mm_cc_line_last, true);
    if ((L->do_bcc & 1) != 0)
        add(&c->mm_bcc_line_first, &c->mm_bcc_line_last, true);
    if (c->mm_add_local)
        add(&c->mm_local_line_first, &c->mm_local_line_last, false);
}

void mm_forwarding(LOC_mm_wadr2 *st) {
    LOC_mm_wadr1 *W = st->LINK;
    LOC_mmc_wadr *L = W->LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || st->process_address <= 0 || (L->aliases_allowed & ALLOW_FORWARD) == 0 ||
        L->alias_level >= m->max_alias_levels)
        return;
    const int32_t ind = indent(L);
    const int32_t use = m->use_forward_database;
    mm_char_set flags{};
    vstring result{};
    auto probe = std::make_unique<bigvstring>();
    if (!mapping_present(m->forward_map_index)) {
        mm_char_set_add(flags, 'G');
        mm_char_set_add(flags, 'g');
        copyvstring(&result, &st->xadr);
    } else {
        probe->length = 0;
        if ((use & FWD_MAP_SOURCE) != 0)
            source_prefix(c, probe.get(), RETURN_BIT_MAP);
        if ((use & FWD_MAP_CHANNEL) != 0 && st->channel != nullptr)
            append_channel_name(probe.get(), st->channel, MAP_PROBE_MAX);
        catbigvstring(probe.get(), &st->xadr);
        if (c->mm_context_debug > 0)
            debug_write_line("%*s  Applying forward mapping to: %.*s\n", ind, "", probe->length, probe->body);
        mmc_apply_mapping(c, probe.get(), m->forward_map_index, &result, &flags);
        if (has(flags, 'Y') || has(flags, 'T')) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s    Matched, result is: %.*s\n", ind, "", result.length, result.body);
        } else {
            copyvstring(&result, &st->xadr);
        }
    }
    if ((use & FWD_DATABASE) != 0 && has(flags, 'G')) {
        probe->length = 0;
        if ((use & FWD_DB_SOURCE) != 0)
            source_prefix(c, probe.get(), RETURN_BIT_DB);
        if ((use & FWD_DB_CHANNEL) != 0 && st->channel != nullptr)
            append_channel_name(probe.get(), st->channel, DB_PROBE_MAX);
        catbigvstring(probe.get(), &result);
        if (c->mm_context_debug > 0)
            debug_write_line("%*s  Applying forward database to: %.*s\n", ind, "", probe->length, probe->body);
        // A probe longer than a key is not looked up: a cut key would be another key.
        if (probe->length <= DB_PROBE_MAX) {
            vstring key{}, value{};
            catnchar(&key, probe->body, probe->length);
            os_status_bits bits = 0;
            os_search_context search{};
            if (mm_search_database(forward_database, &key, &value, &bits, search_first, search) == 1) {
                copyvstring(&result, &value);
                if (c->mm_context_debug > 0)
                    debug_write_line("%*s    Matched, result is: %.*s\n", ind, "", result.length, result.body);
                mm_char_set_add(flags, 'Y');
                mm_char_set_add(flags, 'D');
            }
        }
    }
    if (!has(flags, 'Y') && !has(flags, 'T'))
        return;
    // The loop test: a result among the open addresses is replaced in place (no new expansion);
    // one that is the address itself expands once more without forwarding.
    const bool self_loop = vaddressequal(&result, &st->xadr, VADDRESS_SKIP_ROUTE);
    const bool open_loop = !self_loop && mm_is_open_alias(L, &result);
    if (has(flags, 'D') && !open_loop) {
        const int32_t save_delivery_flags = c->mm_delivery_flags;
        if (has(flags, 'S'))
            c->mm_delivery_flags |= DFLAG_FORWARD_S;
        L->aliases_allowed = c->mm_aliases_allowed;
        if (self_loop || has(flags, 'H') || has(flags, 'I')) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s      Forward map loop detected, forward block or hold requested; forward "
                                 "mapping disabled.\n",
                                 ind, "");
            L->aliases_allowed &= ~ALLOW_FORWARD;
        }
        const int32_t holdit = has(flags, 'I') ? st->current_holdit | HOLD_HOLD : st->current_holdit;
        mm_wadr1(L, st->current_orig_adr_type, &st->current_original_address, &st->current_intermediate_address,
                 &result, &st->current_bcc, false, false, st->current_check_local, st->current_read_receipt, false,
                 st->current_receivedfor, st->current_receivedfrom, holdit, W->auth_channel, W->auth_level,
                 st->current_sieve, &st->current_arguments);
        c->mm_delivery_flags = save_delivery_flags;
        st->process_address = 0;
        return;
    }
    copyvstring(&st->xadr, &result);
    if ((st->use_localbehavior & LOCAL_KEEP_LOCALPART) != 0) {
        bigvstring b;
        biginitstring(&b, result.body, result.length);
        ap_address_list *list = ap_parse(&b, nullptr);
        if (list != nullptr && list->elem != nullptr && list->elem->kind == ap_mailbox_kind)
            ap_mailbox_ref_to_vstring(&st->mbox, list->elem->u.mbx, false, PARTS_LOCALPART);
        ap_dispose_address_list(list);
    }
}
