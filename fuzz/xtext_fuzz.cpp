// Fuzzes the xtext decoders and encoder and the UTF-8 sequence reader.
// Checks: outputs stay within their capacities and limits; decoded text is printable ASCII;
// mode 0 encoding of printable text decodes back to it whenever nothing had to be skipped;
// a UTF-8 walk over the input ends and never goes backwards.
#include "core/vstring.h"
#include "core/xtext.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool printable_only(const char *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) < 32 || static_cast<unsigned char>(p[i]) > 126)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const int32_t n = size > 1024 ? 1024 : static_cast<int32_t>(size);

    vstring src, dst;
    initstring(&src, text, n);
    decode_xtext(&dst, &src);
    require(dst.length >= 0 && dst.length <= 256 && dst.length <= src.length);
    require(printable_only(dst.body, dst.length));

    bigvstring bsrc, bdst;
    biginitstring(&bsrc, text, n);
    bigdecode_xtext(&bdst, &bsrc);
    require(bdst.length >= 0 && bdst.length <= bsrc.length);
    require(printable_only(bdst.body, bdst.length));

    // Encoding: the first two bytes choose the mode and the limit.
    if (size >= 2) {
        const int32_t mode = static_cast<int8_t>(data[0]) % 8;
        const int32_t limit = static_cast<int8_t>(data[1]) * 3;
        vstring in, out;
        initstring(&in, text + 2, static_cast<int32_t>(size - 2));
        require(encode_xtext(&out, &in, limit, mode));
        int32_t cap = limit < 0 ? -limit : limit;
        if (cap > 256) cap = 256;
        require(out.length >= 0 && out.length <= cap);

        // Round trip: printable text that fits even when every character is escaped.
        vstring plain;
        plain.length = 0;
        for (int32_t i = 0; i < in.length && plain.length < 85; ++i) {
            unsigned char c = static_cast<unsigned char>(in.body[i]);
            if (c >= 32 && c <= 126) catchar(&plain, static_cast<char>(c));
        }
        vstring enc, back;
        encode_xtext(&enc, &plain, 256, 0);
        require(decode_xtext(&back, &enc));
        require(back.length == plain.length &&
                std::memcmp(back.body, plain.body, static_cast<size_t>(plain.length)) == 0);
    }

    // UTF-8 walk: every call advances and the walk ends at the buffer's end.
    int32_t pos = 1;
    const int32_t len = static_cast<int32_t>(size > 100000 ? 100000 : size);
    for (;;) {
        const int32_t before = pos;
        const int32_t v = util_getutf8(data, len, &pos);
        if (v == UTF8_END) break;
        require(pos > before && pos <= len + 1);
    }
    require(pos == len + 1);
    return 0;
}
