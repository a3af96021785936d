/* copies.cpp - the copy stage of the completion: per channel (last of the table first) the
 * alternate channel and priority, the bitbucket receipts, the copy set-up, the split of the
 * channel's recipients into queue copies, the writing of each copy (fragmented into
 * message/partial parts when it exceeds the channel's limits), its queue-cache entry and log
 * records, and the channel's job-controller wake-up.
 *
 * Functions: mm_wtend_copies (the stage), mm_take_previous_values and mm_recipient_values_split
 * (shared with the terminal broadcast), and file-local steps.
 *
 * A copy is acknowledged only through the writer's close (flush, data sync when mm_fsync,
 * checked close, rename, directory sync); a failure there removes the file and sets
 * error_type 1. A copy that cannot be created ends the channel's copies; the files already
 * made are registered and woken.
 *
 * Split tests, in order: single, addrsperfile, single_system host, envelope from, reply-to,
 * errors-to, warnings-to, comments, username, priority, sensitivity, importance, precedence,
 * deferred, expiry, header from, header to, prefix, suffix, conversion tag, header addition,
 * header trim, bcc, full bcc, delivery receipt, read receipt, sequence number, force single,
 * holdit, addflag. The addflag test is needed because the queue reader keeps an addflag tag
 * for the recipients that follow it, and the writer writes the tag only for recipients that
 * have one: a recipient without an addflag after one with must start a new file.
 *
 * Each copy's header is the header instance of instance.cpp (rewritten for the destination
 * channel, led by this hop's Received). Before the copy set-up of channels 3 and up the filter
 * results of their addresses are carried out (actions.cpp); the lists of channels 1 and 2 that
 * those actions built are not flattened again. For the local channel of a SEND, SAML or SOML
 * submission the terminal broadcast (broadcast.cpp) runs before the copies are cut, and the
 * recipients it settled (processed) get none. When the channel's conversion settings
 * (conversions.cpp) ask for the line conversion engine, the engine converts that header and
 * produces every body line of the copy; a conversion that cannot even convert the header leaves
 * the copy as stored. Converted lines longer than a queue-file line are written as several
 * lines, never cut. At the end of each envelope the copy's list prefix and suffix texts are
 * handed to the first text part of the message description, where the engine writes them.
 */
#include "complete/complete.h"
#include "complete/conversions.h"
#include "complete/filters.h"

#include "config/channel.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/search.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "mime/line_convert.h"
#include "os/osmsg.h"
#include "os/queuecache.h"
#include "os/unique.h"
#include "net/jbc.h"
#include "rewrite/conversion.h"
#include "rewrite/hostlookup.h"
#include "rewrite/mapping.h"
#include "submit/addrtree.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "submit/recipient.h"
#include "syntax/header_output.h"
#include "syntax/headerstruct.h"

#include <orve/os_environment.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

constexpr int32_t NO_LIMIT = 2147483647;
// Positions in the 1-based channel table. mm_wtend_copies sends position 1 to bitbucket(), which
// makes no queue files, and runs the filter actions only for positions above 2.
constexpr int32_t BITBUCKET_CHANNEL = 1, FILTER_DISCARD_CHANNEL = 2;
// Bits of a recipient's logreceived field. The first two decide whether the copy's Received field
// may name the recipient and the sender. The third holds the copy.
constexpr int32_t LOGRECEIVED_FOR = 1, LOGRECEIVED_FROM = 2, LOGRECEIVED_HELD = 4;
constexpr int32_t DELIVERY_FLAG_SINGLE = 16;
constexpr int32_t RECEIPT_SUCCESS = 8;
constexpr int32_t LOCALBEHAVIOR_STRIP_ROUTE = 32;
constexpr int32_t LOGHEADER_ANY = 3;
constexpr int32_t UNIQUE_PART_CHARS = 16;
constexpr int32_t QUEUE_CACHE_JOB_CONTROLLER = 2;
constexpr int32_t PENDING_IGNORE_STEP = 1000;
constexpr int32_t PRIORITY_STEP = 1000;
constexpr int32_t WAKE_POLL = 16;
constexpr int32_t PART_LINE_LENGTH = 80, PART_LINE_INCREMENT = 20;
constexpr int32_t BLOCK_ESTIMATE_UNIT = 512;

// Does the queue-cache call of put_cache_entry. mm_set_put_outbound_routine can replace it but
// puts the default back when given nil, so the pointer can be called without a test.
mm_put_outbound_routine put_outbound = os_mm_put_outbound;

int32_t debug_of(const mm_context *c) { return c->mm_context_debug; }
// Without a master table a block is one byte. add_size then carries nothing into blocks, and sizes
// stay wholly in bytes.
int32_t block_size() { return mm_master_table != nullptr ? mm_master_table->block_size : 1; }

// Copies the s.length bytes that start at offset base of the shared node into out. A segment with
// no node or no length gives an empty text, so callers need not test for either.
void seg_text(vstring *out, const segstring &s) {
    out->length = 0;
    if (s.link != nullptr && s.length > 0)
        orve::cs_set(out, s.link->val.body + s.base, s.length);
}

// Compares the texts and not the nodes, so equal host names stored in different places match. Two
// empty segments are equal, and vstringequal is called only for texts of the same non-zero length.
bool seg_equal_ci(const segstring &a, const segstring &b) {
    vstring x, y;
    seg_text(&x, a);
    seg_text(&y, b);
    return x.length == y.length && (x.length == 0 || vstringequal(&x, 0, &y, 0));
}

// Adds to a size and carries whole blocks out of the byte count, so that bytes stays between -b
// and b. With a block size of 1024, 1000 bytes plus 100 become one block and 76 bytes. The
// division rounds towards zero, so negative amounts, used to take a line back, carry the same way.
// A size may therefore hold positive blocks with negative bytes.
void add_size(mm_size_record *s, int32_t bytes, int32_t lines) {
    int32_t b = block_size();
    s->bytes += bytes;
    s->lines += lines;
    if (b >= 2 && (s->bytes >= b || s->bytes <= -b)) {
        s->blocks += s->bytes / b;
        s->bytes %= b;
    }
}

// The block counts are added directly and the byte counts go through add_size, so two partly
// filled blocks that together make a full one are carried.
mm_size_record sum(const mm_size_record &a, const mm_size_record &b) {
    mm_size_record r = a;
    r.blocks += b.blocks;
    add_size(&r, b.bytes, b.lines);
    return r;
}

