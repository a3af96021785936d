// Transfer encodings against OpenSSL's base64 (EVP_EncodeBlock / EVP_DecodeBlock and the
// EVP_EncodeUpdate / EVP_DecodeUpdate streams), memcpy as the limit, and for quoted-printable a
// plain byte loop and GMime's encode and decode steps, at 1 KiB, 64 KiB and 1 MiB, in the same run.
// The base64 kernels run in their SIMD form and, forced, in their scalar form.
#include "encoding/encdec.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed makes equal sizes give equal bytes, and a smaller size a prefix of a larger one,
// so encoders and decoders measured at one size work on the same data. Each byte is the low 8 bits
// of one 32-bit draw.
std::string random_bytes(size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

std::string base64_of(const std::string &s) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes after the text. For 1023 bytes that is 4 * 341 + 1 = 1365.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(s.data()),
                                  static_cast<int>(s.size()));
    // EVP_EncodeBlock returns the length without its NUL, so the resize drops the spare character
    // and callers can take size() as the exact number of base64 characters.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Kernels --------------------------------------------------------------------------------------

template <bool Scalar> void BM_kernel_encode(benchmark::State &state) {
    // The forcing is a switch outside this function that stays on after it returns. It is
    // therefore set before the loop and released after it, or later benchmarks would run in the
    // wrong form.
    orve::base64_force_scalar(Scalar);
    // Cut down to whole groups of three, because the kernel counts its input in groups and handles
    // no tail: 1024 becomes 1023 bytes, 341 groups and 1364 characters.
    const std::string in = random_bytes(static_cast<size_t>(state.range(0)) / 3 * 3);
    std::string out(in.size() / 3 * 4, '\0');
    for (auto _ : state) {
        orve::base64_encode_groups(reinterpret_cast<const unsigned char *>(in.data()),
                                   in.size() / 3, out.data());
        // Letting the pointer escape and then clobbering memory makes the written characters count
        // as observed. Without the pair the compiler could drop stores that nothing reads.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    orve::base64_force_scalar(false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    // The name is read after the forcing is released, so the non-scalar run shows which kernel is
    // picked when nothing is forced.
    state.SetLabel(Scalar ? "scalar" : orve::base64_kernel_name());
}

void BM_evp_encode_block(benchmark::State &state) {
    // The same rounding as in the kernel benchmark, so both encode the same bytes and neither has
    // padding to write.
    const std::string in = random_bytes(static_cast<size_t>(state.range(0)) / 3 * 3);
    // One character more than the text needs, for the closing NUL of EVP_EncodeBlock.
    std::string out(in.size() / 3 * 4 + 1, '\0');
    for (auto _ : state) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(in.data()),
                        static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_memcpy(benchmark::State &state) {
    // No rounding here, as a copy has no groups: 1024 stays 1024, one byte more than the base64
    // benchmarks handle. The rate per byte is still comparable.
    const std::string in = random_bytes(static_cast<size_t>(state.range(0)));
    std::string out(in.size(), '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

template <bool Scalar> void BM_kernel_decode(benchmark::State &state) {
    orve::base64_force_scalar(Scalar);
    // Input in whole groups of three encodes without '=' pads, so each group of four characters
    // yields three full bytes.
    const std::string in = base64_of(random_bytes(static_cast<size_t>(state.range(0)) / 3 * 3));
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        // Reset for each pass, as the kernel reports through it how much input it took. The
        // benchmark itself reads neither this count nor the result beyond keeping the call alive.
        size_t used = 0;
        benchmark::DoNotOptimize(
            orve::base64_decode_groups(in.data(), in.size(), out.data(), &used));
        benchmark::ClobberMemory();
    }
    orve::base64_force_scalar(false);
    // The rate counts decoded bytes and not characters read: 1364 characters count as 1364 / 4 * 3
    // = 1023 bytes. Encode and decode figures thus share one unit.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.size() / 4 * 3)));
    state.SetLabel(Scalar ? "scalar" : orve::base64_kernel_name());
}

void BM_evp_decode_block(benchmark::State &state) {
    const std::string in = base64_of(random_bytes(static_cast<size_t>(state.range(0)) / 3 * 3));
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        // The return value is passed on so that the call cannot be removed. EVP_DecodeBlock counts
        // pad positions as bytes in that value, but this input has no pads.
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(),
                                                 reinterpret_cast<const unsigned char *>(in.data()),
                                                 static_cast<int>(in.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.size() / 4 * 3)));
}

// Streams ---------------------------------------------------------------------------------------

// An appending writer: each line and a LF go to the end of one output buffer.
struct sink {
    std::string out;
    size_t at = 0;
    // The encoder hands over lines without their line end, so the LF is added here. Each line
    // therefore takes length + 1 characters, which the size of out has to allow for.
    static int32_t enc(void *c, bigvstring *line) {
        auto *s = static_cast<sink *>(c);
        std::memcpy(s->out.data() + s->at, line->body, static_cast<size_t>(line->length));
        s->at += static_cast<size_t>(line->length);
        s->out[s->at++] = '\n';
        return ENCDEC_OK;
    }
    // Adds no line end, unlike enc: out has to hold the decoded data byte for byte, since
    // decode_stream compares it with the source. The flag in the last parameter is not needed for
    // appending.
    static void dec(void *c, bigvstring *line, bool) {
        auto *s = static_cast<sink *>(c);
        std::memcpy(s->out.data() + s->at, line->body, static_cast<size_t>(line->length));
        s->at += static_cast<size_t>(line->length);
    }
};

void BM_stream_encode_base64(benchmark::State &state) {
    const std::string in = random_bytes(static_cast<size_t>(state.range(0)));
    sink s;
    // Base64 grows the data by a third and the sink adds one LF per line, so twice the input plus
    // a margin is enough: 1024 bytes give 1368 characters and have room for 2112.
    s.out.resize(in.size() * 2 + 64);
    for (auto _ : state) {
        encdec_type r;
        // A new state for each pass, as r carries what is left over from one piece to the next and
        // must not bring anything from the pass before.
        encdec_init(&r, true, ce_base64, encdec_term_NONE, 0, nullptr);
        s.at = 0;
        bigvstring piece;
        // 768 is a multiple of three, so a full piece ends on a group boundary and gives 1024
        // characters. 1024 bytes go in as 768 and then 256.
        for (size_t at = 0; at < in.size(); at += 768) {
            const size_t k = std::min<size_t>(768, in.size() - at);
            orve::cs_set(&piece, in.data() + at, static_cast<int32_t>(k));
            // The third argument turns true for the last piece alone: with 1024 bytes, 0 + 768 is
            // short of the end and 768 + 256 reaches it. This is how the encoder learns that it
            // has to finish the last group and line.
            encode_bigvstring(&piece, false, at + k >= in.size(), &s, sink::enc, &r);
        }
        benchmark::DoNotOptimize(s.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_evp_encode_update(benchmark::State &state) {
    const std::string in = random_bytes(static_cast<size_t>(state.range(0)));
    std::string out(in.size() * 2 + 80, '\0');
    // Allocated once outside the loop and only reset by EVP_EncodeInit in each pass, so that the
    // allocation is not timed.
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    for (auto _ : state) {
        int outl = 0, total = 0;
        EVP_EncodeInit(ctx);
        for (size_t at = 0; at < in.size(); at += 768) {
            const int k = static_cast<int>(std::min<size_t>(768, in.size() - at));
            // outl holds the output of this call alone, so total is kept as the write position.
            // OpenSSL encodes 48 bytes per line, so a full piece of 768 gives 16 lines of 64
            // characters and a LF, 1040 characters in all.
            EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()) + total, &outl,
                             reinterpret_cast<const unsigned char *>(in.data()) + at, k);
            total += outl;
        }
        // Writes the line still held in the context. 1024 bytes are 21 lines of 48 and 16 bytes
        // over, and those 16 come out here.
        EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char *>(out.data()) + total, &outl);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_ENCODE_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Encoded text in lines of `cols` characters with the line end `eol`.
std::string wrapped(const std::string &b64, size_t cols, const char *eol) {
    std::string s;
    for (size_t i = 0; i < b64.size(); i += cols) s += b64.substr(i, cols) + eol;
    return s;
}

// The encoded text is cut into 1024-character pieces before the timing, as the kernel's input
// is ready before its timing: a caller holds its input in counted strings already. The decoded
// lines are copied to one output buffer, where the kernel writes its bytes.
void decode_stream(benchmark::State &state, size_t cols, const char *eol) {
    const std::string data = random_bytes(static_cast<size_t>(state.range(0)) / 3 * 3);
    const std::string text = wrapped(base64_of(data), cols, eol);
    std::vector<bigvstring> pieces;
    // The cuts ignore the line structure. With 76 columns and CR LF a line takes 78 characters and
    // 1024 = 13 * 78 + 10, so the first cut falls ten characters into the fourteenth line. That
    // leaves two characters of an open group, which the decoder has to carry over in r.
    for (size_t at = 0; at < text.size(); at += 1024) {
        pieces.emplace_back();
        orve::cs_set(&pieces.back(), text.data() + at,
                     static_cast<int32_t>(std::min<size_t>(1024, text.size() - at)));
    }
    sink s;
    s.out.resize(data.size() + 64);
    for (auto _ : state) {
        encdec_type r;
        // Initialized once per pass and not per piece, since the state has to last across the cuts
        // but must start empty for the next pass.
        encdec_init(&r, false, ce_base64, encdec_term_NONE, 0, nullptr);
        s.at = 0;
        for (size_t k = 0; k < pieces.size(); ++k)
            decode_bigvstring(&pieces[k], k + 1 == pieces.size(), &s, sink::dec, &r);
        benchmark::DoNotOptimize(s.out.data());
    }
    // Checked once after the timing, on what the last pass left in the sink. The length comes
    // first, so a result that is too short fails even if its bytes agree.
    if (s.at != data.size() || std::memcmp(s.out.data(), data.data(), data.size()) != 0)
        state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_stream_decode_base64_64cols(benchmark::State &state) {
    decode_stream(state, 64, "\n");
}
void BM_stream_decode_mime_76cols_crlf(benchmark::State &state) {
    decode_stream(state, 76, "\r\n");
}

void BM_evp_decode_update(benchmark::State &state) {
    const std::string data = random_bytes(static_cast<size_t>(state.range(0)) / 3 * 3);
    const std::string text = wrapped(base64_of(data), 64, "\n");
    std::string out(data.size() + 80, '\0');
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    for (auto _ : state) {
        int outl = 0, total = 0;
        EVP_DecodeInit(ctx);
        // The same 1024-character cuts as in decode_stream. Here too they split groups, and the
        // context keeps the open characters until the next call.
        for (size_t at = 0; at < text.size(); at += 1024) {
            const int k = static_cast<int>(std::min<size_t>(1024, text.size() - at));
            EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()) + total, &outl,
                             reinterpret_cast<const unsigned char *>(text.data()) + at, k);
            total += outl;
        }
        EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char *>(out.data()) + total, &outl);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_ENCODE_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The line runs of the kernel alone over the whole MIME text (76 columns, CR LF), into one
// output buffer: the part of the stream decode that the kernel does.
void BM_kernel_runs_76cols_crlf(benchmark::State &state) {
    const std::string data = random_bytes(static_cast<size_t>(state.range(0)) / 3 * 3);
    const std::string text = wrapped(base64_of(data), 76, "\r\n");
    std::vector<unsigned char> out(data.size() + 64);
    // Declared outside the loop because the check after it needs the length of the last pass. That
    // check lets up to three bytes be missing: for 1023 bytes a result of 1020 passes and 1019 is
    // an error.
    size_t made = 0;
    for (auto _ : state) {
        size_t used = 0;
        // The capacity is passed along with the buffer, unlike in base64_decode_groups. The whole
        // text goes in with one call, so no state is carried between pieces.
        made = orve::base64_decode_runs(text.data(), text.size(), out.data(), out.size(), &used);
        benchmark::DoNotOptimize(made);
        benchmark::ClobberMemory();
    }
    // The last group may hold pads, which the runs leave to the stream.
    if (made + 3 < data.size() || std::memcmp(out.data(), data.data(), made) != 0)
        state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Quoted-printable ------------------------------------------------------------------------------

// Mixed text: mostly letters and blanks, some punctuation, line ends and 8-bit bytes.
std::string mixed_text(size_t n) {
    std::mt19937 rng(3);
    const std::string common =
        "etaoinshrdlu ETAOIN etaoinshrdlcumwfgypbvkjxqz ,.;:!?-'()0123456789";
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        // One draw from 0 to 999 picks the kind: 0 to 4 a line feed (0.5 %), 5 to 14 a byte from
        // 0xC0 to 0xFF (1 %), 15 to 19 an equals sign (0.5 %), the rest a common character. The
        // 8-bit bytes and '=' are there because quoted-printable must write them as three
        // characters.
        const unsigned r = rng() % 1000;
        s[i] = r < 5    ? '\n'
               : r < 15 ? static_cast<char>(0xC0 + rng() % 64)
               : r < 20 ? '='
                        : common[rng() % common.size()];
    }
    return s;
}

void BM_qp_encode(benchmark::State &state) {
    const std::string in = mixed_text(static_cast<size_t>(state.range(0)));
    sink s;
    // An escaped byte takes three characters, and soft line breaks and the sink's LF come on top,
    // so four per input byte plus a margin covers even text that is escaped throughout.
    s.out.resize(in.size() * 4 + 64);
    for (auto _ : state) {
        encdec_type r;
        encdec_init(&r, true, ce_quoted_printable, encdec_term_NONE, 0, nullptr);
        s.at = 0;
        bigvstring piece;
        for (size_t at = 0; at < in.size(); at += 1024) {
            const size_t k = std::min<size_t>(1024, in.size() - at);
            orve::cs_set(&piece, in.data() + at, static_cast<int32_t>(k));
            encode_bigvstring(&piece, false, at + k >= in.size(), &s, sink::enc, &r);
        }
        benchmark::DoNotOptimize(s.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_qp_decode(benchmark::State &state) {
    // Our own encoding of the text, one encoded line per call.
    const std::string in = mixed_text(static_cast<size_t>(state.range(0)));
    // Filled before the timing by running the encoder once with a collecting callback, so that the
    // loop measures decoding.
    std::vector<bigvstring> lines;
    {
        struct collect {
            static int32_t w(void *c, bigvstring *l) {
                // The line is copied into the vector, so it no longer depends on the object the
                // encoder passed. The cast must match the &lines given to encode_bigvstring, as
                // the void pointer carries no type.
                static_cast<std::vector<bigvstring> *>(c)->push_back(*l);
                return ENCDEC_OK;
            }
        };
        encdec_type r;
        encdec_init(&r, true, ce_quoted_printable, encdec_term_NONE, 0, nullptr);
        bigvstring piece;
        for (size_t at = 0; at < in.size(); at += 1024) {
            const size_t k = std::min<size_t>(1024, in.size() - at);
            orve::cs_set(&piece, in.data() + at, static_cast<int32_t>(k));
            encode_bigvstring(&piece, false, at + k >= in.size(), &lines, collect::w, &r);
        }
    }
    sink s;
    s.out.resize(in.size() * 2 + 64);
    for (auto _ : state) {
        encdec_type r;
        encdec_init(&r, false, ce_quoted_printable, encdec_term_NONE, 0, nullptr);
        s.at = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            // The decoder trims its input in place: each call gets a fresh copy of the line.
            bigvstring l;
            // This copy is inside the timed loop, so its cost is part of the figure for decoding.
            orve::cs_set(&l, lines[i].body, lines[i].length);
            decode_bigvstring(&l, i + 1 == lines.size(), &s, sink::dec, &r);
        }
        benchmark::DoNotOptimize(s.out.data());
    }
    // Counts the bytes of the plain text and not of its encoded lines, as the GMime decode
    // benchmark does, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// GMime's quoted-printable steps over the same text: encoding in 1024-byte pieces, decoding
// our encoded lines joined by line feeds in one buffer.
void BM_qp_encode_gmime(benchmark::State &state) {
    const std::string in = mixed_text(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(in.size() * 4 + 64);
    for (auto _ : state) {
        // GMime's starting state for encoding quoted-printable is -1, while decoding starts at 0.
        // Both variables carry over from piece to piece and are therefore reset per pass only.
        int st = -1;
        guint32 save = 0;
        size_t n = 0;
        for (size_t at = 0; at < in.size(); at += 1024) {
            const size_t k = std::min<size_t>(1024, in.size() - at);
            n += g_mime_encoding_quoted_encode_step(
                reinterpret_cast<const unsigned char *>(in.data()) + at, k, out.data() + n, &st,
                &save);
        }
        // Flushes what the steps held back. It takes no input, and its output goes behind the n
        // bytes written so far.
        n += g_mime_encoding_quoted_encode_close(nullptr, 0, out.data() + n, &st, &save);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_qp_decode_gmime(benchmark::State &state) {
    const std::string in = mixed_text(static_cast<size_t>(state.range(0)));
    std::string text;
    {
        struct collect {
            static int32_t w(void *c, bigvstring *l) {
                auto *t = static_cast<std::string *>(c);
                // Puts the LF back after each line, as sink::enc does, because GMime has to find
                // the line ends in the text itself.
                t->append(l->body, static_cast<size_t>(l->length));
                t->push_back('\n');
                return ENCDEC_OK;
            }
        };
        encdec_type r;
        encdec_init(&r, true, ce_quoted_printable, encdec_term_NONE, 0, nullptr);
        bigvstring piece;
        for (size_t at = 0; at < in.size(); at += 1024) {
            const size_t k = std::min<size_t>(1024, in.size() - at);
            orve::cs_set(&piece, in.data() + at, static_cast<int32_t>(k));
            encode_bigvstring(&piece, false, at + k >= in.size(), &text, collect::w, &r);
        }
    }
    // Decoding quoted-printable does not make the text longer, so the size of the encoded text is
    // enough.
    std::vector<unsigned char> out(text.size() + 64);
    for (auto _ : state) {
        int st = 0;
        guint32 save = 0;
        // The whole text goes in with one step, so the state starts new in each pass and no piece
        // boundaries are crossed.
        const size_t n =
            g_mime_encoding_quoted_decode_step(reinterpret_cast<const unsigned char *>(text.data()),
                                               text.size(), out.data(), &st, &save);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The reference for quoted-printable: one table lookup and one store per byte.
void BM_byte_loop(benchmark::State &state) {
    const std::string in = mixed_text(static_cast<size_t>(state.range(0)));
    std::string out(in.size(), '\0');
    unsigned char table[256];
    // Flipping one bit gives every byte a different value, for example 0x41 becomes 0x61, so the
    // loop cannot be reduced to a plain copy.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i ^ 0x20);
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) {
            // The cast to unsigned char matters: where char is signed, the bytes from 0xC0 up
            // would be negative indexes into the table.
            out[i] = static_cast<char>(table[static_cast<unsigned char>(in[i])]);
            // Placed inside the inner loop on purpose. It makes each store final before the next,
            // which keeps the compiler from vectorizing the loop and makes it one byte at a time.
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Expands to calls chained onto the pointer that BENCHMARK returns, so it must stand between the
// macro and the semicolon. The base64 benchmarks that work in whole groups round these sizes to
// 1023, 65535 and 1048575.
#define SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)

BENCHMARK(BM_memcpy) SIZES;
BENCHMARK(BM_evp_encode_block) SIZES;
BENCHMARK_TEMPLATE(BM_kernel_encode, false) SIZES;
BENCHMARK_TEMPLATE(BM_kernel_encode, true) SIZES;
BENCHMARK(BM_evp_decode_block) SIZES;
BENCHMARK_TEMPLATE(BM_kernel_decode, false) SIZES;
BENCHMARK_TEMPLATE(BM_kernel_decode, true) SIZES;
BENCHMARK(BM_evp_encode_update) SIZES;
BENCHMARK(BM_stream_encode_base64) SIZES;
BENCHMARK(BM_evp_decode_update) SIZES;
BENCHMARK(BM_stream_decode_base64_64cols) SIZES;
BENCHMARK(BM_stream_decode_mime_76cols_crlf) SIZES;
BENCHMARK(BM_kernel_runs_76cols_crlf) SIZES;
// This benchmark and the quoted-printable ones run at 1 MiB only.
BENCHMARK(BM_byte_loop)->Arg(1 << 20);
BENCHMARK(BM_qp_encode)->Arg(1 << 20);
BENCHMARK(BM_qp_decode)->Arg(1 << 20);
BENCHMARK(BM_qp_encode_gmime)->Arg(1 << 20);
BENCHMARK(BM_qp_decode_gmime)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
