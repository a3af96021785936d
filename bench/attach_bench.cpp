// Attachment forms and the format converter, each beside a reference in the same run:
// uuencode both ways against GMime's uuencode and uudecode steps (1 MiB); mode_code on 10 MB
// from BinHex to MacBinary against a plain table CRC-16 loop over the same bytes, and from
// MacBinary to AppleDouble against memcpy of the same bytes.
#include "encoding/encdec.h"
#include "encoding/modes.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Times attachment coding and format conversion on repeatable pseudo-random input, next to
// references over the same data. Both uuencode benchmarks work in 1000-byte pieces, and both
// decoders start from the lines that uu_lines() produces. For the converter, binhex_stream() and
// macbinary_file() build whole inputs in memory and convert() drives mode_code over them in
// 1024-byte pieces. The timed library calls hand their output to callbacks that discard it.
// make_table() must fill table before crc_loop or binhex_stream() runs.
std::string random_bytes(size_t n) {
    std::mt19937 rng(64);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

int32_t drop_line(void *, bigvstring *) {
    return ENCDEC_OK;
}
void drop_decoded(void *, bigvstring *, bool) {}

std::vector<std::string> uu_lines(const std::string &data) {
    std::vector<std::string> lines;
    encdec_type r;
    encdec_init(&r, true, ce_uuencode, encdec_term_NONE, 0, nullptr);
    auto keep = [](void *ctx, bigvstring *l) -> int32_t {
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(l->body, static_cast<size_t>(l->length));
        return ENCDEC_OK;
    };
    for (size_t at = 0; at < data.size(); at += 1000) {
        bigvstring b;
        orve::cs_set(&b, data.data() + at, static_cast<int32_t>(std::min<size_t>(1000, data.size() - at)));
        // The third argument marks the last piece. For 1 MiB that is call 1049, with at = 1048000
        // and 576 bytes left. Empty data makes no call at all.
        encode_bigvstring(&b, false, at + 1000 >= data.size(), &lines, keep, &r);
    }
    return lines;
}

void BM_uuencode_ours(benchmark::State &state) {
    const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The coder state lives in r, and the last piece ends a stream, so each pass needs a fresh
        // one.
        encdec_type r;
        encdec_init(&r, true, ce_uuencode, encdec_term_NONE, 0, nullptr);
        for (size_t at = 0; at < data.size(); at += 1000) {
            bigvstring b;
            orve::cs_set(&b, data.data() + at, static_cast<int32_t>(std::min<size_t>(1000, data.size() - at)));
            encode_bigvstring(&b, false, at + 1000 >= data.size(), nullptr, drop_line, &r);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_uuencode_gmime(benchmark::State &state) {
    const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(GMIME_UUENCODE_LEN(data.size()) + 64);
    for (auto _ : state) {
        // These carry an unfinished line from step to step, so they start afresh with each pass
        // and not with each piece.
        unsigned char uubuf[60];
        int st = 0;
        guint32 save = 0;
        size_t n = 0;
        for (size_t at = 0; at < data.size(); at += 1000) {
            const size_t k = std::min<size_t>(1000, data.size() - at);
            n += g_mime_encoding_uuencode_step(reinterpret_cast<const unsigned char *>(data.data()) + at, k,
                                               out.data() + n, uubuf, &st, &save);
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_uudecode_ours(benchmark::State &state) {
    const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    const std::vector<std::string> lines = uu_lines(data);
    for (auto _ : state) {
        encdec_type r;
        encdec_init(&r, false, ce_uuencode, encdec_term_NONE, 0, nullptr);
        for (const std::string &l : lines) {
            bigvstring b;
            orve::cs_set(&b, l.data(), static_cast<int32_t>(l.size()));
            decode_bigvstring(&b, false, nullptr, drop_decoded, &r);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_uudecode_gmime(benchmark::State &state) {
    const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
    // GMime's step starts after the begin line: the caller finds it.
    std::string text;
    const std::vector<std::string> lines = uu_lines(data);
    // Starts at 1 to leave out the begin line; the LF is added because the GMime step gets the
    // lines as one text.
    for (size_t i = 1; i < lines.size(); ++i) text += lines[i] + "\n";
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        int st = GMIME_UUDECODE_STATE_BEGIN;
        guint32 save = 0;
        const size_t n = g_mime_encoding_uudecode_step(reinterpret_cast<const unsigned char *>(text.data()),
                                                       text.size(), out.data(), &st, &save);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// A BinHex stream and a MacBinary file of about 10 MB.
constexpr size_t BIG = 10u << 20;

uint16_t table[256];
uint16_t crc_loop(const unsigned char *p, size_t n, uint16_t crc) {
    // Each byte enters at the low end while the top byte picks the table entry: crc 0x1234 and
    // byte 0x56 give 0x3456 ^ table[0x12]. The last two bytes are therefore not fully mixed in
    // unless two more bytes follow.
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8 | p[i]) ^ table[crc >> 8]);
    return crc;
}
void make_table() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        // The polynomial is applied whenever bit 15 is shifted out. For i = 1 the value reaches
        // 0x8000 after seven shifts, and the eighth gives 0x1021 once the cast has dropped the
        // bits above 16.
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        table[i] = static_cast<uint16_t>(c);
    }
}

std::string binhex_stream(const std::string &data) {
    // The header has 21 bytes: name length 1, the name, type and creator from offset 3, the data
    // length at 13 to 16 and a zero resource length at 17 to 20. Lengths are big-endian: BIG is
    // stored as 00 A0 00 00.
    std::string h = std::string(1, 1) + "b" + std::string(19, '\0');
    h.replace(2 + 1, 8, "TEXTttxt");
    for (int k = 0; k < 4; ++k) h[2 + 11 + k] = static_cast<char>(data.size() >> (24 - 8 * k));
    auto crc = [](const std::string &s) {
        // The two zero bytes push the last data bytes through crc_loop.
        const std::string z = s + std::string(2, '\0');
        const uint16_t c = crc_loop(reinterpret_cast<const unsigned char *>(z.data()), z.size(), 0);
        return std::string{static_cast<char>(c >> 8), static_cast<char>(c)};
    };
    // The empty resource part still has its CRC, which comes out as two zero bytes.
    return h + crc(h) + data + crc(data) + crc("");
}

std::string macbinary_file(const std::string &data) {
    std::string h(128, '\0');
    h[1] = 1;
    h[2] = 'm';
    for (int k = 0; k < 4; ++k) h[83 + k] = static_cast<char>(data.size() >> (24 - 8 * k));
    // Data is filled up to a multiple of 128: 1000 bytes leave 104 over, so 24 zeros follow. The
    // outer test avoids a whole extra block when nothing is left over.
    return h + data + std::string(data.size() % 128 ? 128 - data.size() % 128 : 0, '\0');
}

// The result is a marker: convert() expects it back from the final mode_code call, which shows
// that a callback result was passed on.
int32_t drop_piece(void *, bigvstring *, int32_t, bool, vstring *) {
    return 9;
}

void convert(benchmark::State &state, content_modes in, content_modes out, const std::string &input) {
    for (auto _ : state) {
        mode_type *m = new mode_type;
        mode_init(m, in, out, 0, nullptr);
        m->ordered_output = 0;
        vstring reason;
        for (size_t at = 0; at < input.size(); at += 1024) {
            bigvstring b;
            orve::cs_set(&b, input.data() + at, static_cast<int32_t>(std::min<size_t>(1024, input.size() - at)));
            mode_code(&b, 0, false, nullptr, drop_piece, m, &reason);
        }
        bigvstring e;
        e.length = 0;
        // The end is signalled by an empty piece with the flag set, since the loop above passes
        // false for every piece.
        if (mode_code(&e, 0, true, nullptr, drop_piece, m, &reason) != 9) state.SkipWithError("conversion failed");
        mode_end(m);
        delete m;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_binhex_to_macbinary(benchmark::State &state) {
    // Must come first: binhex_stream() computes its CRCs from this table.
    make_table();
    convert(state, cm_binhex, cm_macbinary, binhex_stream(random_bytes(BIG)));
}
void BM_crc16_table_loop(benchmark::State &state) {
    make_table();
    const std::string s = binhex_stream(random_bytes(BIG));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc_loop(reinterpret_cast<const unsigned char *>(s.data()), s.size(), 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
void BM_macbinary_to_appledouble(benchmark::State &state) {
    convert(state, cm_macbinary, cm_appledouble, macbinary_file(random_bytes(BIG)));
}
void BM_memcpy_10mb(benchmark::State &state) {
    const std::string s = macbinary_file(random_bytes(BIG));
    std::string d(s.size(), '\0');
    for (auto _ : state) {
        std::memcpy(d.data(), s.data(), s.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

} // namespace

BENCHMARK(BM_uuencode_ours)->Arg(1 << 20);
BENCHMARK(BM_uuencode_gmime)->Arg(1 << 20);
BENCHMARK(BM_uudecode_ours)->Arg(1 << 20);
BENCHMARK(BM_uudecode_gmime)->Arg(1 << 20);
BENCHMARK(BM_crc16_table_loop);
BENCHMARK(BM_binhex_to_macbinary);
BENCHMARK(BM_memcpy_10mb);
BENCHMARK(BM_macbinary_to_appledouble);
BENCHMARK_MAIN();