// Gives an empty header store whose entries all start nil. Running out of memory ends the process,
// so callers do not test the result. The caller owns the store and gives it back through
// free_header.
he_line_buffer **new_header() {
    auto **h = static_cast<he_line_buffer **>(std::calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
    if (h == nullptr)
        std::abort();
    he_init_header(h);
    return h;
}

// Takes the pointer by reference and clears it, so a second call on the same store does nothing.
// write_copies relies on that when a copy has failed, and also when no fragment header was ever
// made.
void free_header(he_line_buffer **&h) {
    if (h == nullptr)
        return;
    he_dispose_header(h);
    std::free(h);
    h = nullptr;
}

// Moves every line of type t from one header store to another.
void move_type(he_header from, he_header to, int32_t t) {
    he_line_buffer *first = from[t];
    if (first == nullptr)
        return;
    // The type's entry is emptied before the lines are unlinked from the old store, and they are
    // woven into the new one only after they hang in its list. A line must not be reachable from
    // both stores, since each store disposes of its own lines.
    from[t] = nullptr;
    he_unweave_lines(first, from);
    he_line_buffer *last = to[t];
    if (last == nullptr) {
        to[t] = first;
        first->lprev = nullptr;
    } else {
        // The moved lines go behind those already there, so the order of repeated fields is kept.
        while (last->lnext != nullptr)
            last = last->lnext;
        last->lnext = first;
        first->lprev = last;
    }
    he_weave_lines(first, to, false);
}

// Tells which fields belong to the enclosed message and not to the message/partial wrapper when a
// copy is fragmented. The first test is a range over header type numbers, so it depends on the
// content types lying together in the enumeration. A type added between its two ends becomes an
// enclosed field as well.
bool enclosed_type(int32_t t) {
    return (t >= he_content_access_control && t <= he_content_type) || t == he_contentother ||
           t == he_encrypted || t == he_message_id || t == he_disposition_notification_to;
}

// Output routine handed to the header writers, with the context as its opaque argument. The line
// is copied into a local buffer with some room behind the text, and a longer line is cut to fit.
// It reports success in every case, because a write error shows only in mm_output_error after the
// file is closed.
rp_replyval queue_line_writer(void *icontext, const bigvstring *line) {
    char buf[MM_LINE_MAX + 4];
    int32_t n = line->length > MM_LINE_MAX + 1 ? MM_LINE_MAX + 1 : (line->length > 0 ? line->length : 0);
    std::memcpy(buf, line->body, static_cast<size_t>(n));
    mmc_write_line(static_cast<mm_context *>(icontext), MM_QUEUE_OUTPUT, buf, n);
    return MM_WTEND_OK;
}

// Writes one line of at most MM_LINE_MAX bytes and drops the rest. Body text must therefore come
// through write_stored, which divides long lines first. A length of zero or less writes an empty
// line.
void write_text_line(mm_context *c, const char *p, int32_t n) {
    char buf[MM_LINE_MAX + 4];
    if (n > MM_LINE_MAX)
        n = MM_LINE_MAX;
    std::memcpy(buf, p, static_cast<size_t>(n > 0 ? n : 0));
    mmc_write_line(c, MM_QUEUE_OUTPUT, buf, n > 0 ? n : 0);
}

// Writes the line that ends a section of the queue file: two marker bytes, then the message's raw
// boundary marker. write_envelope uses it after the recipients, and write_copies after the body.
void write_separator(LOC_mmc_wtend *f) {
    char buf[2 + sizeof f->boundary_marker_raw.body];
    buf[0] = MM_SEPARATOR_BYTE;
    buf[1] = MM_ENVELOPE_END_BYTE;
    int32_t n = f->boundary_marker_raw.length > 0 ? f->boundary_marker_raw.length : 0;
    std::memcpy(buf + 2, f->boundary_marker_raw.body, static_cast<size_t>(n));
    write_text_line(f->context, buf, n + 2);
}

// A recipient's shared text node as a part text; length -1 (no change) for none. Only the
// node's own text counts: its link chains the submission's pool of shared texts.
void part_text(const bigvstringl *node, bigvstring *out) {
    if (node == nullptr)
        out->length = -1;
    else
        copybigvstring(out, &node->val);
}

// The part of the description that takes the list texts: the first text part (the engine
// writes additions only into text), else the first part; nil without a description.
da_describe *list_text_part(mm_context *c) {
    // A part with no recorded content type counts as text, as MIME defaults to text. The length
    // must be exactly 4 besides matching in any case, so a longer type name that merely begins
    // with those letters does not qualify.
    for (da_describe *d = c->mm_describe_first; d != nullptr; d = d->next)
        if (d->is_structured == da_part_monolithic &&
            (d->ctype.length <= 0 || (d->ctype.length == 4 && strncasecmp(d->ctype.body, "TEXT", 4) == 0)))
            return d;
    return c->mm_describe_first;
}

// The copy's list prefix and suffix texts (those of the recipients it holds, which the split
// tests keep equal) become the texts that the line engine writes around the message's first
// text part. They are set for every copy, so a copy without texts clears those of the one
// before; with f nil they are cleared, so that no later user of the description (the next
// channel's broadcast, a notice) writes them.
void list_texts_to_first_part(mm_context *c, const LOC_mmc_wtend *f) {
    da_describe *first = list_text_part(c);
    if (first == nullptr) return;
    part_text(f != nullptr ? f->previous_prefix_text : nullptr, &first->new_prefix_text);
    part_text(f != nullptr ? f->previous_suffix_text : nullptr, &first->new_suffix_text);
}

// The trimming options of the channel the file is queued to. mm_real_channel_index is 1-based and
// the option array 0-based, hence the subtraction. An index outside the used part of the table
// gives nil, and the header is then written without trimming options.
const he_header_options *trim_options(const mm_context *c) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->headertrimused == 0 || m->channel_headertrim_options == nullptr ||
        c->mm_real_channel_index < 1 || c->mm_real_channel_index > static_cast<uint32_t>(m->channel_table_use))
        return nullptr;
    return m->channel_headertrim_options[c->mm_real_channel_index - 1];
}

void write_header(mm_context *c, he_header h) {
    // Line length and alignment come from the destination channel, while trim_options looks at the
    // real channel. The two differ when copy_setup has redirected the copy to the defragmentation
    // channel.
    const mm_channel *d = c->mm_destination_channel;
    // A field that the copy did not change keeps the lines it came with (a relayed copy keeps
    // them; the instance of any other operation type has dropped them).
    orve::he_write_kept_header(h, d->headerlinelength, d->headerlineincrement, d->headerlabelalignment,
                               trim_options(c),
                               c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr,
                               c, queue_line_writer);
}

// The domain of generated identifiers.
void id_domain(vstring *out) {
    // The configured domain comes first, then the official host name of the local channel. With
    // neither, the text is empty. It serves both the new message ids and the id shared by the
    // parts of a fragmented copy.
    if (mm_master_table != nullptr && mm_master_table->id_domain.length > 0)
        copyvstring(out, &mm_master_table->id_domain);
    else if (mm_local_channel != nullptr)
        copyvstring(out, &mm_local_channel->official_hostname);
    else
        out->length = 0;
}

// catchancode appends, so the text is emptied first.
void chan_text(vstring *out, const mm_channel *chan) {
    out->length = 0;
    catchancode(out, static_cast<int32_t>(sizeof(ch_chancode)), chan->chancode);
}

// ---- per-copy state ----

struct copy_state {
    mm_address *ptrsave = nullptr; // first recipient of the current copy
    mm_address *next = nullptr;    // the recipient that ended the envelope
    // file_address_count starts again with each file and drives the addrsperfile split. The other
    // two run over the whole channel and decide how many jobs wake_channel asks for.
    int32_t file_address_count = 0, channel_address_count = 0, file_count = 0;
    // header_generated stays true through the parts of one copy, so that the header instance is
    // built and converted once only. body_line_valid means that mm_body_line holds a line that was
    // read but did not fit the last part, and that must open the next one.
    bool header_generated = false, body_line_valid = false;
    // Number of the fragment being written, counted from 1. It is 0 for an unfragmented copy and
    // is set back to 0 for the last fragment, which is what ends the loop over the parts.
    int32_t partial_part = 0;
    vstring part_id{};
    // Fields of the enclosed message while a copy is being fragmented, nil otherwise. Made by
    // start_partial and freed by write_copies at the end of the copy.
    he_line_buffer **partial_header = nullptr;
    // Entry 1 is the size of the copy's full header, entry 2 that of the header of the current
    // fragment. header_index selects the one that counts for the file being written.
    mm_size_record header_size[3]{};
    int32_t header_index = 1;
    // Body already written in earlier parts of this copy. Subtracted from the whole message size,
    // it tells whether the rest fits into one last part.
    mm_size_record message_size{};
    int32_t subdir = 0;
    vstring previous_username{};
    mm_copy_conversion conv{};
    da_line_context lc{};
    bool engine_open = false; // lc holds a running conversion of the current copy
};

int32_t engine_read_line(void *icontext, bigvstring *line) { return mmci_read_line(icontext, line); }
int32_t engine_reset_line(void *icontext) { return mmci_reset_line(icontext); }

// Can be called whether or not a conversion is running. The envelope list is disposed of here
// because start_engine gave the engine a copy of its own.
void end_engine(copy_state &s) {
    if (!s.engine_open)
        return;
    da_line_end(&s.lc);
    dispose_bigvstringl_list(&s.lc.envelope_to_over);
    s.engine_open = false;
}

// Copies the nodes together with their texts and keeps their order. The engine needs its own list
// because write_copy_header disposes of mm_envelope_to_over right after the header is built, while
// the engine goes on through the body. A nil list gives nil.
bigvstringl *copy_chain(const bigvstringl *from) {
    bigvstringl *first = nullptr, **tail = &first;
    for (; from != nullptr; from = from->link) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        n->val = from->val;
        *tail = n;
        tail = &n->link;
    }
    return first;
}

