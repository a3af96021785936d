/* expr_encoder.cpp - gives the expression engine's template output its base64 encoder.
 *
 * The engine (a lower layer) asks a registered routine to encode the values it writes in
 * base64; this file registers one over the stream encoder when the library is loaded. The
 * engine zeroes the routine's state before each value, so an all-zero state starts a new
 * stream; the encoder's state lives in place inside the engine's state record.
 */
#include "encoding/encdec.h"
#include "expr/runtime.h"

#include <cstring>
#include <new>

namespace {

static_assert(sizeof(encdec_type) + 8 <= SY_ENCODER_STATE_SIZE,
              "the stream encoder's state fits the engine's state record");

struct adapter_state {
    uint64_t started;
    encdec_type encdec;
};

struct writer_context {
    sy_writeline_routine writeline;
    void *context;
};

int32_t forward(void *context1, bigvstring *line) {
    auto *w = static_cast<writer_context *>(context1);
    return w->writeline(w->context, line);
}

int32_t encode(const bigvstring *text, bool eol, bool last, sy_encoder_state *state,
               sy_writeline_routine writeline, void *context) {
    auto *s = reinterpret_cast<adapter_state *>(state->bytes);
    if (!s->started) {
        encdec_init(&s->encdec, true, ce_base64, encdec_term_NONE, 0, nullptr);
        s->started = 1;
    }
    writer_context w{writeline, context};
    return encode_bigvstring(text, eol, last, &w, forward, &s->encdec);
}

struct registration {
    registration() { sy_set_encode_routine(encode); }
} registered;

} // namespace
