/* base64_double.h - a base64 encoder (RFC 4648) in the shape of the codec layer's routine, for
 * template tests: state keeps up to two pending bytes between blocks; `last` flushes them with
 * padding. Output is handed on in one piece per block. */
#ifndef ORVE_TEST_BASE64_DOUBLE_H
#define ORVE_TEST_BASE64_DOUBLE_H

#include "expr/runtime.h"

#include <cstring>
#include <string>

namespace orve_test {

inline std::string base64_of(const std::string &in) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t k = 0;
    for (; k + 3 <= in.size(); k += 3) {
        uint32_t v = static_cast<unsigned char>(in[k]) << 16 |
                     static_cast<unsigned char>(in[k + 1]) << 8 |
                     static_cast<unsigned char>(in[k + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (k + 1 == in.size()) {
        uint32_t v = static_cast<unsigned char>(in[k]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (k + 2 == in.size()) {
        uint32_t v = static_cast<unsigned char>(in[k]) << 16 | static_cast<unsigned char>(in[k + 1])
                                                                   << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += "=";
    }
    return out;
}

inline int32_t base64_double(const bigvstring *text, bool, bool last, sy_encoder_state *state,
                             sy_writeline_routine writeline, void *context) {
    unsigned char &pending = state->bytes[0];
    std::string in(reinterpret_cast<const char *>(state->bytes + 1), pending);
    in.append(text->body, static_cast<size_t>(text->length));
    size_t whole = last ? in.size() : in.size() / 3 * 3;
    pending = static_cast<unsigned char>(in.size() - whole);
    std::memcpy(state->bytes + 1, in.data() + whole, pending);
    std::string out = base64_of(in.substr(0, whole));
    if (out.empty()) return 9;
    bigvstring line;
    line.length = static_cast<int32_t>(out.size());
    std::memcpy(line.body, out.data(), out.size());
    return writeline(context, &line);
}

} // namespace orve_test

#endif