// Starts the engine on the copy's header instance; false (engine ended) when the header could
// not be converted.
bool start_engine(LOC_mmc_wtend *f, copy_state &s) {
    mm_context *c = f->context;
    const mm_channel *d = c->mm_destination_channel;
    const mm_channel *src = c->mm_source_channel;
    const mm_channel *real = c->mm_real_channel;
    const mm_master_record *m = mm_master_table;
    if (debug_of(c) > 0)
        os_write_message("  Converting header.\n");
    // The context is reused for one copy after another, so it is cleared to keep settings of the
    // previous conversion out of this one.
    std::memset(static_cast<void *>(&s.lc), 0, sizeof s.lc);
    // The headers of enclosed messages are rewritten when the destination channel rewrites inner
    // headers, when the real channel trims them, or when the message is marked as 8-bit.
    const bool ihr = d->rewriteinner != 0 || (real != nullptr && real->innertrim != 0) || c->mm_8bit;
    da_line_init(&s.lc, c, engine_reset_line, engine_read_line, mm_da_rewrite_header, mm_pumpvstring,
                 mm_find_and_apply_mapping, f->instance_header, c->mm_describe_first, s.conv.merge_first,
                 m != nullptr ? m->max_mime_levels : 0, m != nullptr ? m->max_mime_parts : 0,
                 c->mm_describe_first != nullptr ? d->linelength : 0, s.conv.line_length, d->eightbit,
                 &f->default_charset7_name, &f->default_charset8_name, &f->default_charsetesc_name,
                 src != nullptr ? src->charset7.index : 0, src != nullptr ? src->charset8.index : 0,
                 src != nullptr ? src->charsetesc.index : 0, ihr,
                 c->mm_use_da_message_handling + 256 * (src != nullptr ? src->headerstrictness : 0),
                 c->mm_use_da_multipart_handling, c->mm_use_da_vostrel ? 1 : 0,
                 src != nullptr && src->interpret_encoding != 0, s.conv.line_format, s.conv.line_encoding,
                 s.conv.line_modes, &d->control, src != nullptr ? &src->header_read_options : nullptr,
                 c->mm_context_debug - 3);
    // These values are not among the arguments of da_line_init, so they are stored in the context
    // after it and before the first conversion call, which already works on the header.
    s.lc.hlinelength = d->headerlinelength;
    s.lc.hlineincrement = d->headerlineincrement;
    s.lc.hlabelalignment = d->headerlabelalignment;
    s.lc.envelope_to_text = c->mm_envelope_to_text;
    s.lc.envelope_to_over = copy_chain(c->mm_envelope_to_over);
    copyvstring(&s.lc.envelope_from, &c->mm_mapped_return_address);
    // Set before the first conversion call, so that end_engine also cleans up when the header
    // turns out not to be convertible.
    s.engine_open = true;
    bigvstring &line = c->mm_body_line;
    line.length = 0;
    // mm_part_size is to count output only. The engine reads stored lines during the call, so the
    // value is put back afterwards.
    const mm_size_record kept = c->mm_part_size;
    const int32_t r = da_line_convert(&s.lc, c, engine_read_line, mm_da_rewrite_header, mm_pumpvstring, &line);
    c->mm_part_size = kept;
    // Only this result means that the header instance is converted and the body lines are ready to
    // follow. With any other result the engine is closed and the stored text rewound, since the
    // engine may have read part of it. The body is then copied from its beginning.
    if (r == DA_LINE_HEADER_FINAL)
        return true;
    if (debug_of(c) > 0)
        os_write_message("  Header conversion failed (%d); copy written unconverted.\n", r);
    end_engine(s);
    mmc_reset_line(c);
    return false;
}


// Skips recipients that were settled earlier, for example by the terminal broadcast. The argument
// itself is a candidate, so a caller that wants to move on passes the link of the current
// recipient.
mm_address *next_pending(mm_address *a) {
    while (a != nullptr && a->processed != 0)
        a = a->link;
    return a;
}

// A recipient is held when the whole message is held or when its own flag says so. A nil recipient
// asks about the message alone.
bool held_of(const mm_context *c, const mm_address *a) {
    return c->mm_held || (a != nullptr && (a->logreceived & LOGRECEIVED_HELD) != 0);
}

// Takes the values of the recipient just written as the standard for the next split test. The
// username is also kept as text, because register_copy needs it after the envelope is done. An
// empty text there makes it fall back to the submission's username.
void remember(LOC_mmc_wtend *f, copy_state &s, const mm_address *p) {
    mm_take_previous_values(f, p);
    if (p->username != nullptr)
        copyvstring(&s.previous_username, &p->username->val);
    else
        s.previous_username.length = 0;
}

// A missing addflag and an empty one count as equal. Otherwise the bytes must match exactly,
// including case.
bool addflag_equal(const vstringl *a, const vstringl *b) {
    if (a == b)
        return true;
    int32_t la = a != nullptr ? a->val.length : 0, lb = b != nullptr ? b->val.length : 0;
    if (la != lb)
        return false;
    return la == 0 || std::memcmp(a->val.body, b->val.body, static_cast<size_t>(la)) == 0;
}

// The first split test that holds for the next recipient `p`, or nil.
const char *split_reason(LOC_mmc_wtend *f, const copy_state &s, const mm_address *p) {
    const mm_context *c = f->context;
    const mm_channel *real = c->mm_real_channel;
    if (real->multiplicity == single_)
        return "  Single split.\n";
    // The count already includes the recipient just written, hence the test for equality. With
    // addrsperfile 2 and two recipients in the file, the third starts a new one.
    if (s.file_address_count >= real->addrsperfile)
        return "  Addrsperfile split.\n";
    if (real->multiplicity == single_system && !seg_equal_ci(f->previous_host, p->host))
        return "  Single_sys split.\n";
    if (const char *why = mm_recipient_values_split(f, p); why != nullptr)
        return why;
    // A file is created either held or not held as a whole, so recipients of both kinds cannot
    // share one.
    if (f->previous_holdit != held_of(c, p))
        return "  Holdit split.\n";
    if (!addflag_equal(f->previous_addflag, p->addflag))
        return "  Addflag split.\n";
    return nullptr;
}

// Writes the envelope of one copy (or one part of it); false when the file was not created.
bool write_envelope(LOC_mmc_wtend *f, copy_state &s) {
    mm_context *c = f->context;
    // A fragmented copy comes through here once for each part. ptrsave does not move between
    // parts, so every part repeats the same recipients, and s.next ends up at the same place.
    mm_address *ptr = s.ptrsave;
    int32_t e1 = 0, e2 = 0;
    if (!mmc_create_message(c, c->mm_real_channel, held_of(c, ptr) ? 1 : 0, f->block_estimate, &s.subdir, &e1, &e2)) {
        mm_wtend_record_create_failure(f, ptr, e1, e2);
        return false;
    }
    // Counted as soon as the file exists. write_copies takes it back when the close fails.
    s.file_count++;
    if (debug_of(c) > 0)
        os_write_message("  Message file %v created.\n", &c->mm_filename);
    mmc_message_envelope_begin(c, ptr);
    c->mm_envelope_to_text.length = 0;
    dispose_bigvstringl_list(&c->mm_envelope_to_over);
    s.file_address_count = 0;
    f->current_to.length = f->current_orig_to.length = 0;
    // The state that the recipient writer works from starts afresh in each file. A receipt setting
    // or an addflag carried over from the previous file would describe tags that this file does
    // not contain.
    f->current_receivedfor = f->current_receivedfrom = true;
    f->previous_delivery_receipt = MM_DEFAULT_DELIVERY_RECEIPT;
    f->previous_delivery_flags = c->mm_delivery_flags;
    f->previous_addflag = nullptr;
    const bool strip = (c->mm_destination_channel->localbehavior & LOCALBEHAVIOR_STRIP_ROUTE) != 0;
    s.next = nullptr;
    while (ptr != nullptr) {
        vstring current_address;
        current_address.length = 0;
        f->current_inter.length = 0;
        mmc_message_envelope_recipient(c, ptr, &f->previous_delivery_receipt, &f->previous_delivery_flags,
                                       f->previous_addflag, &current_address, &f->current_to, &f->current_orig_to,
                                       &f->current_inter);
        f->current_receivedfor = (ptr->logreceived & LOGRECEIVED_FOR) != 0;
        f->current_receivedfrom = (ptr->logreceived & LOGRECEIVED_FROM) != 0;
        s.channel_address_count++;
        s.file_address_count++;
        // Removes a source route from the front of the address. In "@a:u@b" the first colon is at
        // offset 2 and the last @ at offset 4, so 3 bytes go and "u@b" remains. Without a colon,
        // or with the colon behind the last @ as in "@a:u", the address stays as it is. The search
        // for the last @ cannot fail, because the first byte is one.
        if (strip && f->current_inter.length > 0 && f->current_inter.body[0] == '@') {
            const char *colon = static_cast<const char *>(
                std::memchr(f->current_inter.body, ':', static_cast<size_t>(f->current_inter.length)));
            const char *at = nullptr;
            for (int32_t i = f->current_inter.length - 1; i >= 0 && at == nullptr; i--)
                if (f->current_inter.body[i] == '@')
                    at = f->current_inter.body + i;
            if (colon != nullptr && colon <= at) {
                auto j = static_cast<int32_t>(colon - f->current_inter.body) + 1;
                std::memmove(f->current_inter.body, f->current_inter.body + j,
                             static_cast<size_t>(f->current_inter.length - j));
                f->current_inter.length -= j;
            }
        }
        // Collects the recipients of this file. The collected text is there for the header
        // instance, and start_engine copies it for the conversion.
        append_vstring(&f->current_inter, &c->mm_envelope_to_text, &c->mm_envelope_to_over, true);
        // Must come after the recipient is written and before split_reason, which compares the
        // next recipient with the values stored here.
        remember(f, s, ptr);
        mm_address *nx = next_pending(ptr->link);
        if (nx == nullptr) {
            if (debug_of(c) > 2)
                os_write_message("  Address list exhausted.\n");
            break;
        }
        if (const char *why = split_reason(f, s, nx); why != nullptr) {
            if (debug_of(c) > 2)
                os_write_message("%s", why);
            // The recipient that did not fit opens the next copy. When the list runs out instead,
            // s.next stays nil and ends the loop in write_copies.
            s.next = nx;
            break;
        }
        ptr = nx;
    }
    write_separator(f);
    if (debug_of(c) > 0)
        os_write_message("  End of envelope.\n");
    list_texts_to_first_part(c, f);
    return true;
}

