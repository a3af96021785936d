/* fromaccess.cpp - the envelope access mapping (from_access) of envelope start.
 *
 * Functions: mm_from_access_check.
 *
 * The probe is "transportinfo|applicationinfo|MAIL|channel|return address|forced sender" (the
 * verb from the submission type, none for an unknown type), with the input flags T (TLS used)
 * and A (authenticated). The result text is a list of "|"-separated elements; each flag that
 * takes elements takes the next ones, in the fixed order of the flags applied below. Letters
 * count in either case. The effects of the flags stay when the check refuses.
 *
 * Refusal: reply 217 (136 for a class-4 status), status from flag X (default 5.7.1), text the
 * element after the status or "Initial access check failure".
 *
 * Limits: the spam adjustment of one element is clamped to +-MM_SPAM_ADJUST_MAX.
 */
#include "submit/envelope.h"

#include "submit/access.h"

#include "config/hostline.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/elements.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/search.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/trace.h"
#include "os/users.h"
#include "submit/context.h"
#include "rewrite/mapping.h"
#include "syntax/header_read.h"

#include <orve/os_environment.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace orve::access;

namespace {

// Separate bits, OR-ed into mm_handling, so discard and jettison can both stand (1 + 2048 = 2049)
// and bits set earlier survive.
constexpr int32_t HANDLING_DISCARD = 1;
constexpr int32_t HANDLING_JETTISON = 2048;
// Bits of mm_holdit; H and O together give 1 | 8 = 9.
constexpr int32_t HOLD_H = 1;
constexpr int32_t HOLD_P = 2;
constexpr int32_t HOLD_O = 8;

constexpr char SHAREABLE_TRACE[] =
    "Debug output enabled, shareable image version V6.2-6.01 compiled Apr  3 200611:20:45\n";

// Each verb string brings its own bar, so an unknown submission type drops the field and its bar:
// the channel then comes right after the application information, and mapping patterns see one
// field fewer.
void build_probe(const mm_context *c, bigvstring *probe) {
    static const char *const verbs[] = {"MAIL|", "SEND|", "SAML|", "SOML|"};
    probe->length = 0;
    catbigvstring(probe, &c->mm_log_misc.transportinfo);
    bigcatvstrings(probe, "|");
    catbigvstring(probe, &c->mm_log_misc.applicationinfo);
    bigcatvstrings(probe, "|");
    if (c->mm_submit_type >= 0 && c->mm_submit_type <= 3)
        bigcatvstrings(probe, verbs[c->mm_submit_type]);
    if (c->mm_source_channel != nullptr) {
        const char *name = c->mm_source_channel->chancode;
        // The channel code is trimmed from the right, as its field may be padded with blanks or
        // NULs. Testing n > 0 first keeps an all-blank code from reading before the array; it
        // yields an empty name.
        int32_t n = static_cast<int32_t>(sizeof(ch_chancode));
        while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0'))
            n--;
        vstring v{};
        catnchar(&v, name, n);
        catbigvstring(probe, &v);
    }
    bigcatvstrings(probe, "|");
    catbigvstring(probe, &c->mm_return_address);
    bigcatvstrings(probe, "|");
    catbigvstring(probe, &c->mm_forced_sender);
}

// Takes a comma list whose positions match the order of the array below. A limit can only go down:
// with "0,50" the block limit stays, the recipient limit becomes 50 if it was higher, and the
// missing third item ends the loop.
void lower_limits(mm_context *c, const vstring &v) {
    int32_t *limits[] = {&c->mm_blocklimit, &c->mm_recipientlimit, &c->mm_recipientcutoff};
    for (int32_t k = 0; k < 3; k++) {
        vstring item{};
        if (!catelement(&item, k, ',', &v))
            break;
        int32_t n = 0;
        if (integer_of(item, &n) && n > 0 && n < *limits[k])
            *limits[k] = n;
    }
}

} // namespace

