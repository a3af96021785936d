/* context.cpp - creating, abandoning and freeing a submission context; the reply record; the
 * abort calls of the submission module; mm_close_log.
 *
 * Functions: mmc_sbinit, mm_sbinit, mmc_wkill, mm_wkill, mmc_sbend, mm_sbend,
 * mm_wipe_address_lists, mm_wipe_tree, mmc_wrply, mm_wrply, mmc_rrply, mm_rrply,
 * mm_abort_program*, mmc_abort_program, mm_close_log.
 *
 * Status codes: 9 everywhere; mmc_sbend returns mmc_wkill's value. The abort calls raise the
 * library's fatal error and never return.
 *
 * Ownership: the context owns every chain, tree, buffer and stream its pointer fields reach
 * (not the channel records). The record is cleared when it is made, so fields that envelope
 * start sets later never hold stale bytes.
 */
#include "submit/context.h"
#include "syntax/header_options.h"

#include "syntax/encoded_words.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/debugsw.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/queuecache.h"
#include "os/unique.h"
#include "auth/digest_names.h"
#include "core/lists.h"
#include "log/logentry.h"
#include "submit/addrtree.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "submit/recipient.h"
#include "submit/spamfilter.h"
#include "submit/envelope.h"
#include "submit/spamslots.h"
#include "syntax/header_read.h"

#include <cstdlib>
#include <cstring>



namespace {

// The system filter of the loaded configuration, for a new context: a private cache record
// (never in the filter cache, never counted there) and the result record that the completion
// evaluates; nil both when the configuration compiled none.
void attach_system_filter(mm_context *c) {
    c->mm_master_expression = nullptr;
    c->mm_master_sieve = nullptr;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->sieve_exp == nullptr)
        return;
    auto *cache = new mm_expression_cache{};
    orve::cs_sets(&cache->name, "system:");
    copyvstring(&cache->owner, &m->return_address);
    cache->exp = m->sieve_exp;
    cache->str = m->sieve_str;
    cache->store = reinterpret_cast<intptr_t>(m->sieve_base);
    cache->required = static_cast<uint32_t>(m->sieve_required);
    cache->refcount.store(1);
    auto *e = static_cast<mm_expression_eval *>(orve::xcalloc(1, sizeof(mm_expression_eval)));
    e->cache = cache;
    e->fileintook = true;
    e->system = true;
    e->vacation_done = true;
    auto *node = static_cast<mm_sieve *>(orve::xcalloc(1, sizeof(mm_sieve)));
    node->exp = e;
    c->mm_master_expression = e;
    c->mm_master_sieve = node;
}

// The per-message lists of a filter result (the record stays for the next message).
void release_result_lists(mm_expression_eval *e) {
    if (e == nullptr)
        return;
    e->relatedaddress = nullptr;
    dispose_vstringl_list(&e->redirectlist);
    dispose_vstringl_list(&e->fileintolist);
    dispose_vstringl_list(&e->capturelist);
}

// The end of the system filter's records: its private cache record (the compiled code belongs
// to the configuration), the lists, vacation records and texts of its result, the result, the
// node.
void drop_system_filter(mm_context *c) {
    mm_expression_eval *e = c->mm_master_expression;
    if (e != nullptr) {
        mm_release_filter_result(e);
        delete e->cache;
        mm_drop_result_texts(e);
        std::free(e);
    }
    std::free(c->mm_master_sieve);
    c->mm_master_expression = nullptr;
    c->mm_master_sieve = nullptr;
}


constexpr int32_t aliases_allowed_default = 239;
constexpr int32_t reply_text_max = 256;


void set_empty(vstring *v) { v->length = 0; }

int32_t channel_count() {
    return mm_master_table != nullptr ? mm_master_table->channel_table_use : 0;
}

rp_bufstruct &reply_of(mm_context *c) { return c != nullptr ? c->mm_local_reply : mm_global_reply; }

} // namespace

