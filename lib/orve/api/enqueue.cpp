/* enqueue.cpp - the exported calls that submit a message: envelope, recipients, header, body,
 * and the enqueue or abandonment of the message.
 *
 * Holds: QOVAenqueueInitialize, QOVAstartMessageEnvelope, QOVAsetEnvelopeId,
 * QOVAreceiptControl, QOVAsetNotary, QOVAsetReceiptAddresses, QOVAsetLimits,
 * QOVAsetRecipientType, QOVAsetSpecials, QOVAaliasNoExpansion, QOVAaddRecipient,
 * QOVAstartMessageHeader, QOVAwriteDate, QOVAwriteFrom, QOVAwriteSubject,
 * QOVAstartMessageBody, QOVAwriteText, QOVAwriteLine, QOVAenqueueMessage, QOVAabortMessage,
 * QOVAsetRecipientFlags (each with its underscore form), and QOVAsetChannelName and
 * QOVAexpandAliases (camel form only).
 *
 * Each call converts the caller's strings, calls the submission operation and converts its
 * reply value into a condition value. A QOVA_nq holds one submission context from the
 * envelope start until the enqueue ends it (success or ORVE__NOOP) or the abort.
 *
 * Status codes: the converted reply values; ORVE__BADCONTEXT for a null handle in every call;
 * ORVE__STRTRUERR for an input that must not be cut (channel over 32, address over 256);
 * ORVE__INVSTRDES for a bad descriptor. An envelope start that the access checks refuse returns
 * the refusal's status; QOVAaddRecipient and QOVAenqueueMessage then give it again and queue
 * nothing. QOVAenqueueMessage reports ORVE__NDEL as ORVE__NO and
 * keeps the context after a failure, so that its text can be read and the message aborted;
 * ORVE__NOOP (no recipient to queue the message for) ends the handle, and its text is then the
 * one QOVAgetErrorText gives without a context.
 *
 * Limits: body text goes to the submission in pieces of at most API_TEXT_PIECE characters;
 * the From: line is one counted string of 256 with its line feed.
 */
#include "api/enqueue.h"

#include "api/apistrings.h"
#include "api/state.h"
#include "complete/complete.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/ostime.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"

#include <orve/qova.h>

#include <cstdio>
#include <cstring>

