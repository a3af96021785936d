/* expr_eval_fuzz.cpp - libFuzzer target: arbitrary bytes compiled by the quick interface and
 * run on the stack machine with the standard functions.
 *
 * Input: the whole input is the source text (1024-byte nodes). sy_parse_quick compiles it as
 * statements (no loops) against a fresh context (64 variables, mode 3); sy_eval_quick runs it.
 * A base64 encoder is registered for template lines. Checks: no crash, hang or leak; a failed
 * run leaves the integer 0 as its result; the context is disposed of after every input.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "expr/runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Encodes base64 of whole groups and hands them on; the remainder waits in the state.
int32_t encode(const bigvstring *text, bool, bool last, sy_encoder_state *state,
               sy_writeline_routine writeline, void *context) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char &pending = state->bytes[0];
    std::string in(reinterpret_cast<const char *>(state->bytes + 1), pending);
    in.append(text->body, static_cast<size_t>(text->length));
    size_t whole = in.size() / 3 * 3;
    bigvstring out;
    out.length = 0;
    for (size_t k = 0; k < whole; k += 3) {
        uint32_t v = static_cast<unsigned char>(in[k]) << 16 |
                     static_cast<unsigned char>(in[k + 1]) << 8 |
                     static_cast<unsigned char>(in[k + 2]);
        for (int s = 18; s >= 0; s -= 6) out.body[out.length++] = alphabet[(v >> s) & 63];
        if (out.length > 1000) {
            if (writeline(context, &out) != 0) return 0x80;
            out.length = 0;
        }
    }
    pending = static_cast<unsigned char>(in.size() - whole);
    std::memcpy(state->bytes + 1, in.data() + whole, pending);
    if (last && pending) {
        out.body[out.length++] = '=';
        pending = 0;
    }
    if (out.length > 0 && writeline(context, &out) != 0) return 0x80;
    return 9;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sy_set_encode_routine(encode);
    bigvstringl *text = nullptr, **tail = &text;
    size_t at = 0;
    do {
        bigvstringl *n = orve::new_clear_bigvstringl();
        size_t k = size - at < 1024 ? size - at : 1024;
        if (k) std::memcpy(n->val.body, data + at, k);
        n->val.length = static_cast<int32_t>(k);
        *tail = n;
        tail = &n->link;
        at += k;
    } while (at < size);
    sy_eval_context *ctx = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    if (sy_parse_quick(&ctx, text, &exp, &list, &reason)) {
        sy_value result;
        bool ok = sy_eval_quick(ctx, exp, &result, &reason);
        if (!ok && (result.tvalue != sy_numbop || result.u.nvalue != 0)) __builtin_trap();
        sy_dispose_value(&result);
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
    }
    sy_dispose_eval_context(&ctx);
    dispose_bigvstringl_list(&text);
    return 0;
}
