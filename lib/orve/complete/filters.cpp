/* filters.cpp - the filter phase of the completion: the message description, running one filter,
 * the filter run over every collected filter, and the source channel's read-header options
 * (see filters.h; the vacation replies are in vacation.cpp, the per-address actions in
 * actions.cpp).
 *
 * Functions: mm_set_describe_routines, mm_dispose_description, mmc_describe_it,
 * mm_evaluate_sieve, mm_wtend_filters.
 *
 * Order of one filter run: this hop's Received: is put in front of the header (mark lvalu 0) so
 * that the filters see the field the copies will carry; every result of bucket 0 (spam
 * verdicts), the source channel's, the system filter's, then buckets 1..33 are evaluated; then
 * the vacation replies; then the Received: line is taken out again (the copies build their own).
 *
 * Results: mm_evaluate_sieve and mm_wtend_filters answer 0 to go on, or the completion's early
 * result (9, with the refusal in the context's reply record).
 *
 * Traps: a result can be evaluated on both passes of the completion (the restart after the
 * relabelling pass); the error report to a filter's owner goes out once per result record
 * (error_reported). The description belongs to the context until the switches change, the
 * completion ends or mm_dispose_description.
 */
#include "complete/filters.h"

#include "config/channel.h"
#include "config/init.h"
#include "config/master.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "expr/runtime.h"
#include "mime/describe.h"
#include "os/osmsg.h"
#include "os/users.h"
#include "rewrite/lookups.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int32_t SAVE_STRUCTURE_FLAGS = 256;
constexpr int32_t SAVE_HEADER_FLAGS = 32;
constexpr int32_t DIGEST_OPERATION = 32;
constexpr int32_t DESCRIBE_LINE_LENGTH = 80;
constexpr int32_t STRICTNESS_STEP = 256;
constexpr int32_t PICKY_NO_REFUSAL = 2;
constexpr int32_t FILTER_RECEIPT_FLAGS = 20;
constexpr int32_t DUMP_ALL = 2147483647;
constexpr int32_t UNDEFINED_VARIABLES_MODE = 1;
constexpr int32_t REFUSE_STATUS = mm_pack_status(5, 7, 1);
constexpr int32_t READ_HEADER_LINE_LENGTH = 80, READ_HEADER_INCREMENT = 20;
constexpr uint32_t bit(mm_handling_options o) { return 1u << o; }

mm_describe_routines describer{};

template <typename... A> void trace(const mm_context *c, int32_t level, const char *fmt, A... args) {
    if (c->mm_context_debug >= level)
        os_write_message(fmt, args...);
}

using orve::vtext;

bool sieve_dump_line(void *context, const hugevstring *line) {
    bigvstring b;
    orve::cs_set(&b, line->body, std::min<int32_t>(line->length, bigvstring::capacity));
    return mm_sieve_output(context, &b);
}

// A 40-character address type, blank padded.
struct address_type {
    char t[MM_ADR_TYPE];
    explicit address_type(const char *name) {
        std::memset(t, ' ', sizeof t);
        std::memcpy(t, name, std::min(std::strlen(name), sizeof t));
    }
};

void reset_result(mm_context *c, mm_expression_eval *e) {
    e->spamlevel = c->mm_spamlevel;
    mm_set_result_text(e, &mm_result_texts::spamtext, &c->mm_spamtext);
    e->viruslevel = c->mm_viruslevel;
    mm_set_result_text(e, &mm_result_texts::virustext, &c->mm_virustext);
    e->handling = 0;
    // The lists and the vacation records go; the header additions belong to the submission and
    // are only dropped here.
    mm_release_filter_result(e);
    e->redirectcount = e->capturecount = e->fileintocount = e->vacationcount = e->notifycount = 0;
    e->addheaderlist = e->addheaderkeep = e->addheaderdiscard = nullptr;
    e->addheadercount = 0;
    e->addheaderrecreate = true;
    e->addflagkeep = e->addconvtagkeep = nullptr;
    e->current_time_vector.valid = 0;
}

