/* decode.cpp - MIME decoding of a whole message through the caller's routines.
 *
 * Holds: QOVAdecodeMessage, QOVAheaderDecodeMessage and their underscore forms.
 *
 * The message is walked part by part (mime/walk.h): every part's header goes to the header
 * routine with its mode, level and index; a container's sub-parts follow (mode 0); a leaf's
 * content follows as decoded blocks (mode 1: binary types in a transfer encoding) or as text
 * lines without their line ends (mode 2: text, message and unlabelled parts, and every part
 * without a transfer encoding of its own).
 *
 * Status: ORVE__OK; ORVE__BAD with neither handle nor line source; ORVE__BADCONTEXT for a
 * handle with no message open; a failing routine's own answer; the converted failure of the
 * walk or the decoder. A failing line or block routine ends the decode in every mode, the
 * plain text lines included, so a caller's error is never lost. The walk is ended on every
 * path.
 */
#include "api/headers.h"
#include "core/compare.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "encoding/encdec.h"
#include "mime/walk.h"
#include "queue/qu_reader.h"

#include <orve/qova.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

bool ok(int32_t status) { return (status & 1) != 0; }

// Where lines come from and go to during one decode.
struct decode_message_context {
    qu_context *dq_context;
    void *passed_context;
    api_input_line input_line_adr;
    api_output_line output_line_adr;
    api_output_block output_block_adr;
    int32_t istat; // 1, or the answer of the last failing line or block routine
};

// The state of one decode call; `header_objects` picks the form handed to the header routine.
struct decode_state {
    int32_t Result = ORVE__OK;
    api_output_header output_header_adr = nullptr;
    da_context *context = nullptr;
    encdec_type encdec_data{};
    int32_t level = 1;
    decode_message_context rcontext{};
    bool header_objects = false;
};

// A failure inside the walk: Result holds the value to return.
struct decode_failed {};

constexpr int32_t LINE_CAPACITY = 1023;

int32_t decode_message_read_line(void *rcontext2, bigvstring *line) {
    auto *r = static_cast<decode_message_context *>(rcontext2);
    if (r->dq_context != nullptr) return quc_rtxt(r->dq_context, line);
    int32_t n = LINE_CAPACITY;
    if (!ok(r->input_line_adr(r->passed_context, line->body, &n))) return DA_REPLY_EOF;
    if (n <= 0) n = 0;
    if (n > LINE_CAPACITY) n = LINE_CAPACITY; // a routine that reports more than it may hold
    if (n == 0 || line->body[n - 1] != '\n') line->body[n++] = '\n';
    line->length = n;
    return DA_REPLY_OK;
}

int32_t without_line_end(const bigvstring *line) {
    int32_t n = line->length;
    if (n > 0 && line->body[n - 1] == '\n') {
        --n;
        if (n > 0 && line->body[n - 1] == '\r') --n;
    }
    return n;
}

void decode_message_write_line(void *rcontext3, bigvstring *line, bool /*eol*/) {
    auto *r = static_cast<decode_message_context *>(rcontext3);
    const int32_t answer = r->output_line_adr(r->passed_context, line->body, without_line_end(line));
    if (!ok(answer)) r->istat = answer;
}

void decode_message_write_block(void *rcontext4, bigvstring *block, bool /*eol*/) {
    auto *r = static_cast<decode_message_context *>(rcontext4);
    const int32_t answer = r->output_block_adr(r->passed_context, block->body, block->length);
    if (!ok(answer)) r->istat = answer;
}

[[noreturn]] void fail(decode_state &s, int32_t result) {
    s.Result = result;
    throw decode_failed{};
}


// 0 for a container; for a leaf 2 (text lines) or 1 (decoded blocks).
int32_t mode_of(da_part structured, const da_level *l) {
    if (structured != da_part_monolithic) return 0;
    if (l->ctype.length == 0 || streqs(&l->ctype, "TEXT") || streqs(&l->ctype, "message"))
        return 2;
    const content_encodings e = l->encoding;
    if (e == ce_unknown || e == ce_none || e == ce_8bit || e == ce_7bit) return 2;
    return 1;
}

