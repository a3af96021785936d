/* msgtext.cpp - message text buffering: pieces into lines, header lines into the header store,
 * body lines into memory chunks and then a temporary file, and reading the body back.
 *
 * Functions: see msgtext.h. Status codes: 9, 169 (storing failed, reply record set), 139 (end
 * of the stored body).
 *
 * Sizes: a line of n content bytes counts n + 2 message bytes (CR LF) and n header bytes; with
 * block_size 2 or more whole blocks carry from bytes into blocks and limits compare blocks.
 *
 * Long lines: mm_line_buffer fills to MM_LINE_MAX content bytes; a longer line is passed on in
 * pieces (mm_line_continues marks the pieces after the first). A body line thus becomes lines
 * of at most MM_LINE_MAX bytes, and a header line goes to the push reader whole.
 */
#include "submit/msgtext.h"

#include "auth/digest_names.h"
#include "config/channel.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/linescan.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/privileges.h"
#include "submit/context.h"
#include "submit/queuefile.h"
#include "submit/spamfilter.h"
#include "syntax/header_read.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t header_bit_strict = 1; // headerstrictness: trim trailing blanks

int32_t block_size() { return mm_master_table != nullptr ? mm_master_table->block_size : 0; }

int32_t master_value(int32_t mm_master_record::*field, int32_t fallback) {
    return mm_master_table != nullptr ? mm_master_table->*field : fallback;
}

void add_bytes(mm_size_record *s, int32_t n) {
    int32_t bs = block_size();
    s->bytes += n;
    if (bs >= 2 && s->bytes > bs) {
        s->blocks += s->bytes / bs;
        s->bytes %= bs;
    }
}

// The size that limits compare with: blocks with a block size, else bytes.
int32_t size_of(const mm_size_record &s) { return block_size() >= 2 ? s.blocks : s.bytes; }

const he_header_read_options *read_options(const mm_context *c) {
    return c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
}

// Bytes a stored line takes: its length word and bytes, rounded up so that every length word
// stays aligned.
int32_t record_size(int32_t n) {
    return (static_cast<int32_t>(sizeof(int32_t)) + n + 3) & ~3;
}

// The place of the next record of `need` bytes at the end of the set's chunks (a new chunk is
// chained when the last one has less room); nil when no chunk can be had.
char *chunk_room(mm_context *c, int32_t set, int32_t need) {
    mm_chunk *last = c->mm_tmpchunk_last[set];
    if (last == nullptr || MM_CHUNK_BYTES - last->used < need) {
        auto *ch = static_cast<mm_chunk *>(std::malloc(sizeof(mm_chunk)));
        if (ch == nullptr)
            return nullptr;
        ch->next = nullptr;
        ch->used = 0;
        if (last == nullptr)
            c->mm_tmpchunk_first[set] = ch;
        else
            last->next = ch;
        c->mm_tmpchunk_last[set] = ch;
        last = ch;
    }
    return last->data + last->used;
}

// Next stored line of the read set's chunks: a pointer at its length word, or nil at the end.
const char *next_chunk_line(mm_context *c) {
    int32_t set = c->mm_readwhich;
    mm_chunk *ch = c->mm_tmpchunk_middle[set];
    while (ch != nullptr && c->mm_tmpchunk_position[set] >= ch->used) {
        ch = ch->next;
        c->mm_tmpchunk_middle[set] = ch;
        c->mm_tmpchunk_position[set] = 0;
    }
    if (ch == nullptr)
        return nullptr;
    const char *p = ch->data + c->mm_tmpchunk_position[set];
    int32_t n;
    std::memcpy(&n, p, sizeof n);
    c->mm_tmpchunk_position[set] += record_size(n);
    return p;
}

// Whether any spam-filter slot takes the lines; most messages have none, and the check is
// cheaper here than a call per line.
bool spamfilter_active(const mm_context *c) {
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++)
        if (c->mm_spamfilter_ok[s].length < 0)
            return true;
    return false;
}