void trace_outcome(const mm_context *c, const mm_expression_eval *e) {
    std::string t = "    Evaluated to: [ ";
    const uint32_t h = e->handling;
    auto quoted = [&](const char *word, const std::string &s) { t += std::string(word) + " \"" + s + "\" "; };
    if ((h & bit(mm_handle_discard)) != 0) t += "discard ";
    if ((h & bit(mm_handle_jettison)) != 0) t += "jettison ";
    const mm_result_texts &texts = mm_result_texts_of(e);
    if ((h & bit(mm_handle_reject)) != 0) quoted("reject", vtext(texts.reject));
    if ((h & bit(mm_handle_refuse)) != 0) quoted("refuse", vtext(texts.refuse));
    for (const vstringl *n = e->redirectlist; n != nullptr; n = n->link) quoted("redirect", vtext(n->val));
    const bool world = os_has_world_priv() != 0;
    if (world && (h & bit(mm_handle_hold)) != 0) t += "hold ";
    if (world)
        for (const vstringl *n = e->capturelist; n != nullptr; n = n->link) quoted("capture", vtext(n->val));
    for (const mm_vacation *v = e->vacation; v != nullptr; v = v->link)
        t += "vacation " + std::to_string(v->hours) + " hours '" +
             std::string(v->stext.body, static_cast<size_t>(std::max(v->stext.length, 0))) + "' subject";
    if ((h & bit(mm_handle_keep)) != 0) {
        t += "keep ";
        if (e->addflagkeep != nullptr) t += "[flags \"" + vtext(e->addflagkeep->val) + "\"] ";
        if (e->addconvtagkeep != nullptr) t += "[convtag \"" + vtext(e->addconvtagkeep->val) + "\"] ";
    }
    for (const vstringl *n = e->fileintolist; n != nullptr; n = n->link) {
        quoted("fileinto", vtext(n->val));
        if (n->prev != nullptr) t += "[flags \"" + vtext(n->prev->val) + "\"] ";
        if (n->generation == 1) t += "[owner] ";
    }
    if ((h & bit(mm_handle_error)) != 0) quoted("error", vtext(texts.reason));
    if (e->addheaderlist != nullptr || e->addheaderkeep != nullptr || e->addheaderdiscard != nullptr)
        t += "addheader/addtag ";
    t += "]\n";
    trace(c, 2, "%s", t.c_str());
}

// The evaluation handle of the submission: made once, its variables wiped before each filter.
sy_eval_context *ready_handle(mm_context *c) {
    const int32_t vars = mm_master_table != nullptr ? mm_master_table->max_variables : 128;
    if (c->mm_int_eval_context == nullptr) {
        trace(c, 5, "    Creating evaluation context.\n");
        auto *h = static_cast<mm_eval_context *>(std::calloc(1, sizeof(mm_eval_context)));
        if (h == nullptr) std::abort();
        h->mcontext = c;
        h->scontext = sy_init_eval_context(vars, UNDEFINED_VARIABLES_MODE, nullptr);
        c->mm_int_eval_context = h;
    } else if (c->mm_int_eval_context->scontext == nullptr) {
        trace(c, 5, "    Initializing inner evaluation context.\n");
        c->mm_int_eval_context->mcontext = c;
        c->mm_int_eval_context->scontext = sy_init_eval_context(vars, UNDEFINED_VARIABLES_MODE, nullptr);
    } else {
        trace(c, 5, "    Wiping inner evaluation context.\n");
        sy_wipe_eval_context(c->mm_int_eval_context->scontext);
    }
    return c->mm_int_eval_context->scontext;
}

void report_error(mm_context *c, mm_expression_eval *e) {
    if (e->error_reported || c->mm_return_address.length <= 0) return;
    e->error_reported = true;
    const mm_address *a = e->relatedaddress;
    vstring owner{}, orig{}, inter{}, comment{}, empty{};
    if (e->cache != nullptr) copyvstring(&owner, &e->cache->owner);
    address_type blank("");
    const char *orig_type = blank.t;
    if (a != nullptr) {
        orig_type = a->original_address_type;
        if (a->original_address != nullptr) copyvstring(&orig, &a->original_address->val);
        segcopystring(&inter, &a->inter);
    }
    if (inter.length <= 0) initstrings(&inter, "unknown@unknown");
    initstrings(&comment, "Error in sieve filter: ");
    catvstring(&comment, &mm_result_texts_of(e).reason);
    address_type rfc822("rfc822");
    mmc_wnadr(c, &owner, orig_type, &orig, rfc822.t, &inter, mm_action_errorreport, 1, mm_status_value{2, 0, 0},
              &comment, &empty, &empty, nullptr, nullptr, nullptr, nullptr, FILTER_RECEIPT_FLAGS);
}

rp_replyval evaluate_list(mm_expression_eval *e, LOC_mmc_wtend *f) {
    for (; e != nullptr; e = e->link)
        if (rp_replyval v = mm_evaluate_sieve(e, f); v != 0) return v;
    return 0;
}

