/* smtp_client_reply_bench.cpp - collecting and judging 1,000 pipelined RCPT replies held in
 * one buffer (check_address on 1,000 unchecked recipients, enhanced status codes on).
 *
 * Reference: memchr_splitter, a plain splitter that finds each LF of the same bytes with
 * memchr and copies the line; it also runs in each iteration of the client's row, just before
 * the client. Target: the client's "ratio" counter (its judging time over the reference's in
 * the same iterations) at most 3. The client's row reports the judging time alone (manual
 * time; the lists of unchecked recipients are rebuilt outside it), so that it pairs with the
 * reference's row as well. smtp_read_lines is the line reader's share of the client's figure.
 */
#include "config/context.h"
#include "core/vstring.h"
#include "smtp/client.h"
#include "smtp/smtp_context.h"
#include "submit/context.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <malloc.h>
#include <cstring>
#include <string>

namespace {

constexpr int RECIPIENTS = 1000;

const std::string &replies() {
    static const std::string t = [] {
        std::string s;
        for (int i = 0; i < RECIPIENTS; ++i) {
            switch (i % 10) {
            case 3: s += "550 5.1.1 <user" + std::to_string(i) + "@example.test>: Recipient address rejected\r\n"; break;
            case 7: s += "451 4.3.0 <user" + std::to_string(i) + "@example.test>: Try again later\r\n"; break;
            default: s += "250 2.1.5 <user" + std::to_string(i) + "@example.test>: Recipient ok\r\n"; break;
            }
        }
        return s;
    }();
    return t;
}

struct memory_feed {
    const std::string *t;
    size_t at;
};
memory_feed feed;

int32_t feed_read(void *, char *line_ptr, int32_t *line_length, int32_t, read_type) {
    if (feed.at >= feed.t->size()) return 201;
    const size_t n = std::min(static_cast<size_t>(*line_length), feed.t->size() - feed.at);
    std::memcpy(line_ptr, feed.t->data() + feed.at, n);
    feed.at += n;
    *line_length = static_cast<int32_t>(n);
    return 9;
}
int32_t no_write(void *, const char *, int32_t, int32_t, int32_t) {
    return 9;
}
int32_t no_close(void *) {
    return 9;
}

double splitter_seconds = 0;

// One pass of the reference over the bytes: each line found with memchr and copied.
size_t split_lines(const std::string &t) {
    char line[256];
    size_t lines = 0;
    const char *p = t.data(), *e = t.data() + t.size();
    while (p < e) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        if (lf == nullptr) break;
        std::memcpy(line, p, std::min(static_cast<size_t>(lf - p), sizeof line));
        benchmark::DoNotOptimize(line);
        ++lines;
        p = lf + 1;
    }
    return lines;
}

void memchr_splitter(benchmark::State &state) {
    const std::string &t = replies();
    size_t lines = 0;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        lines += split_lines(t);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(lines);
    splitter_seconds = total / static_cast<double>(state.iterations());
}

void check_address_pipelined(benchmark::State &state) {
    const std::string &t = replies();
    // Each iteration gives 2,000 list nodes back and takes them again; keep the heap from being
    // trimmed and regrown every time, as in a long-running channel program.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    smtp_context *c = nullptr;
    smtp_init_internal(&c);
    mmc_sbinit(&c->smtp_mmc_context);
    c->smtp_enhanced_codes = 1;
    c->smtp_max_local_packet_size = 4096; // buffered reads, 4 KiB packets
    c->smtp_packet_size_limit = 4096;
    smtp_set_line_ends(c, 4);
    void *sctx = nullptr;
    auto *f = new smtpc_frame;
    smtpc_frame_init(f, &c, &sctx, 0, no_close, feed_read, no_write, false);
    initstrings(&f->to_address, "user@example.test");
    double total = 0, reference = 0;
    size_t lines = 0;
    for (auto _ : state) {
        smtpc_frame_release(f);
        f->why.length = 0;
        for (int i = 0; i < RECIPIENTS; ++i) start_unchecked_address(f);
        feed = {&t, 0};
        f->read_buffer.length = 0;
        f->read_index = 1;
        // The reference runs in the same iteration, so that a busy machine slows both alike.
        const auto r0 = std::chrono::steady_clock::now();
        lines += split_lines(t);
        const auto t0 = std::chrono::steady_clock::now();
        while (f->unchecked_addresses != nullptr) check_address(f, true, false);
        const auto t1 = std::chrono::steady_clock::now();
        reference += std::chrono::duration<double>(t0 - r0).count();
        total += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        benchmark::DoNotOptimize(f->good_address_count);
    }
    benchmark::DoNotOptimize(lines);
    if (reference > 0) state.counters["ratio"] = total / reference;
    smtpc_frame_release(f);
    delete f;
    smtpc_end(&c);
}

// The line reader alone over the same bytes: the share of the reads in the client's figure.
void smtp_read_lines(benchmark::State &state) {
    const std::string &t = replies();
    smtp_context *c = nullptr;
    smtp_init_internal(&c);
    mmc_sbinit(&c->smtp_mmc_context);
    c->smtp_max_local_packet_size = 4096;
    c->smtp_packet_size_limit = 4096;
    smtp_set_line_ends(c, 4);
    hugevstring rb, wb;
    rb.length = wb.length = 0;
    vstring line;
    double total = 0;
    for (auto _ : state) {
        feed = {&t, 0};
        rb.length = 0;
        int32_t index = 1;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < RECIPIENTS; ++i)
            smtp_read(c, &line, &rb, &index, 10, status_data, &wb, feed_read, no_write);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(line);
    }
    if (splitter_seconds > 0) state.counters["ratio"] = total / static_cast<double>(state.iterations()) / splitter_seconds;
    smtpc_end(&c);
}

} // namespace

BENCHMARK(memchr_splitter)->Unit(benchmark::kMicrosecond);
BENCHMARK(check_address_pipelined)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(smtp_read_lines)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
