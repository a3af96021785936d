/* return_message.cpp - returning the open message of a dequeue handle to its sender: a new
 * message from the postmaster, multipart/mixed, whose first part lists the rejected addresses
 * and whose second part is the returned message; copies go to the postmaster as the return
 * channel's sendpost and sendhead settings ask.
 *
 * Holds: QOVAreturnMessage and its underscore form, over return_message and
 * return_bad_messages.
 *
 * The notices are submitted on the process-wide default submission context, so two returns (or
 * a return and another user of that context) must not run at the same time. The open message is
 * re-read from its first header line and left read to its end; its own disposition stays with
 * the caller.
 *
 * Status codes: ORVE__OK when the notice went, or when none was due (an empty or "<>" sender
 * without sendpost, a sender that the submission refused and no postmaster copy); a failure of
 * the copy that follows a sent notice does not count. When the notice was due and could not be
 * submitted, the converted failure of the failing step, so that the caller keeps the message
 * (to defer it) instead of ending it with its bounce lost. ORVE__BADCONTEXT for a null handle,
 * one without a reading context, or one with no message open; ORVE__STRTRUERR for a sender over 256 or a channel name over
 * 32 characters; ORVE__INVSTRDES; ORVE__NOCHANNEL without a configuration. Nothing is read or
 * sent when the arguments are refused.
 *
 * Limits: an item's address is cut to API_RETURN_ADDRESS_MAX characters; the list ends at the
 * first item with a null address or a length of 0 or less. Every notice line is built in a
 * bigvstring (1024) and ends with its line feed.
 */
#include "api/apistrings.h"
#include "api/headers.h"
#include "api/outcomes.h"
#include "api/state.h"
#include "auth/boundary.h"
#include "complete/complete.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "os/optionlist.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "queue/qu_reader.h"
#include "rewrite/hostlookup.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"

#include <orve/qova.h>

#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// Characters of a rejected address that the notice keeps.
constexpr int32_t API_RETURN_ADDRESS_MAX = 256;
// Bit of the channel's returnenvelope: the notices carry the postmaster as envelope From.
constexpr int32_t RETENV_POSTMASTER_FROM = 1;
constexpr rp_replyval FAILURE_FROM = 128;
// Characters of a notice line before its line feed.
constexpr int32_t API_NOTICE_LINE_MAX = 1023;
constexpr char LOCAL_CHANNEL = 'l';
constexpr char NULL_SENDER[] = "<>";
constexpr char MAIN_MARKER_SEED[] = "PROCESS_RETURN_1_";
constexpr char HEADER_COPY_MARKER_SEED[] = "PROCESS_RETURN_2_";
constexpr char FROM_PREFIX[] = "From: ORVE Mail Server <";
constexpr char SUBJECT_LINE[] = "Subject: Undeliverable mail: Processing failure";
constexpr char HEADING[] = "These addresses were rejected:";

bool is_failure(rp_replyval v) { return (v & 0xFF) >= FAILURE_FROM; }

std::string_view sv(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length > 0 ? v.length : 0)};
}

bool equal_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

// One return: the channel and the returned header with its Return-path.
struct LOC_return_bad_messages {
    mm_channel *channel;
    he_header header;
    int32_t failure; // the first failing step, converted
};

void trace(const LOC_return_bad_messages &r, const char *text) {
    if (r.channel->master_debug != 0) os_write_message("%s", text);
}

// The step check: a failure abandons the submission in progress and is kept.
bool try_something(rp_replyval v, LOC_return_bad_messages &r) {
    if (!is_failure(v)) return true;
    trace(r, "Unexpected error in return_bad_messages.\n");
    mm_wkill();
    if (r.failure == ORVE__OK) r.failure = rpvaluetoerror(v);
    return false;
}

// Writes one line made of pieces through the default context, with its line feed.
bool line(LOC_return_bad_messages &r, std::initializer_list<std::string_view> pieces) {
    bigvstring b;
    b.length = 0;
    for (std::string_view p : pieces) orve::cs_append(&b, p.data(), static_cast<int32_t>(p.size()));
    // Room for the line feed, which every line keeps.
    if (b.length > API_NOTICE_LINE_MAX) b.length = API_NOTICE_LINE_MAX;
    bigcatchar(&b, '\n');
    return try_something(mm_bigwtxt(&b), r);
}