void read_header_options(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    mm_master_record *m = mm_master_table;
    const mm_channel *src = c->mm_source_channel;
    if (c->mm_readwhich != 0 || m == nullptr || m->headerreadused == 0 || src == nullptr || src->headerread == 0 ||
        m->channel_headerread_options == nullptr)
        return;
    const int32_t index = channel_ptr_to_index(src);
    if (index < 1 || index > m->channel_table_use) return;
    he_header_options *set =
        mm_channel_header_option_set(&m->channel_headerread_options[index - 1], src, "_read_headers.opt");
    mm_rewrite_header_with_options(c, c->mm_message_header[c->mm_readwhich], set, &src->header_read_options,
                                   READ_HEADER_LINE_LENGTH, READ_HEADER_INCREMENT);
}

} // namespace

void mm_set_describe_routines(const mm_describe_routines *routines) {
    describer = routines != nullptr ? *routines : mm_describe_routines{};
}

bool mm_describe_routines_registered() { return describer.describe != nullptr && describer.dispose != nullptr; }

void mm_dispose_description(mm_context *c) {
    if (c == nullptr || c->mm_describe_first == nullptr) return;
    if (describer.dispose != nullptr) describer.dispose(&c->mm_describe_first);
    c->mm_describe_first = c->mm_describe_last = nullptr;
}

namespace {

// Whether the description treats signed and encrypted multiparts otherwise than asked: it has
// one opened (a structured record of that kind) where they are to stay whole, or one kept
// whole (a record of its own for the whole multipart) where they are to be opened.
bool security_differs(const da_describe *d, bool open_security) {
    for (; d != nullptr; d = d->next) {
        if (d->is_structured == da_part_signed || d->is_structured == da_part_encrypted) return !open_security;
        if (d->is_structured == da_part_monolithic && streqs(&d->ctype, "multipart") &&
            (streqs(&d->csubtype, "signed") || streqs(&d->csubtype, "encrypted")))
            return open_security;
    }
    return false;
}

} // namespace

