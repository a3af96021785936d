/* relabel.cpp - the relabelling pass of the completion: mm_wtend_relabel.
 *
 * Before any copy is written, each MIME part of the submitted text (set 0) is looked up in the
 * conversion entries with the source channel as in and out channel: RELABEL entries, then one
 * SERVICE probe per service option of the part (one with an empty option when it has none).
 * When any probe matched, the message goes through the line conversion engine into text set 1
 * and the driver starts again on it; without a match the text is not touched.
 *
 * Writing set 1 runs the text writers again; they would feed every body line to the spam
 * filters (whose messages have already ended) and to the message hash (already final). Both
 * are muted for the length of the write, so the first pass's verdicts and hash stand.
 *
 * Body lines go to the text writer whole: it stores a line longer than a stored line holds as
 * several, so no byte of a long line is lost. A conversion that fails before the header is
 * final leaves the message on set 0 (no restart); one that fails in the body ends the body
 * there, the text written so far stands.
 */
#include "complete/conversions.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "mime/line_convert.h"
#include "os/osmsg.h"
#include "rewrite/conversion.h"
#include "rewrite/mapping.h"
#include "submit/addrtree.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t MISC_RELABEL = 2;
constexpr int32_t RELABEL_ACTIONS = MM_CONV_RELABEL | MM_CONV_PERSONAL | MM_CONV_NO_OUT_CHANNEL;  // 26
constexpr int32_t SERVICE_ACTIONS = MM_CONV_SERVICE | MM_CONV_PERSONAL | MM_CONV_NO_OUT_CHANNEL;  // 28
constexpr int32_t PASS_MAX_LENGTH = 1024;
constexpr int32_t PASS_WRAP_LENGTH = 80;
constexpr int32_t EIGHT_NEGOTIATE = 2;
constexpr int32_t HEADER_STRICTNESS_SHIFT = 256;
constexpr int32_t CANONICAL_LINE_LENGTH = 80, CANONICAL_LINE_INCREMENT = 20;
constexpr int32_t SET_CONVERTED = 1;

int32_t read_line(void *icontext, bigvstring *line) { return mmci_read_line(icontext, line); }
int32_t reset_line(void *icontext) { return mmci_reset_line(icontext); }

// A header line of the canonical header, into the text set being written.
rp_replyval header_sink(void *icontext, const bigvstring *line) {
    auto *c = static_cast<mm_context *>(icontext);
    const int32_t n = orve::cs_len(line);
    rp_replyval r = mmc_charwtxt(c, line->body, n);
    return n > 0 && line->body[n - 1] == '\n' ? r : mmc_charwtxt(c, "\n", 1);
}

// True when a line can be stored as it is: no NUL, CR, LF, ESC or 8-bit byte, not begun by a
// dot. Such a line goes straight into the text set's chunk; any other through the text writer,
// which drops, splits and notes what it must.
bool plain_line(const char *p, int32_t n) {
    if (n > MM_LINE_MAX || (n > 0 && p[0] == '.'))
        return false;
    unsigned char bad = 0;
    for (int32_t i = 0; i < n; i++) {
        const auto ch = static_cast<unsigned char>(p[i]);
        bad |= static_cast<unsigned char>(ch >= 0x80 || ch == 0 || ch == '\r' || ch == '\n' || ch == 0x1b);
    }
    return bad == 0;
}

// One body line (without its line feed) into the text set being written.
void write_body_line(mm_context *c, const char *p, int32_t n) {
    if (plain_line(p, n)) {
        if (char *slot = mmc_body_slot(c); slot != nullptr) {
            std::memcpy(slot, &n, sizeof n);
            std::memcpy(slot + sizeof n, p, static_cast<size_t>(n));
            mmc_body_commit(c);
            return;
        }
    }
    mmc_charwtxt(c, p, n);
    mmc_charwtxt(c, "\n", 1);
}

// Spam-filter feeds and the message hash, off while set 1 is written.
struct feeds_muted {
    mm_context *c;
    vstring ok[MM_SPAMFILTER_SLOTS];
    int32_t algorithm;
    explicit feeds_muted(mm_context *context) : c(context) {
        for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
            ok[s] = c->mm_spamfilter_ok[s];
            if (c->mm_spamfilter_ok[s].length < 0)
                c->mm_spamfilter_ok[s].length = 0;
        }
        algorithm = c->mm_message_hash.algorithm;
        c->mm_message_hash.algorithm = mdnone;
    }
    ~feeds_muted() {
        for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++)
            c->mm_spamfilter_ok[s] = ok[s];
        c->mm_message_hash.algorithm = algorithm;
    }
    feeds_muted(const feeds_muted &) = delete;
    feeds_muted &operator=(const feeds_muted &) = delete;
};

void envelope_recipients(mm_context *c, da_line_context *lc) {
    lc->envelope_to_text.length = 0;
    lc->envelope_to_over = nullptr;
    copyvstring(&lc->envelope_from, &c->mm_mapped_return_address);
    int32_t count = c->mm_channel_addresses_count;
    if (mm_master_table != nullptr && mm_master_table->channel_table_use < count)
        count = mm_master_table->channel_table_use;
    for (int32_t ci = 1; ci <= count; ci++) {
        mm_address *head = c->mm_channel_addresses[ci];
        const mm_channel *chan = channel_index_to_ptr(static_cast<int16_t>(ci));
        if (head == nullptr || chan == nullptr)
            continue;
        if (c->mm_context_debug > 0) {
            vstring name;
            name.length = 0;
            catchancode(&name, static_cast<int32_t>(sizeof(ch_chancode)), chan->chancode);
            os_write_message("  Addresses found on channel %v\n", &name);
        }
        mmc_flatten_addresses(c, head);
        for (mm_address *a = head->link; a != nullptr; a = a->link) {
            vstring v;
            v.length = 0;
            if (a->val.link != nullptr && a->val.length > 0)
                orve::cs_set(&v, a->val.link->val.body + a->val.base, a->val.length);
            append_vstring(&v, &lc->envelope_to_text, &lc->envelope_to_over, true);
        }
    }
}