void feed_digest(mm_context *c, const char *line, int32_t n) {
    if (c->mm_message_hash.algorithm != mdnone)
        md_buffer(&c->mm_message_hash, line, n, true);
}

void store_failed(mm_context *c, const char *text, int32_t e1) {
    mmc_wrply(c, MM_STORE_FAILED, text, static_cast<int32_t>(std::strlen(text)), e1, 0);
}

// Takes the record that stands at the end of the set's last chunk (its length word, then its
// bytes) as the next body line kept in memory: filter feed, message hash, sizes, the spill to
// the temporary file and the limits.
// n is the record's length word, which the caller has just written or read.
[[gnu::always_inline]] inline rp_replyval commit_internal_line(mm_context *c, int32_t set, int32_t n) {
    mm_chunk *last = c->mm_tmpchunk_last[set];
    char *line = last->data + last->used + sizeof(int32_t);
    if (c->mm_context_debug > 3)
        os_write_message("mmc_output_line(0x%08lx) internal body line: %.*s\n",
                         reinterpret_cast<unsigned long>(c), n, line);
    if (spamfilter_active(c))
        mm_spamfilter_accumulate(c, line, n, false);
    feed_digest(c, line, n);
    last->used += record_size(n);
    rp_replyval status = RP_OK;
    c->mm_message_size.lines++;
    add_bytes(&c->mm_message_size, n + 2);
    if (n + 1 > c->mm_maximum_line_length)
        c->mm_maximum_line_length = n + 1;
    if (size_of(c->mm_message_size) > master_value(&mm_master_record::max_internal_blocks, MM_NO_LIMIT)) {
        c->mm_in_place[set] = mm_in_external;
        if (c->mm_tmpfile_open[set] != mm_tmp_inuse)
            status = mm_open_tmpfile(c);
    }
    if (size_of(c->mm_message_size) > c->mm_blocklimit || size_of(c->mm_message_size) > c->mm_disklimit)
        c->mm_pastlimit = true;
    return status;
}

rp_replyval body_line(mm_context *c, char *line, int32_t n) {
    int32_t set = c->mm_writewhich;
    rp_replyval status = RP_OK;
    if (c->mm_in_place[set] == mm_in_internal) {
        char *record = chunk_room(c, set, record_size(n));
        if (record == nullptr) {
            store_failed(c, "cannot write to internal buffer", 0);
            return MM_STORE_FAILED;
        }
        std::memcpy(record, &n, sizeof(int32_t));
        std::memcpy(record + sizeof(int32_t), line, static_cast<size_t>(n));
        return commit_internal_line(c, set, n);
    }
    // External: to the temporary file.
    if (c->mm_context_debug > 4)
        os_write_message("mmc_output_line(0x%08lx) external body line: %.*s\n",
                         reinterpret_cast<unsigned long>(c), n, line);
    mm_spamfilter_accumulate(c, line, n, false);
    feed_digest(c, line, n);
    FILE *f = c->mm_tmpfile[set];
    bool ok = f != nullptr && c->mm_tmpfile_open[set] == mm_tmp_inuse &&
              std::fwrite(line, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n) && std::fputc('\n', f) != EOF;
    if (!ok) {
        int e = f == nullptr ? EBADF : errno;
        c->mm_output_error = true;
        if (c->mm_context_debug > 0)
            os_write_message("  Error in fwrite: %d\n", e);
        store_failed(c, "error writing message temporary file", e);
        status = MM_STORE_FAILED;
    }
    c->mm_message_size.lines++;
    add_bytes(&c->mm_message_size, n + 2);
    if (n + 1 > c->mm_maximum_line_length)
        c->mm_maximum_line_length = n + 1;
    if (size_of(c->mm_message_size) > c->mm_blocklimit || size_of(c->mm_message_size) > c->mm_disklimit ||
        c->mm_message_size.lines > c->mm_linelimit)
        c->mm_pastlimit = true;
    return status;
}