rp_replyval mmc_sbinit(mm_context **context) {
    if (*context != nullptr)
        return RP_OK;
    auto *c = static_cast<mm_context *>(orve::xcalloc(1, sizeof(mm_context)));
    *context = c;
    c->mm_option_file = nullptr;
    set_empty(&c->mm_username);
    c->mm_master_operation = false;
    c->mm_transactionlimit = MM_NO_LIMIT;
    c->mm_transactioncount = 0;
    c->mm_fd = -1;
    // The queue file's buffer is made below; the two temporary outputs on first use.
    c->mm_block_buffer[0] = c->mm_block_buffer[1] = nullptr;
    c->mm_context_debug = mm_environment.debug;
    c->mm_charset_map = nullptr;
    int32_t n = channel_count();
    c->mm_channel_addresses_count = n;
    c->mm_channel_addresses =
        static_cast<mm_address **>(orve::xcalloc(static_cast<size_t>(n > 0 ? n : 1) + 1, sizeof(mm_address *)));
    c->mm_aliases_allowed = aliases_allowed_default;
    c->mm_via_alias = -1;
    set_empty(&c->mm_session_unique_id);
    catuniquestring(&c->mm_session_unique_id);
    c->mm_zero_address = &c->mm_zero_address_value;
    c->mm_zero_address_value.left = c->mm_zero_address;
    c->mm_zero_address_value.right = c->mm_zero_address;
    c->mm_zero_address_value.red = false;
    for (auto &h : c->mm_message_header)
        he_init_header(h);
    for (auto &p : c->mm_in_place)
        p = mm_in_start;
    initstrings(&c->mm_header_charset7, "UNKNOWN");
    initstrings(&c->mm_header_charset8, "UNKNOWN");
    sy_initialize(c->mm_id_hash, MM_ID_HASH_SIZE, static_cast<sy_casesensitivity>(0));
    c->mm_local_reply.rp_val = RP_OK;
    c->mm_solicit.length = -1;
    c->mm_auth_password.length = -1;
    c->mm_deliver_by.by_time = MM_NO_DELIVER_BY;
    c->mm_deliver_by.by_mode = 'N';
    c->mm_deliver_by.by_trace = ' ';
    std::memset(c->mm_header_deferred_delivery, ' ', MM_DATE_TEXT);
    std::memset(c->mm_actual_deferred_delivery, ' ', MM_DATE_TEXT);
    c->mm_message_hash.algorithm = mdnone;
    c->mm_blocklimit = c->mm_linelimit = c->mm_headerlimit = c->mm_disklimit = MM_NO_LIMIT;
    c->mm_holdlimit = c->mm_recipientlimit = c->mm_recipientcutoff = MM_NO_LIMIT;
    // The queue file's output buffer.
    mm_buffer *b = static_cast<mm_buffer *>(orve::xcalloc(1, sizeof(mm_buffer)));
    int32_t room = mm_master_table != nullptr && mm_master_table->buffer_size >= MM_MIN_BUFFER_SIZE
                       ? mm_master_table->buffer_size
                       : (mm_master_table != nullptr && mm_master_table->buffer_size > 0 ? MM_MIN_BUFFER_SIZE
                                                                                         : MM_DEFAULT_BUFFER_SIZE);
    b->room = room;
    b->body = static_cast<char *>(orve::xmalloc(static_cast<size_t>(room) + 32));
    c->mm_block_buffer[MM_QUEUE_OUTPUT] = b;
    attach_system_filter(c);
    return RP_OK;
}

rp_replyval mm_sbinit() { return mmc_sbinit(&mm_context_default); }

void mm_wipe_tree(mm_context *context, mm_address *node) {
    while (node != nullptr && node != context->mm_zero_address) {
        mm_wipe_tree(context, node->left);
        mm_address *right = node->right;
        mm_free_address(context, node);
        node = right;
    }
}