namespace {

// The source channel of a caller that is not a channel program, or has no channel of its own.
constexpr char LOCAL_CHANNEL[] = "l";
// Flag words of QOVAreceiptControl's delivery_receipts argument.
constexpr int32_t RECEIPTS_DEFAULT = 276;
constexpr int32_t RECEIPTS_NEVER_ASKED = 278; // -1
constexpr int32_t RECEIPTS_SUCCESS_ONLY = 21; // 1
constexpr int32_t RECEIPTS_ALL = 284;         // 2
// mm_wadr_picky during the completion of an API submission.
constexpr int32_t API_WADR_PICKY = 2;
// Below this, remaining text goes as one counted string of 256.
constexpr int32_t API_SMALL_PIECE = 256;
// Six characters including the trailing blank; they count against the 256 of the From: line, so a
// longer label would shorten the room left for the address in write_from.
constexpr char FROM_LABEL[] = "From: ";
constexpr char DATE_LABEL[] = "Date: ";
constexpr char SUBJECT_LABEL[] = "Subject: ";

// Recipient notification flags of QOVAsetRecipientFlags.
constexpr int32_t RECIPIENT_FLAGS_BASE = 256;

// Condition values carry success in the low bit, so an odd status passes and an even one fails.
// This is looser than comparing with ORVE__OK: the string conversions are tested with != ORVE__OK,
// so that another odd status from them stops the call too.
bool ok(int32_t status) { return (status & 1) != 0; }

// Gives null both for a null QOVA_nq pointer and for a handle whose context has ended, since
// enqueue and abort_message set really_is_void to null. Callers can therefore answer
// ORVE__BADCONTEXT from one test.
mm_context *context_of(const QOVA_nq *nq) {
    return nq != nullptr ? static_cast<mm_context *>(nq->really_is_void) : nullptr;
}

// Caller strings in the two conventions.
struct camel {
    // Pointer and length are bundled so that the string is one argument, like a descriptor. The
    // type alone then selects the right overload below, and each template serves both calling
    // conventions.
    const char *p;
    int32_t n;
};
// The to_vstring, to_chancode and given overloads are the places where the two conventions differ
// inside the templates. A new template that takes S should reach the caller's string through them.
int32_t to_vstring(camel s, vstring *v) { return string_tovstring(s.p, s.n, v); }
int32_t to_vstring(const api_descriptor *d, vstring *v) { return desc_tovstring(d, v); }
int32_t to_chancode(camel s, char *c) { return string_tochancode(s.p, s.n, c); }
int32_t to_chancode(const api_descriptor *d, char *c) { return desc_tochancode(d, c); }
// Presence is judged by the pointer, not by the length: a non-null pointer with length 0 counts as
// given and is converted.
bool given(camel s) { return s.p != nullptr; }
bool given(const api_descriptor *d) { return d != nullptr; }

// Wraps the text in a counted string local to this call, so n must fit a vstring. The callers see
// to that: write_text passes fewer than 256 characters, write_from at most 256, and the others
// short labels, a date line or the line feed string.
rp_replyval write_small(mm_context *c, const char *text, int32_t n) {
    vstring v;
    initstring(&v, text, n);
    return mmc_wtxt(c, &v);
}
// Takes the pieces of 256 to 1024 characters that write_text cuts; the upper bound comes from
// API_TEXT_PIECE, so raising that constant also raises what a bigvstring must hold here.
rp_replyval write_big(mm_context *c, const char *text, int32_t n) {
    bigvstring v;
    biginitstring(&v, text, n);
    return mmc_bigwtxt(c, &v);
}
const api_piece_writers real_writers = {write_small, write_big};
// One pointer for the whole process, not one per context: after api_set_piece_writers, the header
// lines, body text and line feeds of every open submission in this file go through the new set.
const api_piece_writers *writers = &real_writers;

// Takes the line end from api_state.lfstr and sends it through the small writer, so a replaced
// writer set sees line feeds as pieces of their own.
int32_t line_feed(mm_context *c) {
    return rpvaluetoerror(writers->small(c, api_state.lfstr.body, api_state.lfstr.length));
}

// Creates the context, settles the source channel, converts the return address and then opens the
// envelope. The order matters: mmc_winit needs all three, and the context has to be in the handle
// before the first step that can return early.
template <class S> int32_t start_envelope(QOVA_nq *nq, S channel, S from) {
    if (nq == nullptr) return ORVE__BADCONTEXT;
    nq->really_is_void = nullptr;
    mm_context *c = nullptr;
    int32_t status = rpvaluetoerror(mmc_sbinit(&c));
    // Stored before the status is looked at, so that when a later step fails the context stays
    // reachable through the handle and QOVAabortMessage can end it.
    nq->really_is_void = c;
    if (!ok(status)) return status;
    ch_chancode chan;
    // promote_strtru makes a cut channel name an error here; otherwise the message could be
    // submitted under a different, shortened channel name.
    status = promote_strtru(to_chancode(channel, chan));
    if (status != ORVE__OK) return status;
    // A blank first character means that the caller named no channel. our_channel then gets the
    // chance to fill chan, but it is called only when jacket_access is nonzero, because the ||
    // stops at the first true test.
    if (chan[0] == ' ') {
        if (os_environment.jacket_access == 0 || our_channel(chan) == 0) {
            // Channel codes are blank-padded and have no terminating null, so the whole array is
            // blanked first and the copy leaves out the null of the literal: the result is "l"
            // followed by blanks.
            std::memset(chan, ' ', sizeof chan);
            std::memcpy(chan, LOCAL_CHANNEL, sizeof LOCAL_CHANNEL - 1);
        }
    }
    vstring retadr;
    status = promote_strtru(to_vstring(from, &retadr));
    if (status != ORVE__OK) return status;
    // The envelope starts with an empty identifier; a caller who wants one sets it afterwards with
    // QOVAsetEnvelopeId, which needs the context made here.
    vstring envelope_id;
    envelope_id.length = 0;
    const rp_replyval started = mmc_winit(c, chan, &retadr, &envelope_id);
    if (started == MM_WINIT_REFUSED) {
        // A refusal (the access mapping, the no-solicitation list) is told by the reply: it
        // is the call's status, permanent or temporary by its class, and the envelope is spent.
        rp_bufstruct reply{};
        // started says only that the envelope was refused; the reason has to be fetched from the
        // reply before anything else is done with the context.
        mmc_rrply(c, &reply);
        const int32_t refusal = rpvaluetoerror(reply.rp_val);
        if (!ok(refusal)) {
            // Remembering the refusal makes it stick: add_recipient and enqueue test this field
            // for nonzero before doing any work and return it unchanged. The context itself is
            // left in the handle.
            c->mm_envelope_refusal = refusal;
            return refusal;
        }
    }
    // Reached for each outcome other than a refusal with a failing reply. If the reply to a
    // refusal converts to a success status, the value of mmc_winit itself decides the result and
    // no refusal is recorded.
    return rpvaluetoerror(started);
}

// Converts into a local string and copies it into the context only on ORVE__OK, so a bad or
// overlong identifier leaves the earlier one in place. A second call replaces the first value.
template <class S> int32_t set_envelope_id(QOVA_nq *nq, S id) {
    mm_context *c = context_of(nq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    vstring v;
    const int32_t status = promote_strtru(to_vstring(id, &v));
    if (status != ORVE__OK) return status;
    copyvstring(&c->mm_original_envelope_id, &v);
    return ORVE__OK;
}

// Both addresses are converted before the context is touched, so the pair changes together or not
// at all: a good read address with a bad delivery address sets neither. Unlike the original
// address in add_recipient, neither is skipped when null.
template <class S> int32_t set_receipt_addresses(QOVA_nq *nq, S read, S delivery) {
    mm_context *c = context_of(nq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    vstring r, d;
    int32_t status = promote_strtru(to_vstring(read, &r));
    if (status == ORVE__OK) status = promote_strtru(to_vstring(delivery, &d));
    if (status != ORVE__OK) return status;
    mmc_set_receipt_addresses(c, &r, &d);
    return ORVE__OK;
}

template <class S> int32_t add_recipient(QOVA_nq *nq, S address, S orig_address) {
    mm_context *c = context_of(nq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    // Tested before the strings are converted, so after a refused envelope the caller gets the
    // refusal even when the address is bad as well.
    if (c->mm_envelope_refusal != 0) return c->mm_envelope_refusal;
    vstring adr, orig;
    // A length of 0 stands for "no original address" and is what mmc_wadr receives when the caller
    // passes a null one.
    orig.length = 0;
    int32_t status = promote_strtru(to_vstring(address, &adr));
    if (status == ORVE__OK && given(orig_address))
        status = promote_strtru(to_vstring(orig_address, &orig));
    if (status != ORVE__OK) return status;
    // Two results have to be good: the value of mmc_wadr says whether the address could be handed
    // over, and the reply read after it tells what became of that address. Returning the first
    // alone would report a rejected recipient as accepted.
    status = rpvaluetoerror(mmc_wadr(c, &orig, &adr));
    if (!ok(status)) return status;
    rp_bufstruct reply{};
    mmc_rrply(c, &reply);
    return rpvaluetoerror(reply.rp_val);
}

template <class S> int32_t write_from(QOVA_nq *nq, S from) {
    mm_context *c = context_of(nq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    vstring adr;
    const int32_t status = promote_strtru(to_vstring(from, &adr));
    if (status != ORVE__OK) return status;
    vstring line;
    initstrings(&line, FROM_LABEL);
    // One place is kept for the line feed: 256 - 6 for the label - 1 = 249 characters of address.
    // A 256-character address passes the conversion but is cut to 249 here, and the line still
    // ends properly at 6 + 249 + 1 = 256.
    const int32_t room = API_FROM_LINE_MAX - line.length - 1;
    catnchar(&line, adr.body, adr.length < room ? adr.length : room);
    catchar(&line, '\n');
    return rpvaluetoerror(writers->small(c, line.body, line.length));
}

// Cuts the text into pieces and stops at the first failure, leaving earlier pieces written. A
// length of 2100 goes out as big 1024, big 1024, small 52; 1300 as big 1024, big 276. A length of
// zero or less writes nothing and gives ORVE__OK.
int32_t write_text(mm_context *c, const char *text, int32_t length) {
    int32_t status = ORVE__OK;
    while (length > 0 && ok(status)) {
        const int32_t n = length < API_TEXT_PIECE ? length : API_TEXT_PIECE;
        // The test is on the remaining length, which equals n whenever it is below 256, so the
        // small writer gets at most 255 characters from here; exactly 256 goes to the big one.
        status = rpvaluetoerror(length < API_SMALL_PIECE ? writers->small(c, text, n)
                                                         : writers->big(c, text, n));
        text += n;
        length -= n;
    }
    return status;
}

// The line feed follows only if the text went out whole, so the caller sees the failure of the
// text and not the status of a later write. An empty line is just the line feed.
int32_t write_line(mm_context *c, const char *text, int32_t length) {
    const int32_t status = write_text(c, text, length);
    return ok(status) ? line_feed(c) : status;
}

// Text of a descriptor for the body calls: ORVE__INVSTRDES, or the pointer and length.
int32_t desc_text(const api_descriptor *d, const char **text, int32_t *length) {
    // check_descriptor delivers a 16-bit length, widened here for write_text, so one descriptor
    // carries at most 65535 characters. The callers look at the status before they use the
    // pointer.
    char *p = nullptr;
    uint16_t n = 0;
    const int32_t status = check_descriptor(d, &p, &n);
    *text = p;
    *length = n;
    return status;
}

// Shared ending of enqueue and abort_message: the log is closed when jacket_access is zero and
// otherwise left open. Both callers ignore the returned 0, so it cannot disturb their status.
int32_t end_of_call_log() {
    if (os_environment.jacket_access == 0) log_close_log();
    return 0;
}

// A message that ends with no recipient to queue it for ends its handle (ORVE__NOOP), so the
// text that says so goes where QOVAgetErrorText finds it once the handle is null.
void say_no_recipient(const mm_context *c) {
    // One more than a vstring holds, for the null that snprintf adds; the length passed on is n,
    // which leaves that null out.
    char text[vstring::capacity + 1];
    const int32_t added = c->mm_wadr_in_count;
    // The wording depends on the count of recipients added: 0 tells the caller that
    // QOVAaddRecipient was not called, 1 gives "1 recipient", 3 gives "3 recipients".
    const int n =
        added == 0 ? std::snprintf(text, sizeof text,
                                   "the message has no recipient: QOVAaddRecipient was not called "
                                   "before QOVAenqueueMessage; nothing was queued")
                   : std::snprintf(text, sizeof text,
                                   "the message has no recipient left: none of the %d recipient%s "
                                   "added could be queued; nothing was queued",
                                   static_cast<int>(added), added == 1 ? "" : "s");
    if (n > 0) mmc_wrply(nullptr, RP_NOOP, text, n, 0, 0);
}

int32_t enqueue(QOVA_nq *nq) {
    mm_context *c = context_of(nq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    if (c->mm_envelope_refusal != 0) return c->mm_envelope_refusal; // kept for text and abort
    // The stricter or looser setting applies to mmc_wtend alone. The old value is put back
    // straight afterwards because a failed enqueue keeps its context, which must not be left with
    // the API's value.
    const int32_t picky = c->mm_wadr_picky;
    c->mm_wadr_picky = API_WADR_PICKY;
    int32_t status = rpvaluetoerror(mmc_wtend(c));
    c->mm_wadr_picky = picky;
    // As with a recipient, a good value from mmc_wtend is not yet the outcome; the reply read here
    // replaces it and decides whether the handle ends.
    if (ok(status)) {
        rp_bufstruct reply{};
        mmc_rrply(c, &reply);
        status = rpvaluetoerror(reply.rp_val);
    }
    // Must come before mmc_sbend, because the text is built from the recipient count held in the
    // context.
    if (status == ORVE__NOOP) say_no_recipient(c);
    if (ok(status) || status == ORVE__NOOP) {
        mmc_sbend(&c);
        nq->really_is_void = nullptr;
    }
    end_of_call_log();
    return status == ORVE__NDEL ? ORVE__NO : status;
}

// The context ends whatever mmc_wkill returns, so a failing status here does not call for a second
// attempt: another abort on the same handle gives ORVE__BADCONTEXT.
int32_t abort_message(QOVA_nq *nq) {
    mm_context *c = context_of(nq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    const int32_t status = rpvaluetoerror(mmc_wkill(c));
    mmc_sbend(&c);
    nq->really_is_void = nullptr;
    end_of_call_log();
    return status;
}

// Translates the caller's small codes into stored flag words. Anything other than -1, 1 and 2
// falls to the default, so 0 and 7 both give 276.
int32_t receipt_flags(int32_t delivery_receipts) {
    switch (delivery_receipts) {
    case -1: return RECEIPTS_NEVER_ASKED;
    case 1: return RECEIPTS_SUCCESS_ONLY;
    case 2: return RECEIPTS_ALL;
    default: return RECEIPTS_DEFAULT;
    }
}

// Runs body on the context of nq, or gives ORVE__BADCONTEXT for a null handle.
template <class F> int32_t with_context(const QOVA_nq *nq, F &&body) {
    // The context is looked up inside the guarded call, so body can rely on a non-null c. Calls
    // that need nothing else from the handle use this form.
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        mm_context *c = context_of(nq);
        return c == nullptr ? ORVE__BADCONTEXT : body(c);
    });
}

// For calls that test the context themselves, such as the templates, enqueue and abort_message, or
// that take no handle at all, such as QOVAsetChannelName.
template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

// The pointer is kept, not the structure's contents, so the set must live as long as it is
// installed. Passing the returned value to a later call restores the earlier state.
const api_piece_writers *api_set_piece_writers(const api_piece_writers *w) {
    const api_piece_writers *old = writers;
    writers = w != nullptr ? w : &real_writers;
    return old;
}

// Builds the word from a base of 256 and two independent choices; other bits of the argument are
// dropped. Examples: 0 gives 256, 3 gives 257 because 1 wins over 2, and 14 gives 256 + 2 + 12 =
// 270.
int32_t api_recipient_flags(int32_t flags) {
    int32_t stored = RECIPIENT_FLAGS_BASE;
    if ((flags & 1) != 0)
        stored |= 1;
    else if ((flags & 2) != 0)
        stored |= 2;
    // Bit 64 shuts out 4, 8, 16 and 32, while these four may be combined freely: 73 (64 + 8 + 1)
    // gives 256 + 1 + 64 = 321, the 8 being lost.
    if ((flags & 64) != 0)
        stored |= 64;
    else
        stored |= flags & (4 | 8 | 16 | 32);
    return stored;
}

extern "C" {

int32_t QOVAenqueueInitialize(void) { return ORVE__OK; }
int32_t QOVA_enqueue_initialize(void) { return ORVE__OK; }

int32_t QOVAstartMessageEnvelope(QOVA_nq *nq_context, const char *channel, int32_t channel_len,
                                 const char *from, int32_t from_len) {
    return guard([&] {
        return start_envelope(nq_context, camel{channel, channel_len}, camel{from, from_len});
    });
}
int32_t QOVA_start_message_envelope(QOVA_nq *nq_context, const api_descriptor *channel,
                                    const api_descriptor *from) {
    return guard([&] { return start_envelope(nq_context, channel, from); });
}

int32_t QOVAsetEnvelopeId(QOVA_nq *nq_context, const char *envelope_id, int32_t envelope_id_len) {
    return guard([&] { return set_envelope_id(nq_context, camel{envelope_id, envelope_id_len}); });
}
int32_t QOVA_set_envelope_id(QOVA_nq *nq_context, const api_descriptor *envelope_id) {
    return guard([&] { return set_envelope_id(nq_context, envelope_id); });
}

int32_t QOVAreceiptControl(QOVA_nq *nq_context, int32_t read_receipts, int32_t delivery_receipts,
                           int32_t read_comment_control, int32_t delivery_comment_control,
                           int32_t suppress_receipts) {
    return with_context(nq_context, [&](mm_context *c) {
        mmc_set_receipts(c, read_receipts, receipt_flags(delivery_receipts),
                         read_comment_control != 0, delivery_comment_control != 0,
                         suppress_receipts != 0);
        return ORVE__OK;
    });
}
int32_t QOVA_receipt_control(QOVA_nq *nq_context, int32_t read_receipts, int32_t delivery_receipts,
                             int32_t read_comment_control, int32_t delivery_comment_control,
                             int32_t suppress_receipts) {
    return QOVAreceiptControl(nq_context, read_receipts, delivery_receipts, read_comment_control,
                              delivery_comment_control, suppress_receipts);
}

int32_t QOVAsetNotary(QOVA_nq *nq_context, int32_t delivery_receipts) {
    return with_context(nq_context, [&](mm_context *c) {
        // Stored as given, without the translation QOVAreceiptControl applies.
        // QOVAsetRecipientFlags writes the same field, so of these two calls the later one counts.
        c->mm_arguments.delivery_receipt = delivery_receipts;
        return ORVE__OK;
    });
}
int32_t QOVA_set_notary(QOVA_nq *nq_context, int32_t delivery_receipts) {
    return QOVAsetNotary(nq_context, delivery_receipts);
}

int32_t QOVAsetReceiptAddresses(QOVA_nq *nq_context, const char *read_address, int32_t read_len,
                                const char *delivery_address, int32_t delivery_len) {
    return guard([&] {
        return set_receipt_addresses(nq_context, camel{read_address, read_len},
                                     camel{delivery_address, delivery_len});
    });
}
int32_t QOVA_set_receipt_addresses(QOVA_nq *nq_context, const api_descriptor *read_address,
                                   const api_descriptor *delivery_address) {
    return guard([&] { return set_receipt_addresses(nq_context, read_address, delivery_address); });
}

int32_t QOVAsetLimits(QOVA_nq *nq_context, int32_t max_blocks, int32_t max_lines, int32_t max_to) {
    return with_context(nq_context, [&](mm_context *c) {
        mmc_set_maximums(c, max_blocks, max_lines, max_to);
        return ORVE__OK;
    });
}
int32_t QOVA_set_limits(QOVA_nq *nq_context, int32_t max_blocks, int32_t max_lines, int32_t max_to) {
    return QOVAsetLimits(nq_context, max_blocks, max_lines, max_to);
}

int32_t QOVAsetRecipientType(QOVA_nq *nq_context, int32_t to_add, int32_t cc_add, int32_t bcc_add,
                             int32_t env_add) {
    return with_context(nq_context, [&](mm_context *c) {
        // The fixed 0 is an argument of mmc_set_add that this call gives its callers no parameter
        // for.
        mmc_set_add(c, to_add != 0, cc_add != 0, bcc_add != 0, 0, env_add != 0);
        return ORVE__OK;
    });
}
int32_t QOVA_set_recipient_type(QOVA_nq *nq_context, int32_t to_add, int32_t cc_add,
                                int32_t bcc_add, int32_t env_add) {
    return with_context(nq_context, [&](mm_context *c) {
        mmc_set_add(c, to_add, cc_add, bcc_add, 0, env_add);
        return ORVE__OK;
    });
}

int32_t QOVAsetSpecials(QOVA_nq *nq_context, int32_t aliases_allowed, int32_t keep_order) {
    return with_context(nq_context, [&](mm_context *c) {
        // The call wants the address of a list, so an empty one is supplied; whatever the pointer
        // holds afterwards is released here and does not outlive the call.
        bigvstringl *specials = nullptr;
        mmc_set_specials(c, &specials, aliases_allowed != 0 ? API_ALIAS_ALL : 0, keep_order != 0);
        dispose_bigvstringl_list(&specials);
        return ORVE__OK;
    });
}
int32_t QOVA_set_specials(QOVA_nq *nq_context, int32_t aliases_allowed, int32_t keep_order) {
    return QOVAsetSpecials(nq_context, aliases_allowed, keep_order);
}
// Shorthand for QOVAsetSpecials with aliases off and order kept. It therefore overrides both
// settings of an earlier QOVAsetSpecials, not just the one about aliases.
int32_t QOVAaliasNoExpansion(QOVA_nq *nq_context) { return QOVAsetSpecials(nq_context, 0, 1); }
int32_t QOVA_alias_no_expansion(QOVA_nq *nq_context) { return QOVAsetSpecials(nq_context, 0, 1); }

int32_t QOVAaddRecipient(QOVA_nq *nq_context, const char *address, int32_t address_len,
                         const char *orig_address, int32_t orig_address_len) {
    return guard([&] {
        return add_recipient(nq_context, camel{address, address_len},
                             camel{orig_address, orig_address_len});
    });
}
int32_t QOVA_add_recipient(QOVA_nq *nq_context, const api_descriptor *address,
                           const api_descriptor *orig_address) {
    return guard([&] { return add_recipient(nq_context, address, orig_address); });
}

int32_t QOVAstartMessageHeader(QOVA_nq *nq_context) {
    return with_context(nq_context, [&](mm_context *c) { return rpvaluetoerror(mmc_waend(c)); });
}
int32_t QOVA_start_message_header(QOVA_nq *nq_context) { return QOVAstartMessageHeader(nq_context); }

int32_t QOVAwriteDate(QOVA_nq *nq_context) {
    return with_context(nq_context, [&](mm_context *c) {
        vstring line;
        initstrings(&line, DATE_LABEL);
        os_catdatetime(&line);
        catchar(&line, '\n');
        return rpvaluetoerror(writers->small(c, line.body, line.length));
    });
}
int32_t QOVA_write_date(QOVA_nq *nq_context) { return QOVAwriteDate(nq_context); }

int32_t QOVAwriteFrom(QOVA_nq *nq_context, const char *from, int32_t from_len) {
    return guard([&] { return write_from(nq_context, camel{from, from_len}); });
}
int32_t QOVA_write_from(QOVA_nq *nq_context, const api_descriptor *from) {
    return guard([&] { return write_from(nq_context, from); });
}

int32_t QOVAwriteSubject(QOVA_nq *nq_context, const char *subject, int32_t subject_len) {
    return with_context(nq_context, [&](mm_context *c) {
        // Holds the raw reply value, not yet a condition value, which is why both uses below
        // convert it. The label goes out as its own piece, so a long subject is split by
        // write_text and not cut to fit one counted string.
        const int32_t status = writers->small(c, SUBJECT_LABEL, sizeof SUBJECT_LABEL - 1);
        return ok(rpvaluetoerror(status)) ? write_line(c, subject, subject_len)
                                          : rpvaluetoerror(status);
    });
}
int32_t QOVA_write_subject(QOVA_nq *nq_context, const api_descriptor *subject) {
    return with_context(nq_context, [&](mm_context *c) {
        const char *text;
        int32_t length;
        // The descriptor is checked before the label is written, so a bad one leaves no
        // half-finished Subject: line in the message.
        int32_t status = desc_text(subject, &text, &length);
        if (status != ORVE__OK) return status;
        status = rpvaluetoerror(writers->small(c, SUBJECT_LABEL, sizeof SUBJECT_LABEL - 1));
        return ok(status) ? write_line(c, text, length) : status;
    });
}

int32_t QOVAstartMessageBody(QOVA_nq *nq_context) {
    // Header lines written by the calls here already end in a line feed, so one more makes the
    // empty line that separates header from body.
    return with_context(nq_context, [&](mm_context *c) { return line_feed(c); });
}
int32_t QOVA_start_message_body(QOVA_nq *nq_context) { return QOVAstartMessageBody(nq_context); }

int32_t QOVAwriteText(QOVA_nq *nq_context, const char *txt, int32_t txt_len) {
    // Adds no line feed, so successive calls run together: "ab" and then "cd" make "abcd" on one
    // line.
    return with_context(nq_context, [&](mm_context *c) { return write_text(c, txt, txt_len); });
}
int32_t QOVA_write_text(QOVA_nq *nq_context, const api_descriptor *txt) {
    return with_context(nq_context, [&](mm_context *c) {
        const char *text;
        int32_t length;
        const int32_t status = desc_text(txt, &text, &length);
        return status != ORVE__OK ? status : write_text(c, text, length);
    });
}

int32_t QOVAwriteLine(QOVA_nq *nq_context, const char *line, int32_t line_len) {
    return with_context(nq_context, [&](mm_context *c) { return write_line(c, line, line_len); });
}
int32_t QOVA_write_line(QOVA_nq *nq_context, const api_descriptor *line) {
    return with_context(nq_context, [&](mm_context *c) {
        const char *text;
        int32_t length;
        const int32_t status = desc_text(line, &text, &length);
        return status != ORVE__OK ? status : write_line(c, text, length);
    });
}

int32_t QOVAenqueueMessage(QOVA_nq *nq_context) { return guard([&] { return enqueue(nq_context); }); }
int32_t QOVA_enqueue_message(QOVA_nq *nq_context) { return QOVAenqueueMessage(nq_context); }

int32_t QOVAabortMessage(QOVA_nq *nq_context) {
    return guard([&] { return abort_message(nq_context); });
}
int32_t QOVA_abort_message(QOVA_nq *nq_context) { return QOVAabortMessage(nq_context); }

int32_t QOVAsetRecipientFlags(QOVA_nq *nq_context, int32_t flags) {
    return with_context(nq_context, [&](mm_context *c) {
        c->mm_arguments.delivery_receipt = api_recipient_flags(flags);
        return ORVE__OK;
    });
}
int32_t QOVA_set_recipient_flags(QOVA_nq *nq_context, int32_t flags) {
    return QOVAsetRecipientFlags(nq_context, flags);
}

int32_t QOVAsetChannelName(const char *channel, int32_t channel_len) {
    return guard([&] {
        ch_chancode chan;
        // Converted into a local before the lock is taken, so the early return on a bad name
        // neither holds the mutex nor touches the name already set.
        const int32_t status = promote_strtru(string_tochancode(channel, channel_len, chan));
        if (status != ORVE__OK) return status;
        api_mutex_lock();
        std::memcpy(api_state.global_channel, chan, sizeof chan);
        // The flag is set under the same lock as the name, so code that reads both with the lock
        // held cannot see the flag with a half-copied name.
        api_state.have_global_channel = true;
        api_mutex_unlock();
        return ORVE__OK;
    });
}

int32_t QOVAexpandAliases(int32_t val) {
    return guard([&] {
        api_mutex_lock();
        // The result is the previous setting, not a condition value. It is reduced to 0 or 1
        // because the stored value is API_ALIAS_ALL or 0; passing it back in a later call restores
        // what was set before.
        const int32_t was = api_state.do_alias_expansion != 0 ? 1 : 0;
        api_state.do_alias_expansion = val != 0 ? API_ALIAS_ALL : 0;
        api_mutex_unlock();
        return was;
    });
}

} // extern "C"
