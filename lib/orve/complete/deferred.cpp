/* deferred.cpp - the deferred (reprocess) copy: every recipient left on mm_wadr_deferred goes
 * into one queue file of the deferred-expansion channel (mm_expand_channel_index).
 *
 * Functions: mm_wtend_deferred_copy.
 *
 * Unlike a per-channel copy the file carries every per-recipient value as an explicit envelope
 * line, so that the queue reader gets each recipient back whole: override lines (a bare tag
 * for "no value") and integer lines are written only where a value changes from the previous
 * recipient (values are shared list nodes, compared by identity); opt-in slots write "-" for
 * no value. The message-level lines are l t q p y * 8 u j c ( ) s i h m, the return-address
 * line always a bare-tag "m;" form with the address (empty for the null sender). The header is
 * the message header as read, led by this hop's Received (which replaces an earlier one of
 * this completion); no conversion, fragmentation or reason records apply.
 *
 * A processed node writes nothing but counts in the recipient count of the queue cache and
 * the wake-up. A held message gets the file and no queue-cache entry. A creation failure
 * leaves the list untouched and sets error_type 1 with the text of a per-channel copy; an
 * output failure (the writer removed the file) sets error_type 1.
 */
#include "complete/complete.h"

#include "config/channel.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "submit/addrtree.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "submit/recipient.h"
#include "syntax/header_output.h"
#include "syntax/headerstruct.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Block size, in bytes, of the estimate handed to mmc_create_message. Sizes kept in the master
// table's block_size are converted to it.
constexpr int32_t BLOCK_ESTIMATE_UNIT = 512;
// Bit masks for a recipient's logreceived field, tested separately, so a value of 3 turns both on.
constexpr int32_t LOGRECEIVED_FOR = 1, LOGRECEIVED_FROM = 2;
constexpr int32_t CHANNEL_NAME_MAX = 32;
// A by_time with this value (all 32 bits set) means that no "y;" line is written.
constexpr uint32_t NO_DELIVER_BY = 4294967295u;
constexpr int32_t LINE_LENGTH = 80, LINE_INCREMENT = 20;

// The other overloads all end here. A negative length is raised to 0, which leaves a line with the
// tag alone.
void tag(mm_context *c, const char *t, const char *v, int32_t n) { mmc_write_tag_line(c, t, v, n > 0 ? n : 0); }
void tag(mm_context *c, const char *t, const vstring &v) { tag(c, t, v.body, v.length); }
void tag(mm_context *c, const char *t, const std::string &v) { tag(c, t, v.data(), static_cast<int32_t>(v.size())); }
void tag_number(mm_context *c, const char *t, long long n) { tag(c, t, std::to_string(n)); }

// Turns a segment, which is a base offset and length within a shared string node, into a string of
// its own. A segment with no node or no length gives an empty string, so callers need no null
// check.
void seg_text(vstring *out, const segstring &s) {
    out->length = 0;
    if (s.link != nullptr && s.length > 0)
        orve::cs_set(out, s.link->val.body + s.base, s.length);
}

// Callback for he_write_aligned_header: icontext is the mm_context passed there as an opaque
// pointer. Each header line goes to the queue output, cut at MM_LINE_MAX so that it fits the local
// buffer.
rp_replyval line_writer(void *icontext, const bigvstring *line) {
    auto *c = static_cast<mm_context *>(icontext);
    int32_t n = line->length > MM_LINE_MAX ? MM_LINE_MAX : (line->length > 0 ? line->length : 0);
    char buf[MM_LINE_MAX + 4];
    std::memcpy(buf, line->body, static_cast<size_t>(n));
    mmc_write_line(c, MM_QUEUE_OUTPUT, buf, n);
    return MM_WTEND_OK;
}

// Writes a line without a tag: recipient addresses, separators and message text. The length is
// clamped to 0..MM_LINE_MAX before the copy because buf has a fixed size, so a longer line is cut.
void write_raw(mm_context *c, const char *p, int32_t n) {
    char buf[MM_LINE_MAX + 4];
    if (n > MM_LINE_MAX)
        n = MM_LINE_MAX;
    if (n < 0)
        n = 0;
    std::memcpy(buf, p, static_cast<size_t>(n));
    mmc_write_line(c, MM_QUEUE_OUTPUT, buf, n);
}