// Returns true to let the envelope start go on, also when no mapping is configured; false comes
// only after mmc_wrply has been given the refusal. The flags act first and the verdict comes last.
bool mm_from_access_check(mm_context *c) {
    const mm_master_record *m = mm_master_table;
    if (c == nullptr || m == nullptr || m->from_access_map_index <= 0)
        return true;
    auto probe = std::make_unique<bigvstring>();
    build_probe(c, probe.get());
    if (c->mm_context_debug > 0)
        debug_write_line("  from_access mapping check: %.*s\n", probe->length, probe->body);
    // This one set goes into the mapping call and is what every later test reads. T and A have
    // other meanings there: access tag and added header line.
    mm_char_set flags{};
    if (c->mm_log_misc.tlsused)
        mm_char_set_add(flags, 'T');
    if (c->mm_log_misc.saslused)
        mm_char_set_add(flags, 'A');
    vstring result{};
    mmc_apply_mapping(c, probe.get(), m->from_access_map_index, &result, &flags);
    // A cursor over the result text, so the order of the blocks below is part of the mapping's
    // format. With J and S set and "x@y|100,20", J takes "x@y" and S takes "100,20"; moving a
    // block would hand elements to the wrong flag.
    elements r{result};
    vstring e{};
    const bool refused = has(flags, 'N') || has(flags, 'F');

    if (mm_char_set_has(flags, '!'))
        c->mm_no_vacation = true;
    // Runs before the other element-taking flags so that their trace lines already follow the new
    // level. A missing or non-numeric element selects the configured mm_debug, and bit 1 of
    // mm_channel_debug keeps the banner from being written again.
    if (has(flags, 'U')) {
        int32_t level = 0;
        const bool ok = r.take(&e) && integer_of(e, &level);
        c->mm_context_debug = ok ? level : m->mm_debug;
        if ((c->mm_channel_debug & 1) == 0)
            debug_write_line("%s", SHAREABLE_TRACE);
        c->mm_channel_debug |= 1;
    }
    // J and K share a single element: with both set, the same address goes to both fields and the
    // cursor moves once.
    if (has(flags, 'J') || has(flags, 'K')) {
        if (r.take(&e)) {
            if (has(flags, 'J')) {
                copyvstring(&c->mm_return_address, &e);
                if (c->mm_context_debug > 0)
                    debug_write_line("      - forced envelope address to \"%.*s\"\n", e.length, e.body);
            }
            if (has(flags, 'K')) {
                copyvstring(&c->mm_forced_sender, &e);
                if (c->mm_context_debug > 0)
                    debug_write_line("      - reset forced sender address to \"%.*s\"\n", e.length,
                                     e.body);
            }
        }
    }
    if (has(flags, 'V')) {
        if (c->mm_context_debug > 0)
            debug_write_line("      - forced discard for all destinations\n");
        c->mm_handling |= HANDLING_DISCARD;
    }
    if (has(flags, 'Z')) {
        if (c->mm_context_debug > 0)
            debug_write_line("      - forced jettison for all destinations\n");
        c->mm_handling |= HANDLING_JETTISON;
    }
    bool failing = refused;
    if (has(flags, 'I')) {
        vstring user{}, group{};
        // Two separate takes, not one && expression, so the second is always tried.
        const bool u = r.take(&user);
        const bool g = r.take(&group);
        if (u && g && user.length > 0 && group.length > 0) {
            if (c->mm_context_debug > 0)
                debug_write_line("      - check user \"%.*s\" for id \"%.*s\".\n", user.length,
                                 user.body, group.length, group.body);
            if (os_user_info(&group, &user) < 1) {
                mm_char_set_add(flags, 'N');
                // The verdict travels in failing, since refused was computed before this check
                // could add N.
                failing = true;
            }
        }
    }
    if (mm_char_set_has(flags, '<') || mm_char_set_has(flags, '>')) {
        if (r.take(&e) && e.length > 0 && (mm_char_set_has(flags, '<') || failing))
            send_operator(e);
    }
    if (has(flags, 'B'))
        c->mm_force_bitbucket = true;
    if (has(flags, 'D') && r.take(&e)) {
        int32_t d = 0;
        if (integer_of(e, &d)) {
            // The sign chooses how long the delay lasts: 50 sleeps now and is stored as the
            // protocol delay, -50 sleeps now but leaves the stored delay alone, and 0 just resets
            // it. The sleep needs a source channel with smtp set.
            if (d != 0 && c->mm_source_channel != nullptr && c->mm_source_channel->smtp != 0)
                os_centi_sleep(d < 0 ? -d : d);
            if (d >= 0)
                c->mm_protocol_delay = d;
        }
    }
    if (has(flags, 'A') && r.take(&e) && e.length > 0) {
        const int32_t set = c->mm_writewhich;
        const he_header_read_options *opts =
            c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
        // The negative length tells the push reader that the header line ends here; a positive one
        // would announce more of the same line.
        he_push_header(&c->mm_push_state, c->mm_message_header[set], e.body, -e.length, opts);
        // With the set marked as in its header, header lines that arrive later are still taken as
        // header.
        c->mm_in_place[set] = mm_in_header;
    }
    if (has(flags, 'H'))
        c->mm_holdit |= HOLD_H;
    if (has(flags, 'O'))
        c->mm_holdit |= HOLD_O;
    if (has(flags, 'P'))
        c->mm_holdit |= HOLD_P;
    if (has(flags, 'T')) {
        r.take(&e);
        copyvstring(&c->mm_access_tag, &e);
    }
    if (has(flags, 'G') && r.take(&e)) {
        vstring tag{};
        compress_blanks(&e, &tag);
        if (tag.length > 0) {
            if (c->mm_context_debug > 0)
                debug_write_line("      - adding conversion tag %v.\n", &tag);
            // Tags gather in a comma list: "a" followed by "b" becomes "a,b". A tag that is empty
            // after blank compression is not added, so it leaves no stray comma.
            if (c->mm_arguments.conversion_tag.length > 0)
                catvstrings(&c->mm_arguments.conversion_tag, ",");
            catvstring(&c->mm_arguments.conversion_tag, &tag);
        }
    }
    if (has(flags, 'M') && r.take(&e) && e.length > 0)
        push_capture(c, &c->mm_arguments, e, 6, "%*s- adding address %v to capture stack\n");
    if (has(flags, 'S') && r.take(&e))
        lower_limits(c, e);
    if (mm_char_set_has(flags, ',') && r.take(&e))
        adjust_spam(c, e);

    // On a pass the cursor stops here; elements for X and the refusal text are not looked at.
    if (!failing) {
        if (c->mm_context_debug > 0)
            debug_write_line("      - passed.\n");
        return true;
    }
    if (c->mm_context_debug > 0)
        debug_write_line("      - failed.\n");
    mm_status_value status{5, 7, 1};
    if (has(flags, 'X')) {
        vstring st{};
        // Parsed apart from status, so a malformed element leaves 5.7.1 in force. It is still
        // consumed, and the text remains the next element.
        mm_status_value parsed{};
        if (r.take(&st) && st.length > 0 && mm_status_string_to_value(&parsed, &st))
            status = parsed;
    }
    vstring text{};
    if (!r.take(&text) || text.length <= 0)
        initstrings(&text, "Initial access check failure");
    // Only the class picks the reply: 4.3.2 gives the temporary one, 5.3.2 the policy one. Subject
    // and detail travel just in the packed value.
    const int32_t packed = mm_pack_status(status.class_, status.subject, status.detail);
    mmc_wrply(c, status.class_ == 4 ? MM_WINIT_TEMPORARY : MM_WINIT_POLICY, text.body, text.length,
              packed, 0);
    return false;
}
