/* envelope.cpp - envelope start: mmc_winit, mm_winit and the seams they call upward through.
 *
 * Functions: mm_set_envelope_routines, mmc_winit, mm_winit, mm_release_source_filter.
 *
 * Road of one call: per-message reset, source channel and its limits, tracing, identifiers and
 * filter of a new source channel, transaction count, a queue directory that is named, free
 * space, return-address mapping, spam
 * filters, from_access, no-solicitation list, return-address checks (syntax, routing, DNS and
 * blocked addresses, local user), verdict. Results and replies are listed in envelope.h.
 *
 * A DNS fault on the return address never passes for an unknown user: the user check runs only
 * when no fault was found, and a user that does not exist (bad = -1) is told by the no-such-user
 * rule, not by the DNS rule, so a sender is not asked to retry for a fault that is permanent.
 *
 * Traps: an abandoned envelope has been killed (mmc_wkill) before the call returns; a refused
 * one keeps its state. Texts of the reply record are cut at 256 characters.
 */
#include "submit/envelope.h"

#include "config/hostline.h"
#include "config/master.h"
#include "config/pools.h"
#include "config/startup_texts.h"
#include "core/elements.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/search.h"
#include "os/trace.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "net/wqx_mx.h"
#include "net/wqx_socket.h"
#include "os/debugsw.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/queuedir.h"
#include "os/queuename.h"
#include "os/unique.h"
#include "os/users.h"
#include "rewrite/driver.h"
#include "rewrite/hostlookup.h"
#include "rewrite/reverse.h"
#include "rewrite/urltemplate.h"
#include "rewrite/urlseams.h"
#include "submit/context.h"
#include "submit/msgtext.h"
#include "submit/solicit.h"
#include "submit/spamslots.h"
#include "syntax/address.h"
#include "syntax/header_read.h"

#include <string>

#include <orve/os_environment.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The largest 32-bit value, so a limit that is not set loses each "smaller of the two" comparison
// below and needs no test of its own.
constexpr int32_t NO_LIMIT = 2147483647;
constexpr int32_t LEVEL_SOURCE_FILTER = 2;
constexpr int32_t DEFAULT_BLOCK_SIZE = 1024;
constexpr int32_t DELIVERY_FLAG_SOURCE = 4;
constexpr int32_t PICKY_ACCEPTALL = 2;
constexpr int32_t NOTARY_DEFAULT_ACTIONS = 4097; // action bits 0 and 12
constexpr int32_t DELIVERY_RECEIPT_DEFAULT = 20;
constexpr int32_t SENSITIVITY_LIMIT_DEFAULT = 4;
constexpr double NO_SPAM_LEVEL = -1e20;
constexpr int32_t MX_HOSTS = 32;
constexpr int32_t MX_HOSTBUF = 4096;
constexpr int32_t MX_MODE_STRICT = 3;
constexpr int32_t RESOLVER_NO_DATA = 4;
constexpr int32_t STATUS_4_3_0 = mm_pack_status(4, 3, 0);

constexpr char VERSION_TRACE[] =
    "Debug output enabled, message enqueue routines version V6.2-6.01 compiled Apr  3 200611:20:45\n";

// ---- seams ----

// The channel's filter URL from its template (the rewriting layer): 1 a URL, 0 none, -1 a
// syntax error (a URL too long for the filter's argument counts as one), -2 an access error.
int32_t channel_url(mm_context *c, mm_channel *chan, int32_t level, vstring *url) {
    // Emptied first, so that the returns before the copy leave the caller an empty URL and never a
    // stale one.
    url->length = 0;
    bigvstring big{};
    // A channel filter has no address: its template sees empty address texts.
    const vstring xadr{};
    vstring mbox{}, subaddress{};
    // The template is expanded into the big string first, because the result may be longer than
    // the vstring the filter takes; the length test below keeps the copy within url->body.
    const int32_t r = mmc_determine_url(c, chan, level, &xadr, &mbox, &subaddress, &big,
                                        bigvstring::capacity, nullptr, nullptr,
                                        nullptr);
    if (r != 1) return r;
    if (big.length < 0 || big.length > vstring::capacity) return -1;
    std::memcpy(url->body, big.body, static_cast<size_t>(big.length));
    url->length = big.length;
    return 1;
}
// Stands in until a filter layer is registered. The positive result counts as success in
// attach_source_filter, and the node list passed in stays as it was.
int32_t no_sieve(mm_context *, const vstring *, const vstring *, const vstring *, mm_sieve **,
                 int32_t, mm_channel *, vstring *) {
    return 1;
}
void no_dispose(mm_expression_eval *) {}
// Ignores its arguments: check_user wants only the number that url_expand_alias returns, not the
// addresses found.
int32_t count_expansion(void *, vstring *) { return 1; }
void no_dmap_debug(void *, int32_t) {}

// The initialisers are positional, so their order must follow the member order of
// mm_envelope_routines.
constexpr mm_envelope_routines default_routines = {channel_url, no_sieve, no_dispose, mmc_reverse_address,
                                               os_queue_space_available,
                                               no_dmap_debug};
// One table for the process, not one per context. constinit gives it the defaults before any
// dynamic initialiser runs, so another module's static constructor can already register routines
// without having them overwritten later.
constinit mm_envelope_routines routines = default_routines;

// ---- small helpers ----

// Length of a blank-padded channel name: up to its first blank or NUL, at most n characters
// (a caller's shorter NUL-terminated name is never read past its end).
int32_t trimmed_length(const char *name, int32_t n) {
    int32_t k = 0;
    while (k < n && name[k] != ' ' && name[k] != '\0')
        k++;
    return k;
}

// Stores the reply and nothing else. The refusals call it directly, because a refused envelope
// keeps its state; the failures that end the message go through abandon.
void set_reply(mm_context *c, rp_replyval value, const vstring &text, int32_t status) {
    mmc_wrply(c, value, text.body, text.length, status, 0);
}
void set_reply(mm_context *c, rp_replyval value, const char *text, int32_t status) {
    mmc_wrply(c, value, text, static_cast<int32_t>(std::strlen(text)), status, 0);
}

