/* smtp_write.cpp - SMTP line output: lines gathered into packets of the local packet size,
 * or sent one by one in unbuffered mode (see smtp_io.h).
 *
 * Status: 9, or the first failing status of the write routine (the later sends of the call
 * are skipped; the buffer bookkeeping still completes).
 * Limits: a packet never exceeds the write buffer's 4096 bytes; smtp_write lines are cut to
 * 254 characters, big_smtp_write lines to 1022, before CR LF is added.
 */
#include "smtp/smtp_io.h"

#include "config/context.h"
#include "core/vstring.h"
#include "os/trace.h"
#include "submit/context.h"

#include <orve/os_environment.h>

#include <cstring>

namespace {

constexpr char WRITE_ERROR[] = "Error writing SMTP packet";

struct writer {
    smtp_context *ctx;
    hugevstring *wb;
    int32_t timeout;
    smtp_write_routine routine;
    int32_t *write_done;
    bool delay; // smtp_write waits by a negative protocol delay before each send
    int32_t status = SMTP_OK;

    void send(const char *p, int32_t n, bool flush) {
        if (smtp_failed(status)) return;
        if (delay && ctx->smtp_mmc_context != nullptr && ctx->smtp_mmc_context->mm_protocol_delay < 0)
            os_centi_sleep(-ctx->smtp_mmc_context->mm_protocol_delay);
        status = routine(ctx->smtp_scontext, p, n, flush ? 1 : 0, timeout);
        if (write_done != nullptr) *write_done = 1;
    }
};

int32_t packet_size(const smtp_context *c) {
    return c->smtp_max_local_packet_size > SMTP_PACKET_MAX ? SMTP_PACKET_MAX : c->smtp_max_local_packet_size;
}

int32_t clamp_start(int32_t v, int32_t packet) {
    return v < 0 ? 0 : (v >= packet ? packet - 1 : v);
}

// A line with its CR LF into the packet buffer; `reserve` is the prefix kept when the
// remainder of a long line is cut into packets (smtp_buffer_start or smtp_buffer_offset).
void buffered(writer &w, const char *line, int32_t n, smtp_flush_type flush, int32_t reserve) {
    const int32_t packet = packet_size(w.ctx);
    const int32_t start = clamp_start(w.ctx->smtp_buffer_start, packet);
    const int32_t room = packet - clamp_start(reserve, packet);
    hugevstring *wb = w.wb;
    int32_t have = orve::cs_len(wb);
    if (have + n > packet) {
        const int32_t fill = have < packet ? packet - have : 0;
        std::memcpy(wb->body + have, line, static_cast<size_t>(fill));
        wb->length = have + fill;
        w.send(wb->body, wb->length, false);
        line += fill;
        n -= fill;
        while (n > room) {
            std::memcpy(wb->body + start, line, static_cast<size_t>(room));
            wb->length = start + room;
            w.send(wb->body, wb->length, false);
            line += room;
            n -= room;
        }
        std::memcpy(wb->body + start, line, static_cast<size_t>(n));
        wb->length = start + n;
        if (flush == command_no_flush) flush = command_flush;
    } else {
        std::memcpy(wb->body + have, line, static_cast<size_t>(n));
        wb->length = have + n;
        if (flush == command_no_flush) flush = no_flush;
    }
    if (flush != no_flush) {
        w.send(wb->body, wb->length, true);
        wb->length = start;
    }
}

void unbuffered(writer &w, const char *line, int32_t n, smtp_flush_type flush) {
    const int32_t pos = w.ctx->smtp_cont_position;
    hugevstring *wb = w.wb;
    if ((flush == command_flush || flush == command_no_flush) && pos >= 1 && n >= pos) {
        const int32_t piece = pos > 1 ? pos - 1 : 1;
        for (int32_t off = 0; off < n; off += piece) {
            const int32_t k = n - off < piece ? n - off : piece;
            std::memcpy(wb->body, line + off, static_cast<size_t>(k));
            wb->length = k;
            if (off + k < n && w.ctx->smtp_cont_out_char != 0) wb->body[wb->length++] = w.ctx->smtp_cont_out_char;
            w.send(wb->body, wb->length, true);
        }
    } else {
        std::memcpy(wb->body, line, static_cast<size_t>(n));
        wb->length = n;
        w.send(wb->body, n, flush != no_flush);
    }
    if (w.write_done != nullptr) *w.write_done = 1;
}

int32_t finish(writer &w) {
    if (smtp_failed(w.status)) {
        mmc_wrply(w.ctx->smtp_mmc_context, SMTP_FAILURE, WRITE_ERROR, sizeof WRITE_ERROR - 1, 0, 0);
        if (w.ctx->smtp_disconnect_reason.length <= 0) initstrings(&w.ctx->smtp_disconnect_reason, WRITE_ERROR);
    }
    return w.status;
}

} // namespace

int32_t smtp_write(smtp_context *context, vstring *result, smtp_flush_type flush, int32_t debug_write,
                   hugevstring *write_buffer, int32_t timeout, smtp_write_routine write_routine,
                   int32_t *write_done) {
    int32_t n = orve::cs_len(result);
    if (debug_write) debug_write_line("Sending    : \"%.*s\"\n", n, result->body);
    writer w{context, write_buffer, timeout, write_routine, write_done, true};
    if (packet_size(context) >= 1) {
        if (n + 2 > 256) n = 254;
        result->body[n] = '\r';
        result->body[n + 1] = '\n';
        result->length = n + 2;
        buffered(w, result->body, result->length, flush, context->smtp_buffer_start);
    } else {
        unbuffered(w, result->body, n, flush);
    }
    return finish(w);
}

int32_t big_smtp_write(smtp_context *context, char *result_body, int32_t *result_length, smtp_flush_type flush,
                       int32_t debug_write, hugevstring *write_buffer, int32_t timeout,
                       smtp_write_routine write_routine, int32_t *write_done) {
    int32_t n = *result_length < 0 ? 0 : (*result_length > 1024 ? 1024 : *result_length);
    if (debug_write) debug_write_line("Sending    : \"%.*s\n", n, result_body);
    writer w{context, write_buffer, timeout, write_routine, write_done, false};
    if (packet_size(context) >= 1) {
        if (n > SMTP_BIG_WRITE_MAX) n = SMTP_BIG_WRITE_MAX;
        result_body[n] = '\r';
        result_body[n + 1] = '\n';
        *result_length = n + 2;
        buffered(w, result_body, *result_length, flush, context->smtp_buffer_offset);
    } else {
        unbuffered(w, result_body, n, flush);
    }
    return finish(w);
}
