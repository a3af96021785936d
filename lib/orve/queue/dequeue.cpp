/* dequeue.cpp - the queue reader's module start and end, dequeue contexts, the reply record and
 * the line readers over the four kinds of line source.
 *
 * Functions: qu_init, qu_end, quc_deinit/qu_deinit, quc_deinit_one, quc_deinit_two,
 * quc_deend/qu_deend, quc_wrply, quc_next_line, quc_read_line, quc_bigread_line,
 * quc_hugeread_line, quc_bigread_linep, qu_nextchar.
 *
 * Status: quc_next_line 9 with a line, 139 at the end of the source, 201 for an unknown source;
 * the copying readers true or false. A mapped line longer than the target is cut and its rest
 * skipped; a stream line longer than the target arrives in pieces over several calls.
 * Traps: the in-place readers hand back pointers into the mapping (or into qu_line_buffer for
 * streams and flow-through), valid until the next read. Mapped positions are checked against
 * qu_file_length before every byte is looked at, so a record length that runs past the end of
 * the file ends the source instead of reading beyond it.
 */
#include "queue/qu_context.h"

#include "config/master.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/ostime.h"
#include "os/queuename.h"
#include "os/trace.h"
#include "net/jbc.h"
#include "rewrite/hostlookup.h"
#include "rewrite/mapping.h"
#include "submit/msgtext.h"

#include <orve/os_environment.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

qu_context *qu_context_default = nullptr;
bool qu_debug = false;
int32_t qu_message_save_mapping = -1;
vstring qu_fax_file_pattern{}, qu_x40084_file_pattern{}, qu_x40088_file_pattern{};

namespace {

// Queue cache mode in which the job controller hands out the files.
constexpr int32_t QU_CACHE_MODE_JBC = 2;
constexpr char SAVE_COPY_MAPPING[] = "MESSAGE-SAVE-COPY";
constexpr int32_t LINE_CAP = 256;
constexpr int32_t BIGLINE_CAP = 1024;
constexpr int32_t HUGELINE_CAP = 4096;

void set_text(vstring *v, const char *s) { orve::cs_set(v, s, static_cast<int32_t>(std::strlen(s))); }

// Drops a final CR from a line the stream reader gave.
template <int C> void drop_final_cr(orve_counted_string<C> *line) {
    if (line->length > 0 && line->body[line->length - 1] == '\r') line->length--;
}

// One stream line, or the next piece of a longer one, into `line`; the context notes which.
template <int C> bool stream_line(qu_context *c, orve_counted_string<C> *line) {
    if (c->qu_msgfile == nullptr || !orve::cs_readline(c->qu_msgfile, line, 0)) return false;
    c->qu_line_goes_on = orve::cs_line_goes_on(c->qu_msgfile, line);
    return true;
}

// The copying readers: stream lines (final CR dropped), flow-through lines, mapped lines cut
// at the capacity C.
template <int C> bool copy_line(qu_context *c, orve_counted_string<C> *line) {
    c->qu_line_goes_on = false;
    if (c->qu_file_type == qu_type_stream) {
        if (!stream_line(c, line)) return false;
        drop_final_cr(line);
        return true;
    }
    if (c->qu_file_type == qu_type_flowthru) {
        const bigvstring *stored = nullptr;
        if (c->qu_flowthru_context == nullptr ||
            mmc_get_line(c->qu_flowthru_context, &stored) != RP_OK)
            return false;
        orve::cs_set(line, stored->body, stored->length);
        return true;
    }
    const char *p = nullptr;
    int32_t n = 0;
    if (quc_next_line(c, &p, &n) != RP_OK) return false;
    orve::cs_set(line, p, n);
    return true;
}

} // namespace

namespace orve {

void qu_forget_file(qu_context *c) {
    c->qu_msgfile = nullptr;
    c->qu_map_handle = nullptr;
    c->qu_char_ptr = c->qu_file_start = c->qu_text_start = nullptr;
    c->qu_position = c->qu_file_length = c->qu_text_position = 0;
    c->qu_eof_flag = true;
}

void qu_trace(const char *fmt, ...) {
    if (!qu_debug) return;
    va_list ap;
    va_start(ap, fmt);
    debug_vwrite_line(fmt, ap);
    va_end(ap);
}

} // namespace orve

using orve::qu_trace;

rp_replyval qu_init() {
    const mm_master_record *m = mm_master_table;
    qu_debug = m != nullptr && m->dequeue_debug != 0;
    if (qu_debug && m->os_debug != 0) os_environment.debug = 1;
    vstring name{};
    set_text(&name, SAVE_COPY_MAPPING);
    qu_message_save_mapping = mm_find_mapping(&name, true);
    set_text(&qu_fax_file_pattern, "g3_to_fax");
    set_text(&qu_x40084_file_pattern, "x40084_");
    set_text(&qu_x40088_file_pattern, "x400_");
    if (os_environment.queue_cache_mode == QU_CACHE_MODE_JBC) FAT_Init();
    return RP_OK;
}