// A leaf's content through the decoder to the block or line writer.
void decode_content(decode_state &s, content_encodings encoding, encdec_terminators term,
                    encdec_decode_writer writer) {
    vstring no_name{};
    encdec_init(&s.encdec_data, false, encoding, term, ENCDEC_DECODE_DEFAULT, &no_name);
    bigvstring line;
    if (encoding == ce_binary) {
        // Binary contents are bytes, line ends among them: each line end goes out when the
        // next line comes, the last one only where it was not the delimiter's.
        bigvstring lf;
        lf.length = 1;
        lf.body[0] = '\n';
        bool held = false;
        while (da_rtxt(&s.context, &line, &s.rcontext, decode_message_read_line) == DA_REPLY_OK) {
            const bool eol = line.length > 0 && line.body[line.length - 1] == '\n';
            if (eol) --line.length;
            if (held) writer(&s.rcontext, &lf, false);
            if (!ok(s.rcontext.istat)) fail(s, s.rcontext.istat);
            if (line.length > 0) writer(&s.rcontext, &line, false);
            if (!ok(s.rcontext.istat)) fail(s, s.rcontext.istat);
            held = eol;
        }
        if (held && !s.context->delimiter_line_end) writer(&s.rcontext, &lf, false);
        if (!ok(s.rcontext.istat)) fail(s, s.rcontext.istat);
        return;
    }
    for (bool ended = false; !ended;) {
        if (da_rtxt(&s.context, &line, &s.rcontext, decode_message_read_line) == DA_REPLY_OK) {
            if (line.length > 0 && line.body[line.length - 1] == '\n') --line.length;
        } else {
            line.length = 0;
            ended = true;
        }
        const int32_t reply = decode_bigvstring(&line, ended, &s.rcontext, writer, &s.encdec_data);
        if (!ok(s.rcontext.istat)) fail(s, s.rcontext.istat);
        if (reply >= ENCDEC_FAILURE_FLOOR) fail(s, rpvaluetoerror(reply));
    }
}

void plain_lines(decode_state &s) {
    bigvstring line;
    while (da_rtxt(&s.context, &line, &s.rcontext, decode_message_read_line) == DA_REPLY_OK) {
        decode_message_write_line(&s.rcontext, &line, true);
        if (!ok(s.rcontext.istat)) fail(s, s.rcontext.istat);
    }
}

void reset_read_positions(he_line_buffer **store) {
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t)
        if (store[t] != nullptr) store[t]->lvalu = 0;
}

void inner_decode(decode_state &s, da_part outer_structured, int32_t index) {
    da_level *l = s.context->level_bottom;
    void *header = nullptr;
    QOVA_hdr *array = nullptr;
    if (!s.header_objects) {
        // A header that cannot be copied leaves the part out; the walk goes on.
        if (api_store_to_array(l->headers, &array) != ORVE__OK) return;
        header = array;
    } else {
        // The walk's own store, behind the header-object type (a store is its first member).
        reset_read_positions(l->headers);
        header = reinterpret_cast<QOVA_header_store *>(l->headers);
    }
    const int32_t mode = mode_of(outer_structured, l);
    const int32_t answer = s.output_header_adr(s.rcontext.passed_context, header, mode, s.level, index);
    if (!ok(answer)) fail(s, answer);
    if (mode == 0) {
        ++s.level;
        da_part structured;
        for (int32_t child = 1;
             da_down(&s.context, &s.rcontext, decode_message_read_line, &structured) == DA_REPLY_OK;
             ++child) {
            inner_decode(s, structured, child);
            const int32_t up = da_up(&s.context, &s.rcontext, decode_message_read_line);
            if (up >= ENCDEC_FAILURE_FLOOR) fail(s, rpvaluetoerror(up));
        }
        --s.level;
        return;
    }
    const content_encodings e = l->encoding;
    if (mode == 1)
        decode_content(s, e, encdec_term_NONE, decode_message_write_block);
    else if (e >= ce_quoted_printable && e <= ce_deflate_binary)
        decode_content(s, e, encdec_term_CRLF, decode_message_write_line);
    else
        plain_lines(s);
}