// Writes the two marker bytes followed by the boundary marker as one line. It is used twice in a
// file, between envelope and header and again after the text. The string is built with an explicit
// length, so its bytes need not be printable or NUL-terminated.
void separator(LOC_mmc_wtend *f) {
    std::string s;
    s += MM_SEPARATOR_BYTE;
    s += MM_ENVELOPE_END_BYTE;
    s.append(f->boundary_marker_raw.body, static_cast<size_t>(f->boundary_marker_raw.length > 0 ? f->boundary_marker_raw.length : 0));
    write_raw(f->context, s.data(), static_cast<int32_t>(s.size()));
}

// An override line when the node differs (by identity) from the previous recipient's.
void override_line(mm_context *c, const char *t, vstringl *now, vstringl *&previous) {
    if (now == previous)
        return;
    if (now != nullptr)
        tag(c, t, now->val);
    else
        tag(c, t, "", 0);
    previous = now;
}

// The same rule as override_line, for values held in the larger string type.
void override_big(mm_context *c, const char *t, bigvstringl *now, bigvstringl *&previous) {
    if (now == previous)
        return;
    if (now != nullptr)
        tag(c, t, now->val.body, now->val.length);
    else
        tag(c, t, "", 0);
    previous = now;
}


// Needs the state that mm_wtend_deferred_copy sets up first: the file must have been created,
// since its name is used here, and the priority must already be settled.
void message_lines(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    // "l;" + the base name: after the last "/" and before the last ".".
    std::string name(c->mm_filename.body, static_cast<size_t>(c->mm_filename.length));
    // The directory is removed before the dot is searched for, so a dot in a directory name cannot
    // cut the name short: "/a.b/XY.00" gives "XY", and "/a.b/XY" also gives "XY".
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (size_t dot = base.rfind('.'); dot != std::string::npos)
        base.erase(dot);
    tag(c, "l;", base);
    if (c->mm_context_debug > 0)
        os_write_message("  Message file %v created.\n", &c->mm_filename);
    tag_number(c, "t;", c->mm_log_misc.message_start_time);
    if (c->mm_context_debug > 1)
        os_write_message("  Message time =%d\n", c->mm_log_misc.message_start_time);
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    if (h != nullptr && h[he_approved] != nullptr)
        tag(c, "q;", h[he_approved]->ltext.body, h[he_approved]->ltext.length);
    tag_number(c, "p;", c->mm_log_misc.priority);
    // The value is the time, the mode character and, unless it is blank, the trace character, with
    // nothing between them: 3600, 'R', 'T' gives "3600RT", and a blank trace gives "3600R".
    if (c->mm_deliver_by.by_time != NO_DELIVER_BY) {
        std::string y = std::to_string(c->mm_deliver_by.by_time);
        y += c->mm_deliver_by.by_mode;
        if (c->mm_deliver_by.by_trace != ' ')
            y += c->mm_deliver_by.by_trace;
        tag(c, "y;", y);
    }
    if (c->mm_delivery_flags != 0)
        tag_number(c, "*;", c->mm_delivery_flags);
    if (c->mm_8bit)
        tag(c, "8;", "", 0);
    tag(c, "u;", c->mm_username);
    if (c->mm_source_auth.length > 0)
        tag(c, "j;", c->mm_source_auth);
    // The channel name sits in a fixed-size array that may be padded with blanks and need not end
    // in NUL, so the scan stops at a blank, a NUL, CHANNEL_NAME_MAX or the array size, whichever
    // comes first.
    if (const mm_channel *src = c->mm_source_channel; src != nullptr) {
        int32_t n = 0;
        while (n < CHANNEL_NAME_MAX && n < static_cast<int32_t>(sizeof(ch_chancode)) && src->chancode[n] != ' ' &&
               src->chancode[n] != '\0')
            n++;
        tag(c, "c;", src->chancode, n);
    }
    if (c->mm_log_misc.transportinfo.length > 0)
        tag(c, "(;", c->mm_log_misc.transportinfo);
    if (c->mm_log_misc.applicationinfo.length > 0)
        tag(c, ");", c->mm_log_misc.applicationinfo);
    if (c->mm_source_system.length > 0)
        tag(c, "s;", c->mm_source_system);
    // An envelope id that came with the message wins. Otherwise the new id is used only for a
    // submit operation or when the source channel's smtp field is 0; in the remaining cases there
    // is no "i;" line.
    const vstring *id = nullptr;
    if (c->mm_original_envelope_id.length > 0)
        id = &c->mm_original_envelope_id;
    else if ((c->mm_source_channel != nullptr && c->mm_source_channel->smtp == 0) ||
             c->mm_operation_type == mm_operation_submit)
        id = &c->mm_new_envelope_id;
    if (id != nullptr && id->length > 0) {
        tag(c, "i;", *id);
        copyvstring(&c->mm_log_misc.envelopeid, id);
    } else {
        // Cleared so that the log data does not keep an id that this file does not carry.
        c->mm_log_misc.envelopeid.length = 0;
    }
    if (c->mm_message_id.length > 0)
        tag(c, "h;", c->mm_message_id);
    tag(c, "m;", c->mm_return_address);
}