// Returns the value it was given, so a caller can end a step with "return abandon(...)". The same
// value goes into the reply record, whereas a refusal stores a specific value and returns
// MM_WINIT_REFUSED.
rp_replyval abandon(mm_context *c, rp_replyval value, const vstring &text, int32_t status) {
    set_reply(c, value, text, status);
    mmc_wkill(c);
    return value;
}
rp_replyval abandon(mm_context *c, rp_replyval value, const char *text, int32_t status) {
    vstring t{};
    initstrings(&t, text);
    return abandon(c, value, t, status);
}

void trim_trailing_blanks(vstring *v) {
    while (v->length > 0 && v->body[v->length - 1] == ' ')
        v->length--;
}

// Indexes count from 1 so that 0 can mean "no channel": the third entry lies 2 past the table's
// start and gives 3. The pointer must point into channel_table, or the subtraction has no meaning.
int32_t channel_index(const mm_channel *chan) {
    if (chan == nullptr || mm_master_table == nullptr || mm_master_table->channel_table == nullptr)
        return 0;
    return static_cast<int32_t>(chan - mm_master_table->channel_table) + 1;
}

// Only the first character counts: a name field that starts with a blank or NUL is taken as not
// set.
bool blank_name(const char *name) { return name[0] == ' ' || name[0] == '\0'; }

// ---- step 1: per-message reset ----

void reset_message(mm_context *c) {
    const mm_master_record *m = mm_master_table;
    os_my_username(&c->mm_username);
    // Set to -1 where the other texts are set to 0, which keeps "no password" distinct from an
    // empty one.
    c->mm_auth_password.length = -1;
    os_system_time now = 0;
    os_get_deliver_start_timestr(&c->mm_deliver_start_time, &now);
    c->mm_log_misc.operation_start_time = static_cast<int32_t>(now);
    c->mm_deliver_by.by_time = MM_NO_DELIVER_BY;
    c->mm_deliver_by.by_trace = ' ';
    // The unique id has to be built before the envelope id, which is that id, an "@" and a domain:
    // id_domain when the configuration has one, else the local channel's official host name. With
    // neither, nothing follows the "@".
    c->mm_deliver_unique_id.length = 0;
    catuniquestring(&c->mm_deliver_unique_id);
    c->mm_new_envelope_id.length = 0;
    catvstring(&c->mm_new_envelope_id, &c->mm_deliver_unique_id);
    catvstrings(&c->mm_new_envelope_id, "@");
    if (m != nullptr && m->id_domain.length > 0)
        catvstring(&c->mm_new_envelope_id, &m->id_domain);
    else if (mm_local_channel != nullptr)
        catvstring(&c->mm_new_envelope_id, &mm_local_channel->official_hostname);

    mm_wipe_address_lists(c);
    dispose_bigvstringl_list(&c->mm_to_line_first);
    dispose_bigvstringl_list(&c->mm_cc_line_first);
    dispose_bigvstringl_list(&c->mm_bcc_line_first);
    dispose_bigvstringl_list(&c->mm_local_line_first);
    dispose_bigvstringl_list(&c->mm_specials_first);
    dispose_vstringl_list(&c->mm_reason_when_first);
    dispose_bigvstringl_list(&c->mm_reason_why_first);
    // The lists were disposed of through their first pointers only. The last pointers must be
    // cleared as well, or the next append would write through a freed node.
    c->mm_to_line_last = c->mm_cc_line_last = c->mm_bcc_line_last = nullptr;
    c->mm_local_line_last = c->mm_specials_last = nullptr;
    c->mm_reason_when_last = nullptr;
    c->mm_reason_why_last = nullptr;
    for (int32_t s = 0; s < MM_TEXT_SETS; s++) {
        mm_dispose_chunks(c, s);
        // A temporary file in use goes back to "opened" and is not closed here, so the set can use
        // the same file again for the next message.
        if (c->mm_tmpfile_open[s] == mm_tmp_inuse)
            c->mm_tmpfile_open[s] = mm_tmp_opened;
        // Only a set that has moved past the start state has a header to dispose of; resetting the
        // state afterwards keeps the next reset from disposing of it twice.
        if (c->mm_in_place[s] != mm_in_start) {
            he_dispose_header(c->mm_message_header[s]);
            c->mm_in_place[s] = mm_in_start;
        }
    }
    he_dispose_state(&c->mm_push_state);

    c->mm_content_return = 0;
    c->mm_logging_needed = false;
    c->mm_wadr_picky = 0;
    c->mm_wadr_in_count = c->mm_wadr_out_count = 0;
    c->mm_readwhich = c->mm_writewhich = 0;
    c->mm_handling = 0;
    c->mm_intermediate_address.length = 0;
    c->mm_replace_to = 0;
    c->mm_replace_cc = c->mm_replace_bcc = false;
    c->mm_delete_to = c->mm_delete_cc = c->mm_delete_bcc = false;
    c->mm_add_cc = false;
    c->mm_add_bcc = 0;
    c->mm_add_local = false;
    c->mm_holdit = 0;
    c->mm_force_bitbucket = false;
    c->mm_message_size = c->mm_header_size = mm_size_record{};
    c->mm_line_buffer.length = 0;
    c->mm_line_continues = 0;
    c->mm_maximum_line_length = 0;
    c->mm_8bit = c->mm_header_8bit = c->mm_esc = false;
    c->mm_bcc.length = 0;
    c->mm_read_receipts = 0;
    c->mm_read_comment_control = c->mm_delivery_comment_control = false;
    c->mm_suppress_receipts = false;
    c->mm_read_receipt_address.length = 0;
    c->mm_delivery_receipt_address.length = 0;
    c->mm_source_rules_channel.length = 0;
    c->mm_destination_rules_channel.length = 0;
    c->mm_pastlimit = false;
    c->mm_expectedblocks = c->mm_expectedlines = 0;
    c->mm_protocol_delay = 0;
    c->mm_spamtext.length = 0;
    c->mm_virustext.length = 0;
    c->mm_access_tag.length = 0;
    c->mm_diagnostic.length = 0;
    c->mm_no_vacation = false;

    mm_alias_arguments &a = c->mm_arguments;
    vstring *cleared[] = {&a.precedence, &a.sensitivity, &a.importance, &a.deferred, &a.expiry,
                          &a.priority, &a.conversion_tag, &a.reply_to, &a.errors_to,
                          &a.warnings_to, &a.comments, &a.envelope_from, &a.header_from,
                          &a.header_to, &a.username, &a.alias,
                          &a.personal_name, &a.addflag, &a.presence, &a.autosecretary,
                          &a.recipient_id};
    for (vstring *v : cleared)
        v->length = 0;
    a.prefix_text.length = a.suffix_text.length = 0;
    a.new_envelope_from = 0;
    a.sequence_number = 0;
    a.header_addition = nullptr;
    a.capture_stack = nullptr;
    a.header_trim = nullptr;
    // No quota known for the next message's recipients.
    for (shortvstring *q : {&a.disk_quota, &a.message_quota, &a.domain_disk_quota,
                            &a.domain_message_quota})
        q->length = -1;
    // -1 marks a slot whose filter is not active for this message. start_spam_filters raises it to
    // 0 or to the length of a configured text once the slot is activated, so 0 means "active,
    // without a text".
    for (auto &o : a.optin)
        o.length = -1;
    a.delivery_receipt = DELIVERY_RECEIPT_DEFAULT;

    c->mm_add_envelope = true;
    c->mm_add_to = true;
    c->mm_8bitok = true;
    // Starting values only, which later steps narrow: check_space lowers mm_disklimit to what the
    // queue and temporary areas can hold.
    c->mm_maxblocks = c->mm_maxlines = c->mm_disklimit = c->mm_expandlimit = NO_LIMIT;
    c->mm_holdlimit = NO_LIMIT;
    c->mm_linelimit = m != nullptr ? m->global_linelimit : NO_LIMIT;
    c->mm_sensitivitylimit = SENSITIVITY_LIMIT_DEFAULT;
    c->mm_sensitivityused = -1;
    c->mm_notary_actions = NOTARY_DEFAULT_ACTIONS;
    c->mm_copy_estimate = 1;
    c->mm_spamlevel = NO_SPAM_LEVEL;
    c->mm_viruslevel = -1;
    c->mm_message_hash.algorithm = mdnone;
    std::memset(c->mm_orig_adr_type, ' ', sizeof c->mm_orig_adr_type);
}