// Builds the content type of one fragment and replaces the field if it is there already. The total
// is given only for the last part, where the part's own number is the count: the third of three
// ends in number=3; total=3.
void partial_content_type(LOC_mmc_wtend *f, copy_state &s, bool total) {
    char tail[64];
    vstring ct;
    initstrings(&ct, "message/partial; id=\"");
    catvstring(&ct, &s.part_id);
    std::snprintf(tail, sizeof tail, "\"; number=%d", s.partial_part);
    catvstrings(&ct, tail);
    if (total) {
        std::snprintf(tail, sizeof tail, "; total=%d", s.partial_part);
        catvstrings(&ct, tail);
    }
    he_add_vstring_header(&ct, he_content_type, he_content_type, HE_ADD_REPLACE, f->instance_header);
}

// Each fragment is a message of its own and needs its own id. The id of the original message waits
// in partial_header meanwhile.
void new_message_id(he_header h) {
    vstring id, dom;
    initstrings(&id, "<");
    catuniquestring(&id);
    catvstrings(&id, "@");
    id_domain(&dom);
    catvstring(&id, &dom);
    catvstrings(&id, ">");
    he_add_vstring_header(&id, he_message_id, he_message_id, HE_ADD_REPLACE, h);
}

// Divides the header instance in two at the start of fragmentation. The fields of the enclosed
// message move to partial_header, and the rest stays in instance_header as the outer header of
// each part. It runs once per copy, so that the parts share the id built here.
void start_partial(LOC_mmc_wtend *f, copy_state &s) {
    mm_context *c = f->context;
    if (debug_of(c) > 0)
        os_write_message("  Building initial message/partial header.\n");
    s.part_id.length = 0;
    catuniquestring(&s.part_id);
    // The unique text is shortened before the domain is added, so the cut cannot touch the domain.
    if (s.part_id.length > UNIQUE_PART_CHARS)
        s.part_id.length = UNIQUE_PART_CHARS;
    catvstrings(&s.part_id, "@");
    vstring dom;
    id_domain(&dom);
    catvstring(&s.part_id, &dom);
    s.partial_header = new_header();
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
        if (enclosed_type(t))
            move_type(f->instance_header, s.partial_header, t);
    // The subject is copied and not moved, so it appears in the outer header of each part as well
    // as in the enclosed header.
    for (he_line_buffer *l = f->instance_header[he_subject]; l != nullptr; l = l->lnext) {
        he_line_buffer *copy = nullptr;
        he_copy_line(&copy, l, copy_over, nullptr);
        if (copy != nullptr)
            orve::he_append_line(copy, s.partial_header, nullptr);
    }
    // The message's own MIME-Version goes with the enclosed fields. The outer header then gets a
    // new one, because message/partial is itself a MIME type.
    move_type(f->instance_header, s.partial_header, he_mime_version);
    vstring one;
    initstrings(&one, "1.0");
    he_add_vstring_header(&one, he_mime_version, he_mime_version, HE_ADD_REPLACE, f->instance_header);
}

// Header of the copy or of one part of it.
void write_copy_header(LOC_mmc_wtend *f, copy_state &s) {
    mm_context *c = f->context;
    if (!s.header_generated) {
        // The stored text is read from its start for each copy, since the previous copy has read
        // it to the end. Later parts do not come here and go on where the last part stopped.
        mmc_reset_line(c);
        if (f->instance_header == nullptr)
            f->instance_header = new_header();
        else
            he_dispose_header(f->instance_header);
        const mm_channel *d = c->mm_destination_channel;
        // The field lists envelope recipients. With multiplicity single_ a file holds one
        // recipient, so no recipient is shown the address of another.
        const bool x_env_to = d->x_env_to != 0 && c->mm_real_channel->multiplicity == single_;
        // The field is left out only when the source channel adds one too and the order of the
        // header is to be kept.
        const bool return_path = c->mm_real_channel->addreturnpath != 0 &&
                                 (c->mm_source_channel == nullptr || c->mm_source_channel->addreturnpath == 0 ||
                                  !c->mm_keep_order);
        mm_build_header_instance(f->instance_header, x_env_to, true, return_path, f);
        // The result needs no test: on failure the engine is closed, and next_body_line and
        // write_body then take the stored lines. The conversion comes before the size is computed
        // because it may change the header.
        if (s.conv.use_da_line_convert)
            start_engine(f, s);
        mm_compute_header_size(f->instance_header, true, true, &s.header_size[1], f);
        s.header_generated = true;
    } else {
        // A later part of a fragmented copy: this hop's Received is built again (it replaces
        // the field of the earlier part).
        mmc_build_received(f->instance_header, c, false, f, nullptr);
    }
    // The recipient list has done its work once the header is built. A running engine holds its
    // own copy.
    dispose_bigvstringl_list(&c->mm_envelope_to_over);
    // Split limit.
    if (s.partial_part > 0) {
        s.partial_part++;
    } else {
        if (debug_of(c) > 0)
            os_write_message("  Checking split limit.\n");
        // Size of the whole copy in one piece: body, header and 2 bytes for the empty line between
        // them. That line is also the 1 added to the line count below. Exceeding either limit
        // starts the fragmentation with part 1.
        mm_size_record n = sum(c->mm_message_size, s.header_size[1]);
        add_size(&n, 2, 0);
        if (mm_size_in_blocks(&n) > f->partial_maxblocks ||
            static_cast<int64_t>(c->mm_message_size.lines) + s.header_size[1].lines + 1 > f->partial_maxlines) {
            s.partial_part = 1;
            start_partial(f, s);
        }
    }
    if (s.partial_part == 0) {
        if (debug_of(c) > 0)
            os_write_message("  Writing header.\n");
        write_header(c, f->instance_header);
        s.header_index = 1;
        return;
    }
    if (debug_of(c) > 0)
        os_write_message("  Building message/partial header for this part.\n");
    partial_content_type(f, s, false);
    new_message_id(f->instance_header);
    // Tests whether everything left fits into this part. With 2500 body lines, 1990 of them
    // written, a header of 20 lines and a limit of 1000, the sum is 510 + 20 + 1 = 531, and the
    // part is the last one. Part 1 is not tested, because it exists only when the whole did not
    // fit.
    if (s.partial_part > 1) {
        mm_compute_header_size(f->instance_header, true, true, &s.header_size[2], f);
        mm_size_record r = s.header_size[2];
        r.blocks += c->mm_message_size.blocks - s.message_size.blocks;
        add_size(&r, c->mm_message_size.bytes - s.message_size.bytes,
                 c->mm_message_size.lines - s.message_size.lines);
        if (mm_size_in_blocks(&r) <= f->partial_maxblocks && static_cast<int64_t>(r.lines) + 1 <= f->partial_maxlines) {
            // The total must be written before partial_part is cleared, as it is taken from that
            // number.
            partial_content_type(f, s, true);
            s.partial_part = 0;
        }
    }
    if (debug_of(c) > 0)
        os_write_message("  Writing header.\n");
    write_header(c, f->instance_header);
    // These two fields were made for this part alone. They are taken out so that the next part, or
    // the fields put back below, do not meet them.
    he_unweave_header(he_content_type, f->instance_header);
    he_unweave_header(he_message_id, f->instance_header);
    const bool first_part = s.partial_part == 1;
    // After the last part the message's own fields return to the header instance.
    if (s.partial_part == 0) {
        move_type(s.partial_header, f->instance_header, he_content_type);
        move_type(s.partial_header, f->instance_header, he_content_transfer_encoding);
        move_type(s.partial_header, f->instance_header, he_message_id);
    }
    // Only the first part carries the header of the enclosed message, as the beginning of its
    // body. The empty line here ends the outer header. The one that write_body writes ends the
    // enclosed header.
    if (first_part) {
        write_text_line(c, "", 0);
        he_write_aligned_header(s.partial_header, PART_LINE_LENGTH, PART_LINE_INCREMENT, 0, nullptr,
                                c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr,
                                c, queue_line_writer);
        // The outer header and the enclosed one, as the part carries them.
        mm_size_record outer{}, inner{};
        mm_compute_header_size(f->instance_header, true, false, &outer, f);
        mm_compute_header_size(s.partial_header, true, true, &inner, f);
        s.header_size[2] = sum(outer, inner);
    }
    s.header_index = 2;
}