void mmc_describe_it(mm_context *c, bool open_security) {
    if (c == nullptr) return;
    if (c->mm_describe_first != nullptr && !security_differs(c->mm_describe_first, open_security) &&
        c->mm_use_da_message_handling == c->mm_prev_da_message_handling &&
        c->mm_use_da_multipart_handling == c->mm_prev_da_multipart_handling &&
        c->mm_use_da_vostrel == c->mm_prev_da_vostrel && (!c->mm_use_da_save_headers || c->mm_prev_da_save_headers))
        return;
    mm_dispose_description(c);
    int32_t r = 9;
    if (describer.describe != nullptr) {
        // The describer takes the copy (it frees it with its walk).
        auto **copy = static_cast<he_line_buffer **>(std::calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
        if (copy == nullptr) std::abort();
        he_init_header(copy);
        he_copy_header(copy, c->mm_message_header[c->mm_readwhich], copy_over, nullptr);
        mmc_reset_line(c);
        const mm_channel *src = c->mm_source_channel;
        const mm_master_record *m = mm_master_table;
        mm_describe_request q{};
        q.context = c;
        q.save_flags = SAVE_STRUCTURE_FLAGS + (c->mm_use_da_save_headers ? SAVE_HEADER_FLAGS : 0);
        q.digest_operation = (c->mm_miscellaneous_level & 1) != 0 ? DIGEST_OPERATION : 0;
        q.line_length = DESCRIBE_LINE_LENGTH;
        q.message_handling =
            c->mm_use_da_message_handling + STRICTNESS_STEP * (src != nullptr ? src->headerstrictness : 0);
        q.multipart_handling = c->mm_use_da_multipart_handling;
        q.max_mime_levels = m != nullptr ? m->max_mime_levels : 0;
        q.max_mime_parts = m != nullptr ? m->max_mime_parts : 0;
        q.vostrel = c->mm_use_da_vostrel ? 1 : 0;
        q.do_security = open_security ? 1 : 0;
        q.interpret_encoding = src != nullptr && src->interpret_encoding != 0;
        q.header_read_options = src != nullptr ? &src->header_read_options : nullptr;
        q.read_line = mmci_read_line;
        q.reader = c;
        q.initial_header = copy;
        r = describer.describe(&q, &c->mm_describe_first, &c->mm_describe_last);
    }
    c->mm_prev_da_message_handling = c->mm_use_da_message_handling;
    c->mm_prev_da_multipart_handling = c->mm_use_da_multipart_handling;
    c->mm_prev_da_vostrel = c->mm_use_da_vostrel;
    c->mm_prev_da_save_headers = c->mm_use_da_save_headers;
    if (r == MM_DESCRIBE_LIMIT) {
        trace(c, 1, "  Max MIME part/level limit exceeded; message held.\n");
        // Describing the converted text (set 1) of a message the first pass held finds the
        // same limit again: the operator was told then.
        const bool told = c->mm_readwhich != 0 && c->mm_held;
        if (mm_master_table != nullptr && mm_master_table->held_sndopr != 0 && !told) {
            vstring msg;
            initstrings(&msg,
                        "HELDMSG, Max MIME part/level limit exceeded; message has been marked .HELD automatically.");
            os_sndopr(&msg, mm_master_table->sndopr_priority);
        }
        c->mm_held = true;
    }
}

rp_replyval mm_evaluate_sieve(mm_expression_eval *e, LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (e == nullptr || e->cache == nullptr || e->cache->exp == nullptr) return 0;
    if (!f->received_built) {
        // The filters see this hop's Received: field; it goes again after the filter run.
        mmc_build_received(c->mm_message_header[c->mm_readwhich], c, false, f, nullptr);
        f->received_built = true;
    }
    if (c->mm_context_debug >= 2) {
        os_write_message("    Processing filter: \n");
        sy_dump_expression(e->cache->exp, 1, DUMP_ALL, e->cache->store, c, sieve_dump_line);
    }
    ready_handle(c);
    c->mm_int_eval_context->econtext = e;
    reset_result(c, e);
    trace(c, 2, "    Evaluating filter.\n");
    const int32_t engine_trace =
        c->mm_context_debug >= 2 && mm_master_table != nullptr ? mm_master_table->sieve_debug : 0;
    sy_value result{};
    // The engine writes its error here; the record keeps it (and makes its texts only for one).
    vstring reason;
    reason.length = 0;
    const bool ok = sy_eval_expression(c->mm_int_eval_context, e->cache->exp, mm_template_eval_function,
                                       e->cache->store, &result, &reason, engine_trace);
    mm_set_result_text(e, &mm_result_texts::reason, &reason);
    if (!ok) {
        e->handling = bit(mm_handle_error);
        trace(c, 2, "    Evaluation error: %.*s\n", reason.length, reason.body);
    } else {
        sy_dispose_value(&result);
        if (e->addheaderlist != nullptr && !e->system && e->addheaderkeep == nullptr) {
            trace(c, 2, "      Promoting addheader list to keep list\n");
            e->addheaderkeep = e->addheaderlist;
        }
        if (e->system) {
            c->mm_spamlevel = e->spamlevel;
            copyvstring(&c->mm_spamtext, &mm_result_texts_of(e).spamtext);
            c->mm_viruslevel = e->viruslevel;
            copyvstring(&c->mm_virustext, &mm_result_texts_of(e).virustext);
        }
    }
    if (c->mm_context_debug >= 2) trace_outcome(c, e);
    dispose_bigvstringl_list(&e->wildarray);
    if ((e->handling & bit(mm_handle_error)) != 0) {
        report_error(c, e);
        e->handling = bit(mm_handle_keep);
        return 0;
    }
    if (e->system && (c->mm_wadr_picky & PICKY_NO_REFUSAL) == 0 && (e->handling & bit(mm_handle_refuse)) != 0) {
        c->mm_local_reply.rp_val = MM_WTEND_POLICY;
        copyvstring(&c->mm_local_reply.rp_line, &mm_result_texts_of(e).refuse);
        c->mm_local_reply.os_val1 = REFUSE_STATUS;
        c->mm_local_reply.os_val2 = 0;
        f->Result = MM_WTEND_OK;
        return MM_WTEND_OK;
    }
    return 0;
}

rp_replyval mm_wtend_filters(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (!c->mm_keep_order && c->mm_wadr_out_count != 0) {
        trace(c, 1, "  Processing any active filters.\n");
        f->received_built = false;
        rp_replyval v = evaluate_list(c->mm_last_expression[0], f);
        if (v == 0) v = mm_evaluate_sieve(c->mm_source_expression, f);
        if (v == 0) v = mm_evaluate_sieve(c->mm_master_expression, f);
        for (int32_t i = 1; v == 0 && i < MM_LAST_EXPRESSIONS; i++) v = evaluate_list(c->mm_last_expression[i], f);
        if (v == 0) mm_wtend_vacations(f);
        if (f->received_built) mm_remove_own_received(c->mm_message_header[c->mm_readwhich]);
        if (v != 0) return v;
    }
    read_header_options(f);
    return 0;
}