// ---- step 4: tracing ----

void start_tracing(mm_context *c, const mm_channel *chan) {
    const mm_master_record *m = mm_master_table;
    // Bit 0 is decided afresh for each message; the other bits keep their values. A master
    // operation looks at master_debug, any other at slave_debug, and os_channel_debug can switch
    // tracing on even when the channel does not ask for it.
    c->mm_channel_debug &= ~1;
    const int32_t asked = c->mm_master_operation ? chan->master_debug : chan->slave_debug;
    if (asked != 0 || os_channel_debug(chan->chancode, c->mm_master_operation ? 1 : 0) != 0)
        c->mm_channel_debug |= 1;
    // With the bit off the level drops to 0, which silences the lines in this module that test
    // mm_context_debug.
    if ((c->mm_channel_debug & 1) == 0) {
        c->mm_context_debug = 0;
        return;
    }
    debug_write_line("%s", VERSION_TRACE);
    if (m != nullptr && m->os_debug != 0) {
        debug_write_line("Enabled OS_DEBUG\n");
        os_environment.debug = 1;
    }
    // The highest of three levels wins: a context level of 1, a configured 3 and an environment 2
    // give 3. reset_message leaves the context's level alone, so while tracing stays on, a level
    // reached by one message is also the starting point for the next.
    int32_t level = c->mm_context_debug;
    if (m != nullptr && m->mm_debug > level)
        level = m->mm_debug;
    if (mm_environment.debug > level)
        level = mm_environment.debug;
    c->mm_context_debug = level;
    if (m != nullptr && m->log_debug != 0) {
        debug_write_line("Enabled LOG_DEBUG\n");
        log_debug_control(1);
    }
    if (m != nullptr && m->ap_debug > 0) {
        debug_write_line("Enabled AP_DEBUG\n");
        ap_debug_control(m->ap_debug);
    }
    // The directory-map tracing runs two levels below the context's and never under 0: level 5
    // gives 3, levels 2 and 1 both give 0.
    routines.dmap_set_debug(mm_environment.dmap, level - 2 > 0 ? level - 2 : 0);
}

// ---- step 8: a new source channel ----

void drop_source_filter(mm_context *c) {
    // The result record goes back through the registered routine, since the layer that made it
    // knows how to free it; clearing the pointer makes a second call harmless.
    if (c->mm_source_expression != nullptr) {
        routines.dispose_expression(c->mm_source_expression);
        c->mm_source_expression = nullptr;
    }
    // The channel filter's nodes sit in front of the system filter's list.
    mm_sieve *p = c->mm_source_sieve;
    // Stopping at mm_master_sieve protects the system filter's nodes, which outlive the channel.
    // Without a system filter that pointer is null and the whole list is freed. The nodes are
    // released with std::free, so process_sieve_file has to allocate them with malloc.
    while (p != nullptr && p != c->mm_master_sieve) {
        // The link must be read before its node is freed.
        mm_sieve *next = p->link;
        std::free(p);
        p = next;
    }
    // The list is again just the system filter's, which is the state in which attach_source_filter
    // passes its address on for new nodes to be put in front.
    c->mm_source_sieve = c->mm_master_sieve;
}

