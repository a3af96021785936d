/* settings.cpp - the small calls that shape a submission (header changes, list
 * characteristics, receipts, maxima, sizes, submit type, source system) and the small calls
 * the programs use directly (their channel, the local host, connection logging, mailbox lists).
 *
 * Functions: mmc_set_add, mmc_get_local, mmc_set_specials, mmc_set_receipt_addresses,
 * mmc_set_receipts, mmc_set_list_char, mmc_set_maximums, mmc_set_sizes, mmc_set_submit_type,
 * mmc_set_source_system, mmc_mailbox_action, mm_log_connection, mm_local_hostname,
 * mm_is_local_host, mm_my_channel, mm_set_debug, mm_dispose_recipient_pools.
 *
 * Limits: maxima below 1 (the expansion limit below 0) mean no limit (MM_NO_LIMIT); sizes
 * below 1 are 0. The replace and delete switches of mmc_set_add only ever turn on.
 * mm_my_channel stops the program (the module's abort path) when its channel is unknown.
 */
#include "submit/recipient.h"

#include "config/master.h"
#include "config/optionfile.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/debugsw.h"
#include "os/osmsg.h"
#include "os/trace.h"
#include "os/queuename.h"
#include "rewrite/driver.h"
#include "rewrite/hostlookup.h"
#include "submit/context.h"
#include "syntax/header_options.h"
#include "syntax/headerstruct.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t ADD_REPLACE = 1;
constexpr int32_t ADD_DELETE = 4;
constexpr int32_t ADD_APPEND = 8;
constexpr int32_t BCC_MODE = 3;
constexpr int32_t LOG_CONNECTION_ON = 2;
constexpr int32_t PARTS_NO_NAME = 7;
constexpr int32_t PARTS_WITH_NAME = 15;
constexpr int32_t CHANNEL_NAME = 32;

void set_text(vstring *dst, const vstring *src) {
    dst->length = 0;
    if (src != nullptr)
        copyvstring(dst, src);
}

} // namespace

void mmc_set_add(mm_context *c, int32_t to_add, int32_t cc_add, int32_t bcc_add, int32_t local_add,
                 int32_t envelope_add) {
    c->mm_replace_to = c->mm_replace_to || (to_add & ADD_REPLACE) != 0;
    c->mm_add_to = (to_add & (ADD_REPLACE | ADD_APPEND)) != 0;
    c->mm_delete_to = c->mm_delete_to || (to_add & ADD_DELETE) != 0;
    c->mm_replace_cc = c->mm_replace_cc || (cc_add & ADD_REPLACE) != 0;
    c->mm_add_cc = (cc_add & (ADD_REPLACE | ADD_APPEND)) != 0;
    c->mm_delete_cc = c->mm_delete_cc || (cc_add & ADD_DELETE) != 0;
    c->mm_replace_bcc = c->mm_replace_bcc || (bcc_add & BCC_MODE) != 0;
    c->mm_add_bcc = bcc_add & BCC_MODE;
    c->mm_delete_bcc = c->mm_delete_bcc || (bcc_add & ADD_DELETE) != 0;
    c->mm_add_local = local_add != 0;
    c->mm_add_envelope = envelope_add != 0;
    if (c->mm_context_debug > 1)
        debug_write_line("mmc_set_add:  add_to:%d, replace_to:%d, delete_to:%d, add_cc:%d, replace_cc:%d, "
                         "delete_c:%d, add_bcc:%d, add_local:%d, add_envelope:%d\n",
                         c->mm_add_to, c->mm_replace_to, c->mm_delete_to, c->mm_add_cc, c->mm_replace_cc,
                         c->mm_delete_cc, c->mm_add_bcc, c->mm_add_local, c->mm_add_envelope);
}

void mmc_get_local(mm_context *c, bigvstringl **local_list) {
    *local_list = c->mm_local_line_first;
    c->mm_local_line_first = c->mm_local_line_last = nullptr;
}

void mmc_set_specials(mm_context *c, bigvstringl **specials_list, int32_t aliases_allowed, bool keep_order) {
    if (specials_list != nullptr) {
        *specials_list = c->mm_specials_first;
        c->mm_specials_first = c->mm_specials_last = nullptr;
    }
    c->mm_aliases_allowed = aliases_allowed;
    c->mm_keep_order = keep_order;
    if (c->mm_context_debug > 1)
        debug_write_line("mmc_set_specials:  alias_allowed:%d, keep_order:%d\n", aliases_allowed, keep_order);
}