// One header line or header-line piece. `last` false: more of the same line follows.
void header_piece(mm_context *c, char *line, int32_t n, bool first, bool last) {
    if (first && c->mm_context_debug > 2)
        os_write_message("mmc_output_line(0x%08lx) header line: %.*s\n",
                         reinterpret_cast<unsigned long>(c), n, line);
    mm_spamfilter_accumulate(c, line, n, true);
    int32_t set = c->mm_writewhich;
    c->mm_in_place[set] = mm_in_header;
    add_bytes(&c->mm_header_size, n);
    if (last)
        c->mm_header_size.lines++;
    if (size_of(c->mm_header_size) <= c->mm_headerlimit)
        he_push_header(&c->mm_push_state, c->mm_message_header[set], line, last ? -n : n, read_options(c));
    if (size_of(c->mm_header_size) > c->mm_blocklimit || size_of(c->mm_header_size) > c->mm_disklimit)
        c->mm_pastlimit = true;
    if (!last)
        return;
    if (c->mm_header_size.lines > c->mm_linelimit)
        c->mm_pastlimit = true;
    // A header past its limits is not ended early (its later fields would become body text):
    // storing stops, and the completion refuses the message for its header size.
    if (mm_header_past_limits(c))
        c->mm_pastlimit = true;
}

// The 8-bit and escape marks of bytes that reach the header or the body; the end of the header
// hands the marks so far to mm_header_8bit and starts the body's afresh, so a line is marked
// once it is known to which of the two it belongs. `eight`, `esc`: whether the line holds a byte
// of 128 or above, and an ESC, when its reader has said (else unknown, and the line is scanned).
enum line_eight : int8_t { eight_unknown = -1, eight_none = 0, eight_some = 1 };
void mark_bytes(mm_context *c, const char *p, int32_t n, line_eight eight, line_eight esc) {
    if (eight != eight_unknown) {
        if (eight == eight_some)
            c->mm_8bit = true;
    } else if (!c->mm_8bit) {
        unsigned char any = 0;
        for (int32_t i = 0; i < n; i++)
            any |= static_cast<unsigned char>(p[i]);
        if ((any & 0x80) != 0)
            c->mm_8bit = true;
    }
    if (esc != eight_unknown) {
        if (esc == eight_some)
            c->mm_esc = true;
    } else if (!c->mm_esc && std::memchr(p, 0x1b, static_cast<size_t>(n)) != nullptr) {
        c->mm_esc = true;
    }
}

// Stores one line or piece of n content bytes. `more`: the line continues in the next piece.
rp_replyval output_piece(mm_context *c, char *line, int32_t n, bool more, line_eight eight = eight_unknown,
                         line_eight esc = eight_unknown) {
    if (c->mm_pastlimit)
        return RP_OK;
    int32_t set = c->mm_writewhich;
    bool continued = c->mm_line_continues != 0;
    c->mm_line_continues = more ? 1 : 0;
    int32_t place = c->mm_in_place[set];
    if (continued && c->mm_line_is_header) {
        // The rest of a header line (cut by a buffer or wrapped by the SMTP reader) joins it.
        mark_bytes(c, line, n, eight, esc);
        header_piece(c, line, n, false, !more);
        c->mm_line_is_header = more;
        return RP_OK;
    }
    if (!continued && (place == mm_in_start || place == mm_in_header)) {
        if (!more && c->mm_source_channel != nullptr &&
            (c->mm_source_channel->headerstrictness & header_bit_strict) != 0)
            while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
                n--;
        bool header = n >= 1 && (line[0] == ' ' || line[0] == '\t' || std::memchr(line, ':', static_cast<size_t>(n)) != nullptr);
        if (header) {
            mark_bytes(c, line, n, eight, esc);
            c->mm_line_is_header = more;
            header_piece(c, line, n, true, !more);
            return RP_OK;
        }
        // The first line of the body: the fixup gives the header the marks so far and clears
        // them; this line's marks are the body's.
        mmc_fixup_header(c, c->mm_message_header[c->mm_readwhich]);
        if (n == 0)
            return RP_OK;
        place = c->mm_in_place[set];
    }
    c->mm_line_is_header = false;
    mark_bytes(c, line, n, eight, esc);
    if (place == mm_in_internal || place == mm_in_external)
        return body_line(c, line, n);
    return RP_OK;
}