// The lines of one recipient that has not been processed.
void recipient_lines(LOC_mmc_wtend *f, mm_address *a) {
    mm_context *c = f->context;
    override_line(c, "m;", a->envelope_from, f->previous_envelope_from);
    override_line(c, "t;", a->reply_to, f->previous_reply_to);
    override_line(c, "e;", a->errors_to, f->previous_errors_to);
    override_line(c, "w;", a->warnings_to, f->previous_warnings_to);
    override_line(c, "c;", a->comments, f->previous_comments);
    override_line(c, "u;", a->username, f->previous_username);
    override_line(c, "p;", a->priority, f->previous_priority);
    override_line(c, "s;", a->sensitivity, f->previous_sensitivity);
    override_line(c, "i;", a->importance, f->previous_importance);
    override_line(c, "q;", a->precedence, f->previous_precedence);
    override_line(c, "k;", a->deferred, f->previous_deferred);
    override_line(c, "x;", a->expiry, f->previous_expiry);
    override_line(c, "z;", a->header_from, f->previous_header_from);
    override_line(c, "o;", a->header_to, f->previous_header_to);
    // Compared by identity like the others, but written out here because this node type keeps its
    // text in addtag rather than val.
    if (a->header_addition != f->previous_header_addition) {
        if (a->header_addition != nullptr)
            tag(c, "y;", a->header_addition->addtag);
        else
            tag(c, "y;", "", 0);
        f->previous_header_addition = a->header_addition;
    }
    override_big(c, "<;", a->prefix_text, f->previous_prefix_text);
    override_big(c, ">;", a->suffix_text, f->previous_suffix_text);
    override_line(c, "v;", a->conversion_tag, f->previous_conversion_tag);
    for (int32_t k = 0; k < MM_SPAMFILTER_SLOTS; k++) {
        if (a->optin[k] == f->previous_optin[k])
            continue;
        // The tag is the slot number as a character, so slot 2 writes "2;".
        const char t[3] = {static_cast<char>('0' + k), ';', '\0'};
        if (a->optin[k] != nullptr)
            tag(c, t, a->optin[k]->val);
        else
            tag(c, t, "-", 1);
        f->previous_optin[k] = a->optin[k];
    }
    override_line(c, "&;", a->presence, f->previous_presence);
    override_line(c, "^;", a->addflag, f->previous_addflag);
    override_line(c, "%;", a->autosecretary, f->previous_autosecretary);
    override_line(c, "b;", a->bcc, f->previous_bcc);
    f->previous_full_bcc = a->full_bcc != 0;
    // Numbers are compared by value. The first recipient is compared with the starting values from
    // reset_previous, so one that matches them gets no line.
    if (a->delivery_receipt != f->previous_delivery_receipt)
        tag_number(c, "d;", a->delivery_receipt);
    f->previous_delivery_receipt = a->delivery_receipt;
    if (a->read_receipt != f->previous_read_receipt)
        tag_number(c, "r;", a->read_receipt);
    f->previous_read_receipt = a->read_receipt;
    if (a->delivery_flags != f->previous_delivery_flags)
        tag_number(c, "*;", a->delivery_flags);
    f->previous_delivery_flags = a->delivery_flags;
    if (a->sequence_number != f->previous_sequence_number)
        tag_number(c, "#;", a->sequence_number);
    f->previous_sequence_number = a->sequence_number;

    // Collects the original address in the form "type;address" for the log entry and for
    // current_orig_to. It stays empty when the recipient has no original address.
    vstring orig;
    orig.length = 0;
    if (a->original_address != nullptr) {
        // The type is a blank-padded array, so trailing blanks are dropped; an entirely blank type
        // gives n = 0 and no "type;" prefix.
        int32_t n = static_cast<int32_t>(sizeof a->original_address_type);
        while (n > 0 && a->original_address_type[n - 1] == ' ')
            n--;
        if (a->original_address->val.length > 0) {
            tag(c, "j;", a->original_address_type, n);
            // Only the "f;" line is shortened to MM_ORIGINAL_LINE_MAX; orig below takes the full
            // address.
            int32_t ol = a->original_address->val.length;
            tag(c, "f;", a->original_address->val.body, ol > MM_ORIGINAL_LINE_MAX ? MM_ORIGINAL_LINE_MAX : ol);
        }
        if (n > 0) {
            orve::cs_append(&orig, a->original_address_type, n);
            catchar(&orig, ';');
        }
        catvstring(&orig, &a->original_address->val);
    }
    vstring adr, inter;
    seg_text(&adr, a->val);
    seg_text(&inter, a->inter);
    // The intermediate address is written only when it differs from the current one. Lengths are
    // compared first, so memcmp runs only over bytes that both strings have.
    if (!(inter.length == adr.length && std::memcmp(inter.body, adr.body, static_cast<size_t>(adr.length)) == 0)) {
        if (c->mm_context_debug > 0)
            os_write_message("  Intermediate address: %v\n", &inter);
        tag(c, "h;", inter);
    }
    if (c->mm_context_debug > 0)
        os_write_message("  Current address: %v\n", &adr);
    // The untagged address line comes after all tag lines of this recipient.
    write_raw(c, adr.body, adr.length);

    // Length 0 means no address recorded yet and -1 means more than one. After a single recipient
    // current_to holds its address; the second one sets it to -1, and it stays there.
    if (f->current_to.length == 0)
        copyvstring(&f->current_to, &adr);
    else
        f->current_to.length = -1;
    // Unlike current_to, this survives several recipients as long as their original addresses are
    // the same text. The first different one sets the length to -1, which neither branch changes
    // again.
    if (f->current_orig_to.length == 0)
        copyvstring(&f->current_orig_to, &orig);
    else if (f->current_orig_to.length > 0 &&
             !(orig.length == f->current_orig_to.length &&
               std::memcmp(orig.body, f->current_orig_to.body, static_cast<size_t>(orig.length)) == 0))
        f->current_orig_to.length = -1;
    f->current_receivedfor = (a->logreceived & LOGRECEIVED_FOR) != 0;
    f->current_receivedfrom = (a->logreceived & LOGRECEIVED_FROM) != 0;

    const mm_channel *src = c->mm_source_channel;
    char blank[sizeof(ch_chancode)];
    std::memset(blank, ' ', sizeof blank);
    // Logs an 'E' entry from the source channel to the target. Without a source channel, a name of
    // blanks of the same size is passed in its place.
    log_queue_entry(src != nullptr ? src->chancode : blank, c->mm_real_channel->chancode, 'E', &c->mm_return_address,
                    &adr, &orig, c->mm_real_channel->logging != 0, &c->mm_log_entries, &c->mm_log_vstrings);
    // The fields that log_queue_entry takes no argument for are filled in afterwards on the last
    // entry of the list; nothing is done if the list is missing or empty.
    if (log_entry_type *e = c->mm_log_entries != nullptr ? c->mm_log_entries->last : nullptr; e != nullptr) {
        if (c->mm_diagnostic.length > 0)
            copysegstring(&e->diag, &c->mm_log_vstrings, &c->mm_diagnostic);
        if (a->filter != nullptr)
            copysegstring(&e->filter, &c->mm_log_vstrings, &a->filter->val);
        e->delivery_receipts = a->delivery_receipt;
    }
}

