/* verdicts.cpp - spam-filter verdicts at the end of a message: each verdict selects an action
 * template, which is expanded per recipient of the verdict into a filter URL and compiled onto
 * every registered address whose compared form equals the recipient text.
 *
 * Functions: mm_spamfilter_verdicts (one slot), mm_set_verdict_routines.
 *
 * Template index: default destination none; no destination 0 (NULL_ACTION); a destination
 * matching verdict pattern m (case ignored, backslash quotes) m + 2; any other 1
 * (STRING_ACTION). A fatal verdict or walk error gives 224 with 4.0.0.
 *
 * Seams: the URL expansion and the filter compiler belong to higher layers and are registered
 * with mm_set_verdict_routines; without them no filter is attached ("Error determining spam
 * filter" in the trace).
 */
#include "complete/complete.h"

#include "config/master.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/osmsg.h"
#include "rewrite/urltemplate.h"
#include "submit/envelope.h"
#include "submit/spamfilter.h"

#include <cstdio>
#include <cstring>

namespace {

// Has to agree with the width used when the address table was filled, or lookups land in the wrong
// bucket.
constexpr int32_t SPAM_HASH_BITS = 10;
constexpr int32_t VERDICT_PATTERNS = 8;
constexpr int32_t NULL_ACTION = 0;
constexpr int32_t STRING_ACTION = 1;
// Pattern p selects template p + 2, so the eight patterns use templates 2 to 9 and each slot needs
// ten.
constexpr int32_t FIRST_PATTERN_ACTION = 2;
constexpr int32_t URL_MAX = 1024;
constexpr int32_t WILD_QUOTE = '\\';

// The verdict's template expanded by the rewriting layer at the caller's level: the recipient
// as the address, the destination as the mailbox, the verdict string as the uid. A result
// longer than the filter's URL argument counts as a failure.
int32_t expand_verdict_template(mm_context *c, const vstring *url_template, const vstring *address,
                                const vstring *mailbox, const vstring *uid, vstring *result, int32_t max) {
    // Cleared first, so a failed expansion leaves an empty result.
    result->length = 0;
    bigvstring big{};
    // Checked before the copy, because the length decides how many bytes are written into big.
    if (url_template->length < 0 || url_template->length > bigvstring::capacity)
        return -1;
    std::memcpy(big.body, url_template->body, static_cast<size_t>(url_template->length));
    big.length = url_template->length;
    // The expansion gets its own copy of the mailbox, since the same destination serves further
    // addresses and recipients.
    vstring mbox = *mailbox;
    vstring subaddress{};
    const int32_t got = mmc_determine_url(c, nullptr, MM_URL_LEVEL_CALLER, address, &mbox, &subaddress, &big,
                                          max < bigvstring::capacity ? max : bigvstring::capacity, nullptr,
                                          nullptr, uid);
    if (got <= 0)
        return got;
    // The expansion overwrites the template in big, which may hold more than a vstring; the length
    // is checked again before the copy back.
    if (big.length < 0 || big.length > vstring::capacity)
        return -1;
    std::memcpy(result->body, big.body, static_cast<size_t>(big.length));
    result->length = big.length;
    return got;
}

// Expansion works without registration, but there is no default compiler, so attach only traces an
// error until one is set.
constexpr mm_verdict_routines default_routines = {expand_verdict_template, nullptr};
// Constant initialisation puts the defaults in place before any dynamic initialiser runs, so a
// registration made during start-up is not overwritten.
constinit mm_verdict_routines routines = default_routines;

void cat_text(vstring *v, const char *p) {
    if (p != nullptr)
        orve::cs_append(v, p, static_cast<int32_t>(std::strlen(p)));
}

// Fills the context's local reply and returns the same value, so a caller can return the result
// directly. Text beyond the buffer is cut off.
rp_replyval temporary(mm_context *c, const char *text, long status) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s%ld", text, status);
    c->mm_local_reply.rp_val = MM_WTEND_TEMPORARY;
    orve::cs_sets(&c->mm_local_reply.rp_line, buf);
    c->mm_local_reply.os_val1 = mm_pack_status(4, 0, 0);
    c->mm_local_reply.os_val2 = 0;
    return MM_WTEND_TEMPORARY;
}

