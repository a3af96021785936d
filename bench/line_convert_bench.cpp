/* line_convert_bench.cpp - the line conversion engine on a 10 MB message, beside references
 * measured in the same run.
 *
 * BM_engine_copy: a 7-bit multipart (no part needs converting) through the engine with 8-bit
 *   allowed: the copy path. Reference BM_memchr_copy: the same text split into lines with
 *   memchr and each line copied with memcpy into a buffer (the limit of any line copy).
 * BM_engine_downgrade: a multipart of 8-bit text and binary parts through the engine with the
 *   SMTP client's arguments (seven bit only): the text is encoded quoted-printable, the binary
 *   base64. Reference BM_gmime_downgrade: GMime parses the same message from memory,
 *   g_mime_object_encode with the 7-bit constraint, and writes it to a memory stream.
 * Figures are bytes per second of input; the required ratios are copy within 4x of the memchr
 * copy and the downgrade at least as fast as GMime.
 */
#include "mime/line_convert.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t MESSAGE_BYTES = 10u * 1000u * 1000u;

std::string text_part(size_t bytes, bool eight) {
    std::string s;
    size_t k = 0;
    while (s.size() < bytes) {
        for (int i = 0; i < 72; ++i, ++k) s += eight && k % 11 == 0 ? '\xe9' : char('a' + k % 26);
        s += '\n';
    }
    return s;
}

std::string binary_part(size_t bytes) {
    std::string s;
    uint32_t x = 12345;
    while (s.size() < bytes) {
        x = x * 1103515245 + 12345;
        const char c = static_cast<char>(x >> 24);
        s += c == '\r' ? '\n' : c; // the MTA stores LF line ends; no lone CR
    }
    return s;
}

const std::string &seven_bit_message() {
    static const std::string m = [] {
        std::string s = "Subject: copy\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n";
        while (s.size() < MESSAGE_BYTES)
            s += "--b\nContent-Type: text/plain; charset=us-ascii\n\n" + text_part(1000000, false);
        return s + "--b--\n";
    }();
    return m;
}

const std::string &eight_bit_message() {
    static const std::string m = [] {
        std::string s = "Subject: down\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n";
        while (s.size() < MESSAGE_BYTES) {
            s += "--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
                 "8bit\n\n" + text_part(1000000, true);
            s += "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: "
                 "binary\n\n" + binary_part(1000000) + "\n";
        }
        return s + "--b--\n";
    }();
    return m;
}

struct source {
    const std::string *data;
    size_t at;
    static int32_t line(void *ctx, bigvstring *out) {
        auto *s = static_cast<source *>(ctx);
        if (s->at >= s->data->size()) return DA_REPLY_EOF;
        const char *p = s->data->data() + s->at;
        const size_t left = std::min<size_t>(s->data->size() - s->at, 1024);
        const void *nl = memchr(p, '\n', left);
        const size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1 : left;
        memcpy(out->body, p, n);
        out->length = static_cast<int32_t>(n);
        s->at += n;
        return DA_REPLY_OK;
    }
};

size_t run_engine(const std::string &msg, int32_t eig) {
    source src{&msg, 0};
    da_line_context lc{};
    vstring e;
    e.length = 0;
    da_line_init(&lc, &src, nullptr, source::line, da_null_rewrite_header, nullptr, nullptr,
                 nullptr, nullptr, nullptr, 0, 0, 0, 80, eig, &e, &e, &e, 0, 0, 0, false, 0, 0, 0,
                 true, 0, 0, 0, nullptr, nullptr, 0);
    bigvstring line;
    size_t out = 0;
    while (da_line_convert(&lc, &src, source::line, da_null_rewrite_header, nullptr, &line) == 9)
        out += static_cast<size_t>(line.length);
    da_line_end(&lc);
    return out;
}

void BM_engine_copy(benchmark::State &state) {
    const std::string &m = seven_bit_message();
    for (auto _ : state) benchmark::DoNotOptimize(run_engine(m, eight_always));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

void BM_memchr_copy(benchmark::State &state) {
    const std::string &m = seven_bit_message();
    std::vector<char> buf(1025);
    for (auto _ : state) {
        size_t at = 0, lines = 0;
        while (at < m.size()) {
            const size_t left = std::min<size_t>(m.size() - at, 1024);
            const void *nl = memchr(m.data() + at, '\n', left);
            const size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - (m.data() + at)) + 1 : left;
            memcpy(buf.data(), m.data() + at, n);
            benchmark::DoNotOptimize(buf.data());
            at += n;
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

void BM_engine_downgrade(benchmark::State &state) {
    const std::string &m = eight_bit_message();
    for (auto _ : state) benchmark::DoNotOptimize(run_engine(m, seven_only));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

void BM_gmime_downgrade(benchmark::State &state) {
    const std::string &m = eight_bit_message();
    static const bool once = [] {
        g_mime_init();
        return true;
    }();
    (void)once;
    for (auto _ : state) {
        GMimeStream *in = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
        GMimeParser *parser = g_mime_parser_new_with_stream(in);
        GMimeMessage *msg = g_mime_parser_construct_message(parser, nullptr);
        g_mime_object_encode(GMIME_OBJECT(msg), GMIME_ENCODING_CONSTRAINT_7BIT);
        GMimeStream *out = g_mime_stream_mem_new();
        g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, out);
        benchmark::DoNotOptimize(g_mime_stream_length(out));
        g_object_unref(out);
        g_object_unref(msg);
        g_object_unref(parser);
        g_object_unref(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

BENCHMARK(BM_engine_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_downgrade)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gmime_downgrade)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