rp_replyval output_line(mm_context *context, char *line, int32_t len, bool more, line_eight eight = eight_unknown,
                        line_eight esc = eight_unknown) {
    if (context->mm_pastlimit)
        return RP_OK;
    int32_t n = (len < MM_LINE_MAX + 1 ? len : MM_LINE_MAX + 1) - 1;
    if (n < 0)
        n = 0;
    // A line cut at the limit may have lost its only 8-bit bytes or ESC: scan what is kept.
    if (n < len - 1)
        eight = esc = eight_unknown;
    return output_piece(context, line, n, more, eight, esc);
}

} // namespace

rp_replyval mmc_output_line(mm_context *context, char *line, int32_t len) {
    return output_line(context, line, len, false);
}

rp_replyval mmc_output_line_continued(mm_context *context, char *line, int32_t len) {
    return output_line(context, line, len, true);
}

rp_replyval mmc_output_read_line(mm_context *context, char *line, int32_t len, bool continued, int32_t eight,
                                 int32_t esc) {
    auto mark = [](int32_t v) { return v < 0 ? eight_unknown : v > 0 ? eight_some : eight_none; };
    return output_line(context, line, len, continued, mark(eight), mark(esc));
}

bool mm_header_past_limits(const mm_context *context) {
    const mm_size_record &h = context->mm_header_size;
    return h.lines > master_value(&mm_master_record::max_header_lines, MM_NO_LIMIT) ||
           size_of(h) > master_value(&mm_master_record::max_header_blocks, MM_NO_LIMIT) ||
           size_of(h) > context->mm_headerlimit;
}

char *mmc_body_slot(mm_context *context) {
    const int32_t set = context->mm_writewhich;
    if (context->mm_pastlimit || context->mm_line_continues != 0 || context->mm_in_place[set] != mm_in_internal)
        return nullptr;
    return chunk_room(context, set, MM_BODY_SLOT_BYTES);
}

rp_replyval mmc_body_commit(mm_context *context) {
    const int32_t set = context->mm_writewhich;
    mm_chunk *last = context->mm_tmpchunk_last[set];
    if (last == nullptr || MM_CHUNK_BYTES - last->used < MM_BODY_SLOT_BYTES)
        return RP_OK; // no slot was handed out
    int32_t n;
    std::memcpy(&n, last->data + last->used, sizeof n);
    if (n < 0 || n > MM_LINE_MAX)
        return RP_OK;
    context->mm_line_is_header = false;
    return commit_internal_line(context, set, n);
}

rp_replyval mm_output_line(char *line, int32_t length) {
    if (mm_context_default == nullptr)
        return RP_OK;
    return mmc_output_line(mm_context_default, line, length);
}

static_assert(MM_BODY_SLOT_BYTES >= static_cast<int32_t>(sizeof(int32_t)) + MM_LINE_MAX + 2 + 2,
              "a slot holds the length word, the longest line with its end and two spare bytes");

