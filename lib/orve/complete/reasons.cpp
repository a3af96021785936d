/* reasons.cpp - failure reasons of a resubmitted message and the small line sinks and size
 * helpers of the copy writer.
 *
 * Functions: mmc_wreason, mm_wreason, mm_write_reasons, mm_write_indented_line, mm_send_line,
 * bbw, mm_count_line, mm_size_in_blocks, mm_compute_header_size, mm_fix_priority.
 *
 * Reason record in a copy, per pair whose time text is not empty: the time line (a final line
 * feed dropped), every line of the reason text on a line of its own, then the reason boundary
 * 0x01 0x01 and the boundary marker. The reader takes the reason up to that boundary, so a
 * reason line never begins with 0x01 (such a byte is written as a blank).
 *
 * Limits: a time text keeps 256, a reason 1024 characters; a queue-file line 1022 bytes.
 */
#include "complete/complete.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "submit/queuefile.h"
#include "syntax/header_output.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t NO_LIMIT = 2147483647;
constexpr int32_t KILOBYTE = 1024;
constexpr int32_t MEGABYTE = 1048576;
// Priority class a message without one gets.
constexpr int32_t NORMAL_PRIORITY = 3;

int32_t block_size() { return mm_master_table != nullptr ? mm_master_table->block_size : 1; }

// Writes one queue-file line from `p`, `n` bytes (a copy with the room the writer needs).
void put_line(mm_context *c, const char *p, int32_t n) {
    char buf[MM_LINE_MAX + 4];
    if (n > MM_LINE_MAX)
        n = MM_LINE_MAX;
    if (n < 0)
        n = 0;
    std::memcpy(buf, p, static_cast<size_t>(n));
    mmc_write_line(c, MM_QUEUE_OUTPUT, buf, n);
}

template <typename Node> Node *new_node() {
    auto *n = static_cast<Node *>(std::calloc(1, sizeof(Node)));
    if (n == nullptr)
        std::abort();
    return n;
}

} // namespace

rp_replyval mmc_wreason(mm_context *context, const vstring *when, const bigvstring *why) {
    auto *w = new_node<vstringl>();
    auto *r = new_node<bigvstringl>();
    orve::cs_set(&w->val, when != nullptr ? when->body : "", when != nullptr ? when->length : 0);
    orve::cs_set(&r->val, why != nullptr ? why->body : "", why != nullptr ? why->length : 0);
    if (context->mm_reason_when_last == nullptr)
        context->mm_reason_when_first = w;
    else
        context->mm_reason_when_last->link = w;
    context->mm_reason_when_last = w;
    if (context->mm_reason_why_last == nullptr)
        context->mm_reason_why_first = r;
    else
        context->mm_reason_why_last->link = r;
    context->mm_reason_why_last = r;
    return MM_WTEND_OK;
}

rp_replyval mm_wreason(const vstring *when, const bigvstring *why) {
    if (mm_context_default == nullptr)
        return MM_WTEND_OK;
    return mmc_wreason(mm_context_default, when, why);
}

void mm_write_reasons(mm_context *context, const vstring *marker) {
    char boundary[2 + sizeof marker->body];
    boundary[0] = MM_SEPARATOR_BYTE;
    boundary[1] = MM_REASON_END_BYTE;
    int32_t mlen = marker->length > 0 ? marker->length : 0;
    std::memcpy(boundary + 2, marker->body, static_cast<size_t>(mlen));
    const bigvstringl *why = context->mm_reason_why_first;
    for (const vstringl *when = context->mm_reason_when_first; when != nullptr; when = when->link) {
        const bigvstringl *this_why = why;
        if (why != nullptr)
            why = why->link;
        if (when->val.length <= 0)
            continue;
        int32_t tlen = when->val.length;
        if (when->val.body[tlen - 1] == '\n')
            tlen--;
        put_line(context, when->val.body, tlen);
        if (this_why != nullptr) {
            // One queue-file line per line of the reason.
            const char *p = this_why->val.body;
            int32_t left = this_why->val.length > 0 ? this_why->val.length : 0;
            do {
                const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(left)));
                int32_t n = nl != nullptr ? static_cast<int32_t>(nl - p) : left;
                char buf[MM_LINE_MAX + 4];
                int32_t k = n > MM_LINE_MAX ? MM_LINE_MAX : n;
                std::memcpy(buf, p, static_cast<size_t>(k));
                if (k > 0 && buf[0] == MM_SEPARATOR_BYTE)
                    buf[0] = ' ';
                if (k > 0 && buf[k - 1] == '\r')
                    k--;
                mmc_write_line(context, MM_QUEUE_OUTPUT, buf, k);
                if (nl == nullptr)
                    break;
                p = nl + 1;
                left -= n + 1;
            } while (left > 0);
        }
        put_line(context, boundary, 2 + mlen);
    }
}