// Turns the channel's filter URL into nodes on mm_source_sieve. A channel without a URL is fine
// and yields RP_OK, but a URL that cannot be used ends the message with a temporary 4.3.0: mail is
// put off rather than taken in unfiltered.
rp_replyval attach_source_filter(mm_context *c, mm_channel *chan) {
    vstring url{};
    const int32_t r = routines.determine_url(c, chan, LEVEL_SOURCE_FILTER, &url);
    if (r == -2)
        return abandon(c, MM_WINIT_TEMPORARY, "source channel filter access error", STATUS_4_3_0);
    if (r == -1)
        return abandon(c, MM_WINIT_TEMPORARY, "source channel filter syntax error", STATUS_4_3_0);
    if (r != 1)
        return RP_OK;
    // The channel's return address, when it has one, is handed over as the filter's owner; pool
    // handles count from 1, so 0 or less means none and a null pointer is passed.
    vstring owner{};
    if (chan->returnaddress > 0)
        mm_get_pool_string(&owner, chan->returnaddress);
    vstring reason{};
    // Positive means the filter is attached. -9 is a syntax error, with the detail in reason, and
    // -8 an access error; what remains, 0 included, is reported as an authorization error.
    const int32_t s = routines.process_sieve_file(c, &url, nullptr,
                                                  owner.length > 0 ? &owner : nullptr,
                                                  &c->mm_source_sieve, LEVEL_SOURCE_FILTER, chan,
                                                  &reason);
    if (s > 0)
        return RP_OK;
    if (s == -9) {
        vstring text{};
        initstrings(&text, "source channel filter syntax error: ");
        catvstring(&text, &reason);
        return abandon(c, MM_WINIT_TEMPORARY, text, STATUS_4_3_0);
    }
    if (s == -8)
        return abandon(c, MM_WINIT_TEMPORARY, "source channel filter access error", STATUS_4_3_0);
    return abandon(c, MM_WINIT_TEMPORARY, "source channel filter authorization error",
                   STATUS_4_3_0);
}

// Enters the channel's granted and revoked identifiers into the context's hash table and marks the
// granted ones in mm_id_set. The table must hold no names of an earlier channel, because a name
// that is already there counts as a duplicate and ends the message; so does one listed twice or in
// both groups.
rp_replyval enter_identifiers(mm_context *c, const mm_channel *chan) {
    constexpr int GRANTED = 1, REVOKED = 2;
    for (int group : {GRANTED, REVOKED}) {
        for (const ch_chancode &id : chan->ids[group]) {
            if (blank_name(id))
                continue;
            vstring name{};
            catnchar(&name, id, trimmed_length(id, static_cast<int32_t>(sizeof(ch_chancode))));
            sy_tableindex at = MM_ID_HASH_SIZE;
            const sy_error e =
                sy_find(&name, c->mm_id_hash, MM_ID_HASH_SIZE, sy_newsym, &at, MM_ID_HASH_SIZE);
            // Table positions count from 1 and mm_id_set from 0, so position 5 sets element 4. The
            // range is tested before the array is written.
            if (e == sy_success && at >= 1 && at <= static_cast<sy_tableindex>(MM_ID_HASH_SIZE)) {
                c->mm_id_set[at - 1] = group == GRANTED;
                continue;
            }
            vstring text{};
            initstrings(&text, e == sy_duplicate ? "duplicate identifier found -- "
                                                 : "internal identifier error -- ");
            catvstring(&text, &name);
            return abandon(c, MM_WINIT_FAILED, text, 0);
        }
    }
    return RP_OK;
}

// Rebuilds what depends on the channel and not on the message: transaction limit, filter,
// expansion channel, system name, character sets and identifiers. mmc_winit calls it only when the
// channel differs from the one the context holds, so consecutive messages from one channel share
// the result.
rp_replyval change_source_channel(mm_context *c, mm_channel *chan) {
    const mm_master_record *m = mm_master_table;
    c->mm_transactionlimit = chan->transactionlimit;
    drop_source_filter(c);
    const rp_replyval r = attach_source_filter(c, chan);
    if (r != RP_OK)
        return r;
    // The names of the channel being left are cleared out, or those that both channels use would
    // be reported as duplicates by enter_identifiers. Without an earlier channel there is nothing
    // to clear.
    if (c->mm_source_channel != nullptr)
        sy_initialize(c->mm_id_hash, MM_ID_HASH_SIZE, sy_caseinsensitive);
    // A blank name and a name missing from the channel table end the same way: the configured
    // reprocess channel is used, or index 0 when no configuration is loaded.
    mm_channel *expand = blank_name(chan->expandchannel) ? nullptr : mm_lookup_channel(chan->expandchannel);
    c->mm_expand_channel_index =
        expand != nullptr ? channel_index(expand) : (m != nullptr ? m->reprocess_channel_index : 0);
    c->mm_source_channel = chan;
    c->mm_original_channel = nullptr;
    c->mm_original_flags = 0;
    // A name that is already set is kept. Otherwise it is the channel's host name, completed with
    // the local one if it has no dot: "gate" with a local "hub.example" becomes
    // "gate.hub.example".
    if (c->mm_source_system.length <= 0) {
        copyvstring(&c->mm_source_system, &chan->official_hostname);
        bool dotted = std::memchr(c->mm_source_system.body, '.',
                                  static_cast<size_t>(c->mm_source_system.length)) != nullptr;
        if (!dotted && mm_local_channel != nullptr) {
            catvstrings(&c->mm_source_system, ".");
            catvstring(&c->mm_source_system, &mm_local_channel->official_hostname);
        }
    }
    // The result is never empty: a channel without a character set, or one whose pool text is
    // empty, gets "UNKNOWN".
    auto charset = [](vstring *dst, const mm_charset &cs) {
        dst->length = 0;
        if (cs.name > 0)
            mm_get_pool_string(dst, cs.name);
        if (dst->length <= 0)
            initstrings(dst, "UNKNOWN");
    };
    charset(&c->mm_header_charset7, chan->charset7);
    charset(&c->mm_header_charset8, chan->charset8);
    c->mm_dest_charset7.length = c->mm_dest_charset8.length = 0;
    c->mm_language.length = c->mm_preferred_language.length = 0;
    // Must come before enter_identifiers, which sets elements only for the names it meets; the
    // rest would keep the previous channel's grants.
    std::memset(c->mm_id_set, 0, sizeof c->mm_id_set);
    return enter_identifiers(c, chan);
}