// Without a classifying routine no error is fatal, and only an answer of exactly 1 counts.
bool fatal(const mm_spamfilter_routines &r, bmi_error e) {
    return r.bmiErrorIsFatal != nullptr && r.bmiErrorIsFatal(e) == 1;
}

// The segment text of an address form.
void seg_text(vstring *out, const segstring &s) {
    // An address form is a slice of a linked string, starting at base; without a link or a
    // positive length the result is empty.
    out->length = 0;
    if (s.link != nullptr && s.length > 0)
        orve::cs_set(out, s.link->val.body + s.base, s.length);
}

// Attaches the template to every registered address equal to `rcpt`.
void attach(LOC_mmc_wtend *f, int32_t slot, const vstring &tmpl, const vstring &rcpt, const vstring &dest,
            const vstring &verdict_string) {
    mm_context *c = f->context;
    if (c->mm_spamfilter_addresses[slot] == nullptr)
        return;
    // The slot's setting decides which form is compared: a->val when it is nonzero, otherwise
    // a->inter.
    const bool final = mm_master_table != nullptr && mm_master_table->spamfilter_final[slot] != 0;
    uint32_t h = sy_hash(&rcpt, SPAM_HASH_BITS);
    // The hash is used as a number starting at 1, hence h - 1. The walk goes on after a match,
    // because several registered addresses can have the same text and each gets its own filter.
    for (mm_address *a = c->mm_spamfilter_addresses[slot][h - 1]; a != nullptr; a = a->spamfilter[slot]) {
        vstring form;
        seg_text(&form, final ? a->val : a->inter);
        // Addresses with different texts can share a bucket, so the whole text is compared, byte
        // for byte and with case significant.
        if (form.length != rcpt.length || std::memcmp(form.body, rcpt.body, static_cast<size_t>(form.length)) != 0)
            continue;
        if (c->mm_context_debug > 1)
            os_write_message("Found; verdict attached\n");
        vstring url;
        url.length = 0;
        int32_t got = routines.determine_url != nullptr
                          ? routines.determine_url(c, &tmpl, &rcpt, &dest, &verdict_string, &url, URL_MAX)
                          : 0;
        if (got > 0 && routines.process_sieve_file != nullptr) {
            if (c->mm_context_debug > 0)
                os_write_message("  Spam filter result: %v\n", &url);
            // The slot is passed as a negative number that is never zero: slot 0 becomes -1 and
            // slot 2 becomes -3.
            routines.process_sieve_file(c, &url, a, -(slot + 1));
        } else if (c->mm_context_debug > 0) {
            os_write_message("  Error determining spam filter\n");
        }
    }
}

} // namespace

void mm_set_verdict_routines(const mm_verdict_routines *r) {
    // Starting from the defaults means a null argument undoes an earlier registration, and a nil
    // field does not keep the routine registered before it.
    routines = default_routines;
    if (r == nullptr) return;
    // A nil field keeps its default.
    if (r->determine_url != nullptr) routines.determine_url = r->determine_url;
    if (r->process_sieve_file != nullptr) routines.process_sieve_file = r->process_sieve_file;
}

// Only the compiler is tested, since the expansion routine always has a default.
bool mm_verdict_routines_registered() { return routines.process_sieve_file != nullptr; }