rp_replyval mm_write_indented_line(void *icontext, const bigvstring *line) {
    auto *c = static_cast<mm_context *>(icontext);
    char buf[MM_LINE_MAX + 4];
    buf[0] = buf[1] = ' ';
    int32_t n = line->length > MM_LINE_MAX - 2 ? MM_LINE_MAX - 2 : (line->length > 0 ? line->length : 0);
    std::memcpy(buf + 2, line->body, static_cast<size_t>(n));
    mmc_write_line(c, MM_QUEUE_OUTPUT, buf, n + 2);
    return MM_WTEND_OK;
}

rp_replyval mm_send_line(void *icontext, bigvstring *line) {
    auto *c = static_cast<mm_context *>(icontext);
    if (line->length > 0 && line->body[line->length - 1] == '\n') {
        line->length--;
        if (line->length > 0 && line->body[line->length - 1] == '\r')
            line->length--;
    }
    orve::cs_append(&c->mm_body_line, line->body, line->length);
    orve::cs_append(&c->mm_body_line, "\r\n", 2);
    c->mm_send_line_count++;
    return MM_WTEND_OK;
}

void bbw(vstring *st) {
    int32_t b = block_size();
    if (b == KILOBYTE)
        catvstrings(st, " kilobytes");
    else if (b == MEGABYTE)
        catvstrings(st, " megabytes");
    else if (b < 2)
        catvstrings(st, " bytes");
    else
        catvstrings(st, " blocks");
}

rp_replyval mm_count_line(void *icontext, const bigvstring *line) {
    auto *s = static_cast<mm_size_record *>(icontext);
    s->bytes += (line->length > 0 ? line->length : 0) + 1;
    int32_t b = block_size();
    if (b > 1 && s->bytes > b) {
        s->blocks += s->bytes / b;
        s->bytes %= b;
    }
    s->lines++;
    return MM_WTEND_OK;
}

int32_t mm_size_in_blocks(const mm_size_record *size) {
    int32_t b = block_size();
    if (b <= 1)
        return size->bytes;
    int32_t n = size->blocks + size->bytes / b;
    if (size->bytes % b > 0)
        n++;
    else if (size->bytes % b < 0)
        n--;
    return n;
}

void mm_compute_header_size(he_header header, bool init, bool trim, mm_size_record *header_size,
                            LOC_mmc_wtend *frame) {
    mm_context *c = frame->context;
    if (init)
        *header_size = mm_size_record{0, 0, 0};
    const mm_channel *dest = c->mm_destination_channel != nullptr ? c->mm_destination_channel : c->mm_real_channel;
    const he_header_options *trim_options = nullptr;
    if (mm_master_table != nullptr && mm_master_table->headertrimused != 0 &&
        mm_master_table->channel_headertrim_options != nullptr && c->mm_real_channel_index >= 1 &&
        c->mm_real_channel_index <= static_cast<uint32_t>(mm_master_table->channel_table_use))
        trim_options = mm_master_table->channel_headertrim_options[c->mm_real_channel_index - 1];
    const he_header_read_options *read_options =
        c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
    he_write_aligned_header(header, dest != nullptr ? dest->headerlinelength : 80,
                            dest != nullptr ? dest->headerlineincrement : 20,
                            dest != nullptr ? dest->headerlabelalignment : 0, trim_options,
                            read_options, header_size, mm_count_line);
    header_size->lines += 1;
    header_size->bytes += 2;
    if (!trim || mm_master_table == nullptr)
        return;
    if (frame->partial_maxblocks < NO_LIMIT) {
        auto limit = static_cast<int32_t>(frame->partial_maxblocks * mm_master_table->max_header_block_use);
        int32_t b = block_size();
        if (b >= 2) {
            if (mm_size_in_blocks(header_size) > limit) {
                header_size->blocks = limit;
                header_size->bytes = 0;
            }
        } else if (header_size->bytes > limit) {
            header_size->bytes = limit;
        }
    }
    if (frame->partial_maxlines < NO_LIMIT) {
        auto limit = static_cast<int32_t>(frame->partial_maxlines * mm_master_table->max_header_line_use);
        if (header_size->lines > limit)
            header_size->lines = limit;
    }
}

void mm_fix_priority(mm_channel *channel, LOC_mmc_wtend *frame) {
    int32_t &p = frame->context->mm_log_misc.priority;
    if (p < 0)
        p = NORMAL_PRIORITY;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->priority_limits == 0 || channel == nullptr)
        return;
    int32_t r = frame->rough_size;
    if (p > 0 && (r > m->second_class_global_blocklimit || r > channel->second_class_blocklimit))
        p = 0;
    else if (p > 1 && (r > m->non_urgent_global_blocklimit || r > channel->non_urgent_blocklimit))
        p = 1;
    else if (p > 2 && (r > m->normal_global_blocklimit || r > channel->normal_blocklimit))
        p = 2;
    else if (p > 3 && (r > m->urgent_global_blocklimit || r > channel->urgent_blocklimit))
        p = 3;
}