rp_replyval mmc_charwtxt(mm_context *context, const char *Ptr_in, int32_t Ptr_in_len) {
    rp_replyval status = RP_OK;
    if (Ptr_in == nullptr || Ptr_in_len <= 0)
        return status;
    bigvstring &b = context->mm_line_buffer;
    if (b.length < 0)
        b.length = 0;
    const char *const end = Ptr_in + Ptr_in_len;
    int32_t i = 0;
    while (i < Ptr_in_len) {
        // A whole body line in the input, while the body is kept in memory: the scan copies it
        // straight into its chunk record as it goes, without the line buffer. The record gets
        // the room of a whole slot, which holds the longest line, its line end and the two
        // bytes the spam filter borrows; a line that turns out not to be whole leaves that room
        // unused. Without room the line takes the line buffer's path, which reports the failure.
        const int32_t set = context->mm_writewhich;
        char *record = nullptr;
        if (b.length == 0 && context->mm_line_continues == 0 && !context->mm_pastlimit &&
            context->mm_in_place[set] == mm_in_internal)
            record = chunk_room(context, set, MM_BODY_SLOT_BYTES);
        if (record != nullptr) {
            const int32_t avail = Ptr_in_len - i;
            const char *scan_end = Ptr_in + i + (avail < MM_LINE_MAX + 2 ? avail : MM_LINE_MAX + 2);
            bool high = false;
            const char *stop = copy_to_line_special<true>(Ptr_in + i, scan_end, record + sizeof(int32_t), &high);
            const int32_t n = static_cast<int32_t>(stop - (Ptr_in + i));
            int32_t ending = 0;
            if (stop < end && *stop == '\n')
                ending = 1;
            else if (stop + 1 < end && stop[0] == '\r' && stop[1] == '\n')
                ending = 2;
            if (ending != 0 && n <= MM_LINE_MAX) {
                if (n > 0 && Ptr_in[i] == '.')
                    context->mm_delivery_flags &= ~MM_DELIVERY_FLAG_DOT;
                if (high)
                    context->mm_8bit = true;
                context->mm_line_is_header = false;
                std::memcpy(record, &n, sizeof n);
                status = commit_internal_line(context, set, n);
                i += n + ending;
                continue;
            }
        }
        // A run of ordinary bytes (no NUL, CR, LF or ESC; not a '.' that begins a line) goes
        // into the line buffer with one copy, up to the buffer's room.
        if (b.length < MM_LINE_MAX && (b.length > 0 || Ptr_in[i] != '.' || context->mm_line_continues != 0)) {
            const int32_t room = MM_LINE_MAX - b.length < Ptr_in_len - i ? MM_LINE_MAX - b.length : Ptr_in_len - i;
            // The marks of these bytes are noted when the line is output, as header or body.
            bool high = false;
            const int32_t j =
                static_cast<int32_t>(next_line_special<true>(Ptr_in + i, Ptr_in + i + room, &high) - Ptr_in);
            if (j > i) {
                std::memcpy(b.body + b.length, Ptr_in + i, static_cast<size_t>(j - i));
                b.length += j - i;
                i = j;
                if (i >= Ptr_in_len)
                    break;
            }
        }
        unsigned char ch = static_cast<unsigned char>(Ptr_in[i++]);
        if (ch == 0 || ch == '\r')
            continue;
        if (ch == '\n') {
            b.body[b.length] = '\n';
            status = output_piece(context, b.body, b.length, false);
            b.length = 0;
            continue;
        }
        if (b.length >= MM_LINE_MAX) {
            // Full: pass the piece on and carry on with the rest of the same line.
            status = output_piece(context, b.body, b.length, true);
            b.length = 0;
        }
        if (ch == '.' && b.length == 0 && context->mm_line_continues == 0)
            context->mm_delivery_flags &= ~MM_DELIVERY_FLAG_DOT;
        b.body[b.length++] = static_cast<char>(ch);
    }
    return status;
}

rp_replyval mmc_wtxt(mm_context *context, const vstring *vs) {
    return mmc_charwtxt(context, vs->body, vs->length > 256 ? 256 : vs->length);
}

rp_replyval mmc_bigwtxt(mm_context *context, const bigvstring *vs) {
    return mmc_charwtxt(context, vs->body, vs->length > 1024 ? 1024 : vs->length);
}

rp_replyval mmci_bigwtxt(void *icontext, bigvstring *bvs) {
    return mmc_bigwtxt(static_cast<mm_context *>(icontext), bvs);
}

rp_replyval mm_wtxt(const vstring *vs) {
    return mm_context_default != nullptr ? mmc_wtxt(mm_context_default, vs) : RP_OK;
}

rp_replyval mm_bigwtxt(const bigvstring *vs) {
    return mm_context_default != nullptr ? mmc_bigwtxt(mm_context_default, vs) : RP_OK;
}