// ---- step 11: free space ----

// A queue directory that neither the tailor file nor the environment names resolves to the
// name itself, a directory under each program's working directory: a submitter would queue
// where no channel program started elsewhere looks, and report success. The envelope is
// refused instead, with a text that says what to set; the process's failure text says it too,
// for a caller that reads it without a message handle.
rp_replyval check_queue_directory(mm_context *c) {
    if (os_queue_dir_defined()) return RP_OK;
    const std::string text =
        mm_tailor_lacks("ORVE_QUEUE") +
        ": nothing is queued (nor does the environment set it; a queue under each program's "
        "working directory is one that no channel program reads)";
    mm_set_reply(MM_WINIT_FAILED, text.c_str());
    return abandon(c, MM_WINIT_FAILED, text.c_str(), mm_pack_status(4, 3, 5));
}

rp_replyval check_space(mm_context *c) {
    // Both start at -1, and a figure that is still negative after the call is treated as not
    // known: its checks are skipped and it sets no limit.
    int q = -1, t = -1;
    routines.queue_space(&q, &t);
    if (c->mm_context_debug > 1)
        debug_write_line("Queue area size %d, temp area size %d\n", q, t);
    // Held as a double so that the divisions below keep their fractions; a missing or non-positive
    // block size falls back to 1024.
    const double block =
        mm_master_table != nullptr && mm_master_table->block_size > 0 ? mm_master_table->block_size
                                                                      : DEFAULT_BLOCK_SIZE;
    if (q >= 0 && q < MM_MIN_QUEUE_SPACE)
        return abandon(c, MM_WINIT_NO_SPACE, "insufficient free queue space available",
                       mm_pack_status(4, 3, 1));
    if (q >= 0) {
        // Converts units of 512 bytes into blocks and then halves the result, so one message may
        // claim half of the free queue space at most. With q = 10000 and blocks of 1024 bytes:
        // 10000 / 1024 * 512 / 2 = 2500 blocks.
        const double l = static_cast<double>(q) / block * 512.0 / 2.0;
        // Compared as doubles before the cast: a value below mm_disklimit is sure to fit an
        // int32_t, and a huge one leaves the limit as it is.
        if (l < c->mm_disklimit) {
            c->mm_disklimit = static_cast<int32_t>(l);
            if (c->mm_context_debug > 1)
                debug_write_line("  %d blocks of effective free queue space available; setting "
                                 "disk limit accordingly.\n",
                                 c->mm_disklimit);
        }
    }
    if (t >= 0) {
        // Temporary space is not halved: 10000 units and blocks of 1024 bytes give 5000. As
        // mm_disklimit may already hold the queue's figure, the comparison leaves the smaller of
        // the two.
        const double l = static_cast<double>(t) / block * 512.0;
        if (l < c->mm_disklimit) {
            c->mm_disklimit = static_cast<int32_t>(l);
            if (c->mm_context_debug > 1)
                debug_write_line("  %d blocks of free temporary space available; setting disk "
                                 "limit accordingly.\n",
                                 c->mm_disklimit);
        }
    }
    return RP_OK;
}

// ---- step 12: return-address mapping ----

void map_return_address(mm_context *c) {
    const mm_master_record *m = mm_master_table;
    // A return address made up of blanks becomes empty here, and the later checks then treat it as
    // an empty one.
    trim_trailing_blanks(&c->mm_return_address);
    // The mapping works on a copy; mm_return_address keeps the address as given, which the
    // canonical form and the return-address checks start from.
    copyvstring(&c->mm_mapped_return_address, &c->mm_return_address);
    routines.reverse_address(c, &c->mm_mapped_return_address, 1, &c->mm_override_postmaster, true);
    if (c->mm_context_debug > 1)
        debug_write_line("  Mapped return address: %.*s\n", c->mm_mapped_return_address.length,
                         c->mm_mapped_return_address.body);
    // The canonical form equals the mapped one unless the configuration asks for its own, which is
    // then derived from the unmapped address and not from the mapped result.
    copyvstring(&c->mm_canonical_return_address, &c->mm_mapped_return_address);
    if (m != nullptr && m->use_canonical_return != 0) {
        copyvstring(&c->mm_canonical_return_address, &c->mm_return_address);
        routines.reverse_address(c, &c->mm_canonical_return_address, 2, nullptr, false);
        if (c->mm_context_debug > 1)
            debug_write_line("  Canonical return address: %.*s\n",
                             c->mm_canonical_return_address.length,
                             c->mm_canonical_return_address.body);
    }
    if (c->mm_forced_sender.length > 0 &&
        !vstringequal(&c->mm_forced_sender, 0, &c->mm_return_address, 0)) {
        vstring copy{};
        copyvstring(&copy, &c->mm_forced_sender);
        routines.reverse_address(c, &copy, 1, nullptr, true);
    }
}

// ---- step 13: spam filters ----

