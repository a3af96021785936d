/* smtp_data_bench.cpp - DATA reception of a 1 MB body (80-character lines, 4 KiB packets from
 * memory): body lines read straight into the body chunks (Direct) against the same session with
 * every line handed to mmc_output_line (Lines), in the same run. Each session is EHLO, MAIL,
 * RCPT, DATA and the text; the text ends with one over-long line on a channel that refuses
 * those, so the message is read and stored whole and then dropped: the figure is the reception
 * alone, without the queue file. MAX_INTERNAL_BLOCKS is raised so that the whole body stays in
 * the memory chunks (with the default of 30 blocks it spills to the temporary file after 30 KiB,
 * where both roads write the same file and nothing is compared).
 * Two pairs: the channel's defaults, where the transaction digest of the prior-transfer check
 * (MD4 over every text line) is computed on both roads, and the same without it
 * (REUSE_TIMED_OUT_TRANSFERS 0), which shows the storing alone. Each Direct row's "ratio" is its
 * byte rate over the Lines row of its pair.
 * The outside reference, PlainReceive: the least plain C++ doing the same reception, the same
 * session copied in 4 KiB packets into a buffer, split at CRLF, a reply string per command, and
 * in DATA each line unstuffed and appended to a std::string body until the dot. Its "ratio" is
 * DirectNoDigest's byte rate over it. Target: DirectNoDigest at least 1/3 of its rate.
 */
#include "smtp_bench_setup.h"

#include "smtp/server_frame.h"

#include "smtp_memory_feed.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr size_t BODY_BYTES = 1u << 20;

smtp_bench::setup &s() {
    static smtp_bench::setup x("orve_smtp_data_bench");
    return x;
}

const std::string &session() {
    static const std::string t = [] {
        std::string x = "EHLO c\r\nMAIL FROM:<joe@local.example>\r\nRCPT TO:<a@x.test>\r\nDATA\r\n"
                        "From: joe@local.example\r\nSubject: bench\r\n\r\n";
        for (size_t i = 0; x.size() < BODY_BYTES; ++i) {
            std::string line = i % 100 == 7 ? ".." : "";
            while (line.size() < 78) line += static_cast<char>('a' + (line.size() + i) % 26);
            x += line + "\r\n";
        }
        x += std::string(1200, 'z') + "\r\n.\r\nQUIT\r\n";
        return x;
    }();
    return t;
}

using smtp_bench::feed_read;
using smtp_bench::memory_feed;
using smtp_bench::no_write;


double lines_rate[2] = {0, 0};
double direct_plain_rate = 0;

void run(benchmark::State &state, bool direct, bool digest) {
    if (!s().error.empty()) return state.SkipWithError(s().error.c_str());
    s().channel->smtp_wrap = -1;
    mm_master_table->max_internal_blocks = MM_NO_LIMIT;
    int32_t &reuse = s().ctx->smtp_integer_option_value_table[REUSE_TIMED_OUT_TRANSFERS];
    const int32_t saved_reuse = reuse;
    if (!digest) reuse = 0;
    smtp_server::smtp_data_direct = direct;
    size_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        memory_feed feed{&session(), 0};
        vstring t{}, a{};
        const auto t0 = std::chrono::steady_clock::now();
        smtpc_enqueue(&s().ctx, &feed, &s().channel, false, true, true, false, nullptr, feed_read, no_write, &t, &a);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += session().size();
    }
    smtp_server::smtp_data_direct = true;
    reuse = saved_reuse;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const double rate = static_cast<double>(bytes) / seconds;
    if (direct) {
        if (lines_rate[digest] > 0) state.counters["ratio"] = rate / lines_rate[digest];
        if (!digest) direct_plain_rate = rate;
    } else {
        lines_rate[digest] = rate;
    }
}

void Lines(benchmark::State &state) { run(state, false, true); }
void Direct(benchmark::State &state) { run(state, true, true); }
void LinesNoDigest(benchmark::State &state) { run(state, false, false); }
void DirectNoDigest(benchmark::State &state) { run(state, true, false); }

void PlainReceive(benchmark::State &state) {
    const std::string &in = session();
    std::string body, pending, replies;
    body.reserve(BODY_BYTES + 4096);
    char packet[4096];
    size_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        body.clear();
        pending.clear();
        replies.clear();
        bool data = false;
        for (size_t at = 0; at < in.size(); at += sizeof packet) {
            const size_t n = std::min(sizeof packet, in.size() - at);
            std::memcpy(packet, in.data() + at, n);
            pending.append(packet, n);
            size_t start = 0;
            for (size_t crlf; (crlf = pending.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
                const char *line = pending.data() + start;
                const size_t len = crlf - start;
                if (!data) {
                    data = len == 4 && std::memcmp(line, "DATA", 4) == 0;
                    replies += data ? "354 go ahead\r\n" : "250 ok\r\n";
                } else if (len == 1 && line[0] == '.') {
                    data = false;
                    replies += "250 queued\r\n";
                } else {
                    const size_t skip = line[0] == '.' ? 1 : 0;
                    body.append(line + skip, len - skip).push_back('\n');
                }
            }
            pending.erase(0, start);
        }
        benchmark::DoNotOptimize(body.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += in.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (direct_plain_rate > 0) state.counters["ratio"] = direct_plain_rate / (static_cast<double>(bytes) / seconds);
}

BENCHMARK(Lines)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Direct)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(LinesNoDigest)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(DirectNoDigest)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(PlainReceive)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