rp_replyval qu_end() {
    qu_trace("qu_end called.\n");
    log_close_log();
    if (os_environment.queue_cache_mode == QU_CACHE_MODE_JBC) FAT_Done();
    rp_replyval r = quc_deend(&qu_context_default);
    qu_trace("qu_end returning.\n");
    return r;
}

void quc_deinit_one(qu_context **context) {
    if (*context != nullptr) return;
    // Every field starts zero, so that accessors never copy lengths left in recycled memory.
    auto *c = static_cast<qu_context *>(std::calloc(1, sizeof(qu_context)));
    if (c == nullptr) throw std::bad_alloc();
    std::memset(c->qu_cache_channel, ' ', QU_CHANNEL_LEN);
    c->qu_handle_notary = 1;
    os_system_time now = 0;
    if (os_current_time(&now) != 1) now = 0;
    c->qu_start_time = now;
    c->qu_backoff_override = -1;
    c->qu_file_type = qu_type_not_found;
    c->qu_encoding = -1;
    c->qu_delivery_receipts = QU_DEFAULT_RECEIPTS;
    c->qu_deliver_by.by_time = MM_NO_DELIVER_BY;
    c->qu_deliver_by.by_trace = ' ';
    std::memset(c->qu_source_channel, ' ', QU_CHANNEL_LEN);
    std::memset(c->qu_destination_channel, ' ', QU_CHANNEL_LEN);
    std::memset(c->qu_log_channel, ' ', QU_CHANNEL_LEN);
    *context = c;
}

rp_replyval quc_deinit(qu_context **context, const char *channel) {
    quc_deinit_one(context);
    std::memcpy((*context)->qu_cache_channel, channel, QU_CHANNEL_LEN);
    return RP_OK;
}

rp_replyval qu_deinit(const char *channel) { return quc_deinit(&qu_context_default, channel); }

rp_replyval quc_deinit_two(qu_context *c) {
    bool blank = true;
    for (char ch : c->qu_cache_channel)
        if (ch != ' ') blank = false;
    if (blank && os_my_channel(c->qu_cache_channel) == 0) {
        std::memset(c->qu_cache_channel, ' ', QU_CHANNEL_LEN);
        qu_trace("  Unable to determine channel name.\n");
        return QU_FAILURE;
    }
    qu_trace("  Cache channel name is %.*s.\n", QU_CHANNEL_LEN, c->qu_cache_channel);
    const mm_channel *chan = mm_lookup_channel(c->qu_cache_channel);
    const bigvstring no_hold{};
    const int32_t magic = mm_master_table != nullptr ? mm_master_table->cache_magic : 0;
    if (chan != nullptr)
        os_qu_init_outbound(&c->qu_cache_context, c->qu_cache_channel, " ", chan->service_all != 0,
                            chan->deferred != 0, false, chan->maxfiles, magic, &no_hold);
    else
        os_qu_init_outbound(&c->qu_cache_context, c->qu_cache_channel, " ", false, false, false,
                            QU_UNLIMITED_FILES, magic, &no_hold);
    if (c->qu_cache_context != nullptr)
        c->qu_start_time = static_cast<os_system_time>(c->qu_cache_context->cache_start);
    return RP_OK;
}

rp_replyval quc_deend(qu_context **context) {
    qu_trace("qu_dend called.\n");
    qu_context *c = *context;
    if (c == nullptr) return RP_OK;
    if (c->qu_entry_info.filename.length > 0) {
        qu_trace("  Closing/unmapping queue file.\n");
        if (c->qu_file_type == qu_type_stream) {
            if (c->qu_msgfile != nullptr) os_close_file(c->qu_msgfile);
            c->qu_msgfile = nullptr;
        } else if (c->qu_file_type != qu_type_flowthru && c->qu_map_handle != nullptr) {
            int err = 0;
            os_unmap_file(&c->qu_map_handle, false, false, &err);
            c->qu_map_handle = nullptr;
        }
        orve::qu_forget_file(c);
        c->qu_entry_info.filename.length = 0;
    }
    if (c->qu_cache_context != nullptr) {
        os_close_queue_cache(c->qu_cache_context);
        qu_trace("  Disposing of queue cache context.\n");
        std::free(c->qu_cache_context);
        c->qu_cache_context = nullptr;
    }
    // Entries never written (no ending ran) are freed with their texts.
    log_dispose_entries(&c->qu_log_entries, &c->qu_log_vstrings);
    qu_trace("  Disposing of default context.\n");
    std::free(c);
    *context = nullptr;
    return RP_OK;
}

rp_replyval qu_deend() { return quc_deend(&qu_context_default); }

void quc_wrply(qu_context *context, rp_replyval rp_val, const char *text, int32_t len,
               int32_t errno1, int32_t errno2) {
    if (context == nullptr) return;
    context->qu_local_reply.rp_val = rp_val;
    if (text == nullptr || len < 1)
        context->qu_local_reply.rp_line.length = 0;
    else
        orve::cs_set(&context->qu_local_reply.rp_line, text, len);
    context->qu_local_reply.os_val1 = errno1;
    context->qu_local_reply.os_val2 = errno2;
}

