/* wtend.cpp - the completion driver: mmc_wtend, mm_wtend and the follow-up seam (default:
 * mm_wtend_followup, notices.cpp).
 *
 * Phases: final checks (checks.cpp), spam-filter end of message and verdicts, boundary marker,
 * hold, character sets and content return, the filter run with the vacation replies and the
 * read-header options (filters.cpp, vacation.cpp), the relabelling pass (relabel.cpp; when it
 * converted the message, the phases run again on the converted text), the copies of every
 * channel (copies.cpp, with the per-address filter actions of actions.cpp), the
 * deferred copy and the notices (the follow-up routine), the result. Every exit
 * goes through the common end: the message is abandoned (mmc_wkill) and, for a program that
 * is not a channel program, the message log, name lookups and queue cache are closed.
 *
 * Results and reply records: see complete.h.
 */
#include "complete/complete.h"
#include "complete/conversions.h"
#include "complete/filters.h"

#include "core/vstring.h"
#include "os/osmsg.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t PICKY_NO_ADDRESSEES_OK = 32;

mm_wtend_followup_routine followup = mm_wtend_followup;

void set_reply(mm_context *c, rp_replyval val, const char *text, int32_t status) {
    c->mm_local_reply.rp_val = val;
    orve::cs_sets(&c->mm_local_reply.rp_line, text);
    c->mm_local_reply.os_val1 = status;
    c->mm_local_reply.os_val2 = 0;
}

void set_reply_text(mm_context *c, rp_replyval val, const vstring &text, int32_t status) {
    c->mm_local_reply.rp_val = val;
    copyvstring(&c->mm_local_reply.rp_line, &text);
    c->mm_local_reply.os_val1 = status;
}

rp_replyval run(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    // A second pass reads the converted text (set 1) from the closing of the text on.
    for (;;) {
        if (rp_replyval v = mm_wtend_final_checks(f); v != 0)
            return v;
        if (rp_replyval v = mm_wtend_message_settings(f); v != 0)
            return v;
        if (rp_replyval v = mm_wtend_filters(f); v != 0)
            return v;
        if (!mm_wtend_relabel(f))
            break;
    }
    mm_wtend_copies(f);
    if (c->mm_context_debug > 0)
        os_write_message("  Primary channel entries completed.\n");
    c->mm_destination_channel = nullptr;
    if (f->error_type != mm_wtend_queue_error) {
        const bool deferred = c->mm_wadr_deferred != nullptr;
        const bool notices = c->mm_notary_recipients != nullptr || c->mm_disposition_recipients != nullptr;
        if (deferred || notices) {
            rp_replyval v = followup(f, deferred, notices);
            if (v != MM_WTEND_OK)
                return v;
        }
    }
    switch (f->error_type) {
    case mm_wtend_no_error:
        if (f->message_sent)
            set_reply(c, MM_WTEND_SUBMITTED, "submitted", mm_pack_status(2, 5, 0));
        else if ((c->mm_wadr_picky & PICKY_NO_ADDRESSEES_OK) != 0)
            set_reply(c, MM_WTEND_OK, "no addressees", mm_pack_status(2, 0, 0));
        else
            set_reply(c, MM_WTEND_NO_ADDRESSEES, "no addressees", mm_pack_status(5, 5, 0));
        return MM_WTEND_OK;
    case mm_wtend_queue_error:
        set_reply_text(c, MM_WTEND_QUEUE_FAILURE, f->error_adr, c->mm_local_reply.os_val1);
        return MM_WTEND_QUEUE_FAILURE;
    case mm_wtend_broadcast_error:
        set_reply_text(c, MM_WTEND_BROADCAST, f->error_adr, mm_pack_status(5, 5, 0));
        return MM_WTEND_OK;
    default:
        set_reply_text(c, MM_WTEND_NO_USER, f->error_adr, mm_pack_status(5, 5, 0));
        return MM_WTEND_OK;
    }
}

// The completion frame goes with the instance header it holds, also when a fatal error or
// exhausted memory unwinds the completion.
struct frame_release {
    void operator()(LOC_mmc_wtend *f) const {
        if (f->instance_header != nullptr) {
            he_dispose_header(f->instance_header);
            std::free(f->instance_header);
        }
        delete f;
    }
};

} // namespace

mm_wtend_followup_routine mm_set_wtend_followup_routine(mm_wtend_followup_routine r) {
    mm_wtend_followup_routine old = followup;
    followup = r != nullptr ? r : mm_wtend_followup;
    return old == mm_wtend_followup ? nullptr : old;
}

rp_replyval mmc_wtend(mm_context *context) {
    if (context == nullptr)
        return MM_WTEND_NO_ADDRESSEES;
    if (context->mm_context_debug > 0)
        os_write_message("mmc_wtend(0x%08lx) called.\n", reinterpret_cast<unsigned long>(context));
    mm_dispose_description(context); // a description left from before is not this completion's
    std::unique_ptr<LOC_mmc_wtend, frame_release> frame(new LOC_mmc_wtend());
    LOC_mmc_wtend *f = frame.get();
    std::memset(static_cast<void *>(f), 0, sizeof *f);
    f->context = context;
    f->rough_size = -1;
    f->previous_sequence_number = -1;
    std::memset(f->expiry_date, ' ', sizeof f->expiry_date);
    f->Result = run(f);
    if (f->instance_header != nullptr) {
        he_dispose_header(f->instance_header);
        std::free(f->instance_header);
        f->instance_header = nullptr;
    }
    mm_dispose_description(context);
    mmc_wkill(context);
    if (os_environment.jacket_access == 0)
        mm_close_log();
    if (context->mm_context_debug > 0)
        os_write_message("mmc_wtend: returning.\n");
    return f->Result;
}

rp_replyval mm_wtend() { return mmc_wtend(mm_context_default); }