he_line_buffer **fresh_instance(LOC_mmc_wtend *f) {
    if (f->instance_header == nullptr) {
        f->instance_header = static_cast<he_line_buffer **>(std::calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
        if (f->instance_header == nullptr)
            std::abort();
        he_init_header(f->instance_header);
    } else {
        he_dispose_header(f->instance_header);
    }
    return f->instance_header;
}

// Runs the message through the engine into set 1; false when nothing was written.
bool convert_message(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    const mm_channel *src = c->mm_source_channel;
    const mm_master_record *m = mm_master_table;
    const mm_size_record message_size = c->mm_message_size, header_size = c->mm_header_size;
    const int32_t maximum_line_length = c->mm_maximum_line_length;
    const bool eightbit = c->mm_8bit;
    he_line_buffer **h = fresh_instance(f);
    he_copy_header(h, c->mm_message_header[c->mm_readwhich], copy_over, nullptr);
    mmc_reset_line(c);
    da_line_context lc;
    std::memset(static_cast<void *>(&lc), 0, sizeof lc);
    da_line_init(&lc, c, reset_line, read_line, da_null_rewrite_header, mm_pumpvstring, mm_find_and_apply_mapping, h,
                 c->mm_describe_first, nullptr, m != nullptr ? m->max_mime_levels : 0,
                 m != nullptr ? m->max_mime_parts : 0, PASS_MAX_LENGTH, PASS_WRAP_LENGTH, EIGHT_NEGOTIATE,
                 &f->default_charset7_name, &f->default_charset8_name, &f->default_charsetesc_name,
                 src != nullptr ? src->charset7.index : 0, src != nullptr ? src->charset8.index : 0,
                 src != nullptr ? src->charsetesc.index : 0, false,
                 c->mm_use_da_message_handling + HEADER_STRICTNESS_SHIFT * (src != nullptr ? src->headerstrictness : 0),
                 c->mm_use_da_multipart_handling, c->mm_use_da_vostrel ? 1 : 0,
                 src != nullptr && src->interpret_encoding != 0, 0, 0, 0, nullptr,
                 src != nullptr ? &src->header_read_options : nullptr, c->mm_context_debug - 3);
    envelope_recipients(c, &lc);
    bigvstring &line = c->mm_body_line;
    line.length = 0;
    int32_t r = da_line_convert(&lc, c, read_line, da_null_rewrite_header, mm_pumpvstring, &line);
    bool written = false;
    if (r == DA_LINE_HEADER_FINAL) {
        feeds_muted muted(c);
        c->mm_message_size = mm_size_record{0, 0, 0};
        c->mm_header_size = mm_size_record{0, 0, 0};
        c->mm_line_buffer.length = 0;
        c->mm_maximum_line_length = 0;
        c->mm_8bit = false;
        c->mm_writewhich = SET_CONVERTED;
        // The header reader's state still points into set 0's header (it appends a line to
        // the last one of its kind): set 1's header starts with a state of its own.
        he_dispose_state(&c->mm_push_state);
        he_write_aligned_header(h, CANONICAL_LINE_LENGTH, CANONICAL_LINE_INCREMENT, 0, nullptr,
                                src != nullptr ? &src->header_read_options : nullptr, c, header_sink);
        mmc_charwtxt(c, "\n", 1);
        for (;;) {
            line.length = 0;
            r = da_line_convert(&lc, c, read_line, da_null_rewrite_header, mm_pumpvstring, &line);
            if (r >= 128)
                break;
            int32_t n = orve::cs_len(&line);
            if (n > 0 && line.body[n - 1] == '\n')
                n--;
            write_body_line(c, line.body, n);
        }
        written = true;
    } else {
        // Nothing of set 1 exists yet: the submitted text stays the one read.
        c->mm_message_size = message_size;
        c->mm_header_size = header_size;
        c->mm_maximum_line_length = maximum_line_length;
        c->mm_8bit = eightbit;
        if (c->mm_context_debug > 0)
            os_write_message("  Conversion of the header failed (%d); message left as submitted.\n", r);
    }
    da_line_end(&lc);
    dispose_bigvstringl_list(&lc.envelope_to_over);
    he_dispose_header(h);
    std::free(f->instance_header);
    f->instance_header = nullptr;
    return written;
}

} // namespace

bool mm_wtend_relabel(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (c->mm_readwhich != 0 || (c->mm_miscellaneous_level & MISC_RELABEL) == 0)
        return false;
    const mm_channel *src = c->mm_source_channel;
    c->mm_use_da_message_handling = 0;
    c->mm_use_da_multipart_handling = 0;
    c->mm_use_da_vostrel = src != nullptr && (src->vostrel != 0 || (src->uma != 0 && (c->mm_8bit || f->default_charset_name.length > 0)));
    mmc_describe_it(c);
    const int32_t matches = mm_probe_part_conversions(c, src, src, RELABEL_ACTIONS, SERVICE_ACTIONS, false, nullptr, nullptr);
    if (matches == 0)
        return false;
    if (!convert_message(f))
        return false;
    c->mm_readwhich = SET_CONVERTED;
    da_dispose_describe_list(&c->mm_describe_first);
    c->mm_describe_last = nullptr;
    return true;
}