bool qu_nextchar(qu_context *c) {
    c->qu_position++;
    if (c->qu_position >= c->qu_file_length) return true;
    c->qu_char_ptr++;
    return false;
}

rp_replyval quc_next_line(qu_context *c, const char **line, int32_t *length) {
    switch (c->qu_file_type) {
    case qu_type_mapped_lf:
    case qu_type_mapped_lf_raw:
    case qu_type_mapped_cr: {
        if (c->qu_file_start == nullptr || c->qu_position >= c->qu_file_length)
            return QU_END_OF_DATA;
        const char end = c->qu_file_type == qu_type_mapped_cr ? '\r' : '\n';
        const int32_t start = c->qu_position;
        // One scan for the line end over what is left of the mapping.
        const void *hit = std::memchr(c->qu_file_start + start, end,
                                      static_cast<size_t>(c->qu_file_length - start));
        if (hit == nullptr) {
            // A last line without its end is never delivered; the position stays at the end.
            c->qu_position = c->qu_file_length;
            c->qu_char_ptr = c->qu_file_start + (c->qu_file_length > 0 ? c->qu_file_length - 1 : 0);
            return QU_END_OF_DATA;
        }
        const int32_t at = static_cast<int32_t>(static_cast<const char *>(hit) - c->qu_file_start);
        int32_t n = at - start;
        *line = c->qu_file_start + start;
        if (c->qu_file_type == qu_type_mapped_lf && n >= 1 && c->qu_file_start[at - 1] == '\r') n--;
        *length = n;
        c->qu_position = at + 1;
        c->qu_char_ptr = c->qu_file_start + c->qu_position;
        return RP_OK;
    }
    case qu_type_counted_high:
    case qu_type_counted_low: {
        if (c->qu_file_start == nullptr || c->qu_position >= c->qu_file_length)
            return QU_END_OF_DATA;
        const auto b1 = static_cast<unsigned char>(*c->qu_char_ptr);
        if (qu_nextchar(c)) return QU_END_OF_DATA;
        const auto b2 = static_cast<unsigned char>(*c->qu_char_ptr);
        if (qu_nextchar(c)) return QU_END_OF_DATA;
        const int32_t n = c->qu_file_type == qu_type_counted_high ? (b1 << 8) | b2 : (b2 << 8) | b1;
        const int32_t step = n + (n & 1);
        if (n > c->qu_file_length - c->qu_position) {
            // The record runs past the end of the file: nothing of it is handed out.
            c->qu_position = c->qu_file_length;
            return QU_END_OF_DATA;
        }
        *line = c->qu_char_ptr;
        *length = n;
        c->qu_position += step;
        if (c->qu_position > c->qu_file_length) return QU_END_OF_DATA;
        c->qu_char_ptr += step;
        return RP_OK;
    }
    case qu_type_stream: {
        if (!stream_line(c, &c->qu_line_buffer)) return QU_END_OF_DATA;
        *line = c->qu_line_buffer.body;
        *length = c->qu_line_buffer.length;
        return RP_OK;
    }
    case qu_type_flowthru: {
        const bigvstring *stored = nullptr;
        if (c->qu_flowthru_context == nullptr ||
            mmc_get_line(c->qu_flowthru_context, &stored) != RP_OK)
            return QU_END_OF_DATA;
        *line = stored->body;
        *length = stored->length;
        return RP_OK;
    }
    default:
        return QU_FAILURE;
    }
}

bool quc_read_line(qu_context *c, vstring *line) {
    if (c->qu_file_type == qu_type_flowthru) {
        // Stored lines are copied whole first, then cut to the string.
        if (c->qu_flowthru_context == nullptr ||
            mmc_read_line(c->qu_flowthru_context, &c->qu_line_buffer) != RP_OK)
            return false;
        orve::cs_set(line, c->qu_line_buffer.body, c->qu_line_buffer.length);
        return true;
    }
    return copy_line(c, line);
}

bool quc_bigread_line(qu_context *c, bigvstring *line) { return copy_line(c, line); }

bool quc_hugeread_line(qu_context *c, hugevstring *line) { return copy_line(c, line); }

bool quc_bigread_linep(qu_context *c, const char **line, int32_t *length) {
    if (c->qu_file_type == qu_type_stream || c->qu_file_type == qu_type_flowthru) {
        if (!copy_line(c, &c->qu_line_buffer)) return false;
        *line = c->qu_line_buffer.body;
        *length = c->qu_line_buffer.length;
        return true;
    }
    if (quc_next_line(c, line, length) != RP_OK) return false;
    if (*length > BIGLINE_CAP) *length = BIGLINE_CAP;
    return true;
}

static_assert(LINE_CAP == vstring::capacity && BIGLINE_CAP == bigvstring::capacity &&
                  HUGELINE_CAP == hugevstring::capacity,
              "line targets are the counted strings");