// A body line into the queue file; one longer than a queue-file line goes as several.
void write_stored(mm_context *c, const bigvstring *line) {
    int32_t n = line->length > 0 ? line->length : 0;
    const char *p = line->body;
    // A line of exactly MM_LINE_MAX bytes stays whole. One of twice that length plus 5 becomes
    // three lines, the last with 5 bytes. The call after the loop also writes an empty line when
    // there is no text.
    while (n > MM_LINE_MAX) {
        write_text_line(c, p, MM_LINE_MAX);
        p += MM_LINE_MAX;
        n -= MM_LINE_MAX;
    }
    write_text_line(c, p, n);
}

// The next body line into mm_body_line: the engine's next output line while it runs, else the
// next stored line. False when the body has ended. The part size counts what is written.
bool next_body_line(copy_state &s, mm_context *c) {
    if (!s.engine_open)
        return mmc_read_line(c, &c->mm_body_line) < MM_END_OF_TEXT;
    bigvstring &line = c->mm_body_line;
    line.length = 0;
    const mm_size_record kept = c->mm_part_size;
    const int32_t r = da_line_convert(&s.lc, c, engine_read_line, mm_da_rewrite_header, mm_pumpvstring, &line);
    c->mm_part_size = kept;
    // A result of 128 or more ends the body. Lower results deliver a line.
    if (r >= 128)
        return false;
    // The queue-file writer ends the line itself, so a newline from the engine is dropped here.
    if (line.length > 0 && line.body[line.length - 1] == '\n')
        line.length--;
    // Counts the lines that write_stored will make of this one, rounded up, with 2 bytes of line
    // end for each. Twice MM_LINE_MAX plus 5 bytes gives 3 pieces and 6 extra bytes. The two
    // calculations must stay in step.
    int32_t pieces = line.length > MM_LINE_MAX ? (line.length + MM_LINE_MAX - 1) / MM_LINE_MAX : 1;
    add_size(&c->mm_part_size, line.length + 2 * pieces, pieces);
    return true;
}

// Called after a line has been read and counted but before it is written, so it asks whether that
// line still fits. The extra line stands for the empty one behind the header.
bool over_part_limit(LOC_mmc_wtend *f, copy_state &s) {
    mm_context *c = f->context;
    mm_size_record t = sum(c->mm_part_size, s.header_size[s.header_index]);
    return mm_size_in_blocks(&t) > f->partial_maxblocks || static_cast<int64_t>(t.lines) + 1 > f->partial_maxlines;
}

void write_body(LOC_mmc_wtend *f, copy_state &s) {
    mm_context *c = f->context;
    write_text_line(c, "", 0);
    if (debug_of(c) > 0)
        os_write_message("  Writing message body.\n");
    c->mm_part_size = mm_size_record{0, 0, 0};
    // A line left over from the last part was taken out of that part's size, so it is counted
    // here, in the part that writes it.
    if (s.body_line_valid)
        add_size(&c->mm_part_size, c->mm_body_line.length + 2, 1);
    // An unfragmented copy and the last part both write everything that is left without testing
    // limits, because write_copy_header has already found that it fits. The waiting line goes
    // first to keep the order.
    if (s.partial_part == 0) {
        if (s.body_line_valid)
            write_stored(c, &c->mm_body_line);
        s.body_line_valid = false;
        if (s.engine_open) {
            while (next_body_line(s, c))
                write_stored(c, &c->mm_body_line);
            return;
        }
        const bigvstring *line = nullptr;
        while (mmc_get_line(c, &line) < MM_END_OF_TEXT)
            write_stored(c, line);
        return;
    }
    if (!s.body_line_valid && !next_body_line(s, c))
        return;
    s.body_line_valid = false;
    // The line is written before the next one is read and tested. Each part thus takes at least
    // one line, and the fragmentation moves on even when a single line exceeds the limit.
    for (;;) {
        write_stored(c, &c->mm_body_line);
        if (!next_body_line(s, c))
            return;
        if (over_part_limit(f, s)) {
            // The line waits for the next part; it counts there.
            add_size(&c->mm_part_size, -(c->mm_body_line.length + 2), -1);
            s.body_line_valid = true;
            return;
        }
    }
}

// The queue-cache entry of the file just written (mm_filename) on mm_real_channel.
void put_cache_entry(LOC_mmc_wtend *f, int32_t subdir, vstring *user, vstring *host, int32_t count, int32_t blocks) {
    mm_context *c = f->context;
    const mm_channel *real = c->mm_real_channel;
    char chan[sizeof(ch_chancode) + 1];
    std::memcpy(chan, real->chancode, sizeof(ch_chancode));
    chan[sizeof(ch_chancode)] = '\0';
    message_information info{};
    info.bc = blocks;
    int32_t p = c->mm_log_misc.priority;
    vstring after;
    after.length = 0;
    // The delay texts exist for priorities 0 to 4. Another value leaves the text empty instead of
    // reading outside the array.
    if (p >= 0 && p < 5)
        orve::cs_set(&after, real->afters[p].body, real->afters[p].length);
    os_deliver_start_time_type expiry, deferred;
    std::memcpy(&expiry, f->expiry_date, sizeof expiry);
    std::memcpy(&deferred, c->mm_actual_deferred_delivery, sizeof deferred);
    put_outbound(chan, &c->mm_filename, subdir, user, host, count, p, &expiry, &deferred, c->mm_outbound, &info,
                 &after, nullptr);
}

// The log records of the file just written; their result becomes ok_to_log.
void make_log_entries(LOC_mmc_wtend *f, vstring *user, int32_t blocks, const vstring *log_message_id) {
    mm_context *c = f->context;
    const mm_channel *src = c->mm_source_channel;
    he_line_buffer **header =
        src != nullptr && (src->logheader & LOGHEADER_ANY) != 0 ? c->mm_message_header[c->mm_readwhich] : nullptr;
    vstring stamp;
    stamp.length = 0;
    // The record is written only if logging has worked so far and the real channel wants it. The
    // result replaces ok_to_log and so also governs the files that follow.
    f->ok_to_log = log_make_entries(&c->mm_log_entries, &c->mm_log_vstrings, header, blocks, f->sensitivity, &stamp,
                                    log_message_id, &c->mm_filename, user, &c->mm_source_system, &c->mm_log_misc,
                                    f->ok_to_log && c->mm_real_channel->logging != 0);
}

