/* header_bench.cpp - header reading against GMime 3's message parser on the same header block.
 *
 * Input: a header of 40 fields, about 3.7 KB: eight Received: fields folded over three lines,
 * a folded signature field, folded address lists, MIME fields, list fields and X- fields, with
 * CR LF line ends and the empty line that ends it. Figures are bytes of header per second.
 *   BM_he_push_header: the block in one he_push_header call (each line unfolded, typed by its
 *     label through the field table), then a walk of the woven list fetching each line's label
 *     and value, then disposal.
 *   BM_he_push_header_chunks: the same fed in 512-byte chunks, as the SMTP server hands it on.
 *   BM_gmime_parse: GMime parses the same block as a message with an empty body, then the
 *     walk fetches each header's name and raw value.
 * Both run in the same program, so the ratio of the figures is the comparison.
 */
#include "header_block.h"
#include "syntax/header_read.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr size_t CHUNK = 512;
const std::string &block() {
    static const std::string b = bench_header::header_block();
    return b;
}

// Fetches every line's label and value, as a caller of the header store does.
size_t walk(he_header h) {
    size_t sum = 0;
    bigvstring label;
    for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex) {
        he_get_label(&label, l->ltype);
        sum += static_cast<size_t>(label.length + l->ltext.length);
    }
    return sum;
}

void BM_he_push_header(benchmark::State &state) {
    const std::string &b = block();
    for (auto _ : state) {
        he_header h;
        he_init_header(h);
        he_state *s = nullptr;
        he_push_header(&s, h, b.data(), -static_cast<int32_t>(b.size()), nullptr);
        he_dispose_state(&s);
        benchmark::DoNotOptimize(walk(h));
        he_dispose_header(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_he_push_header_chunks(benchmark::State &state) {
    const std::string &b = block();
    for (auto _ : state) {
        he_header h;
        he_init_header(h);
        he_state *s = nullptr;
        size_t at = 0;
        for (; b.size() - at > CHUNK; at += CHUNK)
            he_push_header(&s, h, b.data() + at, static_cast<int32_t>(CHUNK), nullptr);
        he_push_header(&s, h, b.data() + at, -static_cast<int32_t>(b.size() - at), nullptr);
        he_dispose_state(&s);
        benchmark::DoNotOptimize(walk(h));
        he_dispose_header(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_gmime_parse(benchmark::State &state) {
    bench_header::gmime_bench(state, block());
}

} // namespace

BENCHMARK(BM_he_push_header);
BENCHMARK(BM_he_push_header_chunks);
BENCHMARK(BM_gmime_parse);

BENCHMARK_MAIN();