rp_replyval start_spam_filters(mm_context *c, const mm_channel *chan) {
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; n++) {
        const int32_t handle = chan->sourcespamfilter[n];
        // Below -1 the channel does not use this slot. -1 and 0 start the filter with an empty
        // opt-in text, and a positive handle names the text in the pool.
        if (handle < -1)
            continue;
        if (mm_activate_spamfilter(c, n)) {
            c->mm_arguments.optin[n].length = 0;
            if (handle > 0)
                mm_get_pool_string(&c->mm_arguments.optin[n], handle);
            continue;
        }
        if (c->mm_context_debug > 1)
            debug_write_line("Spam filter initialization failure: %v\n", &c->mm_spamfilter_ok[n]);
        // A filter that fails to start ends the message unless its slot is marked optional (1 or
        // more); then the loop goes on and the slot's opt-in length stays at -1. Without a
        // configuration a filter counts as required.
        const int32_t optional =
            mm_master_table != nullptr ? mm_master_table->spamfilter_optional[n] : 0;
        if (optional < 1) {
            vstring text{};
            copyvstring(&text, &c->mm_spamfilter_ok[n]);
            return abandon(c, MM_WINIT_TEMPORARY, text, STATUS_4_3_0);
        }
    }
    c->mm_nosolicit = chan->sourcenosolicit > 0;
    return RP_OK;
}

// ---- step 16: return-address checks ----

// Resolver error of the DNS check: 0 when the domain passes, 1 for an unusable one.
int32_t check_domain(mm_context *c, const vstring &domain_in) {
    const int32_t debug = c->mm_context_debug;
    vstring domain{};
    copyvstring(&domain, &domain_in);
    // The domain is rendered with its leading "@", which a resolver would not take as part of a
    // name. Source and destination overlap, hence memmove.
    if (domain.length > 0 && domain.body[0] == '@') {
        std::memmove(domain.body, domain.body + 1, static_cast<size_t>(domain.length - 1));
        domain.length--;
    }
    if (debug > 0)
        debug_write_line("  Check domain %.*s for validity.\n", domain.length, domain.body);
    // A bracketed literal has no name to look up, so it passes.
    if (domain.length > 0 && domain.body[0] == '[') {
        if (debug > 0)
            debug_write_line("    Domain literal cannot be checked.\n");
        return 0;
    }
    char host[vstring::capacity + 1];
    std::memcpy(host, domain.body, static_cast<size_t>(domain.length));
    host[domain.length] = '\0';
    char *mxhosts[MX_HOSTS];
    auto hostbuf = std::make_unique<char[]>(MX_HOSTBUF);
    int res_errno = 0;
    const int n = wqx_getmxrr(host, mxhosts, MX_HOSTS, nullptr, 0, hostbuf.get(), MX_HOSTBUF,
                              &res_errno, MX_MODE_STRICT, debug);
    if (n > 0) {
        if (debug > 0)
            debug_write_line("    getmxrr call succeeded.\n");
        return 0;
    }
    // "No data" means that the name exists but has no MX record; such a domain can still pass
    // below. Any other error is handed to the verdict.
    if (res_errno != RESOLVER_NO_DATA) {
        if (debug > 0)
            debug_write_line("    getmxrr errno result = %d\n", res_errno);
        // A failed lookup must not return 0, which would mean "passes". With no error code it
        // returns 2 and not 1, because the verdict takes only 1 as permanent: 2 leads to a retry.
        return res_errno != 0 ? res_errno : 2;
    }
    if (debug > 0)
        debug_write_line("    No data returned by getmxrr.\n");
    // From here on the domain passes unless one of its addresses is on the configured list; an
    // empty list or a failed address lookup therefore lets it through.
    const vstring &blocked = mm_master_table->blocked_mail_from_ips;
    if (blocked.length <= 0)
        return 0;
    int err = 0;
    hostent *h = wqx_gethostbyname(host, &err);
    if (h == nullptr)
        return 0;
    if (debug > 0)
        debug_write_line("    checking blocked IP address list\n");
    for (char **a = h->h_addr_list; a != nullptr && *a != nullptr; a++) {
        char dotted[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, *a, dotted, sizeof dotted) == nullptr)
            continue;
        // The address is searched for with its brackets, so that it cannot match inside a longer
        // one that merely contains the same digits.
        vstring probe{};
        catvstrings(&probe, "[");
        catvstrings(&probe, dotted);
        catvstrings(&probe, "]");
        if (debug > 0)
            debug_write_line("    checking %.*s against list\n", probe.length, probe.body);
        if (vstringfind(&blocked, &probe, 1) > 0) {
            if (debug > 0)
                debug_write_line("    invalid A record IP address.\n");
            // The same value as for a host that does not exist, so a blocked address is refused
            // for good unless the channel asks for temporary DNS refusals.
            return 1;
        }
    }
    return 0;
}

// Tells whether the local part belongs to an alias or to a system account. Aliases come first,
// since an alias needs no account. A missing user is -1, a negative value, so that the DNS rule,
// which wants a positive one, does not claim it.
int32_t check_user(mm_context *c, const vstring &local_part) {
    vstring copy{};
    copyvstring(&copy, &c->mm_return_address);
    if (url_expand_alias(c, &copy, nullptr, count_expansion) > 0)
        return 0;
    vstring dir{}, file{}, account{};
    uint32_t uic = 0;
    unsigned char priority = 0;
    const os_mailer_configuration *mc =
        mm_master_table != nullptr ? &mm_master_table->mailer_configuration : nullptr;
    // The directory, file, account and other results are only there because the call requires
    // them; just its return value counts.
    return os_user_exists(&local_part, mc, &dir, &file, &uic, &account, &priority) == 0 ? -1 : 0;
}

