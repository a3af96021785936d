/* spamfilter.cpp - the spam-filter entry-point tables and the line accumulation of the text
 * buffering. Functions: mm_set_spamfilter_error, mm_spamfilter_accumulate.
 */
#include "submit/spamfilter.h"

#include "config/master.h"
#include "core/vstring.h"
#include "os/osmsg.h"

#include <cstring>

const char *const mm_spamfilter_names[MM_SPAMFILTER_NAMES] = {
    "bmiEndHeaders", "bmiErrorIsFatal", "bmiFreeMessage", "bmiVerdictError", "bmiOptinFree",
    "bmiFreeSystem", "bmiInitSystem", "bmiInitMessage", "bmiProcessFROM", "bmiProcessAUTH",
    "bmiCreateStrFromError", "bmiErrorGetLocation", "bmiErrorGetType", "bmiProcessConnection",
    "bmiOptinInit", "bmiOptinClear", "bmiOptinMset", "bmiAccumulateTO", "bmiEndTO",
    "bmiAccumulateHeaders", "bmiAccumulateBody", "bmiEndBody", "bmiEndMessage",
    "bmiAccessFirstVerdict", "bmiAccessNextVerdict", "bmiVerdictDestinationIsDefault",
    "bmiVerdictAccessDestination", "bmiVerdictAccessFirstRecipient",
    "bmiVerdictAccessNextRecipient", "bmiRecipientAccessAddress", "bmiCreateOldStrFromVerdict",
    "bmiCreateStrFromVerdict", "bmiFreeStr"};

mm_spamfilter_routines mm_spamfilter_table[MM_SPAMFILTER_SLOTS] = {};

void mm_set_spamfilter_error(mm_context *context, int32_t slot, const char *text) {
    if (slot < 0 || slot >= MM_SPAMFILTER_SLOTS)
        return;
    vstring &ok = context->mm_spamfilter_ok[slot];
    ok.length = 0;
    catvstrings(&ok, text);
    if (context->mm_context_debug > 1)
        os_write_message("%v\n", &ok);
    int32_t optional = mm_master_table != nullptr ? mm_master_table->spamfilter_optional[slot] : 0;
    if (optional < 1)
        context->mm_spamfilter_error_pending[slot] = true;
}

void mm_spamfilter_accumulate(mm_context *context, char *line, int32_t n, bool header) {
    bool any = false;
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++)
        any = any || context->mm_spamfilter_ok[s].length < 0;
    if (!any)
        return;
    char saved[2] = {line[n], line[n + 1]};
    line[n] = '\r';
    line[n + 1] = '\n';
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
        if (context->mm_spamfilter_ok[s].length >= 0)
            continue;
        const mm_spamfilter_routines &r = mm_spamfilter_table[s];
        auto call = header ? r.bmiAccumulateHeaders : r.bmiAccumulateBody;
        if (call == nullptr)
            continue;
        bmi_error e = call(line, n + 2, context->mm_spamfilter_message[s]);
        if (r.bmiErrorIsFatal != nullptr && r.bmiErrorIsFatal(e) == 1)
            mm_set_spamfilter_error(context, s,
                                    header ? "Attempt to add header text to spam filter failed"
                                           : "Attempt to add body text to spam filter failed");
    }
    line[n] = saved[0];
    line[n + 1] = saved[1];
}