// Sets the starting point for the comparisons in recipient_lines. It has to run once per file,
// before the first recipient, or values from an earlier file would suppress lines needed in this
// one.
void reset_previous(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    f->current_to.length = f->current_orig_to.length = 0;
    f->current_receivedfor = f->current_receivedfrom = true;
    // With null as the starting value, a first recipient without an override writes no line for
    // it.
    f->previous_envelope_from = f->previous_reply_to = f->previous_errors_to = f->previous_warnings_to = nullptr;
    f->previous_comments = f->previous_username = f->previous_priority = f->previous_sensitivity = nullptr;
    f->previous_importance = f->previous_precedence = f->previous_deferred = f->previous_expiry = nullptr;
    f->previous_header_from = f->previous_header_to = f->previous_conversion_tag = f->previous_bcc = nullptr;
    f->previous_presence = f->previous_autosecretary = f->previous_addflag = nullptr;
    for (auto &o : f->previous_optin)
        o = nullptr;
    f->previous_prefix_text = f->previous_suffix_text = nullptr;
    f->previous_header_addition = nullptr;
    f->previous_header_trim = nullptr;
    f->previous_full_bcc = false;
    f->previous_read_receipt = 0;
    f->previous_sequence_number = 0;
    f->previous_delivery_receipt = MM_DEFAULT_DELIVERY_RECEIPT;
    // Starts from the message-level flags, which message_lines has already written if nonzero.
    // With message flags 4, a first recipient with 4 writes nothing and one with 0 writes "*;0".
    f->previous_delivery_flags = c->mm_delivery_flags;
}

} // namespace

