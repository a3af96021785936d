/* api_decode_bench.cpp - QOVAdecodeMessage over a message with a 5 MB base64 part, from a line
 * source, beside GMime parsing the same message from memory and writing the part's decoded
 * content to a null stream. Both hand over every decoded byte; the ratio of the two times is
 * the figure.
 */
#include <orve/qova.h>

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace {

// Times a full decode of one generated message by two libraries that get exactly the same bytes.
// The text is built on first use and kept for the whole run. In one row a source record is the
// context of all the callbacks: input feeds lines from it, while line and block add up what comes
// back. The other row parses the text into a tree and walks it recursively, writing the content of
// each leaf to a stream that discards it.
const std::string &message() {
    static const std::string m = [] {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s = "From: amy@local.example\nTo: bob@relay.example\nSubject: big\n"
                        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                        "--b\nContent-Type: text/plain\n\nsee the attachment\n"
                        "--b\nContent-Type: application/octet-stream\n"
                        "Content-Transfer-Encoding: base64\n\n";
        // The fixed seed gives the same message in every run, so figures from different runs refer
        // to the same input.
        std::mt19937 rng(5);
        // Dividing before multiplying keeps the count a multiple of 4, so the base64 needs no
        // padding: 5,242,880 / 3 * 4 = 6,990,504 characters, which decode to 5,242,878 bytes. They
        // fill 91,980 lines of 76 and a last one of 24.
        const size_t bytes = 5u << 20, chars = bytes / 3 * 4;
        for (size_t i = 0; i < chars; i += 76) {
            for (size_t j = 0; j < 76 && i + j < chars; ++j) s += alphabet[rng() % 64];
            s += '\n';
        }
        s += "--b--\n";
        return s;
    }();
    return m;
}

// The state of one pass: at is the offset of the next unread byte and bytes the total handed back.
// The text is borrowed and must outlive the pass.
struct source {
    const std::string *text;
    size_t at;
    int64_t bytes;
};

// On entry *len is the room in the buffer, on return the number of bytes stored, line feed
// included; no terminator is added. A full base64 line gives 77.
int32_t input(void *ctx, char *line, int32_t *len) {
    auto *s = static_cast<source *>(ctx);
    if (s->at >= s->text->size()) return ORVE__EOF;
    const char *start = s->text->data() + s->at;
    const void *nl = std::memchr(start, '\n', s->text->size() - s->at);
    size_t n = nl != nullptr ? static_cast<const char *>(nl) - start + 1 : s->text->size() - s->at;
    // A line longer than the buffer is handed over in pieces, since at moves on only by what was
    // copied.
    if (n > static_cast<size_t>(*len)) n = static_cast<size_t>(*len);
    std::memcpy(line, start, n);
    *len = static_cast<int32_t>(n);
    s->at += n;
    return ORVE__OK;
}
int32_t header(void *, void *hdr, int32_t, int32_t, int32_t) {
    // The callback disposes of the array it is given, so releasing headers is part of the timed
    // pass. They do not count towards bytes.
    QOVA_hdr *a = static_cast<QOVA_hdr *>(hdr);
    QOVAdisposeHeader(&a);
    return ORVE__OK;
}
int32_t line(void *ctx, const char *, int32_t n) {
    static_cast<source *>(ctx)->bytes += n;
    return ORVE__OK;
}
int32_t block(void *ctx, const char *, int32_t n) {
    static_cast<source *>(ctx)->bytes += n;
    return ORVE__OK;
}

void BM_decode_message(benchmark::State &state) {
    const std::string &m = message();
    int64_t bytes = 0;
    for (auto _ : state) {
        // A fresh source in each iteration rewinds the text and clears the count.
        source s{&m, 0, 0};
        if (QOVAdecodeMessage(nullptr, &s, 0, input, header, line, block) != ORVE__OK)
            state.SkipWithError("decode failed");
        bytes = s.bytes;
        benchmark::DoNotOptimize(bytes);
    }
    // Both rows base their rate on the encoded size of the message, which keeps them comparable;
    // the decoded counter shows the bytes of the last pass.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
    state.counters["decoded"] = static_cast<double>(bytes);
}

void gmime_leaves(GMimeObject *o, GMimeStream *null) {
    if (GMIME_IS_MULTIPART(o)) {
        GMimeMultipart *mp = GMIME_MULTIPART(o);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) gmime_leaves(g_mime_multipart_get_part(mp, i), null);
    } else if (GMIME_IS_PART(o)) {
        // The wrapper belongs to its part and is not released here; a part without content gives
        // null and is skipped.
        if (GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(o))) g_mime_data_wrapper_write_to_stream(w, null);
    }
}

void BM_gmime_decode(benchmark::State &state) {
    static const bool started = [] {
        g_mime_init();
        return true;
    }();
    (void)started;
    const std::string &m = message();
    GMimeStream *null = g_mime_stream_null_new();
    for (auto _ : state) {
        GMimeStream *s = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
        GMimeParser *p = g_mime_parser_new_with_stream(s);
        GMimeMessage *msg = g_mime_parser_construct_message(p, nullptr);
        if (msg != nullptr) {
            // The tree belongs to the message, so it must be walked before msg is released.
            gmime_leaves(g_mime_message_get_mime_part(msg), null);
            g_object_unref(msg);
        }
        g_object_unref(p);
        g_object_unref(s);
    }
    g_object_unref(null);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}

} // namespace

BENCHMARK(BM_decode_message)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gmime_decode)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