rp_replyval check_return_address(mm_context *c, const mm_channel *chan) {
    const mm_master_record *m = mm_master_table;
    const int32_t rule = chan->returnenvelope;
    vstring a{};
    copyvstring(&a, &c->mm_return_address);
    // With the postmaster rule an empty return address is replaced before the checks, by the
    // override that the mapping may have supplied, else by the configured return address. The
    // replacement is stored in the context and goes through the same checks as one that was given.
    if (a.length <= 0 && (rule & MM_RETENV_POSTMASTER) != 0) {
        if (c->mm_override_postmaster.length > 0)
            copyvstring(&a, &c->mm_override_postmaster);
        else if (m != nullptr)
            copyvstring(&a, &m->return_address);
        copyvstring(&c->mm_return_address, &a);
    }
    bool routed = false;
    int32_t bad = 0;
    // Cleared so that a nonzero value at the verdict stems from this check and not from an earlier
    // address.
    c->mm_rewrite_user_error = 0;
    auto text = std::make_unique<bigvstring>();
    text->length = 0;
    catbigvstring(text.get(), &a);
    ap_address_list *tree = a.length > 0
                                ? mmc_address_to_tree(c, text.get(), nullptr, chan->grey * 2,
                                                      chan->restricted_encoding, 0, true)
                                : nullptr;
    ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(tree);
    if (mb == nullptr) {
        // An address that does not parse counts as bad when the channel checks routing or DNS; an
        // empty one never does. As routed stays false, the routing rule is the first to report it.
        bad = a.length > 0 && (rule & (MM_RETENV_ROUTABLE | MM_RETENV_DNS)) != 0 ? 1 : 0;
    } else {
        // The stored address is rebuilt from the route, local part and domain, which drops a
        // display name or comment that came with it.
        ap_mailbox_ref_to_vstring(&c->mm_return_address, mb, false,
                                  ap_part(ap_route_part) | ap_part(ap_local_part) |
                                      ap_part(ap_domain_part));
        if ((rule & MM_RETENV_DNS) != 0) {
            vstring domain{};
            ap_mailbox_ref_to_vstring(&domain, mb, false, ap_part(ap_domain_part));
            bad = check_domain(c, domain);
        }
        // Skipped once the domain has failed, because check_user would overwrite bad and hide the
        // DNS fault.
        if ((rule & MM_RETENV_USER) != 0 && bad == 0) {
            vstring local{};
            ap_mailbox_ref_to_vstring(&local, mb, false, ap_part(ap_local_part));
            bad = check_user(c, local);
        }
        vstring addresst{}, name{}, mbox{}, route1{}, route2{};
        mm_mailbox_flags flags{};
        // Only whether a mailbox comes back matters: non-null means that the address could be
        // routed. The texts filled in are not used.
        routed = mmc_tree_to_mailbox(c, mb, &addresst, &name, &mbox, &route1, &route2, &flags,
                                     true, true, sourceroute, chan->grey,
                                     chan->restricted_encoding == 1 ? 1 : 0) != nullptr;
    }
    // mb was taken from this tree and must not be used after this point.
    ap_dispose_address_list(tree);

    // The verdict: the first rule that applies.
    if (c->mm_return_address.length <= 0 || (routed && bad == 0)) {
        // An empty address gets here without any test, which lets delivery reports with a null
        // sender through.
        set_reply(c, RP_OK, "return address and channel OK", 0);
        return RP_OK;
    }
    if ((rule & MM_RETENV_ROUTABLE) != 0 && !routed) {
        // A value under 1 means that rewriting gave no reason, and the general 5.1.7 text is used.
        const int32_t st = c->mm_rewrite_user_error;
        if (st < 1) {
            set_reply(c, MM_WINIT_NO_CHANNEL, "invalid/unroutable return address not allowed",
                      mm_pack_status(5, 1, 7));
        } else {
            vstring why{};
            // The text is copied out first, since set_reply is about to write the context's reply
            // record.
            copyvstring(&why, &c->mm_local_reply.rp_line);
            // The status class is the packed value's millions: a quotient of 4 makes the refusal
            // temporary, and anything else is reported as an address without a channel.
            set_reply(c, st / 1000000 == 4 ? MM_WINIT_TEMPORARY : MM_WINIT_NO_CHANNEL, why, st);
        }
        return MM_WINIT_REFUSED;
    }
    if ((rule & MM_RETENV_DNS) != 0 && bad > 0) {
        // Permanent only if bad is 1 and the channel does not ask for temporary DNS refusals. So
        // bad = 1 normally gives 5.1.8, while bad = 2, or 1 with that flag, gives 4.1.8.
        const bool permanent = (rule & MM_RETENV_DNS_TEMPORARY) == 0 && bad == 1;
        set_reply(c, permanent ? MM_WINIT_NO_CHANNEL : MM_WINIT_TEMPORARY,
                  "invalid/host-not-in-DNS return address not allowed",
                  permanent ? mm_pack_status(5, 1, 8) : mm_pack_status(4, 1, 8));
        return MM_WINIT_REFUSED;
    }
    if ((rule & MM_RETENV_USER) != 0 && bad != 0) {
        set_reply(c, MM_WINIT_NO_USER, "invalid/no-such-user return address",
                  mm_pack_status(5, 1, 8));
        return MM_WINIT_REFUSED;
    }
    // Reached when something is wrong with the address but the channel has no rule against it; the
    // reply says so, though the envelope is accepted.
    set_reply(c, RP_OK, "return address invalid/unroutable but accepted anyway", 0);
    return RP_OK;
}

} // namespace

// Call it while mm_master_sieve still marks the start of the system filter's nodes:
// drop_source_filter needs that mark to know where the channel's own nodes end.
void mm_release_source_filter(mm_context *c) {
    if (c != nullptr)
        drop_source_filter(c);
}

void mm_set_envelope_routines(const mm_envelope_routines *r) {
    // Each call starts from the defaults, not from the last registration: registering queue_space
    // alone and then reverse_address alone leaves queue_space at its default. A null pointer
    // restores the whole table.
    routines = default_routines;
    if (r == nullptr)
        return;
    if (r->determine_url != nullptr) routines.determine_url = r->determine_url;
    if (r->process_sieve_file != nullptr) routines.process_sieve_file = r->process_sieve_file;
    if (r->dispose_expression != nullptr) routines.dispose_expression = r->dispose_expression;
    if (r->reverse_address != nullptr) routines.reverse_address = r->reverse_address;
    if (r->queue_space != nullptr) routines.queue_space = r->queue_space;
    if (r->dmap_set_debug != nullptr) routines.dmap_set_debug = r->dmap_set_debug;
}