void mmc_set_receipt_addresses(mm_context *c, const vstring *read_receipt_address,
                               const vstring *delivery_receipt_address) {
    set_text(&c->mm_read_receipt_address, read_receipt_address);
    set_text(&c->mm_delivery_receipt_address, delivery_receipt_address);
}

void mmc_set_receipts(mm_context *c, int32_t read_receipts, int32_t delivery_receipts, bool read_comment_control,
                      bool delivery_comment_control, bool suppress_receipts) {
    c->mm_read_receipts = read_receipts;
    c->mm_arguments.delivery_receipt = delivery_receipts;
    c->mm_read_comment_control = read_comment_control;
    c->mm_delivery_comment_control = delivery_comment_control;
    c->mm_suppress_receipts = suppress_receipts;
}

void mmc_set_list_char(mm_context *c, const vstring *envelope_from, const vstring *reply_to,
                       const vstring *errors_to, const vstring *warnings_to, const vstring *comments,
                       const vstring *bcc, const vstring *username, const vstring *priority,
                       const vstring *sensitivity, const vstring *importance, const vstring *precedence,
                       const vstring *deferred, const vstring *expiry, const vstring *list_tag,
                       const vstring *header_from, const vstring *header_to, const bigvstring *prefix_text,
                       const bigvstring *suffix_text, int32_t sequence_number, int32_t delivery_flags) {
    mm_alias_arguments &a = c->mm_arguments;
    set_text(&a.envelope_from, envelope_from);
    set_text(&a.reply_to, reply_to);
    set_text(&a.errors_to, errors_to);
    set_text(&a.warnings_to, warnings_to);
    set_text(&a.comments, comments);
    set_text(&a.username, username);
    set_text(&a.priority, priority);
    set_text(&a.sensitivity, sensitivity);
    set_text(&a.importance, importance);
    set_text(&a.precedence, precedence);
    set_text(&a.deferred, deferred);
    set_text(&a.expiry, expiry);
    set_text(&a.header_from, header_from);
    set_text(&a.header_to, header_to);
    a.prefix_text.length = 0;
    if (prefix_text != nullptr)
        copybigvstring(&a.prefix_text, prefix_text);
    a.suffix_text.length = 0;
    if (suffix_text != nullptr)
        copybigvstring(&a.suffix_text, suffix_text);
    a.sequence_number = sequence_number;
    set_text(&c->mm_bcc, bcc);
    c->mm_delivery_flags = delivery_flags;
    if ((list_tag != nullptr && list_tag->length > 0) || a.header_addition != nullptr) {
        auto *h = static_cast<mm_header_addition_record *>(std::calloc(1, sizeof(mm_header_addition_record)));
        if (h == nullptr)
            std::abort();
        he_init_header(h->header);
        set_text(&h->addtag, list_tag);
        if (a.header_addition != nullptr)
            he_copy_header(h->header, a.header_addition->header, copy_over, nullptr);
        h->link = c->mm_last_header_addition;
        c->mm_last_header_addition = h;
        a.header_addition = h;
    }
}

void mmc_set_maximums(mm_context *c, int32_t maxblocks, int32_t maxlines, int32_t expandlimit) {
    c->mm_maxblocks = maxblocks < 1 ? MM_NO_LIMIT : maxblocks;
    c->mm_maxlines = maxlines < 1 ? MM_NO_LIMIT : maxlines;
    c->mm_expandlimit = expandlimit < 0 ? MM_NO_LIMIT : expandlimit;
}

void mmc_set_sizes(mm_context *c, int32_t expectedblocks, int32_t expectedlines) {
    c->mm_expectedblocks = expectedblocks < 1 ? 0 : expectedblocks;
    c->mm_expectedlines = expectedlines < 1 ? 0 : expectedlines;
}

void mmc_set_submit_type(mm_context *c, int32_t submit_type) { c->mm_submit_type = submit_type; }

void mmc_set_source_system(mm_context *c, const vstring *name) { set_text(&c->mm_source_system, name); }