rp_replyval mmc_wall(mm_context *context, void *mcontext1, mm_read_line_routine read_line) {
    if (context->mm_context_debug > 0)
        os_write_message("mmc_wall(0x%08lx) called; reading message header/body.\n",
                         reinterpret_cast<unsigned long>(context));
    rp_replyval status = RP_OK;
    bigvstring &b = context->mm_line_buffer;
    if (b.length > 0) {
        b.body[b.length] = '\n';
        status = output_piece(context, b.body, b.length, false);
        b.length = 0;
    }
    while (rp_isgood(status)) {
        b.length = 0;
        status = read_line(mcontext1, &b);
        if (!rp_isgood(status))
            break;
        int32_t n = b.length < 0 ? 0 : (b.length > 1024 ? 1024 : b.length);
        if (n > 0 && b.body[n - 1] == '\n')
            n--;
        int32_t out = 0;
        if (n > 0 && b.body[0] == '.')
            context->mm_delivery_flags &= ~MM_DELIVERY_FLAG_DOT;
        for (int32_t i = 0; i < n; i++) {
            unsigned char ch = static_cast<unsigned char>(b.body[i]);
            if (ch == 0 || ch == '\r')
                continue;
            b.body[out++] = static_cast<char>(ch);
        }
        // Keep every byte: a line longer than a stored line goes on in pieces.
        int32_t pos = 0;
        while (out - pos > MM_LINE_MAX) {
            status = output_piece(context, b.body + pos, MM_LINE_MAX, true);
            pos += MM_LINE_MAX;
        }
        std::memmove(b.body, b.body + pos, static_cast<size_t>(out - pos));
        b.body[out - pos] = '\n';
        status = output_piece(context, b.body, out - pos, false);
    }
    b.length = 0;
    if (status == MM_END_OF_TEXT)
        status = RP_OK;
    if (context->mm_context_debug > 0)
        os_write_message("mmc_wall: Returning.\n");
    return status;
}

rp_replyval mm_wall(void *mcontext1, mm_read_line_routine read_line) {
    return mm_context_default != nullptr ? mmc_wall(mm_context_default, mcontext1, read_line) : RP_OK;
}

rp_replyval mm_open_tmpfile(mm_context *context) {
    int32_t set = context->mm_writewhich;
    context->mm_output_error = false;
    os_enable_privileges(0);
    rp_replyval status = RP_OK;
    if (context->mm_tmpfile_open[set] != mm_tmp_closed) {
        if (context->mm_context_debug > 0)
            os_write_message("mmc_open_line: Rewriting message temporary [0x%08lx].\n",
                             reinterpret_cast<unsigned long>(context->mm_tmpfile[set]));
        int e = os_rewrite_file_checked(context->mm_tmpfile[set]);
        if (e != 0) {
            store_failed(context, "cannot open temporary message file", e);
            status = MM_STORE_FAILED;
        } else {
            context->mm_tmpfile_open[set] = mm_tmp_inuse;
        }
    } else {
        context->mm_tmpfile_names[set].length = 0;
        int e1 = 0, e2 = 0;
        FILE *f = nullptr;
        int rc = os_open_file(&f, &context->mm_tmpfile_names[set], create_temporary, 4, &e1, &e2);
        if (rc != 1 || f == nullptr) {
            store_failed(context, "cannot open temporary message file", e1);
            context->mm_local_reply.os_val2 = e2;
            vstring msg;
            msg.length = 0;
            catvstrings(&msg, "TMPFILEFAIL, Attempt to create message temporary file ");
            catvstring(&msg, &context->mm_tmpfile_names[set]);
            char nums[64];
            std::snprintf(nums, sizeof nums, " failed, status = (%d,%d)", e1, e2);
            catvstrings(&msg, nums);
            os_sndopr(&msg, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0);
            if (context->mm_context_debug > 0)
                os_write_message("mm_open_tmpfile: %v\n", &msg);
            status = MM_STORE_FAILED;
        } else {
            context->mm_tmpfile[set] = f;
            context->mm_tmpfile_open[set] = mm_tmp_inuse;
            if (context->mm_context_debug > 0)
                os_write_message("mm_open_tmpfile: Message temporary [0x%08lx] opened.\n",
                                 reinterpret_cast<unsigned long>(f));
        }
    }
    os_disable_privileges();
    return status;
}

