/* encdec_fuzz.cpp - libFuzzer target for the streaming decoders and encoder round trips.
 *
 * Input layout: byte 0 picks the encoding, the terminator and a line length; byte 1 seeds the
 * cuts of the rest into calls. Each run decodes the rest as encoded text with the SIMD base64
 * kernels and again with the scalar ones and aborts when the lines or their end flags differ;
 * then it encodes the rest as data (cut the same way), decodes the result and aborts unless the
 * data comes back. Quoted-printable runs in body and header mode. The attachment forms
 * (uuencode, PATHWORKS, BinHex, btoa, base85) round-trip one encoded line per call; base85,
 * which takes any cut, must give the same bytes for the whole text as for its pieces.
 */
#include "encoding/encdec.h"
#include "core/vstring.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

const int CODES[] = {ce_none,   ce_8bit,       ce_7bit,   ce_quoted_printable,
                     ce_base32, ce_old_base64, ce_base64, ce_hexadecimal,
                     ce_binary, ce_uuencode,   ce_binhex, ce_btoa,
                     ce_pathworks, ce_base85};
const int32_t LENGTHS[] = {0, 10, 64, 1024, -10, -76, -1024, 3};

struct lines {
    std::vector<std::pair<std::string, bool>> out;
    static void dec(void *c, bigvstring *l, bool eol) {
        static_cast<lines *>(c)->out.emplace_back(
            std::string(l->body, static_cast<size_t>(l->length)), eol);
    }
    static int32_t enc(void *c, bigvstring *l) {
        static_cast<lines *>(c)->out.emplace_back(
            std::string(l->body, static_cast<size_t>(l->length)), true);
        return ENCDEC_OK;
    }
};

std::vector<std::string> cut(const std::string &s, uint32_t seed, size_t most) {
    std::vector<std::string> v;
    size_t at = 0;
    do {
        seed = seed * 1103515245u + 12345u;
        const size_t k = std::min<size_t>(s.size() - at, 1 + (seed >> 16) % most);
        v.push_back(s.substr(at, k));
        at += k;
    } while (at < s.size());
    return v;
}

lines decode(int code, int term, int32_t maxlen, const std::vector<std::string> &pieces) {
    encdec_type r;
    encdec_init(&r, false, static_cast<content_encodings>(code),
                static_cast<encdec_terminators>(term), maxlen, nullptr);
    lines l;
    for (size_t i = 0; i < pieces.size(); ++i) {
        bigvstring b;
        orve::cs_set(&b, pieces[i].data(), static_cast<int32_t>(pieces[i].size()));
        decode_bigvstring(&b, i + 1 == pieces.size(), &l, lines::dec, &r);
    }
    return l;
}

std::string joined(const lines &l) {
    std::string s;
    for (const auto &x : l.out) s += x.first;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int code = CODES[data[0] % (sizeof CODES / sizeof CODES[0])];
    const int term = (data[0] >> 4) % 6;
    const int32_t maxlen = LENGTHS[(data[0] >> 2) % 8];
    const std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    const std::vector<std::string> pieces = cut(rest, data[1], 1024);

    orve::base64_force_scalar(false);
    const lines fast = decode(code, term, maxlen, pieces);
    orve::base64_force_scalar(true);
    const lines slow = decode(code, term, maxlen, pieces);
    orve::base64_force_scalar(false);
    if (fast.out != slow.out) abort();
    for (const auto &l : fast.out)
        if (l.first.size() > 1024) abort();

    if (code == ce_base85) {
        std::vector<std::string> whole; // in pieces as large as a call takes
        for (size_t at = 0; at < rest.size() || whole.empty(); at += 1024) whole.push_back(rest.substr(at, 1024));
        if (joined(decode(code, term, maxlen, whole)) != joined(fast)) abort();
    }
    if (code == ce_uuencode || code == ce_pathworks || code == ce_binhex || code == ce_btoa ||
        code == ce_base85) {
        const std::vector<std::string> in = cut(rest, data[1] ^ 0xa5, 700);
        encdec_type r;
        encdec_init(&r, true, static_cast<content_encodings>(code), encdec_term_NONE, maxlen,
                    nullptr);
        lines e;
        for (size_t i = 0; i < in.size(); ++i) {
            bigvstring b;
            orve::cs_set(&b, in[i].data(), static_cast<int32_t>(in[i].size()));
            if (encode_bigvstring(&b, false, i + 1 == in.size(), &e, lines::enc, &r) != ENCDEC_OK)
                abort();
        }
        std::vector<std::string> enc_lines;
        for (const auto &l : e.out) enc_lines.push_back(l.first);
        if (joined(decode(code, encdec_term_NONE, 0, enc_lines)) != rest) abort();
    }

    // Round trips of the group encodings and binary lines: encode in pieces, decode the lines.
    if (code == ce_base64 || code == ce_base32 || code == ce_old_base64 || code == ce_hexadecimal ||
        code == ce_binary || code == ce_quoted_printable) {
        const bool header = code == ce_quoted_printable && maxlen < 0;
        const std::string plain = header ? rest.substr(0, 300) : rest;
        const std::vector<std::string> in = cut(plain, data[1] ^ 0x5a, 700);
        encdec_type r;
        encdec_init(&r, true, static_cast<content_encodings>(code), encdec_term_NONE, maxlen,
                    nullptr);
        lines e;
        for (size_t i = 0; i < in.size(); ++i) {
            bigvstring b;
            orve::cs_set(&b, in[i].data(), static_cast<int32_t>(in[i].size()));
            if (encode_bigvstring(&b, false, i + 1 == in.size(), &e, lines::enc, &r) != ENCDEC_OK)
                abort();
        }
        std::vector<std::string> enc_lines;
        for (const auto &l : e.out) enc_lines.push_back(l.first);
        std::string back;
        if (code == ce_quoted_printable && !header) {
            // Every line but a possible last one ends in a soft break.
            back = joined(decode(code, encdec_term_NONE, 0, enc_lines));
        } else if (header) {
            std::string all;
            for (const auto &l : enc_lines) all += l;
            back = joined(decode(code, encdec_term_NONE, -1024, {all}));
        } else if (code == ce_binary) {
            std::string all;
            for (const auto &l : enc_lines) all += l;
            back = all;
        } else {
            std::string all;
            for (const auto &l : enc_lines) all += l + "\r\n";
            back = joined(decode(code, encdec_term_NONE, 0, cut(all, data[1], 1024)));
        }
        if (back != plain) abort();
    }
    return 0;
}