void mm_wipe_address_lists(mm_context *context) {
    if (context == nullptr)
        return;
    // Trees of pool nodes only go with the pool below; a tree that took a node of its own is
    // walked to free that one.
    const bool walk = !mm_trees_pool_only(context);
    for (int32_t i = 0; i <= context->mm_channel_addresses_count; i++) {
        mm_address *&head = context->mm_channel_addresses[i];
        if (head == nullptr)
            continue;
        if (walk && context->mm_keep_order) {
            // Arrival order: the recipients hang off the head through `right`.
            mm_address *p = head->right;
            while (p != nullptr && p != context->mm_zero_address) {
                mm_address *next = p->right;
                mm_free_address(context, p);
                p = next;
            }
        } else if (walk) {
            mm_wipe_tree(context, head->right);
        }
        std::free(head);
        head = nullptr;
    }
    mm_address *d = context->mm_wadr_deferred;
    while (d != nullptr) {
        mm_address *next = d->link;
        mm_free_address(context, d);
        d = next;
    }
    context->mm_wadr_deferred = nullptr;
    mm_release_address_pool(context);
    context->mm_notary_count = 0;
    mm_dispose_notifications(context);
    mm_dispose_recipient_pools(context);
    dispose_vstringl_list(&context->mm_last_main);
    dispose_bigvstringl_list(&context->mm_last_bigmain);
    dispose_vstringl_list(&context->mm_last_val);
    vstringl **caches[] = {
        &context->mm_last_envelope_from, &context->mm_last_reply_to, &context->mm_last_errors_to,
        &context->mm_last_warnings_to, &context->mm_last_comments, &context->mm_last_bcc,
        &context->mm_last_original_address, &context->mm_last_status_comment,
        &context->mm_last_remote_mta, &context->mm_last_diagnostic_code, &context->mm_last_subject,
        &context->mm_last_username, &context->mm_last_priority, &context->mm_last_sensitivity,
        &context->mm_last_precedence, &context->mm_last_importance, &context->mm_last_deferred,
        &context->mm_last_expiry, &context->mm_last_conversion_tag, &context->mm_last_header_from,
        &context->mm_last_header_to, &context->mm_last_presence, &context->mm_last_autosecretary,
        &context->mm_last_addflag};
    for (vstringl **p : caches)
        *p = nullptr;
    for (auto &o : context->mm_last_optin)
        o = nullptr;
    context->mm_last_prefix_text = context->mm_last_suffix_text = nullptr;
}

rp_replyval mmc_wkill(mm_context *context) {
    if (context == nullptr)
        return RP_OK;
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
        const mm_spamfilter_routines &r = mm_spamfilter_table[s];
        if (context->mm_spamfilter_message[s] != nullptr) {
            if (r.bmiFreeMessage != nullptr)
                r.bmiFreeMessage(context->mm_spamfilter_message[s]);
            context->mm_spamfilter_message[s] = nullptr;
        }
        if (context->mm_spamfilter_optin[s] != nullptr) {
            if (r.bmiOptinFree != nullptr)
                r.bmiOptinFree(context->mm_spamfilter_optin[s]);
            context->mm_spamfilter_optin[s] = nullptr;
        }
        set_empty(&context->mm_spamfilter_ok[s]);
        context->mm_spamfilter_error_pending[s] = false;
    }
    mm_close_milters(context);
    context->mm_operation_type = 0;
    context->mm_aliases_allowed = aliases_allowed_default;
    dispose_bigvstringl_list(&context->mm_to_line_first);
    dispose_bigvstringl_list(&context->mm_cc_line_first);
    dispose_bigvstringl_list(&context->mm_bcc_line_first);
    dispose_bigvstringl_list(&context->mm_local_line_first);
    dispose_bigvstringl_list(&context->mm_specials_first);
    dispose_vstringl_list(&context->mm_reason_when_first);
    dispose_bigvstringl_list(&context->mm_reason_why_first);
    context->mm_to_line_last = context->mm_cc_line_last = context->mm_bcc_line_last = nullptr;
    context->mm_local_line_last = context->mm_specials_last = nullptr;
    context->mm_reason_when_last = nullptr;
    context->mm_reason_why_last = nullptr;
    for (int32_t s = 0; s < MM_TEXT_SETS; s++)
        mm_dispose_chunks(context, s);
    for (int32_t s = 0; s < MM_TEXT_SETS; s++) {
        if (context->mm_in_place[s] != mm_in_start) {
            he_dispose_header(context->mm_message_header[s]);
            context->mm_in_place[s] = mm_in_start;
        }
    }
    he_dispose_state(&context->mm_push_state);
    log_dispose_entries(&context->mm_log_entries, &context->mm_log_vstrings);
    mm_wipe_address_lists(context);
    release_result_lists(context->mm_master_expression);
    release_result_lists(context->mm_source_expression);
    context->mm_keep_order = false;
    context->mm_miscellaneous_level = 0;
    context->mm_submit_type = 0;
    context->mm_solicit.length = -1;
    context->mm_line_buffer.length = 0;
    context->mm_line_continues = 0;
    context->mm_pastlimit = false;
    return RP_OK;
}