void register_copy(LOC_mmc_wtend *f, copy_state &s) {
    mm_context *c = f->context;
    mm_size_record total = sum(c->mm_part_size, s.header_size[s.header_index]);
    int32_t blocks = mm_size_in_blocks(&total);
    if (debug_of(c) > 0)
        os_write_message("  Creating queue cache entry.\n");
    vstring user;
    if (s.previous_username.length > 0)
        copyvstring(&user, &s.previous_username);
    else
        copyvstring(&user, &c->mm_username);
    // A held file gets no queue-cache entry but is still logged.
    if (!f->previous_holdit) {
        vstring host;
        host.length = 0;
        // A host is named only when the file's recipients share one: a single recipient, or the
        // same system as the split tests enforce. For a channel of multiplicity multiple it stays
        // empty.
        if (c->mm_real_channel->multiplicity != multiple)
            seg_text(&host, f->previous_host);
        put_cache_entry(f, s.subdir, &user, &host, s.file_address_count, blocks);
    }
    make_log_entries(f, &user, blocks, &c->mm_message_id);
}

// Writes the copies of one channel; returns the number of files made.
void write_copies(LOC_mmc_wtend *f, mm_address *head, copy_state &s) {
    mm_context *c = f->context;
    // The head only anchors the list, so the first recipient is behind its link.
    s.ptrsave = next_pending(head->link);
    while (s.ptrsave != nullptr) {
        s.header_generated = s.body_line_valid = false;
        s.partial_part = 0;
        s.message_size = mm_size_record{0, 0, 0};
        c->mm_part_size = mm_size_record{0, 0, 0};
        bool created = true;
        // Each pass writes one complete file, from envelope to close. An ordinary copy takes one
        // pass, and a fragmented one goes on until write_copy_header sets partial_part to 0.
        do {
            if (!write_envelope(f, s)) {
                created = false;
                break;
            }
            write_copy_header(f, s);
            write_body(f, s);
            if (debug_of(c) > 0)
                os_write_message("  Terminating message body.\n");
            write_separator(f);
            mm_write_reasons(c, &f->boundary_marker_raw);
            if (debug_of(c) > 0)
                os_write_message("  Closing message file.\n");
            mmc_close_line(c, MM_QUEUE_OUTPUT);
            // Tested only after the close, since errors of earlier writes surface there. Until
            // then the file must not be registered, logged or counted as sent.
            if (c->mm_output_error) {
                // The writer removed the file; the submitter must resend.
                if (f->error_type != mm_wtend_queue_error) {
                    // The first queue error adds the introducing words, and later ones only a
                    // comma and a name, as in "error writing queue file A, B". An earlier text of
                    // another kind is kept in front of a semicolon.
                    if (f->error_adr.length > 0)
                        catvstrings(&f->error_adr, "; ");
                    catvstrings(&f->error_adr, "error writing queue file ");
                    f->error_type = mm_wtend_queue_error;
                } else {
                    catvstrings(&f->error_adr, ", ");
                }
                catvstring(&f->error_adr, &c->mm_filename);
                // Cleared so that the copies of the next channel do not inherit the failure.
                // error_type keeps it for the submitter.
                c->mm_output_error = false;
                // The file is gone, so it must not count when the channel is woken.
                s.file_count--;
                created = false;
                break;
            }
            f->message_sent = true;
            // Added up before the next part begins, because the test for the last part subtracts
            // it from the whole message.
            s.message_size = sum(s.message_size, c->mm_part_size);
            register_copy(f, s);
        } while (s.partial_part != 0);
        // The engine runs across the parts of a copy, so it is closed only after the last one.
        // Closing it between parts would lose its place in the text.
        end_engine(s);
        free_header(s.partial_header);
        if (!created) {
            free_header(s.partial_header);
            return;
        }
        s.ptrsave = s.next;
    }
}

void wake_channel(LOC_mmc_wtend *f, const copy_state &s) {
    mm_wake_real_channel(f, s.channel_address_count, s.file_count, true);
}

// Settles the recipients of this channel without a queue file. Each gets an enqueue and a dequeue
// record and, if asked for, a success receipt, and is then marked as processed.
void bitbucket(LOC_mmc_wtend *f, mm_address *head, const mm_channel *chan) {
    mm_context *c = f->context;
    if (debug_of(c) > 1)
        os_write_message("  Generating receipts and log entries for bitbucket.\n");
    f->message_sent = true;
    time_t now = std::time(nullptr);
    c->mm_log_misc.message_start_time = now == static_cast<time_t>(-1) ? 0 : static_cast<int32_t>(now);
    const mm_channel *src = c->mm_source_channel;
    char blank[sizeof(ch_chancode)];
    std::memset(blank, ' ', sizeof blank);
    for (mm_address *a = next_pending(head->link); a != nullptr; a = next_pending(a->link)) {
        vstring adr, inter, sender, orig;
        seg_text(&adr, a->val);
        seg_text(&inter, a->inter);
        // The intermediate address is recorded only when it differs from the plain one. Equal
        // texts leave it empty.
        copyvstring(&f->current_inter, &inter);
        if (inter.length == adr.length && std::memcmp(inter.body, adr.body, static_cast<size_t>(adr.length)) == 0)
            f->current_inter.length = 0;
        copyvstring(&sender, a->envelope_from != nullptr ? &a->envelope_from->val : &c->mm_return_address);
        orig.length = 0;
        if (a->original_address != nullptr) {
            // The type is a fixed field padded with blanks, which are trimmed before the
            // semicolon. A type of "rfc822" and the address "u@b" give "rfc822;u@b". Without a
            // type the address stands alone.
            int32_t n = static_cast<int32_t>(sizeof a->original_address_type);
            while (n > 0 && a->original_address_type[n - 1] == ' ')
                n--;
            if (n > 0) {
                orve::cs_append(&orig, a->original_address_type, n);
                catchar(&orig, ';');
            }
            catvstring(&orig, &a->original_address->val);
        }
        const char actions[2] = {'E', 'D'};
        for (char action : actions) {
            // The enqueue record leads from the source channel to this one. The dequeue record
            // leads from this channel to nowhere, given as a blank channel name, as is a missing
            // source channel.
            log_queue_entry(action == 'E' ? (src != nullptr ? src->chancode : blank) : chan->chancode,
                            action == 'E' ? chan->chancode : blank, action, &sender, &adr, &orig, chan->logging != 0,
                            &c->mm_log_entries, &c->mm_log_vstrings);
            mm_log_entry_details(c, c->mm_log_entries->last, a);
        }
        if ((a->delivery_receipt & RECEIPT_SUCCESS) != 0) {
            vstring comment, empty;
            initstrings(&comment, "Message successfully delivered.");
            empty.length = 0;
            // With suppressfinal set to 1 on the source channel, the receipt shows the
            // intermediate address, if there is one, in place of the final one.
            const vstring *shown = src != nullptr && src->suppressfinal == 1 && inter.length > 0 ? &inter : &adr;
            char blank_type[MM_ADR_TYPE];
            std::memset(blank_type, ' ', sizeof blank_type);
            char rfc822[MM_ADR_TYPE];
            // The address type is a blank-padded field without a terminating null, so the six
            // letters are laid over blanks.
            std::memset(rfc822, ' ', sizeof rfc822);
            std::memcpy(rfc822, "rfc822", 6);
            mmc_wnadr(c, &sender, blank_type, &orig, rfc822, shown, mm_action_delivered, 1, mm_status_value{2, 0, 0},
                      &comment, &empty, &empty, nullptr, nullptr, nullptr, &empty, a->delivery_receipt);
        }
        a->processed = 2;
    }
    vstring stamp;
    stamp.length = 0;
    vstring devnull;
    initstrings(&devnull, "/dev/null");
    copyvstring(&c->mm_log_misc.envelopeid, &c->mm_original_envelope_id);
    he_line_buffer **header =
        src != nullptr && (src->logheader & LOGHEADER_ANY) != 0 ? c->mm_message_header[c->mm_readwhich] : nullptr;
    f->ok_to_log = log_make_entries(&c->mm_log_entries, &c->mm_log_vstrings, header, f->rough_size, 0, &stamp,
                                    &c->mm_message_id, &devnull, &c->mm_username, &c->mm_source_system,
                                    &c->mm_log_misc, f->ok_to_log && chan->logging != 0);
}