rp_replyval mmc_reset_line(mm_context *context) {
    int32_t set = context->mm_readwhich;
    context->mm_tmpchunk_middle[set] = context->mm_tmpchunk_first[set];
    context->mm_tmpchunk_position[set] = 0;
    if (context->mm_tmpfile_open[set] == mm_tmp_inuse) {
        if (context->mm_context_debug > 0)
            os_write_message("mmc_reset_line: Resetting message temporary [0x%08lx].\n",
                             reinterpret_cast<unsigned long>(context->mm_tmpfile[set]));
        std::fflush(context->mm_tmpfile[set]);
        os_reset_file(context->mm_tmpfile[set]);
    }
    context->mm_part_size = mm_size_record{0, 0, 0};
    return RP_OK;
}

rp_replyval mmci_reset_line(void *icontext) { return mmc_reset_line(static_cast<mm_context *>(icontext)); }

namespace {

// Reads the next line of the temporary file into `line`; false at its end.
bool file_line(mm_context *c, bigvstring *line) {
    int32_t set = c->mm_readwhich;
    if (c->mm_tmpfile_open[set] != mm_tmp_inuse || c->mm_tmpfile[set] == nullptr)
        return false;
    FILE *f = c->mm_tmpfile[set];
    int32_t n = 0;
    int ch;
    bool any = false;
    while ((ch = std::getc(f)) != EOF) {
        any = true;
        if (ch == '\n')
            break;
        if (n < 1024)
            line->body[n++] = static_cast<char>(ch);
    }
    line->length = n;
    return any;
}

void count_part(mm_context *c, int32_t n) {
    add_bytes(&c->mm_part_size, n + 2);
    c->mm_part_size.lines++;
}

} // namespace

rp_replyval mmc_read_line(mm_context *context, bigvstring *line) {
    const char *p = next_chunk_line(context);
    if (p != nullptr) {
        int32_t n;
        std::memcpy(&n, p, sizeof n);
        std::memcpy(line->body, p + sizeof n, static_cast<size_t>(n));
        line->length = n;
    } else if (!file_line(context, line)) {
        return MM_END_OF_TEXT;
    }
    if (context->mm_context_debug > 7)
        os_write_message("mmc_read_line: Input \"%.*s\"\n", line->length, line->body);
    count_part(context, line->length);
    return RP_OK;
}

rp_replyval mmci_read_line(void *icontext, bigvstring *line) {
    return mmc_read_line(static_cast<mm_context *>(icontext), line);
}

rp_replyval mmc_get_line(mm_context *context, const bigvstring **line_ptr) {
    const char *p = next_chunk_line(context);
    if (p != nullptr) {
        // A stored line is its 32-bit length then its bytes: the layout of a counted string.
        *line_ptr = reinterpret_cast<const bigvstring *>(p);
    } else if (file_line(context, &context->mm_line_buffer)) {
        *line_ptr = &context->mm_line_buffer;
    } else {
        return MM_END_OF_TEXT;
    }
    if (context->mm_context_debug > 7)
        os_write_message("mmc_get_line: Input \"%.*s\"\n", (*line_ptr)->length, (*line_ptr)->body);
    count_part(context, (*line_ptr)->length);
    return RP_OK;
}

void mm_dispose_chunks(mm_context *context, int32_t set) {
    mm_chunk *ch = context->mm_tmpchunk_first[set];
    while (ch != nullptr) {
        mm_chunk *next = ch->next;
        std::free(ch);
        ch = next;
    }
    context->mm_tmpchunk_first[set] = nullptr;
    context->mm_tmpchunk_last[set] = nullptr;
    context->mm_tmpchunk_middle[set] = nullptr;
    context->mm_tmpchunk_position[set] = 0;
}