void mmc_mailbox_action(mm_context *c, const bigvstring *vs, const bigvstringl *vsl, void *acontext1,
                        mm_mailbox_action_routine action, bool percenthack, bool includename) {
    ap_address_list *list = mmc_address_to_tree(c, vs, vsl, 0, 0, 0, false);
    if (list == nullptr)
        return;
    const ap_parts_set parts = includename ? PARTS_WITH_NAME : PARTS_NO_NAME;
    vstring text;
    auto one = [&](const ap_mailbox *mb) {
        text.length = 0;
        ap_mailbox_ref_to_vstring(&text, mb, percenthack, parts);
        action(acontext1, &text);
    };
    for (ap_address_list *e = list; e != nullptr; e = e->next) {
        if (e->elem == nullptr)
            continue;
        if (e->elem->kind == ap_group_kind) {
            for (ap_mailbox_list *m = e->elem->u.grp->list; m != nullptr; m = m->next)
                one(m->mbox);
        } else {
            one(e->elem->u.mbx);
        }
    }
    ap_dispose_address_list(list);
}

bool mm_log_connection() {
    return mm_master_table != nullptr && (mm_master_table->log_connection & LOG_CONNECTION_ON) != 0;
}

void mm_local_hostname(vstring *name) {
    name->length = 0;
    if (mm_local_channel != nullptr)
        copyvstring(name, &mm_local_channel->official_hostname);
}

bool mm_is_local_host(const vstring *name) {
    vstring a, n{}, mbox{}, r1{}, r2{};
    initstrings(&a, "user@");
    catvstring(&a, name);
    mm_channel *chan = mm_parse_address(&a, &n, &mbox, &r1, &r2, true, true, 0, 0);
    return chan != nullptr && chan == mm_local_channel;
}

mm_channel *mm_my_channel(char *channel_name) {
    std::memset(channel_name, ' ', CHANNEL_NAME);
    mm_channel *chan = nullptr;
    if (os_my_channel(channel_name) != 0)
        chan = mm_lookup_channel(channel_name);
    if (chan == nullptr) {
        int32_t n = 0;
        while (n < CHANNEL_NAME && channel_name[n] != ' ' && channel_name[n] != '\0')
            n++;
        if (mm_environment.debug > 0)
            debug_write_line("Cannot find channel %.*s in the configuration file.\n", n, channel_name);
        mm_abort_program_string("Cannot find channel in the configuration file", false);
    }
    bool on = chan == mm_local_channel ? (chan->master_debug && chan->slave_debug)
                                       : (chan->master_debug || chan->slave_debug);
    on = on || os_channel_debug(chan->chancode, -1) != 0;
    if (on && mm_master_table != nullptr) {
        if (mm_master_table->os_debug)
            os_environment.debug = 1;
        if (mm_master_table->log_debug)
            log_debug_control(1);
        if (mm_master_table->ap_debug > 0)
            ap_debug_control(mm_master_table->ap_debug);
    }
    return chan;
}

void mm_set_debug(int32_t flag) {
    mm_debug_level = flag;
    mm_environment.debug = flag;
}

namespace {
mm_filter_release_routine filter_release = nullptr;
} // namespace

void mm_set_filter_release_routine(mm_filter_release_routine routine) { filter_release = routine; }

bool mm_filter_release_routine_registered() { return filter_release != nullptr; }

void mm_release_filters(mm_context *c, bool end) {
    if (c != nullptr && filter_release != nullptr) filter_release(c, end);
}

void mm_dispose_recipient_pools(mm_context *c) {
    mm_release_filters(c, false);
    while (c->mm_last_header_addition != nullptr) {
        mm_header_addition_record *h = c->mm_last_header_addition;
        c->mm_last_header_addition = h->link;
        he_dispose_header(h->header);
        std::free(h);
    }
    c->mm_arguments.header_addition = nullptr;
    while (c->mm_last_header_trim != nullptr) {
        mm_header_trim_record *t = c->mm_last_header_trim;
        c->mm_last_header_trim = t->link;
        he_dispose_options(&t->trim);
        std::free(t);
    }
    c->mm_arguments.header_trim = nullptr;
    while (c->mm_last_sieve != nullptr) {
        mm_sieve *s = c->mm_last_sieve;
        c->mm_last_sieve = s->link;
        std::free(s);
    }
    for (auto &chain : c->mm_last_expression) {
        while (chain != nullptr) {
            mm_expression_eval *e = chain;
            chain = e->link;
            mm_drop_result_texts(e);
            std::free(e);
        }
    }
}