int32_t decode_message(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                       api_input_line input_line_adr, api_output_header output_header_adr,
                       api_output_line output_line_adr, api_output_block output_block_adr,
                       bool header_objects) {
    decode_state s;
    s.header_objects = header_objects;
    s.output_header_adr = output_header_adr;
    const bool handle = dq_context != nullptr && dq_context->really_is_void != nullptr;
    if (!handle && input_line_adr == nullptr) return ORVE__BAD;
    s.rcontext.passed_context = passed_context;
    s.rcontext.input_line_adr = input_line_adr;
    s.rcontext.output_line_adr = output_line_adr;
    s.rcontext.output_block_adr = output_block_adr;
    s.rcontext.istat = 1;
    if (handle) {
        s.rcontext.dq_context = api_open_message(dq_context);
        if (s.rcontext.dq_context == nullptr) return ORVE__BADCONTEXT;
    }
    // Every routine is called: one missing would be a null call in the middle of the walk.
    if (output_header_adr == nullptr || output_line_adr == nullptr || output_block_adr == nullptr)
        return ORVE__BAD;
    const rp_replyval started = da_init(&s.context, nullptr, false, 0);
    if (started >= ENCDEC_FAILURE_FLOOR) {
        da_end(&s.context);
        return rpvaluetoerror(started);
    }
    if ((flags & 1u) != 0) s.context->vostrel = 1;
    try {
        da_part structured;
        const int32_t down = da_down(&s.context, &s.rcontext, decode_message_read_line, &structured);
        if (down >= ENCDEC_FAILURE_FLOOR) fail(s, rpvaluetoerror(down));
        if (down == DA_REPLY_OK) {
            inner_decode(s, structured, 1);
            const int32_t up = da_up(&s.context, &s.rcontext, decode_message_read_line);
            if (up >= ENCDEC_FAILURE_FLOOR) fail(s, rpvaluetoerror(up));
        }
        s.Result = ORVE__OK;
    } catch (const decode_failed &) {
    }
    da_end(&s.context);
    return s.Result;
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAdecodeMessage(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                          api_input_line input_line_adr, api_output_header output_header_adr,
                          api_output_line output_line_adr, api_output_block output_block_adr) {
    return guard([&] {
        return decode_message(dq_context, passed_context, flags, input_line_adr, output_header_adr,
                              output_line_adr, output_block_adr, false);
    });
}
int32_t QOVA_decode_message(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                            api_input_line input_line_adr, api_output_header output_header_adr,
                            api_output_line output_line_adr, api_output_block output_block_adr) {
    return QOVAdecodeMessage(dq_context, passed_context, flags, input_line_adr, output_header_adr,
                             output_line_adr, output_block_adr);
}

int32_t QOVAheaderDecodeMessage(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                                api_input_line input_line_adr, api_output_header output_header_adr,
                                api_output_line output_line_adr, api_output_block output_block_adr) {
    return guard([&] {
        return decode_message(dq_context, passed_context, flags, input_line_adr, output_header_adr,
                              output_line_adr, output_block_adr, true);
    });
}
int32_t QOVA_header_decode_message(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                                   api_input_line input_line_adr, api_output_header output_header_adr,
                                   api_output_line output_line_adr, api_output_block output_block_adr) {
    return QOVAheaderDecodeMessage(dq_context, passed_context, flags, input_line_adr,
                                   output_header_adr, output_line_adr, output_block_adr);
}

} // extern "C"