// "Content-Type: " and the value of type/subtype with an optional boundary parameter.
bool content_type(LOC_return_bad_messages &r, const char *type, const char *subtype,
                  const vstring *boundary) {
    vstring t, s;
    initstrings(&t, type);
    initstrings(&s, subtype);
    option *parameters = nullptr;
    if (boundary != nullptr) {
        vstring name;
        initstrings(&name, "boundary");
        put_option_string(&parameters, &name, boundary);
    }
    bigvstring value;
    bigvstringl *over = nullptr;
    put_content_type(&t, &s, parameters, &value, &over, nullptr);
    dispose_options(&parameters);
    static constexpr char LABEL[] = "Content-Type: ";
    bigvstring piece;
    biginitstring(&piece, LABEL, sizeof LABEL - 1);
    bool good = try_something(mm_bigwtxt(&piece), r) && try_something(mm_bigwtxt(&value), r);
    for (bigvstringl *o = over; good && o != nullptr; o = o->link) good = try_something(mm_bigwtxt(&o->val), r);
    dispose_bigvstringl_list(&over);
    return good && line(r, {});
}

// The boundary of one notice: a digest over the seed, both host names and the header.
bool make_marker(LOC_return_bad_messages &r, const char *seed, vstring *marker) {
    vstring init;
    initstrings(&init, seed);
    if (mm_local_channel != nullptr) catvstring(&init, &mm_local_channel->official_hostname);
    catvstring(&init, &r.channel->official_hostname);
    md_type md;
    md_boundary_startup(&md, &init);
    if (!try_something(he_header_to_md(r.header, &md), r)) return false;
    md_boundary_encode(&md, marker);
    return true;
}

bool write_header(LOC_return_bad_messages &r) {
    return try_something(he_write_aligned_header(r.header, API_HEADER_LINE_LENGTH,
                                                 API_HEADER_LINE_INCREMENT, 0, nullptr, nullptr,
                                                 mm_context_default, api_write_to_submission),
                         r);
}

// Rows 1 to 14 of a notice: its header and the part that lists the addresses.
bool write_listing(LOC_return_bad_messages &r, std::string_view to_line, const vstring &marker,
                   bool preamble, const vstringl *bad) {
    const vstring &postmaster = mm_master_table->return_address;
    vstring date;
    date.length = 0;
    os_catdatetime(&date);
    if (!line(r, {FROM_PREFIX, sv(postmaster), ">"}) || !line(r, {"To: ", to_line}) ||
        !line(r, {SUBJECT_LINE}) || !line(r, {"Date: ", sv(date)}) ||
        !line(r, {"MIME-version: 1.0"}) || !content_type(r, "multipart", "mixed", &marker) ||
        !line(r, {}))
        return false;
    if (preamble && !line(r, {})) return false;
    if (!line(r, {"--", sv(marker)}) || !line(r, {}) || !line(r, {HEADING}) || !line(r, {}))
        return false;
    trace(r, "  Writing bad address list.\n");
    for (const vstringl *a = bad; a != nullptr; a = a->link)
        if (!line(r, {"  ", sv(a->val)})) return false;
    return line(r, {});
}

// Ends the submission on the default context; true when it was queued.
bool complete(LOC_return_bad_messages &r) {
    if (!try_something(mm_wtend(), r)) return false;
    rp_bufstruct result{};
    if (!try_something(mm_rrply(&result), r)) return false;
    return try_something(result.rp_val, r);
}

// Adds one recipient; false when the submission refused it (the reply is in result).
bool add_recipient(LOC_return_bad_messages &r, const vstring &adr, rp_bufstruct *result,
                   bool *step_failed) {
    *step_failed = !try_something(mm_wadr(&adr, &adr), r) || !try_something(mm_rrply(result), r);
    return !*step_failed && !is_failure(result->rp_val);
}

// The Return-path of the returned header: the sender's, unless the first one already names it.
void fix_return_path(LOC_return_bad_messages &r, const vstring &from) {
    const he_line_buffer *rp = r.header[he_return_path];
    bool add = true;
    if (rp != nullptr) {
        const std::string_view value(rp->ltext.body, static_cast<size_t>(rp->ltext.length > 0 ? rp->ltext.length : 0));
        if (rp->lover == nullptr && equal_ci(value, sv(from)))
            add = false;
        else if (sv(from) == NULL_SENDER)
            add = false;
        else if (rp->lover == nullptr && value == NULL_SENDER)
            he_unweave_header(he_return_path, r.header);
    }
    if (!add) return;
    trace(r, "  Adding Return-path:.\n");
    he_add_vstring_header(&from, he_return_path, he_return_path, 0, r.header);
}