void copy_setup(LOC_mmc_wtend *f, mm_channel *chan) {
    mm_context *c = f->context;
    mm_get_pool_string(&c->mm_dest_charset7, chan->headerset7.name);
    mm_get_pool_string(&c->mm_dest_charset8, chan->headerset8.name);
    c->mm_destination_rules_channel.length = 0;
    if (chan->rules != 0)
        chan_text(&c->mm_destination_rules_channel, chan);
    const int32_t defrag = mm_master_table != nullptr ? mm_master_table->defragment_channel_index : 0;
    // A fragment goes to the defragmentation channel only if the destination asks for it.
    // Fragments coming from that channel are left alone, since they would otherwise circle back
    // into it. A SEND to the local channel is not diverted either.
    f->partial_defragment = c->mm_partial_message && chan->defragment != 0 &&
                            channel_ptr_to_index(c->mm_source_channel) != defrag &&
                            !(c->mm_submit_type == mm_submit_send && chan == mm_local_channel);
    // The stricter of the channel's limit and the message's own limit applies, separately for
    // blocks and lines.
    f->partial_maxblocks = chan->maxblocks < c->mm_maxblocks ? chan->maxblocks : c->mm_maxblocks;
    f->partial_maxlines = chan->maxlines < c->mm_maxlines ? chan->maxlines : c->mm_maxlines;
    // Summed in 64 bits so that adding the two byte counts cannot overflow. The 2 is the empty
    // line between header and body.
    int64_t n = static_cast<int64_t>(c->mm_message_size.bytes) + c->mm_header_size.bytes + 2;
    int32_t b = block_size();
    // Converts the size to units of 512 bytes and rounds up by adding one. With 1024-byte blocks,
    // 3 body and 1 header blocks and 600 loose bytes give 8 + 1.17, cut to 9, and the estimate is
    // 10.
    if (b > 1)
        f->block_estimate = static_cast<int32_t>(
                                (static_cast<double>(c->mm_message_size.blocks) + c->mm_header_size.blocks) *
                                    (b / static_cast<double>(BLOCK_ESTIMATE_UNIT)) +
                                static_cast<double>(n) / BLOCK_ESTIMATE_UNIT) +
                            1;
    else
        f->block_estimate = static_cast<int32_t>(n / BLOCK_ESTIMATE_UNIT) + 1;
    if (f->partial_defragment) {
        mm_channel *d = channel_index_to_ptr(static_cast<int16_t>(defrag));
        if (d != nullptr) {
            // Only the real channel changes, so the file is queued for defragmentation while the
            // header is still built for the destination. The priority is worked out again because
            // it depends on the channel.
            c->mm_real_channel = d;
            c->mm_real_channel_index = static_cast<sy_tableindex>(defrag);
            mm_fix_priority(d, f);
            if (debug_of(c) > 1)
                os_write_message("    Message priority value recomputed to be: %d\n", c->mm_log_misc.priority);
        }
    }
}

} // namespace

// Stores mostly pointers into the recipient and not copies, so the recipient's nodes must outlive
// the comparison. A field compared in mm_recipient_values_split must also be taken here, or the
// test would use a value from an earlier recipient.
void mm_take_previous_values(LOC_mmc_wtend *f, const mm_address *p) {
    f->previous_envelope_from = p->envelope_from;
    f->previous_reply_to = p->reply_to;
    f->previous_errors_to = p->errors_to;
    f->previous_warnings_to = p->warnings_to;
    f->previous_comments = p->comments;
    f->previous_username = p->username;
    f->previous_priority = p->priority;
    f->previous_sensitivity = p->sensitivity;
    f->previous_importance = p->importance;
    f->previous_precedence = p->precedence;
    f->previous_deferred = p->deferred;
    f->previous_expiry = p->expiry;
    f->previous_header_from = p->header_from;
    f->previous_header_to = p->header_to;
    f->previous_prefix_text = p->prefix_text;
    f->previous_suffix_text = p->suffix_text;
    f->previous_conversion_tag = p->conversion_tag;
    f->previous_header_addition = p->header_addition;
    f->previous_header_trim = p->header_trim;
    f->previous_bcc = p->bcc;
    f->previous_full_bcc = p->full_bcc != 0;
    f->previous_read_receipt = p->read_receipt;
    f->previous_sequence_number = p->sequence_number;
    f->previous_addflag = p->addflag;
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; n++)
        f->previous_optin[n] = p->optin[n];
    f->previous_presence = p->presence;
    f->previous_autosecretary = p->autosecretary;
    f->previous_host = p->host;
    f->previous_holdit = held_of(f->context, p);
}

const char *mm_recipient_values_split(LOC_mmc_wtend *f, const mm_address *p) {
    const mm_context *c = f->context;
    struct test {
        bool differs;
        const char *text;
    };
    // The comparisons are all evaluated when the table is built, and the first difference in table
    // order supplies the trace text. Header additions and trims are compared by pointer, so equal
    // texts in separate nodes still split. How strictly delivery receipts must agree depends on
    // the destination channel's notaryseparate setting.
    const test tests[] = {
        {!vaddresslptrequal(f->previous_envelope_from, p->envelope_from), "  Envelope from split.\n"},
        {!vaddresslptrequal(f->previous_reply_to, p->reply_to), "  Reply-to split.\n"},
        {!vaddresslptrequal(f->previous_errors_to, p->errors_to), "  Errors-to split.\n"},
        {!vaddresslptrequal(f->previous_warnings_to, p->warnings_to), "  Warnings-to split.\n"},
        {!vstringlptrequal(f->previous_comments, p->comments, false), "  Comments split.\n"},
        {!vaddresslptrequal(f->previous_username, p->username), "  Username split.\n"},
        {!vstringlptrequal(f->previous_priority, p->priority, false), "  Priority split.\n"},
        {!vstringlptrequal(f->previous_sensitivity, p->sensitivity, false), "  Sensitivity split.\n"},
        {!vstringlptrequal(f->previous_importance, p->importance, false), "  Importance split.\n"},
        {!vstringlptrequal(f->previous_precedence, p->precedence, false), "  Precedence split.\n"},
        {!vstringlptrequal(f->previous_deferred, p->deferred, false), "  Deferred split.\n"},
        {!vstringlptrequal(f->previous_expiry, p->expiry, false), "  Expiry split.\n"},
        {!vstringlptrequal(f->previous_header_from, p->header_from, false), "  From split.\n"},
        {!vstringlptrequal(f->previous_header_to, p->header_to, false), "  To split.\n"},
        {!bigvstringlptrequal(f->previous_prefix_text, p->prefix_text, true), "  Prefix text split.\n"},
        {!bigvstringlptrequal(f->previous_suffix_text, p->suffix_text, true), "  Suffix text split.\n"},
        {!vstringlptrequal(f->previous_conversion_tag, p->conversion_tag, false), "  Conversion tag split.\n"},
        {f->previous_header_addition != p->header_addition, "  Header addition split.\n"},
        {f->previous_header_trim != p->header_trim, "  Header trim split.\n"},
        {!vaddresslptrequal(f->previous_bcc, p->bcc), "  Bcc split.\n"},
        {f->previous_full_bcc != (p->full_bcc != 0), "  Full bcc split.\n"},
        {mm_receipt_compare(f->previous_delivery_receipt, p->delivery_receipt, 1,
                            c->mm_destination_channel->notaryseparate != 0) != 0,
         "  Delivery receipt split.\n"},
        {f->previous_read_receipt != p->read_receipt, "  Read receipt split.\n"},
        {f->previous_sequence_number != p->sequence_number, "  Sequence number split.\n"},
        {(p->delivery_flags & DELIVERY_FLAG_SINGLE) != 0, "  Force single split.\n"},
    };
    for (const test &t : tests)
        if (t.differs)
            return t.text;
    return nullptr;
}