// Picks the channel, creates the file, then writes envelope, header and text in that order before
// registering the file. The recipient list is consumed as it is written, so it is empty after the
// loop.
void mm_wtend_deferred_copy(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (c->mm_context_debug > 0)
        os_write_message("  Writing deferred entry.\n");
    const int32_t bs = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    int64_t n = static_cast<int64_t>(c->mm_message_size.bytes) + c->mm_header_size.bytes + 2;
    // Whole blocks are scaled to 512-byte units, loose bytes are added, and the truncated result
    // is raised by one. With bs = 1024, 4 blocks and 152 bytes: 4 * 2 + 0.3 = 8.3, so 9. Without
    // blocks, 1500 bytes give 2 + 1 = 3.
    if (bs > 1)
        f->block_estimate = static_cast<int32_t>(
                                (static_cast<double>(c->mm_message_size.blocks) + c->mm_header_size.blocks) *
                                    (bs / static_cast<double>(BLOCK_ESTIMATE_UNIT)) +
                                static_cast<double>(n) / BLOCK_ESTIMATE_UNIT) +
                            1;
    else
        f->block_estimate = static_cast<int32_t>(n / BLOCK_ESTIMATE_UNIT) + 1;
    mm_channel *target = channel_index_to_ptr(static_cast<int16_t>(c->mm_expand_channel_index));
    // Falls back to the reprocess channel of the master table when the expansion channel index
    // leads to no channel.
    if (target == nullptr && mm_master_table != nullptr)
        target = channel_index_to_ptr(static_cast<int16_t>(mm_master_table->reprocess_channel_index));
    if (target == nullptr) {
        // No channel to hold the deferred recipients: a queue failure, never a silent loss.
        if (f->error_type != mm_wtend_queue_error && f->error_adr.length > 0)
            catvstrings(&f->error_adr, "; ");
        else if (f->error_adr.length > 0)
            catvstrings(&f->error_adr, ", ");
        catvstrings(&f->error_adr, "no channel for deferred recipients");
        f->error_type = mm_wtend_queue_error;
        return;
    }
    // Must be set before the recipients are written, because recipient_lines logs this channel's
    // name as the destination.
    c->mm_real_channel = target;
    c->mm_real_channel_index = static_cast<sy_tableindex>(channel_ptr_to_index(target));
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    // Stays -1 when sensitivity logging is off or there is no master table.
    f->sensitivity = -1;
    if (mm_master_table != nullptr && mm_master_table->log_sensitivity != 0) {
        f->sensitivity = he_get_sensitivity(h);
        if (c->mm_context_debug > 1)
            os_write_message("  Reprocessing sensitivity value determined to be: %d\n", f->sensitivity);
    }
    // The priority comes from the header and is then passed through mm_fix_priority for the target
    // channel. Both steps precede message_lines, which writes the result as "p;".
    c->mm_log_misc.priority = he_get_priority(h);
    mm_fix_priority(target, f);
    if (c->mm_context_debug > 1)
        os_write_message("  Reprocessing priority value determined to be: %d\n", c->mm_log_misc.priority);
    std::memset(f->expiry_date, ' ', sizeof f->expiry_date);
    std::memset(c->mm_actual_deferred_delivery, ' ', sizeof c->mm_actual_deferred_delivery);
    int32_t subdir = 0, e1 = 0, e2 = 0;
    if (!mmc_create_message(c, target, c->mm_held ? 1 : 0, f->block_estimate, &subdir, &e1, &e2)) {
        mm_wtend_record_create_failure(f, c->mm_wadr_deferred, e1, e2);
        return;
    }
    message_lines(f);
    reset_previous(f);
    int32_t count = 0;
    while (c->mm_wadr_deferred != nullptr) {
        mm_address *a = c->mm_wadr_deferred;
        count++;
        if (a->processed == 0)
            recipient_lines(f, a);
        // The link is read before the node is freed. Moving the list head first also means it
        // never points at a freed node.
        c->mm_wadr_deferred = a->link;
        mm_free_address(c, a);
    }
    separator(f);
    f->current_receivedfrom = false;
    // Built only after the loop, since f then carries what the recipients left in current_to,
    // current_orig_to and current_receivedfor. current_receivedfrom is forced to false just
    // before, whatever the last recipient asked for.
    mmc_build_received(h, c, false, f, nullptr);
    const mm_channel *src = c->mm_source_channel;
    he_write_aligned_header(h, LINE_LENGTH, LINE_INCREMENT, 0, nullptr,
                            src != nullptr ? &src->header_read_options : nullptr, c, line_writer);
    // The empty line that ends the header; without it the first text lines would be read as header
    // lines.
    write_raw(c, "", 0);
    // Must come before the loop, which then reads the message text line by line until mmc_get_line
    // returns MM_END_OF_TEXT or above.
    mmc_reset_line(c);
    const bigvstring *line = nullptr;
    while (mmc_get_line(c, &line) < MM_END_OF_TEXT)
        write_raw(c, line->body, line->length);
    separator(f);
    mmc_close_line(c, MM_QUEUE_OUTPUT);
    // Tested once, after the close, so it covers every write to this file.
    if (c->mm_output_error) {
        // The introductory words are written only for the first queue error; later ones add just
        // the file name, as in "error writing queue file A, B". Text from another error type is
        // kept in front, followed by "; ".
        if (f->error_type != mm_wtend_queue_error) {
            if (f->error_adr.length > 0)
                catvstrings(&f->error_adr, "; ");
            catvstrings(&f->error_adr, "error writing queue file ");
            f->error_type = mm_wtend_queue_error;
        } else {
            catvstrings(&f->error_adr, ", ");
        }
        catvstring(&f->error_adr, &c->mm_filename);
        // Cleared so that this failure is not taken for one of the next file written with the same
        // context.
        c->mm_output_error = false;
        return;
    }
    f->message_sent = true;
    mm_size_record size{};
    size.bytes = c->mm_part_size.bytes + c->mm_header_size.bytes + 2;
    size.blocks = c->mm_part_size.blocks + c->mm_header_size.blocks;
    // Carries whole blocks out of the byte count: with bs = 1024, 4 blocks and 1202 bytes become 5
    // blocks and 178 bytes.
    if (bs > 1 && size.bytes >= bs) {
        size.blocks += size.bytes / bs;
        size.bytes %= bs;
    }
    // Reached only when the file was written without an output error, so neither the registration
    // nor the wake-up refers to a failed file.
    mm_register_file(f, subdir, &c->mm_username, count, c->mm_held, &size, &c->mm_message_id);
    mm_wake_real_channel(f, count, 1, false);
}