// The header-only copy for the postmaster, after the full notice went to the sender.
void header_only_copy(LOC_return_bad_messages &r, const vstring &envfrom, const vstring &errorsto,
                      const vstringl *bad) {
    const vstring &postmaster = mm_master_table->return_address;
    vstring envid;
    envid.length = 0;
    if (!try_something(mm_sbinit(), r) || !try_something(mm_winit(r.channel->chancode, &envfrom, &envid), r))
        return;
    trace(r, "  Also sending header-only copy to postmaster.\n");
    rp_bufstruct result{};
    bool step_failed;
    if (!add_recipient(r, postmaster, &result, &step_failed)) {
        if (!step_failed) try_something(mm_wkill(), r);
        return;
    }
    if (!try_something(mm_waend(), r)) return;
    vstring marker;
    if (!make_marker(r, HEADER_COPY_MARKER_SEED, &marker)) return;
    bigvstring to_line;
    biginitstring(&to_line, postmaster.body, postmaster.length);
    orve::cs_append(&to_line, ", ", 2);
    orve::cs_append(&to_line, errorsto.body, errorsto.length);
    if (!write_listing(r, {to_line.body, static_cast<size_t>(to_line.length)}, marker, false, bad) ||
        !line(r, {"--", sv(marker)}) || !line(r, {}) || !write_header(r) || !line(r, {}) ||
        !line(r, {"--", sv(marker), "--"}))
        return;
    complete(r);
}

int32_t return_bad_messages(mm_channel *channel, const vstring &from, vstringl **bad, qu_context *dq) {
    LOC_return_bad_messages r{channel, {}, ORVE__OK};
    he_init_header(r.header);
    trace(r, "return_bad_messages called.\n");
    trace(r, "  Scanning message header.\n");
    const vstring &postmaster = mm_master_table->return_address;
    bool skip_orig = from.length <= 0 || sv(from) == NULL_SENDER;
    bool due = !skip_orig || channel->sendpost == always_send;
    bool sent = false;
    [&] {
        if (!try_something(quc_rbtxt(dq), r) ||
            !try_something(he_read_legal_header(r.header, dq, orve::qu_rheader_line, nullptr), r))
            return;
        fix_return_path(r, from);
        if (!due) return;
        trace(r, "  Initializing MM for submission.\n");
        if (!try_something(mm_sbinit(), r)) return;
        trace(r, "  Initializing message from postmaster.\n");
        vstring envfrom, envid;
        envfrom.length = envid.length = 0;
        if ((channel->returnenvelope & RETENV_POSTMASTER_FROM) != 0) envfrom = postmaster;
        const char *source = mm_local_channel != nullptr ? mm_local_channel->chancode : channel->chancode;
        if (!try_something(mm_winit(source, &envfrom, &envid), r)) return;
        vstring errorsto;
        errorsto.length = 0;
        rp_bufstruct result{};
        bool step_failed = false;
        if (!skip_orig) {
            errorsto = from;
            const bool accepted = add_recipient(r, errorsto, &result, &step_failed);
            if (step_failed) return;
            if (channel->master_debug != 0)
                os_write_message("  Returning to: \"%.*s\"\n", errorsto.length, errorsto.body);
            skip_orig = !accepted;
        }
        bool skip_post;
        if (!skip_orig && equal_ci(sv(errorsto), sv(postmaster)))
            skip_post = true;
        else if (channel->sendpost == never_send)
            skip_post = true;
        else if (channel->sendpost == error_send)
            skip_post = !skip_orig;
        else
            skip_post = false;
        const bool head_post = !skip_post && !skip_orig && channel->sendhead != 0;
        if (head_post) skip_post = true;
        bool post_refused = false;
        if (!skip_post) {
            trace(r, "  Also sending copy to postmaster.\n");
            const bool accepted = add_recipient(r, postmaster, &result, &step_failed);
            if (step_failed) return;
            skip_post = !accepted;
            post_refused = !accepted;
        }
        if (skip_post && skip_orig) {
            // Nobody left to tell; only a refused postmaster copy leaves a notice undone.
            if (post_refused) {
                if (r.failure == ORVE__OK) r.failure = rpvaluetoerror(result.rp_val);
            } else {
                due = false;
            }
            try_something(mm_wkill(), r);
            return;
        }
        if (!try_something(mm_waend(), r)) return;
        vstring marker;
        if (!make_marker(r, MAIN_MARKER_SEED, &marker)) return;
        bigvstring to;
        to.length = 0;
        if (!skip_post) orve::cs_append(&to, postmaster.body, postmaster.length);
        if (!skip_post && !skip_orig) orve::cs_append(&to, ", ", 2);
        if (!skip_orig) orve::cs_append(&to, errorsto.body, errorsto.length);
        if (!write_listing(r, {to.body, static_cast<size_t>(to.length)}, marker, true, *bad) ||
            !line(r, {"--", sv(marker)}) || !content_type(r, "message", "rfc822", nullptr) ||
            !line(r, {}) || !write_header(r) || !line(r, {}))
            return;
        trace(r, "  Returning message body.\n");
        if (!try_something(mm_wall(dq, quci_rtxt), r) || !line(r, {}) ||
            !line(r, {"--", sv(marker), "--"}) || !complete(r))
            return;
        sent = true;
        if (head_post) header_only_copy(r, envfrom, errorsto, *bad);
    }();
    dispose_vstringl_list(bad);
    trace(r, "Message return processing done. Deleting header.\n");
    he_dispose_header(r.header);
    if (!due || sent) return ORVE__OK;
    return r.failure != ORVE__OK ? r.failure : ORVE__NO;
}

