/* mime_legacy_bench.cpp - the cost of scanning plain text for embedded attachments.
 *
 * BM_plain_walk/0/k: a 10 MB message without MIME labels walked with vostrel 0: one text
 *   leaf, every line read.
 * BM_plain_walk/1/k: the same message with vostrel 1: the message becomes a container whose
 *   text part is tested line by line for uuencode begin lines and BinHex markers.
 * k 0 is ordinary prose, k 1 a text in which every fifth line starts like a marker. Both
 * settings run in the same program on the same message; the ratio of their times is the
 * figure (the aim: vostrel 1 within 1.3 times vostrel 0 on ordinary text).
 * BM_multipart_walk: the ordinary prose as the one part of a multipart/mixed, the price of
 *   reading a text through one container level of the walk, for comparison.
 * BM_line_scan/k, the reference: the least plain C++ doing the same search, memchr splitting
 *   the message into lines and each line compared with "begin " and the BinHex start line.
 *   (sharutils' uudecode and macutils' hexbin stop at the first line that starts like a
 *   marker without being one, so they do not scan the whole text and are no reference.)
 *   Target: vostrel 1 within 3 times this scan.
 */
#include "mime/walk.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

namespace {

struct source {
    const std::string *data;
    size_t at;
    static int32_t line(void *ctx, bigvstring *out) {
        auto *s = static_cast<source *>(ctx);
        if (s->at >= s->data->size()) return DA_REPLY_EOF;
        const char *p = s->data->data() + s->at;
        const size_t left = s->data->size() - s->at;
        const void *nl = memchr(p, '\n', std::min<size_t>(left, 1024));
        const size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1
                            : std::min<size_t>(left, 1024);
        memcpy(out->body, p, n);
        out->length = static_cast<int32_t>(n);
        s->at += n;
        return DA_REPLY_OK;
    }
};

// Prose-like lines of 40 to 78 characters, one in nine followed by a blank line. In the
// ordinary text (kind 0) one line in 500 starts like a marker ("begin ", "(", "end"); in the
// hard text (kind 1) every word may start a line, so that one line in five begins with "b",
// "e" or "(" and one in thirteen with "begin ".
const std::string &plain_message(int kind) {
    static std::string made[2];
    std::string &m = made[kind];
    if (!m.empty()) return m;
    std::mt19937 rng(67);
    static const char *words[] = {"the", "message", "was", "sent", "to", "all", "every", "and",
                                  "begin", "end", "(note)", "before", "attachment"};
    constexpr size_t plain_words = 8; // the words before "begin"
    constexpr size_t all_words = sizeof words / sizeof *words;
    std::string s = "From: a@example.com\nTo: b@example.com\nSubject: plain\n\n";
    while (s.size() < 10u << 20) {
        const size_t width = 40 + rng() % 39;
        std::string line;
        const bool marker_like = kind == 1 || rng() % 500 == 0;
        line += words[marker_like ? plain_words + rng() % (all_words - plain_words) : rng() % plain_words];
        while (line.size() < width) line += std::string(" ") + words[rng() % all_words];
        s += line + "\n";
        if (rng() % 9 == 0) s += "\n";
    }
    m = s;
    return m;
}

size_t sink_bytes = 0;

void walk_part(da_context **c, source &src) {
    da_part k;
    bool container = false;
    while (da_down(c, &src, source::line, &k) == DA_REPLY_OK) {
        container = true;
        walk_part(c, src);
        da_up(c, &src, source::line);
    }
    if (container) return;
    bigvstring line;
    while (da_rtxt(c, &line, &src, source::line) == DA_REPLY_OK)
        sink_bytes += static_cast<size_t>(line.length);
}

void BM_plain_walk(benchmark::State &st) {
    const std::string &m = plain_message(static_cast<int>(st.range(1)));
    for (auto _ : st) {
        source src{&m, 0};
        da_context *c = nullptr;
        da_init(&c, nullptr, false, 0);
        c->vostrel = static_cast<int32_t>(st.range(0));
        da_part k;
        if (da_down(&c, &src, source::line, &k) == DA_REPLY_OK) {
            walk_part(&c, src);
            da_up(&c, &src, source::line);
        }
        da_end(&c);
    }
    benchmark::DoNotOptimize(sink_bytes);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * m.size()));
}

// Arguments: vostrel, text kind.
void BM_multipart_walk(benchmark::State &st) {
    static const std::string m = [] {
        std::string b = plain_message(0);
        const size_t body = b.find("\n\n") + 2;
        return "Content-Type: multipart/mixed; boundary=xyz\n\n--xyz\n\n" + b.substr(body) +
               "--xyz--\n";
    }();
    for (auto _ : st) {
        source src{&m, 0};
        da_context *c = nullptr;
        da_init(&c, nullptr, false, 0);
        da_part k;
        if (da_down(&c, &src, source::line, &k) == DA_REPLY_OK) {
            walk_part(&c, src);
            da_up(&c, &src, source::line);
        }
        da_end(&c);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * m.size()));
}
BENCHMARK(BM_multipart_walk)->Unit(benchmark::kMillisecond);

// Argument: text kind.
void BM_line_scan(benchmark::State &st) {
    const std::string &m = plain_message(static_cast<int>(st.range(0)));
    static constexpr char binhex[] = "(This file must be converted with BinHex";
    for (auto _ : st) {
        size_t markers = 0;
        for (const char *p = m.data(), *end = p + m.size(); p < end;) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const size_t n = nl ? static_cast<size_t>(nl - p) : static_cast<size_t>(end - p);
            if ((n >= 6 && memcmp(p, "begin ", 6) == 0) ||
                (n >= sizeof binhex - 1 && memcmp(p, binhex, sizeof binhex - 1) == 0))
                ++markers;
            sink_bytes += n + 1;
            p += n + 1;
        }
        benchmark::DoNotOptimize(markers);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * m.size()));
}
BENCHMARK(BM_line_scan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_plain_walk)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