rp_replyval mm_spamfilter_verdicts(LOC_mmc_wtend *f, int32_t slot) {
    mm_context *c = f->context;
    const mm_spamfilter_routines &r = mm_spamfilter_table[slot];
    // A slot whose library offers no verdict access has nothing to attach and counts as success.
    if (r.bmiAccessFirstVerdict == nullptr)
        return 0;
    bmi_handle m = c->mm_spamfilter_message[slot];
    bmi_handle verdict = nullptr;
    bmi_error e = r.bmiAccessFirstVerdict(m, &verdict);
    // The loop depends on the handle alone. If the first access yields no verdict, the body is
    // skipped and e is judged after the loop.
    for (int32_t number = 1; verdict != nullptr; number++) {
        bmi_error ve = r.bmiVerdictError != nullptr ? r.bmiVerdictError(verdict) : nullptr;
        if (c->mm_context_debug > 1)
            os_write_message("Scan verdict #%d, status = %ld\n", number, reinterpret_cast<long>(ve));
        if (fatal(r, ve)) {
            if (c->mm_context_debug > 0)
                os_write_message("  Scan verdict: Error.\n");
            // Filters attached for earlier verdicts stay attached; only the remaining verdicts are
            // dropped.
            return temporary(c, "Temporary scan failure: Access verdict status = ", reinterpret_cast<long>(ve));
        }
        // -1 means that no template applies: tmpl then stays empty and the recipients are not
        // visited.
        int32_t k = -1;
        vstring vstr, dest;
        vstr.length = dest.length = 0;
        if (r.bmiVerdictDestinationIsDefault != nullptr && r.bmiVerdictDestinationIsDefault(verdict) == 1) {
            if (c->mm_context_debug > 0)
                os_write_message("  Scan verdict: Deliver normally.\n");
        } else {
            char *s = nullptr;
            if (r.bmiCreateStrFromVerdict != nullptr && !fatal(r, r.bmiCreateStrFromVerdict(verdict, &s)) && s != nullptr)
                cat_text(&vstr, s);
            // The string is released even when its creation reported a fatal error, since s may
            // have been set; its text is already copied into vstr.
            if (s != nullptr && r.bmiFreeStr != nullptr)
                r.bmiFreeStr(s);
            const char *d = r.bmiVerdictAccessDestination != nullptr ? r.bmiVerdictAccessDestination(verdict) : nullptr;
            if (d == nullptr) {
                if (c->mm_context_debug > 0)
                    os_write_message("  Scan verdict: Null.\n");
                k = NULL_ACTION;
            } else {
                cat_text(&dest, d);
                if (c->mm_context_debug > 0)
                    os_write_message("  Scan verdict: Specified destination.\n");
                k = STRING_ACTION;
                for (int32_t p = 0; p < VERDICT_PATTERNS && mm_master_table != nullptr; p++) {
                    const vstring &pat = mm_master_table->spamfilter_verdicts[slot][p];
                    // An empty pattern is an unused entry unless the destination is empty too, in
                    // which case it is still put to the match.
                    if (pat.length <= 0 && dest.length > 0)
                        continue;
                    if (match_wild(&pat, &dest, true, false, WILD_QUOTE, nullptr)) {
                        // The first matching pattern wins: a match at p = 2 selects template 4,
                        // and later patterns are not tried. Without a match k stays at
                        // STRING_ACTION.
                        k = FIRST_PATTERN_ACTION + p;
                        break;
                    }
                }
            }
        }
        vstring tmpl;
        tmpl.length = 0;
        if (k >= 0 && mm_master_table != nullptr) {
            tmpl = mm_master_table->spamfilter_actions[slot][k];
            if (c->mm_context_debug > 0)
                os_write_message("  Scan action template: %v\n", &tmpl);
        }
        // An empty template means no action for this verdict, so its recipients are skipped.
        if (tmpl.length > 0 && r.bmiVerdictAccessFirstRecipient != nullptr) {
            int32_t rn = 1;
            for (bmi_handle rc = r.bmiVerdictAccessFirstRecipient(verdict); rc != nullptr;
                 rc = r.bmiVerdictAccessNextRecipient != nullptr ? r.bmiVerdictAccessNextRecipient(verdict, rc) : nullptr, rn++) {
                vstring text;
                text.length = 0;
                cat_text(&text, r.bmiRecipientAccessAddress != nullptr ? r.bmiRecipientAccessAddress(rc) : nullptr);
                if (c->mm_context_debug > 1)
                    os_write_message("Scan verdict #%d, recipient #%d = %v\n", number, rn, &text);
                attach(f, slot, tmpl, text, dest, vstr);
            }
        }
        // Starts null so that a failed or absent next routine ends the loop instead of repeating
        // the current verdict.
        bmi_handle next = nullptr;
        e = r.bmiAccessNextVerdict != nullptr ? r.bmiAccessNextVerdict(m, verdict, &next) : nullptr;
        verdict = next;
    }
    // Separates a plain end of the list from a broken walk; an error that is not fatal still
    // returns 0.
    if (fatal(r, e)) {
        if (c->mm_context_debug > 1)
            os_write_message("Attempt to scan verdicts failed, status = %ld\n", reinterpret_cast<long>(e));
        return temporary(c, "Temporary filter scan failure: Verdict scan status = ", reinterpret_cast<long>(e));
    }
    return 0;
}