int32_t return_message(qu_context **dq_context_, const ch_chancode chan_, const vstring &envelopefrom,
                       const QOVA_item_list *const *item_list) {
    if (mm_master_table == nullptr) return ORVE__NOCHANNEL;
    ch_chancode name;
    std::memcpy(name, chan_, sizeof name);
    if (name[0] == ' ' && our_channel(name) == 0) {
        std::memset(name, ' ', sizeof name);
        name[0] = LOCAL_CHANNEL;
    }
    mm_channel *channel = mm_lookup_channel(name);
    if (channel == nullptr) channel = mm_local_channel;
    if (channel == nullptr) return ORVE__NOCHANNEL;
    vstringl *bad = nullptr;
    if (*item_list != nullptr)
        for (const QOVA_item_list *item = *item_list; item->item_address != nullptr && item->item_length > 0; ++item) {
            bad = orve::new_clear_vstringl(bad);
            initstring(&bad->val, static_cast<const char *>(item->item_address),
                       item->item_length < API_RETURN_ADDRESS_MAX ? item->item_length : API_RETURN_ADDRESS_MAX);
        }
    return return_bad_messages(channel, envelopefrom, &bad, *dq_context_);
}

// Both forms: the handle, then the sender, then the channel name.
template <class C, class F>
int32_t return_call(QOVA_dq *dq, C &&channel_of, F &&from_of, const QOVA_item_list *items) {
    auto *r = dq != nullptr ? static_cast<api_qu_context *>(dq->really_is_void) : nullptr;
    if (api_open_message(dq) == nullptr) return ORVE__BADCONTEXT;
    vstring from;
    int32_t status = promote_strtru(from_of(&from));
    if (status != ORVE__OK) return status;
    ch_chancode chan;
    status = promote_strtru(channel_of(chan));
    if (status != ORVE__OK) return status;
    return return_message(&r->qova_dq_context, chan, from, &items);
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAreturnMessage(QOVA_dq *dq_context, const char *channel, int32_t channel_len,
                          const char *from, int32_t from_len, const QOVA_item_list *item_list) {
    return guard([&] {
        return return_call(
            dq_context, [&](char *c) { return string_tochancode(channel, channel_len, c); },
            [&](vstring *f) { return string_tovstring(from, from_len, f); }, item_list);
    });
}

int32_t QOVA_return_message(QOVA_dq *dq_context, const api_descriptor *channel,
                            const api_descriptor *from, const QOVA_item_list *item_list) {
    return guard([&] {
        return return_call(
            dq_context, [&](char *c) { return desc_tochancode(channel, c); },
            [&](vstring *f) { return desc_tovstring(from, f); }, item_list);
    });
}

} // extern "C"
