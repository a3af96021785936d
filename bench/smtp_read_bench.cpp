/* smtp_read_bench.cpp - big_smtp_read of message text in dotstuffed_data mode.
 *
 * 10 MB of 78-character lines (76 characters and CR LF; every hundredth line dot-stuffed),
 * handed to the reader in 4 KiB packets from memory by a read routine, beside a plain splitter
 * that finds each CR LF with memchr and copies the line into a line buffer, in the same run.
 * The figure is the ratio of the two byte rates (the "ratio" counter of the reader's row is
 * its rate over the splitter's, measured just before it).
 */
#include "config/context.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"
#include "submit/context.h"

#include "smtp_memory_feed.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

constexpr size_t TOTAL_BYTES = 10u << 20;
constexpr size_t LINE = 78;
constexpr int32_t PACKET = 4096;

const std::string &text() {
    static const std::string t = [] {
        std::string s;
        s.reserve(TOTAL_BYTES + 8);
        for (size_t i = 0; s.size() + LINE <= TOTAL_BYTES; ++i) {
            std::string line = i % 100 == 7 ? ".." : "";
            while (line.size() < LINE - 2) line += static_cast<char>('a' + (line.size() + i) % 26);
            s += line + "\r\n";
        }
        s += ".\r\n";
        return s;
    }();
    return t;
}

using smtp_bench::feed_read;
using smtp_bench::memory_feed;
using smtp_bench::no_write;

double splitter_rate = 0;

void memchr_splitter(benchmark::State &state) {
    const std::string &t = text();
    char packet[PACKET];
    char line[1024];
    size_t lines = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::string carry;
        for (size_t at = 0; at < t.size(); at += PACKET) {
            const size_t n = std::min(static_cast<size_t>(PACKET), t.size() - at);
            std::memcpy(packet, t.data() + at, n);
            const char *p = packet, *e = packet + n;
            while (p < e) {
                const char *cr = static_cast<const char *>(std::memchr(p, '\r', static_cast<size_t>(e - p)));
                if (cr == nullptr || cr + 1 >= e) {
                    carry.append(p, static_cast<size_t>(e - p));
                    break;
                }
                const size_t len = static_cast<size_t>(cr - p);
                if (!carry.empty()) {
                    carry.append(p, len);
                    std::memcpy(line, carry.data(), std::min(carry.size(), sizeof line));
                    carry.clear();
                } else {
                    std::memcpy(line, p, std::min(len, sizeof line));
                }
                benchmark::DoNotOptimize(line);
                ++lines;
                p = cr + 2;
            }
        }
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    splitter_rate = static_cast<double>(t.size()) * static_cast<double>(state.iterations()) / seconds;
}

void big_smtp_read_dotstuffed(benchmark::State &state) {
    const std::string &t = text();
    smtp_context *c = nullptr;
    smtp_init_internal(&c);
    mmc_sbinit(&c->smtp_mmc_context);
    c->smtp_max_local_packet_size = PACKET;
    c->smtp_packet_size_limit = PACKET;
    smtp_set_line_ends(c, 4); // either line end, as a tcp channel without a line-end keyword
    hugevstring rb{}, wb{};
    bigvstring line;
    size_t lines = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        memory_feed f{&t, 0};
        c->smtp_scontext = &f;
        rb.length = 0;
        int32_t index = 1;
        c->smtp_line_start = smtp_text_start;
        for (;;) {
            const int32_t st = big_smtp_read(c, &line, &rb, &index, 5, dotstuffed_data, &wb, feed_read, no_write);
            if (smtp_failed(st) || line.length < 0) break;
            ++lines;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
    if (splitter_rate > 0)
        state.counters["ratio"] =
            static_cast<double>(t.size()) * static_cast<double>(state.iterations()) / seconds / splitter_rate;
    smtpc_end(&c);
}

} // namespace

BENCHMARK(memchr_splitter)->Unit(benchmark::kMillisecond);
BENCHMARK(big_smtp_read_dotstuffed)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