rp_replyval mm_wkill() { return mmc_wkill(mm_context_default); }

rp_replyval mmc_sbend(mm_context **context) {
    mm_context *c = *context;
    if (c == nullptr)
        return RP_OK;
    rp_replyval status = mmc_wkill(c);
    mm_release_source_filter(c);
    drop_system_filter(c);
    mm_release_filters(c, true);
    std::free(c->mm_channel_addresses);
    for (auto &t : c->mm_spamfilter_addresses) {
        std::free(t);
        t = nullptr;
    }
    for (int32_t s = 0; s < MM_TEXT_SETS; s++) {
        if (c->mm_tmpfile_open[s] == mm_tmp_closed || c->mm_tmpfile[s] == nullptr)
            continue;
        if (c->mm_tmpfile_names[s].length > 0)
            os_delete_file_with_name(c->mm_tmpfile[s], &c->mm_tmpfile_names[s]);
        else
            os_close_file(c->mm_tmpfile[s]);
        c->mm_tmpfile[s] = nullptr;
        c->mm_tmpfile_open[s] = mm_tmp_closed;
    }
    if (c->mm_fd >= 0)
        mmc_delete_line(c, MM_QUEUE_OUTPUT);
    mm_free_block_buffers(c);
    std::free(c->mm_wadr2_spare);
    // The decoder's cached character-set map goes back through the character-set routines.
    he_dispose_decode_map(&c->mm_charset_map);
    // The notification texts' header display options, loaded at their first use.
    if (c->mm_return_header_options != nullptr)
        he_dispose_options(&c->mm_return_header_options);
    // The terminal texts' header display options, loaded at the first broadcast.
    if (c->mm_send_header_options != nullptr)
        he_dispose_options(&c->mm_send_header_options);
    std::free(c);
    *context = nullptr;
    return status;
}

rp_replyval mm_sbend() { return mmc_sbend(&mm_context_default); }

void mmc_wrply(mm_context *context, rp_replyval rp_val, const char *rp_line_val,
               int32_t rp_line_len, int32_t errno1, int32_t errno2) {
    rp_bufstruct &r = reply_of(context);
    r.rp_val = rp_val;
    int32_t n = rp_line_len < 1 || rp_line_val == nullptr ? 0 : (rp_line_len > reply_text_max ? reply_text_max : rp_line_len);
    std::memcpy(r.rp_line.body, rp_line_val, static_cast<size_t>(n));
    r.rp_line.length = n;
    r.os_val1 = errno1;
    r.os_val2 = errno2;
}

void mm_wrply(rp_replyval rp_val, const char *rp_line_val, int32_t rp_line_len, int32_t errno1,
              int32_t errno2) {
    mmc_wrply(mm_context_default, rp_val, rp_line_val, rp_line_len, errno1, errno2);
}

rp_replyval mmc_rrply(mm_context *context, rp_bufstruct *valstr) {
    int32_t level = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    if (level > 0)
        os_write_message("mmc_rrply: Return detailed status information.\n");
    *valstr = reply_of(context);
    if (level > 0)
        os_write_message("mmc_rrply: Returning %.*s\n", valstr->rp_line.length, valstr->rp_line.body);
    return RP_OK;
}

rp_replyval mm_rrply(rp_bufstruct *valstr) {
    *valstr = reply_of(mm_context_default);
    return RP_OK;
}