void mm_wake_real_channel(LOC_mmc_wtend *f, int32_t address_count, int32_t file_count, bool trace_call) {
    mm_context *c = f->context;
    const mm_channel *real = c->mm_real_channel;
    int32_t prio = c->mm_log_misc.priority;
    // No wake-up for a channel that only runs as a slave, when no file was made, or when the job
    // controller keeps the queue itself. The priority must also lie above the channel's immediate
    // setting: with 2, priorities 3 and 4 wake it.
    if (real->direction == slave_only || real->immediate >= prio || file_count <= 0 ||
        os_environment.queue_cache_mode == QUEUE_CACHE_JOB_CONTROLLER)
        return;
    // Both quotients are rounded up. 25 addresses at 10 per job give 24 / 10 + 1 = 3 jobs, and 5
    // files at 4 per job give 2, so 3 are asked for. A limit of 0 counts as one job.
    int32_t a = real->addrsperjob > 0 ? (address_count - 1) / real->addrsperjob + 1 : 1;
    int32_t fj = real->filesperjob > 0 ? (file_count - 1) / real->filesperjob + 1 : 1;
    int32_t j = a > fj ? a : fj;
    if (j > real->maxjobs)
        j = real->maxjobs;
    // Applied after the maximum, so that a maxjobs of 0 still starts one job.
    if (j < 1)
        j = 1;
    // Two numbers share one argument: 3 jobs with a pendingignore of 2 are passed as 2003.
    int32_t jobs = j + PENDING_IGNORE_STEP * real->pendingignore;
    // A priority outside 0 to 4 uses the queue and delay of entry 3.
    int32_t pi = prio >= 0 && prio < 5 ? prio : 3;
    vstring queuename;
    mm_get_pool_string(&queuename, real->queue[pi]);
    vstring name;
    chan_text(&name, real);
    if (trace_call && debug_of(c) > 4) {
        os_write_message("  os_wake_deliver call:\n");
        os_write_message("    channel: %v\n", &name);
        os_write_message("    queue: %v\n", &queuename);
        os_write_message("    after: %.*s\n", real->afters[pi].length, real->afters[pi].body);
        os_write_message("    numberofjobs: %d\n", jobs);
    }
    char chan[sizeof(ch_chancode) + 1];
    std::memcpy(chan, real->chancode, sizeof(ch_chancode));
    chan[sizeof(ch_chancode)] = '\0';
    vstring none;
    none.length = 0;
    int r = os_wake_deliver(chan, &queuename, &real->afters[pi], true, real->searchqueues == 0 ? WAKE_POLL : 0, jobs,
                            real->immediate + 1, PRIORITY_STEP * real->queuepriority + 999, c->mm_deliver_start_time,
                            &c->mm_deliver_unique_id, &none);
    // An odd result means success. A failure is only traced and does not fail the submission,
    // because the files are already in the queue.
    if ((r & 1) == 0 && debug_of(c) > 0) {
        vstring t;
        t.length = 0;
        caterrormessage(&t, r, false);
        os_write_message("  os_wake_deliver failed: (%d) %v\n", r, &t);
    }
}

// Does for a file written by another stage what register_copy does for a copy. mm_filename and
// mm_real_channel must already describe that file. No host is named, and a held file is logged
// without a queue-cache entry.
void mm_register_file(LOC_mmc_wtend *f, int32_t subdir, const vstring *user, int32_t count, bool held,
                      const mm_size_record *size, const vstring *log_message_id) {
    mm_context *c = f->context;
    int32_t blocks = mm_size_in_blocks(size);
    vstring u;
    copyvstring(&u, user);
    if (!held) {
        if (debug_of(c) > 0)
            os_write_message("  Creating queue cache entry.\n");
        vstring host;
        host.length = 0;
        put_cache_entry(f, subdir, &u, &host, count, blocks);
    }
    make_log_entries(f, &u, blocks, log_message_id);
}

// Returns the routine in use before, so that a caller can put it back later. Nil selects the
// default.
mm_put_outbound_routine mm_set_put_outbound_routine(mm_put_outbound_routine r) {
    mm_put_outbound_routine old = put_outbound;
    put_outbound = r != nullptr ? r : os_mm_put_outbound;
    return old;
}

void mm_wtend_copies(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (debug_of(c) > 0)
        os_write_message("  Set up for logging.\n");
    f->ok_to_log = c->mm_logging_needed;
    f->message_sent = false;
    f->error_type = mm_wtend_no_error;
    f->error_adr.length = 0;
    // The count of address heads is limited to the channels in use, so that no index without a
    // channel is tried.
    int32_t count = c->mm_channel_addresses_count;
    if (mm_master_table != nullptr && mm_master_table->channel_table_use < count)
        count = mm_master_table->channel_table_use;
    // Entry n of the address heads is the channel of 1-based index n.
    for (int32_t ci = count; ci >= 1;) {
        mm_address *head = c->mm_channel_addresses[ci];
        mm_channel *first = channel_index_to_ptr(static_cast<int16_t>(ci));
        if (head == nullptr || first == nullptr) {
            ci--;
            continue;
        }
        const int32_t save = ci;
        f->save_channel_index = save;
        vstring name;
        chan_text(&name, first);
        if (debug_of(c) > 0)
            os_write_message("  Addresses found on channel %v\n", &name);
        // The lists the filter actions built for channels 1 and 2 stand as they are.
        const bool presufused =
            save > 2 || !f->filter_lists[save] ? mmc_flatten_addresses(c, head) : false;
        mm_channel *dest = first;
        // Body size, line count or number of recipients beyond the channel's limit moves the whole
        // list to the alternate channel. If that channel cannot be found, the first one keeps the
        // recipients.
        if (f->rough_size > first->alternateblocklimit ||
            static_cast<int64_t>(c->mm_message_size.lines) + c->mm_header_size.lines > first->alternatelinelimit ||
            MM_HEAD_COUNT(head) > first->alternaterecipientlimit) {
            if (mm_channel *alt = mm_lookup_channel(first->alternatechannel); alt != nullptr) {
                dest = alt;
                vstring an;
                chan_text(&an, alt);
                if (debug_of(c) > 0)
                    os_write_message("  Alternate channel %v forced\n", &an);
            }
        }
        f->channel_index = channel_ptr_to_index(dest);
        c->mm_destination_channel = dest;
        c->mm_real_channel = dest;
        c->mm_real_channel_index = static_cast<sy_tableindex>(f->channel_index);
        // Read from the header again for each channel, because mm_fix_priority adapted the value
        // to the channel before.
        c->mm_log_misc.priority = he_get_priority(c->mm_message_header[c->mm_readwhich]);
        mm_fix_priority(dest, f);
        if (debug_of(c) > 1)
            os_write_message("    Message priority value determined to be: %d\n", c->mm_log_misc.priority);
        // The position in the table decides and not the destination, so the bitbucket's recipients
        // are discarded even if an alternate channel was chosen above.
        if (save == BITBUCKET_CHANNEL) {
            bitbucket(f, head, first);
        } else {
            if (save > FILTER_DISCARD_CHANNEL)
                mm_wtend_filter_actions(f, head);
            copy_setup(f, dest);
            // A new state for each channel starts the counts at zero, so that the wake-up covers
            // this channel's files only.
            copy_state s;
            mm_wtend_conversions(f, presufused, &s.conv);
            // Runs before the copies because it marks the recipients it reached as processed, and
            // write_copies then passes over them.
            if (dest == mm_local_channel && c->mm_submit_type >= mm_submit_send &&
                c->mm_submit_type <= mm_submit_soml)
                mm_wtend_broadcast(f, head, s.conv.merge_first);
            write_copies(f, head, s);
            list_texts_to_first_part(c, nullptr);
            // Follows the last close, so a job that starts at once finds the files complete. Files
            // made before a failure are woken as well.
            wake_channel(f, s);
        }
        // These texts describe one destination only and are emptied so that later work does not
        // use them by mistake.
        c->mm_destination_rules_channel.length = 0;
        c->mm_dest_charset7.length = 0;
        c->mm_dest_charset8.length = 0;
        ci = save - 1;
    }
}

void mm_wtend_record_create_failure(LOC_mmc_wtend *f, const mm_address *p, int32_t e1, int32_t e2) {
    mm_context *c = f->context;
    vstring &t = f->error_adr;
    // The first queue error introduces the list and clears the remembered system error. Later ones
    // are joined with a comma: "error creating queue entry for A file X (reason), B file Y".
    if (f->error_type != mm_wtend_queue_error) {
        if (t.length > 0)
            catvstrings(&t, "; ");
        catvstrings(&t, "error creating queue entry for ");
        f->error_type = mm_wtend_queue_error;
        c->mm_local_reply.os_val1 = 0;
        c->mm_local_reply.os_val2 = 0;
    } else if (t.length > 0) {
        catvstrings(&t, ", ");
    }
    vstring a;
    seg_text(&a, p->val);
    catvstring(&t, &a);
    catvstrings(&t, " file ");
    catvstring(&t, &c->mm_filename);
    // The reason is spelled out only when the code differs from the last one recorded, so a run of
    // failures with the same cause names it once. A code of 0 adds no reason after the reset
    // above.
    if (e1 != c->mm_local_reply.os_val1) {
        catvstrings(&t, " (");
        caterrormessage(&t, e1, false);
        catvstrings(&t, ")");
        c->mm_local_reply.os_val1 = e1;
        c->mm_local_reply.os_val2 = e2;
    }
}