// True only when both filter routines have been replaced, as one makes what the other frees; the
// other routines do not count.
bool mm_envelope_routines_registered() {
    return routines.process_sieve_file != no_sieve && routines.dispose_expression != no_dispose;
}

rp_replyval mmc_winit(mm_context *c, const char *vianet, const vstring *retadr,
                      vstring *envelope_id) {
    // Without a context the bare code is returned and no reply text is stored.
    if (c == nullptr)
        return MM_WINIT_FAILED;
    const mm_master_record *m = mm_master_table;
    // Done before the channel is looked up, so that even a call that fails at once leaves nothing
    // of the previous message behind.
    reset_message(c);
    // Keeps the id as the caller gave it. This must happen before the empty id is filled in below,
    // so an empty original stays recognisable as such.
    if (envelope_id != nullptr)
        copyvstring(&c->mm_original_envelope_id, envelope_id);
    else
        c->mm_original_envelope_id.length = 0;

    const int32_t name_len =
        vianet != nullptr ? trimmed_length(vianet, static_cast<int32_t>(sizeof(ch_chancode))) : 0;
    mm_channel *chan = vianet != nullptr ? mm_lookup_channel(vianet) : nullptr;
    // A null channel name ends here too, with nothing between the quotes of the text.
    if (chan == nullptr) {
        vstring text{};
        initstrings(&text, "cannot find the channel \"");
        catnchar(&text, vianet, name_len);
        catvstrings(&text, "\" in the channel table");
        return abandon(c, MM_WINIT_FAILED, text, STATUS_4_3_0);
    }

    c->mm_delivery_flags = chan->deliveryflags | DELIVERY_FLAG_SOURCE;
    if (chan->acceptall != 0)
        c->mm_wadr_picky |= PICKY_ACCEPTALL;
    auto lower = [](int32_t a, int32_t b) { return a < b ? a : b; };
    c->mm_blocklimit = lower(m != nullptr ? m->global_blocklimit : NO_LIMIT, chan->sourceblocklimit);
    c->mm_headerlimit = lower(m != nullptr ? m->global_headerlimit : NO_LIMIT, chan->headerlimit);
    c->mm_recipientlimit = chan->recipientlimit;
    c->mm_recipientcutoff = chan->recipientcutoff;

    start_tracing(c, chan);

    // A type set beforehand takes precedence over the channel's. It has to be settled before the
    // next test, which depends on it.
    if (c->mm_operation_type == 0)
        c->mm_operation_type = chan->opertype;
    // Gives the caller the newly made id when it passed an empty one, for channels that are not
    // SMTP and for submissions. An SMTP relay's empty id stays empty.
    if ((chan->smtp == 0 || c->mm_operation_type == mm_operation_submit) &&
        envelope_id != nullptr && envelope_id->length <= 0)
        copyvstring(envelope_id, &c->mm_new_envelope_id);
    if (c->mm_context_debug > 0) {
        const vstring *id = envelope_id != nullptr ? envelope_id : &c->mm_original_envelope_id;
        const vstring *ret = retadr != nullptr ? retadr : &c->mm_return_address;
        debug_write_line("mmc_winit('%.*s','%.*s','%.*s') called.\n", name_len, vianet,
                         retadr != nullptr ? ret->length : 0, ret->body, id->length, id->body);
    }

    for (int i = 0; i < 2; i++)
        if (chan->defaulthost[i] > 0)
            mm_get_pool_string(&c->mm_right_default[i], chan->defaulthost[i]);
    if (chan->rules != 0) {
        c->mm_source_rules_channel.length = 0;
        catnchar(&c->mm_source_rules_channel, chan->chancode, name_len);
    }

    if (chan != c->mm_source_channel) {
        const rp_replyval r = change_source_channel(c, chan);
        if (r != RP_OK)
            return r;
    }
    c->mm_miscellaneous_level = chan->service_activate != 0 ? 2 : 0;

    // The count goes up whether or not the call is let through. With a limit of 3, the calls that
    // find 0, 1 and 2 pass, and the fourth finds 3 and is turned away.
    if (c->mm_transactioncount++ >= c->mm_transactionlimit)
        return abandon(c, MM_WINIT_TEMPORARY, "number of transactions exceeds allowed maximum",
                       mm_pack_status(4, 5, 3));
    // Comes before the space check, which would otherwise measure an area that the message must
    // not be queued in.
    if (const rp_replyval r = check_queue_directory(c); r != RP_OK)
        return r;
    if (const rp_replyval r = check_space(c); r != RP_OK)
        return r;

    c->mm_return_address.length = 0;
    if (retadr != nullptr)
        copyvstring(&c->mm_return_address, retadr);
    // Has to precede the access and return-address checks: it trims the address and may supply the
    // postmaster override that check_return_address reads.
    map_return_address(c);

    if (const rp_replyval r = start_spam_filters(c, chan); r != RP_OK)
        return r;

    // No reply is written at this point; the reason for the refusal is left to
    // mm_from_access_check.
    if (m != nullptr && m->from_access_map_index > 0 && !mm_from_access_check(c))
        return MM_WINIT_REFUSED;

    // The flag was set from the channel by start_spam_filters, so that step must have run. A
    // result of 0 means that the message's solicitation keywords meet the channel's list, and the
    // refusal is a permanent 5.7.1.
    if (c->mm_nosolicit) {
        vstring reason{};
        if (mm_check_nosolicit_pool(&c->mm_solicit, chan->sourcenosolicit, &reason) == 0) {
            set_reply(c, MM_WINIT_POLICY, reason, mm_pack_status(5, 7, 1));
            return MM_WINIT_REFUSED;
        }
    }
    return check_return_address(c, chan);
}

rp_replyval mm_winit(const char *vianet, const vstring *retadr, vstring *envelope_id) {
    return mmc_winit(mm_context_default, vianet, retadr, envelope_id);
}