namespace {

[[noreturn]] void finish_abort(const vstring &text) {
    os_write_message("%.*s\n", text.length, text.body);
    char buf[257];
    std::memcpy(buf, text.body, static_cast<size_t>(text.length));
    buf[text.length] = '\0';
    orve::raise_fatal(MM_ABORT_CODE, buf);
}

void append_reply(vstring *text, const rp_bufstruct &r) {
    catvstrings(text, " -- ");
    catvstring(text, &r.rp_line);
    if ((r.rp_val == 169 || r.rp_val == 170) && r.os_val1 != 0 && r.os_val1 % 2 == 0) {
        char num[24];
        catvstrings(text, ":");
        caterrormessage(text, r.os_val1, false);
        std::snprintf(num, sizeof num, " (%d)", r.os_val1);
        catvstrings(text, num);
        if (r.os_val2 != 0 && r.os_val2 % 2 == 0) {
            std::snprintf(num, sizeof num, " (%d)", r.os_val2);
            catvstrings(text, num);
        }
    }
}

} // namespace

void mm_abort_program(const char *message, int32_t len, bool mm_issue_reply) {
    vstring text;
    text.length = 0;
    catnchar(&text, message, len);
    if (mm_issue_reply)
        append_reply(&text, reply_of(mm_context_default));
    finish_abort(text);
}

void mm_abort_program_string(const char *message, bool mm_issue_reply) {
    mm_abort_program(message, static_cast<int32_t>(std::strlen(message)), mm_issue_reply);
}

void mm_abort_program_int(const char *message, int32_t len, int32_t astat) {
    vstring text;
    text.length = 0;
    catnchar(&text, message, len);
    char num[32];
    std::snprintf(num, sizeof num, ", status = %d", astat);
    catvstrings(&text, num);
    finish_abort(text);
}

void mm_abort_program_code(const char *message, int32_t stattype, int32_t astat) {
    vstring explain;
    explain.length = 0;
    switch (stattype) {
    case mm_stat_mm: catqovamessage(&explain, astat); break;
    case mm_stat_os: caterrormessage(&explain, astat, false); break;
    case mm_stat_rt: catruntimemessage(&explain, astat); break;
    default: break;
    }
    vstring text;
    text.length = 0;
    catvstrings(&text, message);
    char num[32];
    std::snprintf(num, sizeof num, " (%d) -- ", astat);
    catvstrings(&text, num);
    catvstring(&text, &explain);
    finish_abort(text);
}

void mmc_abort_program(mm_context *context, FILE *f, const char *message, int32_t len,
                       bool mm_issue_reply) {
    vstring text;
    text.length = 0;
    catnchar(&text, message, len);
    if (f != nullptr) {
        std::fputc('\n', f);
        os_write_datetime(f, false);
        std::fwrite(text.body, 1, static_cast<size_t>(text.length), f);
        if (mm_issue_reply) {
            const rp_bufstruct &r = reply_of(context);
            std::fputs(" -- ", f);
            std::fwrite(r.rp_line.body, 1, static_cast<size_t>(r.rp_line.length), f);
        }
        std::fputs(".\n", f);
        std::fflush(f);
    }
    char buf[257];
    std::memcpy(buf, text.body, static_cast<size_t>(text.length));
    buf[text.length] = '\0';
    orve::raise_fatal(MM_ABORT_CODE, buf);
}

void mm_release_filter_result(mm_expression_eval *e) {
    dispose_vstringl_list(&e->redirectlist);
    dispose_vstringl_list(&e->capturelist);
    dispose_vstringl_list(&e->fileintolist);
    dispose_bigvstringl_list(&e->wildarray);
    while (e->vacation != nullptr) {
        mm_vacation *v = e->vacation;
        e->vacation = v->link;
        dispose_bigvstringl_list(&v->atext);
        std::free(v);
    }
}

void mm_close_log() {
    if (mm_master_table != nullptr && mm_master_table->name_table_name.length > 0)
        os_lookup_name_close(&mm_master_table->name_table_name);
    (void)log_close_log();
    os_close_queue_cache(nullptr);
}
