/* encoded_words_bench.cpp - RFC 2047 encoding and decoding and header output against GMime 3.
 *
 * Input: a UTF-8 subject of about 200 bytes, half of its words with non-ASCII letters.
 *   BM_he_encode_vstring / BM_gmime_encode_text: the subject into encoded words (word mode
 *     here, GMime's own choice of words there); bytes of input per second.
 *   BM_he_decode_bigvstring / BM_gmime_decode_text: the encoded form back to text; bytes of
 *     encoded input per second.
 *   BM_he_write_aligned_header / BM_gmime_header_list_to_string: a header of 12 fields (three
 *     folded at 72 columns) written out; items are output lines, so the figure is lines per
 *     second.
 * The charset layer is the test stand-in over glibc iconv (only its break test runs here).
 * Everything runs in one program, so the ratios of the figures are the comparison.
 */
#include "../tests/syntax/charset_double.h"
#include "syntax/encoded_words.h"
#include "syntax/header_output.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>

namespace {

const std::string subject =
    "R\xc3\xa9sum\xc3\xa9 of the na\xc3\xafve caf\xc3\xa9 meeting: \xc3\xbc" "ber "
    "die Gr\xc3\xb6\xc3\x9f" "e der K\xc3\xbc" "che und \xc3\xa9t\xc3\xa9 plans for the "
    "se\xc3\xb1or's fa\xc3\xa7" "ade, with \xe2\x82\xac prices and more words to reach length";

const std::string header_text =
    "From: Alpha Beta <alpha@example.org>\n"
    "To: one@example.org, \"Two, Three\" <two@example.org>, four@example.org, five@example.org, "
    "six@example.org, seven@example.org\n"
    "Cc: eight@example.org\n"
    "Subject: a subject that is long enough to need folding when it is written at the usual "
    "line length of seventy-two\n"
    "Date: Mon, 4 Mar 2024 10:20:33 +0000\n"
    "Message-ID: <abc.def.1234@example.org>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "References: <a1@example.org> <a2@example.org> <a3@example.org> <a4@example.org> "
    "<a5@example.org>\n"
    "X-Mailer: bench\n"
    "Reply-To: alpha@example.org\n";

struct gmime_once {
    gmime_once() { g_mime_init(); }
} gmime_init_once;

void BM_he_encode_vstring(benchmark::State &state) {
    charset_double::install();
    vstring src, dst, cs, lang;
    orve::cs_set(&src, subject.data(), static_cast<int32_t>(subject.size()));
    initstrings(&cs, "UTF-8");
    lang.length = 0;
    for (auto _ : state) {
        he_encode_vstring(&src, &dst, &cs, &lang, true);
        benchmark::DoNotOptimize(dst.length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * subject.size()));
}
BENCHMARK(BM_he_encode_vstring);

void BM_gmime_encode_text(benchmark::State &state) {
    for (auto _ : state) {
        char *e = g_mime_utils_header_encode_text(nullptr, subject.c_str(), "utf-8");
        benchmark::DoNotOptimize(e);
        g_free(e);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * subject.size()));
}
BENCHMARK(BM_gmime_encode_text);

std::string encoded_subject() {
    charset_double::install();
    vstring src, dst, cs, lang;
    orve::cs_set(&src, subject.data(), static_cast<int32_t>(subject.size()));
    initstrings(&cs, "UTF-8");
    lang.length = 0;
    he_encode_vstring(&src, &dst, &cs, &lang, true);
    return std::string(dst.body, static_cast<size_t>(dst.length));
}

void BM_he_decode_bigvstring(benchmark::State &state) {
    const std::string e = encoded_subject();
    bigvstring src, dst;
    orve::cs_set(&src, e.data(), static_cast<int32_t>(e.size()));
    vstring cs1, cs2;
    initstrings(&cs1, "UTF-8");
    cs2.length = 0;
    for (auto _ : state) {
        bigvstringl *dstl = nullptr;
        bool copied = false;
        he_decode_bigvstring(&src, nullptr, &dst, &dstl, &cs1, &cs2, &copied, 0, nullptr);
        benchmark::DoNotOptimize(dst.length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.size()));
}
BENCHMARK(BM_he_decode_bigvstring);

void BM_gmime_decode_text(benchmark::State &state) {
    const std::string e = encoded_subject();
    for (auto _ : state) {
        char *d = g_mime_utils_header_decode_text(nullptr, e.c_str());
        benchmark::DoNotOptimize(d);
        g_free(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.size()));
}
BENCHMARK(BM_gmime_decode_text);

rp_replyval count_line(void *context, const bigvstring *line) {
    *static_cast<int64_t *>(context) += line->length > 0;
    return 9;
}

void BM_he_write_aligned_header(benchmark::State &state) {
    he_header h;
    he_init_header(h);
    he_state *st = nullptr;
    he_push_header(&st, h, header_text.data(), static_cast<int32_t>(header_text.size()), nullptr);
    he_push_header(&st, h, "\n", 1, nullptr);
    he_dispose_state(&st);
    int64_t lines = 0;
    for (auto _ : state) {
        he_write_aligned_header(h, 72, 0, 0, nullptr, nullptr, &lines, count_line);
    }
    state.SetItemsProcessed(lines);
    he_dispose_header(h);
}
BENCHMARK(BM_he_write_aligned_header);

void BM_gmime_header_list_to_string(benchmark::State &state) {
    GMimeHeaderList *list = g_mime_header_list_new(nullptr);
    size_t at = 0, nl;
    while ((nl = header_text.find('\n', at)) != std::string::npos) {
        const std::string l = header_text.substr(at, nl - at);
        const size_t colon = l.find(':');
        g_mime_header_list_append(list, l.substr(0, colon).c_str(), l.substr(colon + 2).c_str(),
                                  nullptr);
        at = nl + 1;
    }
    int64_t lines = 0;
    for (auto _ : state) {
        char *s = g_mime_header_list_to_string(list, nullptr);
        for (const char *p = s; *p; ++p) lines += *p == '\n';
        g_free(s);
    }
    state.SetItemsProcessed(lines);
    g_object_unref(list);
}
BENCHMARK(BM_gmime_header_list_to_string);

} // namespace

BENCHMARK_MAIN();
